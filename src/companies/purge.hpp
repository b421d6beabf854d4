// The tables a company purge empties: every table with a company_id column, its audit log included,
// in an order that deletes the rows referring to others before the rows they refer to; and the
// deletion of a company with every row it holds, which the purge (of the company and of its
// scenarios), the deletion of a scenario and the start-up's sweep of scenarios left behind by an
// earlier purge share.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "core/result.hpp"
#include "storage/db.hpp"

namespace companies {

std::span<const std::string_view> purged_tables();

// Every row of the company in every table of purged_tables(), then its row in companies, inside
// the caller's write transaction. The database refuses the last step while the company still has
// scenarios.
core::Result<void> delete_company_rows(storage::Connection& connection, std::string_view company);

// At start-up: deletes, as a purge would have, every scenario whose parent was purged by an earlier
// version that left its scenarios behind (its parent is gone, or a company made later under the
// same id stands in its place), each with an audit row under "system" and a WARN line. Gives
// the number removed; a failure is logged and leaves that scenario for the next start.
std::size_t remove_orphaned_scenarios(storage::Pool& pool);

}  // namespace companies
