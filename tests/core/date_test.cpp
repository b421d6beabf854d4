/*
 * Checks core::Date through tables of text and expected results plus one long walk over the
 * calendar. A table test sends its rows through one loop and streams the input into the
 * assertions, so a failure names its row. Parsing yields either a date or an error text, and most
 * refusals are compared with that text word for word, so rewording a message in the parser breaks
 * these tests. The walk counts its expected dates itself, while the other tests rely on literal
 * values.
 */
#include "core/date.hpp"

#include <gtest/gtest.h>

namespace {

using core::Date;

// Calls value() with no check, so pass only days that exist; refusals are tested on from_ymd
// itself.
Date ymd(std::int32_t y, std::uint32_t m, std::uint32_t d) { return Date::from_ymd(y, m, d).value(); }

TEST(Date, ParseAcceptsTheStoredFormAndShortMonthAndDay) {
  struct Case {
    const char* text;
    const char* written;
  };
  // Years 0 to 9999 are written with four padded digits and no sign, so "5-3-1" becomes
  // "0005-03-01" and "+2024" loses its plus. Beyond four digits the plus is written, since without
  // it the text would not read back.
  const Case cases[] = {
      {"2024-01-05", "2024-01-05"},   {"2024-1-5", "2024-01-05"},    {"2024-12-31", "2024-12-31"},
      {"2024-02-29", "2024-02-29"},   {"5-3-1", "0005-03-01"},       {"0000-01-01", "0000-01-01"},
      {"+2024-01-05", "2024-01-05"},  {"-0001-12-31", "-0001-12-31"}, {"+10000-01-01", "+10000-01-01"},
      {"-262143-01-01", "-262143-01-01"},
  };
  for (const auto& c : cases) {
    auto date = Date::parse(c.text);
    // The lines below dereference date, so a refused row has to leave the test here. The streamed
    // error() is evaluated only when the assertion fails.
    ASSERT_TRUE(date.has_value()) << c.text << ": " << date.error();
    EXPECT_EQ(date->to_string(), c.written) << c.text;
    EXPECT_EQ(Date::parse(date->to_string()), date) << "written form reads back: " << c.text;
  }
}

TEST(Date, ParseRejectsOtherLayoutsAndImpossibleDays) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // The reason shows where reading stopped. In "20240105" the year takes four digits and a 0
  // stands where the hyphen belongs. In "2024-001-05" the month takes two digits, "00", and fails
  // on its range.
  const Case cases[] = {
      {"05-01-2024", "trailing input"},  // year 5, month 1, day 20, then "24"
      {"2024/01/05", "input contains invalid characters"},
      {"20240105", "input contains invalid characters"},
      {"2024-01-05T10:00:00", "trailing input"},
      {"2024-01-05 ", "trailing input"},
      {" 2024-01-05", "input contains invalid characters"},
      {"", "premature end of input"},
      {"2024-01", "premature end of input"},
      {"2024-01-", "premature end of input"},
      {"2024-001-05", "input is out of range"},
      {"2024-13-01", "input is out of range"},
      {"2024-00-10", "input is out of range"},
      {"2024-01-32", "input is out of range"},
      {"2023-02-29", "input is out of range"},
      {"2024-04-31", "input is out of range"},
      {"12024-01-01", "input contains invalid characters"},  // four digits without a sign
      {"+262144-01-01", "input is out of range"},
      {"+99999999999999999999-01-01", "input is out of range"},
      {"2024-x1-05", "input contains invalid characters"},
  };
  for (const auto& c : cases) {
    auto date = Date::parse(c.text);
    ASSERT_FALSE(date.has_value()) << c.text << " read as " << date->to_string();
    EXPECT_EQ(date.error(), c.reason) << c.text;
  }
}

