// Writing bookings: book, replace, delete and reverse. Each write runs in one database transaction
// together with the checks that guard it (lines that balance, open periods for the date and for
// the period named, old and new, accounts the company has) and with the approval engine's records, so that a booking is
// never stored without its approval hold, nor a hold without its booking. When the approval
// engine fails the whole write is undone and the error returned: nothing passes unheld.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/engine.hpp"
#include "core/date.hpp"
#include "core/result.hpp"
#include "domain/booking_checks.hpp"
#include "storage/db.hpp"
#include "storage/fiscal_periods.hpp"
#include "storage/records.hpp"

namespace journal {

struct PeriodOfDate {
  std::int32_t fiscal_year = 0;
  std::uint8_t period_number = 0;
};

// The fiscal year and period a date falls in: the company's period whose dates hold it, else the
// month counted from "fiscal_year_start_month" (a fiscal year is named by the calendar year it
// starts in, as create_fiscal_periods names it).
core::Result<PeriodOfDate> period_of_date(storage::Connection& connection, std::string_view company_id,
                                          const core::Date& date);

// The fiscal year and period of a booking that a road derives from its date alone (quick
// booking, batches, imports, and later bank lines and templates): the company's period holding
// the date, else the date's calendar year and month. Every such road asks here.
core::Result<storage::FiscalPeriodRef> fiscal_period_of_date(storage::Connection& connection,
                                                             std::string_view company_id, const core::Date& date);

struct BookedEntry {
  std::int64_t id = 0;
  approvals::CreateResult approval;
  // What the booking checks read that the booking's own transaction told (its switches, its
  // accounts), for domain::check_stored_booking.
  domain::CheckInputs checks;
  // Set where the booking names another period than the one that holds its date.
  std::optional<domain::Warning> period_differs;
};

// Stores a new booking under the company's next number. The transaction's `id` is ignored; a
// `reverses_id` naming a booking that is reversed already is refused ("error.already_reversed").
// `requested_by` (here and below) is the user who sends the booking: the approval requests it
// raises record that user. Every new booking here goes through approvals::book_under_rules.
core::Result<BookedEntry> book_entry(storage::Pool& pool, const storage::Transaction& transaction,
                                     const std::optional<std::string>& requested_by = std::nullopt);

// Where a derived booking's fiscal year and period come from.
enum class PeriodSource { AsNamed, FromDate };

// Books every transaction in one database transaction, each with its approval: all are stored or
// none is. With PeriodSource::FromDate each transaction's year and period are set from its date
// (fiscal_period_of_date) inside that transaction. A refusal of one transaction undoes them all
// and names its position.
struct EntryRefusal {
  std::size_t index = 0;
  core::DomainError error;
};
struct BookedSet {
  std::vector<std::int64_t> ids;       // in the order of the transactions, when all were stored
  std::optional<EntryRefusal> refusal;  // set when nothing was stored
};
BookedSet book_entries(storage::Pool& pool, std::vector<storage::Transaction>& transactions, PeriodSource source,
                       const std::optional<std::string>& requested_by = std::nullopt);

// Most bookings that book_each puts in one commit. A commit of this many two-line bookings holds
// the writer for a few milliseconds, its disk sync included (bench/journal_entries.cpp measures
// it), so other users' writes wait about that long behind an import. One sync per booking made an
// import several times slower than the same rows in one transaction; larger commits shorten an
// import further but lengthen every wait behind it.
inline constexpr std::size_t kBookingsPerCommit = 16;

// Books every transaction as a booking of its own, each with its approval, in order: one that is
// refused is undone alone and the others are still stored. Each transaction's year and period are
// set from its date (fiscal_period_of_date). Up to kBookingsPerCommit bookings share one commit,
// each in a savepoint of its own; when a commit fails, every booking it held fails with it, while
// those of earlier commits stay stored. Approvers are told of a booking after its commit. One
// outcome per transaction: its new number, or why it was not stored.
std::vector<core::Result<std::int64_t>> book_each(storage::Pool& pool, std::vector<storage::Transaction>& transactions,
                                                  const std::optional<std::string>& requested_by = std::nullopt);

// The text that a per-item outcome shows for a refused booking: the error's display text, except
// that a storage failure shows no database message (it is logged instead).
std::string item_error_text(const core::DomainError& error);

struct UpdatedEntry {
  approvals::CreateResult approval;
  // Set where the changed booking names another period than the one that holds its date.
  std::optional<domain::Warning> period_differs;
};

// Replaces the header and every line of the booking with the transaction's company and id, forgets
// the anomalies dismissed for it, and starts its approval over (pending requests cancelled, new
// ones for the rules that match now, held back or released). The reversal link is kept.
// NotFound ("Transaction", id) when there is no such booking.
core::Result<UpdatedEntry> update_entry(storage::Pool& pool, const storage::Transaction& transaction,
                                        const std::optional<std::string>& requested_by = std::nullopt);

// Removes a booking with its lines. NotFound ("Transaction", id) when there is no such booking. A booking that
// has been reversed keeps its reversal's link, so it cannot be deleted while the reversal exists.
core::Result<void> delete_entry(storage::Pool& pool, std::string_view company_id, std::int64_t id);

struct Reversal {
  std::int64_t original_id = 0;
  std::int64_t reversal_id = 0;
  core::Date date;
  std::string description;
};

// Books the mirror of a booking on `date`: every line on the other side, linked by reverses_id.
// A booking is reversed at most once, and a reversal is never reversed. The reversal is a booking
// of `requested_by` like any other and meets the approval rules.
core::Result<Reversal> reverse_entry(storage::Pool& pool, std::string_view company_id, std::int64_t id,
                                     const std::optional<std::string>& reason, const core::Date& date,
                                     const std::optional<std::string>& requested_by);

}  // namespace journal
