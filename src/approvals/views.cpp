#include "approvals/views.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <string>

#include "core/decimal.hpp"
#include "core/text.hpp"
#include "core/json.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "storage/result_cache.hpp"
#include "storage/settings.hpp"

namespace approvals {

// The requests a user may decide: pending, in the company, for a group the user belongs to there.
#define QV_DECIDABLE                                                          \
  "ar.company_id = ?1 AND ar.status = 'pending' AND ar.required_group_id IN " \
  "(SELECT group_id FROM user_groups WHERE company_id = ?1 AND user_id = ?2)"

// One statement: a booking's debit total is summed exactly by the decimal aggregate, through the
// line index of that one booking. A request whose rule was deleted since stays decidable, so it
// stays listed (without a name).
const std::string_view kInboxStatement =
    "SELECT ar.id, ar.transaction_id, ar.pending_change_id, ar.rule_id, COALESCE(r.name, ''), "
    "ar.mode, COALESCE(ar.required_group_id, ''), ar.status, ar.created_at, t.date, t.description, "
    "t.journal_id, t.is_posted, pc.entity_type, pc.operation, pc.entity_id, pc.payload_json, "
    "CASE WHEN ar.pending_change_id IS NULL AND ar.transaction_id <> 0 THEN "
    "(SELECT decimal_sum(tl.amount, 1) FROM transaction_lines tl WHERE tl.company_id = ar.company_id "
    "AND tl.transaction_id = ar.transaction_id AND tl.debit_credit = 'Debit') END "
    "FROM approval_requests ar "
    "LEFT JOIN approval_rules r ON r.company_id = ar.company_id AND r.id = ar.rule_id "
    "LEFT JOIN transactions t ON ar.pending_change_id IS NULL AND ar.transaction_id <> 0 "
    "AND t.company_id = ar.company_id AND t.id = ar.transaction_id "
    "LEFT JOIN pending_changes pc ON pc.company_id = ar.company_id AND pc.id = ar.pending_change_id "
    "WHERE " QV_DECIDABLE " ORDER BY ar.created_at ASC";

namespace {
constexpr std::string_view kDecidableCount = "SELECT COUNT(*) FROM approval_requests ar WHERE " QV_DECIDABLE;
}  // namespace

#undef QV_DECIDABLE

namespace {

using core::Json;
using core::Result;
using http::Request;
using http::Response;


Json optional_text(storage::Statement& s, int column) {
  if (s.is_null_at(column)) return Json();
  return Json(s.text_at(column));
}

// The inbox is written straight into the reply text, row by row: with a few thousand open
// requests a tree of values per row cost more than the statement itself.
void append_text(std::string& out, const storage::Statement& row, int column) {
  core::json_append_quoted(out, row.text_at(column));
}

void append_optional_text(std::string& out, const storage::Statement& row, int column) {
  if (row.is_null_at(column)) {
    out += "null";
  } else {
    append_text(out, row, column);
  }
}

// The debit side of a booking as the decimal text of its exact sum, as every amount of a reply
// is written; "0" for a held-back change of master data and a booking without debit lines.
void append_debit_total(std::string& out, const storage::Statement& row, int column) {
  core::json_append_quoted(out, row.is_null_at(column) ? std::string_view("0") : row.text_view_at(column));
}

std::string caller_or_empty(const Request& request) {
  return http::session_user(request).value_or("");
}

// The inbox as reply text: the requests the user may decide, oldest first.
Result<std::string> pending_items_text(storage::Pool& pool, const std::string& company, const std::string& user) {
  std::string reply = "{\"items\":[";
  TRY(pool.with_connection([&](storage::Connection& c) -> Result<void> {
    auto s = TRY(c.prepare(kInboxStatement));
    s.bind_all(company, user);
    for (bool first = true; TRY(s.step()); first = false) {
      const bool entity = !s.is_null_at(2);
      reply += first ? "{\"id\":" : ",{\"id\":";
      append_text(reply, s, 0);
      reply += ",\"transaction_id\":";
      reply += entity ? std::string("null") : std::to_string(s.int64_at(1));
      reply += ",\"pending_change_id\":";
      append_optional_text(reply, s, 2);
      reply += entity ? ",\"kind\":\"entity\"" : ",\"kind\":\"transaction\"";
      static constexpr std::pair<std::string_view, int> kTexts[] = {{",\"rule_id\":", 3},
                                                                    {",\"rule_name\":", 4},
                                                                    {",\"mode\":", 5},
                                                                    {",\"required_group_id\":", 6},
                                                                    {",\"status\":", 7},
                                                                    {",\"created_at\":", 8}};
      for (const auto& [key, column] : kTexts) {
        reply += key;
        append_text(reply, s, column);
      }
      reply += ",\"tx_date\":";
      append_optional_text(reply, s, 9);
      reply += ",\"tx_description\":";
      append_optional_text(reply, s, 10);
      reply += ",\"journal_id\":";
      append_optional_text(reply, s, 11);
      reply += ",\"is_posted\":";
      reply += s.is_null_at(12) ? "null" : s.int64_at(12) != 0 ? "true" : "false";
      reply += ",\"debit_total\":";
      append_debit_total(reply, s, 17);
      static constexpr std::pair<std::string_view, int> kChange[] = {{",\"entity_type\":", 13},
                                                                     {",\"operation\":", 14},
                                                                     {",\"entity_id\":", 15},
                                                                     {",\"payload\":", 16}};
      for (const auto& [key, column] : kChange) {
        reply += key;
        append_optional_text(reply, s, column);
      }
      reply += '}';
    }
    return {};
  }));
  reply += "]}";
  return reply;
}

}  // namespace

Result<Response> get_approvals_pending(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const std::string user = caller_or_empty(request);
  // Approvers keep their inbox open and ask again and again; between two commits the answer for
  // one approver in one company cannot change, so it is worked out once per generation.
  auto kept = TRY(storage::kept_or_worked_out(
      *state.pool, "approvals/pending\x1f" + company + '\x1f' + user,
      [&] { return pending_items_text(*state.pool, company, user); }));
  return Response::json_shared(std::move(kept));
}

Result<Response> get_approvals_pending_count(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const std::string badge = storage::get_setting(*state.pool, company, "approval.notify.in_app", "true");
  if (badge != "1" && badge != "true") {
    return Response::json(Json::object({{"count", 0}, {"in_app", false}}));
  }
  const std::string user = caller_or_empty(request);
  std::int64_t count = 0;
  if (!user.empty()) {
    auto counted = state.pool->with_connection([&](storage::Connection& c) {
      return c.query_int(kDecidableCount, company, user);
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
