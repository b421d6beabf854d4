// Character data of XML documents read with entity expansion switched off: the readers resolve
// references themselves, so that nothing a DTD declares can ever expand.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace core {

// Appends `raw` with the five predefined entities and numeric character references resolved;
// any other reference is refused, with the reason as the error.
std::expected<void, std::string> append_xml_resolved(std::string& out, std::string_view raw);

// XML white space (space, tab, CR, LF) removed at both ends.
std::string_view trim_xml_space(std::string_view text);

}  // namespace core
