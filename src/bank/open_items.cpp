// Open debtor and creditor items per account, relation and invoice, and their totals per relation,
// on the accounts where the company keeps its debtors or creditors (domain/account_patterns.hpp).
// Read-only; money is summed as exact decimals.
#include <algorithm>
#include <map>

#include "bank/handlers.hpp"
#include "bank/requests.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "decode/query.hpp"
#include "domain/account_patterns.hpp"
#include "domain/open_item_lines.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"

namespace bank {

namespace {

using core::Decimal;
using core::Json;
using core::Result;
using http::AppState;
using http::Request;
using http::Response;

struct Group {
  std::string account_id;
  std::optional<std::string> relation_id;
  std::string invoice_ref;
  std::optional<std::string> first_date;
  std::optional<std::string> last_date;
  Decimal total_debit;
  Decimal total_credit;
};

struct OpenItemsList {
  std::string kind;
  std::vector<Json> items;
};

const Decimal& cent() {
  static const Decimal value = *Decimal::parse_plain("0.01");
  return value;
}

std::optional<Decimal> decimal_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = Decimal::parse_plain(core::trim(*text));
  return parsed ? std::optional<Decimal>(*parsed) : std::nullopt;
}

Result<OpenItemsList> compute_open_items(const AppState& state, const OpenItemsQuery& query, const std::string& company) {
  OpenItemsList list;
  list.kind = query.kind.value_or("debtor");
  const bool creditor = list.kind == "creditor";
  std::string sql =
      "SELECT tl.account_id, tl.relation_id, tl.invoice_ref, tl.debit_credit, "
      "COALESCE(tl.base_amount, tl.amount) AS amount, tl.effective_date FROM transaction_lines tl "
      "JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
      "JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
      "LEFT JOIN journals j ON j.company_id = tl.company_id AND j.id = t.journal_id "
      "WHERE tl.company_id = ?1 AND la.id LIKE ?2 AND tl.invoice_ref IS NOT NULL AND tl.invoice_ref <> '' "
      "AND " QV_OPEN_ITEM_LINE;
  if (query.relation_id) sql += " AND tl.relation_id = ?3";

  std::vector<Group> groups;
  std::map<std::string, std::string> relation_names;
  TRY(state.pool->with_connection([&](storage::Connection& c) -> Result<void> {
    const domain::DebtorCreditorAccounts accounts = TRY(domain::open_item_accounts(c, company));
    const std::string& pattern = creditor ? accounts.creditors.like() : accounts.debtors.like();
    auto rows = TRY(c.prepare(sql));
    if (query.relation_id) {
      rows.bind_all(company, pattern, *query.relation_id);
    } else {
      rows.bind_all(company, pattern);
    }
    std::map<std::tuple<std::string, std::optional<std::string>, std::string>, std::size_t> index;
    while (TRY(rows.step())) {
      std::optional<std::string> relation;
      if (!rows.is_null_at(1)) relation = rows.text_at(1);
      auto key = std::make_tuple(rows.text_at(0), relation, rows.text_at(2));
      auto [found, inserted] = index.emplace(key, groups.size());
      if (inserted) groups.push_back({rows.text_at(0), relation, rows.text_at(2), {}, {}, {}, {}});
      Group& group = groups[found->second];
      const Decimal amount = Decimal::parse_plain(core::trim(rows.text_at(4))).value_or(Decimal());
      const std::string side = rows.text_at(3);
      if (side == "Debit") {
        group.total_debit = TRY(group.total_debit.add(amount));
      } else if (side == "Credit") {
        group.total_credit = TRY(group.total_credit.add(amount));
      }
      if (!rows.is_null_at(5)) {
        const std::string date = rows.text_at(5);
        if (!group.first_date || date < *group.first_date) group.first_date = date;
        if (!group.last_date || date > *group.last_date) group.last_date = date;
      }
    }
    auto names = TRY(c.prepare("SELECT id, name FROM relations WHERE company_id = ?1"));
    names.bind_all(company);
    while (TRY(names.step())) relation_names.emplace(names.text_at(0), names.text_at(1));
    return {};
  }));

  const Decimal min_open = decimal_of(query.min_open).value_or(cent());
  const std::optional<Decimal> amount_filter = decimal_of(query.amount);
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (a.last_date != b.last_date) {
      if (!a.last_date) return false;
      if (!b.last_date) return true;
      return *a.last_date > *b.last_date;
    }
    return a.invoice_ref < b.invoice_ref;
  });
  for (const Group& group : groups) {
    const Decimal open =
        TRY(creditor ? group.total_credit.sub(group.total_debit) : group.total_debit.sub(group.total_credit));
    if (open.abs() < min_open) continue;
    if (amount_filter) {
      const Decimal difference = TRY(open.abs().sub(amount_filter->abs()));
      if (difference.abs() > cent()) continue;
    }
    Json relation_name;
    if (group.relation_id) {
      if (auto found = relation_names.find(*group.relation_id); found != relation_names.end()) relation_name = found->second;
    }
    list.items.push_back(Json::object({{"account_id", group.account_id},
                                       {"relation_id", group.relation_id ? Json(*group.relation_id) : Json()},
                                       {"relation_name", std::move(relation_name)},
                                       {"invoice_ref", group.invoice_ref},
                                       {"first_date", group.first_date ? Json(*group.first_date) : Json()},
                                       {"last_date", group.last_date ? Json(*group.last_date) : Json()},
                                       {"total_debit", group.total_debit.to_string_truncated(2)},
                                       {"total_credit", group.total_credit.to_string_truncated(2)},
                                       {"open_amount", open.to_string_truncated(2)}}));
  }
  return list;
}

}  // namespace

