// The request records of the custom-report area. A definition (`config`) is decoded by the same
// record descriptions as the stored text, inside the body's size cap and the reader's nesting
// limit.
#pragma once

#include <optional>
#include <string>

#include "analysis/report_config.hpp"
#include "analysis/requests.hpp"
#include "decode/record.hpp"

namespace analysis {

// A new report needs only a name and a config; the other keys may be left out, and the member
// initializers below are then the values used. The kind, visibility and chart type are plain
// strings, so decoding accepts any text for them and valid_report_type, valid_visibility and
// valid_chart_type have to decide.
struct CreateReportPayload {
  std::optional<std::string> company_id;
  std::string name;
  std::optional<std::string> description;
  // This default, like "private" and "none" below, is a value its own check accepts, so a body
  // without these keys passes.
  std::string report_type = "ledger";
  std::string visibility = "private";
  std::optional<std::string> owner_user_id;
  ReportConfig config;
  std::string chart_type = "none";
  bool pinned_dashboard = false;
};
// Each JSON key is tied to its member by pointer, so renaming a member leaves the request format
// alone, while changing a quoted key breaks callers.
constexpr auto describe(decode::Tag<CreateReportPayload>) {
  using R = CreateReportPayload;
  return decode::record<R>("CreatePayload", decode::defaulted("company_id", &R::company_id),
                           decode::required("name", &R::name), decode::defaulted("description", &R::description),
                           decode::defaulted("report_type", &R::report_type),
                           decode::defaulted("visibility", &R::visibility),
                           decode::defaulted("owner_user_id", &R::owner_user_id), decode::required("config", &R::config),
                           decode::defaulted("chart_type", &R::chart_type),
                           decode::defaulted("pinned_dashboard", &R::pinned_dashboard));
}

// A partial change: only the id is required, and an empty optional means the key brought no new
// value. The report type and owner have no member here, so this request cannot carry a change to
// either.
struct UpdateReportPayload {
  std::string id;
  std::optional<std::string> company_id;
  std::optional<std::string> name;
  // A std::optional has a single empty state, too few to tell a description sent as null from one
  // left out; hence the different type.
  Nullable<std::string> description;
  std::optional<std::string> visibility;
  // A config is given whole, not merged key by key: it must have rows and columns, and a measure
  // left out becomes DebitMinusCredit whatever the stored definition holds.
  std::optional<ReportConfig> config;
  std::optional<std::string> chart_type;
  // Optional so that an explicit false stays distinct from an absent key.
  std::optional<bool> pinned_dashboard;
};
constexpr auto describe(decode::Tag<UpdateReportPayload>) {
  using R = UpdateReportPayload;
  return decode::record<R>("UpdatePayload", decode::required("id", &R::id),
                           decode::defaulted("company_id", &R::company_id), decode::defaulted("name", &R::name),
                           decode::defaulted("description", &R::description),
                           decode::defaulted("visibility", &R::visibility), decode::defaulted("config", &R::config),
                           decode::defaulted("chart_type", &R::chart_type),
                           decode::defaulted("pinned_dashboard", &R::pinned_dashboard));
}

// Names a saved report by id instead of carrying a definition. The two dates are independent
// optionals, so one can arrive without the other, and they stay unparsed text at this stage.
struct RunReportPayload {
  std::optional<std::string> company_id;
  std::string id;
  std::optional<std::string> date_from;
  std::optional<std::string> date_to;
};
constexpr auto describe(decode::Tag<RunReportPayload>) {
  using R = RunReportPayload;
  return decode::record<R>("RunPayload", decode::defaulted("company_id", &R::company_id), decode::required("id", &R::id),
                           decode::defaulted("date_from", &R::date_from), decode::defaulted("date_to", &R::date_to));
}

// Carries the definition itself and no report id, so a preview does not depend on a saved report.
struct PreviewReportPayload {
  std::optional<std::string> company_id;
  ReportConfig config;
};
constexpr auto describe(decode::Tag<PreviewReportPayload>) {
  using R = PreviewReportPayload;
  return decode::record<R>("PreviewPayload", decode::defaulted("company_id", &R::company_id),
                           decode::required("config", &R::config));
}

// The id must be present; without a company_id the member stays nullopt, which differs from an
// empty string.
struct ReportIdQuery {
  std::string id;
  std::optional<std::string> company_id;
};
constexpr auto describe(decode::Tag<ReportIdQuery>) {
  using R = ReportIdQuery;
  return decode::record<R>("IdQuery", decode::required("id", &R::id), decode::optional("company_id", &R::company_id));
}

// The most reports one dashboard-data request may name: each costs a full report run.
inline constexpr std::size_t kDashboardIdsMax = 50;

}  // namespace analysis
