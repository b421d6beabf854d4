// An approver's decision on one approval request, with what follows from it: the release of a
// held-back booking, or the rejection or carrying out of a parked change.
#pragma once

#include <optional>
#include <string>

#include "approvals/apply.hpp"
#include "core/result.hpp"
#include "storage/db.hpp"

namespace approvals {

struct Decision {
  std::string company_id;
  std::string request_id;
  bool approve = false;
  std::optional<std::string> reason;
  std::optional<std::string> caller;  // the verified session user; none decides nothing
  std::string decided_at;             // RFC 3339 text
};

struct DecisionOutcome {
  std::string status;  // the request's new status: "approved" or "rejected"
};

// Everything in one write transaction: the request is claimed only while it is still pending (of
// two decisions at once, one wins and the other gets "error.approval.already_decided"), and a
// change is carried out at most once, together with its final status.
//
// Refusals (nothing written): NotFound "ApprovalRequest"; "error.approval.already_decided";
// "error.approval.group_mismatch" when the caller is not a member of the request's group in its
// company. The caller is not compared with whoever raised the request: a member of the group may
// decide on their own booking or change. A booking is released when no hard request of it is
// pending any more; rejected ones do not hold it. A request whose pending change row is gone is
// decided and answers NotFound "PendingChange".
core::Result<DecisionOutcome> decide_request(storage::Pool& pool, const ChangeAppliers& appliers,
                                             const Decision& decision);

}  // namespace approvals
