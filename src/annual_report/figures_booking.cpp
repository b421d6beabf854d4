#include "annual_report/figures_booking.hpp"

#include "core/log.hpp"
#include "domain/journal_service.hpp"

namespace annual_report {

core::Result<std::int64_t> book_entry(storage::Connection& c, const storage::Transaction& entry,
                                      std::vector<approvals::ApprovalNotice>& notices) {
  const std::int64_t id = TRY(domain::book_transaction(c, entry));
  // Fail closed: without a verdict of the rules the entry is not stored.
  TRY(approvals::evaluate_booking(c, entry.company_id, id, entry, std::nullopt, notices));
  return id;
}

}  // namespace annual_report
