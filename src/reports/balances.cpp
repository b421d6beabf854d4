#include "reports/balances.hpp"

#include <fmt/format.h>

#include <string>
#include <unordered_map>

#include "reports/queries.hpp"
#include "storage/account_totals.hpp"
#include "storage/db.hpp"
#include "storage/repositories.hpp"

namespace reports {

namespace {

struct Fold {
  core::DecimalSum debit;
  core::DecimalSum credit;
  std::optional<std::string> invalid_amount;  // the first refusal seen for the account
};

// The accounts listed for a statement, each with its fold; lines of other accounts (another
// type, beyond the cap, or no account row) do not count, exactly as a per-account read would
// never see them.
struct Listed {
  std::vector<storage::LedgerAccount> accounts;
  std::unordered_map<std::string, std::size_t> index_of;
  std::vector<Fold> folds;

  Fold* fold_of(const std::string& account_id) {
    auto found = index_of.find(account_id);
    return found == index_of.end() ? nullptr : &folds[found->second];
  }
};

core::Result<Listed> list_accounts(storage::Connection& c, std::string_view company_id,
                                   std::optional<storage::AccountType> account_type) {
  const storage::LedgerAccountFilter filter{std::nullopt, account_type, std::nullopt};
  const storage::PageRequest page{std::nullopt, std::nullopt, 1, kStatementAccountsMax};
  Listed listed;
  listed.accounts = TRY(storage::list_ledger_accounts(c, company_id, filter, page)).items;
  listed.index_of.reserve(listed.accounts.size() * 2);
  for (std::size_t i = 0; i < listed.accounts.size(); ++i) listed.index_of.emplace(listed.accounts[i].id, i);
  listed.folds.resize(listed.accounts.size());
  return listed;
}

core::Result<void> fold_lines(storage::Connection& c, std::string_view company_id, std::int32_t fiscal_year,
                              Listed& listed) {
  auto lines = TRY(c.prepare(queries::kYearLines));
  lines.bind_all(company_id, fiscal_year);
  while (TRY(lines.step())) {
    Fold* fold = listed.fold_of(lines.text_at(0));
    if (fold == nullptr) continue;
    const std::string side = lines.text_at(1);
    auto amount = core::Decimal::parse_plain(lines.text_at(2));
    if (!amount) {
      if (!fold->invalid_amount) fold->invalid_amount = amount.error();
      continue;
    }
    if (side == "Debit") {
      fold->debit.add(*amount);
    } else if (side == "Credit") {
      fold->credit.add(*amount);
    }
  }
  return {};
}

// The same sums from the maintained cells of the year: a few per account and period instead of
// every line.
core::Result<void> fold_cells(storage::Connection& c, std::string_view company_id, std::int32_t fiscal_year,
                              Listed& listed) {
  for (const auto& cell : TRY(storage::read_posted_year_totals(c, company_id, fiscal_year))) {
    Fold* fold = listed.fold_of(cell.account_id);
    if (fold == nullptr) continue;
    if (cell.invalid_amount && !fold->invalid_amount) fold->invalid_amount = cell.invalid_amount;
    fold->debit.add(cell.debit);
    fold->credit.add(cell.credit);
  }
  return {};
}

}  // namespace

core::Result<std::vector<AccountYearBalance>> read_year_balances(storage::Connection& c, std::string_view company_id,
                                                                 std::int32_t fiscal_year,
                                                                 std::optional<storage::AccountType> account_type,
                                                                 BalanceSource source) {
  Listed listed = TRY(list_accounts(c, company_id, account_type));
  // A database whose totals are not built yet (they are built at start) is read line by line.
  if (source == BalanceSource::AccountTotals && TRY(storage::account_totals_built(c))) {
    TRY(fold_cells(c, company_id, fiscal_year, listed));
  } else {
    TRY(fold_lines(c, company_id, fiscal_year, listed));
  }

  std::vector<AccountYearBalance> balances;
  balances.reserve(listed.accounts.size());
  for (std::size_t i = 0; i < listed.accounts.size(); ++i) {
    const Fold& fold = listed.folds[i];
    if (fold.invalid_amount) {
      return core::fail(core::DomainError::storage(fmt::format("Invalid amount in DB: {}", *fold.invalid_amount)));
    }
    AccountYearBalance entry;
    entry.debit = TRY(fold.debit.result());
    entry.credit = TRY(fold.credit.result());
    entry.balance = TRY(entry.debit.sub(entry.credit));
    entry.account = std::move(listed.accounts[i]);
    balances.push_back(std::move(entry));
  }
  return balances;
}

}  // namespace reports
