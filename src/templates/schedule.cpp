/*
 * Steps a recurring template to its next run date and passes stored lines on to the decoder that
 * sums their cash and bank effect.
 */
#include "templates/schedule.hpp"

#include <algorithm>

#include "decode/template_lines.hpp"

namespace templates {

namespace {

std::int32_t months_of(std::string_view interval) {
  if (interval == "quarterly") return 3;
  if (interval == "yearly") return 12;
  return 1;
}

}  // namespace

std::optional<core::Date> next_recurrence_date(const core::Date& date, std::string_view interval,
                                               std::optional<std::int32_t> recurring_day) {
  if (interval == "weekly") return date.checked_add_days(7);

  // Month arithmetic on a running month count carries the year over exactly (December plus one
  // is January of the next year) without a loop.
  const std::int64_t month_index =
      static_cast<std::int64_t>(date.year()) * 12 + (date.month() - 1) + months_of(interval);
  // Rounds down for negative counts too, which keeps the month in 1..12. December 2024 plus one is
  // 24300, giving year 2025, month 1; a count of -1 gives year -1, month 12.
  const std::int64_t year = month_index >= 0 ? month_index / 12 : (month_index - 11) / 12;
  const auto month = static_cast<std::uint32_t>(month_index - year * 12 + 1);
  const auto wanted = std::clamp<std::int64_t>(recurring_day.value_or(static_cast<std::int32_t>(date.day())), 1, 31);

  if (year >= core::Date::kMinYear && year <= core::Date::kMaxYear) {
    // Day 31 in April fails once and returns the 30th.
    for (auto day = static_cast<std::uint32_t>(wanted); day >= 1; --day) {
      if (auto next = core::Date::from_ymd(static_cast<std::int32_t>(year), month, day)) return next;
    }
  }
  return date.checked_add_days(30);
}

core::Decimal deserialize_report_lines(std::string_view lines_json) {
  return decode::template_liquidity_effect(lines_json);
}

}  // namespace templates
