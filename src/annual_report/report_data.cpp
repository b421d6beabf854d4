// The annual report as one JSON document: header, balance with its check, profit and loss with
// gross margin, operating result and result before tax, texts, partners' capital and the
// fixed-asset schedule.
#include "annual_report/figures_common.hpp"
#include "annual_report/figures_handlers.hpp"
#include "annual_report/frame.hpp"
#include "annual_report/requests.hpp"
#include "core/time.hpp"
#include "decode/query.hpp"
#include "http/company.hpp"
#include "storage/settings.hpp"
#include "http/admit.hpp"

namespace annual_report {

using core::Decimal;
using core::Json;
using core::Result;

namespace {

Json year_pair(const Decimal& current, const Decimal& previous) {
  return Json::object({{"current", amount_json(current)}, {"previous", amount_json(previous)}});
}

Result<Json> build_document(storage::Connection& c, std::string_view company_id, std::int32_t fiscal_year,
                            bool post_result_destination, bool exclude_result_accounts) {
  const std::int32_t previous_year = fiscal_year - 1;

  std::string company_name(company_id);
  std::string company_city;
  {
    auto company = TRY(c.prepare("SELECT name, city FROM companies WHERE id = ?1"));
    company.bind(1, company_id);
    if (TRY(company.step())) {
      company_name = company.text_at(0);
      company_city = company.text_at(1);  // NULL reads as ""
    }
  }
  Json texts = Json::object();
  std::string legal_form;
  {
    auto rows = TRY(c.prepare("SELECT key, value FROM annual_report_texts WHERE company_id = ?1"));
    rows.bind(1, company_id);
    while (TRY(rows.step())) {
      std::string key = rows.text_at(0);
      std::string value = rows.text_at(1);
      if (key == "legal_form") legal_form = value;
      texts.set(key, std::move(value));
    }
  }
  const std::string company_size = storage::get_setting(c, company_id, "company_size", "klein");

  const PlacedBalances balances = TRY(placed_account_balances(c, company_id, fiscal_year));
  SectionGroup assets = TRY(load_section_group(c, company_id, "balance_assets", balances, false));
  SectionGroup liabilities = TRY(load_section_group(c, company_id, "balance_liabilities", balances, true));
  SectionGroup revenue = TRY(load_section_group(c, company_id, "pl_revenue", balances, true));
  SectionGroup cost_of_sales = TRY(load_section_group(c, company_id, "pl_cost_of_sales", balances, false));
  SectionGroup expenses = TRY(load_section_group(c, company_id, "pl_expenses", balances, false));
  SectionGroup financial = TRY(load_section_group(c, company_id, "pl_financial", balances, true));

  if (exclude_result_accounts) {
    const auto rules = TRY(read_exclusion_rules(c, company_id));
    for (SectionGroup* group : {&revenue, &cost_of_sales, &expenses, &financial}) {
      TRY(strip_result_accounts(*group, rules));
    }
  }

  const Decimal gross_current = TRY(revenue.exact_current.sub(cost_of_sales.exact_current));
  const Decimal gross_previous = TRY(revenue.exact_previous.sub(cost_of_sales.exact_previous));
  const Decimal operating_current = TRY(gross_current.sub(expenses.exact_current));
  const Decimal operating_previous = TRY(gross_previous.sub(expenses.exact_previous));
  const Decimal result_current = TRY(operating_current.add(financial.exact_current));
  const Decimal result_previous = TRY(operating_previous.add(financial.exact_previous));

  if (post_result_destination) TRY(apply_result_destination(liabilities, result_current, result_previous));

  const Decimal diff_current = TRY(assets.total_current.sub(liabilities.total_current));
  const Decimal diff_previous = TRY(assets.total_previous.sub(liabilities.total_previous));
  const Decimal cent = *Decimal::parse_plain("0.01");
  Json check = Json::object({{"assets_current", amount_json(assets.total_current)},
                             {"liabilities_current", amount_json(liabilities.total_current)},
                             {"assets_previous", amount_json(assets.total_previous)},
                             {"liabilities_previous", amount_json(liabilities.total_previous)},
                             {"diff_current", amount_json(diff_current)},
                             {"diff_previous", amount_json(diff_previous)},
                             {"balanced_current", diff_current.abs() < cent},
                             {"balanced_previous", diff_previous.abs() < cent}});

  Json stakeholders = TRY(build_partner_capital(c, company_id, fiscal_year, result_current));
  Json fixed_assets = TRY(build_fixed_asset_schedule(c, company_id, fiscal_year));

  Json balance = Json::object({{"assets", section_group_json(assets)},
                               {"liabilities", section_group_json(liabilities)},
                               {"post_result_destination", post_result_destination},
                               {"check", std::move(check)}});
  Json profit_loss = Json::object({{"revenue", section_group_json(revenue)},
                                   {"cost_of_sales", section_group_json(cost_of_sales)},
                                   {"gross_margin", year_pair(gross_current, gross_previous)},
                                   {"expenses", section_group_json(expenses)},
                                   {"operating_result", year_pair(operating_current, operating_previous)},
                                   {"financial", section_group_json(financial)},
                                   {"result_before_tax", year_pair(result_current, result_previous)}});
  return Json::object({{"company_id", company_id},
                       {"company_name", company_name},
                       {"company_city", company_city},
                       {"legal_form", legal_form},
                       {"company_size", company_size},
                       {"fiscal_year", fiscal_year},
                       {"previous_year", previous_year},
                       {"generated_at", core::now().to_rfc3339_local()},
                       {"balance", std::move(balance)},
                       {"profit_loss", std::move(profit_loss)},
                       {"texts", std::move(texts)},
                       {"stakeholders", std::move(stakeholders)},
                       {"fixed_assets", std::move(fixed_assets)}});
}

}  // namespace

Result<Json> build_annual_report_data(storage::Pool& pool, std::string_view company_id, std::int32_t fiscal_year,
                                      bool post_result_destination, bool exclude_result_accounts) {
  TRY(check_year(fiscal_year));
  return pool.with_connection([&](storage::Connection& c) -> Result<Json> {
    return read_consistently(c, [&]() {
      return build_document(c, company_id, fiscal_year, post_result_destination, exclude_result_accounts);
    });
  });
}

HandlerResult get_annual_report_generate(const http::AppState& state, http::Request& request) {
  auto query = decode::decode_query<ReportDataQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  TRY(check_year(query->fiscal_year));
  const std::string company = http::target_company(request);
  const Json document = TRY(build_annual_report_data(*state.pool, company, query->fiscal_year,
                                                     query->post_result_destination,
                                                     query->exclude_result_accounts));
  return http::Response::json(document);
}

}  // namespace annual_report
