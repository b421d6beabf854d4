// Calendar dates without a time zone, written and read as "%Y-%m-%d".
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace core {

class Date {
 public:
  constexpr Date() = default;  // 1970-01-01

  // Nullopt when the day does not exist (2023-02-29) or the year is outside -262143..262143.
  static std::optional<Date> from_ymd(std::int32_t year, std::uint32_t month, std::uint32_t day);
  static Date from_days(std::int64_t days_since_epoch);
  // Reads "%Y-%m-%d": the year's digits (a sign is allowed), "-", a month of one or two digits,
  // "-", a day of one or two digits, and nothing else. The error describes what was wrong.
  static std::expected<Date, std::string> parse(std::string_view text);
  // Reads a date laid out by a strftime-style pattern, as bank statement profiles describe it:
  // %Y (as in parse), %m and %d (one or two digits), %e (a day, blank-padded), %y (two-digit year:
  // 00-69 in the 2000s, 70-99 in the 1900s), %b/%h and %B (English month name, full or its
  // first three letters, any case), %j (day of the year), %F (%Y-%m-%d), %H, %M, %S (read and
  // checked, then ignored) and %%. A blank in the pattern matches any run of white space, also
  // none; every other character must appear as written. The whole text must match.
  static std::expected<Date, std::string> parse_with_format(std::string_view text,
                                                            std::string_view format);

  // "2024-01-05"; years outside 0..9999 carry their sign and at least four digits.
  std::string to_string() const;

  std::int32_t year() const;
  std::uint32_t month() const;
  std::uint32_t day() const;
  std::int64_t days_since_epoch() const { return days_; }
  // 1 = Monday .. 7 = Sunday (ISO 8601).
  std::uint32_t iso_weekday() const;
  std::uint32_t day_of_year() const;

  Date add_days(std::int64_t days) const { return from_days(days_ + days); }
  // Nullopt when the result's year leaves -262143..262143.
  std::optional<Date> checked_add_days(std::int64_t days) const;
  // Calendar months; the day is clamped to the last day of the target month.
  Date add_months(std::int32_t months) const;
  std::int64_t days_until(const Date& later) const { return later.days_ - days_; }

  Date first_of_month() const;
  Date last_of_month() const;

  static constexpr std::int32_t kMinYear = -262143;
  static constexpr std::int32_t kMaxYear = 262143;

  static bool is_leap_year(std::int32_t year);
  static std::uint32_t days_in_month(std::int32_t year, std::uint32_t month);

  friend auto operator<=>(const Date&, const Date&) = default;

 private:
  explicit constexpr Date(std::int64_t days) : days_(days) {}
  std::int64_t days_ = 0;  // days since 1970-01-01
};

}  // namespace core
