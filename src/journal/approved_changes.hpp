// Approved changes of journals, made as the journal routes make them.
#pragma once

#include "approvals/apply.hpp"

namespace journal {

core::Result<void> apply_approved_journal_change(storage::Connection& c, const approvals::PendingChange& change);

}  // namespace journal
