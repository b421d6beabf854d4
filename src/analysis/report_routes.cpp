/*
 * Serves the saved-report routes: create, update and delete definitions, run or preview them, list
 * and fetch them, and compute the dashboard widgets. A handler decodes its input first, then
 * settles the company: routes with a body pass the body's company to http::admit, while the GET
 * routes take http::target_company. Saved rows are reached by company_id together with the report
 * id or the pinned flag, and the owner and visibility columns then decide what the session user
 * may do. Definitions travel as JSON text in config_json, written by write_report_config and read
 * back by read_report_config before run_report_query computes them. Reads copy what they need out
 * of the row and finish before a run starts.
 */
#include "analysis/report_routes.hpp"

#include <string>
#include <utility>
#include <vector>

#include "analysis/engine.hpp"
#include "analysis/report_requests.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "storage/db.hpp"

namespace analysis {

namespace {

using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

// The right asked for on create, update and delete; the other routes ask only for a signed-in
// user.
constexpr std::string_view kCustomReports = "report.custom";

// Saved reports are listed newest change first. updated_at holds SQLite's "YYYY-MM-DD HH:MM:SS"
// from the column default and RFC 3339 text from the update route; compared as text a space
// sorts before "T", so the order goes by the instant both forms denote.
constexpr std::string_view kNewestFirst = "ORDER BY julianday(updated_at) DESC, rowid DESC";

// Create, update, delete and run all refuse through this one error, so a client sees the same key
// whichever route it called. It is a validation error by kind, not a separate permission kind.
DomainError ownership_refusal() { return DomainError::validation("error.permission_denied"); }

// NULL and an empty text both count as no owner, so callers can test either form the same way.
bool has_owner(const std::optional<std::string>& owner) { return owner && !owner->empty(); }

// A report is visible when it is shared, has no owner, or belongs to the caller.
bool report_visible(std::string_view visibility, const std::optional<std::string>& owner,
                    const std::optional<std::string>& user) {
  // The order matters: the last clause dereferences owner, which is sound only because has_owner
  // was true by then. With visibility "private" and owner "u1", user "u1" passes, while "u2" or a
  // request without a session user does not; with "shared" all three pass.
  return visibility == "shared" || !has_owner(owner) || (user && *user == *owner);
}

// Keeps a NULL column apart from an empty text in the answer: NULL becomes JSON null and "" stays
// "". Columns read with value_or("") lose that difference.
Json nullable_text(const storage::Statement& row, std::string_view column) {
  auto text = row.optional_text(column);
  return text ? Json(*text) : Json(nullptr);
}

// The company a create, update or delete works on. The body's company is an input to the
// admission, so the body has to be decoded before this can be called.
Result<std::string> writable_company(const http::AppState& state, Request& request,
                                     const std::optional<std::string>& body_company) {
  return http::admit(state, request, body_company);
}

// The definition check and the caps, as create, update and preview apply them before storing or
// running anything.
Result<void> check_definition(const ReportConfig& config) {
  // validate_report_config returns an error key when it objects and nothing when the definition
  // passes, so a value here means failure. The caps come second: a definition that is both
  // malformed and too large is answered with the validation key.
  if (auto key = validate_report_config(config)) return core::fail(DomainError::validation(std::string(*key)));
  if (!report_config_within_limits(config)) return core::fail(DomainError::validation("error.report.too_large"));
  return {};
}

// Shared by create and update, so both accept the same chart types and refuse with the same key.
// Update calls it only when the body carries the field.
Result<void> check_chart_type(std::string_view chart_type) {
  if (!valid_chart_type(chart_type)) return core::fail(DomainError::validation("error.report.invalid_chart_type"));
  return {};
}

// Matters beyond the stored text: report_visible and post_run compare this column with the
// literals "shared" and "private".
Result<void> check_visibility(std::string_view visibility) {
  if (!valid_visibility(visibility)) return core::fail(DomainError::validation("error.report.invalid_visibility"));
  return {};
}

// The owner of a report, inside the caller's transaction; nullopt when the company has no such
// report, an empty text when it has no owner.
Result<std::optional<std::string>> stored_owner(storage::Connection& c, const std::string& company,
                                                const std::string& id) {
  // Two levels of absence are folded into one optional. No row gives nullopt, a row with a NULL
  // owner gives "", and a row owned by "u1" gives "u1". Callers can thus tell a missing report
  // from one that has no owner.
  auto row = TRY(c.prepare("SELECT owner_user_id FROM saved_reports WHERE company_id = ?1 AND id = ?2"));
  row.bind_all(company, id);
  if (!TRY(row.step())) return std::optional<std::string>();
  return std::optional<std::string>(row.optional_text("owner_user_id").value_or(""));
}

// Passes for a missing report (nullopt) as well as for one without an owner (""), so it does not
// prove that the row exists; callers have to establish that themselves. With owner "u1", a request
// without a session user is refused just like user "u2".
Result<void> require_owner(const std::optional<std::string>& owner, const std::optional<std::string>& user) {
  if (owner && !owner->empty() && (!user || *user != *owner)) return core::fail(ownership_refusal());
  return {};
}

// ---- the five writes and runs ---------------------------------------------------------------

Result<Response> post_create(const http::AppState& state, Request& request) {
  // A body that fails to decode is answered directly with a rejection response; later failures go
  // back as a DomainError. The same split holds in the other handlers.
  auto body = decode::decode_body<CreateReportPayload>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(writable_company(state, request, body->company_id));
  const auto user = http::session_user(request);
  // Stays nullopt unless the body names an owner, so a report sent with no owner or an empty one
  // is stored without an owner. It does not default to the session user.
  std::optional<std::string> owner;
  if (has_owner(body->owner_user_id)) {
    // A caller may claim a report only for themselves: user "u1" sending owner "u2" is refused,
    // and so is any named owner when there is no session user.
    if (!user || *user != *body->owner_user_id) return core::fail(ownership_refusal());
    owner = body->owner_user_id;
  }
  // The trimmed name is both the one tested and the one stored: "  Sales " is saved as "Sales",
  // and a name of blanks alone becomes empty and is refused.
  const std::string name(core::trim_unicode(body->name));
  if (name.empty()) return core::fail(DomainError::validation("error.report.name_required"));
  TRY(check_definition(body->config));
  TRY(check_chart_type(body->chart_type));
  if (!valid_report_type(body->report_type)) {
    return core::fail(DomainError::validation("error.report.invalid_report_type"));
  }
  TRY(check_visibility(body->visibility));
  // The id is made here and not by the database, so it can be returned without reading the row
  // back.
  const std::string id = "rep_" + TRY(core::new_uuid_v4_simple());
  // Stores the decoded definition written out anew, not the client's own JSON text, so what
  // post_run reads later has the form read_report_config expects.
  const std::string config_json = write_report_config(body->config);
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    // created_at and updated_at are not in the column list and take the column defaults. The
    // values are bound by position, so the arguments must keep the order of the columns.
    TRY(c.execute("INSERT INTO saved_reports (id, company_id, name, description, report_type, config_json, "
                  "visibility, owner_user_id, chart_type, pinned_dashboard) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                  "?8, ?9, ?10)",
                  id, company, name, body->description, body->report_type, config_json, body->visibility, owner,
                  body->chart_type, static_cast<std::int64_t>(body->pinned_dashboard ? 1 : 0)));
    return {};
  }));
  return Response::json(Json::object({{"id", id}, {"status", "created"}}));
}

