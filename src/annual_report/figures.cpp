#include "annual_report/figures.hpp"

#include <unordered_set>

#include "reports/totals.hpp"
#include "storage/account_totals.hpp"

namespace annual_report {

namespace {

core::Result<core::Decimal> net_of(const reports::DebitCreditSum& sum) {
  auto totals = TRY(sum.result());
  return TRY(totals.balance()).normalized();
}

using YearSums = std::vector<reports::DebitCreditSum>;

// The sums of the accounts `counts` takes, per year of first..first + year_count - 1, from the
// period cells of those years, held and posted; false when the cells cannot stand in for the lines.
template <class Counts>
core::Result<bool> sum_cells(storage::Connection& c, std::string_view company_id, std::int32_t first,
                             std::size_t year_count, const Counts& counts,
                             std::unordered_map<std::string, YearSums>& sums) {
  const auto last = static_cast<std::int32_t>(first + static_cast<std::int32_t>(year_count) - 1);
  std::string account;
  return storage::for_each_period_cell(
      c, company_id, first, last, storage::CountedBookings::All, [&](const storage::PeriodCell& cell) {
        account.assign(cell.account_id);
        if (!counts(account)) return;
        auto found = sums.find(account);
        if (found == sums.end()) found = sums.emplace(account, YearSums(year_count)).first;
        found->second[static_cast<std::size_t>(cell.fiscal_year - first)].add(cell.debit, cell.credit);
      });
}

}  // namespace

core::Result<std::unordered_map<std::string, core::Decimal>> year_net_balances(storage::Connection& c,
                                                                              std::string_view company_id,
                                                                              std::int32_t fiscal_year) {
  std::unordered_map<std::string, YearSums> sums;
  if (!TRY(sum_cells(c, company_id, fiscal_year, 1, [](const std::string&) { return true; }, sums))) {
    sums.clear();
    auto lines = TRY(c.prepare(
        "SELECT tl.account_id, tl.debit_credit, COALESCE(tl.base_amount, tl.amount) FROM transactions t "
        "JOIN transaction_lines tl ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
        "WHERE t.company_id = ?1 AND t.fiscal_year = ?2"));
    lines.bind_all(company_id, fiscal_year);
    while (TRY(lines.step())) {
      auto found = sums.find(lines.text_at(0));
      if (found == sums.end()) found = sums.emplace(lines.text_at(0), YearSums(1)).first;
      found->second.front().add(lines.text_at(1), lines.text_at(2));
    }
  }

  std::unordered_map<std::string, core::Decimal> balances;
  balances.reserve(sums.size());
  for (const auto& [account, sum] : sums) balances.emplace(account, TRY(net_of(sum.front())));
  return balances;
}

core::Result<std::unordered_map<std::string, YearValues>> multi_year_account_totals(
    storage::Connection& c, std::string_view company_id, const std::vector<std::int32_t>& years) {
  std::unordered_map<std::string, YearValues> totals;
  if (years.empty()) return totals;
  const std::int32_t first = years.front();
  const std::size_t year_count = years.size();

  std::unordered_map<std::string, YearSums> sums;
  std::unordered_set<std::string> placed;
  {
    auto rows = TRY(c.prepare(
        "SELECT sa.account_id FROM annual_report_section_accounts sa "
        "JOIN annual_report_sections s ON s.id = sa.section_id AND s.company_id = sa.company_id "
        "WHERE sa.company_id = ?1"));
    rows.bind_all(company_id);
    while (TRY(rows.step())) placed.insert(rows.text_at(0));
  }
  const auto is_placed = [&placed](const std::string& account) { return placed.contains(account); };
  if (!TRY(sum_cells(c, company_id, first, year_count, is_placed, sums))) {
    sums.clear();
    // The placed accounts come from a subquery, not one parameter each: a company may place
    // thousands. The "+" keeps the planner from looking lines up by account once per booking and
    // placed account; it walks the years' bookings and their lines instead.
    auto lines = TRY(c.prepare(
        "SELECT tl.account_id, t.fiscal_year, tl.debit_credit, COALESCE(tl.base_amount, tl.amount) "
        "FROM transactions t "
        "JOIN transaction_lines tl ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
        "WHERE t.company_id = ?1 AND t.fiscal_year BETWEEN ?2 AND ?3 "
        "AND +tl.account_id IN (SELECT sa.account_id FROM annual_report_section_accounts sa "
        "JOIN annual_report_sections s ON s.id = sa.section_id AND s.company_id = sa.company_id "
        "WHERE sa.company_id = ?1)"));
    lines.bind_all(company_id, first, years.back());
    std::string account;
    while (TRY(lines.step())) {
      const std::int64_t year = lines.int64_at(1);
      const auto index = static_cast<std::size_t>(year - first);
      if (year < first || index >= year_count) continue;
      account = lines.text_at(0);
      auto found = sums.find(account);
      if (found == sums.end()) found = sums.emplace(account, YearSums(year_count)).first;
      found->second[index].add(lines.text_at(2), lines.text_at(3));
    }
  }

  totals.reserve(sums.size());
  for (const auto& [id, per_year] : sums) {
    YearValues values;
    values.reserve(year_count);
    for (const auto& sum : per_year) values.push_back(TRY(net_of(sum)));
    totals.emplace(id, std::move(values));
  }
  return totals;
}

}  // namespace annual_report
