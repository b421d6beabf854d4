// VAT codes and their rate periods: list, create, change, delete, and the rate of a code on a day.
#include <string>

#include "core/json.hpp"
#include "decode/json_write.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "storage/named_records.hpp"
#include "storage/repositories.hpp"
#include "vat/rates.hpp"
#include "vat/requests.hpp"
#include "vat/route_parts.hpp"

namespace vat {

namespace {

using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

// Codes, rates and the box mapping are master data of the books.
constexpr std::string_view kManage = "ledger.manage";

// The accounts a code puts its VAT on are the company's own.
Result<void> require_vat_accounts(storage::Connection& c, const storage::VatCode& code) {
  // The checks run in this order and the first failure is returned, so when both accounts are
  // wrong the caller hears of the to-pay account only.
  TRY(storage::require_named(c, storage::Named::LedgerAccount, code.company_id, code.to_pay_account_id));
  return storage::require_named(c, storage::Named::LedgerAccount, code.company_id, code.to_claim_account_id);
}

// The reply is a bare JSON array, unlike the list of rates, which wraps its rows in an "items"
// object. A company without codes gets an empty array.
Result<Response> get_vat_codes(const http::AppState& state, Request& request) {
  // The decoded query serves only to refuse a malformed one; the company itself is taken from the
  // request by target_company.
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  auto codes = TRY(state.pool->with_connection(
      [&](storage::Connection& c) { return storage::list_vat_codes(c, company); }));
  Json list = Json::array();
  for (const auto& code : codes) list.push(decode::to_json(code));
  return Response::json(list);
}

Result<Response> post_vat_code(const http::AppState& state, Request& request) {
  auto code = decode::decode_body<storage::VatCode>(request.header("content-type"), request.body);
  if (!code) return http::rejection_response(code.error());
  // The company that admit returns replaces the one in the body. This must come before the
  // transaction, because the lookup, the account check and the insert all read company_id from the
  // code.
  code->company_id = TRY(http::admit(state, request, code->company_id));
  // An existing id is a conflict of the caller's making, answered as such (as ledger ids are),
  // not as a failure of the server.
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    // The lookup comes before the account check, so a taken id with wrong accounts is answered as
    // a conflict. It shares the transaction with the insert, so both work on the same connection.
    if (TRY(storage::find_vat_code(c, code->company_id, code->id))) {
      return core::fail(DomainError::already_exists("VatCode", code->id));
    }
    TRY(require_vat_accounts(c, *code));
    return storage::insert_vat_code(c, *code);
  }));
  return Response::json(Json::object({{"status", "created"}, {"id", code->id}}));
}

// The code to change is picked by the id in the body, so this route cannot rename a code: an id
// the company lacks answers not found, and the id of another code changes that other code.
Result<Response> put_vat_code_update(const http::AppState& state, Request& request) {
  auto code = decode::decode_body<storage::VatCode>(request.header("content-type"), request.body);
  if (!code) return http::rejection_response(code.error());
  code->company_id = TRY(http::admit(state, request, code->company_id));
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    if (!TRY(storage::find_vat_code(c, code->company_id, code->id))) {
      return core::fail(DomainError::not_found("VatCode", code->id));
    }
    // The accounts are checked again on every update, because the body carries them anew and may
    // name others than the stored code has.
    TRY(require_vat_accounts(c, *code));
    return storage::update_vat_code(c, *code);
  }));
  return Response::json(Json::object({{"status", "updated"}}));
}

Result<Response> delete_vat_code(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::TextIdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  // A request without an id goes on with an empty one and is left to the lookup below, which
  // answers not found when no such code exists.
  const std::string id = query->id.value_or("");
  // The code's rate periods go with it (the foreign key cascades).
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    // The lookup is what turns an unknown id into a not-found answer that names it; the removal is
    // reached only for a code the company has.
    if (!TRY(storage::find_vat_code(c, company, id))) return core::fail(DomainError::not_found("VatCode", id));
    return storage::remove_vat_code(c, company, id);
  }));
  return Response::json(Json::object({{"status", "deleted"}}));
}

// Reads the columns by position, so it depends on the order of the SELECT in get_vat_rates: a
// column added or moved there must be moved here too. The rate goes out as text, not as a JSON
// number, which keeps its decimals as they were read.
Json rate_period_json(const storage::Statement& row) {
  return Json::object({{"id", row.int64_at(0)},
                       {"company_id", row.text_at(1)},
                       {"vat_code_id", row.text_at(2)},
                       {"rate", row.text_at(3)},
                       {"valid_from", row.text_at(4)},
                       {"valid_to", row.is_null_at(5) ? Json() : Json(row.text_at(5))},
                       {"description", row.is_null_at(6) ? Json() : Json(row.text_at(6))}});
}