TEST(Date, ParseWithFormatReadsBankLayouts) {
  struct Case {
    const char* text;
    const char* format;
    const char* expected;  // nullptr: refused
  };
  // Two-digit years split by century: 24 gives 2024, 70 gives 1970. Day 060 of 2024 is 31 + 29, so
  // February 29, while day 366 does not exist in 2023. Time fields are dropped from the result but
  // still checked, so hour 25 refuses the text. A repeated field must agree with itself: 05 and 06
  // for %d conflict.
  const Case cases[] = {
      {"05-01-2024", "%d-%m-%Y", "2024-01-05"},
      {"5-1-2024", "%d-%m-%Y", "2024-01-05"},
      {"20240105", "%Y%m%d", "2024-01-05"},
      {"2024-01-05", "%Y-%m-%d", "2024-01-05"},
      {"2024-01-05", "%F", "2024-01-05"},
      {"05/01/24", "%d/%m/%y", "2024-01-05"},
      {"05/01/70", "%d/%m/%y", "1970-01-05"},
      {"05 jan 2024", "%d %b %Y", "2024-01-05"},
      {"5 September  2024", "%e %B %Y", "2024-09-05"},
      {"2024-01-05 10:30:00", "%Y-%m-%d %H:%M:%S", "2024-01-05"},
      {"2024-060", "%Y-%j", "2024-02-29"},
      {"100%-2024-01-05", "100%%-%F", "2024-01-05"},
      {"2024-01-05", "%d-%m-%Y", nullptr},
      {"20240105", "%Y-%m-%d", nullptr},
      {"05-01-2024x", "%d-%m-%Y", nullptr},
      {"2024-01-05 25:00:00", "%Y-%m-%d %H:%M:%S", nullptr},
      {"2023-366", "%Y-%j", nullptr},
      {"2024-01", "%Y-%m", nullptr},
      {"2024-01-05", "%Y-%m-%Q", nullptr},
      {"2024-01-05-06", "%Y-%m-%d-%d", nullptr},
  };
  for (const auto& c : cases) {
    auto date = Date::parse_with_format(c.text, c.format);
    if (c.expected == nullptr) {
      EXPECT_FALSE(date.has_value()) << c.text << " with " << c.format;
    } else {
      ASSERT_TRUE(date.has_value()) << c.text << " with " << c.format << ": " << date.error();
      EXPECT_EQ(date->to_string(), c.expected) << c.text << " with " << c.format;
    }
  }
  // The table only tells refusal from success; these two pin the reason. Here the text fits its
  // format, but no day was given.
  EXPECT_EQ(Date::parse_with_format("2024-01", "%Y-%m").error(),
            "input is not enough for a unique date");
  EXPECT_EQ(Date::parse_with_format("2024-01-05", "%Y-%m-%Q").error(),
            "bad or unsupported format string");
}

// Walks the calendar day by day with plain month arithmetic and checks that the day numbers,
// the civil fields and the weekday agree with it everywhere, across leap rules and the epoch.
TEST(Date, DayNumbersFollowTheCalendarDayByDay) {
  // Starting on the last day of 1599 makes the first step enter 1600, a leap century. The walk
  // then passes 1700, 1800 and 1900, which are not leap years, and ends after checking 2401-01-01.
  std::int32_t y = 1599;
  std::uint32_t m = 12;
  std::uint32_t d = 31;
  Date date = ymd(y, m, d);
  // The first weekday is taken from Date itself, so the walk proves only the sequence. The fixed
  // weekdays in CalendarFacts tie it to the real calendar.
  std::uint32_t weekday = date.iso_weekday();
  while (y < 2401) {
    // The next day by counting.
    if (d < Date::days_in_month(y, m)) {
      ++d;
    } else if (m < 12) {
      ++m;
      d = 1;
    } else {
      ++y;
      m = 1;
      d = 1;
    }
    const Date next = date.add_days(1);
    ASSERT_EQ(next.year(), y);
    ASSERT_EQ(next.month(), m);
    ASSERT_EQ(next.day(), d);
    // Checks the opposite direction: building from the counted fields must give the same date as
    // adding one day.
    ASSERT_EQ(ymd(y, m, d), next);
    // Weekdays run from 1 to 7, so 4 becomes 5 and 7 wraps to 7 % 7 + 1 = 1.
    weekday = weekday % 7 + 1;
    ASSERT_EQ(next.iso_weekday(), weekday) << next.to_string();
    date = next;
  }
}

