#include "domain/journal_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/text.hpp"
#include "storage/booking_reads.hpp"
#include "storage/repositories.hpp"

namespace domain {

using core::DomainError;
using core::Result;

bool is_bookable_amount(const core::Decimal& amount) {
  // 10^15: a line at most this large leaves room for some 10^11 lines in one 96-bit sum, so no
  // balance, report or integrity check over stored lines can overflow.
  static const core::Decimal kLimit = core::Decimal::from_int(1'000'000'000'000'000);
  return amount.abs() < kLimit;
}

Result<void> validate_transaction(const storage::Transaction& transaction) {
  if (transaction.lines.empty()) {
    return core::fail(DomainError::validation("Transaction must have at least one line"));
  }
  core::DecimalSum debit;
  core::DecimalSum credit;
  for (const auto& line : transaction.lines) {
    if (line.amount.is_negative()) {
      return core::fail(DomainError::validation(
          fmt::format("Line {} has negative amount {}", line.line_nr, line.amount.to_string())));
    }
    if (core::is_blank(line.account_id)) {
      return core::fail(DomainError::validation(fmt::format("Line {} has empty account_id", line.line_nr)));
    }
    if (!is_bookable_amount(line.amount)) {
      return core::fail(DomainError::validation(fmt::format("Line {} amount {} has more than {} digits before the point",
                                                            line.line_nr, line.amount.to_string(),
                                                            kAmountIntegerDigitsMax)));
    }
    const bool is_credit = line.debit_credit == storage::DebitCredit::Credit;
    core::DecimalSum& total = is_credit ? credit : debit;
    total.add(line.amount);
    // A total that does not fit exactly (its last fraction digit as much as its integer part)
    // cannot be compared honestly: rounded, 1E-28 too much would balance. The booking is refused.
    if (total.overflowed()) {
      return core::fail(DomainError::validation(fmt::format("Line {} makes the {} total leave the decimal range",
                                                            line.line_nr, is_credit ? "credit" : "debit")));
    }
  }
  auto debit_total = TRY(debit.result());
  auto credit_total = TRY(credit.result());
  if (debit_total != credit_total) return core::fail(DomainError::not_balanced(debit_total, credit_total));
  return {};
}

Result<void> ensure_period_open(storage::BookingReads& reads, std::int32_t fiscal_year, std::uint8_t period_number,
                                const core::Date& date) {
  auto named = TRY(reads.fiscal_period(fiscal_year, period_number));
  if (named && named->status == storage::PeriodStatus::Closed) {
    return core::fail(DomainError::period_closed(fiscal_year, period_number));
  }
  // A booking may name an open period while its date lies in a closed one; the date decides
  // which books it changes, so that period must be open too.
  auto dated = TRY(reads.fiscal_period_by_date(date));
  if (dated && dated->status == storage::PeriodStatus::Closed) {
    return core::fail(DomainError::period_closed(dated->fiscal_year, dated->period_number));
  }
  return {};
}

Result<void> ensure_period_open(storage::Connection& connection, std::string_view company_id,
                                std::int32_t fiscal_year, std::uint8_t period_number, const core::Date& date) {
  storage::BookingReads reads(connection, company_id);
  return ensure_period_open(reads, fiscal_year, period_number, date);
}

namespace {

Result<void> ensure_booking_period_open(storage::BookingReads& reads, const storage::Transaction& t) {
  return ensure_period_open(reads, t.fiscal_year, t.period_number, t.date);
}

Result<void> ensure_booking_period_open(storage::Connection& connection, const storage::Transaction& t) {
  storage::BookingReads reads(connection, t.company_id);
  return ensure_booking_period_open(reads, t);
}

}  // namespace

std::vector<std::string_view> account_ids_of(const storage::Transaction& transaction) {
  // Bookings seldom have more than a handful of lines; most name an account once.
  std::vector<std::string_view> ids;
  ids.reserve(transaction.lines.size());
  for (const auto& line : transaction.lines) {
    if (std::find(ids.begin(), ids.end(), line.account_id) == ids.end()) ids.push_back(line.account_id);
  }
  return ids;
}

Result<void> ensure_accounts_exist(storage::BookingReads& reads, const storage::Transaction& transaction) {
  const auto ids = account_ids_of(transaction);
  const auto accounts = TRY(reads.accounts(ids));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!accounts[i]) return core::fail(DomainError::not_found("LedgerAccount", std::string(ids[i])));
  }
  return {};
}

Result<void> ensure_accounts_exist(storage::Connection& c, const storage::Transaction& transaction) {
  storage::BookingReads reads(c, transaction.company_id);
  return ensure_accounts_exist(reads, transaction);
}

namespace {

// The insert of a validated booking, after the look-up of its accounts.
Result<std::int64_t> insert_on_known_accounts(storage::Connection& c, storage::BookingReads& reads,
                                              const storage::Transaction& transaction) {
  TRY(ensure_accounts_exist(reads, transaction));
  return storage::insert_transaction(c, transaction);
}

}  // namespace

Result<std::int64_t> store_transaction(storage::Connection& c, const storage::Transaction& transaction) {
  TRY(validate_transaction(transaction));
  storage::BookingReads reads(c, transaction.company_id);
  return insert_on_known_accounts(c, reads, transaction);
}

Result<std::int64_t> book_transaction(storage::Connection& c, storage::BookingReads& reads,
                                      const storage::Transaction& transaction) {
  TRY(validate_transaction(transaction));
  TRY(ensure_booking_period_open(reads, transaction));
  return insert_on_known_accounts(c, reads, transaction);
}

Result<std::int64_t> book_transaction(storage::Connection& c, const storage::Transaction& transaction) {
  storage::BookingReads reads(c, transaction.company_id);
  return book_transaction(c, reads, transaction);
}

Result<void> update_booked_transaction(storage::Connection& c, const storage::Transaction& transaction) {
  TRY(validate_transaction(transaction));
  auto stored = TRY(storage::find_transaction(c, transaction.company_id, transaction.id));
  storage::BookingReads reads(c, transaction.company_id);
  if (stored) TRY(ensure_booking_period_open(reads, *stored));
  TRY(ensure_booking_period_open(reads, transaction));
  TRY(ensure_accounts_exist(reads, transaction));
  return storage::update_transaction(c, transaction);
}

Result<void> delete_booked_transaction(storage::Connection& c, std::string_view company_id, std::int64_t id) {
  auto stored = TRY(storage::find_transaction(c, company_id, id));
  if (stored) TRY(ensure_booking_period_open(c, *stored));
  return storage::remove_transaction(c, company_id, id);
}

Result<std::int64_t> JournalService::book_transaction(const storage::Transaction& transaction) const {
  // Validation needs no connection; refusing early keeps the writer lock free.
  TRY(validate_transaction(transaction));
  return storage_.pool().transaction(
      [&](storage::Connection& c) { return domain::book_transaction(c, transaction); });
}

Result<void> JournalService::update_booked_transaction(const storage::Transaction& transaction) const {
  TRY(validate_transaction(transaction));
  return storage_.pool().transaction(
      [&](storage::Connection& c) { return domain::update_booked_transaction(c, transaction); });
}

Result<void> JournalService::delete_booked_transaction(std::string_view company_id, std::int64_t id) const {
  return storage_.pool().transaction(
      [&](storage::Connection& c) { return domain::delete_booked_transaction(c, company_id, id); });
}

}  // namespace domain
