/*
 * Serves the analysis dimensions, their values and the tags that tie a value to a booking line, as
 * JSON routes over SQLite. Each handler decodes its input first and answers a rejection when that
 * fails, then settles the company and runs its SQL within that company. Reads turn rows into JSON
 * on one connection; writes do their checks and changes inside one transaction, so a refusal
 * leaves nothing half done. A tag needs a dimension, value and booking line that exist, and a
 * dimension or value with tags cannot be deleted.
 */
#include "analysis/analysis_routes.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "analysis/requests.hpp"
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
#include "storage/named_records.hpp"

namespace analysis {

namespace {

using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

constexpr std::string_view kManage = "analysis.manage";

// The company of a write: the body's over the query's, checked against the route's rights.
Result<std::string> writable_company(const http::AppState& state, Request& request,
                                     const std::optional<std::string>& body_company) {
  return http::admit(state, request, body_company);
}

// The prefix tells the kind of a record from its id alone: dimensions get dim_, values av_. A
// failure to make the UUID goes back through TRY, and the handlers call this before they open a
// transaction.
Result<std::string> new_id(std::string_view prefix) {
  std::string digits = TRY(core::new_uuid_v4_simple());
  return std::string(prefix) + digits;
}

// A NULL column stays null in the JSON, so a client can tell "not filled in" from an empty text.
// text_of below gives "" instead, for fields that are always sent as text.
Json nullable_text(const storage::Statement& row, std::string_view column) {
  auto text = row.optional_text(column);
  return text ? Json(*text) : Json(nullptr);
}

Json text_of(const storage::Statement& row, std::string_view column) {
  return Json(row.optional_text(column).value_or(""));
}

Json items(Json::Array list) { return Json::object({{"items", Json(std::move(list))}}); }

// ---- dimensions ---------------------------------------------------------------------------------

Json dimension_item(const storage::Statement& row) {
  // Columns are looked up by name, so the SELECT in get_dimensions must name each one used here.
  // The active column becomes a JSON boolean, with NULL counting as false.
  return Json::object({{"id", text_of(row, "id")},
                       {"code", text_of(row, "code")},
                       {"name", text_of(row, "name")},
                       {"description", nullable_text(row, "description")},
                       {"icon", nullable_text(row, "icon")},
                       {"sort_order", Json(row.optional_int64("sort_order").value_or(0))},
                       {"active", Json(row.optional_int64("active").value_or(0) != 0)},
                       {"created_at", text_of(row, "created_at")},
                       {"updated_at", text_of(row, "updated_at")}});
}

// The dimension and value a write names are the company's own.
Result<void> require_dimension(storage::Connection& c, const std::string& company, const std::string& id) {
  // The query gives a value only when a row exists, so the test is for the row and not for the
  // number 1. An id of another company is refused just like one that does not exist.
  if (!TRY(c.query_int("SELECT 1 FROM analysis_dimensions WHERE company_id = ?1 AND id = ?2", company, id))) {
    return core::fail(DomainError::not_found("AnalysisDimension", id));
  }
  return {};
}

// Looks at the company and not at the dimension: a caller that needs the value to belong to a
// certain dimension has to test that itself, as put_tag does.
Result<void> require_value(storage::Connection& c, const std::string& company, const std::string& id) {
  if (!TRY(c.query_int("SELECT 1 FROM analysis_values WHERE company_id = ?1 AND id = ?2", company, id))) {
    return core::fail(DomainError::not_found("AnalysisValue", id));
  }
  return {};
}

// A value's code is unique within its dimension: the refusal names the code, which is what the
// caller typed, and not the dimension's id beside it that the key holds too. `id` is the value
// being changed (empty for a new one), which keeps its own code.
Result<void> refuse_taken_value_code(storage::Connection& c, const std::string& company,
                                     const std::string& dimension_id, const std::string& code, const std::string& id) {
  // The last condition leaves out the value being changed. With the empty id of a new value it
  // leaves out nothing that new_id made, as those ids start with av_.
  if (TRY(c.query_int("SELECT 1 FROM analysis_values WHERE company_id = ?1 AND dimension_id = ?2 AND code = ?3 AND "
                      "id <> ?4",
                      company, dimension_id, code, id))) {
    return core::fail(DomainError::already_exists("AnalysisValue", code));
  }
  return {};
}

// A value's parent is a value of the company and its lead a user: an id that names neither would
// hang the value under nothing or give it to nobody.
Result<void> require_value_links(storage::Connection& c, const std::string& company,
                                 const std::optional<std::string>& parent_id,
                                 const std::optional<std::string>& lead_user_id) {
  // An absent or empty parent is not looked up. On an update that covers both a parent left alone
  // and one being cleared.
  if (parent_id && !parent_id->empty()) TRY(require_value(c, company, *parent_id));
  return storage::require_named(c, storage::Named::User, company, lead_user_id);
}

// A malformed query gets the decoder's rejection, although the company itself comes from
// target_company. Rows are turned into JSON inside the callback, while the statement and its
// connection are still in hand.
Result<Response> get_dimensions(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  auto list = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<Json::Array> {
    auto statement = TRY(c.prepare(
        "SELECT id, code, name, description, icon, sort_order, active, created_at, updated_at "
        "FROM analysis_dimensions WHERE company_id = ?1 ORDER BY sort_order, code"));
    statement.bind_all(company);
    Json::Array out;
    while (TRY(statement.step())) out.push_back(dimension_item(statement));
    return out;
  }));
  return Response::json(items(std::move(list)));
}

