/*
 * Serves the booking-template routes: listing, reading, saving and deleting templates, suggesting
 * one for a relation, an IBAN or a name, and booking one template or all that are due. A handler
 * decodes its query or body first and answers a malformed one with a rejection. It then settles
 * the company: target_company for the lists and matches, admit for a company named in a body or
 * found in a template's row. Replies are filled from columns by position, so a query and its
 * reader must change together. Saves, deletes and single runs go through a transaction, and a
 * single run's approval notices are sent after it.
 */
#include <fmt/format.h>

#include "approvals/requester.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "http/error_reply.hpp"
#include "storage/named_records.hpp"
#include "templates/booking.hpp"
#include "templates/requests.hpp"
#include "templates/routes.hpp"

namespace templates {

namespace {

using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

// Saving, deleting and booking templates all create bookings, now or on schedule.
constexpr std::string_view kBookingCreate = "booking.create";
// A stored `lines` text larger than this is shown as null rather than parsed.
constexpr std::size_t kLinesBytesMax = 4 * 1024 * 1024;

// get_templates reads these fourteen columns as 0 to 13, so a new column belongs at the end or
// every later index there shifts.
constexpr std::string_view kListTemplates =
    "SELECT id, name, description, journal_id, lines, last_used, relation_id, match_iban, match_name_contains, "
    "is_recurring, recurrence_interval, recurring_day, next_run_date, last_run_date FROM booking_templates "
    "WHERE company_id = ?1 ORDER BY name";
// Not limited to a company, as the caller gives only an id. company_id comes last, at column 5,
// for the access check and is left out of the reply.
constexpr std::string_view kGetTemplate =
    "SELECT id, name, description, journal_id, lines, company_id FROM booking_templates WHERE id = ?1";
// SQLite sorts NULL below every value, so with DESC the templates without a last_used come after
// the used ones and are the first to fall outside the five.
constexpr std::string_view kForRelation =
    "SELECT id, name, journal_id, lines FROM booking_templates WHERE company_id = ?1 AND relation_id = ?2 "
    "ORDER BY last_used DESC LIMIT 5";
constexpr std::string_view kByIban =
    "SELECT id, name, journal_id, lines, relation_id FROM booking_templates WHERE company_id = ?1 AND match_iban = ?2 "
    "LIMIT 1";
// The first five columns match those of kByIban, because match_view reads rows of both. The sixth
// is only for the search itself. Empty pieces are left out here, as an empty text is found in
// every name.
constexpr std::string_view kByNamePattern =
    "SELECT id, name, journal_id, lines, relation_id, match_name_contains FROM booking_templates "
    "WHERE company_id = ?1 AND match_name_contains IS NOT NULL AND match_name_contains != ''";
// Used before a save to see who holds the id, and before a delete to learn which company to check
// access for.
constexpr std::string_view kCompanyOfTemplate = "SELECT company_id FROM booking_templates WHERE id = ?1";
constexpr std::string_view kSaveTemplate =
    "INSERT OR REPLACE INTO booking_templates (id, company_id, name, description, journal_id, lines, relation_id, "
    "match_iban, match_name_contains, is_recurring, recurrence_interval, recurring_day, next_run_date) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
// Only the row of the company just checked: an id saved anew elsewhere in between stays.
constexpr std::string_view kDeleteTemplate = "DELETE FROM booking_templates WHERE id = ?1 AND company_id = ?2";
constexpr std::string_view kRunOneTemplate =
    "SELECT journal_id, lines FROM booking_templates WHERE company_id = ?1 AND id = ?2";

// Keeps an absent value apart from an empty text: NULL becomes JSON null, while '' stays "".
Json text_or_null(const storage::Statement& row, int column) {
  return row.is_null_at(column) ? Json() : Json(row.text_at(column));
}

// The stored lines as a JSON value for a reply; null for text that is no JSON.
Json lines_json(const storage::Statement& row, int column) {
  if (row.is_null_at(column)) return Json();
  // Parsed so that the reply nests the lines as JSON and not as a quoted string. The shape is not
  // checked: any valid JSON is passed on, and a text that fails to parse costs only this field,
  // not the whole reply.
  auto parsed = Json::parse(row.text_at(column), kLinesBytesMax);
  return parsed ? std::move(*parsed) : Json();
}

Result<Response> get_templates(const http::AppState& state, Request& request) {
  // The decoded record is used only to refuse a malformed query, such as one with two company_id
  // keys. The company itself comes from target_company.
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  Json items = Json::array();
  TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    auto rows = TRY(c.prepare(kListTemplates));
    rows.bind_all(company);
    while (TRY(rows.step())) {
      items.push(Json::object({{"id", rows.text_at(0)},
                               {"name", rows.text_at(1)},
                               {"description", text_or_null(rows, 2)},
                               {"journal_id", rows.text_at(3)},
                               {"lines", lines_json(rows, 4)},
                               {"last_used", text_or_null(rows, 5)},
                               {"relation_id", text_or_null(rows, 6)},
                               {"match_iban", text_or_null(rows, 7)},
                               {"match_name_contains", text_or_null(rows, 8)},
                               {"is_recurring", !rows.is_null_at(9) && rows.int64_at(9) != 0},
                               {"recurrence_interval", text_or_null(rows, 10)},
                               {"recurring_day", rows.is_null_at(11) ? Json() : Json(rows.int64_at(11))},
                               {"next_run_date", text_or_null(rows, 12)},
                               {"last_run_date", text_or_null(rows, 13)}}));
    }
    return {};
  }));
  return Response::json(Json::object({{"items", std::move(items)}}));
}

