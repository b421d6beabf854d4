// How a report settles what its query leaves open and what it counts: the fiscal year, its first
// and last day, and the days a statement counts (up to `date`, or from `from` to `to`). Defaults
// come from the injected clock, in local time or in UTC exactly where each report says, so tests
// can pin New Year.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/date.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "decode/query_records.hpp"

namespace storage {
class Connection;
class Pool;
}  // namespace storage

namespace reports {

// What every report computation works with: the pool, the company the authentication layer
// checked (never re-read from the query), and the clock.
struct ReportContext {
  storage::Pool& pool;
  std::string company_id;
  const core::Clock& clock;
  // Sums read from every line instead of the account totals: the reference the totals are
  // compared with; the routes never set it.
  bool fold_lines = false;
};

// Today on the machine's local calendar, and on the UTC calendar.
core::Date local_today(const core::Clock& clock);
core::Date utc_today(const core::Clock& clock);

// The query's fiscal year, else the current local calendar year. Used unchecked: a year without
// bookings gives empty statements.
std::int32_t resolve_report_year(const std::optional<std::int32_t>& fiscal_year, const core::Clock& clock);

// One period's first and last day, "%Y-%m-%d" text as the periods and bookings store dates.
struct PeriodDays {
  std::int32_t number = 0;
  std::string first;
  std::string last;
};

// The days of one fiscal year: from the first day of its periods (1 and up) to the last, or the
// calendar year with its months as periods 1 to 12 where the company has no periods for it.
struct FiscalYearDays {
  std::int32_t fiscal_year = 0;
  core::Date first;
  core::Date last;
  std::vector<PeriodDays> periods;
  const PeriodDays* period(std::int32_t number) const;
};

// A year outside the calendar fails with Validation "error.invalid_date|year=Y&month=1&day=1";
// a stored period date that is no date fails with Storage.
core::Result<FiscalYearDays> read_fiscal_year_days(storage::Connection& c, std::string_view company_id,
                                                   std::int32_t fiscal_year);

// What a statement counts: the posted bookings of the fiscal year whose day lies from `first` to
// `last`. A booking's day is its date, moved to the year's first or last day where it lies before
// or after the year; an opening booking (period 0) lies on the year's first day.
struct ReportRange {
  FiscalYearDays year;
  core::Date first;
  core::Date last;
  bool whole_year() const { return first <= year.first && last >= year.last; }
};

// Which of the query's dates bound the figures: the trial balance and the balance sheet count up
// to `date`, the profit and loss from `from` to `to`.
enum class CountedDates { UpToDate, FromTo };

// The query's fiscal year; without one, the fiscal year whose periods hold the query's dates
// (`date`, `from`, `to`, as given), or the calendar year of a date no period holds; without any
// of them, the current local calendar year. Refused with Validation
// "error.validation|field=F&reason=not_a_date" for a date that is not "%Y-%m-%d", and with
// "error.validation|field=F&reason=other_fiscal_year" where, without `fiscal_year`, a date lies
// in another fiscal year than the one before it.
core::Result<std::int32_t> resolve_report_year(storage::Connection& c, std::string_view company_id,
                                               const decode::ReportPeriodQuery& query, const core::Clock& clock);

// The year as above and the days counted: up to `date` (absent: the year's last day), or from
// `from` to `to` (absent: the year's first and last day), never before the year's first day nor
// after its last.
core::Result<ReportRange> resolve_report_range(storage::Connection& c, std::string_view company_id,
                                               const decode::ReportPeriodQuery& query, CountedDates counted,
                                               const core::Clock& clock);

}  // namespace reports
