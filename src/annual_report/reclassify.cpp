// Proposals to move accounts whose description names a cost or financial subject ("huur",
// "rentelasten") into that section, with the account's net balance of the year so the largest
// amounts come first. Nothing is written.
#include <algorithm>
#include <unordered_map>

#include "annual_report/figures.hpp"
#include "annual_report/frame.hpp"
#include "annual_report/handlers.hpp"
#include "annual_report/rules.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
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

struct SectionInfo {
  std::int64_t id = 0;
  std::string label;
  std::string parent;
};

struct Item {
  Decimal net_abs;
  Json json;
};

}  // namespace

HandlerResult get_reclassify_suggestions(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<decode::FiscalYearQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const std::int32_t fiscal_year = query->fiscal_year.value_or(core::today_utc().year());

  auto items = TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<std::vector<Item>> {
    std::unordered_map<std::string, SectionInfo> sections;  // lower-cased label; the first read stays
    auto section_rows =
        TRY(c.prepare("SELECT id, label, parent FROM annual_report_sections WHERE company_id = ?1 ORDER BY id"));
    section_rows.bind(1, company);
    while (TRY(section_rows.step())) {
      SectionInfo info{TRY(section_rows.int64("id")), TRY(section_rows.text("label")),
                       TRY(section_rows.text("parent"))};
      sections.try_emplace(core::to_lower_unicode(info.label), std::move(info));
    }

    std::unordered_map<std::string, std::pair<std::int64_t, std::string>> current;
    auto mapping_rows = TRY(c.prepare(
        "SELECT sa.account_id, sa.section_id, s.label FROM annual_report_section_accounts sa "
        "JOIN annual_report_sections s ON s.id = sa.section_id AND s.company_id = sa.company_id "
        "WHERE sa.company_id = ?1"));
    mapping_rows.bind(1, company);
    while (TRY(mapping_rows.step())) {
      current[TRY(mapping_rows.text("account_id"))] = {TRY(mapping_rows.int64("section_id")),
                                                       TRY(mapping_rows.text("label"))};
    }

    const auto balances = TRY(year_net_balances(c, company, fiscal_year));

    std::vector<Item> found;
    auto accounts = TRY(c.prepare(
        "SELECT id, description, account_type FROM ledger_accounts WHERE company_id = ?1 ORDER BY id"));
    accounts.bind(1, company);
    while (TRY(accounts.step())) {
      const std::string id = TRY(accounts.text("id"));
      const std::string description = TRY(accounts.text("description"));
      auto match = match_keyword_rule(core::to_lower_unicode(description));
      if (!match) continue;
      auto target = sections.find(core::to_lower_unicode(match->rule->section_label));
      if (target == sections.end()) continue;
      auto mapped = current.find(id);
      if (mapped != current.end() && mapped->second.first == target->second.id) continue;

      auto balance = balances.find(id);
      const Decimal net = balance == balances.end() ? Decimal() : balance->second;
      Json item = Json::object({{"account_id", id},
                                {"description", description},
                                {"account_type", TRY(accounts.text("account_type"))},
                                {"net_balance", net.to_string()},
                                {"net_abs", net.abs().to_string()}});
      if (mapped != current.end()) {
        item.set("current_section_id", mapped->second.first);
        item.set("current_section_label", mapped->second.second);
      } else {
        item.set("current_section_id", nullptr);
        item.set("current_section_label", nullptr);
      }
      item.set("suggested_section_id", target->second.id);
      item.set("suggested_section_label", target->second.label);
      item.set("suggested_section_parent", target->second.parent);
      item.set("matched_keyword", match->keyword);
      found.push_back({net.abs(), std::move(item)});
    }
    return found;
  }));

  // Largest amounts first; equal amounts keep the account order.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.net_abs > b.net_abs; });
  Json list = Json::array();
  for (auto& item : items) list.push(std::move(item.json));
  return Response::json(Json::object({{"fiscal_year", fiscal_year},
                                      {"count", static_cast<std::int64_t>(items.size())},
                                      {"items", std::move(list)}}));
}

}  // namespace annual_report
