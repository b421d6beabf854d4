// The dashboard's routes beside the reports: anomalies and their dismissal, action items, the
// recap since the last visit, and the quick search.
#include <algorithm>

#include "decode/body.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "decode/record.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "reports/anomalies.hpp"
#include "reports/dashboard.hpp"
#include "reports/requests.hpp"
#include "reports/routes.hpp"
#include "storage/db.hpp"

namespace reports {

namespace {

using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

constexpr std::string_view kAnomalyTypes[] = {"amount_outlier", "account_vat_combo", "duplicate_invoice",
                                              "possible_duplicate"};

// ---- anomalies -----------------------------------------------------------------------------

Result<Response> get_anomalies(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const auto flagged = TRY(detect_anomalies(*state.pool, http::addressed_company(request), core::default_clock()));
  Json items = Json::array();
  for (const auto& entry : flagged) items.push(flagged_json(entry));
  return Response::json(Json::object({{"items", std::move(items)}, {"total", static_cast<std::int64_t>(flagged.size())}}));
}

Result<Response> post_anomaly_dismiss(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<DismissBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  if (std::find(std::begin(kAnomalyTypes), std::end(kAnomalyTypes), body->anomaly_type) == std::end(kAnomalyTypes)) {
    return core::fail(DomainError::validation("error.invalid_anomaly_type"));
  }
  const std::string company = TRY(http::admit(state, request, body->company_id));
  const std::optional<std::string> user = http::session_user(request);
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    // A booking that does not exist is the caller's mistake, not a storage failure.
    if (!TRY(c.query_int("SELECT 1 FROM transactions WHERE company_id = ?1 AND id = ?2", company,
                         body->transaction_id))) {
      return core::fail(DomainError::not_found("Transaction", std::to_string(body->transaction_id)));
    }
    TRY(c.execute("INSERT OR REPLACE INTO anomaly_dismissals (company_id, transaction_id, anomaly_type, "
                  "dismissed_at, dismissed_by) VALUES (?1, ?2, ?3, datetime('now'), ?4)",
                  company, body->transaction_id, body->anomaly_type, user));
    return {};
  }));
  return Response::json(Json::object({{"status", "dismissed"}}));
}

// ---- action items and search -----------------------------------------------------------------

Result<Response> get_action_items(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  return Response::json(collect_action_items(*state.pool, http::addressed_company(request), core::default_clock()));
}

Result<Response> get_search(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<SearchQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  return Response::json(TRY(search_books(*state.pool, http::addressed_company(request), query->q)));
}

// ---- recap ---------------------------------------------------------------------------------

// Counted against the marker as text: every compared column holds SQLite's UTC
// "%Y-%m-%d %H:%M:%S", so ">" is "strictly later, to the second".
constexpr std::pair<std::string_view, std::string_view> kRecapCounters[] = {
    {"bank_imported", "SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1 AND imported_at > ?2"},
    {"bank_booked",
     "SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1 AND status = 'booked' AND booked_at > ?2"},
    {"mailbox_received", "SELECT COUNT(*) FROM mailbox_messages WHERE company_id = ?1 AND created_at > ?2"},
    {"bookings_created",
     // A journal id without a journal row is a memorial journal, as the audit file writes it.
     "SELECT COUNT(*) FROM transactions t LEFT JOIN journals j ON j.company_id = t.company_id AND j.id = t.journal_id "
     "WHERE t.company_id = ?1 AND t.created_at > ?2 AND (j.journal_type IS NULL OR j.journal_type <> 'Bank')"},
    {"other_changes",
     "SELECT COUNT(*) FROM audit_log WHERE company_id = ?1 AND timestamp > ?2 "
     "AND entity_type NOT IN ('bank', 'journals', 'transactions', 'mailbox')"},
};
constexpr std::string_view kRecapChanges =
    "SELECT action, entity_type, entity_id, timestamp FROM audit_log WHERE company_id = ?1 AND timestamp > ?2 "
    "AND entity_type NOT IN ('bank', 'journals', 'transactions', 'mailbox') ORDER BY timestamp DESC LIMIT 100";