Result<Response> get_vat_rates(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::VatRatesQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  // A company keeps a handful of codes with a few periods each; the cap only guards the reply.
  constexpr int kPeriodsMax = 100'000;
  Json items = Json::array();
  TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    // One statement serves both forms of the list: ?2 is a switch that turns the filter on ?3 off
    // when it is 0. Within a code the period with the latest valid_from comes first.
    auto rows = TRY(c.prepare(
        "SELECT id, company_id, vat_code_id, rate, valid_from, valid_to, description FROM vat_rate_periods "
        "WHERE company_id = ?1 AND (?2 = 0 OR vat_code_id = ?3) ORDER BY vat_code_id, valid_from DESC"));
    // Without a code the values are (company, 0, "") and all codes of the company match; with code
    // "H" they are (company, 1, "H") and only its periods do.
    rows.bind_all(company, query->vat_code_id ? 1 : 0, query->vat_code_id.value_or(""));
    // The count is tested before the step, so no row past the cap is fetched.
    for (int n = 0; n < kPeriodsMax && TRY(rows.step()); ++n) items.push(rate_period_json(rows));
    return {};
  }));
  return Response::json(Json::object({{"items", std::move(items)}}));
}

Result<Response> post_vat_rate(const http::AppState& state, Request& request) {
  auto period = decode::decode_body<VatRatePeriod>(request.header("content-type"), request.body);
  if (!period) return http::rejection_response(period.error());
  period->company_id = TRY(http::admit(state, request, period->company_id));
  // A period of a code the company lacks is the caller's mistake: 404 names the code, where the
  // foreign key alone would answer a bare storage failure.
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    if (!TRY(storage::find_vat_code(c, period->company_id, period->vat_code_id))) {
      return core::fail(DomainError::not_found("VatCode", period->vat_code_id));
    }
    // The insert names no id, so the database assigns one, and the reply does not carry it: a
    // client that wants to delete the period later finds its id in the list of rates.
    TRY(c.execute("INSERT INTO vat_rate_periods (company_id, vat_code_id, rate, valid_from, valid_to, description) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                  period->company_id, period->vat_code_id, period->rate, period->valid_from, period->valid_to,
                  period->description));
    return {};
  }));
  return Response::json(Json::object({{"status", "saved"}}));
}

Result<Response> delete_vat_rate(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<RateDeleteQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  // Only a period of the addressed company: an id of another company's period deletes nothing.
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    // A request without an id looks for period 0.
    const std::int64_t id = query->id.value_or(0);
    // No lookup comes first, unlike when a code is deleted: require_changed judges the outcome of
    // the DELETE itself, and the type and id are passed along for its error.
    return storage::require_changed(
        TRY(c.execute("DELETE FROM vat_rate_periods WHERE company_id = ?1 AND id = ?2", company, id)), "VatRatePeriod",
        std::to_string(id));
  }));
  return Response::json(Json::object({{"status", "deleted"}}));
}

Result<Response> get_effective_vat_rate(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::EffectiveRateQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  auto found = TRY(state.pool->with_connection([&](storage::Connection& c) {
    return effective_rate(c, company, query->vat_code_id, query->date);
  }));
  // An empty result is answered as a missing code, whatever day was asked for.
  if (!found) return core::fail(DomainError::not_found("VatCode", query->vat_code_id));
  // The valid_to key is added afterwards because it has three forms: left out for the fallback, an
  // empty Json for a period without an end, and the date for a period that has one.
  Json reply = Json::object({{"vat_code_id", query->vat_code_id},
                             {"date", query->date},
                             {"rate", found->rate},
                             {"valid_from", found->valid_from}});
  // The fallback answers no end: the code's own rate has none.
  if (!found->fallback) reply.set("valid_to", found->valid_to ? Json(*found->valid_to) : Json());
  return Response::json(reply);
}

}  // namespace

// Reading asks only for a signed-in user, changing asks for the manage right. The two deletes go
// without body_only, as they take their id from the query and read no body.
void add_code_routes(http::Router& router, const std::shared_ptr<const http::AppState>& state) {
  using namespace http::rights;
  const http::Rights manage = key(kManage);
  // Each handler captures its own copy of the shared pointer, so the state lives at least as long
  // as the routes that use it.
  router.get("/codes", signed_in(), [state](Request& r) { return get_vat_codes(*state, r); });
  router.post("/codes", manage.body_only(), [state](Request& r) { return post_vat_code(*state, r); });
  router.put("/codes/update", manage.body_only(), [state](Request& r) { return put_vat_code_update(*state, r); });
  router.del("/codes/delete", manage, [state](Request& r) { return delete_vat_code(*state, r); });
  router.get("/rates", signed_in(), [state](Request& r) { return get_vat_rates(*state, r); });
  router.post("/rates", manage.body_only(), [state](Request& r) { return post_vat_rate(*state, r); });
  router.del("/rates/delete", manage, [state](Request& r) { return delete_vat_rate(*state, r); });
  router.get("/rates/effective", signed_in(), [state](Request& r) { return get_effective_vat_rate(*state, r); });
}

}  // namespace vat
