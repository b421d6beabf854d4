// /api/v1/mailbox: the inbox of received receipts (list, dismiss, attachment download, process by
// OCR), the intake on request (poll now, connection test) and the filters. Every route needs
// mailbox.read in the company it works on; a row of another company answers like a missing one.
#include "mailbox/routes.hpp"

#include <limits>

#include "core/domain_error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "documents/files.hpp"
#include "documents/ocr_engines.hpp"
#include "documents/ocr_routes.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "http/rate_limiter.hpp"
#include "mailbox/poll.hpp"
#include "mailbox/requests.hpp"
#include "storage/settings.hpp"

namespace mailbox {

namespace {

using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

// Serves the mailbox routes over SQLite: the message list and its status changes, attachment
// downloads, polling and testing the mailbox on request, and the filter table. Handlers without a
// JSON body get their company from http::target_company, while those with one decode it first and
// pass its company_id to http::admit, so decoding has to come before admission. The resulting
// company goes into the SQL conditions, which is what keeps rows of different companies apart.
// Decoding and path errors go back as finished responses, other failures as a DomainError through
// Result.
constexpr std::string_view kMailboxRead = "mailbox.read";
// The list has no paging: with 250 matching messages the newest 200 are returned and the other 50
// are left out.
constexpr std::int64_t kMessagesListMax = 200;
constexpr std::int64_t kFiltersListMax = 1000;

// The error side is a finished 400 response, so a handler returns id.error() as its ordinary reply
// and no DomainError is involved.
std::expected<std::int64_t, Response> path_id(const Request& request) {
  const std::string_view text = request.param("id").value_or("");
  std::int64_t id = 0;
  std::string message;
  // Only the number format and the 64-bit range are checked; whether such a row exists is decided
  // by each handler's query.
  if (!decode::detail::parse_query_signed(text, std::numeric_limits<std::int64_t>::min(),
                                          std::numeric_limits<std::int64_t>::max(), id, message)) {
    return std::unexpected(Response::text(400, "Invalid URL: Cannot parse `id` from the path: " + message));
  }
  return id;
}


// Reads by position: the indices 0 to 9 follow the column list in get_messages, so a column
// inserted in the middle there shifts every later one here.
Json message_json(const storage::Statement& row) {
  return Json::object({
      {"id", row.int64_at(0)},
      {"imap_uid", row.int64_at(1)},
      {"folder", row.text_at(2)},
      {"sender", row.text_at(3)},
      {"subject", row.text_at(4)},
      {"received_at", row.text_at(5)},
      {"attachment_count", row.int64_at(6)},
      {"status", row.text_at(7)},
      {"error_message", row.is_null_at(8) ? Json() : Json(row.text_at(8))},
      {"created_at", row.text_at(9)},
  });
}

// ---- messages -----------------------------------------------------------------------------------

Result<Response> get_messages(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<MailboxMessagesQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  // Compared with the stored status as it is, so an unknown word gives an empty list and not an
  // error.
  const std::string status = query->status.value_or("pending");
  // Both stored time forms (RFC 3339 with an offset, and SQLite's "YYYY-MM-DD HH:MM:SS") compare
  // as instants through julianday(); the id breaks ties, newest first.
  static constexpr std::string_view kColumns =
      "SELECT id, imap_uid, folder, sender, subject, received_at, attachment_count, status, error_message, created_at "
      "FROM mailbox_messages ";
  // Only fixed text is joined here; the requested status reaches SQLite as the bound value ?3. The
  // limit holds number 2 so that both forms of the query number their first two parameters alike.
  const std::string sql = std::string(kColumns) +
                          (status == "all" ? "WHERE company_id = ?1 " : "WHERE company_id = ?1 AND status = ?3 ") +
                          "ORDER BY julianday(received_at) DESC, id DESC LIMIT ?2";
  Json items = Json::array();
  TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    auto statement = TRY(c.prepare(sql));
    statement.bind_all(company, kMessagesListMax);
    // For "all" the SQL has no ?3, and SQLite refuses to bind a parameter number the statement
    // lacks.
    if (status != "all") statement.bind(3, status);
    while (TRY(statement.step())) items.push(message_json(statement));
    return {};
  }));
  // Returns the status actually used, so a request without one sees "pending" here.
  return Response::json(Json::object({{"items", std::move(items)}, {"status_filter", status}}));
}

