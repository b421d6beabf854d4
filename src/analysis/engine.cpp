/*
 * Turns a report definition into a table of labelled rows and period columns, with totals and,
 * when enabled, insights. run_report_query checks the definition, fixes the date window and the
 * columns, then takes the rows from stored month totals or, when those cannot answer, from one SQL
 * statement over the posted lines. Both routes have to give the same rows in the same order,
 * because the later steps do not know which one ran. Differences, percentages, totals, the sort by
 * total and the insights are then worked out in memory. Columns, row cells and totals share one
 * index, so position i means the same column throughout.
 */
#include "analysis/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/log.hpp"
#include "storage/account_totals.hpp"
#include "storage/db.hpp"

namespace analysis {

namespace {

using core::Decimal;
using core::DomainError;
using core::Result;

// Indexed by month number minus one. The texts end up in column labels and in the Dutch insight
// sentences.
constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mrt", "apr", "mei", "jun",
                                                          "jul", "aug", "sep", "okt", "nov", "dec"};
constexpr std::array<std::string_view, 4> kQuarterNames = {"Q1", "Q2", "Q3", "Q4"};

// Dates and years here come from integers, never from the definition's texts, so they may stand
// in the statement as literals.
std::string date_text(std::int32_t year, std::uint32_t month, std::uint32_t day) {
  // The zero padding is needed because the SQL compares dates as text, and fixed-width fields sort
  // in date order: 5 March 2024 becomes 2024-03-05.
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}
std::string month_end(std::int32_t year, std::uint32_t month) {
  return date_text(year, month, core::Date::days_in_month(year, month));
}

// Builds a column whose cells come from the data. The kind keeps its default, which the rest of
// the code relies on being Sql; an empty first date marks a column over the whole run.
ReportColumn sql_column(std::string label, std::string first, std::string last) {
  ReportColumn column;
  column.label = std::move(label);
  column.first = std::move(first);
  column.last = std::move(last);
  return column;
}

// Has to be called right after a current column and its previous column were added, in that order,
// because it takes the last two as its operands. The positions are read before anything is pushed.
// With 2025 at 0 and 2024 at 1, the difference lands at 2 and the percentage at 3, both pointing
// back to 0 and 1.
void add_variance(std::vector<ReportColumn>& columns, std::string delta_label, std::string pct_label) {
  const std::size_t current = columns.size() - 2;
  const std::size_t previous = columns.size() - 1;
  ReportColumn delta{std::move(delta_label), ReportColumn::Kind::Delta, "", "", current, previous};
  ReportColumn pct{std::move(pct_label), ReportColumn::Kind::Pct, "", "", current, previous};
  columns.push_back(std::move(delta));
  columns.push_back(std::move(pct));
}

// One period of a year: its label and its first and last month.
struct YearPart {
  // A view of the static name tables or of a literal, so it stays valid after the vector holding
  // the part is gone.
  std::string_view label;
  std::uint32_t first_month;
  std::uint32_t last_month;
};

std::vector<YearPart> parts_of_year(Granularity granularity) {
  std::vector<YearPart> parts;
  switch (granularity) {
    case Granularity::Month:
      for (std::uint32_t m = 1; m <= 12; ++m) parts.push_back({kMonthNames[m - 1], m, m});
      break;
    case Granularity::Quarter:
      // Quarter q runs from month 3q-2 to month 3q, so the second quarter is months 4 to 6.
      for (std::uint32_t q = 1; q <= 4; ++q) parts.push_back({kQuarterNames[q - 1], 3 * q - 2, 3 * q});
      break;
    case Granularity::Year: parts.push_back({"Jaar", 1, 12}); break;
  }
  return parts;
}

// Gives one column per month, quarter or year that the window touches. Columns span whole periods
// even when the window starts or ends inside one: 15 February to 10 May by quarter gives full Q1
// and Q2 columns, and the statement's own date condition keeps out the lines before and after the
// window. The result is nullopt when there would be too many columns.
std::optional<std::vector<ReportColumn>> period_columns(Granularity granularity, const DateWindow& window,
                                                        const core::Date& today) {
  auto first = core::Date::parse(window.first);
  auto last = core::Date::parse(window.last);
  // A bound that does not parse falls back on its own to the start or end of the current year.
  const core::Date from = first ? *first : *core::Date::from_ymd(today.year(), 1, 1);
  const core::Date to = last ? *last : *core::Date::from_ymd(today.year(), 12, 31);
  const std::uint32_t months_per_period =
      granularity == Granularity::Month ? 1 : granularity == Granularity::Quarter ? 3 : 12;
  // Periods counted from year 0, so that a run over a year end simply goes on counting.
  auto period_index = [&](const core::Date& date) -> std::int64_t {
    // For November 2024 by month this is 2024 * 12 + 10 = 24298, and January 2025 gives 24300, so
    // the run has three columns. By quarter November gives 24298 / 3 = 8099.
    return (static_cast<std::int64_t>(date.year()) * 12 + (date.month() - 1)) / months_per_period;
  };
  const std::int64_t start = period_index(from);
  const std::int64_t end = period_index(to);
  std::vector<ReportColumn> columns;
  // A reversed window gives an empty column list, not an error; nullopt is kept for the case of
  // too many columns.
  if (start > end) return columns;
  // Counted before the loop, both ends included, so a window of many centuries is refused without
  // building its columns.
  if (end - start + 1 > static_cast<std::int64_t>(kPeriodColumnsMax)) return std::nullopt;
  for (std::int64_t index = start; index <= end; ++index) {
    // Undoes period_index. Quarter 8099 gives 24297 months, which is year 2024 with remainder 9,
    // so the first month is 10 and the last is 12.
    const auto year = static_cast<std::int32_t>(index * months_per_period / 12);
    const auto first_month = static_cast<std::uint32_t>(index * months_per_period % 12) + 1;
    const std::uint32_t last_month = first_month + months_per_period - 1;
    std::string label;
    switch (granularity) {
      case Granularity::Month: label = fmt::format("{}-{:04}", kMonthNames[first_month - 1], year); break;
      case Granularity::Quarter: label = fmt::format("Q{} {:04}", (first_month + 2) / 3, year); break;
      case Granularity::Year: label = fmt::format("{:04}", year); break;
    }
    columns.push_back(sql_column(std::move(label), date_text(year, first_month, 1), month_end(year, last_month)));
  }
  return columns;
}

// ---- row keys and measures: fixed fragments chosen by the definition's enumerations ----------

struct RowKey {
  // Both expressions may use the aliases tl and t that build_statement sets up, and the aliases
  // their own join introduces.
  std::string code_sql;
  std::string label_sql;
  std::string join;
  std::optional<std::string> dimension_id;  // bound to the join's one parameter
};

RowKey row_key_sql(const RowSpec& rows) {
  struct Visitor {
    RowKey operator()(const RowAccount&) const {
      // The left join keeps lines whose account has no ledger record; they appear under the
      // account id. rows_from_month_totals applies the same fallback.
      return {"tl.account_id", "COALESCE(la.description, tl.account_id)",
              "LEFT JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id", {}};
    }
    // Groups on the leading characters of the account id and uses them as label too: at level 2,
    // accounts 4010 and 4020 both fall under 40.
    RowKey operator()(const RowAccountGroup& group) const {
      // The level passed the definition check (1 to 5) before any SQL is built.
      std::string code = fmt::format("SUBSTR(tl.account_id, 1, {})", static_cast<int>(group.level));
      return {code, code, "", {}};
    }
    RowKey operator()(const RowDimension& dimension) const {
      // Lines without a tag in this dimension are kept and gathered in the (none) row. The join
      // counts on a line having at most one value per dimension; a second value would repeat the
      // line and add its amount twice.
      return {"COALESCE(av_r.code, '(none)')", "COALESCE(av_r.name, '(geen tag)')",
              "LEFT JOIN transaction_line_analysis tla_r ON tla_r.company_id = tl.company_id AND "
              "tla_r.transaction_id = tl.transaction_id AND tla_r.line_nr = tl.line_nr AND tla_r.dimension_id = ? "
              "LEFT JOIN analysis_values av_r ON av_r.company_id = tl.company_id AND av_r.id = tla_r.value_id",
              dimension.dimension_id};
    }
    RowKey operator()(const RowJournal&) const {
      return {"t.journal_id", "COALESCE(j.description, t.journal_id)",
              "LEFT JOIN journals j ON j.company_id = t.company_id AND j.id = t.journal_id", {}};
    }
  };
  return std::visit(Visitor{}, rows);
}

// Each line adds its amount in the company's base currency (the frozen base amount of a
// foreign-currency line, else its amount) with the sign the measure gives its side.
std::string_view measure_amount_sql(Measure measure) {
  // An empty base amount is treated like a missing one. A line count sums the constant 1 per line,
  // so it can use the same decimal_sum call as the amounts.
  return measure == Measure::LineCount ? "'1'" : "COALESCE(NULLIF(tl.base_amount, ''), tl.amount)";
}

// For an account with 100 debit and 30 credit the four amount measures give 70, -70, 100 and 30. A
// line whose side is neither Debit nor Credit adds nothing to them.
std::string_view measure_sign_sql(Measure measure) {
  switch (measure) {
    case Measure::DebitMinusCredit: return "CASE tl.debit_credit WHEN 'Debit' THEN 1 WHEN 'Credit' THEN -1 ELSE 0 END";
    case Measure::CreditMinusDebit: return "CASE tl.debit_credit WHEN 'Credit' THEN 1 WHEN 'Debit' THEN -1 ELSE 0 END";
    case Measure::DebitTotal: return "CASE tl.debit_credit WHEN 'Debit' THEN 1 ELSE 0 END";
    case Measure::CreditTotal: return "CASE tl.debit_credit WHEN 'Credit' THEN 1 ELSE 0 END";
    case Measure::LineCount: return "1";
  }
  return "0";
}

// The index of the column a line falls into. The computed columns of every column choice cover disjoint
// dates, so grouping by this index gives each column's sum with one aggregate call per line.
std::string column_index_sql(const std::vector<ReportColumn>& columns) {
  std::string sql;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ReportColumn& column = columns[i];
    if (column.kind != ReportColumn::Kind::Sql) continue;
    // The column without dates takes the whole run, so no CASE is needed and its index stands
    // alone.
    if (column.first.empty()) return std::to_string(i);  // the one column over the whole run
    if (sql.empty()) sql = "CASE";
    // The number is the position in the full column list, derived columns included, so that
    // query_rows can use it directly as a cell index. A month comparison with variance therefore
    // yields 0, 1, 4, 5, 8 and so on.
    sql += fmt::format(" WHEN t.date >= '{}' AND t.date <= '{}' THEN {}", column.first, column.last, i);
  }
  // A line outside all the ranges gets NULL. Comparing 2025 with 2023 reads the window 2023 to
  // 2025, and the lines of 2024 belong to neither column.
  return sql.empty() ? "NULL" : sql + " END";
}

