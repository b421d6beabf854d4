// The report engine: turns a checked ReportConfig into one bound SQL statement over a company's
// posted booking lines and its rows into a ReportResult with difference columns, totals and
// Dutch insight sentences. SQL text comes only from the fixed fragments chosen here by the
// definition's enumerations and from dates and numbers this file formats itself; every text of
// the definition reaches SQLite as a bound parameter.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/report_config.hpp"
#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace storage {
class Pool;
}

namespace analysis {

struct ReportColumn {
  enum class Kind { Sql, Delta, Pct };
  std::string label;
  Kind kind = Kind::Sql;
  // Sql: the first and last day the column covers; both empty for a column over the whole run.
  std::string first;
  std::string last;
  // Delta and Pct: the columns compared.
  std::size_t current = 0;
  std::size_t previous = 0;
};

// A Pct cell over a previous value of zero has no value (null in JSON).
using Cell = std::optional<core::Decimal>;

struct ReportRow {
  std::string code;
  std::string label;
  std::vector<Cell> cells;
};

struct Insight {
  std::string row_code;
  std::string row_label;
  std::string period_label;
  core::Decimal current;
  core::Decimal previous;
  core::Decimal delta;
  std::optional<core::Decimal> pct;
  std::string sentence_nl;
  std::string direction;
};

struct ReportResult {
  std::vector<std::string> columns;
  std::vector<ReportRow> rows;
  std::vector<Cell> totals;
  std::vector<Insight> insights;
};

struct DateWindow {
  std::string first;
  std::string last;
};

// The run's first and last date: the years compared, else the filter's date range as written,
// else this calendar year.
DateWindow report_date_range(const ReportConfig& config, const core::Date& today);

// The columns for the window; nullopt when a period choice would give more than kPeriodColumnsMax.
std::optional<std::vector<ReportColumn>> report_column_periods(const ColumnSpec& column_choice, const DateWindow& window,
                                                               const core::Date& today);

// (current - previous) / |previous| * 100, exact; nullopt when previous is zero.
std::optional<core::Decimal> pct_change(const core::Decimal& current, const core::Decimal& previous);

// Notable changes between the compared columns of the final rows, largest change first.
std::vector<Insight> compute_insights(const ColumnSpec& column_choice, const std::vector<ReportColumn>& columns,
                                      const std::vector<ReportRow>& rows, const InsightConfig& settings);

core::Json report_result_json(const ReportResult& result);

// Checks the definition (Validation with the rule's key, or "error.report.too_large"), runs its
// one statement on a pooled connection and builds the result. A database failure is logged and
// answered as Storage; nothing is written.
core::Result<ReportResult> run_report_query(storage::Pool& pool, std::string_view company_id,
                                            const ReportConfig& config, const core::Date& today);

}  // namespace analysis
