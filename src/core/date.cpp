#include "core/date.hpp"

#include <fmt/format.h>

namespace core {

namespace {

// The proleptic Gregorian calendar as plain integer arithmetic (the well-known days-from-civil
// algorithm): the year is shifted to start in March so that the leap day comes last, and the
// calendar repeats every 400 years (146097 days).
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

constexpr std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;                                  // [0, 399]
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;  // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;          // [0, 146096]
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  std::uint32_t month;
  std::uint32_t day;
};

constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;                                    // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);              // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                  // [0, 11]
  const auto d = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  const auto m = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  return Civil{yoe + era * 400 + (m <= 2), m, d};
}

static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(2000, 3, 1) == 11017);
static_assert(civil_from_days(-1).year == 1969 && civil_from_days(-1).day == 31);

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::uint32_t month_length(std::int64_t year, std::uint32_t month) {
  static constexpr std::uint8_t kLengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && is_leap(year)) return 29;
  return kLengths[month - 1];
}

bool year_in_range(std::int64_t year) { return year >= Date::kMinYear && year <= Date::kMaxYear; }

// The parser's descriptions of what went wrong; callers embed them after their own context.
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTrailing = "trailing input";
constexpr const char* kOutOfRange = "input is out of range";
constexpr const char* kImpossible = "no possible date matching input";
constexpr const char* kNotEnough = "input is not enough for a unique date";
constexpr const char* kBadFormat = "bad or unsupported format string";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The fields a pattern can fill; a field given twice must agree with itself.
struct Fields {
  std::optional<std::int64_t> year;
  std::optional<std::int64_t> month;
  std::optional<std::int64_t> day;
  std::optional<std::int64_t> ordinal;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : rest_(text) {}

  bool at_end() const { return rest_.empty(); }
  std::string_view rest() const { return rest_; }

  // Reads between min_digits and max_digits decimal digits (as many as there are, up to the
  // maximum).
  std::expected<std::int64_t, const char*> number(std::size_t min_digits, std::size_t max_digits) {
    std::size_t n = 0;
    std::int64_t value = 0;
    while (n < rest_.size() && n < max_digits && is_digit(rest_[n])) {
      // Eighteen digits always fit; longer runs only occur for signed years and are out of range.
      if (n >= 18) return std::unexpected(kOutOfRange);
      value = value * 10 + (rest_[n] - '0');
      ++n;
    }
    if (n < min_digits) return std::unexpected(n < rest_.size() || n > 0 ? kInvalid : kTooShort);
    rest_.remove_prefix(n);
    return value;
  }

  // A year: without a sign at most four digits, with a sign as many as are written.
  std::expected<std::int64_t, const char*> signed_year() {
    if (rest_.empty()) return std::unexpected(kTooShort);
    if (rest_.front() == '+' || rest_.front() == '-') {
      const bool negative = rest_.front() == '-';
      rest_.remove_prefix(1);
      auto digits = number(1, rest_.size());
      if (!digits) return digits;
      return negative ? -*digits : *digits;
    }
    return number(1, 4);
  }

  std::expected<void, const char*> literal(char c) {
    if (rest_.empty()) return std::unexpected(kTooShort);
    if (rest_.front() != c) return std::unexpected(kInvalid);
    rest_.remove_prefix(1);
    return {};
  }

  void skip_spaces() {
    while (!rest_.empty() && is_space(rest_.front())) rest_.remove_prefix(1);
  }

  // An English month name, its first three letters or the full name, in any case.
  std::expected<std::int64_t, const char*> month_name(bool allow_full) {
    static constexpr std::string_view kNames[12] = {
        "january", "february", "march",     "april",   "may",      "june",
        "july",    "august",   "september", "october", "november", "december"};
    if (rest_.size() < 3) return std::unexpected(kTooShort);
    for (std::size_t i = 0; i < 12; ++i) {
      const std::string_view name = kNames[i];
      if (!prefix_equals_ci(name.substr(0, 3))) continue;
      if (allow_full && prefix_equals_ci(name)) {
        rest_.remove_prefix(name.size());
      } else {
        rest_.remove_prefix(3);
      }
      return static_cast<std::int64_t>(i + 1);
    }
    return std::unexpected(kInvalid);
  }

