// How a report settles what its query leaves open: the fiscal year, the date it is labelled
// with, and the first and last date the profit and loss shows. Defaults come from the injected
// clock, in local time or in UTC exactly where each report says, so tests can pin New Year.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/date.hpp"
#include "core/result.hpp"
#include "core/time.hpp"

namespace storage {
class Pool;
}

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

// The query's `date` when it reads as "%Y-%m-%d", else today's local date. Never fails: the date
// only labels the reply.
core::Date resolve_report_date(const std::optional<std::string>& date, const core::Clock& clock);

// `from` and `to` when they read as dates, else 1 January and 31 December of the year. Only when
// a fallback date leaves the calendar does it fail, with Validation
// "error.invalid_date|year=Y&month=M&day=D" naming the first date that failed (the first date is
// resolved before the last). The dates label the reply; they never narrow the figures.
core::Result<std::pair<core::Date, core::Date>> resolve_report_range(const std::optional<std::string>& from,
                                                                     const std::optional<std::string>& to,
                                                                     std::int32_t year);

// "%Y-%m-%d" read as a calendar date; nullopt for anything else.
std::optional<core::Date> read_date(const std::optional<std::string>& text);

}  // namespace reports
