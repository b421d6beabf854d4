/*
 * Converts between instants, held as seconds since the epoch plus a nanosecond part, and calendar
 * times, RFC 3339 or SQLite text and percent patterns, and supplies the clocks behind now(). For
 * output, a Timestamp becomes a CivilTime in civil_from_seconds and then text in the append
 * helpers. For input, Reader and read_wall_time produce a wall time, from which the parser
 * subtracts the offset. Divisions round downwards, so the nanosecond part stays non-negative
 * before 1970 too. The default clock is one process-wide pointer that falls back to the system
 * clock.
 */
#include "core/time.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <limits>

namespace core {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanos = Timestamp::kNanosPerSecond;

// C++ division rounds towards zero, so one is subtracted when there is a remainder and the signs
// differ. floor_div(-1, 86400) is 0 - 1 = -1: the second before the epoch belongs to the day
// before it.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Clamps a 128-bit count into 64 bits; differences between instants this far apart do not occur
// in practice, but a clamp is better than a wrap.
std::int64_t saturate(__int128 value) {
  constexpr __int128 kMax = std::numeric_limits<std::int64_t>::max();
  constexpr __int128 kMin = std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value > kMax ? kMax : value < kMin ? kMin : value);
}

// Needs 128 bits: in nanoseconds, a 64-bit count overflows about 292 years away from the epoch.
__int128 total_nanos(const Timestamp& t) {
  return static_cast<__int128>(t.unix_seconds()) * kNanos + t.subsec_nanos();
}

CivilTime civil_from_seconds(std::int64_t seconds, std::uint32_t nanos) {
  // Rounding down keeps `of_day` within 0 to 86399. For -1 second, the day is -1 and `of_day` is
  // 86399, which reads as 23:59:59 on the last day of 1969.
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  const std::int64_t of_day = seconds - days * kSecondsPerDay;
  CivilTime c;
  c.date = Date::from_days(days);
  c.hour = static_cast<std::uint32_t>(of_day / 3600);
  c.minute = static_cast<std::uint32_t>(of_day / 60 % 60);
  c.second = static_cast<std::uint32_t>(of_day % 60);
  c.nanos = nanos;
  return c;
}

// ".120", ".000001", ".123456789" or nothing: the fewest of 3, 6 or 9 digits that hold the
// fraction exactly.
void append_fraction(std::string& out, std::uint32_t nanos) {
  if (nanos == 0) return;
  if (nanos % 1'000'000 == 0) {
    // The zero padding carries the place value: 5,000,000 ns must read ".005", not ".5".
    fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    fmt::format_to(std::back_inserter(out), ".{:06}", nanos / 1'000);
  } else {
    fmt::format_to(std::back_inserter(out), ".{:09}", nanos);
  }
}

void append_date_time(std::string& out, const CivilTime& c, char separator) {
  out += c.date.to_string();
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}:{:02}", separator, c.hour, c.minute,
                 c.second);
}

