/*
 * Records an approver's verdict on one request and carries out what hangs on it. decide_request
 * reads the request, checks its status and the caller's group, and claims it with an UPDATE; only
 * then does it follow one of two paths. A booking request may post the booking again through
 * release_when_cleared, while a request for a parked change may settle that change or run it
 * through carry_out. The follow-up queries count requests still pending, so they rely on the claim
 * having been written first.
 */
#include "approvals/decide.hpp"

#include <sqlite3.h>

#include <array>
#include <cstdint>

#include "core/domain_error.hpp"
#include "storage/account_totals.hpp"
#include "storage/savepoint.hpp"

namespace approvals {

namespace {

using core::DomainError;
using core::Result;

// pending_change_id tells the two kinds of request apart: without one the request concerns the
// booking in transaction_id, with one it concerns a parked change and the engine has stored 0 as
// transaction_id.
struct RequestRow {
  std::int64_t transaction_id = 0;
  std::optional<std::string> pending_change_id;
  std::string mode;
  std::string required_group_id;
  std::string status;
};

// An empty optional means no such request in this company; an id that belongs to another company
// reads the same way.
Result<std::optional<RequestRow>> read_request(storage::Connection& c, const Decision& decision) {
  auto statement = TRY(c.prepare(
      "SELECT transaction_id, pending_change_id, mode, COALESCE(required_group_id, ''), status "
      "FROM approval_requests WHERE company_id = ?1 AND id = ?2"));
  statement.bind_all(decision.company_id, decision.request_id);
  if (!TRY(statement.step())) return std::optional<RequestRow>{};
  RequestRow row;
  row.transaction_id = statement.int64_at(0);
  row.pending_change_id = statement.is_null_at(1) ? std::nullopt : std::optional(statement.text_at(1));
  row.mode = statement.text_at(2);
  row.required_group_id = statement.text_at(3);
  row.status = statement.text_at(4);
  return std::optional<RequestRow>{std::move(row)};
}

Result<bool> is_member(storage::Connection& c, const Decision& decision, std::string_view group_id) {
  // A request without a group, read as '' through COALESCE, can be decided by nobody, and neither
  // can a request without a caller.
  if (group_id.empty() || !decision.caller) return false;
  return TRY(c.query_int("SELECT 1 FROM user_groups WHERE company_id = ?1 AND user_id = ?2 AND group_id = ?3",
                         decision.company_id, *decision.caller, group_id))
      .has_value();
}

struct ChangeRow {
  PendingChange change;
  std::string status;
};

Result<std::optional<ChangeRow>> read_change(storage::Connection& c, std::string_view company_id,
                                             std::string_view id) {
  auto statement = TRY(c.prepare(
      "SELECT entity_type, operation, entity_id, payload_json, status FROM pending_changes "
      "WHERE company_id = ?1 AND id = ?2"));
  statement.bind_all(company_id, id);
  if (!TRY(statement.step())) return std::optional<ChangeRow>{};
  ChangeRow row;
  row.change.id = std::string(id);
  row.change.company_id = std::string(company_id);
  row.change.entity_type = statement.text_at(0);
  row.change.operation = statement.text_at(1);
  row.change.entity_id = statement.is_null_at(2) ? std::nullopt : std::optional(statement.text_at(2));
  row.change.payload_json = statement.text_at(3);
  row.status = statement.text_at(4);
  return std::optional<ChangeRow>{std::move(row)};
}

// Back into the books once no hard request of the booking is still pending. Only pending requests
// hold it: a hard request rejected earlier does not stop the release that the approval of the
// last open one brings.
Result<void> release_when_cleared(storage::Connection& c, std::string_view company_id, std::int64_t transaction_id) {
  // The request being decided is no longer pending here, so it does not count itself. With two
  // hard requests the first approval finds 1 and leaves the booking held; the second finds 0 and
  // releases it.
  const auto blocking = TRY(c.query_int(
      "SELECT COUNT(*) FROM approval_requests WHERE company_id = ?1 AND transaction_id = ?2 "
      "AND pending_change_id IS NULL AND mode = 'hard' AND status = 'pending'",
      company_id, transaction_id));
  if (blocking.value_or(0) > 0) return {};
  const std::array<std::int64_t, 1> ids{transaction_id};
  // The engine's hold clears is_posted through the same write_booking_lines call; keep the two
  // alike when changing either.
  return storage::write_booking_lines(c, company_id, storage::LinesChange::Replaced, ids, [&]() -> Result<void> {
    TRY(c.execute("UPDATE transactions SET is_posted = 1 WHERE company_id = ?1 AND id = ?2 AND is_posted = 0",
                  company_id, transaction_id));
    return {};
  });
}

Result<void> settle_change(storage::Connection& c, const ChangeRow& row, std::string_view status,
                           const std::optional<std::string>& reason, const Decision& decision) {
  TRY(c.execute(
      "UPDATE pending_changes SET status = ?3, decided_at = datetime('now'), decided_by = ?4, decision_reason = ?5 "
      "WHERE company_id = ?1 AND id = ?2 AND status = 'pending'",
      row.change.company_id, row.change.id, status, decision.caller, reason));
  return {};
}

// The change is made inside a savepoint: when its service refuses, what it wrote is undone and the
// change is rejected with the refusal as its reason, while the decision itself stands.
Result<void> carry_out(storage::Connection& c, const ChangeAppliers& appliers, const ChangeRow& row,
                       const Decision& decision) {
  // Two results are nested here. TRY unwraps the outer one, a failure of the savepoint itself,
  // which aborts the whole decision; the inner one is the applier's answer, and its failure only
  // rejects the change.
  auto applied = TRY(
      storage::in_savepoint(c, "apply_change", [&] { return apply_pending_change(c, appliers, row.change); }));
  if (applied) return settle_change(c, row, "applied", std::nullopt, decision);
  return settle_change(c, row, "rejected", applied.error().display(), decision);
}

}  // namespace

Result<DecisionOutcome> decide_request(storage::Pool& pool, const ChangeAppliers& appliers, const Decision& decision) {
  // These two outlive the transaction on purpose: returning the NotFound from inside would roll
  // the decision back, so the lambda notes the missing change, returns normally and lets the
  // commit go through.
  bool change_missing = false;
  std::string missing_change_id;
  auto outcome = TRY(pool.transaction([&](storage::Connection& c) -> Result<DecisionOutcome> {
    auto request = TRY(read_request(c, decision));
    if (!request) return core::fail(DomainError::not_found("ApprovalRequest", decision.request_id));
    if (request->status != "pending") return core::fail(DomainError::validation("error.approval.already_decided"));
    if (!TRY(is_member(c, decision, request->required_group_id))) {
      return core::fail(DomainError::validation("error.approval.group_mismatch"));
    }

    // Membership of the group is the whole test: the approver is not compared with whoever raised
    // the request, so the one user of a single-user installation can release what a hard rule held.
    std::optional<ChangeRow> change;
    if (request->pending_change_id) change = TRY(read_change(c, decision.company_id, *request->pending_change_id));

    DecisionOutcome result;
    result.status = decision.approve ? "approved" : "rejected";
    TRY(c.execute(
        "UPDATE approval_requests SET status = ?3, decided_by = ?4, decided_at = ?5, decision_reason = ?6 "
        "WHERE company_id = ?1 AND id = ?2 AND status = 'pending'",
        decision.company_id, decision.request_id, result.status, decision.caller, decision.decided_at,
        decision.reason));
    // Must directly follow the UPDATE, since sqlite3_changes reports the connection's latest
    // write. Any count but 1 means the request was not pending any more, and the decision is
    // refused.
    if (sqlite3_changes(c.handle()) != 1) return core::fail(DomainError::validation("error.approval.already_decided"));

    if (!request->pending_change_id) {
      // Rejecting a hard request leaves the booking held, and a soft request never held it, so
      // neither touches the booking.
      if (decision.approve && request->mode == "hard") {
        TRY(release_when_cleared(c, decision.company_id, request->transaction_id));
      }
      return result;
    }
    if (!change) {
      change_missing = true;
      missing_change_id = *request->pending_change_id;
      return result;
    }
    // The change may be settled already: one with only soft rules is stored as "applied" from the
    // start, and an earlier rejection closes it for the requests still open. Such a decision is
    // recorded on its request and goes no further.
    if (change->status != "pending") return result;
    // One rejection is enough, whatever the mode of the request and however many others are open.
    if (!decision.approve) {
      TRY(settle_change(c, *change, "rejected", decision.reason, decision));
      return result;
    }
    // Unlike the release of a booking, this counts soft requests too. With one hard and one soft
    // request, approving the hard one finds 1 open and the change waits; approving the soft one
    // finds 0 and carries it out.
    const auto open = TRY(c.query_int(
        "SELECT COUNT(*) FROM approval_requests WHERE company_id = ?1 AND pending_change_id = ?2 AND status = 'pending'",
        decision.company_id, change->change.id));
    if (open.value_or(0) > 0) return result;
    TRY(carry_out(c, appliers, *change, decision));
    return result;
  }));
  if (change_missing) return core::fail(DomainError::not_found("PendingChange", missing_change_id));
  return outcome;
}

}  // namespace approvals
