/*
 * Matches bookings and master data changes against a company's approval rules and writes one
 * request for each rule that matches. A hard rule also holds the subject back: a booking loses
 * is_posted, a change is parked as pending; soft rules let it go ahead. Both
 * evaluate_approval_rules and request_entity_approval come in two forms. The connection form
 * writes into the caller's open transaction and returns the notices to be sent after the commit;
 * the pool form opens its own transaction and sends them itself.
 */
#include "approvals/engine.hpp"

#include <algorithm>

#include "core/uuid.hpp"
#include "storage/account_totals.hpp"

namespace approvals {

namespace {

using core::DomainError;
using core::Result;

// Keeps the error's kind where it carries a text of its own, so that the reply layer still logs
// it in full and answers the client without the database's words.
DomainError at_step(std::string_view step, const DomainError& error) {
  if (error.is(core::ErrorKind::Storage)) return DomainError::storage(fmt::format("{}{}", step, error.text()));
  if (error.is(core::ErrorKind::Internal)) {
    return DomainError::internal(fmt::format("{}{}", step, error.text()), error.causes());
  }
  // Other kinds, such as a validation error, turn into storage errors here and keep their wording
  // through display().
  return DomainError::storage(fmt::format("{}{}", step, error.display()));
}

// The step has already run when its result arrives here; a success passes through untouched, a
// failure gets the step's name in front.
template <class T>
Result<T> with_step(std::string_view step, Result<T> result) {
  if (!result) return core::fail(at_step(step, result.error()));
  return result;
}

// The prefix shows which table an id belongs to: "apr_" for approval_requests, "pc_" for
// pending_changes.
Result<std::string> new_id(std::string_view prefix) {
  auto digits = TRY(core::new_uuid_v4_simple());
  return fmt::format("{}{}", prefix, digits);
}

// The engine writes into the caller's transaction; outside one its rows would commit one by
// one and a failure halfway would leave part of them behind.
Result<void> require_transaction(storage::Connection& connection) {
  if (connection.in_transaction()) return {};
  return core::fail(DomainError::internal("the approval engine must run inside the caller's write transaction"));
}

bool any_hard(const std::vector<ApprovalRule>& rules) {
  return std::any_of(rules.begin(), rules.end(), [](const ApprovalRule& rule) { return rule.hard; });
}

// Entity rules are matched as pointers, booking rules as values, hence the two overloads. The
// loaded rules have to stay alive for as long as the pointers are used.
bool any_hard(const std::vector<const ApprovalRule*>& rules) {
  return std::any_of(rules.begin(), rules.end(), [](const ApprovalRule* rule) { return rule->hard; });
}

// Mode and approver group are copied from the rule into the row, and decide_request reads them
// there, so a later edit of the rule does not change an open request. The column pending_change_id
// is left out because the release of a booking looks for requests where it is NULL.
Result<void> insert_booking_request(storage::Connection& connection, std::string_view company_id,
                                    std::int64_t transaction_id, const ApprovalRule& rule,
                                    std::optional<std::string_view> requested_by) {
  auto id = TRY(new_id("apr_"));
  TRY(connection.execute(
      "INSERT INTO approval_requests (id, company_id, transaction_id, rule_id, mode, required_group_id, status, "
      "requested_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'pending', ?7)",
      id, company_id, transaction_id, rule.id, rule.mode(), rule.approver_group_id, requested_by));
  return {};
}

// Writes the requests of the matching rules and the hold; the caller owns the transaction.
Result<void> write_booking_requests(storage::Connection& connection, std::string_view company_id,
                                    std::int64_t transaction_id, const std::vector<ApprovalRule>& matching,
                                    std::optional<std::string_view> requested_by) {
  for (const auto& rule : matching) {
    TRY(with_step("insert request: ",
                  insert_booking_request(connection, company_id, transaction_id, rule, requested_by)));
  }
  // One hard rule among the matches is enough to take the booking out of the books; with soft
  // rules alone it stays posted while its requests are open. The hold is lifted in decide.cpp once
  // the last hard request is no longer pending.
  if (any_hard(matching)) {
    TRY(with_step("lock tx: ", storage::write_booking_lines(
                                   connection, company_id, storage::LinesChange::Replaced, {&transaction_id, 1},
                                   [&]() -> Result<void> {
                                     TRY(connection.execute(
                                         "UPDATE transactions SET is_posted = 0 WHERE company_id = ?1 AND id = ?2",
                                         company_id, transaction_id));
                                     return {};
                                   })));
  }
  return {};
}

std::vector<ApprovalNotice> booking_notices(std::string_view company_id, std::int64_t transaction_id,
                                            const storage::Transaction& transaction,
                                            const std::vector<ApprovalRule>& matching) {
  std::vector<ApprovalNotice> notices;
  notices.reserve(matching.size());
  // One notice per rule, not per group: two matching rules with the same approver group yield two
  // notices.
  for (const auto& rule : matching) {
    notices.push_back({std::string(company_id), rule.approver_group_id, rule.name, std::string(rule.mode()),
                       BookingMailTarget{transaction_id, transaction.journal_id, transaction.description}});
  }
  return notices;
}

bool is_entity_type(std::string_view value) {
  return value == "ledger_account" || value == "relation" || value == "journal" || value == "company";
}

bool is_operation(std::string_view value) { return value == "create" || value == "update" || value == "delete"; }

// Has to run before the rules are loaded, because it may change the company they are loaded for.
// It works on a copy, which the callers use from then on for rows and notices alike; the request
// passed in keeps its own company.
Result<EntityChangeRequest> checked_request(const EntityChangeRequest& request) {
  if (!is_entity_type(request.entity_type)) {
    return core::fail(DomainError::internal(fmt::format("unknown entity type for approval: '{}'", request.entity_type)));
  }
  if (!is_operation(request.operation)) {
    return core::fail(DomainError::internal(fmt::format("unknown operation for approval: '{}'", request.operation)));
  }
  EntityChangeRequest checked = request;
  // Companies are master data of the installation: company default's rules govern them, and
  // their records live there, whichever company the route was addressed to.
  if (checked.entity_type == "company") checked.company_id = "default";
  return checked;
}

Result<void> write_pending_change(storage::Connection& connection, const EntityChangeRequest& request,
                                  std::string_view pending_change_id, const std::vector<const ApprovalRule*>& applying) {
  // With soft rules only, the caller is told to proceed and makes the change itself, so the row is
  // stored as "applied" at once. decide_request acts only on a "pending" change and therefore does
  // not make it a second time.
  const std::string_view status = any_hard(applying) ? "pending" : "applied";
  TRY(with_step("insert pending_change: ",
                connection.execute("INSERT INTO pending_changes (id, company_id, entity_type, operation, entity_id, "
                                   "payload_json, requested_by, status) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                                   pending_change_id, request.company_id, request.entity_type, request.operation,
                                   request.entity_id, request.payload_json, request.requested_by, status)));
  for (const ApprovalRule* rule : applying) {
    auto request_id = TRY(with_step("insert request: ", new_id("apr_")));
    // The 0 stands in for a booking; the link to the change is pending_change_id, by which
    // decide_request finds the change and counts its open requests.
    TRY(with_step("insert request: ",
                  connection.execute("INSERT INTO approval_requests (id, company_id, transaction_id, rule_id, mode, "
                                     "required_group_id, pending_change_id, status, requested_by) "
                                     "VALUES (?1, ?2, 0, ?3, ?4, ?5, ?6, 'pending', ?7)",
                                     request_id, request.company_id, rule->id, rule->mode(), rule->approver_group_id,
                                     pending_change_id, request.requested_by)));
  }
  return {};
}

std::vector<ApprovalNotice> entity_notices(const EntityChangeRequest& request,
                                           const std::vector<const ApprovalRule*>& applying) {
  std::vector<ApprovalNotice> notices;
  notices.reserve(applying.size());
  for (const ApprovalRule* rule : applying) {
    notices.push_back({request.company_id, rule->approver_group_id, rule->name, std::string(rule->mode()),
                       EntityChangeMailTarget{request.entity_type, request.operation, request.entity_id}});
  }
  return notices;
}

// Runs `write` in a transaction of the pool and names the step that failed: the begin, the
// writes (which name their own steps) or the commit.
template <class Write>
Result<void> in_own_transaction(storage::Pool& pool, Write&& write) {
  // The two flags locate a failure. Neither set: the transaction did not begin. Both set: the
  // writes succeeded, so the commit failed. Only began set: a write failed, and its error is
  // returned unchanged because it already names its step.
  bool began = false;
  bool written = false;
  auto done = pool.transaction([&](storage::Connection& connection) -> Result<void> {
    began = true;
    TRY(write(connection));
    // Reached only when write succeeded, since TRY leaves the lambda on a failure.
    written = true;
    return {};
  });
  if (done) return {};
  if (!began) return core::fail(at_step("begin tx: ", done.error()));
  if (written) return core::fail(at_step("commit: ", done.error()));
  return done;
}

}  // namespace

core::Json to_json(const CreateResult& result) {
  return core::Json::object({{"count", static_cast<std::uint64_t>(result.count)}, {"hard_locked", result.hard_locked}});
}

core::Json pending_approval_reply(const EntityApprovalOutcome& outcome) {
  return core::Json::object({{"status", "pending_approval"}, {"pending_change_id", outcome.pending_change_id()}});
}

// Loads a company's rules on the first call and answers later ones from read_. A failed load is
// kept as well: further calls for that company return the same error without reading again.
const Result<std::vector<ApprovalRule>>& TransactionRules::of(storage::Connection& connection,
                                                             std::string_view company_id) {
  auto known = read_.find(company_id);
  if (known == read_.end()) {
    known = read_.emplace(std::string(company_id), load_approval_rules(connection, company_id)).first;
  }
  return known->second;
}

Result<BookingEvaluation> evaluate_approval_rules(storage::Connection& connection, std::string_view company_id,
                                                  std::int64_t transaction_id,
                                                  const storage::Transaction& transaction,
                                                  std::optional<std::string_view> requested_by,
                                                  TransactionRules* rules) {
  // Checked before anything is read or written, so a caller without a transaction gets an error
  // even when no rule would match.
  TRY(require_transaction(connection));
  std::vector<ApprovalRule> loaded;
  // Points at the vector itself, not its elements, so it stays valid when loaded is assigned
  // below. With shared rules it is moved to the kept list, which saves a copy per booking.
  const std::vector<ApprovalRule>* company_rules = &loaded;
  if (rules != nullptr) {
    const auto& kept = rules->of(connection, company_id);
    if (!kept) return core::fail(at_step("load rules: ", kept.error()));
    company_rules = &*kept;
  } else {
    loaded = TRY(with_step("load rules: ", load_approval_rules(connection, company_id)));
  }
  auto matching = matching_booking_rules(*company_rules, transaction);
  // Without a match nothing is written and the booking keeps its state.
  if (matching.empty()) return BookingEvaluation{};
  TRY(write_booking_requests(connection, company_id, transaction_id, matching, requested_by));
  // The count is that of matching rules, which equals the requests written: one hard and two soft
  // rules give a count of 3, hard_locked true and three notices.
  return BookingEvaluation{CreateResult{matching.size(), any_hard(matching)},
                           booking_notices(company_id, transaction_id, transaction, matching)};
}

// For a booking that is already stored: its requests and hold follow in a transaction of their
// own, so a failure here does not undo the booking. The rules are read before that transaction
// starts, and the requests name no requester.
Result<CreateResult> evaluate_approval_rules(storage::Pool& pool, std::string_view company_id,
                                             std::int64_t transaction_id, const storage::Transaction& transaction) {
  auto rules = TRY(with_step("load rules: ", load_approval_rules(pool, company_id)));
  auto matching = matching_booking_rules(rules, transaction);
  if (matching.empty()) return CreateResult{};
  TRY(in_own_transaction(pool, [&](storage::Connection& connection) {
    return write_booking_requests(connection, company_id, transaction_id, matching, std::nullopt);
  }));
  // Reached only after the commit, as TRY above returns on any failure; approvers get no mail
  // about requests that were rolled back.
  send_approval_notices(pool, booking_notices(company_id, transaction_id, transaction, matching));
  return CreateResult{matching.size(), any_hard(matching)};
}

// Writes the change and its requests but does not make the change. On a held outcome the caller
// must leave the record alone, since decide_request carries it out later; on proceed the caller
// makes the change itself.
Result<EntityApprovalDecision> request_entity_approval(storage::Connection& connection,
                                                       const EntityChangeRequest& unchecked) {
  auto request = TRY(checked_request(unchecked));
  TRY(require_transaction(connection));
  auto rules = TRY(with_step("load rules: ", load_approval_rules(connection, request.company_id)));
  auto applying = matching_entity_rules(rules, request.entity_type, request.operation);
  if (applying.empty()) return EntityApprovalDecision{};
  auto pending_change_id = TRY(with_step("insert pending_change: ", new_id("pc_")));
  TRY(write_pending_change(connection, request, pending_change_id, applying));
  // The notices travel back with the outcome instead of being sent, because the caller's
  // transaction is still open and may yet roll back.
  return EntityApprovalDecision{
      any_hard(applying) ? EntityApprovalOutcome::held(pending_change_id) : EntityApprovalOutcome::proceed(),
      entity_notices(request, applying)};
}

// The same decision in a transaction of its own. The parked change is therefore committed when
// this returns, separately from whatever the caller writes next.
Result<EntityApprovalOutcome> request_entity_approval(storage::Pool& pool, const EntityChangeRequest& unchecked) {
  auto request = TRY(checked_request(unchecked));
  auto rules = TRY(with_step("load rules: ", load_approval_rules(pool, request.company_id)));
  auto applying = matching_entity_rules(rules, request.entity_type, request.operation);
  if (applying.empty()) return EntityApprovalOutcome::proceed();
  // The id is made outside the transaction because the held outcome below needs it after the
  // commit.
  auto pending_change_id = TRY(with_step("insert pending_change: ", new_id("pc_")));
  TRY(in_own_transaction(pool, [&](storage::Connection& connection) {
    return write_pending_change(connection, request, pending_change_id, applying);
  }));
  send_approval_notices(pool, entity_notices(request, applying));
  return any_hard(applying) ? EntityApprovalOutcome::held(pending_change_id) : EntityApprovalOutcome::proceed();
}

}  // namespace approvals