void append_offset(std::string& out, std::int32_t offset_seconds) {
  const char sign = offset_seconds < 0 ? '-' : '+';
  // The sign is taken off before dividing; otherwise both parts would come out negative. An offset
  // of -5400 seconds is 90 minutes and prints as "-01:30".
  const std::int32_t minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

// The wall time that localtime_r gives for an instant, with its offset; UTC when the C library
// cannot place the instant.
struct LocalTime {
  CivilTime civil;
  std::int32_t offset_seconds = 0;
};

LocalTime local_time(const Timestamp& instant) {
  const auto seconds = static_cast<std::time_t>(instant.unix_seconds());
  std::tm tm{};
  if (localtime_r(&seconds, &tm) == nullptr) return {instant.utc(), 0};
  // tm_gmtoff is seconds east of UTC as in force at this instant, daylight saving included.
  const auto offset = static_cast<std::int32_t>(tm.tm_gmtoff);
  // Only the offset is taken from `tm`; the fields are computed anew by at_offset, which also
  // keeps the nanoseconds that `tm` cannot hold.
  return {instant.at_offset(offset), offset};
}

std::string format_civil(const CivilTime& c, std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 16);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A percent sign at the very end has no directive after it and is copied as it stands, so
    // "100%" is a valid pattern.
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out.push_back(pattern[i]);
      continue;
    }
    const char directive = pattern[++i];
    auto it = std::back_inserter(out);
    switch (directive) {
      case 'Y': {
        // The date's own text carries the sign and padding of unusual years.
        const std::string date = c.date.to_string();
        // Relies on the date's text ending in six characters of the form "-MM-DD": "2024-03-05"
        // leaves "2024".
        out.append(date, 0, date.size() - 6);
        break;
      }
      // The remainder of a negative year is negative, hence the added 100: year -1 gives -1, then
      // 99, and 2024 gives 24.
      case 'y': fmt::format_to(it, "{:02}", ((c.date.year() % 100) + 100) % 100); break;
      case 'm': fmt::format_to(it, "{:02}", c.date.month()); break;
      case 'd': fmt::format_to(it, "{:02}", c.date.day()); break;
      case 'j': fmt::format_to(it, "{:03}", c.date.day_of_year()); break;
      case 'H': fmt::format_to(it, "{:02}", c.hour); break;
      case 'M': fmt::format_to(it, "{:02}", c.minute); break;
      case 'S': fmt::format_to(it, "{:02}", c.second); break;
      case '%': out.push_back('%'); break;
      // An unknown directive is written out with its percent sign rather than reported, so a
      // pattern cannot fail.
      default:
        out.push_back('%');
        out.push_back(directive);
    }
  }
  return out;
}

// ---- reading --------------------------------------------------------------------------------

constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTrailing = "trailing input";
constexpr const char* kOutOfRange = "input is out of range";

// Consumes the text from the front. A successful read removes what it took and a failed one leaves
// `rest_` as it was. The errors are pointers to string literals, which the macros below turn into
// std::string. The text must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : rest_(text) {}

  bool at_end() const { return rest_.empty(); }
  bool peek(char c) const { return !rest_.empty() && rest_.front() == c; }

  std::expected<std::uint32_t, const char*> digits(std::size_t count) {
    // A wrong character outranks missing ones: when four digits are wanted, "1x" is invalid input,
    // while "12" is a premature end.
    if (rest_.size() < count) {
      for (char c : rest_) {
        if (c < '0' || c > '9') return std::unexpected(kInvalid);
      }
      return std::unexpected(kTooShort);
    }
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = rest_[i];
      if (c < '0' || c > '9') return std::unexpected(kInvalid);
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    rest_.remove_prefix(count);
    return value;
  }

  // One of the given characters; returns which.
  std::expected<char, const char*> one_of(std::string_view choices) {
    if (rest_.empty()) return std::unexpected(kTooShort);
    const char c = rest_.front();
    if (choices.find(c) == std::string_view::npos) return std::unexpected(kInvalid);
    rest_.remove_prefix(1);
    return c;
  }

  // The digits after a decimal point: at least one; those beyond nanoseconds are dropped.
  std::expected<std::uint32_t, const char*> fraction() {
    std::size_t n = 0;
    std::uint32_t nanos = 0;
    while (n < rest_.size() && rest_[n] >= '0' && rest_[n] <= '9') {
      // Digits after the ninth are consumed but not added, which also keeps `nanos` from
      // overflowing its 32 bits.
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(rest_[n] - '0');
      ++n;
    }
    if (n == 0) return std::unexpected(rest_.empty() ? kTooShort : kInvalid);
    // Scales a short fraction up to nanoseconds: ".12" reads as 12 with n = 2, and seven
    // multiplications by ten give 120,000,000.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
    rest_.remove_prefix(n);
    return nanos;
  }

 private:
  std::string_view rest_;
};