Result<Response> post_template(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<BookingTemplate>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  // Stored under the company the access check read from the body, never a variant of it.
  const std::string company = TRY(http::admit(state, request, body->company_id));
  // Settled before the transaction, since the holder check, the insert and the reply must all use
  // the same id.
  const std::string id = body->id ? *body->id : TRY(core::new_uuid_v4());
  const std::string lines = write_template_lines(body->lines);
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    // Ids are unique over all companies: a save must never replace or move another company's row.
    auto holder = TRY(c.query_text(kCompanyOfTemplate, id));
    // An id held by the same company passes, and the save then replaces that row. If "t1" belongs
    // to company A, a save by A updates it and a save by B ends here. The check shares the
    // transaction with the insert, so it speaks for the row that would be replaced.
    if (holder && *holder != company) return core::fail(DomainError::already_exists("BookingTemplate", id));
    // What a run will book on must exist when the template is saved: its journal, its relations
    // and the account of every line.
    TRY(storage::require_named(c, storage::Named::Journal, company, body->journal_id));
    TRY(storage::require_named(c, storage::Named::Relation, company, body->relation_id));
    // Only the ids are checked. A line's amount and debit_credit go into the stored text as sent
    // and are read when the template is booked. A line may name a relation other than the
    // template's, so each is checked by itself.
    for (const auto& line : body->lines) {
      TRY(storage::require_named(c, storage::Named::LedgerAccount, company, line.account_id));
      TRY(storage::require_named(c, storage::Named::Relation, company, line.relation_id));
    }
    // The arguments bind to ?1 to ?13 in order. An absent is_recurring is stored as 0, so it
    // cannot be told from false later; the other optional fields are passed on as they are.
    TRY(c.execute(kSaveTemplate, id, company, body->name, body->description, body->journal_id, lines,
                  body->relation_id, body->match_iban, body->match_name_contains,
                  static_cast<std::int64_t>(body->is_recurring.value_or(false) ? 1 : 0), body->recurrence_interval,
                  body->recurring_day, body->next_run_date));
    return {};
  }));
  // A first save and a replacement give the same status. The id matters to a client that sent
  // none, as it is the only place the new UUID is told.
  return Response::json(Json::object({{"status", "created"}, {"id", id}}));
}

Result<Response> get_template(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::IdOnlyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string id = query->id.value_or("");
  std::optional<std::string> company;
  Json view;
  // The row is read before access is checked, because only the row tells the company. Until admit
  // has passed, the view stays local and nothing of it is sent.
  TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    auto rows = TRY(c.prepare(kGetTemplate));
    rows.bind_all(id);
    // Leaves `company` empty, which the code after the lambda turns into the not-found error.
    if (!TRY(rows.step())) return {};
    company = rows.text_at(5);
    view = Json::object({{"id", rows.text_at(0)},
                         {"name", rows.text_at(1)},
                         {"description", text_or_null(rows, 2)},
                         {"journal_id", rows.text_at(3)},
                         {"lines", lines_json(rows, 4)}});
    return {};
  }));
  if (!company) return core::fail(DomainError::not_found("Template", id));
  TRY(http::admit(state, request, *company));
  return Response::json(std::move(view));
}

