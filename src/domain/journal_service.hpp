// The rules every booking meets before it is stored, and the one road by which bookings are
// created, replaced and deleted. Whatever the caller (the journal routes, imports, integration
// drafts), the same checks apply and a refusal is a DomainError.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "domain/period_fit.hpp"
#include "storage/fiscal_periods.hpp"
#include "storage/records.hpp"
#include "storage/repositories.hpp"
#include "storage/sqlite_storage.hpp"

namespace storage {
class BookingReads;
}

namespace domain {

// Most digits before the point of any amount booked on a line: every road into the books passes
// validate_transaction, so every stored sum stays far inside the decimal range.
inline constexpr int kAmountIntegerDigitsMax = 15;
bool is_bookable_amount(const core::Decimal& amount);

// A currency that is three letters A to Z (in either case; core/currency_code.hpp) or none (absent
// or empty: the base currency), and a rate that is absent or above zero; else Validation naming
// the field ("currency", "exchange_rate"). The storage writes the code in upper case.
core::Result<void> validate_currency(const storage::Transaction& transaction);

// The booking's currency and rate (validate_currency), then lines present, none negative, none of
// 10^15 or more, each with an account, a debit total and a credit total that are exact decimals (a
// line whose amount would make one need more digits than a decimal holds is refused by its
// number), and the debit total equal to the credit total (exactly, as decimals). Stops at the
// first failing line. Pure: no storage, no clock.
core::Result<void> validate_transaction(const storage::Transaction& transaction);

// The checks of validate_transaction one line at a time, for a booking whose lines come in pages.
class LineChecks {
 public:
  core::Result<void> add(const storage::TransactionLine& line);
  // At least one line, and the totals equal.
  core::Result<void> finish() const;

 private:
  core::DecimalSum debit_;
  core::DecimalSum credit_;
  std::size_t lines_ = 0;
};

// Refuses with PeriodClosed when the period the booking names, or the period its date falls in,
// is closed. Run it on the connection of the write it guards, inside that write's transaction,
// so that a period closed in between cannot slip through.
core::Result<void> ensure_period_open(storage::Connection& connection, std::string_view company_id,
                                      std::int32_t fiscal_year, std::uint8_t period_number,
                                      const core::Date& date);
// The same through the company's reads of the transaction (storage/booking_reads.hpp).
core::Result<void> ensure_period_open(storage::BookingReads& reads, std::int32_t fiscal_year,
                                      std::uint8_t period_number, const core::Date& date);

// Where the booking's fiscal year has periods, refuses a period_number that names none of them
// (0, the opening period, always passes) and a date before the year's first period or after its
// last, with a Validation naming the field: such a booking would count in a year whose books its
// date does not belong to. A year without periods runs as its months give it from the company's
// "fiscal_year_start_month" (fiscal_year_by_months), and a date outside it is refused the same way.
core::Result<void> ensure_period_fits(storage::BookingReads& reads, const storage::Transaction& transaction);

// The fiscal year and period that hold a date for the company: its period whose dates hold it,
// else those its months give (storage::fiscal_period_by_months).
core::Result<storage::FiscalPeriodRef> period_holding_date(storage::BookingReads& reads, const core::Date& date);

// The accounts the booking's lines name, each once, in line order.
std::vector<std::string_view> account_ids_of(const storage::Transaction& transaction);

// Refuses a booking with a line on an account the company does not have, naming the first such
// account in line order: NotFound ("LedgerAccount", the account). A booking on a missing account
// would vanish from every report that reads lines through the chart, and a year-end close would
// carry it nowhere, so no booking is stored with one.
core::Result<void> ensure_accounts_exist(storage::BookingReads& reads, const storage::Transaction& transaction);

// Refuses a booking that names anything the company does not have: its journal, NotFound
// ("Journal", the id), then the accounts of its lines as ensure_accounts_exist does, then the
// relations of its lines, NotFound ("Relation", the first such id in line order). The audit file
// would otherwise invent a journal for such a booking, and a relation that names nothing leaves
// its open item with no one to owe it.
core::Result<void> ensure_names_exist(storage::BookingReads& reads, const storage::Transaction& transaction);

// What replacing a stored booking (`stored`, when there is one) with `replacement` must meet:
// neither the periods it leaves nor those it enters are closed, and the replacement fits its
// year's periods and names what exists, as a new booking must.
core::Result<void> ensure_replacement_allowed(storage::BookingReads& reads, const storage::Transaction* stored,
                                              const storage::Transaction& replacement);

// What every stored booking passes, whatever decides which periods it may enter: validation, the
// journal, accounts and relations it names (ensure_names_exist), then the insert under the
// company's next number. book_transaction below adds the closed-period checks and the fit of its
// period; the year-end closing entry, which has a period rule of its own, checks its period and
// then comes here.
core::Result<std::int64_t> store_transaction(storage::Connection& connection,
                                             const storage::Transaction& transaction);

// The same three operations on a connection inside the caller's write transaction, for callers
// that must do more in that transaction (the approval evaluation of a new booking, say), so that
// everything commits or rolls back together. Booking and updating refuse what ensure_period_fits
// and ensure_names_exist refuse.
core::Result<std::int64_t> book_transaction(storage::Connection& connection, const storage::Transaction& transaction,
                                            PeriodFit fit = PeriodFit::Required);
// The same with the company's reads of the transaction, which the caller goes on to use (the
// booking checks' switches and account names).
core::Result<std::int64_t> book_transaction(storage::Connection& connection, storage::BookingReads& reads,
                                            const storage::Transaction& transaction,
                                            PeriodFit fit = PeriodFit::Required);
// book_transaction for a booking too large to hold whole: `header` gives all but its lines, which
// `pages` makes (storage/repositories.hpp). The lines are checked as validate_transaction and
// ensure_names_exist check them, page by page, before the first is written; the booking is then
// written as insert_transaction writes it.
core::Result<std::int64_t> book_transaction_in_pages(storage::Connection& connection,
                                                     const storage::Transaction& header,
                                                     const storage::LinePages& pages,
                                                     PeriodFit fit = PeriodFit::Required);
core::Result<void> update_booked_transaction(storage::Connection& connection,
                                             const storage::Transaction& transaction);
core::Result<void> delete_booked_transaction(storage::Connection& connection, std::string_view company_id,
                                             std::int64_t id);

class JournalService {
 public:
  explicit JournalService(storage::SqliteStorage storage) : storage_(std::move(storage)) {}

  // Validates, checks the periods and the accounts and inserts in one database transaction; the
  // new number.
  core::Result<std::int64_t> book_transaction(const storage::Transaction& transaction) const;
  // Replaces the stored booking with the company and id the transaction carries. Both the stored
  // booking's periods and the new ones must be open: a booking can neither be moved into nor out
  // of a closed period.
  core::Result<void> update_booked_transaction(const storage::Transaction& transaction) const;
  // Deleting an unknown number succeeds and changes nothing.
  core::Result<void> delete_booked_transaction(std::string_view company_id, std::int64_t id) const;

 private:
  storage::SqliteStorage storage_;
};

}  // namespace domain
