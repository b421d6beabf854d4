#include "storage/fiscal_periods.hpp"

#include <fmt/format.h>

#include "storage/settings.hpp"

namespace storage {

std::uint32_t fiscal_start_month(std::string_view text) {
  // An unsigned 32-bit decimal: an optional "+", one or more digits, nothing else.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 1;
  std::uint64_t value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return 1;
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');
    if (value > 0xFFFFFFFFull) return 1;
  }
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(value, 1, 12));
}

std::optional<FiscalYearByMonths> fiscal_year_by_months(std::int32_t fiscal_year, std::uint32_t start_month) {
  FiscalYearByMonths year;
  for (std::uint32_t p = 1; p <= 12; ++p) {
    const std::uint32_t month = (p + start_month - 2) % 12 + 1;
    const std::int64_t calendar_year = static_cast<std::int64_t>(fiscal_year) + (month < start_month ? 1 : 0);
    auto start = calendar_year > INT32_MAX ? std::nullopt
                                           : core::Date::from_ymd(static_cast<std::int32_t>(calendar_year), month, 1);
    if (!start) return std::nullopt;
    year.months[p - 1] = *start;
  }
  year.first = year.months.front();
  year.last = year.months.back().last_of_month();
  return year;
}

core::Result<void> create_fiscal_periods(Connection& c, std::string_view company_id, std::int32_t fiscal_year) {
  std::uint32_t start_month = fiscal_start_month(get_setting(c, company_id, "fiscal_year_start_month", "1"));
  // Work out all twelve periods first, so that a year the calendar cannot hold writes nothing.
  const auto year = fiscal_year_by_months(fiscal_year, start_month);
  if (!year) return core::fail(core::DomainError::validation(fmt::format("invalid fiscal year {}", fiscal_year)));
  for (std::uint32_t p = 1; p <= 12; ++p) {
    const core::Date& start = year->months[p - 1];
    TRY(c.execute("INSERT OR IGNORE INTO fiscal_periods (company_id, fiscal_year, period_number, description, "
                  "start_date, end_date) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                  company_id, fiscal_year, p, fmt::format("Periode {}", p), start, start.last_of_month()));
  }
  return {};
}

core::Result<FiscalPeriodRef> fiscal_period_of_date(Connection& c, std::string_view company_id,
                                                    const core::Date& date) {
  // Dates are stored as "YYYY-MM-DD", so text comparison is date order; the primary key serves
  // the company, and a company has a few dozen periods at most.
  auto statement = TRY(c.prepare(
      "SELECT fiscal_year, period_number FROM fiscal_periods "
      "WHERE company_id = ?1 AND period_number BETWEEN 1 AND 12 AND start_date <= ?2 AND end_date >= ?2 "
      "ORDER BY fiscal_year DESC, period_number LIMIT 1"));
  statement.bind_all(company_id, date);
  if (TRY(statement.step())) {
    return FiscalPeriodRef{static_cast<std::int32_t>(statement.int64_at(0)),
                           static_cast<std::uint32_t>(statement.int64_at(1))};
  }
  return fiscal_period_by_months(c, company_id, date);
}

FiscalPeriodRef fiscal_period_by_months(Connection& c, std::string_view company_id, const core::Date& date) {
  return fiscal_period_by_months(fiscal_start_month(get_setting(c, company_id, "fiscal_year_start_month", "1")), date);
}

FiscalPeriodRef fiscal_period_by_months(std::uint32_t start_month, const core::Date& date) {
  const std::uint32_t month = date.month();
  return FiscalPeriodRef{month >= start_month ? date.year() : date.year() - 1, (month + 12 - start_month) % 12 + 1};
}

core::Result<FiscalPeriodRef> fiscal_period_of_date(Pool& pool, std::string_view company_id, const core::Date& date) {
  return pool.with_connection([&](Connection& c) { return fiscal_period_of_date(c, company_id, date); });
}

core::Result<void> create_fiscal_periods(Pool& pool, std::string_view company_id, std::int32_t fiscal_year) {
  return pool.transaction_alone([&](Connection& c) { return create_fiscal_periods(c, company_id, fiscal_year); });
}

}  // namespace storage