// The opening text must end with the bracket that the last line closes. Placeholders and
// parameters are added in step, so the binding order stays right. Callers skip empty lists, which
// makes an empty filter mean no restriction; an empty IN list would match no line at all.
void append_in_list(std::string& sql, std::vector<std::string>& parameters, std::string_view opening,
                    const std::vector<std::string>& ids) {
  sql += opening;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    sql += i == 0 ? "?" : ",?";
    parameters.push_back(ids[i]);
  }
  sql += ")";
}

// Row code and label both come before col, so the records of one row arrive next to each other, as
// query_rows requires. A sort by total falls through to label ascending, which later serves as the
// order among equal totals. Any change here must also be made in the sort of
// rows_from_month_totals.
std::string order_clause(const SortSpec& sort) {
  if (sort.by == SortBy::Code) {
    return sort.direction == SortDirection::Desc ? "ORDER BY row_code DESC, row_label, col"
                                                 : "ORDER BY row_code ASC, row_label, col";
  }
  if (sort.by == SortBy::Label && sort.direction == SortDirection::Desc) {
    return "ORDER BY row_label DESC, row_code, col";
  }
  return "ORDER BY row_label ASC, row_code, col";
}

struct Statement {
  std::string sql;
  // In the order of the question marks in the text, since query_rows binds them by position.
  std::vector<std::string> parameters;
};