// Changes only the fields the body carries. Values are checked before the transaction opens;
// existence and ownership are checked inside it, because they depend on the stored row.
Result<Response> post_update(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<UpdateReportPayload>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(writable_company(state, request, body->company_id));
  const auto user = http::session_user(request);
  // Left empty when the body has no config; it then binds as NULL and COALESCE keeps the stored
  // definition.
  std::optional<std::string> config_json;
  if (body->config) {
    TRY(check_definition(*body->config));
    config_json = write_report_config(*body->config);
  }
  if (body->chart_type) TRY(check_chart_type(*body->chart_type));
  if (body->visibility) TRY(check_visibility(*body->visibility));
  // Written on each successful update, even when the body holds nothing but the id, so such a call
  // still moves the report to the top of the newest-first list.
  const std::string now = core::now().to_rfc3339();
  // Three cases have to survive the binding: absent stays NULL and keeps the column, false becomes
  // 0 and unpins, true becomes 1 and pins. COALESCE skips only NULL, so the 0 is written.
  std::optional<std::int64_t> pinned;
  if (body->pinned_dashboard) pinned = *body->pinned_dashboard ? 1 : 0;
  // The owner check and the update share a transaction, so the row checked is the row changed.
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    const auto owner = TRY(stored_owner(c, company, body->id));
    // Must come before require_owner, which lets a missing report through.
    if (!owner) return core::fail(DomainError::not_found("SavedReport", body->id));
    TRY(require_owner(owner, user));
    // COALESCE reads NULL as "keep", so it cannot clear a column. The description can be cleared,
    // hence its separate flag: absent binds ?2 = 0 and keeps the text, null binds ?2 = 1 with ?3
    // NULL and clears it, and a text binds ?2 = 1 and replaces it.
    TRY(c.execute("UPDATE saved_reports SET name = COALESCE(?1, name), description = CASE WHEN ?2 = 1 THEN ?3 ELSE "
                  "description END, visibility = COALESCE(?4, visibility), config_json = COALESCE(?5, config_json), "
                  "chart_type = COALESCE(?6, chart_type), pinned_dashboard = COALESCE(?7, pinned_dashboard), "
                  "updated_at = ?8 WHERE company_id = ?9 AND id = ?10",
                  body->name, static_cast<std::int64_t>(body->description.present), body->description.value,
                  body->visibility, config_json, body->chart_type, pinned, now, company, body->id));
    return {};
  }));
  return Response::json(Json::object({{"status", "updated"}}));
}