 private:
  bool prefix_equals_ci(std::string_view lower) const {
    if (rest_.size() < lower.size()) return false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
      char c = rest_[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower[i]) return false;
    }
    return true;
  }

  std::string_view rest_;
};

std::expected<void, const char*> assign(std::optional<std::int64_t>& field, std::int64_t value) {
  if (field && *field != value) return std::unexpected(kImpossible);
  field = value;
  return {};
}

std::expected<void, const char*> check_range(std::int64_t value, std::int64_t low,
                                             std::int64_t high) {
  if (value < low || value > high) return std::unexpected(kOutOfRange);
  return {};
}

// Reads one conversion (the letter after '%') into the fields.
std::expected<void, const char*> read_conversion(char conversion, Scanner& in, Fields& fields) {
  switch (conversion) {
    case 'Y': {
      auto y = in.signed_year();
      if (!y) return std::unexpected(y.error());
      return assign(fields.year, *y);
    }
    case 'y': {
      auto y = in.number(1, 2);
      if (!y) return std::unexpected(y.error());
      return assign(fields.year, *y + (*y < 70 ? 2000 : 1900));
    }
    case 'm': {
      auto m = in.number(1, 2);
      if (!m) return std::unexpected(m.error());
      if (auto r = check_range(*m, 1, 12); !r) return r;
      return assign(fields.month, *m);
    }
    case 'e':
      in.skip_spaces();
      [[fallthrough]];
    case 'd': {
      auto d = in.number(1, 2);
      if (!d) return std::unexpected(d.error());
      if (auto r = check_range(*d, 1, 31); !r) return r;
      return assign(fields.day, *d);
    }
    case 'j': {
      auto j = in.number(1, 3);
      if (!j) return std::unexpected(j.error());
      if (auto r = check_range(*j, 1, 366); !r) return r;
      return assign(fields.ordinal, *j);
    }
    case 'b':
    case 'h':
    case 'B': {
      auto m = in.month_name(conversion == 'B');
      if (!m) return std::unexpected(m.error());
      return assign(fields.month, *m);
    }
    case 'H':
    case 'M':
    case 'S': {
      auto v = in.number(1, 2);
      if (!v) return std::unexpected(v.error());
      return check_range(*v, 0, conversion == 'H' ? 23 : conversion == 'M' ? 59 : 60);
    }
    case 'F': {
      if (auto r = read_conversion('Y', in, fields); !r) return r;
      if (auto r = in.literal('-'); !r) return r;
      if (auto r = read_conversion('m', in, fields); !r) return r;
      if (auto r = in.literal('-'); !r) return r;
      return read_conversion('d', in, fields);
    }
    case '%':
      return in.literal('%');
    default:
      return std::unexpected(kBadFormat);
  }
}

std::expected<Date, std::string> resolve(const Fields& fields) {
  if (!fields.year) return std::unexpected(std::string(kNotEnough));
  const std::int64_t year = *fields.year;
  if (!year_in_range(year)) return std::unexpected(std::string(kOutOfRange));
  std::optional<Date> date;
  if (fields.month && fields.day) {
    date = Date::from_ymd(static_cast<std::int32_t>(year), static_cast<std::uint32_t>(*fields.month),
                          static_cast<std::uint32_t>(*fields.day));
    if (!date) return std::unexpected(std::string(kOutOfRange));
  }
  if (fields.ordinal) {
    if (*fields.ordinal > (is_leap(year) ? 366 : 365)) {
      return std::unexpected(std::string(kOutOfRange));
    }
    const Date from_ordinal = Date::from_days(days_from_civil(year, 1, 1) + *fields.ordinal - 1);
    if (date && *date != from_ordinal) return std::unexpected(std::string(kImpossible));
    if (!date && (fields.month || fields.day)) {
      if ((fields.month && *fields.month != from_ordinal.month()) ||
          (fields.day && *fields.day != from_ordinal.day())) {
        return std::unexpected(std::string(kImpossible));
      }
    }
    date = from_ordinal;
  }
  if (!date) return std::unexpected(std::string(kNotEnough));
  return *date;
}

}  // namespace

