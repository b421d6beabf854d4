// The VAT return's side of the server: which accounts belong in each box (the front end adds the
// boxes up from this mapping and the balances; the server computes no figures of the return),
// and which returns have been filed.
#include <set>
#include <string>

#include "core/json.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "storage/named_records.hpp"
#include "vat/icp.hpp"
#include "vat/requests.hpp"
#include "vat/route_parts.hpp"

namespace vat {

namespace {

using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

// Every box of every company is a few dozen rows at most; the cap only guards the reply.
constexpr int kMappingRowsMax = 100'000;

// The boxes of the Dutch VAT return. A mapping names a box ("1a") or one of a box's two amounts,
// its turnover ("1a-omzet") or its VAT ("1a-btw"), as the front end adds the return up.
constexpr std::string_view kReturnBoxes[] = {"1a", "1b", "1c", "1d", "1e", "2a", "3a", "3b", "3c",
                                             "4a", "4b", "5a", "5b", "5c", "5d", "5e", "5f", "5g"};

bool is_return_box(std::string_view rubriek) {
  for (const std::string_view box : kReturnBoxes) {
    if (!rubriek.starts_with(box)) continue;
    const std::string_view part = rubriek.substr(box.size());
    if (part.empty() || part == "-omzet" || part == "-btw") return true;
  }
  return false;
}

Result<Response> get_ob_mapping(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  Json items = Json::array();
  TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    auto rows = TRY(c.prepare("SELECT rubriek, account_id, description FROM ob_rubriek_mapping "
                              "WHERE company_id = ?1 ORDER BY rubriek, account_id"));
    rows.bind_all(company);
    // Rows come grouped by box; a box's description is that of its first (smallest) account.
    std::string current;
    Json box;
    for (int n = 0; n < kMappingRowsMax && TRY(rows.step()); ++n) {
      std::string rubriek = rows.text_at(0);
      if (box.is_null() || rubriek != current) {
        if (!box.is_null()) items.push(std::move(box));
        current = rubriek;
        box = Json::object({{"rubriek", rubriek}, {"account_ids", Json::array()}, {"description", rows.text_at(2)}});
      }
      box.find("account_ids")->push(rows.text_at(1));
    }
    if (!box.is_null()) items.push(std::move(box));
    return {};
  }));
  return Response::json(Json::object({{"items", std::move(items)}}));
}

Result<Response> post_ob_mapping(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<SaveObMappingBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  if (!is_return_box(body->rubriek)) return core::fail(DomainError::not_found("VatReturnBox", body->rubriek));
  // The box is replaced whole in one transaction, so a reader never sees it half saved; an
  // account listed twice is one account of the box and is stored once.
  const std::string description = body->description.value_or("");
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    TRY(storage::require_named(c, storage::Named::LedgerAccount, company, body->account_ids));
    TRY(c.execute("DELETE FROM ob_rubriek_mapping WHERE company_id = ?1 AND rubriek = ?2", company, body->rubriek));
    std::set<std::string> stored;
    for (const auto& account : body->account_ids) {
      if (!stored.insert(account).second) continue;
      TRY(c.execute("INSERT INTO ob_rubriek_mapping (company_id, rubriek, account_id, description) "
                    "VALUES (?1, ?2, ?3, ?4)",
                    company, body->rubriek, account, description));
    }
    return {};
  }));
  return Response::json(Json::object(
      {{"status", "saved"}, {"rubriek", body->rubriek}, {"accounts", static_cast<std::int64_t>(body->account_ids.size())}}));
}

Result<Response> get_vat_return_status(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::RequiredFiscalYearQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  Json filed = Json::array();
  TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    auto rows = TRY(c.prepare("SELECT period_type, period_number, filed_at, filed_by, reference FROM vat_return_status "
                              "WHERE company_id = ?1 AND fiscal_year = ?2 ORDER BY period_type, period_number"));
    rows.bind_all(company, query->fiscal_year);
    for (int n = 0; n < kMappingRowsMax && TRY(rows.step()); ++n) {
      filed.push(Json::object({{"period_type", rows.text_at(0)},
                               {"period_number", rows.int64_at(1)},
                               {"filed_at", rows.text_at(2)},
                               {"filed_by", rows.is_null_at(3) ? Json() : Json(rows.text_at(3))},
                               {"reference", rows.is_null_at(4) ? Json() : Json(rows.text_at(4))}}));
    }
    return {};
  }));
  return Response::json(Json::object({{"fiscal_year", query->fiscal_year}, {"filed", std::move(filed)}}));
}

// The three period-type words are fixed, since other areas look for them. The number is stored as
// sent: those readers look only for the numbers of real periods.
Result<void> check_period_type(std::string_view type) {
  if (type != "month" && type != "quarter" && type != "year") {
    return core::fail(DomainError::validation("error.invalid_period_type"));
  }
  return {};
}

Result<Response> post_vat_return_status(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<MarkFiledBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  TRY(check_period_type(body->period_type));
  const std::string company = TRY(http::admit(state, request, body->company_id));
  const auto filer = http::session_user(request);
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    TRY(c.execute("INSERT OR REPLACE INTO vat_return_status (company_id, fiscal_year, period_type, period_number, "
                  "filed_at, filed_by, reference) VALUES (?1, ?2, ?3, ?4, datetime('now'), ?5, ?6)",
                  company, body->fiscal_year, body->period_type, body->period_number, filer, body->reference));
    return {};
  }));
  return Response::json(Json::object({{"status", "filed"}}));
}

Result<Response> delete_vat_return_status(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::ReturnPeriodQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    TRY(c.execute("DELETE FROM vat_return_status WHERE company_id = ?1 AND fiscal_year = ?2 AND period_type = ?3 "
                  "AND period_number = ?4",
                  company, query->fiscal_year, query->period_type, query->period_number));
    return {};
  }));
  return Response::json(Json::object({{"status", "unmarked"}}));
}

Result<Json> icp_listing(const http::AppState& state, Request& request,
                         const decode::Decoded<decode::IcpQuery>& query) {
  const std::string company = http::target_company(request);
  return state.pool->with_connection(
      [&](storage::Connection& c) { return build_icp_listing(c, company, query->year, query->quarter); });
}

Result<Response> get_icp(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::IcpQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  return Response::json(TRY(icp_listing(state, request, query)));
}

Result<Response> get_icp_csv(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::IcpQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const Json listing = TRY(icp_listing(state, request, query));
  return Response::bytes(icp_csv(listing), "text/csv; charset=utf-8", icp_csv_file_name(listing));
}

}  // namespace

void add_icp_routes(http::Router& router, const std::shared_ptr<const http::AppState>& state) {
  router.get("/icp", http::rights::signed_in(), [state](Request& r) { return get_icp(*state, r); });
  router.get("/icp/csv", http::rights::signed_in(), [state](Request& r) { return get_icp_csv(*state, r); });
}

void add_return_routes(http::Router& router, const std::shared_ptr<const http::AppState>& state) {
  using namespace http::rights;
  router.get("/ob-mapping", signed_in(), [state](Request& r) { return get_ob_mapping(*state, r); });
  router.post("/ob-mapping", key("ledger.manage").body_only(),
              [state](Request& r) { return post_ob_mapping(*state, r); });
  router.get("/return-status", signed_in(), [state](Request& r) { return get_vat_return_status(*state, r); });
  // Marking a return as filed is a change of the books' state.
  router.post("/return-status", key("booking.update").body_only(),
              [state](Request& r) { return post_vat_return_status(*state, r); });
  router.del("/return-status", key("booking.update"),
             [state](Request& r) { return delete_vat_return_status(*state, r); });
}

}  // namespace vat
