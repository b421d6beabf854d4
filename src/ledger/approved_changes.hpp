// Approved changes of ledger accounts and relations, made by the services the direct changes use:
// the same checks, every field of the record (a relation with its bank accounts), and a record
// that has gone since the change was asked for rejects the change.
#pragma once

#include "approvals/apply.hpp"

namespace ledger {

core::Result<void> apply_approved_account_change(storage::Connection& c, const approvals::PendingChange& change);
core::Result<void> apply_approved_relation_change(storage::Connection& c, const approvals::PendingChange& change);

}  // namespace ledger