// Writes the statement from left to right and adds each parameter when its placeholder is written.
// Texts from the definition go in as parameters; what is formatted into the SQL are fixed
// fragments, integers and dates made from integers.
Statement build_statement(std::string_view company_id, const ReportConfig& config, const DateWindow& window,
                          const std::vector<ReportColumn>& columns) {
  const RowKey key = row_key_sql(config.rows);
  Statement statement;
  std::string& sql = statement.sql;
  auto& parameters = statement.parameters;
  sql = fmt::format(
      "SELECT {} AS row_code, {} AS row_label, {} AS col, decimal_sum({}, {}) AS amount "
      "FROM transaction_lines tl JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id ",
      key.code_sql, key.label_sql, column_index_sql(columns), measure_amount_sql(config.measure),
      measure_sign_sql(config.measure));
  if (!key.join.empty()) sql += key.join + " ";
  // The join stands before the WHERE clause, so its parameter has to come before the company and
  // the dates.
  if (key.dimension_id) parameters.push_back(*key.dimension_id);
  sql += "WHERE tl.company_id = ? AND t.date >= ? AND t.date <= ? AND t.is_posted = 1";
  parameters.insert(parameters.end(), {std::string(company_id), window.first, window.last});
  const ReportFilter& filter = config.filter;
  if (filter.account_range) {
    // Both ends are included and ids compare as text, not as numbers: account 10000 lies between
    // 1000 and 1999.
    sql += " AND tl.account_id >= ? AND tl.account_id <= ?";
    parameters.push_back(filter.account_range->first);
    parameters.push_back(filter.account_range->second);
  }
  if (filter.account_ids && !filter.account_ids->empty()) {
    append_in_list(sql, parameters, " AND tl.account_id IN (", *filter.account_ids);
  }
  if (filter.journal_ids && !filter.journal_ids->empty()) {
    append_in_list(sql, parameters, " AND t.journal_id IN (", *filter.journal_ids);
  }
  if (filter.relation_ids && !filter.relation_ids->empty()) {
    append_in_list(sql, parameters, " AND tl.relation_id IN (", *filter.relation_ids);
  }
  // Each filter gets its own EXISTS, so a line must satisfy all the dimensions but needs just one
  // of the listed values within each. EXISTS tests the line without joining to it, so the filter
  // cannot multiply amounts.
  for (const DimensionFilter& dimension : filter.dimension_filters) {
    if (dimension.value_ids.empty()) continue;
    sql += " AND EXISTS (SELECT 1 FROM transaction_line_analysis tla WHERE tla.company_id = tl.company_id AND "
           "tla.transaction_id = tl.transaction_id AND tla.line_nr = tl.line_nr AND tla.dimension_id = ?";
    parameters.push_back(dimension.dimension_id);
    append_in_list(sql, parameters, " AND tla.value_id IN (", dimension.value_ids);
    // Closes the EXISTS; the bracket of the inner list was closed by append_in_list.
    sql += ")";
  }
  sql += " GROUP BY row_code, row_label, col " + order_clause(config.sort);
  return statement;
}

