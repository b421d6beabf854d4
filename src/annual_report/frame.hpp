// What every handler of the annual-report area shares: the decimal-text check of the fields that
// are stored as sent.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"

namespace annual_report {

// Validation "Invalid decimal for '{field}': {value}" unless `value` is a plain decimal number
// (optional sign, digits, optional point with digits); nothing is trimmed. The caller stores the
// text as sent.
core::Result<void> parse_decimal_field(std::string_view value, std::string_view field);

// A label, name or key that is nothing but Unicode white space counts as not given.
bool is_blank_text(std::string_view text);

}  // namespace annual_report
