#include "domain/journal_service.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <vector>

#include "core/currency_code.hpp"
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

Result<void> LineChecks::add(const storage::TransactionLine& line) {
  if (line.amount.is_negative()) {
    return core::fail(
        DomainError::validation(fmt::format("Line {} has negative amount {}", line.line_nr, line.amount.to_string())));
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
  core::DecimalSum& total = is_credit ? credit_ : debit_;
  total.add(line.amount);
  ++lines_;
  // A total that does not fit exactly (its last fraction digit as much as its integer part)
  // cannot be compared honestly: rounded, 1E-28 too much would balance. The booking is refused.
  if (total.overflowed()) {
    return core::fail(DomainError::validation(fmt::format("Line {} makes the {} total leave the decimal range",
                                                          line.line_nr, is_credit ? "credit" : "debit")));
  }
  return {};
}

Result<void> LineChecks::finish() const {
  if (lines_ == 0) return core::fail(DomainError::validation("Transaction must have at least one line"));
  auto debit_total = TRY(debit_.result());
  auto credit_total = TRY(credit_.result());
  if (debit_total != credit_total) return core::fail(DomainError::not_balanced(debit_total, credit_total));
  return {};
}

Result<void> validate_currency(const storage::Transaction& transaction) {
  // An empty currency is the base currency, as an absent one.
  if (transaction.currency && !transaction.currency->empty()) {
    TRY(core::require_currency_code(*transaction.currency, "currency"));
  }
  if (transaction.exchange_rate) TRY(core::require_usable_rate(*transaction.exchange_rate, "exchange_rate"));
  return {};
}

Result<void> validate_transaction(const storage::Transaction& transaction) {
  TRY(validate_currency(transaction));
  if (transaction.lines.empty()) {
    return core::fail(DomainError::validation("Transaction must have at least one line"));
  }
  LineChecks checks;
  for (const auto& line : transaction.lines) TRY(checks.add(line));
  return checks.finish();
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

Result<void> ensure_names_exist(storage::BookingReads& reads, const storage::Transaction& transaction) {
  if (!TRY(reads.journal(transaction.journal_id))) {
    return core::fail(DomainError::not_found("Journal", transaction.journal_id));
  }
  TRY(ensure_accounts_exist(reads, transaction));
  // Most bookings name no relation, and one that does names few.
  std::vector<std::string_view> relation_ids;
  for (const auto& line : transaction.lines) {
    if (line.relation_id && std::find(relation_ids.begin(), relation_ids.end(), *line.relation_id) == relation_ids.end()) {
      relation_ids.push_back(*line.relation_id);
    }
  }
  if (relation_ids.empty()) return {};
  const auto relations = TRY(reads.relations(relation_ids));
  for (std::size_t i = 0; i < relation_ids.size(); ++i) {
    if (!relations[i]) return core::fail(DomainError::not_found("Relation", std::string(relation_ids[i])));
  }
  return {};
}

namespace {

// The month a fiscal year starts in by the company's setting, as fiscal_period_by_months reads it.
Result<std::uint32_t> start_month_of(storage::BookingReads& reads) {
  constexpr std::array<std::string_view, 1> kKey = {"fiscal_year_start_month"};
  const auto value = TRY(reads.settings(kKey))[0];
  return storage::fiscal_start_month(value.value_or("1"));
}

// The days a fiscal year without periods runs, by its months.
Result<std::optional<storage::FiscalYearDates>> year_by_months(storage::BookingReads& reads, std::int32_t year) {
  const auto by_months = storage::fiscal_year_by_months(year, TRY(start_month_of(reads)));
  if (!by_months) return std::optional<storage::FiscalYearDates>{};
  return std::optional{storage::FiscalYearDates{by_months->first, by_months->last}};
}

}  // namespace

Result<storage::FiscalPeriodRef> period_holding_date(storage::BookingReads& reads, const core::Date& date) {
  if (auto period = TRY(reads.fiscal_period_by_date(date))) {
    return storage::FiscalPeriodRef{period->fiscal_year, period->period_number};
  }
  return storage::fiscal_period_by_months(TRY(start_month_of(reads)), date);
}

Result<void> ensure_period_fits(storage::BookingReads& reads, const storage::Transaction& transaction) {
  auto year = TRY(reads.fiscal_year_dates(transaction.fiscal_year));
  if (year && transaction.period_number != 0 &&
      !TRY(reads.fiscal_period(transaction.fiscal_year, transaction.period_number))) {
    return core::fail(DomainError::validation(fmt::format("period_number {} names no period of fiscal year {}",
                                                          transaction.period_number, transaction.fiscal_year)));
  }
  // A year the company made no periods for runs as its months give it, so that its bookings stand
  // in the reports of that year and not, unseen, beside those of another.
  if (!year) year = TRY(year_by_months(reads, transaction.fiscal_year));
  if (!year) {
    return core::fail(DomainError::validation(fmt::format("date {} lies outside fiscal year {}, which no calendar "
                                                          "holds",
                                                          transaction.date.to_string(), transaction.fiscal_year)));
  }
  if (transaction.date < year->first || transaction.date > year->last) {
    return core::fail(DomainError::validation(fmt::format("date {} lies outside fiscal year {} ({} to {})",
                                                          transaction.date.to_string(), transaction.fiscal_year,
                                                          year->first.to_string(), year->last.to_string())));
  }
  return {};
}

Result<void> ensure_replacement_allowed(storage::BookingReads& reads, const storage::Transaction* stored,
                                        const storage::Transaction& replacement) {
  if (stored) TRY(ensure_booking_period_open(reads, *stored));
  TRY(ensure_booking_period_open(reads, replacement));
  TRY(ensure_period_fits(reads, replacement));
  return ensure_names_exist(reads, replacement);
}

namespace {

// The insert of a validated booking, after the look-up of what it names.
Result<std::int64_t> insert_on_known_names(storage::Connection& c, storage::BookingReads& reads,
                                           const storage::Transaction& transaction) {
  TRY(ensure_names_exist(reads, transaction));
  return storage::insert_transaction(c, transaction);
}

}  // namespace

Result<std::int64_t> store_transaction(storage::Connection& c, const storage::Transaction& transaction) {
  TRY(validate_transaction(transaction));
  storage::BookingReads reads(c, transaction.company_id);
  return insert_on_known_names(c, reads, transaction);
}

Result<std::int64_t> book_transaction(storage::Connection& c, storage::BookingReads& reads,
                                      const storage::Transaction& transaction, PeriodFit fit) {
  TRY(validate_transaction(transaction));
  TRY(ensure_booking_period_open(reads, transaction));
  if (fit == PeriodFit::Required) TRY(ensure_period_fits(reads, transaction));
  return insert_on_known_names(c, reads, transaction);
}

Result<std::int64_t> book_transaction(storage::Connection& c, const storage::Transaction& transaction,
                                      PeriodFit fit) {
  storage::BookingReads reads(c, transaction.company_id);
  return book_transaction(c, reads, transaction, fit);
}

Result<std::int64_t> book_transaction_in_pages(storage::Connection& c, const storage::Transaction& header,
                                               const storage::LinePages& pages, PeriodFit fit) {
  // The first pass checks the lines and gathers the names they use, so that nothing is written
  // for a booking that would be refused; the second writes them.
  TRY(validate_currency(header));
  LineChecks checks;
  // The names in the order the lines first use them, so that a refusal names the first.
  struct Names {
    std::set<std::string, std::less<>> seen;
    std::vector<std::string_view> in_order;
    void add(const std::string& name) {
      if (auto [at, added] = seen.insert(name); added) in_order.push_back(*at);
    }
  } accounts, relations;
  std::vector<storage::TransactionLine> lines;
  for (std::size_t page = 0;; ++page) {
    lines.clear();
    if (!TRY(pages(page, lines))) break;
    for (const auto& line : lines) {
      TRY(checks.add(line));
      accounts.add(line.account_id);
      if (line.relation_id) relations.add(*line.relation_id);
    }
  }
  TRY(checks.finish());
  storage::BookingReads reads(c, header.company_id);
  TRY(ensure_booking_period_open(reads, header));
  if (fit == PeriodFit::Required) TRY(ensure_period_fits(reads, header));
  if (!TRY(reads.journal(header.journal_id))) return core::fail(DomainError::not_found("Journal", header.journal_id));
  const auto found_accounts = TRY(reads.accounts(accounts.in_order));
  for (std::size_t i = 0; i < found_accounts.size(); ++i) {
    if (!found_accounts[i]) {
      return core::fail(DomainError::not_found("LedgerAccount", std::string(accounts.in_order[i])));
    }
  }
  if (!relations.in_order.empty()) {
    const auto found_relations = TRY(reads.relations(relations.in_order));
    for (std::size_t i = 0; i < found_relations.size(); ++i) {
      if (!found_relations[i]) {
        return core::fail(DomainError::not_found("Relation", std::string(relations.in_order[i])));
      }
    }
  }
  return storage::insert_transaction_in_pages(c, header, pages);
}

Result<void> update_booked_transaction(storage::Connection& c, const storage::Transaction& transaction) {
  TRY(validate_transaction(transaction));
  auto stored = TRY(storage::find_transaction(c, transaction.company_id, transaction.id));
  storage::BookingReads reads(c, transaction.company_id);
  TRY(ensure_replacement_allowed(reads, stored ? &*stored : nullptr, transaction));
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
