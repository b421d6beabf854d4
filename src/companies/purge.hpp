// The tables a company purge empties: every table with a company_id column, its audit log included,
// in an order that deletes the rows referring to others before the rows they refer to.
#pragma once

#include <span>
#include <string_view>

namespace companies {

std::span<const std::string_view> purged_tables();

}  // namespace companies
