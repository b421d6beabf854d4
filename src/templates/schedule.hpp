// What other areas need of booking templates: when a recurring template runs next, and what one
// run does to cash and bank. The forecast walks a template's coming runs with these, and the
// recurring-booking pass uses the same rule, so a forecast shows the runs that will be booked.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/date.hpp"
#include "core/decimal.hpp"

namespace templates {

// The run after `date` of a template with this interval. "weekly" is 7 days on; "quarterly" is
// 3 months, "yearly" 12 months, and every other text ("monthly" included, names compared
// exactly) 1 month. A month step takes `recurring_day` as its day when given, else the day of
// `date`, held to 1..31 and lowered until the target month has it (31 in February gives the
// 28th or 29th). When the target month itself lies outside the calendar, the run is 30 days
// on. Nullopt only when even that leaves the calendar, so a caller that follows a template run
// after run always moves forward and always stops.
std::optional<core::Date> next_recurrence_date(const core::Date& date, std::string_view interval,
                                               std::optional<std::int32_t> recurring_day);

// The net amount by which one run of a template, whose stored `lines` column holds this JSON
// text, changes the cash and bank accounts (ids starting "10" or "11"): positive is money in.
// Zero means the template does not touch cash or bank, also for text that is no JSON array.
core::Decimal deserialize_report_lines(std::string_view lines_json);

}  // namespace templates