TEST(Date, CalendarFacts) {
  EXPECT_EQ(Date().to_string(), "1970-01-01");
  EXPECT_EQ(Date().iso_weekday(), 4u);                // Thursday
  EXPECT_EQ(ymd(2024, 1, 1).iso_weekday(), 1u);       // Monday
  EXPECT_EQ(ymd(1969, 12, 28).iso_weekday(), 7u);     // Sunday
  EXPECT_EQ(ymd(2024, 12, 31).day_of_year(), 366u);
  EXPECT_EQ(ymd(2023, 12, 31).day_of_year(), 365u);
  // 54 years of 365 days are 19710, the 13 leap days from 1972 to 2020 make 19723, and January and
  // February 2024 add 31 + 29, giving 19783.
  EXPECT_EQ(ymd(2024, 3, 1).days_since_epoch(), 19783);
  EXPECT_EQ(ymd(2024, 1, 1).days_until(ymd(2025, 1, 1)), 366);

  EXPECT_TRUE(Date::is_leap_year(2000));
  EXPECT_TRUE(Date::is_leap_year(2024));
  EXPECT_FALSE(Date::is_leap_year(1900));
  EXPECT_FALSE(Date::is_leap_year(2023));
  EXPECT_EQ(Date::days_in_month(1900, 2), 28u);
  EXPECT_EQ(Date::days_in_month(2000, 2), 29u);
  // A month outside 1 to 12 has zero days instead of being an error.
  EXPECT_EQ(Date::days_in_month(2024, 13), 0u);

  EXPECT_FALSE(Date::from_ymd(2024, 2, 30));
  EXPECT_FALSE(Date::from_ymd(2024, 0, 1));
  EXPECT_FALSE(Date::from_ymd(262144, 1, 1));
}

TEST(Date, MonthArithmeticClampsTheDay) {
  struct Case {
    Date from;
    std::int32_t months;
    const char* expected;
  };
  // The day is cut to the length of the target month: May 31 less 13 months lands in April 2023,
  // hence the 30th. Zero months must leave the 31st alone.
  const Case cases[] = {
      {ymd(2024, 1, 31), 1, "2024-02-29"},   {ymd(2023, 1, 31), 1, "2023-02-28"},
      {ymd(2024, 3, 31), -1, "2024-02-29"},  {ymd(2024, 12, 15), 1, "2025-01-15"},
      {ymd(2024, 1, 15), -1, "2023-12-15"},  {ymd(2024, 5, 31), -13, "2023-04-30"},
      {ymd(2024, 2, 29), 12, "2025-02-28"},  {ymd(2024, 8, 31), 0, "2024-08-31"},
      {ymd(2024, 1, 1), 24, "2026-01-01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.from.add_months(c.months).to_string(), c.expected)
        << c.from.to_string() << " + " << c.months;
  }
  EXPECT_EQ(ymd(2024, 2, 10).first_of_month().to_string(), "2024-02-01");
  EXPECT_EQ(ymd(2024, 2, 10).last_of_month().to_string(), "2024-02-29");
  EXPECT_EQ(ymd(2023, 12, 1).last_of_month().to_string(), "2023-12-31");
}

TEST(Date, CheckedAddDaysStaysInsideTheCalendar) {
  EXPECT_EQ(ymd(2024, 12, 20).checked_add_days(15)->to_string(), "2025-01-04");
  EXPECT_FALSE(ymd(262143, 12, 20).checked_add_days(15));
  EXPECT_FALSE(ymd(-262143, 1, 5).checked_add_days(-15));
  // An offset this large must come back empty as well, so the range check cannot depend on a sum
  // that might wrap.
  EXPECT_FALSE(ymd(2024, 1, 1).checked_add_days(std::numeric_limits<std::int64_t>::max()));
  // 16 + 15 = 31 lands exactly on the last day the calendar holds, which is still accepted; from
  // the 20th the same step is refused.
  EXPECT_EQ(ymd(262143, 12, 16).checked_add_days(15)->to_string(), "+262143-12-31");
}

}  // namespace
