// Which ledger account lies under which section. Within one company an account lies under at
// most one section (a unique index holds it), so no account counts twice in the report: both
// placing routes take the account out of the company's other sections before they write.
#include <fmt/format.h>

#include "annual_report/frame.hpp"
#include "annual_report/handlers.hpp"
#include "annual_report/placements.hpp"
#include "annual_report/requests.hpp"
#include "core/json.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "http/company.hpp"
#include "storage/db.hpp"
#include "storage/named_records.hpp"
#include "http/admit.hpp"

namespace annual_report {

using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

namespace {

constexpr std::string_view kUpsertPlacement =
    "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id, sub_label, sort_order) "
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(section_id, account_id) DO UPDATE SET "
    "sub_label = excluded.sub_label, sort_order = excluded.sort_order";

Result<bool> section_of_company(storage::Connection& c, std::int64_t section_id, std::string_view company) {
  auto found = TRY(c.query_int("SELECT id FROM annual_report_sections WHERE id = ?1 AND company_id = ?2", section_id,
                               company));
  return found.has_value();
}

}  // namespace

Result<void> place_account(storage::Connection& c, const Placement& placement, bool keep_in_target) {
  if (keep_in_target) {
    TRY(c.execute("DELETE FROM annual_report_section_accounts WHERE company_id = ?1 AND account_id = ?2 AND "
                  "section_id <> ?3",
                  placement.company_id, placement.account_id, placement.section_id));
  } else {
    TRY(c.execute("DELETE FROM annual_report_section_accounts WHERE company_id = ?1 AND account_id = ?2",
                  placement.company_id, placement.account_id));
  }
  TRY(c.execute(kUpsertPlacement, placement.section_id, placement.company_id, placement.account_id,
                placement.sub_label, placement.sort_order));
  return {};
}

HandlerResult get_section_accounts(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<SectionAccountsQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);

  auto list = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<Json> {
    auto rows = TRY(c.prepare(
        "SELECT section_id, company_id, account_id, sub_label, sort_order FROM annual_report_section_accounts "
        "WHERE section_id = ?1 AND company_id = ?2 ORDER BY sort_order, account_id"));
    rows.bind_all(query->section_id, company);
    Json items = Json::array();
    while (TRY(rows.step())) {
      items.push(Json::object({{"section_id", TRY(rows.int64("section_id"))},
                               {"company_id", TRY(rows.text("company_id"))},
                               {"account_id", TRY(rows.text("account_id"))},
                               {"sub_label", rows.optional_text("sub_label")},
                               {"sort_order", TRY(rows.int64("sort_order"))}}));
    }
    return items;
  }));
  return Response::json(list);
}

HandlerResult post_section_account(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<AddSectionAccountBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  if (is_blank_text(body->account_id)) return core::fail(DomainError::validation("account_id is required"));

  const Placement placement{body->section_id, company, body->account_id, body->sub_label,
                            body->sort_order.value_or(0)};
  // The section check shares the transaction with the write, so a section deleted meanwhile
  // cannot take a placement that points nowhere.
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    if (!TRY(section_of_company(c, placement.section_id, company))) {
      return core::fail(DomainError::not_found("AnnualReportSection", std::to_string(placement.section_id)));
    }
    TRY(storage::require_named(c, storage::Named::LedgerAccount, company, placement.account_id));
    return place_account(c, placement, true);
  }));
  return Response::json(
      Json::object({{"status", "added"}, {"section_id", body->section_id}, {"account_id", body->account_id}}));
}

HandlerResult delete_section_account(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<SectionAccountQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);

  const std::int64_t removed = TRY(state.pool->write([&](storage::Connection& c) {
    return c.execute(
        "DELETE FROM annual_report_section_accounts WHERE section_id = ?1 AND account_id = ?2 AND company_id = ?3",
        query->section_id, query->account_id, company);
  }));
  if (removed == 0) {
    return core::fail(DomainError::not_found("AnnualReportSectionAccount",
                                             fmt::format("{}/{}", query->section_id, query->account_id)));
  }
  return Response::json(Json::object({{"status", "removed"}}));
}

HandlerResult post_section_accounts_bulk(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<BulkMappingBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  // Every company an item names passes the same checks before anything is written.
  std::vector<std::string> item_companies;
  item_companies.reserve(body->mappings.size());
  for (const auto& item : body->mappings) {
    if (!item.company_id) {
      item_companies.push_back(company);
      continue;
    }
    const std::string item_company = TRY(http::require_company(state, request, *item.company_id));
    TRY(http::require_key(state, request, item_company, {"ledger.manage"}));
    item_companies.push_back(item_company);
  }
  for (const auto& item : body->mappings) {
    if (is_blank_text(item.account_id)) return core::fail(DomainError::validation("account_id is required"));
  }

  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    for (std::size_t i = 0; i < body->mappings.size(); ++i) {
      const auto& item = body->mappings[i];
      if (!TRY(section_of_company(c, item.section_id, item_companies[i]))) {
        return core::fail(DomainError::not_found("AnnualReportSection", std::to_string(item.section_id)));
      }
      TRY(storage::require_named(c, storage::Named::LedgerAccount, item_companies[i], item.account_id));
      TRY(place_account(c, {item.section_id, item_companies[i], item.account_id, item.sub_label,
                            item.sort_order.value_or(0)},
                        false));
    }
    return {};
  }));
  return Response::json(
      Json::object({{"status", "applied"}, {"count", static_cast<std::int64_t>(body->mappings.size())}}));
}

}  // namespace annual_report
