#include "annual_report/figures_booking.hpp"

#include "approvals/booking.hpp"

namespace annual_report {

core::Result<approvals::RuledBooking> book_entry(storage::Connection& c, const storage::Transaction& entry,
                                                 const std::optional<std::string>& requested_by,
                                                 std::vector<approvals::ApprovalNotice>& notices,
                                                 domain::PeriodFit fit) {
  // Fail closed: without a verdict of the rules the entry is not stored.
  return approvals::book_under_rules(c, entry, requested_by, notices, fit);
}

}  // namespace annual_report