// Early returns for the readers below: QV_READ binds a value, QV_CHECK only checks.
#define QV_READ(var, expr)                                                      \
  auto var##_result = (expr);                                                   \
  if (!var##_result) return std::unexpected(std::string(var##_result.error())); \
  const auto var = *var##_result
// `check_` is scoped to the if statement, so the macro can be used many times in one function.
#define QV_CHECK(expr) \
  if (auto check_ = (expr); !check_) return std::unexpected(std::string(check_.error()))

// "YYYY-MM-DD", a separator out of `separators`, "HH:MM:SS" and an optional fraction; the
// seconds since the epoch of that wall time and its nanoseconds.
struct WallTime {
  // Counted as though the wall time were UTC; parse_rfc3339 takes the offset away afterwards, and
  // parse_sqlite uses the count directly.
  std::int64_t seconds;
  std::uint32_t nanos;
};

// Moves the caller's reader forward and leaves whatever follows the seconds or fraction unread, so
// the caller has to read the zone or check for the end.
std::expected<WallTime, std::string> read_wall_time(Reader& in, std::string_view separators) {
  QV_READ(year, in.digits(4));
  QV_CHECK(in.one_of("-"));
  QV_READ(month, in.digits(2));
  QV_CHECK(in.one_of("-"));
  QV_READ(day, in.digits(2));
  QV_CHECK(in.one_of(separators));
  QV_READ(hour, in.digits(2));
  QV_CHECK(in.one_of(":"));
  QV_READ(minute, in.digits(2));
  QV_CHECK(in.one_of(":"));
  QV_READ(second, in.digits(2));
  std::uint32_t nanos = 0;
  // The fraction is optional, but once the point is there fraction() demands at least one digit.
  if (in.peek('.')) {
    QV_CHECK(in.one_of("."));
    QV_READ(fraction, in.fraction());
    nanos = fraction;
  }
  const auto date = Date::from_ymd(static_cast<std::int32_t>(year), month, day);
  // The numbers are unsigned, so only upper bounds need testing. Second 60 passes: 23:59:60 adds
  // up to 86,400 seconds, midnight of the next day.
  if (!date || hour > 23 || minute > 59 || second > 60) {
    return std::unexpected(std::string(kOutOfRange));
  }
  // A leap second simply runs into the next minute.
  const std::int64_t seconds = date->days_since_epoch() * kSecondsPerDay +
                              std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
  return WallTime{seconds, nanos};
}

}  // namespace

// ---- Timestamp ------------------------------------------------------------------------------

Timestamp Timestamp::from_unix_seconds(std::int64_t seconds, std::int64_t nanos) {
  // Brings any nanosecond count, negative or beyond a second, into the range of one second. For
  // seconds 0 and nanos -1, the carry is -1 and the part left is one second less 1 ns.
  const std::int64_t carry = floor_div(nanos, kNanos);
  return Timestamp(seconds + carry, static_cast<std::uint32_t>(nanos - carry * kNanos));
}

Timestamp Timestamp::from_unix_millis(std::int64_t millis) {
  // Goes through plus_millis for its downward rounding: -1 ms becomes second -1 with 999,000,000
  // ns.
  return from_unix_seconds(0, 0).plus_millis(millis);
}

Timestamp Timestamp::from_unix_nanos(std::int64_t nanos) { return from_unix_seconds(0, nanos); }

std::optional<Timestamp> Timestamp::from_utc(const Date& date, std::uint32_t hour,
                                             std::uint32_t minute, std::uint32_t second,
                                             std::uint32_t nanos) {
  // Stricter than the parsers: second 60 is refused here. The constructor is given `nanos` as it
  // is, so the range must be checked first.
  if (hour > 23 || minute > 59 || second > 59 || nanos >= kNanos) return std::nullopt;
  return Timestamp(date.days_since_epoch() * kSecondsPerDay + std::int64_t{hour} * 3600 +
                       std::int64_t{minute} * 60 + second,
                   nanos);
}

