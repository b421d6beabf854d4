// The dashboard's computations beside the reports: the action items and the quick search.
#pragma once

#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/time.hpp"

namespace storage {
class Pool;
}

namespace reports {

// {items, total}: at most one item per check, urgent first, then by count. Never fails.
core::Json collect_action_items(storage::Pool& pool, std::string_view company_id, const core::Clock& clock);

// The longest search text taken: longer ones are refused before any statement runs.
inline constexpr std::size_t kSearchTextMax = 200;

// {results, total}: at most ten relations, accounts, bookings and booking lines whose text holds
// the search text (SQL LIKE: ASCII letters in any case; "%" and "_" stay wildcards).
core::Result<core::Json> search_books(storage::Pool& pool, std::string_view company_id, std::string_view text);

}  // namespace reports
