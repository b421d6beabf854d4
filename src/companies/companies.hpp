// Company rules shared by the routes and the loops.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/date.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "storage/db.hpp"

namespace companies {

// The built-in company "system" in any letter case; blanks around it make another id.
bool is_system_company_id(std::string_view id);

// The machine's local calendar date at the clock's now: the day users see on their wall, which
// decides fiscal years of new companies, dashboard dates and the weekly mail's week.
core::Date local_today(const core::Clock& clock);

// Whether a company row with exactly this id exists.
core::Result<bool> company_exists(storage::Connection& connection, std::string_view id);

// A new company inside the caller's write transaction: the row with the id trimmed and the name as
// given (every other column its default), its system groups at once, so a user linked to it can
// work there before any restart, and the twelve periods of `year`. Validation "error.company.exists" when
// the trimmed id is taken. Routes check the id and name before they call it.
core::Result<void> insert_company(storage::Connection& connection, std::string_view id, std::string_view name,
                                  std::int32_t year);

}  // namespace companies