std::int64_t Timestamp::unix_millis() const {
  // The nanosecond part is never negative, so dropping its remainder rounds down on both sides of
  // the epoch: second -1 with 999,000,000 ns gives -1.
  return saturate(static_cast<__int128>(seconds_) * 1000 + nanos_ / 1'000'000);
}

Timestamp Timestamp::plus_seconds(std::int64_t seconds) const {
  return Timestamp(seconds_ + seconds, nanos_);
}

Timestamp Timestamp::plus_millis(std::int64_t millis) const {
  // Splitting off whole seconds first keeps the multiplication by 1,000,000 small for any
  // argument. For -1500 ms, `whole` is -2 and 500 ms remain; from_unix_seconds carries if the sum
  // of the nanosecond parts passes a second.
  const std::int64_t whole = floor_div(millis, 1000);
  return from_unix_seconds(seconds_ + whole, nanos_ + (millis - whole * 1000) * 1'000'000);
}

Timestamp Timestamp::plus_nanos(std::int64_t nanos) const {
  const std::int64_t whole = floor_div(nanos, kNanos);
  return from_unix_seconds(seconds_ + whole, nanos_ + (nanos - whole * kNanos));
}

std::int64_t Timestamp::seconds_until(const Timestamp& later) const {
  const __int128 diff = total_nanos(later) - total_nanos(*this);
  // Written out because floor_div takes only 64-bit values. An instant half a second earlier gives
  // -1, not 0, so a negative result means that `later` lies before this instant.
  const __int128 q = diff / kNanos - ((diff % kNanos != 0) && diff < 0);
  return saturate(q);
}

std::int64_t Timestamp::millis_until(const Timestamp& later) const {
  const __int128 diff = total_nanos(later) - total_nanos(*this);
  // The same rounding in milliseconds: 1.5 ms ahead gives 1, and 1.5 ms behind gives -2.
  const __int128 q = diff / 1'000'000 - ((diff % 1'000'000 != 0) && diff < 0);
  return saturate(q);
}

CivilTime Timestamp::utc() const { return civil_from_seconds(seconds_, nanos_); }

CivilTime Timestamp::at_offset(std::int32_t offset_seconds) const {
  // Shifts the instant and then reads it as UTC: 23:30 with an offset of 3600 becomes 00:30 on the
  // next day.
  return civil_from_seconds(seconds_ + offset_seconds, nanos_);
}

// UTC is written as "+00:00" here; to_rfc3339_micros_z is the form that ends in "Z".
std::string Timestamp::to_rfc3339() const { return to_rfc3339_at_offset(0); }

std::string Timestamp::to_rfc3339_at_offset(std::int32_t offset_seconds) const {
  std::string out;
  // Room for a four-digit year with nine fraction digits: 19 characters for date and time, 10 for
  // the fraction and 6 for the offset.
  out.reserve(35);
  const CivilTime c = at_offset(offset_seconds);
  append_date_time(out, c, 'T');
  append_fraction(out, c.nanos);
  append_offset(out, offset_seconds);
  return out;
}

std::string Timestamp::to_rfc3339_local() const {
  // The offset is looked up for this instant, not for the present, so a summer date keeps its
  // summer offset in winter.
  return to_rfc3339_at_offset(local_offset_seconds(*this));
}

std::string Timestamp::to_rfc3339_micros_z() const {
  std::string out;
  out.reserve(27);
  const CivilTime c = utc();
  append_date_time(out, c, 'T');
  // Six digits even when they are zero, so texts with four-digit years have one width and sort in
  // time order. Anything finer than a microsecond is cut off.
  fmt::format_to(std::back_inserter(out), ".{:06}Z", c.nanos / 1000);
  return out;
}

std::string Timestamp::to_sqlite() const {
  std::string out;
  out.reserve(19);
  // The fraction is left out, so reading the text back gives the instant rounded down to its
  // second.
  append_date_time(out, utc(), ' ');
  return out;
}

