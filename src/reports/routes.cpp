#include "reports/routes.hpp"

#include "decode/query.hpp"
#include "http/company.hpp"
#include "reports/statements.hpp"

namespace reports {

namespace {

using core::Json;
using core::Result;
using http::Request;
using http::Response;

template <class Query>
using Computation = Result<Json> (*)(const ReportContext&, const Query&);

// Every report answers the same way: the query decoded (a refusal is the plain-text 400), the
// company the authentication layer checked for this request, the computation, its JSON.
// Every user of the company reads them all.
template <class Query>
Result<Response> answer(const http::AppState& state, Request& request, Computation<Query> compute) {
  auto query = decode::decode_query<Query>(request.query);
  if (!query) return http::rejection_response(query.error());
  const ReportContext context{*state.pool, http::addressed_company(request), core::default_clock()};
  return Response::json(TRY(compute(context, *query)));
}

template <class Query>
http::Handler handler(const std::shared_ptr<const http::AppState>& state, Computation<Query> compute) {
  return [state, compute](Request& request) { return answer<Query>(*state, request, compute); };
}

}  // namespace

http::Router report_router(std::shared_ptr<const http::AppState> state) {
  using decode::ReportPeriodQuery;
  using namespace http::rights;
  http::Router router;
  router.get("/trial-balance", signed_in(), handler<ReportPeriodQuery>(state, compute_trial_balance));
  router.get("/balance-sheet", signed_in(), handler<ReportPeriodQuery>(state, compute_balance_sheet));
  router.get("/profit-loss", signed_in(), handler<ReportPeriodQuery>(state, compute_profit_loss));
  router.get("/debtors", signed_in(), handler<ReportPeriodQuery>(state, compute_debtors));
  router.get("/creditors", signed_in(), handler<ReportPeriodQuery>(state, compute_creditors));
  router.get("/annual-accounts", signed_in(), handler<ReportPeriodQuery>(state, compute_annual_accounts));
  router.get("/aging", signed_in(), handler<decode::AgingQuery>(state, compute_aging));
  router.get("/comparison", signed_in(), handler<decode::ComparisonQuery>(state, compute_comparison));
  router.get("/monthly-trend", signed_in(), handler<decode::MonthlyTrendQuery>(state, compute_monthly_trend));
  router.get("/liquidity-trend", signed_in(), handler<decode::FiscalYearQuery>(state, compute_liquidity_trend));
  router.get("/missing-bookings", signed_in(), handler<decode::FiscalYearQuery>(state, compute_missing_bookings));
  router.get("/liquidity-forecast", signed_in(),
             handler<decode::LiquidityForecastQuery>(state, compute_liquidity_forecast));
  router.get("/stats", signed_in(), handler<ReportPeriodQuery>(state, compute_report_stats));
  return router;
}

}  // namespace reports
