#include "approvals/routes.hpp"

#include <sqlite3.h>

#include "approvals/decide.hpp"
#include "approvals/requests.hpp"
#include "approvals/views.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"

namespace approvals {

namespace {

using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

constexpr std::string_view kManageRules = "approval.manage_rules";

// The deciding group must be a group of the rule's own company: a rule naming any other group
// would hold bookings that nobody may release.
Result<void> require_company_group(storage::Pool& pool, std::string_view company, std::string_view group_id) {
  const auto found = TRY(pool.with_connection([&](storage::Connection& c) {
    return c.query_int("SELECT 1 FROM groups WHERE company_id = ?1 AND id = ?2", company, group_id);
  }));
  if (!found) return core::fail(DomainError::validation("error.approval.group_unknown"));
  return {};
}

Result<void> check_rule(storage::Pool& pool, const ApprovalRule& rule) {
  if (auto key = validate_approval_rule(rule)) return core::fail(DomainError::validation(*key));
  return require_company_group(pool, rule.company_id, core::trim_unicode(rule.approver_group_id));
}

Json rule_json(storage::Statement& s) {
  auto trigger = Json::parse(s.text_at(2), kTriggerJsonSizeMax);
  return Json::object({{"id", s.text_at(0)},
                       {"name", s.text_at(1)},
                       {"trigger", trigger ? std::move(*trigger) : Json()},
                       {"approver_group_id", s.is_null_at(3) ? std::string() : s.text_at(3)},
                       {"mode", s.text_at(4)},
                       {"enabled", s.int64_at(5) != 0},
                       {"sort_order", s.int64_at(6)},
                       {"created_at", s.text_at(7)},
                       {"updated_at", s.text_at(8)}});
}

Result<Response> get_approval_rules(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  Json items = Json::array();
  TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    auto s = TRY(c.prepare(
        "SELECT id, name, trigger_json, approver_group_id, mode, enabled, sort_order, created_at, updated_at "
        "FROM approval_rules WHERE company_id = ?1 ORDER BY sort_order ASC, name ASC"));
    s.bind_all(company);
    while (TRY(s.step())) items.push(rule_json(s));
    return {};
  }));
  return Response::json(Json::object({{"items", std::move(items)}}));
}

Result<Response> post_approval_rule_create(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<CreateRulePayload>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));

  ApprovalRule rule;
  rule.id = "aprule_" + TRY(core::new_uuid_v4_simple());
  rule.company_id = company;
  rule.name = std::string(core::trim_unicode(body->name));
  rule.approver_group_id = std::string(core::trim_unicode(body->approver_group_id));
  rule.trigger = body->trigger.trigger;
  rule.sort_order = body->sort_order;
  rule.hard = body->mode == "hard";
  rule.enabled = body->enabled;
  TRY(check_rule(*state.pool, rule));

  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    TRY(c.execute(
        "INSERT INTO approval_rules (id, company_id, name, trigger_json, approver_group_id, mode, enabled, "
        "sort_order) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        rule.id, company, rule.name, serialize_rule_trigger(rule.trigger), rule.approver_group_id, rule.mode(),
        rule.enabled ? 1 : 0, rule.sort_order));
    return {};
  }));
  return Response::json(Json::object({{"id", rule.id}, {"status", "created"}}));
}