std::expected<Timestamp, std::string> Timestamp::parse_rfc3339(std::string_view text) {
  Reader in(text);
  auto wall = read_wall_time(in, "Tt ");
  if (!wall) return std::unexpected(wall.error());
  // A zone is required; a date and time without one fails here.
  QV_READ(zone, in.one_of("Zz+-"));
  std::int64_t offset_seconds = 0;
  if (zone == '+' || zone == '-') {
    QV_READ(hours, in.digits(2));
    QV_CHECK(in.one_of(":"));
    QV_READ(minutes, in.digits(2));
    if (hours > 23 || minutes > 59) return std::unexpected(std::string(kOutOfRange));
    offset_seconds = std::int64_t{hours} * 3600 + std::int64_t{minutes} * 60;
    // The sign covers hours and minutes together: "-05:30" is -19,800 seconds.
    if (zone == '-') offset_seconds = -offset_seconds;
  }
  if (!in.at_end()) return std::unexpected(std::string(kTrailing));
  // Local time runs ahead of UTC by the offset, so it is subtracted: 12:00 at "+02:00" is 10:00
  // UTC.
  return Timestamp(wall->seconds - offset_seconds, wall->nanos);
}

std::expected<Timestamp, std::string> Timestamp::parse_sqlite(std::string_view text) {
  Reader in(text);
  auto wall = read_wall_time(in, " ");
  if (!wall) return std::unexpected(wall.error());
  if (!in.at_end()) return std::unexpected(std::string(kTrailing));
  return Timestamp(wall->seconds, wall->nanos);
}

std::expected<Timestamp, std::string> Timestamp::parse_stored(std::string_view text) {
  // The SQLite form has no zone and so fails here, then is read as UTC below. If both forms fail,
  // the RFC 3339 error is the one returned.
  auto rfc = parse_rfc3339(text);
  if (rfc) return rfc;
  auto sqlite = parse_sqlite(text);
  if (sqlite) return sqlite;
  return rfc;
}

#undef QV_READ
#undef QV_CHECK

std::string format_utc(const Timestamp& instant, std::string_view pattern) {
  return format_civil(instant.utc(), pattern);
}

std::string format_local(const Timestamp& instant, std::string_view pattern) {
  return format_civil(local_time(instant).civil, pattern);
}

std::int32_t local_offset_seconds(const Timestamp& instant) {
  return local_time(instant).offset_seconds;
}

// ---- clocks ---------------------------------------------------------------------------------

Timestamp SystemClock::now() const {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return Timestamp::from_unix_nanos(nanos);
}

Timestamp ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::set(Timestamp instant) {
  std::lock_guard lock(mutex_);
  now_ = instant;
}

void ManualClock::advance_seconds(std::int64_t seconds) {
  // Reading and writing `now_` happen under one lock, so advances made by several threads at once
  // all count.
  std::lock_guard lock(mutex_);
  now_ = now_.plus_seconds(seconds);
}

void ManualClock::advance_nanos(std::int64_t nanos) {
  std::lock_guard lock(mutex_);
  now_ = now_.plus_nanos(nanos);
}

namespace {
const SystemClock g_system_clock;
// Null stands for g_system_clock, so now() works without any setup.
std::atomic<const Clock*> g_default_clock{nullptr};
}  // namespace

const Clock& default_clock() {
  // Acquire pairs with the release in set_default_clock: a thread that sees the new pointer also
  // sees the clock as it was before it was published.
  const Clock* clock = g_default_clock.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : g_system_clock;
}

// The clock is not owned and must stay alive as long as a thread may still use it, including
// through a reference from default_clock(). Null brings the system clock back.
void set_default_clock(const Clock* clock) {
  g_default_clock.store(clock, std::memory_order_release);
}

// Asks for the default clock on every call, so installing a ManualClock also steers today_utc().
Timestamp now() { return default_clock().now(); }

Date today_utc() { return now().utc_date(); }

}  // namespace core
