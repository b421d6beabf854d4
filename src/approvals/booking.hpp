// The one road by which a booking that a user makes enters the books: stored and put before the
// approval rules in one step, so that no road can store such a booking without its approval hold.
//
// Every road by which a user books comes here: the journal's booking, quick and batch bookings,
// the import of entries, reversals, bank bookings, templates run by hand or by the recurring pass,
// margin sales, the annual report's corrections and the confirmation of integration drafts.
// Bookings the system derives from bookings already made or from outside books (the year-end
// closing and opening, currency revaluation, the demonstration data, an imported audit file) are
// no request of anyone: they go through domain::book_transaction, and each such road says why.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "approvals/engine.hpp"
#include "approvals/notify.hpp"
#include "core/result.hpp"
#include "domain/period_fit.hpp"
#include "storage/db.hpp"
#include "storage/records.hpp"

namespace storage {
class BookingReads;
}

namespace approvals {

struct RuledBooking {
  std::int64_t id = 0;
  CreateResult approval;
};

// Inside the caller's open write transaction: the journal's checks (lines present and balanced,
// open periods by the period named and by the date, a period and date that fit the year's periods,
// the journal, accounts and relations the company has), the insert under
// the company's next number, then the approval rules, which may hold the booking back. An
// approval engine failure is returned (and logged with the booking's number): the caller rolls
// back, booking included. `requested_by` is the user who makes the booking, recorded on its
// requests; none for a background pass that books what a user set up earlier (the recurring
// templates, drafts confirmed automatically). The engine's notices are added to `notices`, for
// the caller to send after its commit.
// `fit` says whether the booking's year and period must fit the company's periods. `rules`, when
// given, holds the rules read earlier in the same transaction (see TransactionRules).
[[nodiscard]] core::Result<RuledBooking> book_under_rules(storage::Connection& connection,
                                                          const storage::Transaction& transaction,
                                                          std::optional<std::string_view> requested_by,
                                                          std::vector<ApprovalNotice>& notices,
                                                          domain::PeriodFit fit = domain::PeriodFit::Required,
                                                          TransactionRules* rules = nullptr);
// The same with the company's reads of the transaction (storage/booking_reads.hpp), which the
// caller uses as well.
[[nodiscard]] core::Result<RuledBooking> book_under_rules(storage::Connection& connection,
                                                          storage::BookingReads& reads,
                                                          const storage::Transaction& transaction,
                                                          std::optional<std::string_view> requested_by,
                                                          std::vector<ApprovalNotice>& notices,
                                                          domain::PeriodFit fit = domain::PeriodFit::Required,
                                                          TransactionRules* rules = nullptr);

}  // namespace approvals
