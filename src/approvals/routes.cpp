#include "approvals/routes.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <string>
#include <unordered_set>

#include "approvals/decide.hpp"
#include "approvals/requests.hpp"
#include "approvals/rules.hpp"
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

// The deciding group must be a group of the rule's own company whose members may decide: a rule
// naming any other group would hold bookings that nobody may release. A decision is a write, which
// the frame refuses to the members of the group "Readonly" (who are in no writing group).
Result<void> require_deciding_group(storage::Connection& c, std::string_view company, std::string_view group_id) {
  const auto name = TRY(c.query_text("SELECT name FROM groups WHERE company_id = ?1 AND id = ?2", company, group_id));
  if (!name) return core::fail(DomainError::validation("error.approval.group_unknown"));
  if (*name == kReadOnlyGroup) {
    return core::fail(DomainError::validation(fmt::format("error.approval.group_read_only|group={}", *name)));
  }
  return {};
}

Result<void> check_rule(storage::Connection& c, const ApprovalRule& rule) {
  if (auto key = validate_approval_rule(rule)) return core::fail(DomainError::validation(*key));
  return require_deciding_group(c, rule.company_id, rule.approver_group_id);
}

// The stored rule of the company with this id, as the engine reads it.
Result<ApprovalRule> stored_rule(storage::Connection& c, std::string_view company, std::string_view id) {
  auto s = TRY(c.prepare(
      "SELECT name, trigger_json, approver_group_id, mode, enabled, sort_order FROM approval_rules "
      "WHERE company_id = ?1 AND id = ?2"));
  s.bind_all(company, id);
  if (!TRY(s.step())) return core::fail(DomainError::not_found("ApprovalRule", std::string(id)));
  ApprovalRule rule;
  rule.id = std::string(id);
  rule.company_id = std::string(company);
  rule.name = s.optional_text("name").value_or("");
  rule.approver_group_id = s.optional_text("approver_group_id").value_or("");
  rule.hard = s.optional_text("mode").value_or("soft") == "hard";
  rule.enabled = s.optional_int64("enabled").value_or(0) != 0;
  rule.sort_order = s.optional_int64("sort_order").value_or(0);
  // A stored trigger that does not read leaves a rule that only a new trigger can make valid.
  auto trigger = parse_rule_trigger(s.optional_text("trigger_json").value_or("{}"));
  rule.trigger = trigger ? std::move(*trigger) : RuleTrigger{RuleTrigger::Journal{}};
  return rule;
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
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    TRY(check_rule(c, rule));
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

  // The rule an update leaves must be one create would accept: the stored rule with the body's
  // fields over it, trimmed as create trims, is checked whole. Reading, checking and writing share
  // one transaction, so the check holds for what is stored.
  const std::string now = core::now().to_rfc3339();
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    ApprovalRule rule = TRY(stored_rule(c, company, body->id));
    if (body->name) rule.name = std::string(core::trim_unicode(*body->name));
    if (body->approver_group_id) rule.approver_group_id = std::string(core::trim_unicode(*body->approver_group_id));
    if (body->trigger) rule.trigger = body->trigger->trigger;
    if (body->mode) rule.hard = *body->mode == "hard";
    if (body->enabled) rule.enabled = *body->enabled;
    if (body->sort_order) rule.sort_order = *body->sort_order;
    TRY(check_rule(c, rule));
    std::optional<std::string> trigger_json;
    if (body->trigger) trigger_json = serialize_rule_trigger(rule.trigger);
    TRY(c.execute(
        "UPDATE approval_rules SET name = ?3, trigger_json = COALESCE(?4, trigger_json), approver_group_id = ?5, "
        "mode = ?6, enabled = ?7, sort_order = ?8, updated_at = ?9 WHERE company_id = ?1 AND id = ?2",
        company, body->id, rule.name, trigger_json, rule.approver_group_id, rule.mode(), rule.enabled ? 1 : 0,
        rule.sort_order, now));
    return {};
  }));
  return Response::json(Json::object({{"status", "updated"}}));
}

Result<Response> post_approval_rule_delete(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<IdPayload>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    const auto deleted = TRY(c.execute("DELETE FROM approval_rules WHERE company_id = ?1 AND id = ?2", company, body->id));
    if (deleted == 0) return core::fail(DomainError::not_found("ApprovalRule", body->id));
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

namespace {

// A trigger object that gives one member twice is refused as every body refuses a repeated field;
// the trigger's own reading would keep the last value. Reads the object over; the reader stays
// where it started when nothing is wrong.
bool refuse_repeated_members(JsonReader& reader) {
  if (reader.peek_token() != '{') return true;
  const auto start = reader.mark();
  if (!reader.enter()) return false;
  reader.eat();
  std::unordered_set<std::string> seen;
  bool first = true;
  for (;;) {
    bool has_next = false;
    std::string_view key;
    if (!reader.next_key(first, has_next) || (has_next && !reader.parse_key(key))) return false;
    if (!has_next) break;
    if (!seen.emplace(key).second) return reader.fail_duplicate_field(key);
    if (!reader.parse_colon() || !reader.skip_value()) return false;
  }
  reader.leave();
  reader.reset(start);
  return true;
}

}  // namespace

bool JsonValue<approvals::TriggerValue>::read(JsonReader& reader, approvals::TriggerValue& out) {
  reader.peek_token();
  const auto start = reader.mark();
  if (!refuse_repeated_members(reader)) return false;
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