// Owner check and delete share a transaction, so ownership cannot change between the two.
Result<Response> post_delete(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<IdPayload>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(writable_company(state, request, body->company_id));
  const auto user = http::session_user(request);
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    // For a report that does not exist the owner is nullopt and this passes; the row count of the
    // DELETE below then gives the not-found answer.
    TRY(require_owner(TRY(stored_owner(c, company, body->id)), user));
    auto removed = TRY(c.execute("DELETE FROM saved_reports WHERE company_id = ?1 AND id = ?2", company, body->id));
    if (removed == 0) return core::fail(DomainError::not_found("SavedReport", body->id));
    return {};
  }));
  return Response::json(Json::object({{"status", "deleted"}}));
}

// The columns a run needs, copied out so that they outlive the statement and its connection.
struct StoredDefinition {
  std::string config_json;
  std::string visibility;
  std::optional<std::string> owner;
};

// Runs a stored definition, with optional dates from the body. The row is read first and the
// connection handed back, because run_report_query works from the pool and not from this
// connection.
Result<Response> post_run(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<RunReportPayload>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  const auto user = http::session_user(request);
  auto stored = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<std::optional<StoredDefinition>> {
    auto row = TRY(c.prepare(
        "SELECT config_json, visibility, owner_user_id FROM saved_reports WHERE company_id = ?1 AND id = ?2"));
    row.bind_all(company, body->id);
    if (!TRY(row.step())) return std::optional<StoredDefinition>();
    // A NULL definition reads as the empty object "{}", so read_report_config decides what that
    // means; a NULL visibility reads as "", which is not "private".
    return std::optional<StoredDefinition>(StoredDefinition{row.optional_text("config_json").value_or("{}"),
                                                            row.optional_text("visibility").value_or(""),
                                                            row.optional_text("owner_user_id")});
  }));
  if (!stored) return core::fail(DomainError::not_found("SavedReport", body->id));
  // A private report with an owner runs only for that owner. The answer here is the permission
  // error, whereas get_report answers not found for a row it hides.
  if (stored->visibility == "private" && has_owner(stored->owner) && (!user || *user != *stored->owner)) {
    return core::fail(ownership_refusal());
  }
  std::string error;
  // The stored text is parsed again on each run; if it cannot be read, the reader's message goes
  // into the validation error.
  auto config = read_report_config(stored->config_json, error);
  if (!config) return core::fail(DomainError::validation("config JSON: " + error));
  // The run's own dates replace the definition's range for this run only; the row is unchanged.
  if (body->date_from || body->date_to) {
    // A reference into config, so both ends of the new range must be worked out before date_range
    // is assigned below.
    const auto& own = config->filter.date_range;
    DateRange range;
    // Each end is settled on its own: the body's date, else the stored one, else a wide default. A
    // stored range of 2024-01-01 to 2024-12-31 with date_to 2024-06-30 runs from 2024-01-01 to
    // 2024-06-30. With no stored range, date_from 2024-03-01 alone runs from there to 2099-12-31.
    range.from = body->date_from ? *body->date_from : own ? own->from : "1970-01-01";
    range.to = body->date_to ? *body->date_to : own ? own->to : "2099-12-31";
    config->filter.date_range = std::move(range);
  }
  auto result = TRY(run_report_query(*state.pool, company, *config, core::today_utc()));
  return Response::json(report_result_json(result));
}

