// Character data of XML documents read with entity expansion switched off: the readers resolve
// references themselves, so that nothing a DTD declares can ever expand.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace core {

// Appends `raw` with the five predefined entities and numeric character references resolved;
// any other reference, and a reference to a character XML does not allow (a control character
// other than tab, line feed and carriage return, a surrogate, U+FFFE or U+FFFF, or past
// U+10FFFF), is refused with the reason as the error and, when `fault_at` is given, the offset
// in `raw` of the reference refused.
std::expected<void, std::string> append_xml_resolved(std::string& out, std::string_view raw,
                                                     std::size_t* fault_at = nullptr);

// Whether XML allows the character `code` in a document.
bool is_xml_char(char32_t code);

// XML white space (space, tab, CR, LF) removed at both ends.
std::string_view trim_xml_space(std::string_view text);

}  // namespace core
