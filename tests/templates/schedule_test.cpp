/*
 * Checks the date arithmetic of recurring templates and the cash effect of stored template lines,
 * without a server or database. A table of cases covers the steps by week, month, quarter and
 * year; separate checks cover the last months of the calendar. The cash check feeds JSON text
 * straight to the parser.
 */
#include "templates/schedule.hpp"

#include <gtest/gtest.h>

namespace {

// The parse result is dereferenced unchecked, so the text must be a valid date.
core::Date day(const char* text) { return *core::Date::parse(text); }

TEST(NextRecurrenceDate, StepsByIntervalAndHoldsTheDayInTheMonth) {
  struct Case {
    const char* from;
    const char* interval;
    std::optional<std::int32_t> recurring_day;
    const char* expected;
  };
  // The month is stepped first, then the day is held to that month's length: 2025-11-30 plus a
  // quarter is February 2026, day 28. A recurring day replaces the start's day after being held to
  // 1..31, so 40 gives March 31 and -7 gives April 1.
  const std::vector<Case> cases = {
      {"2025-01-28", "weekly", std::nullopt, "2025-02-04"},
      {"2025-12-29", "weekly", 3, "2026-01-05"},           // a week ignores the day
      {"2025-01-31", "monthly", std::nullopt, "2025-02-28"},
      {"2024-01-31", "monthly", std::nullopt, "2024-02-29"},
      {"2025-12-05", "monthly", std::nullopt, "2026-01-05"},  // December carries into January
      {"2025-01-10", "Weekly", std::nullopt, "2025-02-10"},   // names compare exactly: a month
      {"2025-01-10", "", std::nullopt, "2025-02-10"},
      {"2025-11-30", "quarterly", std::nullopt, "2026-02-28"},
      {"2024-02-29", "yearly", std::nullopt, "2025-02-28"},
      {"2025-01-31", "monthly", 15, "2025-02-15"},
      {"2025-01-31", "monthly", 0, "2025-02-01"},   // held to 1..31
      {"2025-02-10", "monthly", 40, "2025-03-31"},
      {"2025-03-10", "monthly", -7, "2025-04-01"},
  };
  for (const auto& c : cases) {
    auto next = templates::next_recurrence_date(day(c.from), c.interval, c.recurring_day);
    // Stops here on an empty result, since the next line dereferences it.
    ASSERT_TRUE(next.has_value()) << c.from << " " << c.interval;
    EXPECT_EQ(next->to_string(), c.expected) << c.from << " " << c.interval;
  }
}

TEST(NextRecurrenceDate, AtTheEndOfTheCalendarItStopsInsteadOfWrapping) {
  const core::Date last_december = *core::Date::from_ymd(core::Date::kMaxYear, 12, 15);
  // January of the next year and 30 days on both lie past the calendar, so there is no next date.
  EXPECT_FALSE(templates::next_recurrence_date(last_december, "monthly", std::nullopt).has_value());
  const core::Date last_november = *core::Date::from_ymd(core::Date::kMaxYear, 11, 15);
  EXPECT_EQ(templates::next_recurrence_date(last_november, "monthly", std::nullopt)->month(), 12u);
  // The target month leaves the calendar but 30 days on does not.
  const core::Date late_november = *core::Date::from_ymd(core::Date::kMaxYear, 11, 20);
  // A quarter on would be February of the next year, so the step falls back to 30 days: November
  // 20 becomes December 20.
  EXPECT_EQ(templates::next_recurrence_date(late_november, "quarterly", std::nullopt)->to_string(),
            core::Date::from_ymd(core::Date::kMaxYear, 12, 20)->to_string());
}

TEST(DeserializeReportLines, NetEffectOnCashAndBank) {
  // The 1100 credit counts as -50.00, the 1000 line without a side as +20.50, and the 4000 line
  // not at all.
  EXPECT_EQ(templates::deserialize_report_lines(
                R"([{"account_id":"1100","amount":"50.00","debit_credit":"Credit"},)"
                R"({"account_id":"1000","amount":"20.5"},{"account_id":"4000","amount":"70.00"}])")
                .to_string(),
            "-29.50");
  // Unreadable text counts as zero instead of failing.
  EXPECT_TRUE(templates::deserialize_report_lines("not json").is_zero());
}

}  // namespace
