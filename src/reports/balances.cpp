#include "reports/balances.hpp"

#include <fmt/format.h>

#include <string>
#include <unordered_map>

#include "reports/queries.hpp"
#include "storage/db.hpp"
#include "storage/repositories.hpp"

namespace reports {

namespace {

struct Fold {
  core::DecimalSum debit;
  core::DecimalSum credit;
  std::optional<std::string> invalid_amount;  // the first refusal seen for the account
};

}  // namespace

core::Result<std::vector<AccountYearBalance>> read_year_balances(storage::Connection& c, std::string_view company_id,
                                                                 std::int32_t fiscal_year,
                                                                 std::optional<storage::AccountType> account_type) {
  const storage::LedgerAccountFilter filter{std::nullopt, account_type, std::nullopt};
  const storage::PageRequest page{std::nullopt, std::nullopt, 1, kStatementAccountsMax};
  auto accounts = TRY(storage::list_ledger_accounts(c, company_id, filter, page)).items;

  std::unordered_map<std::string, std::size_t> index_of;
  index_of.reserve(accounts.size() * 2);
  for (std::size_t i = 0; i < accounts.size(); ++i) index_of.emplace(accounts[i].id, i);
  std::vector<Fold> folds(accounts.size());

  auto lines = TRY(c.prepare(queries::kYearLines));
  lines.bind_all(company_id, fiscal_year);
  while (TRY(lines.step())) {
    // Lines of accounts outside the list (another type, beyond the cap, or no account row) do
    // not count, exactly as a per-account read would never see them.
    auto found = index_of.find(lines.text_at(0));
    if (found == index_of.end()) continue;
    Fold& fold = folds[found->second];
    const std::string side = lines.text_at(1);
    auto amount = core::Decimal::parse_plain(lines.text_at(2));
    if (!amount) {
      if (!fold.invalid_amount) fold.invalid_amount = amount.error();
      continue;
    }
    if (side == "Debit") {
      fold.debit.add(*amount);
    } else if (side == "Credit") {
      fold.credit.add(*amount);
    }
  }

  std::vector<AccountYearBalance> balances;
  balances.reserve(accounts.size());
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    if (folds[i].invalid_amount) {
      return core::fail(core::DomainError::storage(fmt::format("Invalid amount in DB: {}", *folds[i].invalid_amount)));
    }
    AccountYearBalance entry;
    entry.debit = TRY(folds[i].debit.result());
    entry.credit = TRY(folds[i].credit.result());
    entry.balance = TRY(entry.debit.sub(entry.credit));
    entry.account = std::move(accounts[i]);
    balances.push_back(std::move(entry));
  }
  return balances;
}

}  // namespace reports
