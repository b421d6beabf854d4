/*
 * Applies an approved create, update or delete of a journal on the caller's connection, looking
 * the journal up first: a create needs its id to be free, the others need it to exist.
 */
#include "journal/approved_changes.hpp"

#include "http/shared_records.hpp"
#include "storage/repositories.hpp"

namespace journal {

using core::DomainError;
using core::Result;

Result<void> apply_approved_journal_change(storage::Connection& c, const approvals::PendingChange& change) {
  if (change.operation == "create") {
    auto journal = TRY(approvals::read_payload<storage::Journal>(change));
    journal.company_id = change.company_id;
    if (TRY(storage::find_journal(c, journal.company_id, journal.id))) {
      return core::fail(DomainError::already_exists("Journal", journal.id));
    }
    return storage::insert_journal(c, journal);
  }
  const std::string& id = *change.entity_id;
  if (!TRY(storage::find_journal(c, change.company_id, id))) {
    return core::fail(DomainError::not_found("Journal", id));
  }
  if (change.operation == "delete") return storage::remove_journal(c, change.company_id, id);
  // Any operation but create and delete ends here as an update. Company and id come from the
  // change, overriding what the payload names.
  auto journal = TRY(approvals::read_payload<storage::Journal>(change));
  journal.company_id = change.company_id;
  journal.id = id;
  return storage::update_journal(c, journal);
}

}  // namespace journal