// The company is admitted before code and name are judged, so a caller without the right gets that
// refusal first. Both are stored as trimmed here: " KST " is kept as "KST", and a text of blanks
// alone is refused as empty.
Result<Response> post_dimension(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<DimensionPayload>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(writable_company(state, request, body->company_id));
  const std::string code(core::trim_unicode(body->code));
  const std::string name(core::trim_unicode(body->name));
  if (code.empty() || name.empty()) {
    return core::fail(DomainError::validation("error.analysis.dimension.code_or_name_empty"));
  }
  const std::string id = TRY(new_id("dim_"));
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    // created_at and updated_at are not in the column list, so the table's own defaults decide
    // them. The boolean is written as 0 or 1, the form dimension_item reads back.
    TRY(c.execute("INSERT INTO analysis_dimensions (id, company_id, code, name, description, icon, sort_order, "
                  "active) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                  id, company, code, name, body->description, body->icon, body->sort_order,
                  static_cast<std::int64_t>(body->active ? 1 : 0)));
    return {};
  }));
  return Response::json(Json::object({{"id", id}, {"status", "created"}}));
}

// Keeps three cases apart for the update's COALESCE: an absent flag becomes NULL and leaves the
// column as it is, true writes 1 and false writes 0. Folding absent into false would switch a
// dimension off on an update that does not mention it.
std::optional<std::int64_t> flag_of(const std::optional<bool>& value) {
  if (!value) return std::nullopt;
  return *value ? 1 : 0;
}

Result<Response> post_dimension_update(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<UpdateDimensionPayload>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(writable_company(state, request, body->company_id));
  const std::string now = core::now().to_rfc3339();
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    // Checked first so that an unknown id is refused; the UPDATE alone would change no row and
    // still be answered as updated.
    TRY(require_dimension(c, company, body->id));
    // A missing code, name, sort_order or active falls back to the current column, so these cannot
    // be set to NULL here. Description and icon can be cleared, which takes a separate flag: sent
    // as null binds ?3 = 1 and ?4 = NULL and empties the description, left out binds ?3 = 0 and
    // keeps it.
    TRY(c.execute("UPDATE analysis_dimensions SET code = COALESCE(?1, code), name = COALESCE(?2, name), "
                  "description = CASE WHEN ?3 = 1 THEN ?4 ELSE description END, "
                  "icon = CASE WHEN ?5 = 1 THEN ?6 ELSE icon END, sort_order = COALESCE(?7, sort_order), "
                  "active = COALESCE(?8, active), updated_at = ?9 WHERE company_id = ?10 AND id = ?11",
                  body->code, body->name, static_cast<std::int64_t>(body->description.present),
                  body->description.value, static_cast<std::int64_t>(body->icon.present), body->icon.value,
                  body->sort_order, flag_of(body->active), now, company, body->id));
    return {};
  }));
  return Response::json(Json::object({{"status", "updated"}}));
}

