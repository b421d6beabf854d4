// Instants in UTC, their text forms, and the clock that says what time it is.
//
// Two text forms are stored: RFC 3339 written by the code ("2024-05-01T10:00:00+00:00", the
// offset always +00:00 and a fraction of 3, 6 or 9 digits only when the instant has one), and
// SQLite's datetime('now') ("2024-05-01 10:00:00") from column defaults. Expiry tests compare the
// RFC 3339 texts byte by byte, so every writer must use to_rfc3339() for them.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>

#include "core/date.hpp"

namespace core {

// The broken-down wall time of an instant, in UTC or at some offset.
struct CivilTime {
  Date date;
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;
  std::uint32_t nanos = 0;
};

class Timestamp {
 public:
  static constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

  constexpr Timestamp() = default;  // 1970-01-01T00:00:00+00:00

  // Nanos of a second or more carry into the seconds.
  static Timestamp from_unix_seconds(std::int64_t seconds, std::int64_t nanos = 0);
  static Timestamp from_unix_millis(std::int64_t millis);
  static Timestamp from_unix_nanos(std::int64_t nanos);
  // Nullopt when a field is out of its range (hour 0..23, minute 0..59, second 0..59,
  // nanos below one second).
  static std::optional<Timestamp> from_utc(const Date& date, std::uint32_t hour,
                                           std::uint32_t minute, std::uint32_t second,
                                           std::uint32_t nanos = 0);

  std::int64_t unix_seconds() const { return seconds_; }  // rounded down
  std::uint32_t subsec_nanos() const { return nanos_; }   // 0 .. 999999999
  std::int64_t unix_millis() const;                       // rounded down

  Timestamp plus_seconds(std::int64_t seconds) const;
  Timestamp plus_millis(std::int64_t millis) const;
  Timestamp plus_nanos(std::int64_t nanos) const;
  // Whole seconds from this instant to `later`, rounded toward minus infinity.
  std::int64_t seconds_until(const Timestamp& later) const;
  std::int64_t millis_until(const Timestamp& later) const;

  CivilTime utc() const;
  // The wall time at a fixed offset east of UTC.
  CivilTime at_offset(std::int32_t offset_seconds) const;
  Date utc_date() const { return utc().date; }

  // "2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00.120+00:00": UTC, never "Z", the fraction
  // in the fewest of 3, 6 or 9 digits that hold it, none when it is zero.
  std::string to_rfc3339() const;
  // The same form at another offset ("+02:00"; "+00:00" at zero, never "Z").
  std::string to_rfc3339_at_offset(std::int32_t offset_seconds) const;
  // The same form in the machine's local time zone with its offset at that instant.
  std::string to_rfc3339_local() const;
  // "2025-01-31T09:15:02.123456Z": always six fraction digits and "Z" (log lines).
  std::string to_rfc3339_micros_z() const;
  // SQLite's datetime('now') form: "2024-05-01 10:00:00" (UTC, fraction dropped).
  std::string to_sqlite() const;

  // Full RFC 3339: "YYYY-MM-DDTHH:MM:SS", an optional fraction of any length (digits beyond
  // nanoseconds are dropped), then "Z" or "+HH:MM"/"-HH:MM". "t", "z" and a blank in place of
  // "T" are accepted; a leap second (:60) reads as the first instant of the next minute.
  static std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);
  // "YYYY-MM-DD HH:MM:SS" with an optional fraction, read as UTC.
  static std::expected<Timestamp, std::string> parse_sqlite(std::string_view text);
  // Either of the two stored forms.
  static std::expected<Timestamp, std::string> parse_stored(std::string_view text);

  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;

 private:
  constexpr Timestamp(std::int64_t seconds, std::uint32_t nanos)
      : seconds_(seconds), nanos_(nanos) {}

  std::int64_t seconds_ = 0;
  std::uint32_t nanos_ = 0;
};

// Formats the instant's wall time with a small strftime-like pattern: %Y (four digits), %m, %d,
// %H, %M, %S (two digits each), %y (two-digit year), %j (three-digit day of the year) and %%.
// Other characters, and any other conversion, are copied as written.
std::string format_utc(const Timestamp& instant, std::string_view pattern);
// The same in the machine's local time zone (backup and set-aside file names).
std::string format_local(const Timestamp& instant, std::string_view pattern);
// The machine's UTC offset in seconds at that instant (east positive).
std::int32_t local_offset_seconds(const Timestamp& instant);

// Where "now" comes from. Code that needs the time takes a Clock (or uses default_clock()),
// so tests can pin and move time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Timestamp now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Timestamp now() const override;
};

// A clock that stands still until a test sets or advances it. Safe to share between threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Timestamp start = {}) : now_(start) {}
  Timestamp now() const override;
  void set(Timestamp instant);
  void advance_seconds(std::int64_t seconds);
  void advance_nanos(std::int64_t nanos);

 private:
  mutable std::mutex mutex_;
  Timestamp now_;
};

// The process-wide clock: the system clock unless replaced. set_default_clock(nullptr) restores
// the system clock; the caller keeps a replacement alive while it is installed.
const Clock& default_clock();
void set_default_clock(const Clock* clock);

// default_clock().now(), and its date in UTC.
Timestamp now();
Date today_utc();

}  // namespace core
