#include "annual_report/figures_common.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "core/text.hpp"
#include "reports/totals.hpp"
#include "storage/account_totals.hpp"

namespace annual_report {

using core::Decimal;
using core::DomainError;
using core::Json;
using core::Result;

std::string amount_text(const Decimal& amount) { return amount.round_dp(2).to_string(); }

Json amount_json(const Decimal& amount) { return Json(amount_text(amount)); }

Decimal decimal_or_zero(std::string_view text) {
  auto parsed = Decimal::parse_plain(text);
  return parsed ? *parsed : Decimal{};
}

Decimal amount_of(const Json* value) {
  if (value == nullptr || !value->is_string()) return Decimal{};
  return decimal_or_zero(*value->as_string());
}

std::optional<core::Date> parse_date_strict(std::string_view text) {
  // Only the canonical form is stored, so every reader of the register compares like with like.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  const auto number = [&](std::size_t from, std::size_t length) {
    std::uint32_t value = 0;
    for (std::size_t i = from; i < from + length; ++i) value = value * 10 + static_cast<std::uint32_t>(text[i] - '0');
    return value;
  };
  return core::Date::from_ymd(static_cast<std::int32_t>(number(0, 4)), number(5, 2), number(8, 2));
}

Result<core::Date> parse_date_field(std::string_view text) {
  auto date = parse_date_strict(text);
  if (!date) return core::fail(DomainError::validation(fmt::format("Invalid date: {}", text)));
  return *date;
}

bool is_bookable_year(std::int32_t year) { return year >= 1 && year <= 9999; }

Result<void> check_year(std::int32_t year) {
  if (!is_bookable_year(year)) return core::fail(DomainError::validation(fmt::format("Invalid year: {}", year)));
  return {};
}

std::vector<std::string> present_account_ids(const std::optional<std::string>& capital_account_id,
                                             const std::optional<std::string>& current_account_id) {
  std::vector<std::string> ids;
  if (capital_account_id) ids.push_back(*capital_account_id);
  if (current_account_id) ids.push_back(*current_account_id);
  return ids;
}

// ---- section groups -----------------------------------------------------------------------------

namespace {

struct YearSums {
  reports::DebitCreditSum current;
  reports::DebitCreditSum previous;
};

// From the period cells of the two years: a few per account and period instead of every line.
Result<bool> sum_placed_cells(storage::Connection& c, std::string_view company_id, std::int32_t fiscal_year,
                              std::unordered_map<std::string, YearSums>& sums) {
  std::unordered_set<std::string> placed;
  {
    auto rows = TRY(c.prepare("SELECT account_id FROM annual_report_section_accounts WHERE company_id = ?1"));
    rows.bind_all(company_id);
    while (TRY(rows.step())) placed.insert(rows.text_at(0));
  }
  std::string account;
  return storage::for_each_period_cell(
      c, company_id, fiscal_year - 1, fiscal_year, storage::CountedBookings::Posted,
      [&](const storage::PeriodCell& cell) {
        account.assign(cell.account_id);
        if (!placed.contains(account)) return;
        YearSums& sum = sums[account];
        (cell.fiscal_year == fiscal_year ? sum.current : sum.previous).add(cell.debit, cell.credit);
      });
}

Result<void> sum_placed_lines(storage::Connection& c, std::string_view company_id, std::int32_t fiscal_year,
                              std::unordered_map<std::string, YearSums>& sums) {
  // One pass over both years' lines of the placed accounts instead of two balance queries per
  // account: a company may place hundreds. The "+" keeps the planner walking the years' bookings
  // rather than looking lines up per account.
  auto lines = TRY(c.prepare(
      "SELECT tl.account_id, t.fiscal_year, tl.debit_credit, COALESCE(tl.base_amount, tl.amount) "
      "FROM transactions t "
      "JOIN transaction_lines tl ON tl.company_id = t.company_id AND tl.transaction_id = t.id "
      "WHERE t.company_id = ?1 AND t.fiscal_year BETWEEN ?2 AND ?3 AND t.is_posted = 1 "
      "AND +tl.account_id IN (SELECT sa.account_id FROM annual_report_section_accounts sa "
      "WHERE sa.company_id = ?1)"));
  lines.bind_all(company_id, fiscal_year - 1, fiscal_year);
  std::string account;
  while (TRY(lines.step())) {
    account = lines.text_at(0);
    YearSums& sum = sums[account];
    (lines.int64_at(1) == fiscal_year ? sum.current : sum.previous).add(lines.text_at(2), lines.text_at(3));
  }
  return {};
}

}  // namespace

Result<PlacedBalances> placed_account_balances(storage::Connection& c, std::string_view company_id,
                                               std::int32_t fiscal_year) {
  std::unordered_map<std::string, YearSums> sums;
  if (!TRY(sum_placed_cells(c, company_id, fiscal_year, sums))) {
    sums.clear();
    TRY(sum_placed_lines(c, company_id, fiscal_year, sums));
  }
  PlacedBalances balances;
  balances.reserve(sums.size());
  for (const auto& [id, sum] : sums) {
    balances.emplace(id, YearPair{TRY(TRY(sum.current.result()).balance()), TRY(TRY(sum.previous.result()).balance())});
  }
  return balances;
}