Result<Response> post_dimension_delete(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<IdPayload>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(writable_company(state, request, body->company_id));
  // The count and the delete share one transaction, so a tag added in between cannot slip past
  // the check and end the delete on the foreign key instead.
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    // Counts tags by either side: those that name the dimension and those that name one of its
    // values. A dimension is therefore held back by a tag on a single one of its values.
    auto used = TRY(c.query_int(
        "SELECT COUNT(*) FROM transaction_line_analysis WHERE company_id = ?1 AND (dimension_id = ?2 OR value_id "
        "IN (SELECT id FROM analysis_values WHERE company_id = ?1 AND dimension_id = ?2))",
        company, body->id));
    if (used.value_or(0) > 0) return core::fail(DomainError::validation("error.analysis.dimension.in_use"));
    auto removed = TRY(c.execute("DELETE FROM analysis_dimensions WHERE company_id = ?1 AND id = ?2", company, body->id));
    // No separate lookup is needed: an id that is unknown to the company passes the count with 0
    // and is caught here, because the delete removed no row.
    if (removed == 0) return core::fail(DomainError::not_found("AnalysisDimension", body->id));
    return {};
  }));
  return Response::json(Json::object({{"status", "deleted"}}));
}

// ---- values -------------------------------------------------------------------------------------

Json value_item(const storage::Statement& row) {
  // The SELECT in get_values must name each column used here. budget_amount goes out as text and
  // not as a JSON number, so its digits are not rounded on the way to the client.
  return Json::object({{"id", text_of(row, "id")},
                       {"dimension_id", text_of(row, "dimension_id")},
                       {"code", text_of(row, "code")},
                       {"name", text_of(row, "name")},
                       {"description", nullable_text(row, "description")},
                       {"parent_id", nullable_text(row, "parent_id")},
                       {"status", text_of(row, "status")},
                       {"start_date", nullable_text(row, "start_date")},
                       {"end_date", nullable_text(row, "end_date")},
                       {"lead_user_id", nullable_text(row, "lead_user_id")},
                       {"budget_amount", nullable_text(row, "budget_amount")},
                       {"created_at", text_of(row, "created_at")},
                       {"updated_at", text_of(row, "updated_at")}});
}

Result<Response> get_values(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<ValueListQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  // The filters are passed as 0 or 1 so that one fixed statement serves all four combinations.
  // Without a dimension ?2 = 0 makes its condition true for each row; with include_archived ?4 = 1
  // does the same for the status. An empty dimension_id counts as none, and by default only values
  // with status active are listed.
  const std::string dimension = query->dimension_id.value_or("");
  const std::int64_t by_dimension = dimension.empty() ? 0 : 1;
  const std::int64_t archived_too = query->include_archived.value_or(false) ? 1 : 0;
  auto list = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<Json::Array> {
    auto statement = TRY(c.prepare(
        "SELECT id, dimension_id, code, name, description, parent_id, status, start_date, end_date, lead_user_id, "
        "budget_amount, created_at, updated_at FROM analysis_values WHERE company_id = ?1 AND (?2 = 0 OR "
        "dimension_id = ?3) AND (?4 = 1 OR status = 'active') ORDER BY code"));
    statement.bind_all(company, by_dimension, dimension, archived_too);
    Json::Array out;
    while (TRY(statement.step())) out.push_back(value_item(statement));
    return out;
  }));
  return Response::json(items(std::move(list)));
}

Result<Response> post_value(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<ValuePayload>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(writable_company(state, request, body->company_id));
  const std::string code(core::trim_unicode(body->code));
  const std::string name(core::trim_unicode(body->name));
  if (code.empty() || name.empty()) {
    return core::fail(DomainError::validation("error.analysis.value.code_or_name_empty"));
  }
  const std::string id = TRY(new_id("av_"));
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    // The order decides which refusal a caller sees: an unknown dimension first, then a wrong
    // parent or lead, then a code already taken. The lookups and the insert share the transaction,
    // so what they found still holds when the row is written.
    TRY(require_dimension(c, company, body->dimension_id));
    TRY(require_value_links(c, company, body->parent_id, body->lead_user_id));
    TRY(refuse_taken_value_code(c, company, body->dimension_id, code, ""));
    // status is not in the column list, so a new value starts with the table's default, and
    // get_values lists it without include_archived only when that is 'active'.
    TRY(c.execute("INSERT INTO analysis_values (id, company_id, dimension_id, code, name, description, parent_id, "
                  "start_date, end_date, lead_user_id, budget_amount) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
                  "?10, ?11)",
                  id, company, body->dimension_id, code, name, body->description, body->parent_id,
                  body->start_date, body->end_date, body->lead_user_id, body->budget_amount));
    return {};
  }));
  return Response::json(Json::object({{"id", id}, {"status", "created"}}));
}