// The update does not look at the current status, so a processed or failed message can be
// dismissed as well.
Result<Response> dismiss_message(const http::AppState& state, Request& request) {
  auto id = path_id(request);
  if (!id) return id.error();
  const std::string company = http::target_company(request);
  const std::int64_t changed = TRY(state.pool->transaction([&](storage::Connection& c) {
    return c.execute("UPDATE mailbox_messages SET status = 'dismissed' WHERE id = ?1 AND company_id = ?2", *id, company);
  }));
  // SQLite counts the rows the condition matched, even when the value stays the same: dismissing a
  // message twice succeeds both times, and 0 means that the company has no such message.
  if (changed == 0) return core::fail(DomainError::not_found("MailboxMessage", std::to_string(*id)));
  return Response::json(Json::object({{"status", "dismissed"}, {"id", *id}}));
}

// A "type/subtype" of token characters, else nullopt: a stored type with parameters, blanks or
// control characters is not sent as it is.
bool is_plain_media_type(std::string_view type) {
  // Explicit ASCII ranges keep the answer independent of the locale, and bytes above 127 fail as
  // well.
  auto token = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
  };
  const std::size_t slash = type.find('/');
  // Turns away "png", "/png" and "image/", where one or both halves are missing, and anything
  // longer than 127 characters.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size() || type.size() > 127) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    // Only the first slash is exempt, so "a/b/c" fails at its second one; "text/html;
    // charset=utf-8" fails at the semicolon.
    if (i != slash && !token(type[i])) return false;
  }
  return true;
}

// Sends one attachment as a download. The stored file name and type came with the mail, so the
// type passes is_plain_media_type before it becomes a header.
Result<Response> download_attachment(const http::AppState& state, Request& request) {
  auto id = path_id(request);
  if (!id) return id.error();
  const std::string company = http::target_company(request);
  // Owns copies of the row's values, since the response is built after the connection callback has
  // ended.
  struct Found {
    std::string filename;
    std::string content_type;
    std::string bytes;
  };
  auto found = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<std::optional<Found>> {
    // The company is a column of the message, not looked up on the attachment, hence the join: an
    // attachment id of another company yields no row.
    auto statement = TRY(c.prepare(
        "SELECT a.filename, a.content_type, a.bytes FROM mailbox_attachments a JOIN mailbox_messages m "
        "ON m.id = a.message_id WHERE a.id = ?1 AND m.company_id = ?2"));
    statement.bind_all(*id, company);
    // No row is a successful read with an empty optional, which keeps "not found" apart from a
    // database error.
    if (!TRY(statement.step())) return std::optional<Found>();
    auto blob = TRY(statement.blob("bytes"));
    return std::optional<Found>(
        Found{statement.text_at(0), statement.text_at(1), std::string(blob.begin(), blob.end())});
  }));
  if (!found) return core::fail(DomainError::not_found("MailboxAttachment", std::to_string(*id)));
  // Only the bytes are moved out; the type and the file name are still read from found afterwards.
  // A type that is not plain is replaced by the generic binary one.
  Response response = Response::bytes(std::move(found->bytes), is_plain_media_type(found->content_type)
                                                                   ? std::string_view(found->content_type)
                                                                   : std::string_view("application/octet-stream"));
  response.headers.set("content-disposition", documents::content_disposition(found->filename, false));
  // The bytes came from a stranger's e-mail: a browser that opens them anyway runs no script.
  response.headers.set("content-security-policy", "sandbox");
  // Keeps browsers from guessing another type out of the content, which would undo the fallback to
  // application/octet-stream.
  response.headers.set("x-content-type-options", "nosniff");
  return response;
}

