// Time records: the minutes an accountant spent per client company, kind of work and day.
#include <algorithm>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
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

// Time records are the firm's own notes about its client: reading and writing them is review
// work, not something a client user of the company may see or change.
constexpr std::string_view kReview = "booking.review";

// The limit holds for a single record, not for the sum of a day: 1440 is accepted, 1441 is
// refused.
constexpr std::int64_t kMinutesPerDay = 1440;
constexpr std::int64_t kDefaultListRows = 100;
constexpr std::int64_t kMaxListRows = 1000;

// Only suggestions, sent along with the list as recommended_actions; post_time_entry accepts any
// action that is not blank.
constexpr std::string_view kSuggestedActions[] = {"intake",       "boekingen",    "controle", "btw_aangifte",
                                                  "jaarrekening", "klantgesprek", "overig"};

// The optional date filters, each added only when the query names it; values are bound as sent.
std::string date_filters(const TimeEntriesQuery& query, std::string_view column, int& next_parameter) {
  // Only placeholders enter the text, never the values. With ?1 taken by the company, from and to
  // become ?2 and ?3, while to alone becomes ?2. The column is pasted in as it stands, so it must
  // be a constant of the code.
  std::string sql;
  if (query.from) sql += fmt::format(" AND {} >= ?{}", column, next_parameter++);
  if (query.to) sql += fmt::format(" AND {} <= ?{}", column, next_parameter++);
  return sql;
}

// The counterpart of date_filters: it must test the same fields in the same order and start from
// the same number, or the values land on the wrong placeholders.
void bind_dates(storage::Statement& statement, const TimeEntriesQuery& query, int& next_parameter) {
  if (query.from) statement.bind(next_parameter++, *query.from);
  if (query.to) statement.bind(next_parameter++, *query.to);
}

// Keeps SQL NULL apart from an empty string: NULL gives a default Json(), an empty text stays a
// text.
Json nullable_text(const storage::Statement& row, int column) {
  return row.is_null_at(column) ? Json() : Json(row.text_at(column));
}

// Builds the SQL text first, counting placeholders with parameter, then binds the values in a
// second pass that counts the same way with next. A filter added to one pass must be added to the
// other at the same place.
Result<Response> get_time_entries(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<TimeEntriesQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  // A limit of 0 gives 1, 5000 gives 1000, and no limit at all gives 100.
  const std::int64_t rows = query->limit ? std::clamp<std::int64_t>(*query->limit, 1, kMaxListRows) : kDefaultListRows;

  int parameter = 2;
  // The LEFT JOIN keeps entries whose user has no row in users; an inner join would drop their
  // minutes from the list and the total.
  std::string sql =
      "SELECT t.id, t.company_id, t.user_id, u.display_name, u.username, t.action, t.minutes, t.note, "
      "t.entry_date, t.created_at FROM time_entries t LEFT JOIN users u ON u.id = t.user_id "
      "WHERE t.company_id = ?1" +
      date_filters(*query, "t.entry_date", parameter);
  // The action comes after the dates in the numbering: with from and action but no to, from is ?2
  // and action is ?3.
  if (query->action) sql += fmt::format(" AND t.action = ?{}", parameter++);
  // The row count is an integer already held to 1..1000, so it is written into the text and takes
  // no placeholder. The id breaks ties within one day, which keeps the order fixed where the limit
  // cuts.
  sql += fmt::format(" ORDER BY t.entry_date DESC, t.id DESC LIMIT {}", rows);

  Json items = Json::array();
  std::int64_t total_minutes = 0;
  TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    auto statement = TRY(c.prepare(sql));
    statement.bind(1, company);
    // Starts at 2 again, as parameter did, because ?1 is the company.
    int next = 2;
    bind_dates(statement, *query, next);
    if (query->action) statement.bind(next++, *query->action);
    while (TRY(statement.step())) {
      // The name falls back from display_name to username to the bare user_id, so an entry whose
      // user row is gone still shows who wrote it, as long as its user_id is set.
      Json user_name = !statement.is_null_at(3)   ? Json(statement.text_at(3))
                       : !statement.is_null_at(4) ? Json(statement.text_at(4))
                                                  : nullable_text(statement, 2);
      const std::int64_t minutes = statement.int64_at(6);
      // Adds up the returned rows only, so a list cut by its limit can show a smaller total than
      // the summary of the same dates.
      total_minutes += minutes;
      items.push(Json::object({{"id", statement.int64_at(0)},
                               {"company_id", statement.text_at(1)},
                               {"user_id", nullable_text(statement, 2)},
                               {"user_name", std::move(user_name)},
                               {"action", statement.text_at(5)},
                               {"minutes", minutes},
                               {"note", nullable_text(statement, 7)},
                               {"entry_date", statement.text_at(8)},
                               {"created_at", statement.text_at(9)}}));
    }
    return {};
  }));

  Json actions = Json::array();
  for (const auto action : kSuggestedActions) actions.push(action);
  return Response::json(Json::object({{"items", std::move(items)},
                                      {"total_minutes", total_minutes},
                                      {"company_id", company},
                                      {"recommended_actions", std::move(actions)}}));
}