Result<Response> post_value_update(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<UpdateValuePayload>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(writable_company(state, request, body->company_id));
  const std::string now = core::now().to_rfc3339();
  // Turns "was this field sent" into the 0 or 1 that the CASE conditions test. The field's value
  // alone cannot say it, since absent and null both leave it without one.
  auto flag = [](const Nullable<std::string>& field) { return static_cast<std::int64_t>(field.present); };
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    TRY(require_value(c, company, body->id));
    TRY(require_value_links(c, company, body->parent_id.value, body->lead_user_id.value));
    // Without a new code there is nothing to clash. The dimension is read from the stored row,
    // because this route does not move a value to another one. The value's own id goes along, so
    // sending its current code again is no conflict.
    if (body->code) {
      const auto dimension =
          TRY(c.query_text("SELECT dimension_id FROM analysis_values WHERE company_id = ?1 AND id = ?2", company, body->id));
      TRY(refuse_taken_value_code(c, company, dimension.value_or(""), *body->code, body->id));
    }
    // Each clearable field takes two placeholders, the flag and then the value, so the arguments
    // must keep the order of the numbers. With end_date sent as null, ?10 = 1 and ?11 = NULL clear
    // it; left out, ?10 = 0 keeps it. A field added in the middle shifts the numbers of all that
    // follow.
    TRY(c.execute(
        "UPDATE analysis_values SET code = COALESCE(?1, code), name = COALESCE(?2, name), "
        "description = CASE WHEN ?3 = 1 THEN ?4 ELSE description END, "
        "parent_id = CASE WHEN ?5 = 1 THEN ?6 ELSE parent_id END, status = COALESCE(?7, status), "
        "start_date = CASE WHEN ?8 = 1 THEN ?9 ELSE start_date END, "
        "end_date = CASE WHEN ?10 = 1 THEN ?11 ELSE end_date END, "
        "lead_user_id = CASE WHEN ?12 = 1 THEN ?13 ELSE lead_user_id END, "
        "budget_amount = CASE WHEN ?14 = 1 THEN ?15 ELSE budget_amount END, updated_at = ?16 "
        "WHERE company_id = ?17 AND id = ?18",
        body->code, body->name, flag(body->description), body->description.value, flag(body->parent_id),
        body->parent_id.value, body->status, flag(body->start_date), body->start_date.value, flag(body->end_date),
        body->end_date.value, flag(body->lead_user_id), body->lead_user_id.value, flag(body->budget_amount),
        body->budget_amount.value, now, company, body->id));
    return {};
  }));
  return Response::json(Json::object({{"status", "updated"}}));
}

Result<Response> post_value_delete(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<IdPayload>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(writable_company(state, request, body->company_id));
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    // One condition is enough here, where the delete of a dimension also has to look at tags
    // through its values. The refusal keeps the row that the joins of the line routes need to show
    // a tag's code and name.
    auto used = TRY(c.query_int("SELECT COUNT(*) FROM transaction_line_analysis WHERE company_id = ?1 AND value_id = ?2",
                                company, body->id));
    if (used.value_or(0) > 0) return core::fail(DomainError::validation("error.analysis.value.in_use"));
    auto removed = TRY(c.execute("DELETE FROM analysis_values WHERE company_id = ?1 AND id = ?2", company, body->id));
    if (removed == 0) return core::fail(DomainError::not_found("AnalysisValue", body->id));
    return {};
  }));
  return Response::json(Json::object({{"status", "deleted"}}));
}

// ---- line tags ----------------------------------------------------------------------------------

Result<Response> get_lines_by_transaction(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::RequiredTransactionRefQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  auto list = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<Json::Array> {
    // A line gives one row for each of its tags, and the sort keeps those rows together. Both
    // joins compare the company as well as the id, so a tag never picks up the code or name of
    // another company's record. A booking without tags, or an unknown one, gives an empty list and
    // no refusal.
    auto statement = TRY(c.prepare(
        "SELECT tla.line_nr, tla.dimension_id, tla.value_id, d.code AS dim_code, d.name AS dim_name, "
        "d.icon AS dim_icon, v.code AS val_code, v.name AS val_name FROM transaction_line_analysis tla "
        "JOIN analysis_dimensions d ON d.company_id = tla.company_id AND d.id = tla.dimension_id "
        "JOIN analysis_values v ON v.company_id = tla.company_id AND v.id = tla.value_id "
        "WHERE tla.company_id = ?1 AND tla.transaction_id = ?2 ORDER BY tla.line_nr, d.sort_order, d.code"));
    statement.bind_all(company, query->transaction_id);
    Json::Array out;
    while (TRY(statement.step())) {
      out.push_back(Json::object({{"line_nr", Json(statement.optional_int64("line_nr").value_or(0))},
                                  {"dimension_id", text_of(statement, "dimension_id")},
                                  {"dimension_code", text_of(statement, "dim_code")},
                                  {"dimension_name", text_of(statement, "dim_name")},
                                  {"dimension_icon", nullable_text(statement, "dim_icon")},
                                  {"value_id", text_of(statement, "value_id")},
                                  {"value_code", text_of(statement, "val_code")},
                                  {"value_name", text_of(statement, "val_name")}}));
    }
    return out;
  }));
  return Response::json(items(std::move(list)));
}

