/*
 * Serves the year-end routes: a POST that closes a fiscal year, a GET that lists how each booked
 * year stands, and two checklist routes handed on to their own handlers. The close goes from path
 * year to query, company and rights before close_year touches the books, and its outcome feeds
 * both the audit row and the reply. The status read changes nothing and works out its figures anew
 * on each call. The handlers keep no state of their own; what they share is the application state
 * with its connection pool.
 */
#include "yearend/routes.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/json.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "http/admit.hpp"
#include "http/audit.hpp"
#include "http/company.hpp"
#include "storage/repositories.hpp"
#include "storage/settings.hpp"
#include "yearend/checklist.hpp"
#include "yearend/close.hpp"
#include "yearend/path.hpp"

namespace yearend {

using core::Json;
using core::Result;
using http::Request;
using http::Response;

// A missing parameter is parsed as empty text. On failure the caller gets a finished 400 response
// in plain text, the parser's message at its end, and can return it as it is.
std::expected<std::int32_t, Response> path_year(const Request& request) {
  const std::string_view text = request.param("year").value_or("");
  std::int64_t year = 0;
  std::string message;
  if (!decode::detail::parse_query_signed(text, std::numeric_limits<std::int32_t>::min(),
                                          std::numeric_limits<std::int32_t>::max(), year, message)) {
    return std::unexpected(Response::text(400, "Invalid URL: Cannot parse `year` from the path: " + message));
  }
  // The parser was given the 32-bit limits, so narrowing the 64-bit value loses nothing.
  return static_cast<std::int32_t>(year);
}

namespace {

std::string_view flag(bool value) { return value ? "true" : "false"; }

// Year and query are read before the rights check, so a malformed request is answered as such
// whatever the caller may do. The company must be known first, because the key is required within
// that company.
Result<Response> post_yearend_close(const http::AppState& state, Request& request) {
  auto year = path_year(request);
  if (!year) return std::move(year.error());
  auto query = decode::decode_query<decode::YearCloseQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  TRY(http::require_key(state, request, company, {"booking.update"}));

  // A refused close returns from here, so neither the audit row nor the success reply below is
  // made for it.
  const CloseOutcome outcome = TRY(close_year(
      *state.pool, {company, *year, query->result_account_id, query->capital_account_id, query->skip_opening_balance}));
  // One reused entry is enough to count as a rerun: with the memo reused but the opening balance
  // booked anew, the status is still "already_closed", and the two flags tell which part was
  // reused.
  const bool rerun = outcome.reused_memo || outcome.reused_opening;
  http::write_audit_log(*state.pool, company, rerun ? "year_close_rerun" : "year_close", "fiscal_year",
                        std::to_string(*year),
                        fmt::format("Result: {}; memo-reused: {}; opening-reused: {}", outcome.net_result.to_string(),
                                    flag(outcome.reused_memo), flag(outcome.reused_opening)));
  // The year is widened before adding 1, so 2147483647 gives 2147483648 instead of overflowing.
  return Response::json(Json::object({{"status", rerun ? "already_closed" : "closed"},
                                      {"year", *year},
                                      {"reused_memo", outcome.reused_memo},
                                      {"reused_opening", outcome.reused_opening},
                                      {"net_result", outcome.net_result.to_string()},
                                      {"result_booking_id", outcome.result_booking_id},
                                      {"next_year", static_cast<std::int64_t>(*year) + 1},
                                      {"opening_balance_generated", outcome.opening_balance_generated}}));
}

// Years come from the transactions, so a year that has periods but no bookings is not listed. Each
// listed year costs several further queries.
Result<Response> get_yearend_status(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);

  // One pooled connection for the whole read.
  return state.pool->with_connection([&](storage::Connection& c) -> Result<Response> {
    const std::string memo_journal = storage::get_setting(c, company, "memo_journal", "MEMO");
    std::vector<std::int32_t> years;
    {
      // The block ends the statement before the per-year queries run on the same connection.
      auto list = TRY(c.prepare("SELECT DISTINCT fiscal_year FROM transactions WHERE company_id = ?1 ORDER BY fiscal_year"));
      list.bind_all(company);
      while (TRY(list.step())) years.push_back(static_cast<std::int32_t>(list.int64_at(0)));
    }
    Json items = Json::array();
    for (const std::int32_t year : years) {
      const auto [open, closed] = TRY(storage::count_periods_by_status(c, company, year));
      // The result before its closing entry, the figure the close reported.
      const auto closing = TRY(find_closing_entry(c, company, year, memo_journal));
      const auto result = TRY(year_result(c, company, year, closing));
      // A year with bookings but no periods counts 0 open and 0 closed; the second condition keeps
      // it from showing as closed.
      items.push(Json::object({{"year", year},
                               {"open_periods", open},
                               {"closed_periods", closed},
                               {"is_closed", open == 0 && closed > 0},
                               {"net_result", result.to_string()}}));
    }
    return Response::json(Json::object({{"years", std::move(items)}}));
  });
}

}  // namespace

// Each handler captures the shared pointer by value, so the state lives as long as the routes that
// use it.
http::Router yearend_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  // A close books and rewrites the books of a whole year: booking.update as well (the handler).
  router.post("/:year/close", key("booking.create"), [state](Request& r) { return post_yearend_close(*state, r); });
  router.get("/status", signed_in(), [state](Request& r) { return get_yearend_status(*state, r); });
  router.get("/:year/checklist", signed_in(), [state](Request& r) { return get_yearend_checklist(*state, r); });
  // Ticking a step is the reviewer's work.
  router.put("/:year/checklist/:step_key", key("booking.review").body_only(),
             [state](Request& r) { return put_yearend_checklist_step(*state, r); });
  return router;
}

}  // namespace yearend
