// Fiscal periods: list a year's periods, create them, close one.
#include <fmt/format.h>

#include "core/json.hpp"
#include "decode/query.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "http/shared_records.hpp"
#include "journal/period_close.hpp"
#include "journal/requests.hpp"
#include "journal/routes.hpp"
#include "storage/fiscal_periods.hpp"
#include "storage/repositories.hpp"
#include "storage/settings.hpp"

namespace journal {

namespace {

using core::Json;
using core::Result;
using http::AppState;
using http::Request;
using http::Response;

// Listing and creating without a year mean the fixed year 2025, whatever the current date: clients
// that rely on the default keep getting the same year.
constexpr std::int32_t kDefaultYear = 2025;

// Lists the periods of one year for the target company. With year=2024 that year is listed,
// without a year 2025. When the storage call yields no periods the reply is an empty array, not an
// error.
Result<Response> get_periods(const AppState& state, Request& request) {
  auto query = decode::decode_query<PeriodsQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const std::int32_t year = query->year.value_or(kDefaultYear);
  auto periods = TRY(state.pool->with_connection(
      [&](storage::Connection& c) { return storage::list_fiscal_periods(c, company, year); }));
  Json::Array items;
  items.reserve(periods.size());
  for (const auto& period : periods) items.push_back(decode::to_json(period));
  return Response::json(Json(std::move(items)));
}

Result<Response> post_periods(const AppState& state, Request& request) {
  auto query = decode::decode_query<PeriodsQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const std::int32_t year = query->year.value_or(kDefaultYear);
  // All twelve or none: a year is never left half created.
  TRY(state.pool->transaction(
      [&](storage::Connection& c) { return storage::create_fiscal_periods(c, company, year); }));
  // The reply names the year actually used, so a client that sent none can see that 2025 was
  // created.
  return Response::json(Json::object({{"status", "created"}, {"year", year}}));
}

// Closes the period in a transaction first, then tries the optional mail and alert. Their results
// are only texts in the reply, so a failure in either still answers "closed".
Result<Response> post_period_close(const AppState& state, Request& request) {
  auto query = decode::decode_query<PeriodCloseQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const std::int32_t year = query->year;
  const std::uint8_t period = query->period;
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    // Checked in the same transaction as the close, so an unknown period gives a not-found error
    // naming year and period, such as "2025/13", and neither mail nor alert is tried.
    if (!TRY(storage::find_fiscal_period(c, company, year, period))) {
      return core::fail(core::DomainError::not_found("FiscalPeriod", fmt::format("{}/{}", year, period)));
    }
    return storage::close_fiscal_period(c, company, year, period);
  }));

  // Only a month of the year has a month's figures to mail.
  const bool is_month = period >= 1 && period <= 12;
  std::optional<std::string> email_status;
  // The month test stands first, so for period 13 the setting is not even read. Only the exact
  // text "true" switches the mail on; "false" is the fallback passed for a company without the
  // setting.
  if (is_month && storage::get_setting(*state.pool, company, "email_on_period_close", "false") == "true") {
    email_status = mail_period_profit_and_loss(*state.pool, company, year, period);
  }
  std::optional<std::string> budget_alert_status;
  // Independent of the mail above: a failed mail does not keep the alert from being tried.
  if (is_month && storage::get_setting(*state.pool, company, "budget_alert_enabled", "false") == "true") {
    budget_alert_status = alert_budget_overrun(*state.pool, company, year, period);
  }
  // The two status values stay empty when their step was not attempted. The period is widened
  // because uint8_t is a character type in C++, and the reply should carry a number.
  return Response::json(Json::object({{"status", "closed"},
                                      {"year", year},
                                      {"period", static_cast<std::uint32_t>(period)},
                                      {"email_status", email_status},
                                      {"budget_alert_status", budget_alert_status}}));
}

}  // namespace

http::Router periods_router(std::shared_ptr<const AppState> state) {
  http::Router router;
  using namespace http::rights;
  router.get("/", signed_in(), [state](Request& request) { return get_periods(*state, request); });
  router.post("/", key("booking.update"), [state](Request& request) { return post_periods(*state, request); });
  // A closed period cannot be reopened: closing is a change of the books.
  router.post("/close", key("booking.update"),
              [state](Request& request) { return post_period_close(*state, request); });
  return router;
}

}  // namespace journal
