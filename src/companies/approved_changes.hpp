// Approved changes of companies, made as the company routes make them: a created company gets its
// system groups and this year's periods; a company is never deleted by an approval.
#pragma once

#include "approvals/apply.hpp"

namespace companies {

core::Result<void> apply_approved_company_change(storage::Connection& connection,
                                                 const approvals::PendingChange& change);

}  // namespace companies