// The order matters: the body is decoded first because it names the company, and the caller is
// admitted to that company before the values are checked or anything is written.
Result<Response> post_time_entry(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<CreateEntryBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  // The company comes from the body alone: the query is not this route's input.
  const std::string company = TRY(http::admit(state, request, body->company_id));
  const auto author = http::session_user(request);

  // The trimmed text is what gets checked, stored and returned: " intake " is kept as "intake", so
  // blanks around it do not open a separate group in the summary.
  const std::string action(core::trim_unicode(body->action));
  if (action.empty()) return core::fail(DomainError::validation("error.time_entry.action_required"));
  if (body->minutes < 0) return core::fail(DomainError::validation("error.time_entry.negative_minutes"));
  if (body->minutes > kMinutesPerDay) return core::fail(DomainError::validation("error.time_entry.over_24h"));
  // The default day is taken in local time and written as year, month and day with leading zeros,
  // a form whose text order is also its date order, as the sorting and the from and to filters
  // need.
  const std::string entry_date = body->entry_date ? *body->entry_date : core::format_local(core::now(), "%Y-%m-%d");

  const std::int64_t id = TRY(state.pool->write([&](storage::Connection& c) -> Result<std::int64_t> {
    TRY(c.execute(
        "INSERT INTO time_entries (company_id, user_id, action, minutes, note, entry_date) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        company, author, action, body->minutes, body->note, entry_date));
    // SQLite keeps the last row id per connection, so it is read on the connection that made the
    // insert, inside the same write.
    return c.last_insert_rowid();
  }));
  return Response::json(Json::object({{"status", "created"},
                                      {"id", id},
                                      {"company_id", company},
                                      {"action", action},
                                      {"minutes", body->minutes},
                                      {"entry_date", entry_date}}));
}

// Lets the database group and add up, one row per action, with the largest total first. No row
// limit applies, so total_minutes covers every entry of the company within the dates.
Result<Response> get_time_entries_summary(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<TimeEntriesQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);

  int parameter = 2;
  const std::string sql =
      "SELECT action, SUM(minutes) AS total_minutes, COUNT(*) AS entries FROM time_entries "
      "WHERE company_id = ?1" +
      date_filters(*query, "entry_date", parameter) + " GROUP BY action ORDER BY total_minutes DESC";

  Json groups = Json::array();
  std::int64_t total_minutes = 0;
  TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    auto statement = TRY(c.prepare(sql));
    statement.bind(1, company);
    int next = 2;
    bind_dates(statement, *query, next);
    while (TRY(statement.step())) {
      const std::int64_t minutes = statement.int64_at(1);
      total_minutes += minutes;
      groups.push(Json::object(
          {{"action", statement.text_at(0)}, {"minutes", minutes}, {"entries", statement.int64_at(2)}}));
    }
    return {};
  }));
  // The dates are echoed as they were sent, and a bound that was not sent appears as a default
  // Json().
  return Response::json(Json::object({{"company_id", company},
                                      {"from", query->from ? Json(*query->from) : Json()},
                                      {"to", query->to ? Json(*query->to) : Json()},
                                      {"total_minutes", total_minutes},
                                      {"by_action", std::move(groups)}}));
}

Result<Response> delete_time_entry(const http::AppState& state, Request& request) {
  const auto id = path_id(request);
  // The error is already a finished response, so it is returned as a value and not through
  // core::fail.
  if (!id) return id.error();
  const std::string company = http::target_company(request);
  // The company is part of the condition, so an id that belongs to another company deletes nothing
  // and gets the same not_found answer as an id that does not exist.
  const std::int64_t deleted = TRY(state.pool->write([&](storage::Connection& c) {
    return c.execute("DELETE FROM time_entries WHERE id = ?1 AND company_id = ?2", *id, company);
  }));
  if (deleted == 0) return core::fail(DomainError::not_found("TimeEntry", std::to_string(*id)));
  return Response::json(Json::object({{"status", "deleted"}, {"id", *id}}));
}

}  // namespace

http::Router time_entries_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  // Every user of a company reads its hours; recording and removing them is review work.
  router.get("/", signed_in(), http::handler_of(state, get_time_entries));
  // Goes with post_time_entry, which itself admits the caller to the company named in the body;
  // the other three handlers take theirs from http::target_company.
  router.post("/", key(kReview).body_only(), http::handler_of(state, post_time_entry));
  router.get("/summary", signed_in(), http::handler_of(state, get_time_entries_summary));
  router.del("/:id", key(kReview), http::handler_of(state, delete_time_entry));
  return router;
}

}  // namespace portal
