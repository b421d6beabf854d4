// The reports' fixture (company "acme" with its chart and journals, a fixed clock in
// Europe/Amsterdam) with the budget area and the period routes mounted, and helpers for cells.
#pragma once

#include "budgets/routes.hpp"
#include "reports/fixture.hpp"

namespace budgets_test {

using core::Json;
using reports_test::Booking;
using reports_test::utc;
using testing_support::ApiServer;
using testing_support::HttpClient;
using testing_support::HttpResponse;

inline ApiServer::Options budget_options() {
  ApiServer::Options options = reports_test::mount_options();
  auto books = options.mount;
  options.mount = [books](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    books(routes, state);
    routes.nest("/api/v1/budgets", budgets::budget_router(state));
    routes.nest("/api/v1/periods", journal::periods_router(state));
  };
  return options;
}

class BudgetsApi : public reports_test::ReportsApi {
 protected:
  // A cell names an account of the chart: the grid and copy tests plan on a few more of them.
  BudgetsApi() : ReportsApi(budget_options()) {
    std::string accounts = "('acme', '200', 'Lening', 'Balance')";
    for (int n = 4001; n <= 4008; ++n) accounts += ", ('acme', '" + std::to_string(n) + "', 'Kosten', 'ProfitLoss')";
    exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES " + accounts);
  }

  HttpResponse upsert(const Json& body) { return client.post_json("/api/v1/budgets?company_id=acme", body); }
  HttpResponse bulk(const Json& body) { return client.post_json("/api/v1/budgets/bulk?company_id=acme", body); }

  // One cell of acme; the test fails unless the write is accepted.
  void cell(int year, const std::string& account, int month, const std::string& amount,
            std::optional<std::string> note = std::nullopt) {
    Json body = Json::object({{"company_id", "acme"},
                              {"fiscal_year", year},
                              {"account_id", account},
                              {"month", month},
                              {"amount", amount}});
    if (note) body.set("note", *note);
    auto reply = upsert(body);
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  // The year's grid as "account/month=amount" entries in reply order.
  std::vector<std::string> grid(int year) {
    auto reply = client.get("/api/v1/budgets?company_id=acme&year=" + std::to_string(year));
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::vector<std::string> out;
    const Json body = reply.json();
    if (!body["items"].is_array()) return {"no grid: " + reply.body};
    for (const auto& item : *body["items"].as_array()) {
      auto text = [](const Json& value) { return value.is_string() ? *value.as_string() : value.dump(); };
      out.push_back(text(item["account_id"]) + "/" + text(item["month"]) + "=" + text(item["amount"]));
    }
    return out;
  }

  std::int64_t count_rows(const std::string& sql) {
    return server.pool()
        .with_connection([&](storage::Connection& c) { return c.query_int(sql); })
        .value_or(std::optional<std::int64_t>())
        .value_or(-1);
  }
};

}  // namespace budgets_test
