// The text the audit details have always given an optional string: None, or Some("...") with the
// value quoted and its quotes, backslashes and control characters escaped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace core {

std::string debug_text(const std::optional<std::string>& value);

// A text in double quotes with its quotes, backslashes and control characters escaped, as the
// debug form of errors and audit details shows it.
std::string debug_quoted(std::string_view text);

}  // namespace core
