// SQL identifiers written into statement text. Table and column names come from the schema itself
// (sqlite_master, pragma_table_info), never from a request; quoting them still keeps a name that
// holds a quote or a keyword from changing the statement.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace storage {

// "name" with every double quote inside doubled, as SQL quotes identifiers.
std::string quote_identifier(std::string_view name);

// Each name quoted, in the same order.
std::vector<std::string> quote_identifiers(const std::vector<std::string>& names);

}  // namespace storage
