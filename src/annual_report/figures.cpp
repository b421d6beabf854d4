#include "annual_report/figures.hpp"

#include "reports/totals.hpp"

namespace annual_report {

namespace {

core::Result<core::Decimal> net_of(const reports::DebitCreditSum& sum) {
  auto totals = TRY(sum.result());
  return TRY(totals.balance()).normalized();
}

}  // namespace

core::Result<std::unordered_map<std::string, core::Decimal>> year_net_balances(storage::Connection& c,
                                                                              std::string_view company_id,
                                                                              std::int32_t fiscal_year) {
  auto lines = TRY(c.prepare(
      "SELECT tl.account_id, tl.debit_credit, COALESCE(tl.base_amount, tl.amount) FROM transactions t "
      "JOIN transaction_lines tl ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
      "WHERE t.company_id = ?1 AND t.fiscal_year = ?2 AND t.is_posted = 1"));
  lines.bind_all(company_id, fiscal_year);
  std::unordered_map<std::string, reports::DebitCreditSum> sums;
  while (TRY(lines.step())) sums[lines.text_at(0)].add(lines.text_at(1), lines.text_at(2));

  std::unordered_map<std::string, core::Decimal> balances;
  balances.reserve(sums.size());
  for (const auto& [account, sum] : sums) balances.emplace(account, TRY(net_of(sum)));
  return balances;
}

core::Result<std::unordered_map<std::string, YearValues>> multi_year_account_totals(
    storage::Connection& c, std::string_view company_id, const std::vector<std::int32_t>& years) {
  std::unordered_map<std::string, YearValues> totals;
  if (years.empty()) return totals;
  const std::int32_t first = years.front();
  const std::size_t year_count = years.size();

  // The placed accounts come from a subquery, not one parameter each: a company may place
  // thousands. The "+" keeps the planner from looking lines up by account once per booking and
  // placed account; it walks the years' bookings and their lines instead.
  auto lines = TRY(c.prepare(
      "SELECT tl.account_id, t.fiscal_year, tl.debit_credit, COALESCE(tl.base_amount, tl.amount) "
      "FROM transactions t "
      "JOIN transaction_lines tl ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
      "WHERE t.company_id = ?1 AND t.fiscal_year BETWEEN ?2 AND ?3 AND t.is_posted = 1 "
      "AND +tl.account_id IN (SELECT sa.account_id FROM annual_report_section_accounts sa "
      "JOIN annual_report_sections s ON s.id = sa.section_id AND s.company_id = sa.company_id "
      "WHERE sa.company_id = ?1)"));
  lines.bind_all(company_id, first, years.back());
  std::unordered_map<std::string, std::vector<reports::DebitCreditSum>> sums;
  std::string account;
  while (TRY(lines.step())) {
    const std::int64_t year = lines.int64_at(1);
    const auto index = static_cast<std::size_t>(year - first);
    if (year < first || index >= year_count) continue;
    account = lines.text_at(0);
    auto found = sums.find(account);
    if (found == sums.end()) found = sums.emplace(account, std::vector<reports::DebitCreditSum>(year_count)).first;
    found->second[index].add(lines.text_at(2), lines.text_at(3));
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
