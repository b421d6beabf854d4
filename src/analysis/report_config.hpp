// The definition of a custom report as data: what a row is, which columns there are, what a
// cell adds up, which lines count, the order of the rows and the insight settings. Read from
// request bodies and from saved_reports.config_json by the same record descriptions, and written
// back as compact JSON with every default filled in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "decode/record.hpp"

namespace analysis {

struct RowAccount {};
constexpr auto describe(decode::Tag<RowAccount>) { return decode::struct_variant<RowAccount>("RowSpec::Account"); }

struct RowAccountGroup {
  std::uint8_t level = 0;
};
constexpr auto describe(decode::Tag<RowAccountGroup>) {
  return decode::struct_variant<RowAccountGroup>("RowSpec::AccountGroup",
                                                 decode::required("level", &RowAccountGroup::level));
}

struct RowDimension {
  std::string dimension_id;
};
constexpr auto describe(decode::Tag<RowDimension>) {
  return decode::struct_variant<RowDimension>("RowSpec::Dimension",
                                              decode::required("dimension_id", &RowDimension::dimension_id));
}

struct RowJournal {};
constexpr auto describe(decode::Tag<RowJournal>) { return decode::struct_variant<RowJournal>("RowSpec::Journal"); }

using RowSpec = std::variant<RowAccount, RowAccountGroup, RowDimension, RowJournal>;
constexpr auto describe(decode::Tag<RowSpec>) {
  return decode::tagged_choice<RowSpec>("RowSpec", "type", {"account", "account_group", "dimension", "journal"});
}

enum class Granularity { Month, Quarter, Year };
constexpr auto describe(decode::Tag<Granularity>) {
  return decode::enumeration<Granularity>(
      {{"month", Granularity::Month}, {"quarter", Granularity::Quarter}, {"year", Granularity::Year}});
}

struct ColumnTotal {};
constexpr auto describe(decode::Tag<ColumnTotal>) { return decode::struct_variant<ColumnTotal>("ColumnSpec::Total"); }

struct ColumnPeriod {
  Granularity granularity = Granularity::Month;
};
constexpr auto describe(decode::Tag<ColumnPeriod>) {
  return decode::struct_variant<ColumnPeriod>("ColumnSpec::Period",
                                              decode::required("granularity", &ColumnPeriod::granularity));
}

struct ColumnComparison {
  std::int32_t current_year = 0;
  std::int32_t previous_year = 0;
  bool include_variance = false;
};
constexpr auto describe(decode::Tag<ColumnComparison>) {
  using R = ColumnComparison;
  return decode::struct_variant<R>("ColumnSpec::Comparison", decode::required("current_year", &R::current_year),
                                   decode::required("previous_year", &R::previous_year),
                                   decode::defaulted("include_variance", &R::include_variance));
}

struct ColumnPeriodComparison {
  Granularity granularity = Granularity::Month;
  std::int32_t current_year = 0;
  std::int32_t previous_year = 0;
  bool include_variance = false;
};
constexpr auto describe(decode::Tag<ColumnPeriodComparison>) {
  using R = ColumnPeriodComparison;
  return decode::struct_variant<R>("ColumnSpec::PeriodComparison", decode::required("granularity", &R::granularity),
                                   decode::required("current_year", &R::current_year),
                                   decode::required("previous_year", &R::previous_year),
                                   decode::defaulted("include_variance", &R::include_variance));
}

using ColumnSpec = std::variant<ColumnTotal, ColumnPeriod, ColumnComparison, ColumnPeriodComparison>;
constexpr auto describe(decode::Tag<ColumnSpec>) {
  return decode::tagged_choice<ColumnSpec>("ColumnSpec", "type",
                                           {"total", "period", "comparison", "period_comparison"});
}

enum class Measure { DebitMinusCredit, CreditMinusDebit, DebitTotal, CreditTotal, LineCount };
constexpr auto describe(decode::Tag<Measure>) {
  using E = Measure;
  return decode::enumeration<E>({{"debit_minus_credit", E::DebitMinusCredit},
                                 {"credit_minus_debit", E::CreditMinusDebit},
                                 {"debit_total", E::DebitTotal},
                                 {"credit_total", E::CreditTotal},
                                 {"line_count", E::LineCount}});
}

struct DateRange {
  std::string from;
  std::string to;
};
constexpr auto describe(decode::Tag<DateRange>) {
  using R = DateRange;
  return decode::record<R>("DateRange", decode::required("from", &R::from), decode::required("to", &R::to));
}

struct DimensionFilter {
  std::string dimension_id;
  std::vector<std::string> value_ids;
};
constexpr auto describe(decode::Tag<DimensionFilter>) {
  using R = DimensionFilter;
  return decode::record<R>("DimensionFilter", decode::required("dimension_id", &R::dimension_id),
                           decode::required("value_ids", &R::value_ids));
}

struct ReportFilter {
  std::optional<std::pair<std::string, std::string>> account_range;
  std::optional<std::vector<std::string>> account_ids;
  std::optional<std::vector<std::string>> journal_ids;
  std::optional<DateRange> date_range;
  std::optional<std::vector<std::string>> relation_ids;
  std::vector<DimensionFilter> dimension_filters;
};
constexpr auto describe(decode::Tag<ReportFilter>) {
  using R = ReportFilter;
  return decode::record<R>("ReportFilter", decode::defaulted("account_range", &R::account_range),
                           decode::defaulted("account_ids", &R::account_ids),
                           decode::defaulted("journal_ids", &R::journal_ids),
                           decode::defaulted("date_range", &R::date_range),
                           decode::defaulted("relation_ids", &R::relation_ids),
                           decode::defaulted("dimension_filters", &R::dimension_filters));
}

enum class SortBy { Label, Total, Code };
constexpr auto describe(decode::Tag<SortBy>) {
  return decode::enumeration<SortBy>({{"label", SortBy::Label}, {"total", SortBy::Total}, {"code", SortBy::Code}});
}

enum class SortDirection { Asc, Desc };
constexpr auto describe(decode::Tag<SortDirection>) {
  return decode::enumeration<SortDirection>({{"asc", SortDirection::Asc}, {"desc", SortDirection::Desc}});
}

struct SortSpec {
  SortBy by = SortBy::Label;
  SortDirection direction = SortDirection::Asc;
};
constexpr auto describe(decode::Tag<SortSpec>) {
  using R = SortSpec;
  return decode::record<R>("SortSpec", decode::defaulted("by", &R::by), decode::defaulted("direction", &R::direction));
}

struct InsightConfig {
  bool enabled = false;
  double percent_threshold = 20.0;
  double amount_threshold = 100.0;
  std::uint32_t top_n = 5;
};
constexpr auto describe(decode::Tag<InsightConfig>) {
  using R = InsightConfig;
  return decode::record<R>("InsightConfig", decode::defaulted("enabled", &R::enabled),
                           decode::defaulted("percent_threshold", &R::percent_threshold),
                           decode::defaulted("amount_threshold", &R::amount_threshold),
                           decode::defaulted("top_n", &R::top_n));
}

struct ReportConfig {
  RowSpec rows;
  ColumnSpec columns;
  Measure measure = Measure::DebitMinusCredit;
  ReportFilter filter;
  SortSpec sort;
  InsightConfig insights;
};
constexpr auto describe(decode::Tag<ReportConfig>) {
  using R = ReportConfig;
  return decode::record<R>("ReportConfig", decode::required("rows", &R::rows), decode::required("columns", &R::columns),
                           decode::defaulted("measure", &R::measure), decode::defaulted("filter", &R::filter),
                           decode::defaulted("sort", &R::sort), decode::defaulted("insights", &R::insights));
}

// The most ids one list of a filter (or one dimension filter) may hold, and the most dimension
// filters: each becomes bound parameters of the one statement, whose count SQLite limits.
inline constexpr std::size_t kFilterIdsMax = 1000;
inline constexpr std::size_t kDimensionFiltersMax = 20;
// The most period columns one run may have: every month of 1970 to 2099, the widest window the
// run route fills in.
inline constexpr std::size_t kPeriodColumnsMax = 1560;

// The message key of the first rule the definition breaks, in the fixed order of the checks;
// nullopt when it passes.
std::optional<std::string_view> validate_report_config(const ReportConfig& config);
// Whether the definition's lists stay within their caps ("error.report.too_large" otherwise).
bool report_config_within_limits(const ReportConfig& config);
// "none", "bar" and "line", exactly.
bool valid_chart_type(std::string_view chart_type);
// The kinds and visibilities the saved_reports table allows, exactly; checked before the insert
// so that another value is the caller's mistake (400) and not a failed statement (500).
bool valid_report_type(std::string_view report_type);
bool valid_visibility(std::string_view visibility);

// The compact stored form: all six keys, every default written out.
std::string write_report_config(const ReportConfig& config);
// Reads stored text; the error is the reader's description of the fault.
std::optional<ReportConfig> read_report_config(std::string_view text, std::string& error);

}  // namespace analysis
