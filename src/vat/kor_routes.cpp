// The small-business scheme (kleineondernemersregeling): whether it applies, from when and up to
// which yearly turnover, and how far a year's turnover has used up that threshold.
#include <fmt/format.h>

#include <unordered_set>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "http/admit.hpp"
#include "http/audit.hpp"
#include "http/company.hpp"
#include "reports/totals.hpp"
#include "storage/account_totals.hpp"
#include "storage/settings.hpp"
#include "vat/kor.hpp"
#include "vat/requests.hpp"
#include "vat/route_parts.hpp"
#include "vat/routes.hpp"

namespace vat {

using core::Decimal;
using core::DomainError;
using core::Json;
using core::Result;

namespace {

// The posted lines of the year on the company's revenue accounts (8...), summed as decimals,
// never as REAL in SQL: from the account totals of the year's periods where they can stand in for
// the lines, else from every counting line.
Result<reports::DebitCreditSum> year_revenue_sum(storage::Connection& c, std::string_view company_id,
                                                 std::int32_t year) {
  // The period cells are matched by account id, so the ids are collected first. The pattern is the
  // same as in the line query below, so both ways of summing select the same accounts; change them
  // together.
  std::unordered_set<std::string> revenue_accounts;
  {
    auto rows = TRY(c.prepare("SELECT id FROM ledger_accounts WHERE company_id = ?1 AND id LIKE '8%'"));
    rows.bind_all(company_id);
    while (TRY(rows.step())) revenue_accounts.insert(rows.text_at(0));
  }
  reports::DebitCreditSum sum;
  std::string account;
  // The result tells whether the cells could stand in for the lines. The callback passes over
  // accounts that are not revenue, since the cells are not limited to them.
  const bool from_cells = TRY(storage::for_each_period_cell(
      c, company_id, year, year, storage::CountedBookings::Posted, [&](const storage::PeriodCell& cell) {
        account.assign(cell.account_id);
        if (revenue_accounts.contains(account)) sum.add(cell.debit, cell.credit);
      }));
  if (from_cells) return sum;

  // The callback may have added cells before the totals turned out to be unusable. Starting again
  // from zero keeps those amounts from being counted twice.
  sum = {};
  // The year is matched on the booking's fiscal_year, not on its date, so a fiscal year that
  // differs from the calendar year is summed as a whole.
  auto rows = TRY(c.prepare(
      "SELECT tl.debit_credit, COALESCE(tl.base_amount, tl.amount) FROM transaction_lines tl "
      "JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
      "JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
      "WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1 AND la.id LIKE '8%'"));
  rows.bind_all(company_id, year);
  while (TRY(rows.step())) sum.add(rows.text_at(0), rows.text_at(1));
  return sum;
}

}  // namespace

// Computes the figures whether or not the scheme is enabled; the setting only affects the enabled
// flag and the warning level. It writes nothing, and a failed query or calculation ends it with
// that error.
Result<KorStatus> kor_status(storage::Connection& c, std::string_view company_id, std::int32_t year) {
  KorStatus status;
  status.year = year;
  status.enabled = storage::get_setting(c, company_id, "kor_enabled", "false") == "true";
  status.start_date = storage::get_setting(c, company_id, "kor_start_date", "");
  const std::string threshold_text = storage::get_setting(c, company_id, "kor_threshold", "20000.00");
  // A stored threshold that cannot be read as a decimal falls back to the same 20000.00 that
  // applies when the setting is absent.
  status.threshold = Decimal::parse_plain(threshold_text).value_or(*Decimal::parse_plain("20000.00"));

  // The inner TRY passes on a failed query, the outer one a failure reported by the sum itself
  // when it is asked for its result.
  const auto folded = TRY(TRY(year_revenue_sum(c, company_id, year)).result());
  // Revenue is booked on the credit side: credits of 12,500 and debits of 500 make a turnover of
  // 12,000.
  status.ytd_revenue = TRY(folded.credit.sub(folded.debit));

  // Guards the division. With a threshold of zero or less the percentage keeps its initial zero,
  // and the level below becomes "none".
  if (status.threshold.is_positive()) {
    // Scaled to a percentage before dividing: 12,000 * 100 / 20,000 gives 60.0, which is a
    // "notice".
    const Decimal scaled = TRY(status.ytd_revenue.mul(Decimal::from_int(100)));
    status.pct_of_threshold = TRY(scaled.div(status.threshold)).round_dp(1);
  }
  // The levels are tested from high to low, so the first match is the most severe. They use the
  // rounded percentage: a turnover of 15,992 against 20,000 is 79.96, which rounds to 80.0 and
  // already gives "warning".
  if (!status.enabled) {
    status.warning_level = "none";
  } else if (status.pct_of_threshold >= Decimal::from_int(100)) {
    status.warning_level = "exceeded";
  } else if (status.pct_of_threshold >= Decimal::from_int(80)) {
    status.warning_level = "warning";
  } else if (status.pct_of_threshold >= Decimal::from_int(50)) {
    status.warning_level = "notice";
  } else {
    status.warning_level = "none";
  }
  // A turnover of 21,500 against 20,000 leaves -1,500, which is reported as zero.
  const Decimal left = TRY(status.threshold.sub(status.ytd_revenue));
  status.remaining = left.is_positive() ? left : Decimal();
  return status;
}

namespace {

using http::Request;
using http::Response;

// Writes one setting and keeps the description its row had.
Result<void> upsert_setting_keep_description(storage::Connection& c, std::string_view company_id,
                                             std::string_view key, std::string_view value) {
  // REPLACE removes the old row and inserts a new one, which would lose the description. The
  // subselect reads it within the same statement and carries it over; a key that had no row yet
  // gets an empty description.
  TRY(c.execute("INSERT OR REPLACE INTO settings (company_id, key, value, description) VALUES (?1, ?2, ?3, "
                "COALESCE((SELECT description FROM settings WHERE company_id = ?1 AND key = ?2), ''))",
                company_id, key, value));
  return {};
}

Result<Response> get_kor_status(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::YearQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  // Without a year the current one in UTC is used, and kor_status then takes that number as the
  // fiscal year.
  const std::int32_t year = query->year.value_or(core::today_utc().year());
  const auto status = TRY(state.pool->with_connection([&](storage::Connection& c) { return kor_status(c, company, year); }));
  // A start date that was never set goes out as an empty Json value instead of an empty string.
  return Response::json(Json::object({{"enabled", status.enabled},
                                      {"start_date", status.start_date.empty() ? Json() : Json(status.start_date)},
                                      {"threshold", Json::decimal(status.threshold)},
                                      {"year", status.year},
                                      {"ytd_revenue", Json::decimal(status.ytd_revenue)},
                                      {"pct_of_threshold", Json::decimal(status.pct_of_threshold)},
                                      {"remaining", Json::decimal(status.remaining)},
                                      {"warning_level", status.warning_level}}));
}

Result<Response> post_kor_enable(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<EnableBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  // Both defaults apply to each call: enabling again without a date or threshold sets today and
  // 20000.00, and does not keep the values stored earlier.
  const std::string start = body->start_date.value_or(core::today_utc().to_string());
  // Both values are checked before the transaction opens, so a refused request changes no setting.
  // The parsed results are dropped, and the text as it was sent is what gets stored.
  if (!core::Date::parse(start)) return core::fail(DomainError::validation("error.kor.invalid_date"));
  const std::string threshold = body->threshold.value_or("20000.00");
  if (!Decimal::parse_plain(threshold)) return core::fail(DomainError::validation("error.kor.invalid_threshold"));
  // The three keys change together: a status read in between never sees the scheme on with the
  // previous start date and threshold.
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    TRY(upsert_setting_keep_description(c, company, "kor_enabled", "true"));
    TRY(upsert_setting_keep_description(c, company, "kor_start_date", start));
    return upsert_setting_keep_description(c, company, "kor_threshold", threshold);
  }));
  // Written after the transaction, so a change that failed leaves no entry in the audit log.
  http::write_audit_log(*state.pool, company, "kor_enable", "settings", "kor",
                        fmt::format("start={} threshold={}", start, threshold));
  return Response::json(Json::object({{"status", "enabled"}, {"start_date", start}, {"threshold", threshold}}));
}

