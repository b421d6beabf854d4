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

// The days of one fiscal year: from the first day of its periods (1 and up) to the last, or, where
// the company has no periods for it, the year its months give from "fiscal_year_start_month"
// (storage::fiscal_year_by_months, a calendar year by default), with those months as periods 1
// to 12: the days a booking of that year may bear.
struct FiscalYearDays {
  std::int32_t fiscal_year = 0;
  core::Date first;
  core::Date last;
  std::vector<PeriodDays> periods;
  const PeriodDays* period(std::int32_t number) const;
};

// A year outside the calendar fails with Validation "error.invalid_date|year=Y&month=M&day=1", M
// the year's start month;
// a stored period date that is no date fails with Storage.
core::Result<FiscalYearDays> read_fiscal_year_days(storage::Connection& c, std::string_view company_id,
                                                   std::int32_t fiscal_year);

// What a statement counts: the posted bookings of the fiscal year whose day lies from `first` to
// `last`, whatever period they name (an opening booking in period 0 too). A booking's day is its
// date, moved to the year's first or last day where it lies before or after the year.
struct ReportRange {
  FiscalYearDays year;
  core::Date first;
  core::Date last;
  bool whole_year() const { return first <= year.first && last >= year.last; }
};

// The days of a range as text, the form the bookings' dates are stored and compared in.
struct RangeDays {
  std::string year_first;
  std::string year_last;
  std::string first;
  std::string last;

  explicit RangeDays(const ReportRange& range);
  // Whether a booking dated `booking_date` counts: its day, the date moved to the year's first or
  // last day where it lies before or after the year, lies in the range.
  bool counts(std::string_view booking_date) const;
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
// after its last. Counted up to a date, a `from` or `to` is refused, before anything else, with
// Validation "error.validation|field=F&reason=not_taken&other_field=date"; from `from` to `to`, a
// `from` after its `to` with "error.validation|field=from&reason=after&other_field=to".
core::Result<ReportRange> resolve_report_range(storage::Connection& c, std::string_view company_id,
                                               const decode::ReportPeriodQuery& query, CountedDates counted,
                                               const core::Clock& clock);

}  // namespace reports
