// Section totals of two to ten consecutive fiscal years side by side, for the six report groups
// (the taxes parent belongs to none). Calculated sections hold no accounts and are left out.
#include <algorithm>
#include <array>

#include "annual_report/figures.hpp"
#include "annual_report/frame.hpp"
#include "annual_report/handlers.hpp"
#include "annual_report/requests.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "decode/query.hpp"
#include "http/company.hpp"
#include "storage/db.hpp"
#include "http/admit.hpp"

namespace annual_report {

using core::Decimal;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

namespace {

struct MultiYearGroup {
  std::string_view parent;
  std::string_view label;
  bool credit_positive;  // the group shows credit minus debit
};

constexpr std::array<MultiYearGroup, 6> kMultiYearGroups = {{
    {"balance_assets", "Activa", false},
    {"balance_liabilities", "Passiva", true},
    {"pl_revenue", "Netto-omzet", true},
    {"pl_cost_of_sales", "Kostprijs van de omzet", true},
    {"pl_expenses", "Bedrijfskosten", false},
    {"pl_financial", "Financiele baten en lasten", true},
}};

constexpr std::int32_t kDefaultYears = 5;
constexpr std::int32_t kYearsMin = 2;
constexpr std::int32_t kYearsMax = 10;

// A sum keeps the larger scale of its terms, but a zero term leaves the other as it is.
Result<Decimal> add_kept(const Decimal& total, const Decimal& term) {
  if (term.is_zero()) return total;
  if (total.is_zero()) return term;
  return total.add(term);
}

// Two fraction digits at most, a tie to the even digit; fewer digits are written as they are.
std::string written(const Decimal& value) {
  return (value.scale() > 2 ? value.round_dp(2, core::RoundingStrategy::HalfEven) : value).to_string();
}

Json written_all(const std::vector<Decimal>& values) {
  Json list = Json::array();
  for (const auto& value : values) list.push(written(value));
  return list;
}

}  // namespace

HandlerResult get_multi_year(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<MultiYearQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);

  const std::int32_t last_year = query->fiscal_year.value_or(core::today_utc().year());
  const std::int32_t count = std::clamp(query->years.value_or(kDefaultYears), kYearsMin, kYearsMax);
  std::vector<std::int32_t> years;
  for (std::int32_t i = count - 1; i >= 0; --i) years.push_back(last_year - i);

  auto reply = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<Json> {
    const auto account_totals = TRY(multi_year_account_totals(c, company, years));

    // Every placement of the company whose section is its own, by section.
    std::unordered_map<std::int64_t, std::vector<std::string>> accounts_by_section;
    auto placements = TRY(c.prepare(
        "SELECT sa.section_id, sa.account_id FROM annual_report_section_accounts sa "
        "JOIN annual_report_sections s ON s.id = sa.section_id AND s.company_id = sa.company_id "
        "WHERE sa.company_id = ?1"));
    placements.bind(1, company);
    while (TRY(placements.step())) {
      accounts_by_section[TRY(placements.int64("section_id"))].push_back(TRY(placements.text("account_id")));
    }

    Json groups = Json::array();
    for (const auto& group : kMultiYearGroups) {
      std::vector<Decimal> group_totals(years.size());
      Json sections = Json::array();
      auto rows = TRY(c.prepare(
          "SELECT id, sort_order, label, calculated FROM annual_report_sections WHERE company_id = ?1 AND "
          "parent = ?2 ORDER BY sort_order, id"));
      rows.bind_all(company, group.parent);
      while (TRY(rows.step())) {
        if (TRY(rows.int64("calculated")) != 0) continue;
        std::vector<Decimal> section_totals(years.size());
        if (auto placed = accounts_by_section.find(TRY(rows.int64("id"))); placed != accounts_by_section.end()) {
          for (const auto& account : placed->second) {
            auto values = account_totals.find(account);
            if (values == account_totals.end()) continue;
            for (std::size_t y = 0; y < years.size(); ++y) {
              const Decimal& net = values->second[y];
              section_totals[y] = TRY(add_kept(section_totals[y], group.credit_positive ? net.negated() : net));
            }
          }
        }
        for (std::size_t y = 0; y < years.size(); ++y) {
          group_totals[y] = TRY(add_kept(group_totals[y], section_totals[y]));
        }
        sections.push(Json::object({{"label", TRY(rows.text("label"))}, {"values", written_all(section_totals)}}));
      }
      groups.push(Json::object({{"parent", group.parent},
                                {"label", group.label},
                                {"sections", std::move(sections)},
                                {"totals_per_year", written_all(group_totals)}}));
    }
    Json year_list = Json::array();
    for (auto year : years) year_list.push(year);
    return Json::object({{"fiscal_years", std::move(year_list)}, {"parents", std::move(groups)}});
  }));
  return Response::json(reply);
}

}  // namespace annual_report
