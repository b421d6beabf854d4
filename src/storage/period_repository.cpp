/*
 * Reads, closes and counts the fiscal periods of a company with SQL on the caller's connection.
 * The lookups and the list share one row conversion, which answers a storage error for a status or
 * date it cannot parse, so a single bad row fails the whole list. Closing writes the word
 * 'Closed', which the row conversion parses back and the counts compare with.
 */
#include <fmt/format.h>

#include "storage/repositories.hpp"

namespace storage {

namespace {

using core::DomainError;
using core::Result;

Result<core::Date> period_date(std::string_view text) {
  auto date = core::Date::parse(text);
  if (!date) return core::fail(DomainError::storage(fmt::format("Invalid date: {}", date.error())));
  return *date;
}

// Columns are fetched by name, so SELECT * in the queries does not depend on column order. The
// status is parsed before the other columns are read, so a row with several bad values reports the
// status first.
Result<FiscalPeriod> fiscal_period_from_row(const Statement& row) {
  auto status_text = TRY(row.text("status"));
  auto status = parse_period_status(status_text);
  if (!status) return core::fail(DomainError::storage(fmt::format("Invalid period status: {}", status_text)));
  FiscalPeriod period;
  period.status = *status;
  auto start_text = TRY(row.text("start_date"));
  auto end_text = TRY(row.text("end_date"));
  period.period_number = static_cast<std::uint8_t>(TRY(row.int64("period_number")));
  period.fiscal_year = static_cast<std::int32_t>(TRY(row.int64("fiscal_year")));
  period.company_id = TRY(row.text("company_id"));
  period.description = TRY(row.text("description"));
  period.start_date = TRY(period_date(start_text));
  period.end_date = TRY(period_date(end_text));
  return period;
}

}  // namespace

Result<std::optional<FiscalPeriod>> find_fiscal_period(Connection& c, std::string_view company_id,
                                                       std::int32_t fiscal_year, std::uint8_t period_number) {
  auto query = TRY(c.prepare(
      "SELECT * FROM fiscal_periods WHERE company_id = ?1 AND fiscal_year = ?2 AND period_number = ?3"));
  query.bind_all(company_id, fiscal_year, period_number);
  // No matching row is a success holding an empty optional; errors are kept for a failing query or
  // an unreadable row.
  if (!TRY(query.step())) return std::optional<FiscalPeriod>{};
  return std::optional<FiscalPeriod>{TRY(fiscal_period_from_row(query))};
}

// Both ends count as inside: a period from 1 to 31 January is found for the 1st as well as the
// 31st.
Result<std::optional<FiscalPeriod>> find_fiscal_period_by_date(Connection& c, std::string_view company_id,
                                                               const core::Date& date) {
  // Periods never overlap within a company; should they ever, a closed one must win so that a
  // booking on that date is refused.
  auto query = TRY(c.prepare(
      "SELECT * FROM fiscal_periods WHERE company_id = ?1 AND start_date <= ?2 AND end_date >= ?2 "
      "ORDER BY CASE status WHEN 'Closed' THEN 0 ELSE 1 END LIMIT 1"));
  // The date is bound once, though ?2 stands in both comparisons.
  query.bind_all(company_id, date);
  if (!TRY(query.step())) return std::optional<FiscalPeriod>{};
  return std::optional<FiscalPeriod>{TRY(fiscal_period_from_row(query))};
}

// A year without periods gives an empty vector, not an error.
Result<std::vector<FiscalPeriod>> list_fiscal_periods(Connection& c, std::string_view company_id,
                                                      std::int32_t fiscal_year) {
  auto query = TRY(c.prepare(
      "SELECT * FROM fiscal_periods WHERE company_id = ?1 AND fiscal_year = ?2 ORDER BY period_number"));
  query.bind_all(company_id, fiscal_year);
  std::vector<FiscalPeriod> periods;
  while (TRY(query.step())) periods.push_back(TRY(fiscal_period_from_row(query)));
  return periods;
}

// Success does not tell that a period was closed: a period that does not exist, or is closed
// already, gives the same answer.
Result<void> close_fiscal_period(Connection& c, std::string_view company_id, std::int32_t fiscal_year,
                                 std::uint8_t period_number) {
  TRY(c.execute("UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = ?1 AND fiscal_year = ?2 "
                "AND period_number = ?3",
                company_id, fiscal_year, period_number));
  return {};
}

// One statement closes all periods of the year, so they change together or, if it fails, not at
// all.
Result<void> close_fiscal_year(Connection& c, std::string_view company_id, std::int32_t fiscal_year) {
  TRY(c.execute("UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = ?1 AND fiscal_year = ?2",
                company_id, fiscal_year));
  return {};
}

// Counts over all fiscal years of the company, unlike count_periods_by_status, which looks at one.
Result<std::int64_t> count_closed_periods(Connection& c, std::string_view company_id) {
  auto count = TRY(c.query_int("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = ?1 AND status = 'Closed'",
                               company_id));
  return count.value_or(0);
}

// The pair holds the open periods first, then the closed ones: twelve periods of which three are
// closed give {9, 3}.
Result<std::pair<std::int64_t, std::int64_t>> count_periods_by_status(Connection& c, std::string_view company_id,
                                                                      std::int32_t fiscal_year) {
  auto query = TRY(c.prepare(
      "SELECT SUM(CASE WHEN status = 'Open' THEN 1 ELSE 0 END), SUM(CASE WHEN status = 'Closed' THEN 1 ELSE 0 END) "
      "FROM fiscal_periods WHERE company_id = ?1 AND fiscal_year = ?2"));
  query.bind_all(company_id, fiscal_year);
  std::pair<std::int64_t, std::int64_t> counts{0, 0};
  if (TRY(query.step())) {
    // Without GROUP BY the query gives a row even when no period matches, but SUM over no rows is
    // NULL; the null test turns that into {0, 0}.
    counts.first = query.is_null_at(0) ? 0 : query.int64_at(0);
    counts.second = query.is_null_at(1) ? 0 : query.int64_at(1);
  }
  return counts;
}

}  // namespace storage
