/*
 * Tests a decoded report definition against rules on ranges, empty values and list sizes, and
 * converts it to stored JSON text and back. The checks read the definition without changing it and
 * report through a message key or a bool. Parsing and checking are separate steps: text that
 * parses may still break a rule or exceed a cap, so reading a definition does not show that it can
 * be run.
 */
#include "analysis/report_config.hpp"

#include "core/text.hpp"
#include "decode/json_write.hpp"

namespace analysis {

std::optional<std::string_view> validate_report_config(const ReportConfig& config) {
  // std::get_if gives null for the other row kinds, so the level counts only for account groups.
  // The member's default of 0 fails.
  if (const auto* group = std::get_if<RowAccountGroup>(&config.rows); group && (group->level < 1 || group->level > 5)) {
    return "error.report.invalid_account_group_level";
  }
  // An id of only whitespace counts as empty; the trimmed text serves this test alone and the
  // definition keeps its id unchanged.
  if (const auto* dimension = std::get_if<RowDimension>(&config.rows);
      dimension && core::trim_unicode(dimension->dimension_id).empty()) {
    return "error.report.empty_dimension_id";
  }
  const ReportFilter& filter = config.filter;
  if (filter.account_range && (filter.account_range->first.empty() || filter.account_range->second.empty())) {
    return "error.report.invalid_account_range";
  }
  if (filter.date_range && (filter.date_range->from.empty() || filter.date_range->to.empty())) {
    return "error.report.invalid_date_range";
  }
  // A dimension filter must name at least one value; an empty list is an error here, not a filter
  // that matches everything.
  for (const DimensionFilter& dimension : filter.dimension_filters) {
    if (dimension.dimension_id.empty() || dimension.value_ids.empty()) return "error.report.invalid_dimension_filter";
  }
  // Equality is tested first, so 1800 against 1800 gives the equal-years key, while 2024 against
  // 1800 gives the invalid-year key.
  auto check_years = [](std::int32_t current, std::int32_t previous) -> std::optional<std::string_view> {
    if (current == previous) return "error.report.comparison_years_equal";
    if (current < 1900 || previous < 1900) return "error.report.invalid_comparison_year";
    return std::nullopt;
  };
  if (const auto* comparison = std::get_if<ColumnComparison>(&config.columns)) {
    if (auto key = check_years(comparison->current_year, comparison->previous_year)) return key;
  }
  if (const auto* comparison = std::get_if<ColumnPeriodComparison>(&config.columns)) {
    if (auto key = check_years(comparison->current_year, comparison->previous_year)) return key;
  }
  const InsightConfig& insights = config.insights;
  // Thresholds and top_n count only while insights are on; a disabled block passes with any
  // numbers.
  if (insights.enabled) {
    if (insights.percent_threshold < 0) return "error.report.insight_percent_negative";
    if (insights.amount_threshold < 0) return "error.report.insight_amount_negative";
    if (insights.top_n == 0) return "error.report.insight_top_n_zero";
  }
  return std::nullopt;
}

bool report_config_within_limits(const ReportConfig& config) {
  const ReportFilter& filter = config.filter;
  // Pointers avoid copying the lists. An absent list passes, as does one of exactly 1000 ids; 1001
  // fails.
  for (const auto* list : {&filter.account_ids, &filter.journal_ids, &filter.relation_ids}) {
    if (*list && (*list)->size() > kFilterIdsMax) return false;
  }
  // The caps hold per list, not for the sum: 20 filters of 1000 values each pass, 20,000 values
  // together.
  if (filter.dimension_filters.size() > kDimensionFiltersMax) return false;
  for (const DimensionFilter& dimension : filter.dimension_filters) {
    if (dimension.value_ids.size() > kFilterIdsMax) return false;
  }
  return true;
}

bool valid_chart_type(std::string_view chart_type) {
  return chart_type == "none" || chart_type == "bar" || chart_type == "line";
}

bool valid_report_type(std::string_view report_type) {
  return report_type == "ledger" || report_type == "balance" || report_type == "profit_loss" ||
         report_type == "analysis_pivot";
}

bool valid_visibility(std::string_view visibility) { return visibility == "private" || visibility == "shared"; }

std::string write_report_config(const ReportConfig& config) { return decode::to_json_text(config); }

// The error text is written only on failure; on success the caller's string stays as it was.
std::optional<ReportConfig> read_report_config(std::string_view text, std::string& error) {
  auto config = decode::parse_json<ReportConfig>(text);
  if (!config) {
    error = config.error().description();
    return std::nullopt;
  }
  return std::move(*config);
}

}  // namespace analysis