// Turns an empty result of checked arithmetic into an error that TRY can pass on, so an overflow
// fails the report instead of showing as an empty cell.
Result<Decimal> checked(std::optional<Decimal> value) {
  if (!value) return core::fail(DomainError::internal("decimal overflow in a report cell"));
  return *value;
}

// Difference and percentage cells of one row (or of the totals), from its computed cells.
Result<void> fill_derived(const std::vector<ReportColumn>& columns, std::vector<Cell>& cells) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ReportColumn& column = columns[i];
    if (column.kind == ReportColumn::Kind::Sql) continue;
    // The operands are Sql columns and must be filled before this runs; an empty one counts as 0.
    // With 120 now and 100 before, the difference is 20 and the percentage 20.
    const Decimal current = cells[column.current].value_or(Decimal());
    const Decimal previous = cells[column.previous].value_or(Decimal());
    if (column.kind == ReportColumn::Kind::Delta) {
      cells[i] = TRY(checked(current.checked_sub(previous)));
    } else {
      // May stay empty, when the previous amount is zero or the calculation overflows. An
      // overflowing difference, by contrast, fails the report.
      cells[i] = pct_change(current, previous);
    }
  }
  return {};
}

// Derived columns are left out because they would count the same amounts again: 120 and 100 with a
// difference of 20 total 220, not 240.
Result<Decimal> row_total(const std::vector<ReportColumn>& columns, const ReportRow& row) {
  core::DecimalSum sum;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].kind == ReportColumn::Kind::Sql && row.cells[i]) sum.add(*row.cells[i]);
  }
  return sum.result();
}

// Rounds to two decimals where that is possible, otherwise keeps the value's own digits, and
// writes a decimal comma: 1234.5 becomes 1234,50.
std::string euro_text(const Decimal& value) {
  std::string text = value.rescaled(2).value_or(value).to_string();
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

core::Json cell_json(const Cell& cell) { return cell ? core::Json::decimal(*cell) : core::Json(nullptr); }

// Folds the records, one per row and column, into rows with a cell for each column. This relies on
// the statement's ORDER BY: a new row starts whenever the code or label differs from the last one,
// so scattered records would give duplicate rows.
Result<ReportResult> query_rows(storage::Pool& pool, const Statement& statement,
                                const std::vector<ReportColumn>& columns) {
  return pool.with_connection([&](storage::Connection& c) -> Result<ReportResult> {
    ReportResult result;
    auto prepared = TRY(c.prepare(statement.sql));
    for (std::size_t i = 0; i < statement.parameters.size(); ++i) {
      // SQLite numbers its parameters from 1.
      prepared.bind(static_cast<int>(i + 1), statement.parameters[i]);
    }
    while (TRY(prepared.step())) {
      std::string code = prepared.text_at(0);
      std::string label = prepared.text_at(1);
      if (result.rows.empty() || result.rows.back().code != code || result.rows.back().label != label) {
        ReportRow row{std::move(code), std::move(label), std::vector<Cell>(columns.size())};
        for (std::size_t i = 0; i < columns.size(); ++i) {
          // Computed cells start at 0, so a period without lines shows 0. Derived cells stay empty
          // until fill_derived runs.
          if (columns[i].kind == ReportColumn::Kind::Sql) row.cells[i] = Decimal();
        }
        result.rows.push_back(std::move(row));
      }
      // The row has already been added at this point, so a row whose lines all fall outside the
      // columns still appears, with zeros.
      if (prepared.is_null_at(2) || prepared.is_null_at(3)) continue;
      const std::int64_t index = prepared.int64_at(2);
      if (index < 0 || static_cast<std::size_t>(index) >= columns.size()) continue;
      auto amount = Decimal::parse_plain(prepared.text_at(3));
      if (!amount) return core::fail(DomainError::storage("report sum unreadable: " + amount.error()));
      // Assigning is enough, because the GROUP BY gives one record per row and column.
      result.rows.back().cells[static_cast<std::size_t>(index)] = *amount;
    }
    return result;
  });
}

// ---- accounts by whole calendar months, from the month totals -------------------------------

// "YYYY-MM" of a date written exactly "YYYY-MM-DD" that is the first (or, with `last`, the last)
// day of its month; nullopt otherwise.
std::optional<std::string> whole_month_of(std::string_view text, bool last) {
  const auto date = core::Date::parse(text);
  // The comparison with the date's own text rejects other spellings that might parse, so the first
  // seven characters are certain to be the year and month.
  if (!date || date->to_string() != text) return std::nullopt;
  const std::uint32_t day = last ? core::Date::days_in_month(date->year(), date->month()) : 1;
  // As a last day, 2024-02-29 gives 2024-02, while 2024-02-28 gives nothing because the month is
  // not complete.
  if (date->day() != day) return std::nullopt;
  return std::string(text.substr(0, 7));
}

// The column a month falls into, as the statement's CASE picks it: a column over the whole run
// takes every month; otherwise the first column whose months hold it. Nullopt when a column does
// not cover whole months (the lines must be read then).
struct MonthColumns {
  std::optional<std::size_t> whole_run;
  std::vector<std::tuple<std::string, std::string, std::size_t>> ranges;  // first, last month, column

  std::optional<std::size_t> of(std::string_view month) const {
    if (whole_run) return whole_run;
    for (const auto& [first, last, index] : ranges) {
      // Months written as YYYY-MM sort as text in calendar order, and both ends belong to the
      // range.
      if (month >= first && month <= last) return index;
    }
    return std::nullopt;
  }
};

std::optional<MonthColumns> month_columns(const std::vector<ReportColumn>& columns) {
  MonthColumns out;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const ReportColumn& column = columns[i];
    if (column.kind != ReportColumn::Kind::Sql) continue;
    if (column.first.empty()) {
      out.whole_run = i;
      // Stops at the first column without dates, just as column_index_sql does.
      return out;
    }
    auto first = whole_month_of(column.first, false);
    auto last = whole_month_of(column.last, true);
    if (!first || !last) return std::nullopt;
    out.ranges.emplace_back(std::move(*first), std::move(*last), i);
  }
  return out;
}