// ---- intake on request ----------------------------------------------------------------------

Result<Response> poll_now(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<PollNowBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  // The company named in the body is known only after decoding, so admission happens here; the
  // code below uses the id that admit returns, not the one in the body.
  const std::string company = TRY(http::admit(state, request, body->company_id));
  return Response::json(TRY(poll_company_mailbox(*state.pool, company)));
}

// Tries the stored settings of the company, not values from the request, so changed settings have
// to be saved before they can be tested.
Result<Response> test_connection(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<PollNowBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  const auto config = load_mailbox_settings(*state.pool, company);
  // Reached when the host, the user name or the password is empty; no connection is attempted
  // then.
  if (!config) return core::fail(DomainError::validation("error.mailbox.not_configured"));
  auto tested = test_imap_connection(*config);
  if (!tested) {
    // The IMAP failure is reported as a validation error: a message key, then a bar and the reason
    // as its parameter.
    return core::fail(DomainError::validation("error.mailbox.connection_failed|reason=" +
                                              documents::error_parameter(tested.error().display())));
  }
  return Response::json(Json::object({{"status", "ok"}}));
}

// ---- filters --------------------------------------------------------------------------------

Json filter_json(const storage::Statement& row) {
  // Reads by position from the column list in list_filters. Unset patterns become JSON null, and
  // an unset require_attachment is shown as "any", the same default that FilterBody has.
  return Json::object({
      {"id", row.int64_at(0)},
      {"name", row.text_at(1)},
      {"enabled", row.int64_at(2) != 0},
      {"sender_pattern", row.is_null_at(3) ? Json() : Json(row.text_at(3))},
      {"subject_pattern", row.is_null_at(4) ? Json() : Json(row.text_at(4))},
      {"require_attachment", row.is_null_at(5) ? std::string("any") : row.text_at(5)},
      {"sort_order", row.int64_at(6)},
  });
}

Result<Response> list_filters(const http::AppState& state, Request& request) {
  const std::string company = http::target_company(request);
  Json items = Json::array();
  // The result is kept instead of passed through TRY, so that a database error can be given the
  // "filters list" prefix below.
  auto listed = state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    // The id settles equal sort_order values, so filters left at the default 0 appear in order of
    // their ids.
    auto statement = TRY(c.prepare(
        "SELECT id, name, enabled, sender_pattern, subject_pattern, require_attachment, sort_order "
        "FROM mailbox_filters WHERE company_id = ?1 ORDER BY sort_order, id LIMIT ?2"));
    statement.bind_all(company, kFiltersListMax);
    while (TRY(statement.step())) items.push(filter_json(statement));
    return {};
  });
  if (!listed) return core::fail(DomainError::storage("filters list: " + listed.error().text()));
  return Response::json(Json::object({{"items", std::move(items)}}));
}

// Shared by create_filter and update_filter, and called before either writes. The comparison is
// exact, so "Yes" or an empty text is refused.
Result<void> check_requirement(const FilterBody& body) {
  if (body.require_attachment != "any" && body.require_attachment != "yes" && body.require_attachment != "no") {
    return core::fail(DomainError::validation("error.invalid_attachment_req"));
  }
  return {};
}

Result<Response> create_filter(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<FilterBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  // Placed after admission, so a caller without the right gets the refusal and not a remark on the
  // filter's content.
  TRY(check_requirement(*body));
  auto id = state.pool->transaction([&](storage::Connection& c) -> Result<std::int64_t> {
    TRY(c.execute(
        "INSERT INTO mailbox_filters (company_id, name, enabled, sender_pattern, subject_pattern, require_attachment, "
        "sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        company, body->name, body->enabled ? 1 : 0, body->sender_pattern, body->subject_pattern,
        body->require_attachment, body->sort_order));
    // Read inside the transaction because SQLite keeps this value per connection; once the
    // connection is handed back, another insert could change it.
    return c.last_insert_rowid();
  });
  if (!id) return core::fail(DomainError::storage("filter create: " + id.error().text()));
  return Response::json(Json::object({{"id", *id}}));
}