Result<Response> get_lines(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<LineTagsQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  auto list = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<Json::Array> {
    // The same joins narrowed to one line; line_nr is not selected, since the caller named it in
    // the query.
    auto statement = TRY(c.prepare(
        "SELECT tla.dimension_id, tla.value_id, d.code AS dim_code, d.name AS dim_name, v.code AS val_code, "
        "v.name AS val_name FROM transaction_line_analysis tla "
        "JOIN analysis_dimensions d ON d.company_id = tla.company_id AND d.id = tla.dimension_id "
        "JOIN analysis_values v ON v.company_id = tla.company_id AND v.id = tla.value_id "
        "WHERE tla.company_id = ?1 AND tla.transaction_id = ?2 AND tla.line_nr = ?3 ORDER BY d.sort_order, d.code"));
    statement.bind_all(company, query->transaction_id, query->line_nr);
    Json::Array out;
    while (TRY(statement.step())) {
      out.push_back(Json::object({{"dimension_id", text_of(statement, "dimension_id")},
                                  {"dimension_code", text_of(statement, "dim_code")},
                                  {"dimension_name", text_of(statement, "dim_name")},
                                  {"value_id", text_of(statement, "value_id")},
                                  {"value_code", text_of(statement, "val_code")},
                                  {"value_name", text_of(statement, "val_name")}}));
    }
    return out;
  }));
  return Response::json(items(std::move(list)));
}

Result<Response> get_usage(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<ValueUsageQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  auto counts = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<std::pair<std::int64_t, std::int64_t>> {
    // One booking can have the value on several lines: with three tagged lines in the same booking
    // this count gives 1 and the next one 3. An unknown value is not refused but answers 0 for
    // both.
    auto bookings = TRY(c.query_int(
        "SELECT COUNT(DISTINCT transaction_id) FROM transaction_line_analysis WHERE company_id = ?1 AND value_id = ?2",
        company, query->value_id));
    auto lines = TRY(c.query_int("SELECT COUNT(*) FROM transaction_line_analysis WHERE company_id = ?1 AND value_id = ?2",
                                 company, query->value_id));
    return std::pair{bookings.value_or(0), lines.value_or(0)};
  }));
  return Response::json(Json::object({{"transactions", counts.first}, {"lines", counts.second}}));
}

// One tag, inside the caller's transaction. The value must be one of the dimension's own and the
// booking must have the line: a tag that names anything else would put foreign values in a
// dimension's report rows, or sit on a line that is not there.
Result<void> put_tag(storage::Connection& c, const std::string& company, std::int64_t transaction_id,
                     std::int64_t line_nr, const std::string& dimension_id, const std::string& value_id) {
  // The lookups of single records come before the combined test below, so a missing dimension or
  // value is refused by its own id. The combined test can only say that the parts do not fit
  // together.
  TRY(storage::require_transaction(c, company, transaction_id));
  TRY(require_dimension(c, company, dimension_id));
  TRY(require_value(c, company, value_id));
  // The value can exist and still belong to another dimension: with av_1 under dim_a, a tag of
  // dim_b and av_1 passes the lookups above and is refused on this result.
  auto value_fits = TRY(c.query_int(
      "SELECT 1 FROM analysis_values WHERE company_id = ?1 AND id = ?2 AND dimension_id = ?3", company, value_id,
      dimension_id));
  auto line_exists = TRY(c.query_int(
      "SELECT 1 FROM transaction_lines WHERE company_id = ?1 AND transaction_id = ?2 AND line_nr = ?3", company,
      transaction_id, line_nr));
  if (!value_fits || !line_exists) return core::fail(DomainError::validation("error.analysis.tag_invalid"));
  // REPLACE overwrites a row that clashes on a unique key of the table instead of failing the
  // insert.
  TRY(c.execute("INSERT OR REPLACE INTO transaction_line_analysis (company_id, transaction_id, line_nr, "
                "dimension_id, value_id) VALUES (?1, ?2, ?3, ?4, ?5)",
                company, transaction_id, line_nr, dimension_id, value_id));
  return {};
}