// A missing list and an empty one both mean no filter, matching the tests in build_statement.
bool has_values(const std::optional<std::vector<std::string>>& ids) { return ids && !ids->empty(); }

// Whether a definition is a sum per account over whole calendar months of the posted lines with
// no filter on journal, relation or dimension: those the month totals answer.
bool month_totals_can_answer(const ReportConfig& config) {
  // The month cells carry an account, a debit and a credit, so they can neither count lines nor
  // split by dimension or journal. Account groups also go through the statement. Filters on
  // accounts are allowed, since each cell names its account.
  if (!std::holds_alternative<RowAccount>(config.rows) || config.measure == Measure::LineCount) return false;
  const ReportFilter& filter = config.filter;
  if (has_values(filter.journal_ids) || has_values(filter.relation_ids)) return false;
  // A dimension filter without values restricts nothing in the statement, so it does not rule out
  // the month totals.
  return std::all_of(filter.dimension_filters.begin(), filter.dimension_filters.end(),
                     [](const DimensionFilter& dimension) { return dimension.value_ids.empty(); });
}

// What a month cell adds to its row and column under the measure.
Result<Decimal> measured(Measure measure, const storage::PostedMonthCell& cell) {
  // Must follow the signs of measure_sign_sql. The subtraction can fail, which is why a Result is
  // returned.
  switch (measure) {
    case Measure::DebitMinusCredit: return cell.debit.sub(cell.credit);
    case Measure::CreditMinusDebit: return cell.credit.sub(cell.debit);
    case Measure::DebitTotal: return cell.debit;
    case Measure::CreditTotal: return cell.credit;
    case Measure::LineCount: break;
  }
  return core::fail(DomainError::internal("a line count has no month totals"));
}