Result<Response> get_templates_for_relation(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<TemplateMatchQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  Json items = Json::array();
  TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    auto rows = TRY(c.prepare(kForRelation));
    rows.bind_all(company, query->relation_id.value_or(""));
    while (TRY(rows.step())) {
      items.push(Json::object({{"id", rows.text_at(0)},
                               {"name", rows.text_at(1)},
                               {"journal_id", rows.text_at(2)},
                               {"lines", lines_json(rows, 3)}}));
    }
    return {};
  }));
  return Response::json(Json::object({{"items", std::move(items)}}));
}

// Serves rows of both match queries, so id, name, journal_id, lines and relation_id must stay
// columns 0 to 4 in each.
Json match_view(const storage::Statement& row) {
  return Json::object({{"id", row.text_at(0)},
                       {"name", row.text_at(1)},
                       {"journal_id", row.text_at(2)},
                       {"lines", lines_json(row, 3)},
                       {"relation_id", text_or_null(row, 4)}});
}

// An empty `by` stands for no match and gives {"match":null,"template":null}. Finding nothing is
// thus an ordinary reply and not an error, and the client can look at "match" alone.
Json match_reply(std::string_view by, Json view) {
  return Json::object({{"match", by.empty() ? Json() : Json(std::string(by))}, {"template", std::move(view)}});
}

// The IBAN is compared exactly; only when it finds nothing is the name searched for a template's
// name piece, both lower-cased in full Unicode.
Result<Json> find_template_for_match(storage::Pool& pool, const std::string& company, const TemplateMatchQuery& query) {
  const std::string iban = query.iban.value_or("");
  const std::string name = query.name.value_or("");
  return pool.with_connection([&](storage::Connection& c) -> Result<Json> {
    // An empty IBAN is skipped, as it would equal a match_iban that was saved as an empty text.
    if (!iban.empty()) {
      auto rows = TRY(c.prepare(kByIban));
      rows.bind_all(company, iban);
      if (TRY(rows.step())) return match_reply("iban", match_view(rows));
    }
    if (!name.empty()) {
      // Lower-cased here and not in the query, since SQLite's built-in lower() and LIKE fold only
      // ASCII letters: "É" and "é" would stay different.
      const std::string wanted = core::to_lower_unicode(name);
      auto rows = TRY(c.prepare(kByNamePattern));
      rows.bind_all(company);
      while (TRY(rows.step())) {
        // The template's piece is looked for inside the given name, not the other way round: the
        // piece "Water" is found in "CITY WATER WORKS", but the piece "City Water Works" is not
        // found in "water". The first row that fits ends the search.
        if (wanted.find(core::to_lower_unicode(rows.text_at(5))) != std::string::npos) {
          return match_reply("name", match_view(rows));
        }
      }
    }
    return match_reply("", Json());
  });
}

Result<Response> get_template_for_match(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<TemplateMatchQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  return Response::json(TRY(find_template_for_match(*state.pool, company, *query)));
}

Result<Response> delete_template(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::IdOnlyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string id = query->id.value_or("");
  auto company = TRY(state.pool->with_connection(
      [&](storage::Connection& c) { return c.query_text(kCompanyOfTemplate, id); }));
  if (!company) return core::fail(DomainError::not_found("BookingTemplate", id));
  TRY(http::admit(state, request, *company));
  const std::int64_t removed = TRY(state.pool->transaction([&](storage::Connection& c) -> Result<std::int64_t> {
    return c.execute(kDeleteTemplate, id, *company);
  }));
  // The row was there at the lookup but is gone, or belongs to another company, by the time of the
  // delete. The client gets the same answer as for an id that was never found.
  if (removed == 0) return core::fail(DomainError::not_found("BookingTemplate", id));
  return Response::json(Json::object({{"status", "deleted"}}));
}