Result<Response> get_open_items(const AppState& state, Request& request) {
  auto query = decode::decode_query<OpenItemsQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  OpenItemsList list = TRY(compute_open_items(state, *query, company));
  const auto count = static_cast<std::int64_t>(list.items.size());
  Json items = Json::array();
  for (auto& item : list.items) items.push(std::move(item));
  return Response::json(Json::object({{"kind", list.kind}, {"count", count}, {"items", std::move(items)}}));
}

Result<Response> get_open_items_summary(const AppState& state, Request& request) {
  auto query = decode::decode_query<OpenItemsQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string company = http::target_company(request);
  const OpenItemsList list = TRY(compute_open_items(state, *query, company));
  struct Total {
    std::string relation_id;
    Json relation_name;
    std::int64_t count = 0;
    Decimal total;
  };
  std::vector<Total> totals;
  std::map<std::string, std::size_t> index;
  for (const Json& item : list.items) {
    const std::string* relation = item["relation_id"].as_string();
    if (relation == nullptr || relation->empty()) continue;
    auto [found, inserted] = index.emplace(*relation, totals.size());
    if (inserted) totals.push_back({*relation, Json(), 0, Decimal()});
    Total& total = totals[found->second];
    const std::string* open = item["open_amount"].as_string();
    const Decimal amount = open ? Decimal::parse_plain(*open).value_or(Decimal()) : Decimal();
    total.total = TRY(total.total.add(amount));
    ++total.count;
    if (total.relation_name.is_null() && item["relation_name"].as_string()) total.relation_name = item["relation_name"];
  }
  std::stable_sort(totals.begin(), totals.end(), [](const Total& a, const Total& b) { return a.total > b.total; });
  Json items = Json::array();
  for (const Total& total : totals) {
    items.push(Json::object({{"relation_id", total.relation_id},
                             {"relation_name", total.relation_name},
                             {"count", total.count},
                             {"total_open", total.total.round_dp(2).to_string_truncated(2)}}));
  }
  return Response::json(Json::object({{"items", std::move(items)}}));
}

}  // namespace bank