Result<SectionGroup> load_section_group(storage::Connection& c, std::string_view company_id,
                                        std::string_view parent, const PlacedBalances& balances, bool negate) {
  SectionGroup group;
  group.parent = std::string(parent);
  struct Row {
    std::int64_t id;
    std::string label;
    bool show_detail;
    bool calculated;
  };
  std::vector<Row> rows;
  {
    auto sections = TRY(c.prepare(
        "SELECT id, sort_order, label, show_detail, calculated, calculated_formula FROM annual_report_sections "
        "WHERE company_id = ?1 AND parent = ?2 ORDER BY sort_order, id"));
    sections.bind_all(company_id, parent);
    while (TRY(sections.step())) {
      rows.push_back({sections.int64_at(0), sections.text_at(2), sections.int64_at(3) != 0, sections.int64_at(4) != 0});
    }
  }
  core::DecimalSum group_current;
  core::DecimalSum group_previous;
  for (const Row& row : rows) {
    SectionEntry entry{row.id, row.label, row.show_detail, row.calculated, Decimal{}, Decimal{}, {}, false};
    if (!row.calculated) {
      auto accounts = TRY(c.prepare(
          "SELECT sa.account_id, sa.sub_label, la.description FROM annual_report_section_accounts sa "
          "LEFT JOIN ledger_accounts la ON la.company_id = sa.company_id AND la.id = sa.account_id "
          "WHERE sa.section_id = ?1 AND sa.company_id = ?2 ORDER BY sa.sort_order, sa.account_id"));
      accounts.bind_all(row.id, company_id);
      core::DecimalSum section_current;
      core::DecimalSum section_previous;
      while (TRY(accounts.step())) {
        std::string account_id = accounts.text_at(0);
        if (accounts.is_null_at(2)) return core::fail(DomainError::not_found("LedgerAccount", account_id));
        YearPair balance;
        if (auto found = balances.find(account_id); found != balances.end()) balance = found->second;
        if (negate) balance = {balance.current.negated(), balance.previous.negated()};
        section_current.add(balance.current);
        section_previous.add(balance.previous);
        std::optional<std::string> sub_label;
        if (!accounts.is_null_at(1)) sub_label = accounts.text_at(1);
        entry.accounts.push_back({std::move(account_id), accounts.text_at(2), std::move(sub_label),
                                  balance.current.round_dp(2), balance.previous.round_dp(2)});
      }
      const Decimal current = TRY(section_current.result());
      const Decimal previous = TRY(section_previous.result());
      entry.current_total = current.round_dp(2);
      entry.previous_total = previous.round_dp(2);
      group_current.add(current);
      group_previous.add(previous);
    }
    group.sections.push_back(std::move(entry));
  }
  group.exact_current = TRY(group_current.result());
  group.exact_previous = TRY(group_previous.result());
  group.total_current = group.exact_current.round_dp(2);
  group.total_previous = group.exact_previous.round_dp(2);
  return group;
}

namespace {


bool is_equity_label(std::string_view label) {
  constexpr std::string_view kEquity = "eigen vermogen";
  if (label.size() != kEquity.size()) return false;
  for (std::size_t i = 0; i < label.size(); ++i) {
    char ch = label[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != kEquity[i]) return false;
  }
  return true;
}

}  // namespace

Result<void> strip_result_accounts(SectionGroup& group, const std::vector<ExclusionMatchRule>& rules) {
  Decimal group_current;
  Decimal group_previous;
  for (SectionEntry& section : group.sections) {
    if (section.calculated) continue;
    std::erase_if(section.accounts, [&](const AccountLine& line) {
      return account_is_excluded(rules, line.account_id, line.description, true);
    });
    Decimal current;
    Decimal previous;
    for (const AccountLine& line : section.accounts) {
      current = TRY(current.add(line.current));
      previous = TRY(previous.add(line.previous));
    }
    section.current_total = current.round_dp(2);
    section.previous_total = previous.round_dp(2);
    group_current = TRY(group_current.add(current));
    group_previous = TRY(group_previous.add(previous));
  }
  group.total_current = group.exact_current = group_current.round_dp(2);
  group.total_previous = group.exact_previous = group_previous.round_dp(2);
  return {};
}

Result<void> apply_result_destination(SectionGroup& group, const Decimal& result_current,
                                      const Decimal& result_previous) {
  Decimal group_current;
  Decimal group_previous;
  for (SectionEntry& section : group.sections) {
    if (section.calculated) continue;
    if (is_equity_label(section.label)) {
      section.current_total = TRY(section.current_total.add(result_current)).round_dp(2);
      section.previous_total = TRY(section.previous_total.add(result_previous)).round_dp(2);
      section.received_result = true;
    }
    group_current = TRY(group_current.add(section.current_total));
    group_previous = TRY(group_previous.add(section.previous_total));
  }
  group.total_current = group.exact_current = group_current.round_dp(2);
  group.total_previous = group.exact_previous = group_previous.round_dp(2);
  return {};
}

Json section_group_json(const SectionGroup& group) {
  Json sections = Json::array();
  for (const SectionEntry& section : group.sections) {
    Json accounts = Json::array();
    for (const AccountLine& line : section.accounts) {
      accounts.push(Json::object({{"account_id", line.account_id},
                                  {"description", line.description},
                                  {"sub_label", line.sub_label},
                                  {"current", amount_json(line.current)},
                                  {"previous", amount_json(line.previous)}}));
    }
    Json entry = Json::object({{"id", section.id},
                               {"label", section.label},
                               {"show_detail", section.show_detail},
                               {"calculated", section.calculated},
                               {"current_total", amount_json(section.current_total)},
                               {"previous_total", amount_json(section.previous_total)},
                               {"accounts", std::move(accounts)}});
    if (section.received_result) entry.set("post_result_destination", true);
    sections.push(std::move(entry));
  }
  return Json::object({{"parent", group.parent},
                       {"sections", std::move(sections)},
                       {"total_current", amount_json(group.total_current)},
                       {"total_previous", amount_json(group.total_previous)}});
}

}  // namespace annual_report
