/*
 * Computes the net result, assets, liabilities and transaction count of one company.
 * compare_scenario takes the totals kept per account when it can get them and otherwise has
 * fold_lines read the stored lines; both routes fill the same CompareTotals. Balance-sheet amounts
 * are netted per account and then split by sign, while profit-and-loss accounts share one debit
 * and one credit sum.
 */
#include "scenarios/compare.hpp"

#include "reports/totals.hpp"
#include "yearend/close.hpp"

namespace scenarios {

using core::Decimal;
using core::Result;

namespace {

// Expects debit minus credit of one account: 250 adds 250 to assets, -80 adds 80 to liabilities,
// and zero adds to neither.
void add_balance(const Decimal& amount, core::DecimalSum& assets, core::DecimalSum& liabilities) {
  if (amount.is_positive()) assets.add(amount);
  if (amount.is_negative()) liabilities.add(amount.abs());
}

// The same figures folded from every line: for a database whose account totals cannot stand in.
Result<void> fold_lines(storage::Connection& c, std::string_view company_id, CompareTotals& totals) {
  auto profit_loss = TRY(c.prepare(
      "SELECT tl.debit_credit, COALESCE(tl.base_amount, tl.amount) AS amount FROM transaction_lines tl "
      "JOIN ledger_accounts la ON tl.company_id = la.company_id AND tl.account_id = la.id "
      "WHERE tl.company_id = ?1 AND la.account_type = 'ProfitLoss'"));
  profit_loss.bind_all(company_id);
  reports::DebitCreditSum result;
  while (TRY(profit_loss.step())) result.add(profit_loss.text_at(0), profit_loss.text_at(1));
  const auto folded = TRY(result.result());
  totals.net_result = TRY(folded.credit.sub(folded.debit));

  auto balance = TRY(c.prepare(
      "SELECT tl.account_id, tl.debit_credit, COALESCE(tl.base_amount, tl.amount) FROM transaction_lines tl "
      "JOIN ledger_accounts la ON tl.company_id = la.company_id AND tl.account_id = la.id "
      "WHERE tl.company_id = ?1 AND la.account_type = 'Balance'"));
  balance.bind_all(company_id);
  std::vector<yearend::BalanceRow> rows;
  while (TRY(balance.step())) rows.push_back({balance.text_at(0), balance.text_at(1), balance.text_at(2)});
  core::DecimalSum assets;
  core::DecimalSum liabilities;
  // Lines must be netted per account before the split: an account with debit 100 and credit 130 is
  // a liability of 30, not an asset of 100 beside a liability of 130.
  for (const auto& [account, amount] : TRY(yearend::sum_balances_by_account(rows))) {
    add_balance(amount, assets, liabilities);
  }
  totals.total_assets = TRY(assets.result());
  totals.total_liabilities = TRY(liabilities.result());
  return {};
}

}  // namespace

Result<CompareTotals> compare_scenario(storage::Connection& c, std::string_view company_id, std::string_view name) {
  CompareTotals totals{std::string(company_id), std::string(name), {}, {}, {}, 0};
  // The account totals hold every line of every year and state, summed per account: the same
  // sums as the lines, a few cells per account instead of each line.
  if (auto accounts = TRY(yearend::totals_by_account(c, company_id, std::nullopt))) {
    core::DecimalSum debit;
    core::DecimalSum credit;
    core::DecimalSum assets;
    core::DecimalSum liabilities;
    for (const auto& [account, total] : *accounts) {
      if (total.balance_sheet) {
        // The sign of this balance, not a property of the account, decides its side, so a bank
        // account in overdraft counts as a liability.
        add_balance(TRY(total.debit.sub(total.credit)), assets, liabilities);
      } else {
        debit.add(total.debit);
        credit.add(total.credit);
      }
    }
    totals.net_result = TRY(TRY(credit.result()).sub(TRY(debit.result())));
    totals.total_assets = TRY(assets.result());
    totals.total_liabilities = TRY(liabilities.result());
  } else {
    TRY(fold_lines(c, company_id, totals));
  }

  auto count = c.query_int("SELECT COUNT(*) FROM transactions WHERE company_id = ?1", company_id);
  // A failed or empty count is shown as 0 and does not fail the comparison.
  totals.transaction_count = count && *count ? **count : 0;
  return totals;
}

}  // namespace scenarios
