/*
 * Checks a change's operation and entity id, then hands it to the applier registered for its
 * entity type, whose result is returned as it stands.
 */
#include "approvals/apply.hpp"

#include <fmt/format.h>

namespace approvals {

core::Result<void> apply_pending_change(storage::Connection& connection, const ChangeAppliers& appliers,
                                        const PendingChange& change) {
  const bool known_operation =
      change.operation == "create" || change.operation == "update" || change.operation == "delete";
  auto applier = appliers.find(change.entity_type);
  // Tested before applier is dereferenced below: end() holds no function to call.
  if (!known_operation || applier == appliers.end()) {
    return core::fail(core::DomainError::validation(
        fmt::format("unknown entity/operation: {}/{}", change.entity_type, change.operation)));
  }
  if (change.operation != "create" && !change.entity_id) {
    return core::fail(core::DomainError::validation("missing entity_id"));
  }
  return applier->second(connection, change);
}

}  // namespace approvals
