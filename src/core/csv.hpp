// Writing CSV cells that a spreadsheet opens safely: RFC 4180 quoting, and a text that begins like a
// formula ("=", "+", "-", "@", a tab or a carriage return) gets a leading "'" and quotes, so that
// a spreadsheet shows it as text instead of running it. Every CSV the server writes uses this.
#pragma once

#include <string>
#include <string_view>

namespace core {

// The cell as written between delimiters: quoted when it holds the delimiter, a quote, a line
// break or a neutralised formula start, or always when `always_quote` is set; quotes doubled.
std::string csv_cell(std::string_view text, char delimiter = ';', bool always_quote = false);

// Whether csv_cell would put "'" in front of the text.
bool csv_needs_neutralising(std::string_view text);

}  // namespace core
