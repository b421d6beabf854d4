/*
 * Carries out an approved change on a ledger account or a relation. Both functions take the same
 * path: a create goes straight to the service, and everything else first looks up the record. A
 * delete then ends there, and any remaining operation is an update. The company, and for updates
 * the id, come from the change itself and overwrite what the payload says.
 */
#include "ledger/approved_changes.hpp"

#include "http/shared_records.hpp"
#include "ledger/accounts.hpp"
#include "ledger/relations.hpp"
#include "ledger/requests.hpp"
#include "storage/repositories.hpp"

namespace ledger {

using core::Result;

Result<void> apply_approved_account_change(storage::Connection& c, const approvals::PendingChange& change) {
  if (change.operation == "create") {
    auto account = TRY(approvals::read_payload<storage::LedgerAccount>(change));
    account.company_id = change.company_id;
    return create_account(c, account);
  }
  // Must be set for every operation other than create.
  const std::string& id = *change.entity_id;
  TRY(existing_account(c, change.company_id, id));  // gone since it was asked: the change is void
  if (change.operation == "delete") return storage::remove_ledger_account(c, change.company_id, id);
  auto account = TRY(approvals::read_payload<storage::LedgerAccount>(change));
  account.company_id = change.company_id;
  // Keeps the update on the record just checked, even when the payload names another id.
  account.id = id;
  return storage::update_ledger_account(c, account);
}

Result<void> apply_approved_relation_change(storage::Connection& c, const approvals::PendingChange& change) {
  if (change.operation == "create") {
    auto relation = TRY(approvals::read_payload<storage::Relation>(change));
    relation.company_id = change.company_id;
    return create_relation(c, relation);
  }
  const std::string& id = *change.entity_id;
  TRY(require_relation(c, change.company_id, id));
  if (change.operation == "delete") return storage::remove_relation(c, change.company_id, id);
  // Read after the delete branch, so a delete needs no readable payload.
  auto relation = TRY(approvals::read_payload<storage::Relation>(change));
  relation.company_id = change.company_id;
  relation.id = id;
  return replace_relation(c, relation);
}

}  // namespace ledger
