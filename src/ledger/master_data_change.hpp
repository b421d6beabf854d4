// The road every change of master data takes: the caller's right to make it, the approval
// engine's say, and the change itself.
//
// The approval request and the change run in one database transaction. A hard rule commits the
// pending change and nothing else; otherwise the change is made in the same transaction, so an
// approval record never stands for a change that then failed, and a change is never made while
// the engine could not record it (an engine error is the reply and nothing is written).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "approvals/engine.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"
#include "storage/db.hpp"

namespace ledger {

struct MasterDataChange {
  std::string company_id;
  std::string entity_type;  // "ledger_account", "relation"
  std::string operation;    // "create", "update", "delete"
  std::optional<std::string> entity_id;
  // Reads what the change needs, refuses a change of an entity that is not there, and gives the
  // approval payload (compact JSON). Runs before the engine is asked.
  std::function<core::Result<std::string>(storage::Connection&)> payload;
  // Makes the change; runs only when no hard rule holds it back.
  std::function<core::Result<void>(storage::Connection&)> apply;
  // Who asks for it, recorded on the pending change and its requests.
  std::optional<std::string> requested_by;
};

// Held (the pending change's id) or made; an error of any step leaves the database unchanged.
// The approvers are told after the commit.
core::Result<approvals::EntityApprovalOutcome> make_master_data_change(storage::Pool& pool,
                                                                       const MasterDataChange& change);

// The reply of a change route: the engine's {"status":"pending_approval",…} when held, else `made`.
http::Response change_reply(const approvals::EntityApprovalOutcome& outcome, const core::Json& made);

}  // namespace ledger
