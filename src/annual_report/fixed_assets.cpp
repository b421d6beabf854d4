// The fixed-asset register: one row per tangible asset with its price, depreciation method and
// years, residual value, accounts and disposal date. It checks and stores; depreciation is
// computed elsewhere from what it holds.
#include <fmt/format.h>

#include "annual_report/figures_common.hpp"
#include "annual_report/figures_handlers.hpp"
#include "annual_report/frame.hpp"
#include "annual_report/requests.hpp"
#include "core/uuid.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "http/company.hpp"
#include "http/admit.hpp"
#include "storage/named_records.hpp"

namespace annual_report {

using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

namespace {

Result<void> parse_depreciation_method(std::string_view method) {
  if (method == "linear" || method == "none") return {};
  return core::fail(DomainError::validation(
      fmt::format("Invalid depreciation_method '{}' (must be 'linear' or 'none')", method)));
}

DomainError description_required() { return DomainError::validation("description is required"); }
DomainError years_too_low() { return DomainError::validation("depreciation_years must be >= 1"); }

Json fixed_asset_json(const storage::Statement& row) {
  const auto optional = [&](int column) -> Json {
    return row.is_null_at(column) ? Json() : Json(row.text_at(column));
  };
  return Json::object({{"id", row.text_at(0)},
                       {"company_id", row.text_at(1)},
                       {"description", row.text_at(2)},
                       {"category", optional(3)},
                       {"purchase_date", row.text_at(4)},
                       {"purchase_price", row.text_at(5)},
                       {"depreciation_method", row.text_at(6)},
                       {"depreciation_years", row.int64_at(7)},
                       {"asset_account_id", optional(8)},
                       {"accumulated_depreciation_account_id", optional(9)},
                       {"expense_account_id", optional(10)},
                       {"disposed_date", optional(11)},
                       {"residual_value", row.text_at(12)},
                       {"notes", optional(13)}});
}

}  // namespace

HandlerResult get_annual_report_fixed_assets(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<FixedAssetListQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  if (query->year) TRY(check_year(*query->year));
  const std::string company = http::target_company(request);
  auto list = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<Json> {
    std::string sql =
        "SELECT id, company_id, description, category, purchase_date, purchase_price, depreciation_method, "
        "depreciation_years, asset_account_id, accumulated_depreciation_account_id, expense_account_id, "
        "disposed_date, residual_value, notes FROM fixed_assets WHERE company_id = ?1";
    int next = 2;
    if (query->category) sql += fmt::format(" AND category = ?{}", next++);
    if (query->year) sql += fmt::format(" AND purchase_date <= ?{} AND (disposed_date IS NULL OR disposed_date >= ?{})",
                                        next, next + 1);
    sql += " ORDER BY purchase_date, description";
    auto rows = TRY(c.prepare(sql));
    rows.bind(1, company);
    int index = 2;
    if (query->category) rows.bind(index++, *query->category);
    if (query->year) {
      rows.bind(index++, fmt::format("{:04}-12-31", *query->year));
      rows.bind(index++, fmt::format("{:04}-01-01", *query->year));
    }
    Json items = Json::array();
    while (TRY(rows.step())) items.push(fixed_asset_json(rows));
    return items;
  }));
  return Response::json(list);
}

namespace {

// The three accounts a body names for an asset are the company's own.
template <class Body>
Result<void> require_asset_accounts(storage::Connection& c, const std::string& company, const Body& body) {
  for (const auto* account :
       {&body.asset_account_id, &body.accumulated_depreciation_account_id, &body.expense_account_id}) {
    TRY(storage::require_named(c, storage::Named::LedgerAccount, company, *account));
  }
  return {};
}

}  // namespace

HandlerResult post_annual_report_fixed_asset(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<CreateFixedAssetBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  if (is_blank_text(body->description)) return core::fail(description_required());
  const core::Date purchase = TRY(parse_date_field(body->purchase_date));
  TRY(parse_decimal_field(body->purchase_price, "purchase_price"));
  const std::string method = body->depreciation_method.value_or("linear");
  TRY(parse_depreciation_method(method));
  const std::int64_t years = body->depreciation_years.value_or(5);
  if (years < 1) return core::fail(years_too_low());
  const std::string residual = body->residual_value.value_or("0");
  TRY(parse_decimal_field(residual, "residual_value"));
  if (body->disposed_date) TRY(parse_date_field(*body->disposed_date));
  const std::string id = TRY(core::new_uuid_v4());

  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    TRY(require_asset_accounts(c, company, *body));
    TRY(c.execute("INSERT INTO fixed_assets (id, company_id, description, category, purchase_date, purchase_price, "
                  "depreciation_method, depreciation_years, asset_account_id, accumulated_depreciation_account_id, "
                  "expense_account_id, disposed_date, residual_value, notes) "
                  "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14)",
                  id, company, body->description, body->category, purchase.to_string(), body->purchase_price, method,
                  years, body->asset_account_id, body->accumulated_depreciation_account_id, body->expense_account_id,
                  body->disposed_date, residual, body->notes));
    return {};
  }));
  return Response::json(Json::object({{"status", "created"}, {"id", id}}));
}

