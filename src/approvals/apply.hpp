// Carrying out a change of master data that its approvers have agreed to.
//
// The change is made by the same service that makes it when no rule holds it back, with that
// service's checks, so an approved change stores exactly what the direct change would have
// stored. The features that own the records hand their appliers to the approval routes; the
// approvals module itself knows no ledger, journal or company code.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/domain_error.hpp"
#include "core/result.hpp"
#include "decode/record.hpp"
#include "storage/db.hpp"

namespace approvals {

// A row of pending_changes as the decision hands it on.
struct PendingChange {
  std::string id;
  std::string company_id;
  std::string entity_type;  // "ledger_account", "relation", "journal", "company"
  std::string operation;    // "create", "update", "delete"
  std::optional<std::string> entity_id;
  std::string payload_json;
};

// Makes the change on the caller's connection, inside its transaction. A failure is the reason
// the change is rejected; whatever the applier wrote before it failed is rolled back.
using ChangeApplier = std::function<core::Result<void>(storage::Connection&, const PendingChange&)>;

// One applier per entity type.
using ChangeAppliers = std::map<std::string, ChangeApplier, std::less<>>;

// The applier of the change's entity type, after the operation and the entity id are checked:
// "unknown entity/operation: {type}/{operation}" for a pair outside the twelve, "missing
// entity_id" for an update or delete without one.
core::Result<void> apply_pending_change(storage::Connection& connection, const ChangeAppliers& appliers,
                                        const PendingChange& change);

// The change's payload read as the record the requesting route stored, strictly: nothing but white
// space may follow it. A payload that does not read fails with "payload: " and the reader's text.
template <class T>
core::Result<T> read_payload(const PendingChange& change) {
  decode::JsonReader reader(change.payload_json);
  T value{};
  if (!decode::JsonValue<T>::read(reader, value)) {
    return core::fail(core::DomainError::validation("payload: " + reader.error().description()));
  }
  if (reader.peek_token() != decode::JsonReader::kEnd) {
    return core::fail(core::DomainError::validation("payload: trailing characters after the record"));
  }
  return value;
}

}  // namespace approvals
