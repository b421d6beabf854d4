#include "reports/balances.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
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

  void add_cell(const core::Decimal& cell_debit, const core::Decimal& cell_credit,
                const std::optional<std::string_view>& refusal) {
    if (refusal && !invalid_amount) invalid_amount = std::string(*refusal);
    debit.add(cell_debit);
    credit.add(cell_credit);
  }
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

// Folds rows of (account, side, amount).
core::Result<void> fold_line_rows(storage::Statement& lines, Listed& listed) {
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

core::Result<void> fold_lines(storage::Connection& c, std::string_view company_id, std::int32_t fiscal_year,
                              Listed& listed) {
  auto lines = TRY(c.prepare(queries::kYearLines));
  lines.bind_all(company_id, fiscal_year);
  return fold_line_rows(lines, listed);
}

core::Result<void> fold_range_lines(storage::Connection& c, std::string_view company_id, const ReportRange& range,
                                    Listed& listed) {
  auto lines = TRY(c.prepare(queries::kRangeLines));
  lines.bind_all(company_id, range.year.fiscal_year, range.year.first, range.year.last, range.first, range.last);
  return fold_line_rows(lines, listed);
}

// The same sums from the maintained cells of the year: a few per account and period instead of
// every line.
core::Result<void> fold_cells(storage::Connection& c, std::string_view company_id, std::int32_t fiscal_year,
                              Listed& listed) {
  for (const auto& cell : TRY(storage::read_posted_year_totals(c, company_id, fiscal_year))) {
    Fold* fold = listed.fold_of(cell.account_id);
    if (fold == nullptr) continue;
    fold->add_cell(cell.debit, cell.credit, cell.invalid_amount);
  }
  return {};
}

// The range from the cells: per period, its cell where the range holds the whole period and all
// its bookings lie inside its dates, else the day cells of the days the range holds of it, and
// everywhere the day cells of bookings dated outside their period that the range counts. The
// opening period 0, like any period the year lacks, holds no days of its own: each of its
// bookings counts by its date.
core::Result<void> fold_range_cells(storage::Connection& c, std::string_view company_id, const ReportRange& range,
                                    Listed& listed) {
  if (range.first > range.last) return {};
  const RangeDays days(range);
  const std::int32_t year = range.year.fiscal_year;
  const auto cells = TRY(storage::read_posted_year_totals(c, company_id, year));
  std::set<std::int32_t> booked;
  for (const auto& cell : cells) booked.insert(cell.period_number);

  auto add_day = [&](const storage::PostedDayCell& cell) {
    Fold* fold = listed.fold_of(std::string(cell.account_id));
    if (fold != nullptr) fold->add_cell(cell.debit, cell.credit, cell.invalid_amount);
  };
  std::set<std::int32_t> whole;  // the periods whose cells count as they stand
  for (const std::int32_t number : booked) {
    const PeriodDays* period = range.year.period(number);
    if (period == nullptr) {
      // The opening period or one the year does not have: each booking counts by its date.
      TRY(storage::for_each_posted_day_cell(c, company_id, year, number, storage::DaysOf::All, "", "",
                                            [&](const storage::PostedDayCell& cell) {
                                              if (days.counts(cell.date)) add_day(cell);
                                            }));
      continue;
    }
    bool misplaced = false;
    TRY(storage::for_each_posted_day_cell(c, company_id, year, number, storage::DaysOf::Outside, period->first,
                                          period->last, [&](const storage::PostedDayCell& cell) {
                                            misplaced = true;
                                            if (days.counts(cell.date)) add_day(cell);
                                          }));
    const std::string& from = std::max(period->first, days.first);
    const std::string& to = std::min(period->last, days.last);
    if (from > to) continue;
    if (!misplaced && from == period->first && to == period->last) {
      whole.insert(number);
      continue;
    }
    TRY(storage::for_each_posted_day_cell(c, company_id, year, number, storage::DaysOf::Within, from, to, add_day));
  }
  for (const auto& cell : cells) {
    if (!whole.contains(cell.period_number)) continue;
    Fold* fold = listed.fold_of(cell.account_id);
    if (fold != nullptr) fold->add_cell(cell.debit, cell.credit, cell.invalid_amount);
  }
  return {};
}

core::Result<std::vector<AccountYearBalance>> balances_of(Listed& listed) {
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
  return balances_of(listed);
}

core::Result<std::vector<AccountYearBalance>> read_range_balances(storage::Connection& c, std::string_view company_id,
                                                                  const ReportRange& range,
                                                                  std::optional<storage::AccountType> account_type,
                                                                  BalanceSource source) {
  Listed listed = TRY(list_accounts(c, company_id, account_type));
  if (source == BalanceSource::AccountTotals && TRY(storage::account_totals_built(c))) {
    // The whole year counts every booking of the year, whatever its date: all the year's cells.
    if (range.whole_year()) {
      TRY(fold_cells(c, company_id, range.year.fiscal_year, listed));
    } else {
      TRY(fold_range_cells(c, company_id, range, listed));
    }
  } else {
    TRY(fold_range_lines(c, company_id, range, listed));
  }
  return balances_of(listed);
}

}  // namespace reports