Result<Response> post_run_one(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<RunOneBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  // Taken once, before the transaction, so the booking date cannot change if the work crosses
  // midnight. The day is the UTC day, which near midnight can differ from the local one.
  const core::Date today = core::today_utc();
  const auto requested_by = approvals::requester_of(request);
  std::vector<approvals::ApprovalNotice> notices;
  const std::int64_t number = TRY(state.pool->transaction([&](storage::Connection& c) -> Result<std::int64_t> {
    // Starts the list anew whenever the lambda runs, so notices gathered in an attempt that was
    // undone cannot be sent with those of a later one.
    notices.clear();
    auto rows = TRY(c.prepare(kRunOneTemplate));
    rows.bind_all(company, body->id);
    // The query is bound to the admitted company, so the id of another company's template ends
    // here too, with the same error as an unknown id.
    if (!TRY(rows.step())) return core::fail(DomainError::not_found("BookingTemplate", body->id));
    const std::string journal_id = rows.text_at(0);
    const std::string lines = rows.text_at(1);
    return book_template(c, company, body->id, journal_id, lines, today, requested_by, notices);
  }));
  // Reached only when the transaction succeeded, because TRY returns early otherwise. Sending from
  // inside the lambda could announce a booking that is then rolled back.
  approvals::send_approval_notices(*state.pool, notices);
  return Response::json(Json::object({{"status", "created"}, {"transaction_id", number}}));
}

// One template can have several bookings in a single sweep, hence a list of ids. An empty
// next_run_date is shown as null, so a client never has to parse an empty date.
Json sweep_item_json(const SweepItem& item) {
  Json ids = Json::array();
  for (const std::int64_t id : item.created_transaction_ids) ids.push(id);
  return Json::object({{"template_id", item.template_id},
                       {"created_transaction_ids", std::move(ids)},
                       {"next_run_date", item.next_run_date.empty() ? Json() : Json(item.next_run_date)}});
}

Result<Response> post_run_recurring(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<RunBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  // run_due_templates gets the pool and not a connection, so no transaction is opened here. An
  // error it returns ends the request; a template it could not book is listed in `skipped`, and
  // the reply still says "ok".
  const auto swept =
      TRY(run_due_templates(*state.pool, company, core::today_utc(), approvals::requester_of(request)));
  Json list = Json::array();
  for (const auto& item : swept.items) list.push(sweep_item_json(item));
  // The refusal text as an error reply would word it (a storage cause stays in the log).
  Json skipped = Json::array();
  for (const auto& skip : swept.skipped) {
    skipped.push(Json::object({{"template_id", skip.template_id}, {"error", http::error_body(skip.error)["error"]}}));
  }
  // The count is of templates in `items`, not of bookings: two templates with three bookings and
  // one booking give 2. Skipped templates are not counted, so a client has to read `skipped` to
  // learn of them.
  return Response::json(Json::object({{"status", "ok"},
                                      {"count", static_cast<std::int64_t>(swept.items.size())},
                                      {"items", std::move(list)},
                                      {"skipped", std::move(skipped)}}));
}

}  // namespace

// Routes that only read ask for a signed-in user; those that save, delete or book ask for the
// booking.create right. A new writing route needs that right as well, since the handlers do not
// name it themselves.
http::Router template_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  // A template found by its id alone is admitted in its own company once found.
  const http::Rights booker = key(kBookingCreate).body_only();
  router.get("/", signed_in(), http::handler_of(state, get_templates));
  router.post("/", booker, http::handler_of(state, post_template));
  router.get("/get", signed_in(), http::handler_of(state, get_template));
  router.get("/for-relation", signed_in(), http::handler_of(state, get_templates_for_relation));
  router.get("/for-match", signed_in(), http::handler_of(state, get_template_for_match));
  // Uses the right without body_only(), unlike the three POST routes: delete takes its id from the
  // query and reads no body.
  router.del("/delete", key(kBookingCreate), http::handler_of(state, delete_template));
  router.post("/run-recurring", booker, http::handler_of(state, post_run_recurring));
  router.post("/run-one", booker, http::handler_of(state, post_run_one));
  return router;
}

}  // namespace templates
