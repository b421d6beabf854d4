#include "journal/bookings.hpp"

#include <fmt/format.h>

#include <map>
#include <span>

#include "approvals/booking.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "domain/journal_service.hpp"
#include "storage/account_totals.hpp"
#include "storage/booking_reads.hpp"
#include "storage/fiscal_periods.hpp"
#include "storage/named_records.hpp"
#include "storage/repositories.hpp"
#include "storage/savepoint.hpp"

namespace journal {

namespace {

using core::DomainError;
using core::Result;

Result<void> ensure_periods_open(storage::Connection& c, const storage::Transaction& t) {
  return domain::ensure_period_open(c, t.company_id, t.fiscal_year, t.period_number, t.date);
}

DomainError not_found(std::int64_t id) { return DomainError::not_found("Transaction", std::to_string(id)); }

// Names the step of a failed write, as the approval engine names its own.
template <class T>
Result<T> at_step(std::string_view step, Result<T> result) {
  if (result || !result.error().is(core::ErrorKind::Storage)) return result;
  return core::fail(DomainError::storage(fmt::format("{}{}", step, result.error().text())));
}

// Starts the approval of a changed booking over. Requests still pending were made for the booking
// as it was; they are cancelled, the booking is released, and the rules that match now decide
// afresh whether it is held.
Result<approvals::BookingEvaluation> reevaluate_approval_rules(storage::Connection& c, std::string_view company_id,
                                                               std::int64_t id, const storage::Transaction& t,
                                                               const std::optional<std::string>& requested_by) {
  TRY(at_step("cancel pending: ",
              c.execute("UPDATE approval_requests SET status = 'cancelled', decided_at = datetime('now'), "
                        "decision_reason = 'auto: tx gewijzigd' WHERE company_id = ?1 AND transaction_id = ?2 "
                        "AND pending_change_id IS NULL AND status = 'pending'",
                        company_id, id)));
  TRY(at_step("update is_posted: ",
              storage::write_booking_lines(c, company_id, storage::LinesChange::Replaced, {&id, 1},
                                           [&]() -> Result<void> {
                                             TRY(c.execute("UPDATE transactions SET is_posted = 1 "
                                                           "WHERE company_id = ?1 AND id = ?2",
                                                           company_id, id));
                                             return {};
                                           })));
  return approvals::evaluate_approval_rules(c, company_id, id, t, requested_by);
}

// The reversals that point at the booking.
Result<std::optional<std::int64_t>> reversal_of(storage::Connection& c, std::string_view company_id,
                                                std::int64_t id) {
  return c.query_int("SELECT id FROM transactions WHERE company_id = ?1 AND reverses_id = ?2 LIMIT 1", company_id,
                     id);
}

storage::Transaction mirror(const storage::Transaction& source, std::string_view company_id,
                            const std::optional<std::string>& reason, const core::Date& date,
                            const PeriodOfDate& period) {
  storage::Transaction reversal;
  reversal.company_id = std::string(company_id);
  reversal.journal_id = source.journal_id;
  reversal.description = reason && !core::is_blank(*reason) ? *reason
                                                             : fmt::format("Storno van boeking #{}", source.id);
  reversal.date = date;
  reversal.fiscal_year = period.fiscal_year;
  reversal.period_number = period.period_number;
  reversal.currency = source.currency;
  reversal.exchange_rate = source.exchange_rate;
  reversal.reverses_id = source.id;
  reversal.lines.reserve(source.lines.size());
  for (const auto& line : source.lines) {
    storage::TransactionLine mirrored = line;
    mirrored.effective_date = date;
    mirrored.description = fmt::format("Storno \u2014 {}", line.description);
    mirrored.debit_credit =
        line.debit_credit == storage::DebitCredit::Debit ? storage::DebitCredit::Credit : storage::DebitCredit::Debit;
    reversal.lines.push_back(std::move(mirrored));
  }
  return reversal;
}

}  // namespace

Result<PeriodOfDate> period_of_date(storage::Connection& c, std::string_view company_id, const core::Date& date) {
  if (auto period = TRY(storage::find_fiscal_period_by_date(c, company_id, date))) {
    return PeriodOfDate{period->fiscal_year, period->period_number};
  }
  const auto period = storage::fiscal_period_by_months(c, company_id, date);
  return PeriodOfDate{period.fiscal_year, static_cast<std::uint8_t>(period.period)};
}

Result<storage::FiscalPeriodRef> fiscal_period_of_date(storage::Connection& c, std::string_view company_id,
                                                       const core::Date& date) {
  return storage::fiscal_period_of_date(c, company_id, date);
}

namespace {

// The fiscal periods of the dates of a set of bookings, inside one write transaction: periods
// cannot change there, so a date's period is looked up once for every booking that carries it
// (an import of thousands of entries has few dates).
class PeriodsOfDates {
 public:
  // Sets the transaction's fiscal year and period from its date.
  Result<void> assign(storage::Connection& c, storage::Transaction& transaction) {
    const auto key = std::pair{transaction.company_id, transaction.date};
    auto known = known_.find(key);
    if (known == known_.end()) {
      const auto period = TRY(journal::fiscal_period_of_date(c, transaction.company_id, transaction.date));
      known = known_.emplace(key, period).first;
    }
    transaction.fiscal_year = known->second.fiscal_year;
    transaction.period_number = static_cast<std::uint8_t>(known->second.period);
    return {};
  }