HandlerResult put_annual_report_fixed_asset_update(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<UpdateFixedAssetBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));

  // Read, merge and write in one transaction: a change made in between is not silently
  // overwritten, and a row deleted in between is reported as missing.
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    auto row = TRY(c.prepare(
        "SELECT description, category, purchase_date, purchase_price, depreciation_method, depreciation_years, "
        "asset_account_id, accumulated_depreciation_account_id, expense_account_id, disposed_date, residual_value, "
        "notes FROM fixed_assets WHERE id = ?1 AND company_id = ?2"));
    row.bind_all(body->id, company);
    if (!TRY(row.step())) return core::fail(DomainError::not_found("FixedAsset", body->id));
    TRY(require_asset_accounts(c, company, *body));
    const auto stored = [&](int column) -> std::optional<std::string> {
      return row.is_null_at(column) ? std::nullopt : std::optional<std::string>(row.text_at(column));
    };
    const std::string description = body->description.value_or(row.text_at(0));
    if (is_blank_text(description)) return core::fail(description_required());
    const auto category = body->category ? body->category : stored(1);
    std::string purchase_date = row.text_at(2);
    if (body->purchase_date) {
      // Stored in the canonical form, whatever leading zeros the client left out.
      purchase_date = TRY(parse_date_field(*body->purchase_date)).to_string();
    }
    std::string price = row.text_at(3);
    if (body->purchase_price) {
      TRY(parse_decimal_field(*body->purchase_price, "purchase_price"));
      price = *body->purchase_price;
    }
    std::string method = row.text_at(4);
    if (body->depreciation_method) {
      TRY(parse_depreciation_method(*body->depreciation_method));
      method = *body->depreciation_method;
    }
    const std::int64_t years = body->depreciation_years.value_or(row.int64_at(5));
    if (years < 1) return core::fail(years_too_low());
    const auto asset_account = body->asset_account_id ? body->asset_account_id : stored(6);
    const auto accumulated_account =
        body->accumulated_depreciation_account_id ? body->accumulated_depreciation_account_id : stored(7);
    const auto expense_account = body->expense_account_id ? body->expense_account_id : stored(8);
    std::optional<std::string> disposed = stored(9);
    if (body->disposed_date) {
      if (body->disposed_date->empty()) {
        disposed.reset();
      } else {
        disposed = TRY(parse_date_field(*body->disposed_date)).to_string();
      }
    }
    std::string residual = row.text_at(10);
    if (body->residual_value) {
      TRY(parse_decimal_field(*body->residual_value, "residual_value"));
      residual = *body->residual_value;
    }
    const auto notes = body->notes ? body->notes : stored(11);
    TRY(c.execute("UPDATE fixed_assets SET description = ?1, category = ?2, purchase_date = ?3, purchase_price = ?4, "
                  "depreciation_method = ?5, depreciation_years = ?6, asset_account_id = ?7, "
                  "accumulated_depreciation_account_id = ?8, expense_account_id = ?9, disposed_date = ?10, "
                  "residual_value = ?11, notes = ?12 WHERE id = ?13 AND company_id = ?14",
                  description, category, purchase_date, price, method, years, asset_account, accumulated_account,
                  expense_account, disposed, residual, notes, body->id, company));
    return {};
  }));
  return Response::json(Json::object({{"status", "updated"}, {"id", body->id}}));
}

HandlerResult delete_annual_report_fixed_asset(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::RequiredTextIdQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const std::int64_t removed = TRY(state.pool->transaction([&](storage::Connection& c) -> Result<std::int64_t> {
    return c.execute("DELETE FROM fixed_assets WHERE id = ?1 AND company_id = ?2", query->id, company);
  }));
  if (removed == 0) return core::fail(DomainError::not_found("FixedAsset", query->id));
  return Response::json(Json::object({{"status", "deleted"}}));
}

}  // namespace annual_report
