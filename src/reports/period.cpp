#include "reports/period.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "storage/db.hpp"
#include "storage/fiscal_periods.hpp"
#include "storage/settings.hpp"

namespace reports {

core::Date local_today(const core::Clock& clock) {
  const core::Timestamp now = clock.now();
  return now.at_offset(core::local_offset_seconds(now)).date;
}

core::Date utc_today(const core::Clock& clock) { return clock.now().utc_date(); }

std::int32_t resolve_report_year(const std::optional<std::int32_t>& fiscal_year, const core::Clock& clock) {
  return fiscal_year ? *fiscal_year : local_today(clock).year();
}

const PeriodDays* FiscalYearDays::period(std::int32_t number) const {
  for (const auto& days : periods) {
    if (days.number == number) return &days;
  }
  return nullptr;
}

RangeDays::RangeDays(const ReportRange& range)
    : year_first(range.year.first.to_string()),
      year_last(range.year.last.to_string()),
      first(range.first.to_string()),
      last(range.last.to_string()) {}

bool RangeDays::counts(std::string_view booking_date) const {
  const std::string_view day = std::clamp(booking_date, std::string_view(year_first), std::string_view(year_last));
  return first <= day && day <= last;
}

namespace {

using core::DomainError;
using core::Result;

DomainError invalid_date(std::int32_t year, std::uint32_t month, std::uint32_t day) {
  return DomainError::validation(fmt::format("error.invalid_date|year={}&month={}&day={}", year, month, day));
}

Result<core::Date> stored_period_date(std::string_view text) {
  auto date = core::Date::parse(text);
  if (!date) return core::fail(DomainError::storage(fmt::format("Invalid date: {}", date.error())));
  return *date;
}

// The year by its months from the company's start month, its months standing in for the periods
// the company has not made: the days its bookings may bear.
Result<FiscalYearDays> year_days_by_months(storage::Connection& c, std::string_view company_id,
                                           std::int32_t fiscal_year) {
  const std::uint32_t start_month =
      storage::fiscal_start_month(storage::get_setting(c, company_id, "fiscal_year_start_month", "1"));
  const auto by_months = storage::fiscal_year_by_months(fiscal_year, start_month);
  if (!by_months) return core::fail(invalid_date(fiscal_year, start_month, 1));
  FiscalYearDays days;
  days.fiscal_year = fiscal_year;
  days.first = by_months->first;
  days.last = by_months->last;
  for (std::size_t i = 0; i < by_months->months.size(); ++i) {
    const core::Date& start = by_months->months[i];
    days.periods.push_back({static_cast<std::int32_t>(i + 1), start.to_string(), start.last_of_month().to_string()});
  }
  return days;
}

// The query's dates in the order they are checked and looked up.
struct NamedDate {
  std::string_view field;
  const std::optional<std::string>* text;
};

Result<std::array<std::optional<core::Date>, 3>> read_query_dates(const decode::ReportPeriodQuery& query) {
  const std::array<NamedDate, 3> named = {{{"date", &query.date}, {"from", &query.from}, {"to", &query.to}}};
  std::array<std::optional<core::Date>, 3> dates;
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (!*named[i].text) continue;
    auto date = core::Date::parse(**named[i].text);
    if (!date) {
      return core::fail(
          DomainError::validation(fmt::format("error.validation|field={}&reason=not_a_date", named[i].field)));
    }
    dates[i] = *date;
  }
  return dates;
}

}  // namespace

Result<FiscalYearDays> read_fiscal_year_days(storage::Connection& c, std::string_view company_id,
                                             std::int32_t fiscal_year) {
  auto rows = TRY(c.prepare(
      "SELECT period_number, start_date, end_date FROM fiscal_periods "
      "WHERE company_id = ?1 AND fiscal_year = ?2 AND period_number >= 1 ORDER BY period_number"));
  rows.bind_all(company_id, fiscal_year);
  FiscalYearDays days;
  days.fiscal_year = fiscal_year;
  while (TRY(rows.step())) {
    PeriodDays period{static_cast<std::int32_t>(rows.int64_at(0)), rows.text_at(1), rows.text_at(2)};
    const core::Date start = TRY(stored_period_date(period.first));
    const core::Date end = TRY(stored_period_date(period.last));
    // Compared as text with the bookings' dates, so kept in the form the dates are written in.
    period.first = start.to_string();
    period.last = end.to_string();
    if (days.periods.empty() || start < days.first) days.first = start;
    if (days.periods.empty() || end > days.last) days.last = end;
    days.periods.push_back(std::move(period));
  }
  if (days.periods.empty()) return year_days_by_months(c, company_id, fiscal_year);
  return days;
}

Result<std::int32_t> resolve_report_year(storage::Connection& c, std::string_view company_id,
                                         const decode::ReportPeriodQuery& query, const core::Clock& clock) {
  const auto dates = TRY(read_query_dates(query));
  if (query.fiscal_year) return *query.fiscal_year;
  constexpr std::array<std::string_view, 3> kFields = {"date", "from", "to"};
  std::optional<std::int32_t> year;
  for (std::size_t i = 0; i < dates.size(); ++i) {
    if (!dates[i]) continue;
    const std::int32_t held_by = TRY(storage::fiscal_period_of_date(c, company_id, *dates[i])).fiscal_year;
    if (year && *year != held_by) {
      return core::fail(
          DomainError::validation(fmt::format("error.validation|field={}&reason=other_fiscal_year", kFields[i])));
    }
    year = held_by;
  }
  return year ? *year : local_today(clock).year();
}

Result<ReportRange> resolve_report_range(storage::Connection& c, std::string_view company_id,
                                         const decode::ReportPeriodQuery& query, CountedDates counted,
                                         const core::Clock& clock) {
  // A statement up to a date that took a range would answer a figure other than the one asked.
  if (counted == CountedDates::UpToDate) {
    for (const auto& [field, text] : {std::pair{"from", &query.from}, std::pair{"to", &query.to}}) {
      if (*text) {
        return core::fail(DomainError::validation(
            fmt::format("error.validation|field={}&reason=not_taken&other_field=date", field)));
      }
    }
  }
  const std::int32_t year = TRY(resolve_report_year(c, company_id, query, clock));
  const auto dates = TRY(read_query_dates(query));
  if (counted == CountedDates::FromTo && dates[1] && dates[2] && *dates[1] > *dates[2]) {
    return core::fail(DomainError::validation("error.validation|field=from&reason=after&other_field=to"));
  }
  ReportRange range;
  range.year = TRY(read_fiscal_year_days(c, company_id, year));
  range.first = range.year.first;
  range.last = range.year.last;
  const auto& [date, from, to] = dates;
  if (counted == CountedDates::UpToDate) {
    if (date) range.last = std::min(*date, range.year.last);
  } else {
    if (from) range.first = std::max(*from, range.year.first);
    if (to) range.last = std::min(*to, range.year.last);
  }
  return range;
}

}  // namespace reports