 private:
  std::map<std::pair<std::string, core::Date>, storage::FiscalPeriodRef> known_;
};

}  // namespace

BookedSet book_entries(storage::Pool& pool, std::vector<storage::Transaction>& transactions, PeriodSource source,
                       const std::optional<std::string>& requested_by) {
  BookedSet outcome;
  std::size_t current = 0;
  // The checks that need no database run before the writer lock is taken.
  for (; current < transactions.size(); ++current) {
    if (auto valid = domain::validate_transaction(transactions[current]); !valid) {
      outcome.refusal = EntryRefusal{current, std::move(valid).error()};
      return outcome;
    }
  }
  std::vector<approvals::ApprovalNotice> notices;
  std::vector<std::int64_t> ids;
  ids.reserve(transactions.size());
  auto stored = pool.transaction([&](storage::Connection& c) -> Result<void> {
    ids.clear();
    notices.clear();
    PeriodsOfDates periods;
    approvals::TransactionRules rules;
    for (current = 0; current < transactions.size(); ++current) {
      storage::Transaction& transaction = transactions[current];
      if (source == PeriodSource::FromDate) TRY(periods.assign(c, transaction));
      ids.push_back(
          TRY(approvals::book_under_rules(c, transaction, requested_by, notices, domain::PeriodFit::Required, &rules))
              .id);
    }
    return {};
  });
  if (!stored) {
    outcome.refusal = EntryRefusal{std::min(current, transactions.empty() ? 0 : transactions.size() - 1),
                                   std::move(stored).error()};
    return outcome;
  }
  approvals::send_approval_notices(pool, notices);
  outcome.ids = std::move(ids);
  return outcome;
}

std::vector<Result<std::int64_t>> book_each(storage::Pool& pool, std::vector<storage::Transaction>& transactions,
                                            const std::optional<std::string>& requested_by) {
  std::vector<Result<std::int64_t>> outcomes;
  outcomes.reserve(transactions.size());
  std::vector<std::size_t> waiting;  // the transactions that pass the checks without a database
  waiting.reserve(transactions.size());
  for (std::size_t index = 0; index < transactions.size(); ++index) {
    if (auto valid = domain::validate_transaction(transactions[index]); !valid) {
      outcomes.emplace_back(std::unexpected(std::move(valid).error()));
      continue;
    }
    outcomes.emplace_back(0);
    waiting.push_back(index);
  }

  for (std::size_t first = 0; first < waiting.size(); first += kBookingsPerCommit) {
    const std::span<const std::size_t> chunk(waiting.data() + first,
                                             std::min(kBookingsPerCommit, waiting.size() - first));
    std::vector<approvals::ApprovalNotice> notices;
    auto committed = pool.transaction([&](storage::Connection& c) -> Result<void> {
      notices.clear();
      PeriodsOfDates periods;
      approvals::TransactionRules rules;
      for (const std::size_t index : chunk) {
        storage::Transaction& transaction = transactions[index];
        // A refusal undoes this booking alone; the transaction goes on with the next.
        auto booked = TRY(storage::in_savepoint(c, "booking", [&]() -> Result<approvals::RuledBooking> {
          TRY(periods.assign(c, transaction));
          return approvals::book_under_rules(c, transaction, requested_by, notices, domain::PeriodFit::Required,
                                             &rules);
        }));
        outcomes[index] = booked ? Result<std::int64_t>(booked->id) : std::unexpected(std::move(booked).error());
      }
      return {};
    });
    if (!committed) {
      // Nothing of this commit was stored: what it booked, and what it never reached, failed with it.
      for (const std::size_t index : chunk) {
        if (outcomes[index]) outcomes[index] = std::unexpected(committed.error());
      }
      continue;
    }
    approvals::send_approval_notices(pool, notices);
  }
  return outcomes;
}

std::string item_error_text(const DomainError& error) {
  if (!error.is(core::ErrorKind::Storage)) return error.display();
  core::log::error("booking not stored: {}", error.display());
  return "Storage error: the booking could not be stored";
}

Result<BookedEntry> book_entry(storage::Pool& pool, const storage::Transaction& transaction,
                               const std::optional<std::string>& requested_by) {
  TRY(domain::validate_transaction(transaction));
  std::vector<approvals::ApprovalNotice> notices;
  auto booked = pool.transaction([&](storage::Connection& c) -> Result<BookedEntry> {
    storage::BookingReads reads(c, transaction.company_id);
    // A booking sent as the reversal of another is held to the same rule as the reversal route;
    // a closed period is the first refusal, as for every booking.
    if (transaction.reverses_id) {
      TRY(domain::ensure_period_open(reads, transaction.fiscal_year, transaction.period_number, transaction.date));
      // It reverses a booking the company has.
      TRY(storage::require_transaction(c, transaction.company_id, *transaction.reverses_id));
      if (TRY(reversal_of(c, transaction.company_id, *transaction.reverses_id))) {
        return core::fail(DomainError::validation("error.already_reversed"));
      }
    }
    // Read before the booking's own rows are written, so that the reads still stand for the same
    // state of the company's master data; the booking writes none of it.
    auto checks = domain::read_check_inputs(reads, transaction);
    auto period_differs = TRY(domain::period_differs_warning(reads, transaction));
    const auto booked = TRY(approvals::book_under_rules(c, reads, transaction, requested_by, notices));
    return BookedEntry{booked.id, booked.approval, std::move(checks), std::move(period_differs)};
  });
  if (!booked) return booked;
  approvals::send_approval_notices(pool, notices);
  return booked;
}

Result<UpdatedEntry> update_entry(storage::Pool& pool, const storage::Transaction& transaction,
                                  const std::optional<std::string>& requested_by) {
  TRY(domain::validate_transaction(transaction));
  std::vector<approvals::ApprovalNotice> notices;
  auto updated = pool.transaction([&](storage::Connection& c) -> Result<UpdatedEntry> {
    auto stored = TRY(storage::find_transaction(c, transaction.company_id, transaction.id));
    if (!stored) return core::fail(not_found(transaction.id));
    // Neither the books a booking leaves nor the books it enters may be closed, and the changed
    // booking names what exists, as a new one must.
    storage::BookingReads reads(c, transaction.company_id);
    TRY(domain::ensure_replacement_allowed(reads, &*stored, transaction));
    auto period_differs = TRY(domain::period_differs_warning(reads, transaction));
    storage::Transaction replacement = transaction;
    replacement.reverses_id = stored->reverses_id;
    TRY(storage::update_transaction(c, replacement));
    // A dismissal judged the booking as it was; the changed booking is judged afresh. Losing a
    // dismissal only shows an anomaly again, so a failure here does not undo the change.
    if (auto forgotten = c.execute("DELETE FROM anomaly_dismissals WHERE company_id = ?1 AND transaction_id = ?2",
                                   replacement.company_id, replacement.id);
        !forgotten) {
      core::log::warn("anomaly dismissals of tx {} kept: {}", replacement.id, forgotten.error().display());
    }
    auto evaluation =
        reevaluate_approval_rules(c, replacement.company_id, replacement.id, replacement, requested_by);
    if (!evaluation) {
      core::log::error("approval reeval error on tx {}: {}", replacement.id, evaluation.error().display());
      return core::fail(std::move(evaluation).error());
    }
    notices = std::move(evaluation->notices);
    return UpdatedEntry{evaluation->result, std::move(period_differs)};
  });
  if (!updated) return updated;
  approvals::send_approval_notices(pool, notices);
  return updated;
}

Result<void> delete_entry(storage::Pool& pool, std::string_view company_id, std::int64_t id) {
  return pool.transaction([&](storage::Connection& c) -> Result<void> {
    auto stored = TRY(storage::find_transaction(c, company_id, id));
    if (!stored) return core::fail(not_found(id));
    TRY(ensure_periods_open(c, *stored));
    if (auto reversal = TRY(reversal_of(c, company_id, id))) {
      return core::fail(DomainError::validation(fmt::format("error.cannot_delete_reversed|reversal_id={}", *reversal)));
    }
    return storage::remove_transaction(c, company_id, id);
  });
}

Result<Reversal> reverse_entry(storage::Pool& pool, std::string_view company_id, std::int64_t id,
                               const std::optional<std::string>& reason, const core::Date& date,
                               const std::optional<std::string>& requested_by) {
  std::vector<approvals::ApprovalNotice> notices;
  auto reversed = pool.transaction([&](storage::Connection& c) -> Result<Reversal> {
    auto source = TRY(storage::find_transaction(c, company_id, id));
    if (!source) return core::fail(not_found(id));
    if (source->reverses_id) return core::fail(DomainError::validation("error.cannot_reverse_reversal"));
    // The unique index on reverses_id stops a second reversal as well; asking first gives the
    // caller a reason instead of a storage error.
    if (TRY(reversal_of(c, company_id, id))) return core::fail(DomainError::validation("error.already_reversed"));

    const auto period = TRY(period_of_date(c, company_id, date));
    storage::Transaction reversal = mirror(*source, company_id, reason, date, period);
    notices.clear();
    const auto booked = TRY(approvals::book_under_rules(c, reversal, requested_by, notices));
    return Reversal{id, booked.id, date, reversal.description};
  });
  if (!reversed) return reversed;
  approvals::send_approval_notices(pool, notices);
  return reversed;
}

}  // namespace journal
