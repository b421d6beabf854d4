// JSON texts kept in columns, written into a reply without building a Json value for them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace core {

// Appends what Json::parse(stored, size_bytes_max)->dump() would append, or null when the text
// does not parse. Texts this system stored itself are already in the writer's form (compact,
// the writer's escapes, no repeated keys, integers only), and those are copied as they are,
// which spares the reader and the tree; anything else goes through the parser and the writer.
void json_append_stored(std::string& out, std::string_view stored, std::size_t size_bytes_max);

}  // namespace core
