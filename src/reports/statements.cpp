#include "reports/statements.hpp"

#include "core/decimal.hpp"
#include "reports/balances.hpp"
#include "reports/queries.hpp"
#include "storage/db.hpp"

namespace reports {

namespace {

using core::Json;
using core::Result;

BalanceSource source_of(const ReportContext& context) {
  return context.fold_lines ? BalanceSource::Lines : BalanceSource::AccountTotals;
}

Result<std::vector<AccountYearBalance>> year_balances(const ReportContext& context, std::int32_t year,
                                                      std::optional<storage::AccountType> type) {
  return context.pool.with_connection([&](storage::Connection& c) {
    return read_year_balances(c, context.company_id, year, type, source_of(context));
  });
}

// What a statement counts and the balances of the accounts of each type asked for, read on one
// snapshot of the books, so that the periods and the cells agree.
struct Counted {
  ReportRange range;
  std::vector<std::vector<AccountYearBalance>> balances;  // one list per type asked for
};

Result<Counted> counted_balances(const ReportContext& context, const decode::ReportPeriodQuery& query,
                                 CountedDates dates, std::initializer_list<std::optional<storage::AccountType>> types) {
  return context.pool.with_connection([&](storage::Connection& c) {
    return storage::in_one_read(c, [&]() -> Result<Counted> {
      Counted counted{TRY(resolve_report_range(c, context.company_id, query, dates, context.clock)), {}};
      for (const auto& type : types) {
        counted.balances.push_back(
            TRY(read_range_balances(c, context.company_id, counted.range, type, source_of(context))));
      }
      return counted;
    });
  });
}

Json account_line(const storage::LedgerAccount& account, const core::Decimal& amount) {
  return Json::object(
      {{"account_id", account.id}, {"description", account.description}, {"amount", Json::decimal(amount)}});
}

// Profit-and-loss accounts split by the sign of their balance: credit balances are revenue,
// debit balances expenses, whatever the account is called.
struct ResultSplit {
  Json revenue = Json::array();
  Json expenses = Json::array();
  core::Decimal total_revenue;
  core::Decimal total_expenses;
  core::Decimal net_result;
};

Result<ResultSplit> split_result_accounts(const std::vector<AccountYearBalance>& balances) {
  ResultSplit split;
  core::DecimalSum revenue;
  core::DecimalSum expenses;
  for (const auto& entry : balances) {
    if (entry.balance.is_zero()) continue;
    const core::Decimal amount = entry.balance.abs();
    Json line = account_line(entry.account, amount);
    if (entry.account.category) line.set("category", *entry.account.category);
    if (entry.balance.is_negative()) {
      split.revenue.push(std::move(line));
      revenue.add(amount);
    } else {
      split.expenses.push(std::move(line));
      expenses.add(amount);
    }
  }
  split.total_revenue = TRY(revenue.result());
  split.total_expenses = TRY(expenses.result());
  split.net_result = TRY(split.total_revenue.sub(split.total_expenses));
  return split;
}

}  // namespace

Result<Json> compute_trial_balance(const ReportContext& context, const decode::ReportPeriodQuery& query) {
  const Counted counted = TRY(counted_balances(context, query, CountedDates::UpToDate, {std::nullopt}));
  Json lines = Json::array();
  core::DecimalSum total_debit;
  core::DecimalSum total_credit;
  for (const auto& entry : counted.balances[0]) {
    // Movement that cancels out keeps its line (balance 0); no movement at all has none.
    if (entry.debit.is_zero() && entry.credit.is_zero()) continue;
    total_debit.add(entry.debit);
    total_credit.add(entry.credit);
    lines.push(Json::object({{"account_id", entry.account.id},
                             {"description", entry.account.description},
                             {"account_type", storage::to_string(entry.account.account_type)},
                             {"debit", Json::decimal(entry.debit)},
                             {"credit", Json::decimal(entry.credit)},
                             {"balance", Json::decimal(entry.balance)}}));
  }
  return Json::object({{"company_id", context.company_id},
                       {"date", counted.range.last.to_string()},
                       {"lines", std::move(lines)},
                       {"total_debit", Json::decimal(TRY(total_debit.result()))},
                       {"total_credit", Json::decimal(TRY(total_credit.result()))}});
}

// Nothing is carried forward from earlier years. The year's result up to the date (the balance
// of the profit-and-loss accounts) stands as one line without an account on the side it makes
// equal to the other: a profit beside the liabilities, a loss beside the assets.
Result<Json> compute_balance_sheet(const ReportContext& context, const decode::ReportPeriodQuery& query) {
  const Counted counted = TRY(counted_balances(context, query, CountedDates::UpToDate,
                                               {storage::AccountType::Balance, storage::AccountType::ProfitLoss}));
  Json assets = Json::array();
  Json liabilities = Json::array();
  core::DecimalSum total_assets;
  core::DecimalSum total_liabilities;
  for (const auto& entry : counted.balances[0]) {
    if (entry.balance.is_zero()) continue;
    const core::Decimal amount = entry.balance.abs();
    if (entry.balance.is_positive()) {
      assets.push(account_line(entry.account, amount));
      total_assets.add(amount);
    } else {
      liabilities.push(account_line(entry.account, amount));
      total_liabilities.add(amount);
    }
  }
  const core::Decimal result = TRY(split_result_accounts(counted.balances[1])).net_result;
  if (!result.is_zero()) {
    const core::Decimal amount = result.abs();
    Json line = Json::object(
        {{"account_id", ""}, {"description", "Resultaat boekjaar"}, {"amount", Json::decimal(amount)}});
    if (result.is_positive()) {
      liabilities.push(std::move(line));
      total_liabilities.add(amount);
    } else {
      assets.push(std::move(line));
      total_assets.add(amount);
    }
  }
  return Json::object({{"company_id", context.company_id},
                       {"date", counted.range.last.to_string()},
                       {"assets", std::move(assets)},
                       {"liabilities", std::move(liabilities)},
                       {"total_assets", Json::decimal(TRY(total_assets.result()))},
                       {"total_liabilities", Json::decimal(TRY(total_liabilities.result()))}});
}

Result<Json> compute_profit_loss(const ReportContext& context, const decode::ReportPeriodQuery& query) {
  const Counted counted =
      TRY(counted_balances(context, query, CountedDates::FromTo, {storage::AccountType::ProfitLoss}));
  ResultSplit split = TRY(split_result_accounts(counted.balances[0]));
  return Json::object({{"company_id", context.company_id},
                       {"from_date", counted.range.first.to_string()},
                       {"to_date", counted.range.last.to_string()},
                       {"revenue", std::move(split.revenue)},
                       {"expenses", std::move(split.expenses)},
                       {"total_revenue", Json::decimal(split.total_revenue)},
                       {"total_expenses", Json::decimal(split.total_expenses)},
                       {"net_result", Json::decimal(split.net_result)}});
}

// The figures of the profit and loss for the same query, digit for digit.
Result<Json> compute_report_stats(const ReportContext& context, const decode::ReportPeriodQuery& query) {
  const Counted counted =
      TRY(counted_balances(context, query, CountedDates::FromTo, {storage::AccountType::ProfitLoss}));
  const ResultSplit split = TRY(split_result_accounts(counted.balances[0]));
  // The dashboard still shows the figures when the mailbox cannot be read: the count is 0 then.
  auto pending = context.pool.with_connection([&](storage::Connection& c) {
    return c.query_int(queries::kPendingMailboxMessages, context.company_id);
  });
  const std::int64_t unbooked = pending && *pending ? **pending : 0;
  return Json::object({{"fiscal_year", counted.range.year.fiscal_year},
                       {"revenue", Json::decimal(split.total_revenue)},
                       {"expenses", Json::decimal(split.total_expenses)},
                       {"profit", Json::decimal(split.net_result)},
                       {"unbooked_transactions", unbooked}});
}

Result<Json> compute_comparison(const ReportContext& context, const decode::ComparisonQuery& query) {
  const std::int32_t current = resolve_report_year(std::nullopt, context.clock);
  const std::int32_t year1 = query.year1 ? *query.year1 : current - 1;
  const std::int32_t year2 = query.year2 ? *query.year2 : current;
  const auto first = TRY(year_balances(context, year1, std::nullopt));
  const auto second = TRY(year_balances(context, year2, std::nullopt));

  Json lines = Json::array();
  core::DecimalSum year1_debit;
  core::DecimalSum year1_credit;
  core::DecimalSum year2_debit;
  core::DecimalSum year2_credit;
  const core::Decimal hundred = core::Decimal::from_int(100);
  // Both reads list the same accounts unless the chart changed in between; pair them by id.
  for (std::size_t i = 0, j = 0; i < first.size(); ++i) {
    const AccountYearBalance& a = first[i];
    while (j < second.size() && second[j].account.id < a.account.id) ++j;
    if (j >= second.size() || second[j].account.id != a.account.id) {
      return core::fail(core::DomainError::not_found("LedgerAccount", a.account.id));
    }
    const AccountYearBalance& b = second[j];
    if (a.debit.is_zero() && a.credit.is_zero() && b.debit.is_zero() && b.credit.is_zero()) continue;
    year1_debit.add(a.debit);
    year1_credit.add(a.credit);
    year2_debit.add(b.debit);
    year2_credit.add(b.credit);
    const core::Decimal difference = TRY(b.balance.sub(a.balance));
    core::Decimal percentage;
    if (!a.balance.is_zero()) percentage = TRY(TRY(difference.mul(hundred)).div(a.balance));
    lines.push(Json::object({{"account_id", a.account.id},
                             {"description", a.account.description},
                             {"account_type", storage::to_string(a.account.account_type)},
                             {"year1_debit", Json::decimal(a.debit)},
                             {"year1_credit", Json::decimal(a.credit)},
                             {"year1_balance", Json::decimal(a.balance)},
                             {"year2_debit", Json::decimal(b.debit)},
                             {"year2_credit", Json::decimal(b.credit)},
                             {"year2_balance", Json::decimal(b.balance)},
                             {"difference", Json::decimal(difference)},
                             {"percentage_change", percentage.to_string_truncated(1)}}));
  }
  return Json::object({{"type", "comparison"},
                       {"year1", year1},
                       {"year2", year2},
                       {"lines", std::move(lines)},
                       {"totals", Json::object({{"year1_debit", Json::decimal(TRY(year1_debit.result()))},
                                                {"year1_credit", Json::decimal(TRY(year1_credit.result()))},
                                                {"year2_debit", Json::decimal(TRY(year2_debit.result()))},
                                                {"year2_credit", Json::decimal(TRY(year2_credit.result()))}})}});
}

}  // namespace reports
