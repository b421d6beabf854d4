/*
 * Maps the budget paths to their handlers and the rights they need, and holds the handlers for
 * variance and alerts. The variance route passes the rows of compute_budget_variance straight to
 * variance_json. The alert route either previews the overruns or sends them by mail, and the
 * second way has to pass a further right, a recipient check and a rate limit first. The handlers
 * for the grid itself come from budgets/grid.hpp.
 */
#include "budgets/routes.hpp"

#include "budgets/grid.hpp"
#include "budgets/requests.hpp"
#include "budgets/variance.hpp"
#include "core/time.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "http/rate_limiter.hpp"
#include "storage/settings.hpp"

namespace budgets {

namespace {

using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

// An account filter narrows the computation itself, not just the reply; without one the rows cover
// the whole year's plan and bookings.
Result<Response> get_budget_variance(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<BudgetVarianceQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const auto rows = TRY(compute_budget_variance(*state.pool, company, query->year, query->account_id));
  return Response::json(TRY(variance_json(query->year, rows)));
}

// Shared by the preview and the sent reply, so both list the items in the same form and order.
Json overruns_json(const std::vector<BudgetOverrun>& overruns) {
  Json items = Json::array();
  for (const auto& overrun : overruns) items.push(overrun_json(overrun));
  return items;
}

// A named recipient is honoured only when it is the company's own notification address or the
// caller administers the installation's settings: the route must not mail a company's figures
// to whoever a caller names.
Result<void> check_recipient(const http::AppState& state, const Request& request, std::string_view company,
                             const std::optional<std::string>& to) {
  // No name given means that send_budget_alert falls back to the company's own address, so there
  // is nothing to check.
  if (!to || to->empty()) return {};
  // An exact text comparison: the same address in other capitals does not match and needs the
  // administrator's right.
  if (*to == storage::get_setting(*state.pool, company, "notification_email", "")) return {};
  if (http::may_name_any_recipient(state, request)) return {};
  return core::fail(DomainError::validation(
      "to must be the company's notification_email; another address needs admin.settings"));
}

Result<Response> post_budget_send_alerts(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<AlertParams>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  const std::uint8_t through_month =
      body->through_month ? *body->through_month
                          : static_cast<std::uint8_t>(core::today_utc().month());

  // Leaves before the checks below, so a preview needs no report.export, ignores the recipient and
  // does not touch the rate limiter.
  if (body->dry_run) {
    const auto overruns = TRY(collect_budget_overruns(alert_threshold(*state.pool, company), *state.pool, company,
                                                      body->year, through_month));
    return Response::json(Json::object({{"status", "preview"},
                                        {"count", static_cast<std::int64_t>(overruns.size())},
                                        {"items", overruns_json(overruns)}}));
  }

  // Asked for here and not on the route, because the route is shared with the preview, which must
  // work without it.
  TRY(http::require_key(state, request, company, {"report.export"}));
  TRY(check_recipient(state, request, company, body->to));
  // Comes last of the checks, so a request refused for its rights or recipient never reaches the
  // limiter.
  TRY(http::enforce_rate_limit(*state.heavy_op_limiter, *state.pool, request, "budget_alert",
                               "error.rate_limited"));
  const auto outcome = TRY(send_budget_alert(*state.pool, company, body->year, through_month, body->to));
  // The recipient is set only after a mail went out, so it decides between the two statuses;
  // without one, to is null and the items are empty.
  return Response::json(Json::object({{"status", outcome.recipient ? "sent" : "nothing_to_alert"},
                                      {"count", static_cast<std::int64_t>(outcome.overruns.size())},
                                      {"to", outcome.recipient ? Json(*outcome.recipient) : Json()},
                                      {"items", overruns_json(outcome.overruns)}}));
}

}  // namespace

// The paths are relative to where the router is mounted. Routes marked body_only carry the company
// in the body, and their handlers pass it to http::admit; the others settle it with
// http::target_company. A new route should pair the two the same way.
http::Router budget_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  // One right for the four routes that change the grid, so they cannot drift apart.
  const http::Rights planner = key("ledger.manage");
  router.get("/", signed_in(), http::handler_of(state, get_budgets));
  router.post("/", planner.body_only(), http::handler_of(state, post_budget));
  router.post("/bulk", planner.body_only(), http::handler_of(state, post_budgets_bulk));
  router.del("/delete", planner, http::handler_of(state, delete_budget));
  router.get("/variance", signed_in(), http::handler_of(state, get_budget_variance));
  router.post("/copy-from", planner.body_only(), http::handler_of(state, post_budgets_copy_from));
  // A preview reads the plan; sending mails it, which takes report.export as well (the handler).
  router.post("/send-alerts", key("report.view").body_only(), http::handler_of(state, post_budget_send_alerts));
  return router;
}

}  // namespace budgets
