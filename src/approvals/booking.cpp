/*
 * Stores a booking and puts it before the approval rules on one connection, so both stand or fall
 * with the caller's transaction. The first overload only builds the company's reads and passes on
 * to the second, which does the work.
 */
#include "approvals/booking.hpp"

#include <iterator>

#include "core/log.hpp"
#include "domain/journal_service.hpp"
#include "storage/booking_reads.hpp"

namespace approvals {

core::Result<RuledBooking> book_under_rules(storage::Connection& connection, const storage::Transaction& transaction,
                                            std::optional<std::string_view> requested_by,
                                            std::vector<ApprovalNotice>& notices, domain::PeriodFit fit,
                                            TransactionRules* rules) {
  storage::BookingReads reads(connection, transaction.company_id);
  return book_under_rules(connection, reads, transaction, requested_by, notices, fit, rules);
}

core::Result<RuledBooking> book_under_rules(storage::Connection& connection, storage::BookingReads& reads,
                                            const storage::Transaction& transaction,
                                            std::optional<std::string_view> requested_by,
                                            std::vector<ApprovalNotice>& notices, domain::PeriodFit fit,
                                            TransactionRules* rules) {
  RuledBooking booked;
  // Storing comes first because the approval requests refer to the booking by its new id. A
  // booking the journal refuses returns here, before a rule is evaluated.
  booked.id = TRY(domain::book_transaction(connection, reads, transaction, fit));
  auto evaluation =
      evaluate_approval_rules(connection, transaction.company_id, booked.id, transaction, requested_by, rules);
  if (!evaluation) {
    core::log::error("approval engine error on tx {}: {}", booked.id, evaluation.error().display());
    return core::fail(std::move(evaluation).error());
  }
  // Appended, not assigned: a caller that books several transactions gathers the notices of them
  // all in one list.
  std::move(evaluation->notices.begin(), evaluation->notices.end(), std::back_inserter(notices));
  booked.approval = evaluation->result;
  return booked;
}

}  // namespace approvals