// The rows the statement would give, in its order, from the month totals of the run's months:
// one cell per account and month instead of every line. Nullopt when the definition or the books
// need the lines.
Result<std::optional<ReportResult>> rows_from_month_totals(storage::Connection& c, std::string_view company_id,
                                                           const ReportConfig& config, const DateWindow& window,
                                                           const std::vector<ReportColumn>& columns) {
  using Nothing = std::optional<ReportResult>;
  if (!month_totals_can_answer(config)) return Nothing{};
  const auto first_month = whole_month_of(window.first, false);
  const auto last_month = whole_month_of(window.last, true);
  const auto placed = month_columns(columns);
  // An empty optional is not a failure: it tells run_report_query to read the lines. A window
  // starting on 15 January ends here, because a month total cannot be cut in two.
  if (!first_month || !last_month || !placed) return Nothing{};

  const ReportFilter& filter = config.filter;
  // The transparent comparison lets the string_view from a cell be looked up without making a
  // string.
  std::optional<std::set<std::string, std::less<>>> listed;
  if (has_values(filter.account_ids)) listed.emplace(filter.account_ids->begin(), filter.account_ids->end());
  // The statement's account conditions in memory: range ends included, ids compared as text, and
  // both conditions required when both are given.
  auto counts = [&](std::string_view account) {
    if (filter.account_range && (account < filter.account_range->first || account > filter.account_range->second)) {
      return false;
    }
    return !listed || listed->contains(account);
  };

  // Each account's sum per column; a column without cells stays 0, as the statement leaves it.
  std::map<std::string, std::vector<core::DecimalSum>, std::less<>> by_account;
  // The callback returns nothing, so the first error is kept here and the cells after it are
  // ignored.
  std::optional<DomainError> failed;
  const bool answered = TRY(storage::for_each_posted_month_cell(
      c, company_id, *first_month, *last_month, [&](const storage::PostedMonthCell& cell) {
        if (failed || !counts(cell.account_id)) return;
        auto found = by_account.find(cell.account_id);
        if (found == by_account.end()) {
          // The account is entered before its month is placed in a column. An account with
          // movements in the uncompared years alone thus still gets a row of zeros, as it does
          // from the statement.
          found = by_account.emplace(std::string(cell.account_id), std::vector<core::DecimalSum>(columns.size())).first;
        }
        const auto column = placed->of(cell.month);
        if (!column) return;
        auto amount = measured(config.measure, cell);
        if (!amount) {
          failed = amount.error();
          return;
        }
        found->second[*column].add(*amount);
      }));
  // Tested before the kept error: when the totals cannot answer, whatever was gathered is dropped
  // and the lines decide.
  if (!answered) return Nothing{};
  if (failed) return core::fail(*failed);

  std::unordered_map<std::string, std::string> descriptions;
  {
    auto accounts = TRY(c.prepare("SELECT id, description FROM ledger_accounts WHERE company_id = ?1"));
    accounts.bind_all(company_id);
    while (TRY(accounts.step())) {
      // A NULL description is left out so that the account id becomes the label, as COALESCE does
      // in row_key_sql. An empty description is kept as it is in both routes.
      if (!accounts.is_null_at(1)) descriptions.emplace(accounts.text_at(0), accounts.text_at(1));
    }
  }
  ReportResult result;
  result.rows.reserve(by_account.size());
  for (auto& [account, sums] : by_account) {
    auto description = descriptions.find(account);
    ReportRow out{account, description == descriptions.end() ? account : description->second,
                  std::vector<Cell>(columns.size())};
    for (std::size_t i = 0; i < columns.size(); ++i) {
      if (columns[i].kind != ReportColumn::Kind::Sql) continue;
      // An overflow of the sum surfaces here and fails the report.
      out.cells[i] = TRY(sums[i].result());
    }
    result.rows.push_back(std::move(out));
  }
  // The statement's ORDER BY, compared byte by byte as SQLite compares text.
  const SortSpec& sort = config.sort;
  const bool by_code = sort.by == SortBy::Code;
  // A sort by total gets ascending labels here whatever its direction, as in order_clause; the
  // totals are not known yet.
  const bool descending = sort.direction == SortDirection::Desc && (by_code || sort.by == SortBy::Label);
  std::stable_sort(result.rows.begin(), result.rows.end(), [&](const ReportRow& a, const ReportRow& b) {
    const std::string& a_first = by_code ? a.code : a.label;
    const std::string& b_first = by_code ? b.code : b.label;
    if (a_first != b_first) return descending ? a_first > b_first : a_first < b_first;
    // The second key stays ascending even when the first one descends.
    return by_code ? a.label < b.label : a.code < b.code;
  });
  return std::optional<ReportResult>{std::move(result)};
}

}  // namespace

DateWindow report_date_range(const ReportConfig& config, const core::Date& today) {
  auto years = [](std::int32_t a, std::int32_t b) {
    return DateWindow{date_text(std::min(a, b), 1, 1), date_text(std::max(a, b), 12, 31)};
  };
  if (const auto* comparison = std::get_if<ColumnComparison>(&config.columns)) {
    // A comparison sets its own window and ignores the date filter. It spans the lower to the
    // higher year, whichever is the current one: 2025 against 2023 reads 2023-01-01 to 2025-12-31.
    return years(comparison->current_year, comparison->previous_year);
  }
  if (const auto* comparison = std::get_if<ColumnPeriodComparison>(&config.columns)) {
    return years(comparison->current_year, comparison->previous_year);
  }
  if (config.filter.date_range) return {config.filter.date_range->from, config.filter.date_range->to};
  return {date_text(today.year(), 1, 1), date_text(today.year(), 12, 31)};
}

// The window and today matter to the period choice alone, which is also the one that can return
// nullopt for too many columns.
std::optional<std::vector<ReportColumn>> report_column_periods(const ColumnSpec& column_choice, const DateWindow& window,
                                                               const core::Date& today) {
  struct Visitor {
    const DateWindow& window;
    const core::Date& today;
    std::optional<std::vector<ReportColumn>> operator()(const ColumnTotal&) const {
      return std::vector<ReportColumn>{sql_column("Totaal", "", "")};
    }
    std::optional<std::vector<ReportColumn>> operator()(const ColumnPeriod& period) const {
      return period_columns(period.granularity, window, today);
    }
    std::optional<std::vector<ReportColumn>> operator()(const ColumnComparison& c) const {
      std::vector<ReportColumn> columns;
      // The current year goes first and the previous one second; add_variance and compute_insights
      // both depend on this order.
      for (const std::int32_t year : {c.current_year, c.previous_year}) {
        columns.push_back(sql_column(std::to_string(year), date_text(year, 1, 1), date_text(year, 12, 31)));
      }
      if (c.include_variance) add_variance(columns, "Δ", "%");
      return columns;
    }
    std::optional<std::vector<ReportColumn>> operator()(const ColumnPeriodComparison& c) const {
      std::vector<ReportColumn> columns;
      // The years alternate within each part: jan-2025, jan-2024, then the two variance columns if
      // wanted, then feb. Twelve months with variance make 48 columns.
      for (const YearPart& part : parts_of_year(c.granularity)) {
        for (const std::int32_t year : {c.current_year, c.previous_year}) {
          columns.push_back(sql_column(fmt::format("{}-{:04}", part.label, year), date_text(year, part.first_month, 1),
                                       month_end(year, part.last_month)));
        }
        if (c.include_variance) add_variance(columns, fmt::format("Δ-{}", part.label), fmt::format("%-{}", part.label));
      }
      return columns;
    }
  };
  return std::visit(Visitor{window, today}, column_choice);
}

