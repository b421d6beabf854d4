// The staged lines that wait for booking: list, count, dismiss.
#include "bank/handlers.hpp"
#include "bank/requests.hpp"
#include "core/json.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"

namespace bank {

using core::Json;
using core::Result;
using http::AppState;
using http::Request;
using http::Response;

Json text_or_null(const storage::Statement& row, int column) {
  return row.is_null_at(column) ? Json() : Json(row.text_at(column));
}

Result<Response> get_staging(const AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  Json items = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<Json> {
    // A suggested account that the chart lacks (staged when the default was suggested whatever the
    // chart held, or removed from it since) is no suggestion: booking it would be refused.
    auto rows = TRY(c.prepare(
        "SELECT s.id, s.statement_date, s.amount, s.debit_credit, s.description, s.counterparty_name, "
        "s.counterparty_iban, s.bank_account_iban, a.id, s.suggested_relation_id, s.suggested_invoice_ref, "
        "s.imported_at FROM bank_staging_lines s LEFT JOIN ledger_accounts a ON a.company_id = s.company_id "
        "AND a.id = s.suggested_account_id WHERE s.company_id = ?1 AND s.status = 'unbooked' "
        "ORDER BY s.imported_at DESC, s.statement_date DESC, s.id DESC"));
    rows.bind_all(company);
    Json list = Json::array();
    while (TRY(rows.step())) {
      list.push(Json::object({{"id", rows.int64_at(0)},
                              {"date", rows.text_at(1)},
                              {"amount", rows.text_at(2)},
                              {"credit_debit", rows.text_at(3)},
                              {"description", rows.text_at(4)},
                              {"counterparty_name", text_or_null(rows, 5)},
                              {"counterparty_iban", text_or_null(rows, 6)},
                              {"bank_account_iban", text_or_null(rows, 7)},
                              {"suggested_account_id", text_or_null(rows, 8)},
                              {"suggested_relation_id", text_or_null(rows, 9)},
                              {"suggested_invoice_ref", text_or_null(rows, 10)},
                              {"imported_at", rows.text_at(11)}}));
    }
    return list;
  }));
  return Response::json(Json::object({{"items", std::move(items)}}));
}

Result<Response> get_staging_count(const AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  auto count = TRY(state.pool->with_connection([&](storage::Connection& c) {
    return c.query_int("SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = ?1 AND status = 'unbooked'",
                       company);
  }));
  return Response::json(Json::object({{"count", count.value_or(0)}}));
}

Result<Response> post_staging_dismiss(const AppState& state, Request& request) {
  auto body = decode::decode_body<DismissBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  // All the ids of one request change together or not at all.
  const std::int64_t count = TRY(state.pool->transaction([&](storage::Connection& c) -> Result<std::int64_t> {
    std::int64_t changed = 0;
    for (const std::int64_t id : body->ids) {
      // A line dismissed or booked before stays as it is; one that was never staged is refused.
      if (!TRY(c.query_int("SELECT 1 FROM bank_staging_lines WHERE company_id = ?1 AND id = ?2", company, id))) {
        return core::fail(core::DomainError::not_found("BankStagingLine", std::to_string(id)));
      }
      changed += TRY(c.execute(
          "UPDATE bank_staging_lines SET status = 'dismissed' WHERE company_id = ?1 AND id = ?2 AND status = 'unbooked'",
          company, id));
    }
    return changed;
  }));
  return Response::json(Json::object({{"status", "dismissed"}, {"count", count}}));
}

}  // namespace bank
