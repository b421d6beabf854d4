/*
 * Sets a year's planned amounts against the posted bookings, per account and month.
 * compute_budget_variance fills two grids keyed by account: the budget from the stored cells, and
 * the actuals from ready-made period totals or, when those cannot be used, from the posted lines
 * themselves. Both ways must apply the same sign rule, periods and chart filter, or the figures
 * would depend on which one ran. The grids are then merged into one row per account, and
 * variance_json adds differences and yearly totals.
 */
#include "budgets/variance.hpp"

#include <map>
#include <unordered_set>

#include "reports/totals.hpp"
#include "storage/account_totals.hpp"

namespace budgets {

namespace {

using core::Decimal;
using core::Json;
using core::Result;

// The budget cells of the year; an account filter is a fixed fragment with a bound value.
constexpr std::string_view kBudgetCells =
    "SELECT account_id, month, amount FROM budgets WHERE company_id = ?1 AND fiscal_year = ?2";
// Has the same columns in the same order as kBudgetCells, because one loop reads either.
constexpr std::string_view kBudgetCellsOfAccount =
    "SELECT account_id, month, amount FROM budgets WHERE company_id = ?1 AND fiscal_year = ?2 AND account_id = ?3";

// A macro because adjacent string literals join at compile time, which lets both queries below
// share one text. The join with ledger_accounts drops lines of accounts outside the chart, and the
// period range guarantees a month index of 0 to 11 to the reader, which does not check it again.
// The base amount goes before the line's own amount when there is one.
#define QV_VARIANCE_LINES                                                                                        \
  "SELECT tl.account_id, t.period_number, tl.debit_credit, COALESCE(tl.base_amount, tl.amount) AS amount "      \
  "FROM transaction_lines tl JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id " \
  "JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "                         \
  "WHERE tl.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1 AND t.period_number BETWEEN 1 AND 12"
constexpr std::string_view kPostedLines = QV_VARIANCE_LINES;
constexpr std::string_view kPostedLinesOfAccount = QV_VARIANCE_LINES " AND tl.account_id = ?3";
#undef QV_VARIANCE_LINES

// Not filtered by account: descriptions are looked up by id, so surplus entries do no harm.
constexpr std::string_view kChart = "SELECT id, description FROM ledger_accounts WHERE company_id = ?1";

// Index 0 is month 1 in both maps. The budget has one value per cell, while the actuals add up
// many bookings and so hold running sums until the rows are built.
struct Grids {
  std::map<std::string, std::array<Decimal, 12>> budget;
  std::map<std::string, std::array<core::DecimalSum, 12>> actual;
};

// Picks the query and binds to match: the third parameter exists only in the filtered text, so all
// and one must differ in just that condition.
core::Result<storage::Statement> prepare_filtered(storage::Connection& c, std::string_view all,
                                                  std::string_view one, std::string_view company,
                                                  std::int32_t year, const std::optional<std::string>& account) {
  auto statement = TRY(c.prepare(account ? one : all));
  statement.bind_all(company, year);
  if (account) statement.bind(3, *account);
  return statement;
}

// Revenue counts what came in (credit), every other account what went out (debit).
bool is_revenue(std::string_view account) { return !account.empty() && account.front() == '8'; }

// The actuals from the account totals of periods 1 to 12: a few cells per account instead of
// every posted line, for the accounts of the chart (and only the one asked for, when one is).
// False when the cells cannot stand in for the lines.
Result<bool> sum_actual_cells(storage::Connection& c, std::string_view company_id, std::int32_t year,
                              const std::optional<std::string>& account_id, Grids& grids) {
  // Does for the totals what the join with ledger_accounts does for the lines: bookings on
  // accounts outside the chart are left out.
  std::unordered_set<std::string> chart;
  {
    auto rows = TRY(c.prepare("SELECT id FROM ledger_accounts WHERE company_id = ?1"));
    rows.bind_all(company_id);
    while (TRY(rows.step())) chart.insert(rows.text_at(0));
  }
  std::string account;
  return storage::for_each_period_cell(
      c, company_id, year, year, storage::CountedBookings::Posted, [&](const storage::PeriodCell& cell) {
        // Periods outside 1 to 12 have no slot in the grid; this must stay ahead of the index
        // computed below.
        if (cell.period_number < 1 || cell.period_number > 12) return;
        if (account_id && cell.account_id != *account_id) return;
        account.assign(cell.account_id);
        if (!chart.contains(account)) return;
        auto& slot = grids.actual[account][static_cast<std::size_t>(cell.period_number - 1)];
        // With credit 500 and debit 20, account 8000 gets 480 and account 4000 gets -480, so a
        // normal balance is positive for either kind.
        if (is_revenue(account)) {
          slot.add(cell.credit);
          slot.add(cell.debit.negated());
        } else {
          slot.add(cell.debit);
          slot.add(cell.credit.negated());
        }
      });
}

}  // namespace

// Returns one row per account that has a budget cell or an actual, sorted by account id; an
// account in the chart with neither gets no row. Sums that cannot be computed end the call with an
// error.
Result<std::vector<VarianceRow>> compute_budget_variance(storage::Pool& pool, std::string_view company_id,
                                                         std::int32_t year,
                                                         const std::optional<std::string>& account_id) {
  Grids grids;
  std::map<std::string, std::string, std::less<>> descriptions;
  TRY(pool.with_connection([&](storage::Connection& c) -> Result<void> {
    auto cells = TRY(prepare_filtered(c, kBudgetCells, kBudgetCellsOfAccount, company_id, year, account_id));
    while (TRY(cells.step())) {
      const std::int64_t month = cells.int64_at(1);
      // A stored month outside the year would index past the twelve slots.
      if (month < 1 || month > 12) continue;
      // Stored as the client sent it; a text that is no decimal plans nothing.
      auto amount = Decimal::parse(cells.text_at(2));
      grids.budget[cells.text_at(0)][static_cast<std::size_t>(month - 1)] = amount ? *amount : Decimal();
    }

    // False may come after some cells were already added, so the grid is emptied before the lines
    // are summed; otherwise those bookings would count twice.
    if (!TRY(sum_actual_cells(c, company_id, year, account_id, grids))) {
      grids.actual.clear();
      auto lines = TRY(prepare_filtered(c, kPostedLines, kPostedLinesOfAccount, company_id, year, account_id));
      while (TRY(lines.step())) {
        std::string account = lines.text_at(0);
        const auto month = static_cast<std::size_t>(lines.int64_at(1) - 1);
        const Decimal amount = reports::line_amount(lines.text_at(3));
        const std::string side = lines.text_at(2);
        // Chosen before account is moved from below. It views a literal, so the move does not
        // affect it.
        const std::string_view positive = is_revenue(account) ? "Credit" : "Debit";
        auto& slot = grids.actual[std::move(account)][month];
        // A line on the opposite side lowers the sum: a credit of 30 on account 4000 after a debit
        // of 100 leaves 70.
        slot.add(side == positive ? amount : amount.negated());
      }
    }

    auto chart = TRY(c.prepare(kChart));
    chart.bind_all(company_id);
    while (TRY(chart.step())) descriptions.emplace(chart.text_at(0), chart.text_at(1));
    return {};
  }));

  // Merging through a map gives the union of both grids: an account found in one of them still
  // gets a row, and the other side keeps its initial values.
  std::map<std::string, VarianceRow> rows;
  for (const auto& [account, months] : grids.budget) {
    auto& row = rows[account];
    row.budget = months;
  }
  for (const auto& [account, months] : grids.actual) {
    auto& row = rows[account];
    // The running sums become plain figures here, and this is where a failed addition surfaces.
    for (std::size_t m = 0; m < 12; ++m) row.actual[m] = TRY(months[m].result());
  }
  std::vector<VarianceRow> out;
  out.reserve(rows.size());
  for (auto& [account, row] : rows) {
    row.account_id = account;
    // A budget can outlast its account in the chart; such a row stays, with its description left
    // as initialised.
    if (auto found = descriptions.find(account); found != descriptions.end()) row.description = found->second;
    out.push_back(std::move(row));
  }
  return out;
}

// Variance is budget minus actual for every account: 100 planned and 120 booked give -20, an
// overspend on a cost account but extra income on a revenue account.
Result<Json> variance_json(std::int32_t year, const std::vector<VarianceRow>& rows) {
  Json items = Json::array();
  for (const auto& row : rows) {
    Json months = Json::array();
    core::DecimalSum budget_total;
    core::DecimalSum actual_total;
    for (std::size_t m = 0; m < 12; ++m) {
      budget_total.add(row.budget[m]);
      actual_total.add(row.actual[m]);
      // Months are numbered from 1 in the reply, and all twelve are listed even when both figures
      // are zero.
      months.push(Json::object({{"month", static_cast<std::int64_t>(m + 1)},
                                {"budget", Json::decimal(row.budget[m])},
                                {"actual", Json::decimal(row.actual[m])},
                                {"variance", Json::decimal(TRY(row.budget[m].sub(row.actual[m])))}}));
    }
    const Decimal budget = TRY(budget_total.result());
    const Decimal actual = TRY(actual_total.result());
    // The total variance comes from the two yearly sums, not from adding up the monthly
    // differences.
    items.push(Json::object({{"account_id", row.account_id},
                             {"description", row.description},
                             {"months", std::move(months)},
                             {"budget_total", Json::decimal(budget)},
                             {"actual_total", Json::decimal(actual)},
                             {"variance_total", Json::decimal(TRY(budget.sub(actual)))}}));
  }
  return Json::object({{"year", year}, {"items", std::move(items)}});
}

}  // namespace budgets
