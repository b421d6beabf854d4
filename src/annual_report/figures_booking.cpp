#include "annual_report/figures_booking.hpp"

#include "approvals/booking.hpp"

namespace annual_report {

core::Result<std::int64_t> book_entry(storage::Connection& c, const storage::Transaction& entry,
                                      const std::optional<std::string>& requested_by,
                                      std::vector<approvals::ApprovalNotice>& notices, domain::PeriodFit fit) {
  // Fail closed: without a verdict of the rules the entry is not stored.
  return TRY(approvals::book_under_rules(c, entry, requested_by, notices, fit)).id;
}

}  // namespace annual_report
