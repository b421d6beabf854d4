// The approval area (/api/v1/approvals): the rules, the approver's inbox and badge count, a
// booking's approval history, and the decision.
#pragma once

#include <memory>

#include "approvals/apply.hpp"
#include "http/app_state.hpp"
#include "http/router.hpp"

namespace approvals {

// GET "/rules", POST "/rules/create", "/rules/update", "/rules/delete", GET "/pending",
// "/pending-count", "/for-transaction", POST "/decide". An approved change is made by the
// applier of its entity type.
http::Router approval_router(std::shared_ptr<const http::AppState> state, ChangeAppliers appliers);

}  // namespace approvals