// Computes a definition straight from the body and stores nothing. As it has not passed through
// create or update, it gets the same definition check here before it reaches the engine.
Result<Response> post_preview(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<PreviewReportPayload>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  TRY(check_definition(body->config));
  auto result = TRY(run_report_query(*state.pool, company, body->config, core::today_utc()));
  return Response::json(report_result_json(result));
}

// ---- reading saved reports -------------------------------------------------------------------

Json list_item(const storage::Statement& row, bool with_config) {
  // Builds the JSON of one saved report for both the list and the single fetch. Pass with_config
  // only when the query selected config_json; the list query leaves that column out.
  Json item = Json::object({{"id", row.optional_text("id").value_or("")},
                            {"name", row.optional_text("name").value_or("")},
                            {"description", nullable_text(row, "description")},
                            {"report_type", row.optional_text("report_type").value_or("")}});
  if (with_config) {
    // A stored definition that does not parse shows as null, so the rest of the report can still
    // be fetched.
    auto parsed = Json::parse(row.optional_text("config_json").value_or("{}"), decode::kBodySizeMax * 4);
    item.set("config", parsed ? std::move(*parsed) : Json(nullptr));
  }
  item.set("visibility", row.optional_text("visibility").value_or(""));
  item.set("owner_user_id", nullable_text(row, "owner_user_id"));
  item.set("chart_type", row.optional_text("chart_type").value_or("none"));
  // NULL and 0 both read as not pinned; any other number counts as pinned.
  item.set("pinned_dashboard", row.optional_int64("pinned_dashboard").value_or(0) != 0);
  item.set("created_at", row.optional_text("created_at").value_or(""));
  item.set("updated_at", row.optional_text("updated_at").value_or(""));
  return item;
}

// Applies the visibility rule to the current row, so the query must select visibility and
// owner_user_id. A NULL visibility reads as "" and is thus not shared: the owner then decides.
bool row_visible(const storage::Statement& row, const std::optional<std::string>& user) {
  return report_visible(row.optional_text("visibility").value_or(""), row.optional_text("owner_user_id"), user);
}

