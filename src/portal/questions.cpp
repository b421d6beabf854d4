// Questions per booking: one flat thread of messages between client and accountant about one
// booking, which the accountant resolves and reopens.
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "http/permissions.hpp"
#include "storage/named_records.hpp"
#include "portal/requests.hpp"
#include "portal/routes.hpp"
#include "portal/shared.hpp"

namespace portal {

namespace {

using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

// Counted in bytes after trimming, not in characters: a text of two-byte UTF-8 characters is full
// at 2000 of them. Exactly 4000 bytes still passes.
constexpr std::size_t kMessageBytesMax = 4000;
// Keeps an SQL NULL apart from an empty text in the reply.
Json nullable_text(const storage::Statement& row, int column) {
  return row.is_null_at(column) ? Json() : Json(row.text_at(column));
}

}  // namespace

// Gives "accountant" when the user is in at least one of the three named groups, else "client".
// The answer is both stamped on new messages and used by admit_accountant to let someone resolve
// or reopen, so a change to the group list changes both.
std::string question_author_role(storage::Pool& pool, std::string_view company, std::string_view user_id) {
  // In a scenario the user has the role the parent's groups give.
  static const std::string kSql =
      "SELECT 1 FROM user_groups ug JOIN groups g ON g.company_id = ug.company_id AND g.id = ug.group_id "
      "WHERE ug.user_id = ?1 AND g.company_id = " + http::rights_company_sql("?2") +
      " AND g.name IN ('Admin', 'Boekhouder', 'Api') LIMIT 1";
  // The result wraps an optional: a failed query and a query without a row both end as "client",
  // the role that cannot resolve.
  auto found = pool.with_connection([&](storage::Connection& c) { return c.query_int(kSql, user_id, company); });
  return found && *found ? "accountant" : "client";
}

namespace {

// Answers with the messages and the thread's state, read by two statements on one connection. The
// path and query are decoded before admit, in line with the route's after_decoding().
Result<Response> get_transaction_questions(const http::AppState& state, Request& request) {
  const auto id = path_id(request);
  if (!id) return id.error();
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = TRY(http::admit(state, request));
  return state.pool->with_connection([&](storage::Connection& c) -> Result<Response> {
    // Ordering by id keeps a fixed order even for messages with the same created_at.
    auto rows = TRY(c.prepare(
        "SELECT id, author_user_id, author_display_name, author_role, body, created_at FROM transaction_questions "
        "WHERE company_id = ?1 AND transaction_id = ?2 ORDER BY id ASC"));
    rows.bind_all(company, *id);
    Json messages = Json::array();
    while (TRY(rows.step())) {
      messages.push(Json::object({{"id", rows.int64_at(0)},
                                  {"author_user_id", rows.text_at(1)},
                                  {"author_display_name", rows.text_at(2)},
                                  {"author_role", rows.text_at(3)},
                                  {"body", rows.text_at(4)},
                                  {"created_at", rows.text_at(5)}}));
    }
    auto thread_row = TRY(c.prepare(
        "SELECT status, last_message_at, last_message_by_role, resolved_at FROM transaction_question_threads "
        "WHERE company_id = ?1 AND transaction_id = ?2"));
    thread_row.bind_all(company, *id);
    // Stands when the booking has no thread row, and then "status" is the thread's only key. The
    // transactions table is not consulted here, so an id without a booking gets this same answer
    // with an empty message list.
    Json thread = Json::object({{"status", "none"}});
    if (TRY(thread_row.step())) {
      thread = Json::object({{"status", thread_row.text_at(0)},
                             {"last_message_at", thread_row.text_at(1)},
                             {"last_message_by_role", nullable_text(thread_row, 2)},
                             {"resolved_at", nullable_text(thread_row, 3)}});
    }
    return Response::json(Json::object({{"messages", std::move(messages)}, {"thread", std::move(thread)}}));
  });
}

// Stores one message and opens or reopens the booking's thread. Unlike the other handlers here it
// takes the company from the body, so the body has to be decoded before admit can be asked about
// that company.
Result<Response> post_transaction_question(const http::AppState& state, Request& request) {
  const auto id = path_id(request);
  if (!id) return id.error();
  auto body = decode::decode_body<PostMessageBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  // Trimming comes before both checks: a body of nothing but spaces counts as empty, and spaces
  // around the text do not use up the limit.
  const std::string text(core::trim_unicode(body->body));
  if (text.empty()) return core::fail(DomainError::validation("error.question.empty_body"));
  if (text.size() > kMessageBytesMax) return core::fail(DomainError::validation("error.question.too_long"));
  const auto user = http::session_user(request);
  if (!user) return core::fail(DomainError::auth_failed("error.unauthorized"));

  // The role is stored with the message, so a later change of the user's groups leaves old
  // messages as they were. The one timestamp below serves the message, the thread and the reply,
  // which therefore agree exactly.
  const std::string role = question_author_role(*state.pool, company, *user);
  const std::string now = core::now().to_rfc3339();
  // Message and thread are written together or not at all. An error means the database failed; an
  // empty optional means the booking does not exist in this company, which becomes "not found"
  // after the transaction.
  const auto posted = TRY(state.pool->transaction([&](storage::Connection& c) -> Result<std::optional<std::int64_t>> {
    const auto booking =
        TRY(c.query_int("SELECT 1 FROM transactions WHERE company_id = ?1 AND id = ?2", company, *id));
    if (!booking) return std::optional<std::int64_t>();
    // The name is copied into the message, so renaming the user does not alter earlier messages.
    // Without a name the user's id takes its place.
    const std::string display_name =
        TRY(c.query_text("SELECT display_name FROM users WHERE id = ?1", *user)).value_or(*user);
    TRY(c.execute(
        "INSERT INTO transaction_questions (company_id, transaction_id, author_user_id, author_display_name, "
        "author_role, body, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        company, *id, *user, display_name, role, text, now));
    // Has to be read before the thread statement, whose own insert would replace the last row id.
    const std::int64_t message_id = c.last_insert_rowid();
    // One row per company and booking, which needs a unique key on those two columns. The first
    // message inserts it; each later one updates it and clears the resolution. If an accountant
    // resolved the thread and the client then writes, it is 'open' again, with "client" as the
    // last role and no resolver or time.
    TRY(c.execute(
        "INSERT INTO transaction_question_threads (company_id, transaction_id, status, last_message_at, "
        "last_message_by_role, resolved_by, resolved_at) VALUES (?1, ?2, 'open', ?3, ?4, NULL, NULL) "
        "ON CONFLICT (company_id, transaction_id) DO UPDATE SET status = 'open', "
        "last_message_at = excluded.last_message_at, last_message_by_role = excluded.last_message_by_role, "
        "resolved_by = NULL, resolved_at = NULL",
        company, *id, now, role));
    return std::optional<std::int64_t>(message_id);
  }));
  if (!posted) return core::fail(DomainError::not_found("Transaction", std::to_string(*id)));
  return Response::json(
      Json::object({{"status", "posted"}, {"id", *posted}, {"author_role", role}, {"created_at", now}}));
}

// Resolving and reopening are the accountant's: the caller's role in the addressed company decides.
Result<std::pair<std::string, std::string>> admit_accountant(const http::AppState& state, Request& request) {
  // Admission comes first, because the role is looked up in the company it returns. The company
  // and user are handed back so that callers need not work them out again.
  const std::string company = TRY(http::admit(state, request));
  const auto user = http::session_user(request);
  if (!user) return core::fail(DomainError::auth_failed("error.unauthorized"));
  if (question_author_role(*state.pool, company, *user) != "accountant") {
    return core::fail(DomainError::access_denied("error.question.client_cannot_resolve"));
  }
  return std::pair{company, *user};
}

// A change of a thread's status that found no thread names a booking that does not exist, or one
// without questions.
Result<void> require_thread_changed(storage::Connection& c, const std::string& company, std::int64_t transaction_id,
                                    std::int64_t changed) {
  // The updates match on company and booking, not on the current status, so resolving a resolved
  // thread still counts a row and succeeds. With zero rows, require_transaction fails first if the
  // booking is missing; only an existing booking without a thread reaches the last line.
  if (changed > 0) return {};
  TRY(storage::require_transaction(c, company, transaction_id));
  return core::fail(DomainError::not_found("QuestionThread", std::to_string(transaction_id)));
}

// Marks the thread resolved with the caller and the time. Resolving again overwrites both with the
// newer ones.
Result<Response> post_transaction_questions_resolve(const http::AppState& state, Request& request) {
  const auto id = path_id(request);
  if (!id) return id.error();
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const auto [company, user] = TRY(admit_accountant(state, request));
  const std::string now = core::now().to_rfc3339();
  TRY(state.pool->write([&](storage::Connection& c) -> Result<void> {
    // Arguments follow the placeholder numbers, not their order in the text: ?3 is the user and ?4
    // the time, though they are written first. The check runs inside the same write as the update,
    // so its error leaves through the write too.
    return require_thread_changed(c, company, *id,
                                  TRY(c.execute("UPDATE transaction_question_threads SET status = 'resolved', "
                                                "resolved_by = ?3, resolved_at = ?4 WHERE company_id = ?1 AND "
                                                "transaction_id = ?2",
                                                company, *id, user, now)));
  }));
  return Response::json(Json::object({{"status", "resolved"}, {"resolved_at", now}}));
}

// The reverse of resolving, under the same role check. The user is needed only for that check and
// is not stored.
Result<Response> post_transaction_questions_reopen(const http::AppState& state, Request& request) {
  const auto id = path_id(request);
  if (!id) return id.error();
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const auto [company, user] = TRY(admit_accountant(state, request));
  TRY(state.pool->write([&](storage::Connection& c) -> Result<void> {
    // The resolver and time are cleared along with the status, since the readers return
    // resolved_at whatever the status is. last_message_at stays, so reopening does not move the
    // thread up the list.
    return require_thread_changed(c, company, *id,
                                  TRY(c.execute("UPDATE transaction_question_threads SET status = 'open', "
                                                "resolved_by = NULL, resolved_at = NULL WHERE company_id = ?1 AND "
                                                "transaction_id = ?2",
                                                company, *id)));
  }));
  return Response::json(Json::object({{"status", "reopened"}}));
}

// Lists the company's threads, the latest message first, at most 100. A status other than "all" or
// "resolved" lists the open ones.
Result<Response> get_question_threads(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<QuestionThreadsQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = TRY(http::admit(state, request));
  // One of three fixed fragments; nothing of the request's text enters the statement.
  const std::string_view filter = query->status == "all"        ? ""
                                  : query->status == "resolved" ? " AND th.status = 'resolved'"
                                                                : " AND th.status = 'open'";
  return state.pool->with_connection([&](storage::Connection& c) -> Result<Response> {
    // The left join keeps a thread whose booking is not found; its date, description and journal
    // are then null. The filter goes into the WHERE clause, so the limit of 100 counts matching
    // threads only.
    auto rows = TRY(c.prepare(fmt::format(
        "SELECT th.transaction_id, th.status, th.last_message_at, th.last_message_by_role, th.resolved_at, "
        "t.date, t.description, t.journal_id, "
        "(SELECT COUNT(*) FROM transaction_questions q WHERE q.company_id = th.company_id "
        "AND q.transaction_id = th.transaction_id) "
        "FROM transaction_question_threads th LEFT JOIN transactions t ON t.company_id = th.company_id "
        "AND t.id = th.transaction_id WHERE th.company_id = ?1{} ORDER BY th.last_message_at DESC LIMIT 100",
        filter)));
    rows.bind(1, company);
    Json items = Json::array();
    while (TRY(rows.step())) {
      items.push(Json::object({{"transaction_id", rows.int64_at(0)},
                               {"status", rows.text_at(1)},
                               {"last_message_at", rows.text_at(2)},
                               {"last_message_by_role", nullable_text(rows, 3)},
                               {"resolved_at", nullable_text(rows, 4)},
                               {"tx_date", nullable_text(rows, 5)},
                               {"tx_description", nullable_text(rows, 6)},
                               {"journal_id", nullable_text(rows, 7)},
                               {"msg_count", rows.int64_at(8)}}));
    }
    return Response::json(Json::object({{"items", std::move(items)}}));
  });
}

}  // namespace

// Binds each route to its handler and its rights, with three sets of rights shared by the five
// routes.
http::Router questions_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  // Questions are a conversation between people: a request by API key alone has nobody to speak
  // for. Reading takes one of the reading keys, posting one of the posting keys; resolving and
  // reopening are decided by the caller's role alone. A path, query or body that does not decode
  // is refused before any of that.
  using http::NoSessionAnswer;
  const http::Rights reader =
      any_key({"client.view", "report.view"}).session_only(NoSessionAnswer::PermissionDenied).after_decoding();
  // body_only() goes with post_transaction_question, which reads the company from the body; a
  // handler that takes it from the query belongs with the other two sets.
  const http::Rights poster = any_key({"client.view", "booking.review", "booking.update", "booking.create"})
                                  .session_only(NoSessionAnswer::PermissionDenied)
                                  .body_only();
  // Names no key, so it demands no more than a signed-in user. The accountant check itself sits in
  // admit_accountant, and a handler registered with these rights has to call it.
  const http::Rights accountant = signed_in().session_only(NoSessionAnswer::AuthFailed).after_decoding();
  router.get("/transactions/:id/questions", reader, http::handler_of(state, get_transaction_questions));
  router.post("/transactions/:id/questions", poster, http::handler_of(state, post_transaction_question));
  router.post("/transactions/:id/questions/resolve", accountant,
              http::handler_of(state, post_transaction_questions_resolve));
  router.post("/transactions/:id/questions/reopen", accountant,
              http::handler_of(state, post_transaction_questions_reopen));
  router.get("/questions/threads", reader, http::handler_of(state, get_question_threads));
  return router;
}

}  // namespace portal
