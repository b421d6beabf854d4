#include "journal/duplicates.hpp"

#include "core/currency_code.hpp"

namespace journal {

namespace {

using core::Decimal;
using core::Result;

constexpr std::int64_t kWindowDays = 3;

// The sum of the amounts; a stored text that is no decimal counts as nothing. Nullopt when the
// sum leaves the decimal range, which no total of a valid booking can match.
Result<std::optional<Decimal>> sum_debit_amounts(storage::Statement& rows) {
  core::DecimalSum sum;
  while (TRY(rows.step())) {
    if (auto amount = Decimal::parse(rows.text_at(0))) sum.add(*amount);
  }
  auto total = sum.result();
  if (!total) return std::optional<Decimal>{};
  return std::optional<Decimal>{*total};
}

}  // namespace

Result<std::vector<DuplicateCandidate>> find_duplicate_candidates(storage::Pool& pool, std::string_view company_id,
                                                                  const storage::Transaction& transaction) {
  std::vector<DuplicateCandidate> candidates;
  core::DecimalSum debit_sum;
  const storage::TransactionLine* reference = nullptr;
  for (const auto& line : transaction.lines) {
    if (line.debit_credit != storage::DebitCredit::Debit) continue;
    debit_sum.add(line.amount);
    // The largest debit line; among equals the last one.
    if (!reference || line.amount >= reference->amount) reference = &line;
  }
  auto debit_total = debit_sum.result();
  // A total out of range is refused by the validation that follows; nothing to compare here.
  if (!debit_total || debit_total->is_zero() || !reference) return candidates;
  auto first_day = transaction.date.checked_add_days(-kWindowDays);
  auto last_day = transaction.date.checked_add_days(kWindowDays);
  // A date at the edge of the calendar has no window; such a booking is not a real one to compare.
  if (!first_day || !last_day) return candidates;

  // Amounts are compared in the booking's own currency, so only with bookings in that currency:
  // 500.00 dollars is not 500.00 euros. A booking without one is in the currency stored as EUR.
  const std::string currency = transaction.currency && !transaction.currency->empty()
                                   ? core::currency_code(*transaction.currency).value_or(*transaction.currency)
                                   : std::string("EUR");
  auto found = pool.with_connection([&](storage::Connection& c) -> Result<void> {
    auto search = TRY(c.prepare(
        "SELECT DISTINCT t.id, t.date, t.description, t.journal_id FROM transactions t "
        "INNER JOIN transaction_lines l ON t.company_id = l.company_id AND t.id = l.transaction_id "
        "WHERE t.company_id = ?1 AND t.date BETWEEN ?2 AND ?3 AND l.account_id = ?4 AND l.amount = ?5 "
        "AND l.debit_credit = 'Debit' AND COALESCE(NULLIF(t.currency, ''), 'EUR') = ?7 "
        "ORDER BY t.date DESC, t.id DESC LIMIT ?6"));
    search.bind_all(company_id, first_day->to_string(), last_day->to_string(), reference->account_id,
                    reference->amount.to_string(), kExaminedMax, currency);
    struct Row {
      std::int64_t id;
      std::string date;
      std::string description;
      std::string journal_id;
    };
    std::vector<Row> rows;
    while (TRY(search.step())) {
      rows.push_back({TRY(search.int64("id")), TRY(search.text("date")), TRY(search.text("description")),
                      TRY(search.text("journal_id"))});
    }
    for (auto& row : rows) {
      auto debits = TRY(c.prepare(
          "SELECT amount FROM transaction_lines WHERE company_id = ?1 AND transaction_id = ?2 "
          "AND debit_credit = 'Debit'"));
      debits.bind_all(company_id, row.id);
      const auto earlier_total = TRY(sum_debit_amounts(debits));
      if (!earlier_total || *earlier_total != *debit_total) continue;
      candidates.push_back({row.id, std::move(row.date), std::move(row.description), std::move(row.journal_id),
                            *debit_total});
      if (candidates.size() == kCandidatesMax) break;
    }
    return {};
  });
  if (!found) return core::fail(std::move(found).error());
  return candidates;
}

}  // namespace journal