std::optional<Date> Date::from_ymd(std::int32_t year, std::uint32_t month, std::uint32_t day) {
  if (!year_in_range(year) || month < 1 || month > 12) return std::nullopt;
  if (day < 1 || day > month_length(year, month)) return std::nullopt;
  return Date(days_from_civil(year, month, day));
}

Date Date::from_days(std::int64_t days_since_epoch) { return Date(days_since_epoch); }

std::expected<Date, std::string> Date::parse(std::string_view text) {
  // The stored and exchanged form: year, month and day joined by hyphens, nothing around it.
  Scanner in(text);
  Fields fields;
  for (char conversion : {'Y', 'm', 'd'}) {
    if (conversion != 'Y') {
      if (auto r = in.literal('-'); !r) return std::unexpected(std::string(r.error()));
    }
    if (auto r = read_conversion(conversion, in, fields); !r) {
      return std::unexpected(std::string(r.error()));
    }
  }
  if (!in.at_end()) return std::unexpected(std::string(kTrailing));
  return resolve(fields);
}

std::expected<Date, std::string> Date::parse_with_format(std::string_view text,
                                                         std::string_view format) {
  Scanner in(text);
  Fields fields;
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '%') {
      if (i + 1 >= format.size()) return std::unexpected(std::string(kBadFormat));
      if (auto r = read_conversion(format[++i], in, fields); !r) {
        return std::unexpected(std::string(r.error()));
      }
    } else if (is_space(c)) {
      in.skip_spaces();
    } else if (auto r = in.literal(c); !r) {
      return std::unexpected(std::string(r.error()));
    }
  }
  if (!in.at_end()) return std::unexpected(std::string(kTrailing));
  return resolve(fields);
}

std::string Date::to_string() const {
  const Civil c = civil_from_days(days_);
  if (c.year >= 0 && c.year <= 9999) {
    return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
  }
  // Outside the four-digit years the sign is always written, so the text still reads back.
  return fmt::format("{}{:04}-{:02}-{:02}", c.year < 0 ? '-' : '+', c.year < 0 ? -c.year : c.year,
                     c.month, c.day);
}

std::int32_t Date::year() const { return static_cast<std::int32_t>(civil_from_days(days_).year); }
std::uint32_t Date::month() const { return civil_from_days(days_).month; }
std::uint32_t Date::day() const { return civil_from_days(days_).day; }

std::uint32_t Date::iso_weekday() const {
  // 1970-01-01 was a Thursday (4).
  const std::int64_t shifted = days_ + 3;
  const std::int64_t from_monday = shifted - floor_div(shifted, 7) * 7;  // [0, 6]
  return static_cast<std::uint32_t>(from_monday + 1);
}

std::uint32_t Date::day_of_year() const {
  const Civil c = civil_from_days(days_);
  return static_cast<std::uint32_t>(days_ - days_from_civil(c.year, 1, 1) + 1);
}

std::optional<Date> Date::checked_add_days(std::int64_t days) const {
  // Far beyond the calendar's range either way; keeps the sum itself from overflowing.
  constexpr std::int64_t kLimit = std::int64_t{1} << 40;
  if (days > kLimit || days < -kLimit) return std::nullopt;
  const Date result(days_ + days);
  if (!year_in_range(civil_from_days(result.days_).year)) return std::nullopt;
  return result;
}

Date Date::add_months(std::int32_t months) const {
  const Civil c = civil_from_days(days_);
  const std::int64_t index = c.year * 12 + (c.month - 1) + months;
  const std::int64_t year = floor_div(index, 12);
  const auto month = static_cast<std::uint32_t>(index - year * 12 + 1);
  const std::uint32_t day = std::min(c.day, month_length(year, month));
  return Date(days_from_civil(year, month, day));
}

Date Date::first_of_month() const {
  const Civil c = civil_from_days(days_);
  return Date(days_from_civil(c.year, c.month, 1));
}

Date Date::last_of_month() const {
  const Civil c = civil_from_days(days_);
  return Date(days_from_civil(c.year, c.month, month_length(c.year, c.month)));
}

bool Date::is_leap_year(std::int32_t year) { return is_leap(year); }

std::uint32_t Date::days_in_month(std::int32_t year, std::uint32_t month) {
  return month_length(year, month);
}

}  // namespace core