// Replaces the whole filter, not just the fields sent: a body of {"name":"x"} also turns enabled
// back on, removes both patterns and sets the order to 0.
Result<Response> update_filter(const http::AppState& state, Request& request) {
  auto id = path_id(request);
  if (!id) return id.error();
  auto body = decode::decode_body<FilterBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  TRY(check_requirement(*body));
  auto updated = state.pool->transaction([&](storage::Connection& c) {
    // The company is part of the condition and not of the assignments, so an update cannot move a
    // filter to another company.
    return c.execute(
        "UPDATE mailbox_filters SET name = ?1, enabled = ?2, sender_pattern = ?3, subject_pattern = ?4, "
        "require_attachment = ?5, sort_order = ?6 WHERE id = ?7 AND company_id = ?8",
        body->name, body->enabled ? 1 : 0, body->sender_pattern, body->subject_pattern, body->require_attachment,
        body->sort_order, *id, company);
  });
  if (!updated) return core::fail(DomainError::storage("filter update: " + updated.error().text()));
  // No matched row means that the id is unknown or belongs to another company. Saving unchanged
  // values still matches the row and succeeds.
  if (*updated == 0) return core::fail(DomainError::not_found("MailboxFilter", std::to_string(*id)));
  return Response::json(Json::object({{"status", "ok"}}));
}

// Takes no body, so the company comes from the request itself. Repeating the call answers not
// found, because the row is gone after the first one.
Result<Response> delete_filter(const http::AppState& state, Request& request) {
  auto id = path_id(request);
  if (!id) return id.error();
  const std::string company = http::target_company(request);
  auto deleted = state.pool->transaction([&](storage::Connection& c) {
    return c.execute("DELETE FROM mailbox_filters WHERE id = ?1 AND company_id = ?2", *id, company);
  });
  if (!deleted) return core::fail(DomainError::storage("filter delete: " + deleted.error().text()));
  if (*deleted == 0) return core::fail(DomainError::not_found("MailboxFilter", std::to_string(*id)));
  return Response::json(Json::object({{"status", "ok"}}));
}

}  // namespace

// Each bind call holds its own shared pointer to the state, which keeps the state alive as long as
// the handlers exist.
http::Router mailbox_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  // The inbox is read by every user of the company; acting on it takes mailbox.read.
  const http::Rights keeper = key(kMailboxRead);
  router.get("/messages", signed_in(), bind(state, &get_messages));
  router.post("/messages/:id/dismiss", keeper, bind(state, &dismiss_message));
  router.post("/messages/:id/process", keeper, bind(state, &process_message));
  router.get("/attachments/:id", signed_in(), bind(state, &download_attachment));
  // The body_only form of the right goes with the four handlers that read company_id from the JSON
  // body and call http::admit themselves. A new route with such a body needs both halves; dismiss,
  // process and delete use the plain right together with target_company.
  router.post("/poll-now", keeper.body_only(), bind(state, &poll_now));
  router.post("/test-connection", keeper.body_only(), bind(state, &test_connection));
  router.get("/filters", signed_in(), bind(state, &list_filters));
  router.post("/filters", keeper.body_only(), bind(state, &create_filter));
  router.put("/filters/:id", keeper.body_only(), bind(state, &update_filter));
  router.del("/filters/:id", keeper, bind(state, &delete_filter));
  return router;
}

// The routers carry relative paths, so "/filters/:id" becomes "/api/v1/mailbox/filters/:id" here.
void mount_routes(http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
  routes.nest("/api/v1/mailbox", mailbox_router(state));
  routes.nest("/api/v1/ocr", ocr_rules_router(state));
}

}  // namespace mailbox
