/*
 * Runs a change of master data together with its approval request in one transaction, and sends
 * the approval notices only once that has succeeded. The payload step comes first, then the
 * engine's decision, then the apply step unless the decision is held.
 */
#include "ledger/master_data_change.hpp"

#include <vector>

#include "http/permissions.hpp"

namespace ledger {

core::Result<approvals::EntityApprovalOutcome> make_master_data_change(storage::Pool& pool,
                                                                       const MasterDataChange& change) {
  // Declared outside the transaction so that the notices outlive the lambda that fills them.
  std::vector<approvals::ApprovalNotice> notices;
  auto outcome = pool.transaction(
      [&](storage::Connection& connection) -> core::Result<approvals::EntityApprovalOutcome> {
        approvals::EntityChangeRequest request{change.company_id, change.entity_type, change.operation,
                                               change.entity_id, TRY(change.payload(connection)),
                                               change.requested_by};
        auto decision = TRY(approvals::request_entity_approval(connection, request));
        // A held decision is no error: the lambda returns normally, so the pending change is
        // committed without the apply step.
        if (!decision.outcome.is_held()) TRY(change.apply(connection));
        notices = std::move(decision.notices);
        return decision.outcome;
      });
  if (!outcome) return outcome;
  // Mail waits for the commit, and for the connection to go back to the pool.
  approvals::send_approval_notices(pool, notices);
  return outcome;
}

http::Response change_reply(const approvals::EntityApprovalOutcome& outcome, const core::Json& made) {
  if (outcome.is_held()) return http::Response::json(approvals::pending_approval_reply(outcome));
  return http::Response::json(made);
}

}  // namespace ledger