Result<Response> post_approval_rule_update(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<UpdateRulePayload>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));

  // The update stores name and trigger as sent. A new deciding group must still be a group of the
  // company, exactly as it will be stored: a rule that names any other group would hold bookings
  // that nobody may release.
  if (body->approver_group_id) {
    if (core::is_blank(*body->approver_group_id)) {
      return core::fail(DomainError::validation("error.approval.group_required"));
    }
    TRY(require_company_group(*state.pool, company, *body->approver_group_id));
  }

  std::optional<std::string> trigger_json;
  if (body->trigger) trigger_json = serialize_rule_trigger(body->trigger->trigger);
  std::optional<std::string> mode;
  if (body->mode) mode = *body->mode == "hard" ? "hard" : "soft";
  std::optional<std::int64_t> enabled;
  if (body->enabled) enabled = *body->enabled ? 1 : 0;
  const std::string now = core::now().to_rfc3339();
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    TRY(c.execute(
        "UPDATE approval_rules SET name = COALESCE(?3, name), trigger_json = COALESCE(?4, trigger_json), "
        "approver_group_id = COALESCE(?5, approver_group_id), mode = COALESCE(?6, mode), "
        "enabled = COALESCE(?7, enabled), sort_order = COALESCE(?8, sort_order), updated_at = ?9 "
        "WHERE company_id = ?1 AND id = ?2",
        company, body->id, body->name, trigger_json, body->approver_group_id, mode, enabled, body->sort_order, now));
    return {};
  }));
  return Response::json(Json::object({{"status", "updated"}}));
}

Result<Response> post_approval_rule_delete(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<IdPayload>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    TRY(c.execute("DELETE FROM approval_rules WHERE company_id = ?1 AND id = ?2", company, body->id));
    return {};
  }));
  return Response::json(Json::object({{"status", "deleted"}}));
}

Result<Response> post_approval_decide(const http::AppState& state, const ChangeAppliers& appliers,
                                      Request& request) {
  auto body = decode::decode_body<DecidePayload>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  if (body->decision != "approve" && body->decision != "reject") {
    return core::fail(DomainError::validation("error.approval.decision_invalid"));
  }
  Decision decision;
  decision.company_id = company;
  decision.request_id = body->id;
  decision.approve = body->decision == "approve";
  decision.reason = body->reason;
  // Only a verified session decides: an API key or a session still waiting for its second
  // factor is nobody, which no group holds.
  decision.caller = http::session_user(request);
  decision.decided_at = core::now().to_rfc3339();
  const auto outcome = TRY(decide_request(*state.pool, appliers, decision));
  return Response::json(Json::object({{"status", outcome.status}}));
}

}  // namespace

http::Router approval_router(std::shared_ptr<const http::AppState> state, ChangeAppliers appliers) {
  http::Router router;
  using namespace http::rights;
  // The rules and a booking's approval history are read by every user of the company.
  router.get("/rules", signed_in(), http::handler_of(state, get_approval_rules));
  const http::Rights rule_keeper = key(kManageRules).from_body().session_only();
  router.post("/rules/create", rule_keeper, http::handler_of(state, post_approval_rule_create));
  router.post("/rules/update", rule_keeper, http::handler_of(state, post_approval_rule_update));
  router.post("/rules/delete", rule_keeper, http::handler_of(state, post_approval_rule_delete));
  router.get("/pending", signed_in(), http::handler_of(state, get_approvals_pending));
  router.get("/pending-count", signed_in(), http::handler_of(state, get_approvals_pending_count));
  router.get("/for-transaction", signed_in(),
             http::handler_of(state, [](const http::AppState& s, Request& r) -> Result<Response> {
               auto query = decode::decode_query<decode::RequiredTransactionRefQuery>(r.query);
               if (!query) return http::rejection_response(query.error());
               return get_approvals_for_transaction(s, http::target_company(r), query->transaction_id);
             }));
  // Membership of the request's deciding group decides, not a permission key.
  router.post("/decide", signed_in().from_body(), [state, appliers = std::move(appliers)](Request& request) {
    return post_approval_decide(*state, appliers, request);
  });
  return router;
}

}  // namespace approvals

namespace decode {

bool JsonValue<approvals::TriggerValue>::read(JsonReader& reader, approvals::TriggerValue& out) {
  reader.peek_token();
  const auto start = reader.mark();
  if (!reader.skip_value()) return false;
  auto trigger = approvals::parse_rule_trigger(reader.text().substr(start, reader.index() - start));
  if (!trigger) {
    reader.reset(start);
    return reader.fail_data(trigger.error());
  }
  out.trigger = std::move(*trigger);
  return true;
}

}  // namespace decode