std::optional<Decimal> pct_change(const Decimal& current, const Decimal& previous) {
  if (previous.is_zero()) return std::nullopt;
  auto delta = current.checked_sub(previous);
  if (!delta) return std::nullopt;
  // Dividing by the absolute value makes the sign follow the direction of the change. From -100 to
  // -50 the difference is 50 and the result 50 percent, where a plain division would give -50.
  auto ratio = delta->checked_div(previous.abs());
  if (!ratio) return std::nullopt;
  return ratio->checked_mul(Decimal::from_int(100));
}

// Looks for notable changes between a current and a previous column, so definitions without a
// comparison give none. The columns must come from report_column_periods for the same choice,
// because the pairs are found by position.
std::vector<Insight> compute_insights(const ColumnSpec& column_choice, const std::vector<ReportColumn>& columns,
                                      const std::vector<ReportRow>& rows, const InsightConfig& settings) {
  struct Pair {
    std::size_t current;
    std::size_t previous;
    std::string label;
  };
  std::vector<Pair> pairs;
  if (std::holds_alternative<ColumnComparison>(column_choice)) {
    if (columns.size() >= 2) pairs.push_back({0, 1, "jaar"});
  } else if (const auto* comparison = std::get_if<ColumnPeriodComparison>(&column_choice)) {
    const auto parts = parts_of_year(comparison->granularity);
    // Steps over a pair and then over any derived columns behind it, so pairs start at 0, 2, 4
    // without variance and at 0, 4, 8 with it.
    std::size_t i = 0;
    while (i + 1 < columns.size() && pairs.size() < parts.size()) {
      const std::string label = comparison->granularity == Granularity::Year ? "jaar" : std::string(parts[pairs.size()].label);
      pairs.push_back({i, i + 1, label});
      i += 2;
      while (i < columns.size() && columns[i].kind != ReportColumn::Kind::Sql) ++i;
    }
  }
  if (pairs.empty()) return {};

  // Thresholds go through their shortest decimal text, so 0.1 is 0.1 and not its binary neighbour.
  const Decimal amount_threshold = Decimal::from_double(settings.amount_threshold).value_or(Decimal());
  // A threshold that cannot be converted becomes 0 and then holds nothing back.
  const Decimal percent_threshold = Decimal::from_double(settings.percent_threshold).value_or(Decimal());
  std::vector<Insight> insights;
  for (const ReportRow& row : rows) {
    for (const Pair& pair : pairs) {
      auto cell = [&](std::size_t index) {
        return index < row.cells.size() ? row.cells[index].value_or(Decimal()) : Decimal();
      };
      const Decimal current = cell(pair.current);
      const Decimal previous = cell(pair.previous);
      auto delta = current.checked_sub(previous);
      // A change too large to compute is left out; it does not fail the report.
      if (!delta) continue;
      // A change exactly equal to the threshold is reported.
      if (delta->abs() < amount_threshold) continue;
      std::optional<Decimal> pct;
      // Without a previous amount there is no percentage, so the amount threshold alone decides
      // and pct stays empty.
      if (!previous.is_zero()) {
        pct = pct_change(current, previous);
        if (!pct || pct->abs() < percent_threshold) continue;
      }
      Insight insight;
      insight.row_code = row.code;
      insight.row_label = row.label;
      insight.period_label = pair.label;
      insight.current = current;
      insight.previous = previous;
      // The numbers are stored unrounded; rounding is done for the sentence alone.
      insight.delta = *delta;
      insight.pct = pct;
      insight.direction = delta->is_negative() ? "decrease" : "increase";
      const Decimal rounded_delta = delta->abs().round_dp(2);
      if (pct) {
        // The sentence gives the size without a sign and lets lager or hoger tell the direction.
        // With 150 against 100 it reads €50,00 (50%) hoger, nu €150,00, was €100,00.
        insight.sentence_nl = fmt::format("{} is in {} €{} ({}%) {} dan vorig jaar (nu €{}, was €{}).", row.label,
                                          pair.label, euro_text(rounded_delta), pct->abs().round_dp(0).to_string(),
                                          delta->is_negative() ? "lager" : "hoger", euro_text(current.round_dp(2)),
                                          euro_text(previous.round_dp(2)));
      } else {
        insight.sentence_nl = fmt::format("{} heeft in {} een nieuwe post van €{} (vorig jaar nog €0).", row.label,
                                          pair.label, euro_text(current.round_dp(2)));
      }
      insights.push_back(std::move(insight));
    }
  }
  // Ranks by size whatever the direction, so -500 comes before 300. Equal sizes keep the order of
  // the rows and, within a row, of the periods.
  std::stable_sort(insights.begin(), insights.end(),
                   [](const Insight& a, const Insight& b) { return a.delta.abs() > b.delta.abs(); });
  // Cut after sorting, so the largest changes are the ones that remain.
  if (insights.size() > settings.top_n) insights.resize(settings.top_n);
  return insights;
}

