#include "yearend/close.hpp"

#include <fmt/format.h>

#include "core/date_from_ymd.hpp"
#include "domain/journal_service.hpp"
#include "domain/setting_accounts.hpp"
#include "reports/totals.hpp"
#include "storage/account_totals.hpp"
#include "storage/fiscal_periods.hpp"
#include "storage/repositories.hpp"
#include "storage/settings.hpp"

namespace yearend {

using core::Decimal;
using core::DomainError;
using core::Result;

namespace {

// Smallest balance that still gets an opening line: anything below is rounding dust.
const Decimal& opening_threshold() {
  static const Decimal threshold = *Decimal::from_parts(1, 3);
  return threshold;
}

constexpr std::string_view kFindBooking =
    "SELECT id FROM transactions WHERE company_id = ?1 AND fiscal_year = ?2 AND journal_id = ?3 "
    "AND description LIKE ?4 LIMIT 1";

Result<std::optional<std::int64_t>> find_opening_booking(storage::Connection& c, std::string_view company_id,
                                                         std::int32_t next_year, std::string_view journal) {
  return c.query_int(kFindBooking, company_id, next_year, journal, fmt::format("Opening balance {}%", next_year));
}

Result<std::vector<BalanceRow>> balance_sheet_rows(storage::Connection& c, std::string_view company_id,
                                                   std::int32_t year) {
  auto query = TRY(c.prepare(
      "SELECT tl.account_id, tl.debit_credit, COALESCE(tl.base_amount, tl.amount) FROM transaction_lines tl "
      "JOIN transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
      "JOIN ledger_accounts la ON tl.company_id = la.company_id AND tl.account_id = la.id "
      "WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1 AND la.account_type = 'Balance'"));
  query.bind_all(company_id, year);
  std::vector<BalanceRow> rows;
  while (TRY(query.step())) rows.push_back({query.text_at(0), query.text_at(1), query.text_at(2)});
  return rows;
}

// The posted year's balance (debit minus credit) per balance-sheet account with lines.
Result<std::map<std::string, Decimal>> balance_sheet_balances(storage::Connection& c, std::string_view company_id,
                                                              std::int32_t year) {
  if (auto totals = TRY(totals_by_account(c, company_id, year))) {
    std::map<std::string, Decimal> balances;
    for (const auto& [account, total] : *totals) {
      if (total.balance_sheet) balances.emplace(account, TRY(total.debit.sub(total.credit)));
    }
    return balances;
  }
  return sum_balances_by_account(TRY(balance_sheet_rows(c, company_id, year)));
}

Result<bool> is_balance_account(storage::Connection& c, std::string_view company_id, std::string_view account_id) {
  auto type = TRY(c.query_text("SELECT account_type FROM ledger_accounts WHERE company_id = ?1 AND id = ?2",
                               company_id, account_id));
  return type && *type == "Balance";
}

storage::TransactionLine line(std::int64_t nr, std::string account, std::string description, Decimal amount,
                              storage::DebitCredit side, const core::Date& date) {
  storage::TransactionLine out;
  out.line_nr = nr;
  out.account_id = std::move(account);
  out.description = std::move(description);
  out.amount = amount;
  out.debit_credit = side;
  out.effective_date = date;
  return out;
}

storage::Transaction closing_entry(const CloseRequest& request, std::string_view memo_journal,
                                   const std::string& result_account, const std::string& capital_account,
                                   const Decimal& result, const core::Date& date) {
  storage::Transaction entry;
  entry.company_id = request.company_id;
  entry.journal_id = std::string(memo_journal);
  entry.description = fmt::format("Year-end closing {} - result to equity", request.year);
  entry.fiscal_year = request.year;
  entry.period_number = 12;
  entry.date = date;
  const auto y = request.year;
  using storage::DebitCredit;
  if (!result.is_negative()) {
    entry.lines.push_back(line(1, result_account, fmt::format("Result {}", y), result, DebitCredit::Debit, date));
    entry.lines.push_back(
        line(2, capital_account, fmt::format("Result {} to equity", y), result, DebitCredit::Credit, date));
  } else {
    const Decimal loss = result.negated();
    entry.lines.push_back(line(1, capital_account, fmt::format("Loss {}", y), loss, DebitCredit::Debit, date));
    entry.lines.push_back(
        line(2, result_account, fmt::format("Loss {} to equity", y), loss, DebitCredit::Credit, date));
  }
  return entry;
}

// The closing entry is the one booking allowed into the year's last period after it was closed
// (a rerun, or periods closed by hand before the close); any other closed period refuses it.
Result<void> ensure_closing_period_open(storage::Connection& c, const storage::Transaction& entry) {
  auto dated = TRY(storage::find_fiscal_period_by_date(c, entry.company_id, entry.date));
  if (dated && dated->status == storage::PeriodStatus::Closed &&
      !(dated->fiscal_year == entry.fiscal_year && dated->period_number == 12)) {
    return core::fail(DomainError::period_closed(dated->fiscal_year, dated->period_number));
  }
  return {};
}

// The last day of the year's period 12, or 31 December where the year has no periods.
Result<core::Date> closing_date(storage::Connection& c, std::string_view company_id, std::int32_t year) {
  auto last = TRY(storage::find_fiscal_period(c, company_id, year, 12));
  if (last) return last->end_date;
  return core::date_from_ymd(year, 12, 31);
}

Result<core::Date> opening_date(storage::Connection& c, std::string_view company_id, std::int32_t next_year) {
  auto first = TRY(storage::find_fiscal_period(c, company_id, next_year, 1));
  if (first) return first->start_date;
  return core::date_from_ymd(next_year, 1, 1);
}

}  // namespace

Result<std::map<std::string, Decimal>> sum_balances_by_account(const std::vector<BalanceRow>& rows) {
  std::map<std::string, reports::DebitCreditSum> sums;
  for (const auto& row : rows) {
    // Any side but "Debit" subtracts, so it counts as credit here.
    sums[row.account_id].add(row.side == "Debit" ? "Debit" : "Credit", row.amount);
  }
  std::map<std::string, Decimal> balances;
  for (const auto& [account, sum] : sums) {
    auto totals = TRY(sum.result());
    balances.emplace(account, TRY(totals.balance()));
  }
  return balances;
}

Result<std::optional<std::int64_t>> find_closing_entry(storage::Connection& c, std::string_view company_id,
                                                       std::int32_t year, std::string_view memo_journal) {
  return c.query_int(kFindBooking, company_id, year, memo_journal, fmt::format("Year-end closing {}%", year));
}

Result<std::optional<std::map<std::string, AccountTotal>>> totals_by_account(
    storage::Connection& c, std::string_view company_id, std::optional<std::int32_t> posted_year) {
  if (!TRY(storage::account_totals_built(c))) return std::nullopt;
  auto cells = TRY(c.prepare(
      "SELECT apt.account_id, la.account_type, apt.debit, apt.credit, apt.invalid_amount "
      "FROM account_period_totals apt JOIN ledger_accounts la ON la.company_id = apt.company_id "
      "AND la.id = apt.account_id WHERE apt.company_id = ?1 "
      "AND (?2 IS NULL OR (apt.fiscal_year = ?2 AND apt.is_posted = 1)) "
      "AND la.account_type IN ('Balance', 'ProfitLoss')"));
  cells.bind_all(company_id, posted_year);
  struct Sums {
    bool balance_sheet = false;
    core::DecimalSum debit;
    core::DecimalSum credit;
  };
  std::map<std::string, Sums> sums;
  while (TRY(cells.step())) {
    if (!cells.is_null_at(4)) return std::nullopt;
    auto debit = Decimal::parse_plain(cells.text_at(2));
    auto credit = Decimal::parse_plain(cells.text_at(3));
    if (!debit || !credit) return std::nullopt;
    Sums& sum = sums[cells.text_at(0)];
    sum.balance_sheet = cells.text_at(1) == "Balance";
    sum.debit.add(*debit);
    sum.credit.add(*credit);
  }
  std::map<std::string, AccountTotal> totals;
  for (const auto& [account, sum] : sums) {
    totals.emplace(account, AccountTotal{sum.balance_sheet, TRY(sum.debit.result()), TRY(sum.credit.result())});
  }
  return totals;
}

namespace {

// Debit and credit of the posted profit-and-loss lines of the year, read line by line; only the
// booking `only` when given, every booking but `excluded` otherwise.
Result<reports::DebitCredit> profit_loss_lines(storage::Connection& c, std::string_view company_id, std::int32_t year,
                                               std::optional<std::int64_t> only, std::optional<std::int64_t> excluded) {
  auto query = TRY(c.prepare(
      "SELECT tl.debit_credit, COALESCE(tl.base_amount, tl.amount) AS amount FROM transaction_lines tl "
      "JOIN transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
      "JOIN ledger_accounts la ON tl.company_id = la.company_id AND tl.account_id = la.id "
      "WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1 AND la.account_type = 'ProfitLoss' "
      "AND (?3 IS NULL OR t.id = ?3) AND (?4 IS NULL OR t.id <> ?4)"));
  query.bind_all(company_id, year, only, excluded);
  reports::DebitCreditSum sum;
  while (TRY(query.step())) sum.add(query.text_at(0), query.text_at(1));
  return sum.result();
}

}  // namespace

Result<Decimal> year_result(storage::Connection& c, std::string_view company_id, std::int32_t year,
                            std::optional<std::int64_t> excluded) {
  if (auto totals = TRY(totals_by_account(c, company_id, year))) {
    // The year's cells hold every posted line; the excluded booking's own lines come back out.
    core::DecimalSum debit;
    core::DecimalSum credit;
    for (const auto& [account, total] : *totals) {
      if (total.balance_sheet) continue;
      debit.add(total.debit);
      credit.add(total.credit);
    }
    Decimal debits = TRY(debit.result());
    Decimal credits = TRY(credit.result());
    if (excluded) {
      const auto left_out = TRY(profit_loss_lines(c, company_id, year, excluded, std::nullopt));
      debits = TRY(debits.sub(left_out.debit));
      credits = TRY(credits.sub(left_out.credit));
    }
    return credits.sub(debits);
  }
  const auto totals = TRY(profit_loss_lines(c, company_id, year, std::nullopt, excluded));
  return totals.credit.sub(totals.debit);
}

Result<CloseOutcome> close_year(storage::Pool& pool, const CloseRequest& request) {
  if (request.year == INT32_MAX) return core::fail(DomainError::validation(fmt::format(
      "error.invalid_date|year={}&month=1&day=1", static_cast<std::int64_t>(request.year) + 1)));
  const std::string& company = request.company_id;
  const std::int32_t year = request.year;
  const std::int32_t next_year = year + 1;
  // Both dates must exist before anything is written.
  TRY(core::date_from_ymd(year, 12, 31));
  TRY(core::date_from_ymd(next_year, 1, 1));

  return pool.transaction([&](storage::Connection& c) -> Result<CloseOutcome> {
    const std::string result_account =
        request.result_account_id ? *request.result_account_id : storage::get_setting(c, company, "result_account", "99998");
    const std::string capital_account = request.capital_account_id
                                            ? *request.capital_account_id
                                            : storage::get_setting(c, company, "capital_account", "99997");
    const std::string memo_journal = storage::get_setting(c, company, "memo_journal", "MEMO");
    const std::string opening_journal = storage::get_setting(c, company, "opening_journal", "BEGIN");
    // The accounts the settings gave: one the chart lacks is refused naming its setting. One the
    // request named is the caller's own reference, refused as the id it names.
    std::vector<domain::SettingAccount> from_settings;
    if (!request.result_account_id) from_settings.push_back({"result_account", result_account});
    if (!request.capital_account_id) from_settings.push_back({"capital_account", capital_account});

    CloseOutcome outcome;
    const auto earlier_closing = TRY(find_closing_entry(c, company, year, memo_journal));
    const auto earlier_opening = TRY(find_opening_booking(c, company, next_year, opening_journal));
    outcome.net_result = TRY(year_result(c, company, year, earlier_closing));

    if (earlier_closing) {
      outcome.reused_memo = true;
      outcome.result_booking_id = *earlier_closing;
    } else {
      const core::Date date = TRY(closing_date(c, company, year));
      const auto entry = closing_entry(request, memo_journal, result_account, capital_account, outcome.net_result, date);
      TRY(domain::validate_transaction(entry));
      TRY(domain::require_setting_accounts(c, entry, from_settings));
      TRY(ensure_closing_period_open(c, entry));
      // The closing entry is booked in the memo journal whether the company set one up or not.
      TRY(storage::ensure_journal(c, {company, memo_journal, "Memoriaal", storage::JournalType::Memorial}));
      // An account the request named that the chart lacks is refused by name here, and the whole
      // close with it. The approval rules do not see the closing entry: it follows from the year's
      // bookings, which met them already. It keeps period 12 whatever periods the year has: the
      // last period is where the year's result is closed (ensure_closing_period_open).
      outcome.result_booking_id = TRY(domain::store_transaction(c, entry));
    }

    TRY(storage::close_fiscal_year(c, company, year));
    TRY(storage::create_fiscal_periods(c, company, next_year));

    outcome.reused_opening = earlier_opening.has_value();
    if (outcome.reused_opening || request.skip_opening_balance) return outcome;

    auto balances = TRY(balance_sheet_balances(c, company, year));
    // The closing entry debits the result account with the result while the profit-and-loss
    // accounts do not carry forward; crediting the result there once more is what makes the
    // opening balance balance when the result account is itself a balance-sheet account.
    if (TRY(is_balance_account(c, company, result_account))) {
      auto& balance = balances[result_account];
      balance = TRY(balance.sub(outcome.net_result));
    }

    const core::Date date = TRY(opening_date(c, company, next_year));
    storage::Transaction opening;
    opening.company_id = company;
    opening.journal_id = opening_journal;
    opening.description = fmt::format("Opening balance {}", next_year);
    opening.fiscal_year = next_year;
    opening.period_number = 0;
    opening.date = date;
    // A balance below the threshold gets no line of its own, but its money is not dropped: the
    // sum of all of them opens on the capital account, on its own line when it has none, so the
    // opening holds every cent of the closed year and balances.
    Decimal left_out;
    for (const auto& [account, balance] : balances) {
      if (account != capital_account && balance.abs() < opening_threshold()) left_out = TRY(left_out.add(balance));
    }
    if (!left_out.is_zero()) {
      auto& capital = balances[capital_account];
      capital = TRY(capital.add(left_out));
    }
    for (const auto& [account, balance] : balances) {
      const bool capital = account == capital_account;
      if (capital ? balance.is_zero() : balance.abs() < opening_threshold()) continue;
      opening.lines.push_back(line(static_cast<std::int64_t>(opening.lines.size()) + 1, account, "Opening balance",
                                   balance.abs(),
                                   balance.is_negative() ? storage::DebitCredit::Credit : storage::DebitCredit::Debit,
                                   date));
    }
    if (opening.lines.empty()) return outcome;

    TRY(domain::require_setting_accounts(c, opening, from_settings));
    TRY(storage::ensure_journal(c, {company, opening_journal, "Opening balance", storage::JournalType::Opening}));
    // Derived from the closed year's balances like the closing entry, so outside the approval
    // rules too.
    TRY(domain::book_transaction(c, opening));
    outcome.opening_balance_generated = true;
    return outcome;
  });
}

}  // namespace yearend
