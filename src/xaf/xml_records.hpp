// The record walker both audit-file readers decode with. A record is an element whose child
// elements are its fields, in any order, matched by local name; unknown children are skipped
// whole; a field met twice, or a list whose elements come in two runs, is a duplicate; a required
// field missing at the record's end is named (the first in declared order); non-blank text inside
// a list run is an item of the wrong type. Failures are plain reason texts, which each reader puts
// behind its own prefix.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace xaf::xml {

template <class T>
using Read = std::expected<T, std::string>;

// Parses `text` (UTF-8, no BOM) into `document` without escape handling and without reading any
// DTD; the first element is the root. The reason of a malformed document names its line. A text
// of more elements, or nested deeper, than an audit file holds is refused.
Read<pugi::xml_node> load(pugi::xml_document& document, std::string& text);

std::string_view local_name(const pugi::xml_node& node);

// A text field: character data with references resolved and CDATA as it stands, white space
// (space, tab, CR, LF) at both ends removed. A child element fails.
Read<std::string> text_of(const pugi::xml_node& node);

// The element, or a record element holding it, carries xsi:nil "true" or "1".
bool is_nil(const pugi::xml_node& node);

struct Field {
  std::string_view name;
  bool required = false;
  bool list = false;
  std::string_view record = {};  // the list item's record name, for the wrong-type message
};

// Walks the children of `node` by the record rules; `handle` gets each matched field's child.
Read<void> walk(const pugi::xml_node& node, std::initializer_list<Field> fields,
                const std::function<Read<void>(std::string_view name, const pugi::xml_node& child)>& handle);

// Integers as the records read them: optional "+" (and "-" where signed), digits, in range.
Read<std::uint8_t> read_u8(const pugi::xml_node& node);
Read<std::int32_t> read_i32(const pugi::xml_node& node);
Read<std::int64_t> read_i64(const pugi::xml_node& node);

}  // namespace xaf::xml
