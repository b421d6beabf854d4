// The text the audit details have always given an optional string: None, or Some("...") with the
// value quoted and its quotes, backslashes and control characters escaped.
#pragma once

#include <optional>
#include <string>

namespace core {

std::string debug_text(const std::optional<std::string>& value);

}  // namespace core