Result<Response> get_list(const http::AppState& state, Request& request) {
  // Decoding here serves to reject a malformed query; the company itself comes from
  // target_company.
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const auto user = http::session_user(request);
  auto items = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<Json::Array> {
    auto row = TRY(c.prepare(std::string("SELECT id, name, description, report_type, visibility, owner_user_id, "
                                         "chart_type, pinned_dashboard, created_at, updated_at FROM saved_reports "
                                         "WHERE company_id = ?1 ") +
                             std::string(kNewestFirst)));
    row.bind_all(company);
    Json::Array out;
    while (TRY(row.step())) {
      // Hidden rows are dropped here and not in the SQL, so the list, the single fetch and the
      // dashboards follow one rule. The order of the query is kept.
      if (row_visible(row, user)) out.push_back(list_item(row, false));
    }
    return out;
  }));
  return Response::json(Json::object({{"items", Json(std::move(items))}}));
}

Result<Response> get_report(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<ReportIdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const auto user = http::session_user(request);
  auto item = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<std::optional<Json>> {
    auto row = TRY(c.prepare(
        "SELECT id, name, description, report_type, config_json, visibility, owner_user_id, chart_type, "
        "pinned_dashboard, created_at, updated_at FROM saved_reports WHERE company_id = ?1 AND id = ?2"));
    row.bind_all(company, query->id);
    // step must come first: row_visible reads the current row, which exists only when step
    // returned true. A hidden report and a missing one both give nullopt and so the same not-found
    // answer.
    if (!TRY(row.step()) || !row_visible(row, user)) return std::optional<Json>();
    return std::optional<Json>(list_item(row, true));
  }));
  if (!item) return core::fail(DomainError::not_found("SavedReport", query->id));
  return Response::json(*item);
}

// ---- the dashboard --------------------------------------------------------------------------

struct WidgetSource {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string chart_type;
  // Still unparsed text: widget parses it, so a definition that cannot be read becomes the error
  // of that one widget.
  std::string config_json;
};

// The shared start of both dashboard queries; each adds its own WHERE right after the trailing
// space. visibility and owner_user_id are selected for row_visible although WidgetSource does not
// keep them.
constexpr std::string_view kWidgetColumns = "SELECT id, name, description, chart_type, config_json, visibility, "
                                            "owner_user_id FROM saved_reports ";

// Copies the row's texts, because the widgets are computed after the statement has moved on or
// ended.
WidgetSource widget_source(const storage::Statement& row) {
  return {row.optional_text("id").value_or(""), row.optional_text("name").value_or(""),
          row.optional_text("description"), row.optional_text("chart_type").value_or("none"),
          row.optional_text("config_json").value_or("{}")};
}

// One report's widget. A report that cannot be computed carries an error text instead of a result
// and leaves the others standing; a database failure shows only as the fixed storage key (its
// text is in the log).
Json widget(const http::AppState& state, const std::string& company, const WidgetSource& source) {
  Json item = Json::object({{"id", source.id},
                            {"name", source.name},
                            {"description", source.description ? Json(*source.description) : Json(nullptr)},
                            {"chart_type", source.chart_type}});
  std::string error;
  // On failure the widget ends with id, name, description, chart_type and error; a client tells
  // success from failure by whether "result" or "error" is present.
  auto config = read_report_config(source.config_json, error);
  if (!config) {
    item.set("error", "config JSON parse: " + error);
    return item;
  }
  // Deliberately not wrapped in TRY: that would return the failure from the handler's work as a
  // whole, while here it has to end up inside this one item.
  auto result = run_report_query(*state.pool, company, *config, core::today_utc());
  if (result) {
    item.set("result", report_result_json(*result));
  } else if (result.error().kind() == core::ErrorKind::Validation) {
    // Only validation errors show their own text, as they speak about the definition; the
    // remaining kinds fall to the fixed key below.
    item.set("error", result.error().text());
  } else {
    item.set("error", "error.storage");
  }
  return item;
}

