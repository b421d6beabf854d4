// What holds a booking back from the books and may still let it in: a pending request of a hard
// rule. Such a booking is stored with is_posted = 0 and enters the books once its last pending
// hard request is approved; one whose hard requests were all rejected never does.
#pragma once

#include <string_view>

namespace approvals {

// A condition on a booking `t` (a row of transactions) that holds for a posted booking and for
// one a hard rule holds back while a request of it is still pending: the bookings that are, or
// may yet be, in the books. For a measure that must not book again what awaits approval.
inline constexpr std::string_view kPostedOrAwaitingApproval =
    "(t.is_posted = 1 OR EXISTS (SELECT 1 FROM approval_requests ar WHERE ar.company_id = t.company_id "
    "AND ar.transaction_id = t.id AND ar.pending_change_id IS NULL AND ar.mode = 'hard' "
    "AND ar.status = 'pending'))";

}  // namespace approvals