Result<Response> post_tag(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<TagPayload>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(writable_company(state, request, body->company_id));
  // put_tag reads several tables before it writes and opens no transaction itself, so a caller has
  // to wrap it in one.
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    return put_tag(c, company, body->transaction_id, body->line_nr, body->dimension_id, body->value_id);
  }));
  return Response::json(Json::object({{"status", "tagged"}}));
}

Result<Response> post_tag_batch(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<TagBatchPayload>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(writable_company(state, request, body->company_id));
  // Refused before a transaction is opened. A batch of exactly kTagBatchItemsMax items is still
  // taken.
  if (body->tags.size() > kTagBatchItemsMax) return core::fail(DomainError::validation("error.analysis.too_large"));
  // The number of items sent, not of rows changed, so an item repeated in the batch counts twice.
  // An empty batch is no error: it skips the transaction and answers with count 0.
  const auto count = static_cast<std::int64_t>(body->tags.size());
  if (!body->tags.empty()) {
    // All or nothing: the first refused item rolls the whole batch back.
    TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
      for (const TagBatchItem& item : body->tags) {
        TRY(put_tag(c, company, item.transaction_id, item.line_nr, item.dimension_id, item.value_id));
      }
      return {};
    }));
  }
  return Response::json(Json::object({{"status", "tagged"}, {"count", count}}));
}

Result<Response> post_untag(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<UntagPayload>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(writable_company(state, request, body->company_id));
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    // A wrong booking or dimension is refused on its own here; without these checks it would look
    // like a missing tag.
    TRY(storage::require_transaction(c, company, body->transaction_id));
    TRY(require_dimension(c, company, body->dimension_id));
    // The delete goes by booking, line and dimension, whichever value the tag holds. The number of
    // removed rows goes to require_changed together with those three joined as a name for the tag,
    // such as 1234/2/dim_a.
    return storage::require_changed(
        TRY(c.execute("DELETE FROM transaction_line_analysis WHERE company_id = ?1 AND transaction_id = ?2 AND "
                      "line_nr = ?3 AND dimension_id = ?4",
                      company, body->transaction_id, body->line_nr, body->dimension_id)),
        "AnalysisTag", fmt::format("{}/{}/{}", body->transaction_id, body->line_nr, body->dimension_id));
  }));
  return Response::json(Json::object({{"status", "untagged"}}));
}

}  // namespace

// Each handler holds its own copy of the shared pointer, so the AppState lives at least as long as
// the router's handlers. A POST route needs the manage rights, a GET route only a signed-in user.
// A new write handler must also call writable_company before it touches data, since that is where
// the body's company is checked against those rights.
http::Router analysis_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  const http::Rights manage = key(kManage).from_body();
  router.get("/dimensions", signed_in(), [state](Request& r) { return get_dimensions(*state, r); });
  router.post("/dimensions", manage, [state](Request& r) { return post_dimension(*state, r); });
  router.post("/dimensions/update", manage, [state](Request& r) { return post_dimension_update(*state, r); });
  router.post("/dimensions/delete", manage, [state](Request& r) { return post_dimension_delete(*state, r); });
  router.get("/values", signed_in(), [state](Request& r) { return get_values(*state, r); });
  router.post("/values", manage, [state](Request& r) { return post_value(*state, r); });
  router.post("/values/update", manage, [state](Request& r) { return post_value_update(*state, r); });
  router.post("/values/delete", manage, [state](Request& r) { return post_value_delete(*state, r); });
  router.get("/lines", signed_in(), [state](Request& r) { return get_lines(*state, r); });
  router.get("/lines/by-transaction", signed_in(), [state](Request& r) { return get_lines_by_transaction(*state, r); });
  router.post("/lines/tag", manage, [state](Request& r) { return post_tag(*state, r); });
  router.post("/lines/tag-batch", manage, [state](Request& r) { return post_tag_batch(*state, r); });
  router.post("/lines/untag", manage, [state](Request& r) { return post_untag(*state, r); });
  router.get("/usage", signed_in(), [state](Request& r) { return get_usage(*state, r); });
  return router;
}

}  // namespace analysis