Result<Response> get_dashboard(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const auto user = http::session_user(request);
  auto sources = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<std::vector<WidgetSource>> {
    // Takes the company's pinned reports, whoever pinned them; row_visible then drops those the
    // caller may not see.
    auto row = TRY(c.prepare(std::string(kWidgetColumns) + "WHERE company_id = ?1 AND pinned_dashboard = 1 " +
                             std::string(kNewestFirst)));
    row.bind_all(company);
    std::vector<WidgetSource> out;
    while (TRY(row.step())) {
      if (row_visible(row, user)) out.push_back(widget_source(row));
    }
    return out;
  }));
  // Each report runs after the read is done: a run takes a connection of its own.
  Json::Array widgets;
  for (const WidgetSource& source : sources) widgets.push_back(widget(state, company, source));
  return Response::json(Json::object({{"items", Json(std::move(widgets))}}));
}

// Computes widgets for the reports named in the query, pinned or not, in the order the ids are
// given. An id given twice yields two widgets.
Result<Response> get_dashboard_data(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::DashboardDataQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const auto user = http::session_user(request);
  std::vector<std::string> ids;
  for (std::string_view piece : core::split(query->ids, ',')) {
    // Blank pieces are dropped after trimming: "rep_a, ,rep_b," gives the two ids "rep_a" and
    // "rep_b".
    std::string id(core::trim_unicode(piece));
    if (!id.empty()) ids.push_back(std::move(id));
  }
  // Counted after the blanks are gone and before the first query, so an oversized request costs no
  // database work.
  if (ids.size() > kDashboardIdsMax) return core::fail(DomainError::validation("error.report.too_large"));
  Json::Array widgets;
  for (const std::string& id : ids) {
    // One short read per id, finished before widget starts its run. A failure of this read fails
    // the whole request, unlike a failure inside widget.
    auto source = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<std::optional<WidgetSource>> {
      auto row = TRY(c.prepare(std::string(kWidgetColumns) + "WHERE company_id = ?1 AND id = ?2"));
      row.bind_all(company, id);
      if (!TRY(row.step()) || !row_visible(row, user)) return std::optional<WidgetSource>();
      return std::optional<WidgetSource>(widget_source(row));
    }));
    // Ids that are unknown or hidden from the caller are left out without an error, so the answer
    // may hold fewer items than were asked for.
    if (source) widgets.push_back(widget(state, company, *source));
  }
  return Response::json(Json::object({{"items", Json(std::move(widgets))}}));
}

}  // namespace

// Ties paths to rights and handlers. Each lambda holds its own copy of the shared_ptr, so the
// state lives as long as a route can still be called.
http::Router custom_report_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  // from_body marks routes whose company may stand in the body; their handlers call http::admit
  // once the body is decoded.
  const http::Rights designer = key(kCustomReports).from_body();
  router.get("/list", signed_in(), [state](Request& r) { return get_list(*state, r); });
  router.post("/create", designer, [state](Request& r) { return post_create(*state, r); });
  router.get("/get", signed_in(), [state](Request& r) { return get_report(*state, r); });
  router.post("/update", designer, [state](Request& r) { return post_update(*state, r); });
  router.post("/delete", designer, [state](Request& r) { return post_delete(*state, r); });
  // Running a report reads the books; the body carries the definition.
  router.post("/run", signed_in().from_body(), [state](Request& r) { return post_run(*state, r); });
  // Needs no designer right, since a preview writes nothing to saved_reports.
  router.post("/preview", signed_in().from_body(), [state](Request& r) { return post_preview(*state, r); });
  router.get("/dashboard", signed_in(), [state](Request& r) { return get_dashboard(*state, r); });
  router.get("/dashboard-data", signed_in(), [state](Request& r) { return get_dashboard_data(*state, r); });
  return router;
}

}  // namespace analysis