constexpr std::string_view kMarker =
    "SELECT last_seen_at FROM user_recap_state WHERE user_id = ?1 AND company_id = ?2";

struct RecapCaller {
  std::string company;
  std::string user;  // "unknown" without a verified session: such callers share one marker
};

Result<RecapCaller> recap_caller(const Request& request) {
  RecapCaller caller;
  caller.company = http::target_company(request);
  caller.user = http::session_user(request).value_or("unknown");
  return caller;
}

Result<std::optional<std::string>> read_marker(storage::Pool& pool, const RecapCaller& caller) {
  return pool.with_connection([&](storage::Connection& c) { return c.query_text(kMarker, caller.user, caller.company); });
}

Result<Response> get_recap(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const RecapCaller caller = TRY(recap_caller(request));
  const auto marker = TRY(read_marker(*state.pool, caller));
  if (!marker) {
    // The recap starts at the first visit; a failed insert only means the next visit is a first
    // one again.
    (void)state.pool->transaction([&](storage::Connection& c) -> Result<void> {
      TRY(c.execute("INSERT OR IGNORE INTO user_recap_state (user_id, company_id, last_seen_at) "
                    "VALUES (?1, ?2, datetime('now'))",
                    caller.user, caller.company));
      return {};
    });
    return Response::json(Json::object({{"first_visit", true}, {"items", Json::array()}}));
  }
  Json items = Json::array();
  for (const auto& [type, sql] : kRecapCounters) {
    auto count = state.pool->with_connection(
        [&](storage::Connection& c) { return c.query_int(sql, caller.company, *marker); });
    const std::int64_t n = count && *count ? **count : 0;
    if (n > 0) items.push(Json::object({{"type", type}, {"count", n}}));
  }
  return Response::json(Json::object({{"first_visit", false}, {"since", *marker}, {"items", std::move(items)}}));
}

Result<Response> get_recap_changes(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const RecapCaller caller = TRY(recap_caller(request));
  const auto marker = TRY(read_marker(*state.pool, caller));
  Json items = Json::array();
  if (marker) {
    TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
      auto rows = TRY(c.prepare(kRecapChanges));
      rows.bind_all(caller.company, *marker);
      while (TRY(rows.step())) {
        items.push(Json::object({{"action", rows.text_at(0)},
                                 {"entity_type", rows.text_at(1)},
                                 {"entity_id", rows.text_at(2)},
                                 {"timestamp", rows.text_at(3)}}));
      }
      return {};
    }));
  }
  return Response::json(Json::object({{"items", std::move(items)}}));
}

Result<Response> post_recap_seen(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const RecapCaller caller = TRY(recap_caller(request));
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    TRY(c.execute("INSERT OR REPLACE INTO user_recap_state (user_id, company_id, last_seen_at) "
                  "VALUES (?1, ?2, datetime('now'))",
                  caller.user, caller.company));
    return {};
  }));
  return Response::json(Json::object({{"status", "seen"}}));
}

}  // namespace

http::Router anomaly_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  router.get("/", signed_in(), http::handler_of(state, get_anomalies));
  router.post("/dismiss", key("booking.review").body_only(), http::handler_of(state, post_anomaly_dismiss));
  return router;
}

http::Router action_items_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  router.get("/", http::rights::signed_in(), http::handler_of(state, get_action_items));
  return router;
}

http::Router search_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  router.get("/", http::rights::signed_in(), http::handler_of(state, get_search));
  return router;
}

http::Router recap_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  router.get("/", signed_in(), http::handler_of(state, get_recap));
  router.get("/changes", signed_in(), http::handler_of(state, get_recap_changes));
  router.post("/seen", signed_in(), http::handler_of(state, post_recap_seen));
  return router;
}

}  // namespace reports