Result<Response> post_kor_disable(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<DisableBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  // Only the switch is turned off. The start date and threshold stay stored, and the status keeps
  // showing them.
  TRY(state.pool->transaction(
      [&](storage::Connection& c) { return upsert_setting_keep_description(c, company, "kor_enabled", "false"); }));
  // The reason is optional; without one the entry is written with no details. The view points into
  // the body, which outlives the call.
  http::write_audit_log(*state.pool, company, "kor_disable", "settings", "kor",
                        body->reason ? std::optional<std::string_view>(*body->reason) : std::nullopt);
  return Response::json(Json::object({{"status", "disabled"}}));
}

}  // namespace

// Each handler holds its own copy of the shared state, so the returned router can outlive the
// caller's pointer.
http::Router kor_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  // The small-business scheme changes how the company's VAT is declared: a settings change.
  router.get("/status", signed_in(), [state](Request& r) { return get_kor_status(*state, r); });
  // Enabling and disabling share one set of rights, so the two cannot drift apart; reading the
  // status needs only a signed-in user.
  const http::Rights settings = key("admin.settings").body_only().session_only();
  router.post("/enable", settings, [state](Request& r) { return post_kor_enable(*state, r); });
  router.post("/disable", settings, [state](Request& r) { return post_kor_disable(*state, r); });
  return router;
}

}  // namespace vat
