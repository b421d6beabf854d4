#include "approvals/views.hpp"

#include <map>
#include <optional>
#include <string>

#include "core/decimal.hpp"
#include "core/text.hpp"
#include "core/json.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "http/access.hpp"
#include "http/company.hpp"
#include "storage/settings.hpp"

namespace approvals {

namespace {

using core::Json;
using core::Result;
using http::Request;
using http::Response;

// The requests a user may decide: pending, in the company, for a group the user belongs to there.
constexpr std::string_view kDecidable =
    "ar.company_id = ?1 AND ar.status = 'pending' AND ar.required_group_id IN "
    "(SELECT group_id FROM user_groups WHERE company_id = ?1 AND user_id = ?2)";

Json optional_text(storage::Statement& s, int column) {
  if (s.is_null_at(column)) return Json();
  return Json(s.text_at(column));
}

// The debit side of each listed booking, summed exactly from the line amounts in one statement.
Result<std::map<std::int64_t, core::Decimal>> debit_totals(storage::Connection& c, std::string_view company,
                                                          std::string_view user) {
  auto s = TRY(c.prepare(std::string(
                             "SELECT tl.transaction_id, tl.amount FROM transaction_lines tl "
                             "WHERE tl.company_id = ?1 AND tl.debit_credit = 'Debit' AND tl.transaction_id IN "
                             "(SELECT ar.transaction_id FROM approval_requests ar WHERE ") +
                         std::string(kDecidable) + " AND ar.pending_change_id IS NULL AND ar.transaction_id <> 0)"));
  s.bind_all(company, user);
  std::map<std::int64_t, core::Decimal> totals;
  while (TRY(s.step())) {
    auto amount = core::Decimal::parse(core::trim(s.text_at(1)));
    auto& total = totals[s.int64_at(0)];
    if (amount) total = TRY(total.add(*amount));
  }
  return totals;
}

std::string caller_or_empty(const http::AppState& state, const Request& request) {
  return http::verified_session_user_id(*state.pool, request).value_or("");
}

}  // namespace

Result<Response> get_approvals_pending(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = TRY(http::require_company_access(state, request));
  const std::string user = caller_or_empty(state, request);
  Json items = Json::array();
  TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    const auto totals = TRY(debit_totals(c, company, user));
    // A request whose rule was deleted since stays decidable, so it stays listed (without a name).
    auto s = TRY(c.prepare(
        std::string("SELECT ar.id, ar.transaction_id, ar.pending_change_id, ar.rule_id, COALESCE(r.name, ''), "
                    "ar.mode, COALESCE(ar.required_group_id, ''), ar.status, ar.created_at, t.date, t.description, "
                    "t.journal_id, t.is_posted, pc.entity_type, pc.operation, pc.entity_id, pc.payload_json "
                    "FROM approval_requests ar "
                    "LEFT JOIN approval_rules r ON r.company_id = ar.company_id AND r.id = ar.rule_id "
                    "LEFT JOIN transactions t ON ar.pending_change_id IS NULL AND ar.transaction_id <> 0 "
                    "AND t.company_id = ar.company_id AND t.id = ar.transaction_id "
                    "LEFT JOIN pending_changes pc ON pc.company_id = ar.company_id AND pc.id = ar.pending_change_id "
                    "WHERE ") +
        std::string(kDecidable) + " ORDER BY ar.created_at ASC"));
    s.bind_all(company, user);
    while (TRY(s.step())) {
      const bool entity = !s.is_null_at(2);
      const std::int64_t transaction_id = s.int64_at(1);
      double debit_total = 0.0;
      if (!entity) {
        auto total = totals.find(transaction_id);
        if (total != totals.end()) debit_total = total->second.to_double();
      }
      items.push(Json::object({{"id", s.text_at(0)},
                               {"transaction_id", entity ? Json() : Json(transaction_id)},
                               {"pending_change_id", optional_text(s, 2)},
                               {"kind", entity ? "entity" : "transaction"},
                               {"rule_id", s.text_at(3)},
                               {"rule_name", s.text_at(4)},
                               {"mode", s.text_at(5)},
                               {"required_group_id", s.text_at(6)},
                               {"status", s.text_at(7)},
                               {"created_at", s.text_at(8)},
                               {"tx_date", optional_text(s, 9)},
                               {"tx_description", optional_text(s, 10)},
                               {"journal_id", optional_text(s, 11)},
                               {"is_posted", s.is_null_at(12) ? Json() : Json(s.int64_at(12) != 0)},
                               {"debit_total", debit_total},
                               {"entity_type", optional_text(s, 13)},
                               {"operation", optional_text(s, 14)},
                               {"entity_id", optional_text(s, 15)},
                               {"payload", optional_text(s, 16)}}));
    }
    return {};
  }));
  return Response::json(Json::object({{"items", std::move(items)}}));
}

Result<Response> get_approvals_pending_count(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = TRY(http::require_company_access(state, request));
  const std::string badge = storage::get_setting(*state.pool, company, "approval.notify.in_app", "true");
  if (badge != "1" && badge != "true") {
    return Response::json(Json::object({{"count", 0}, {"in_app", false}}));
  }
  const std::string user = caller_or_empty(state, request);
  std::int64_t count = 0;
  if (!user.empty()) {
    auto counted = state.pool->with_connection([&](storage::Connection& c) {
      return c.query_int(std::string("SELECT COUNT(*) FROM approval_requests ar WHERE ") + std::string(kDecidable),
                         company, user);
    });
    if (counted && *counted) count = **counted;
  }
  return Response::json(Json::object({{"count", count}, {"in_app", true}}));
}

Result<Response> get_approvals_for_transaction(const http::AppState& state, std::string_view company,
                                               std::int64_t transaction_id) {
  Json items = Json::array();
  TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    auto s = TRY(c.prepare(
        "SELECT ar.id, ar.rule_id, COALESCE(r.name, ''), ar.mode, COALESCE(ar.required_group_id, ''), "
        "COALESCE(g.name, ''), ar.status, ar.decided_by, u.display_name, ar.decided_at, ar.decision_reason, "
        "ar.created_at FROM approval_requests ar "
        "LEFT JOIN approval_rules r ON r.company_id = ar.company_id AND r.id = ar.rule_id "
        "LEFT JOIN users u ON u.id = ar.decided_by "
        "LEFT JOIN groups g ON g.company_id = ar.company_id AND g.id = ar.required_group_id "
        "WHERE ar.company_id = ?1 AND ar.transaction_id = ?2 ORDER BY ar.created_at ASC"));
    s.bind_all(company, transaction_id);
    while (TRY(s.step())) {
      items.push(Json::object({{"id", s.text_at(0)},
                               {"rule_id", s.text_at(1)},
                               {"rule_name", s.text_at(2)},
                               {"mode", s.text_at(3)},
                               {"required_group_id", s.text_at(4)},
                               {"required_group_name", s.text_at(5)},
                               {"status", s.text_at(6)},
                               {"decided_by", optional_text(s, 7)},
                               {"decided_by_name", optional_text(s, 8)},
                               {"decided_at", optional_text(s, 9)},
                               {"decision_reason", optional_text(s, 10)},
                               {"created_at", s.text_at(11)}}));
    }
    return {};
  }));
  return Response::json(Json::object({{"items", std::move(items)}}));
}

}  // namespace approvals
