// Company rules shared by the routes and the loops.
#pragma once

#include <string_view>

#include "core/date.hpp"
#include "core/time.hpp"

namespace companies {

// The built-in company "system" in any letter case; blanks around it make another id.
bool is_system_company_id(std::string_view id);

// The machine's local calendar date at the clock's now: the day users see on their wall, which
// decides fiscal years of new companies, dashboard dates and the weekly mail's week.
core::Date local_today(const core::Clock& clock);

}  // namespace companies