// Columns, cells and totals are matched by position, so an empty cell is written as null to hold
// its place.
core::Json report_result_json(const ReportResult& result) {
  using core::Json;
  Json::Array columns;
  for (const std::string& label : result.columns) columns.emplace_back(label);
  Json::Array rows;
  for (const ReportRow& row : result.rows) {
    Json::Array cells;
    for (const Cell& cell : row.cells) cells.push_back(cell_json(cell));
    rows.push_back(Json::object({{"code", row.code}, {"label", row.label}, {"cells", Json(std::move(cells))}}));
  }
  Json::Array totals;
  for (const Cell& cell : result.totals) totals.push_back(cell_json(cell));
  Json::Array insights;
  for (const Insight& insight : result.insights) {
    insights.push_back(Json::object({{"row_code", insight.row_code},
                                     {"row_label", insight.row_label},
                                     {"period_label", insight.period_label},
                                     {"current", Json::decimal(insight.current)},
                                     {"previous", Json::decimal(insight.previous)},
                                     {"delta", Json::decimal(insight.delta)},
                                     {"pct", Json::decimal(insight.pct)},
                                     {"sentence_nl", insight.sentence_nl},
                                     {"direction", insight.direction}}));
  }
  return Json::object({{"columns", Json(std::move(columns))},
                       {"rows", Json(std::move(rows))},
                       {"totals", Json(std::move(totals))},
                       {"insights", Json(std::move(insights))}});
}

Result<ReportResult> run_report_query(storage::Pool& pool, std::string_view company_id, const ReportConfig& config,
                                      const core::Date& today) {
  // Has to come before any SQL is built: the account group level goes into the statement text and
  // not in as a parameter.
  if (auto key = validate_report_config(config)) return core::fail(DomainError::validation(std::string(*key)));
  if (!report_config_within_limits(config)) return core::fail(DomainError::validation("error.report.too_large"));
  const DateWindow window = report_date_range(config, today);
  auto columns = report_column_periods(config.columns, window, today);
  if (!columns) return core::fail(DomainError::validation("error.report.too_large"));

  auto from_totals = pool.with_connection([&](storage::Connection& c) {
    return rows_from_month_totals(c, company_id, config, window, *columns);
  });
  auto queried = [&]() -> Result<ReportResult> {
    // An error from the month totals ends the report; the statement is run just when they gave no
    // answer. It takes its connection after the first one's callback has returned, so the two are
    // not nested.
    if (!from_totals) return core::fail(from_totals.error());
    if (*from_totals) return std::move(**from_totals);
    return query_rows(pool, build_statement(company_id, config, window, *columns), *columns);
  }();
  if (!queried) {
    core::log::error("custom report query failed for company {}: {}", company_id, queried.error().text());
    // Whatever kind of error occurred, an overflow included, the caller gets a storage error with
    // the original text.
    return core::fail(DomainError::storage(queried.error().text()));
  }
  ReportResult result = std::move(*queried);
  for (const ReportColumn& column : *columns) result.columns.push_back(column.label);
  for (ReportRow& row : result.rows) TRY(fill_derived(*columns, row.cells));

  result.totals.assign(columns->size(), std::nullopt);
  for (std::size_t i = 0; i < columns->size(); ++i) {
    if ((*columns)[i].kind != ReportColumn::Kind::Sql) continue;
    core::DecimalSum sum;
    for (const ReportRow& row : result.rows) sum.add(row.cells[i].value_or(Decimal()));
    result.totals[i] = TRY(sum.result());
  }
  // Derived totals are computed from the column totals, since percentages cannot be added up. Rows
  // of 150 against 100 and 100 against 100 show 50 and 0 percent, and their totals of 250 against
  // 200 give 25.
  TRY(fill_derived(*columns, result.totals));

  if (config.sort.by == SortBy::Total) {
    std::vector<std::pair<Decimal, std::size_t>> keyed;
    keyed.reserve(result.rows.size());
    // The totals are worked out once, before sorting, because the sum can fail and a comparison
    // has no way to report that.
    for (std::size_t i = 0; i < result.rows.size(); ++i) keyed.emplace_back(TRY(row_total(*columns, result.rows[i])), i);
    const bool descending = config.sort.direction == SortDirection::Desc;
    // Stable, so rows with equal totals keep the ascending label order in which they were
    // delivered.
    std::stable_sort(keyed.begin(), keyed.end(), [descending](const auto& a, const auto& b) {
      return descending ? a.first > b.first : a.first < b.first;
    });
    std::vector<ReportRow> ordered;
    ordered.reserve(keyed.size());
    // Each index occurs once in the sorted list, so no row is moved from twice.
    for (const auto& [total, index] : keyed) ordered.push_back(std::move(result.rows[index]));
    result.rows = std::move(ordered);
  }
  if (config.insights.enabled) {
    // Runs after the final ordering, because equally large changes are listed in row order.
    result.insights = compute_insights(config.columns, *columns, result.rows, config.insights);
  }
  return result;
}

}  // namespace analysis
