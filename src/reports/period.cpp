#include "reports/period.hpp"

#include <fmt/format.h>

namespace reports {

core::Date local_today(const core::Clock& clock) {
  const core::Timestamp now = clock.now();
  return now.at_offset(core::local_offset_seconds(now)).date;
}

core::Date utc_today(const core::Clock& clock) { return clock.now().utc_date(); }

std::int32_t resolve_report_year(const std::optional<std::int32_t>& fiscal_year, const core::Clock& clock) {
  return fiscal_year ? *fiscal_year : local_today(clock).year();
}

std::optional<core::Date> read_date(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto date = core::Date::parse(*text);
  if (!date) return std::nullopt;
  return *date;
}

core::Date resolve_report_date(const std::optional<std::string>& date, const core::Clock& clock) {
  if (auto read = read_date(date)) return *read;
  return local_today(clock);
}

namespace {

core::Result<core::Date> date_or_fallback(const std::optional<std::string>& text, std::int32_t year,
                                          std::uint32_t month, std::uint32_t day) {
  if (auto read = read_date(text)) return *read;
  if (auto fallback = core::Date::from_ymd(year, month, day)) return *fallback;
  return core::fail(core::DomainError::validation(
      fmt::format("error.invalid_date|year={}&month={}&day={}", year, month, day)));
}

}  // namespace

core::Result<std::pair<core::Date, core::Date>> resolve_report_range(const std::optional<std::string>& from,
                                                                     const std::optional<std::string>& to,
                                                                     std::int32_t year) {
  const core::Date first = TRY(date_or_fallback(from, year, 1, 1));
  const core::Date last = TRY(date_or_fallback(to, year, 12, 31));
  return std::pair{first, last};
}

}  // namespace reports
