// Texts of per-item failures in the replies of routes that handle many items at once.
#pragma once

#include <string>

#include "core/domain_error.hpp"

namespace journal {

// What a client sees of one item's failure: the error's own display text, except that storage
// and internal failures show the same fixed texts as the error reply (their cause is logged,
// never sent).
std::string item_error_text(const core::DomainError& error);

}  // namespace journal
