/*
 * Checks instants in time: their text forms, the parsers for those forms, arithmetic and the
 * replaceable clock. Instants are built from UTC parts and compared with fixed texts, mostly in
 * both directions. Two pieces of process-wide state are changed along the way, the TZ variable by
 * a fixture and the default clock by the last test, and each is put back before the test ends.
 */
#include "core/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

using core::Date;
using core::Timestamp;

// Builds an instant from UTC parts. The parts must form a real date and time, since both results
// are unwrapped without a check.
Timestamp at(std::int32_t y, std::uint32_t mo, std::uint32_t d, std::uint32_t h, std::uint32_t mi,
             std::uint32_t s, std::uint32_t nanos = 0) {
  return Timestamp::from_utc(Date::from_ymd(y, mo, d).value(), h, mi, s, nanos).value();
}

TEST(Timestamp, Rfc3339OutputUsesZeroOffsetAndTheShortestExactFraction) {
  struct Case {
    Timestamp instant;
    const char* text;
  };
  // The fraction has zero, three, six or nine digits, whichever is the fewest that loses nothing:
  // 120 ms gives .120, 1000 ns gives .000001, and 123456700 ns needs all nine. One nanosecond
  // before the epoch falls in 1969.
  const Case cases[] = {
      {at(2024, 5, 1, 10, 0, 0), "2024-05-01T10:00:00+00:00"},
      {at(2024, 5, 1, 10, 0, 0, 120'000'000), "2024-05-01T10:00:00.120+00:00"},
      {at(2024, 5, 1, 10, 0, 0, 1'000), "2024-05-01T10:00:00.000001+00:00"},
      {at(2024, 5, 1, 10, 0, 0, 100'000), "2024-05-01T10:00:00.000100+00:00"},
      {at(2024, 5, 1, 10, 0, 0, 123'456'700), "2024-05-01T10:00:00.123456700+00:00"},
      {at(2024, 5, 1, 10, 0, 0, 1), "2024-05-01T10:00:00.000000001+00:00"},
      {at(2025, 3, 1, 14, 5, 9, 250'000'000), "2025-03-01T14:05:09.250+00:00"},
      {Timestamp::from_unix_nanos(-1), "1969-12-31T23:59:59.999999999+00:00"},
      {Timestamp(), "1970-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.instant.to_rfc3339(), c.text);
    auto back = Timestamp::parse_rfc3339(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << ": " << back.error();
    EXPECT_EQ(*back, c.instant) << c.text;
  }
}

// Expiry checks compare these texts byte by byte instead of parsing them; that is only sound
// when text order and time order agree, also between texts with and without a fraction.
TEST(Timestamp, Rfc3339TextsSortLikeTheirInstants) {
  const Timestamp base = at(2024, 5, 1, 10, 0, 0);
  // The offsets sit on both sides of the points where the fraction changes length, such as 999 and
  // 1000 ns, and also cross a second, a minute and a day.
  const std::int64_t offsets_nanos[] = {0,           1,           999,          1'000,
                                        1'000'000,   120'000'000, 120'000'001,  999'999'999,
                                        1'000'000'000, 1'000'000'001, 59'000'000'000, 86'400'000'000'000};
  std::vector<Timestamp> instants;
  for (std::int64_t n : offsets_nanos) instants.push_back(base.plus_nanos(n));
  for (const auto& a : instants) {
    for (const auto& b : instants) {
      // The order holds because "+" sorts before "." and "." before the digits in ASCII:
      // "00+00:00" comes before "00.120+00:00", and that before "00.120000001+00:00". Each pair is
      // tried both ways, and an instant against itself must give false on both sides.
      EXPECT_EQ(a < b, a.to_rfc3339() < b.to_rfc3339()) << a.to_rfc3339() << " vs " << b.to_rfc3339();
    }
  }
}

TEST(Timestamp, ParsesRfc3339WithAnyOffset) {
  const Timestamp ten = at(2024, 5, 1, 10, 0, 0);
  struct Case {
    const char* text;
    Timestamp expected;
  };
  // The offset is subtracted to reach UTC, so 04:30 at -05:30 is 10:00, and midnight on the 2nd at
  // +14:00 is 10:00 on the 1st. Digits past the ninth are cut off.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", ten},
      {"2024-05-01t10:00:00z", ten},
      {"2024-05-01 10:00:00+00:00", ten},
      {"2024-05-01T12:00:00+02:00", ten},
      {"2024-05-01T04:30:00-05:30", ten},
      {"2024-05-02T00:00:00+14:00", ten},
      {"2024-05-01T10:00:00.5Z", ten.plus_millis(500)},
      {"2024-05-01T10:00:00.1234567891234Z", ten.plus_nanos(123'456'789)},
      {"2024-05-01T09:59:60Z", ten},  // a leap second runs into the next minute
      {"2024-12-31T23:30:00-01:00", at(2025, 1, 1, 0, 30, 0)},
  };
  for (const auto& c : cases) {
    auto parsed = Timestamp::parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text << " read as " << parsed->to_rfc3339();
  }
}

TEST(Timestamp, RefusesTextsThatAreNotRfc3339) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // The reason tells the kind of fault: text that ends too soon, a wrong character where the form
  // is fixed, something left over, or a value that fits the form but not the calendar or clock,
  // such as 30 February.
  const Case cases[] = {
      {"2024-05-01T10:00:00", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"", "premature end of input"},
      {"2024-5-01T10:00:00Z", "input contains invalid characters"},
      {"2024-05-01X10:00:00Z", "input contains invalid characters"},
      {"2024-05-01T10:00Z", "input contains invalid characters"},
      {"2024-05-01T10:00:00.Z", "input contains invalid characters"},
      {"2024-05-01T10:00:00+0200", "input contains invalid characters"},
      {"2024-05-01T10:00:00Z ", "trailing input"},
      {"2024-02-30T10:00:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T10:60:00Z", "input is out of range"},
      {"2024-05-01T10:00:00+24:00", "input is out of range"},
  };
  for (const auto& c : cases) {
    auto parsed = Timestamp::parse_rfc3339(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.reason) << c.text;
  }
}

TEST(Timestamp, SqliteFormBothWays) {
  const Timestamp t = at(2024, 5, 1, 10, 2, 3, 456'000'000);
  // The SQLite form has whole seconds, so the 456 ms are lost when writing, though a fraction is
  // accepted when reading.
  EXPECT_EQ(t.to_sqlite(), "2024-05-01 10:02:03");
  EXPECT_EQ(Timestamp::parse_sqlite("2024-05-01 10:02:03"), at(2024, 5, 1, 10, 2, 3));
  EXPECT_EQ(Timestamp::parse_sqlite("2024-05-01 10:02:03.456"), t);
  // This parser takes neither the "T" nor an offset; parse_stored is the one that accepts both
  // forms.
  EXPECT_FALSE(Timestamp::parse_sqlite("2024-05-01T10:02:03"));
  EXPECT_FALSE(Timestamp::parse_sqlite("2024-05-01 10:02:03+00:00"));

  // Stored columns hold either form.
  EXPECT_EQ(Timestamp::parse_stored("2024-05-01 10:02:03"), at(2024, 5, 1, 10, 2, 3));
  EXPECT_EQ(Timestamp::parse_stored("2024-05-01T12:02:03+02:00"), at(2024, 5, 1, 10, 2, 3));
  EXPECT_FALSE(Timestamp::parse_stored("yesterday"));
}

TEST(Timestamp, OtherTextForms) {
  const Timestamp t = at(2025, 1, 31, 9, 15, 2, 123'456'789);
  // This form always has six digits, and the rest is cut, not rounded: .123456789 gives .123456,
  // where rounding would give .123457.
  EXPECT_EQ(t.to_rfc3339_micros_z(), "2025-01-31T09:15:02.123456Z");
  EXPECT_EQ(at(2025, 1, 31, 9, 15, 2).to_rfc3339_micros_z(), "2025-01-31T09:15:02.000000Z");
  EXPECT_EQ(t.to_rfc3339_at_offset(3600), "2025-01-31T10:15:02.123456789+01:00");
  // The offset is in seconds: -5 * 3600 - 1800 is -05:30, which moves 00:30 back to 19:00 on the
  // day before.
  EXPECT_EQ(at(2025, 1, 1, 0, 30, 0).to_rfc3339_at_offset(-5 * 3600 - 1800),
            "2024-12-31T19:00:00-05:30");
  EXPECT_EQ(core::format_utc(at(2024, 3, 7, 14, 5, 9), "%Y%m%d_%H%M%S"), "20240307_140509");
  // 7 March 2024 is day 31 + 29 + 7 = 67, padded to three digits. An unknown code such as %Q is
  // written out unchanged.
  EXPECT_EQ(core::format_utc(at(2024, 3, 7, 14, 5, 9), "%y|%j|%%|%Q"), "24|067|%|%Q");
}

// The local-time forms name backup files; a fixed POSIX zone rule (no tzdata needed) pins them.
class LocalZone : public ::testing::Test {
 protected:
  // The old value is copied before setenv, which may invalidate the pointer from getenv. In POSIX
  // rules CET-1 means one hour ahead of UTC, with summer time from the last Sunday of March to the
  // last Sunday of October. tzset makes the C library take up the change.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  // Runs after failed tests as well, so the changed zone does not reach later tests in the same
  // process.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which is not the same as being set to an empty text;
  // TearDown then removes the variable.
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, FormatsLocalTimeWithTheZonesOffset) {
  const Timestamp winter = at(2025, 3, 7, 13, 5, 9);
  EXPECT_EQ(core::format_local(winter, "%Y-%m-%d_%H-%M-%S"), "2025-03-07_14-05-09");
  EXPECT_EQ(core::format_local(winter, "%Y-%m-%d_%H-%M"), "2025-03-07_14-05");
  EXPECT_EQ(winter.to_rfc3339_local(), "2025-03-07T14:05:09+01:00");

  // At +02:00 this instant falls on the next local day, 2 July at 00:30, so the date must shift
  // along with the hour.
  const Timestamp summer = at(2025, 7, 1, 22, 30, 0, 500'000'000);
  EXPECT_EQ(core::format_local(summer, "%Y-%m-%d_%H-%M"), "2025-07-02_00-30");
  EXPECT_EQ(summer.to_rfc3339_local(), "2025-07-02T00:30:00.500+02:00");
  EXPECT_EQ(core::local_offset_seconds(summer), 7200);
}

TEST(Timestamp, ArithmeticAcrossTheEpochRoundsDown) {
  // The starting point is 10.5 seconds. Taking off 10.6 leaves -0.1, which is held as second -1
  // plus 900 million nanoseconds: the nanosecond part is never negative.
  const Timestamp t = Timestamp::from_unix_seconds(10, 500'000'000);
  EXPECT_EQ(t.plus_seconds(-11).unix_seconds(), -1);
  EXPECT_EQ(t.plus_millis(-10'600).unix_seconds(), -1);
  EXPECT_EQ(t.plus_millis(-10'600).subsec_nanos(), 900'000'000u);
  EXPECT_EQ(t.plus_nanos(600'000'000), Timestamp::from_unix_seconds(11, 100'000'000));
  EXPECT_EQ(Timestamp::from_unix_seconds(0, -1), Timestamp::from_unix_nanos(-1));
  EXPECT_EQ(Timestamp::from_unix_millis(-1).unix_millis(), -1);
  // Differences round down too, not towards zero: 1.5 seconds gives 1, -1.5 gives -2, and a single
  // nanosecond back counts as -1 millisecond.
  EXPECT_EQ(t.seconds_until(t.plus_millis(1500)), 1);
  EXPECT_EQ(t.seconds_until(t.plus_millis(-1500)), -2);
  EXPECT_EQ(t.millis_until(t.plus_nanos(-1)), -1);
  EXPECT_EQ(at(2024, 2, 29, 23, 59, 59).plus_seconds(1).utc_date().to_string(), "2024-03-01");
  // Hour 24 and a full billion nanoseconds are one past the end of their ranges; they are refused,
  // not carried over.
  EXPECT_FALSE(Timestamp::from_utc(Date(), 24, 0, 0));
  EXPECT_FALSE(Timestamp::from_utc(Date(), 0, 0, 0, 1'000'000'000));
}

TEST(Clock, ManualClockReplacesTheDefaultUntilRestored) {
  core::ManualClock manual(at(2024, 5, 1, 10, 0, 0));
  // The default clock is shared by the whole process and is held by pointer, so later changes to
  // manual show up in now() and today_utc().
  core::set_default_clock(&manual);
  EXPECT_EQ(core::now(), at(2024, 5, 1, 10, 0, 0));
  manual.advance_seconds(3600);
  manual.advance_nanos(5);
  EXPECT_EQ(core::now().to_rfc3339(), "2024-05-01T11:00:00.000000005+00:00");
  manual.set(at(2023, 12, 31, 23, 59, 59));
  EXPECT_EQ(core::today_utc().to_string(), "2023-12-31");
  // The manual clock is a local object, so the default must be reset before this function returns.
  // The checks above are EXPECTs, which do not leave the test early and skip this step.
  core::set_default_clock(nullptr);

  // Back on the system clock: it moves and agrees with the C library's idea of now.
  const Timestamp before = core::now();
  const std::time_t c_now = std::time(nullptr);
  // The two clocks are read one after the other and may fall on either side of a full second,
  // hence the small tolerance.
  EXPECT_LE(std::llabs(before.unix_seconds() - static_cast<std::int64_t>(c_now)), 2);
  // The manual clock was left one second before this instant, so its time would fail here.
  EXPECT_GT(before.unix_seconds(), at(2024, 1, 1, 0, 0, 0).unix_seconds());
}

}  // namespace
