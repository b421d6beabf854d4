// The reports' fixture (company "acme" with its chart and journals, an injected clock) with the
// template area and the period routes mounted, and helpers for templates and booked rows.
#pragma once

#include <string>
#include <vector>

#include "journal/routes.hpp"
#include "reports/fixture.hpp"
#include "templates/routes.hpp"

namespace templates_test {

using core::Json;
using reports_test::utc;
using testing_support::ApiServer;
using testing_support::HttpClient;
using testing_support::HttpResponse;

// Extends the mount function of the reports' fixture instead of replacing it, so templates,
// periods and the earlier routes share one server and one state.
inline ApiServer::Options template_options() {
  ApiServer::Options options = reports_test::mount_options();
  // Copied out before the field is overwritten and captured by value, since the new function calls
  // the old one after this local is gone.
  auto books = options.mount;
  options.mount = [books](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    books(routes, state);
    routes.nest("/api/v1/templates", templates::template_router(state));
    routes.nest("/api/v1/periods", journal::periods_router(state));
  };
  return options;
}

// A template line as the save body carries it.
inline Json line(const std::string& account, const std::string& amount, const std::string& side) {
  // The amount travels as text; the save route refuses a JSON number there with 422.
  return Json::object({{"account_id", account}, {"description", "regel " + account}, {"amount", amount},
                       {"debit_credit", side}});
}

// The monthly rent of acme: 4000 debit against the bank.
inline Json rent_template(const std::string& id, const std::string& amount = "1250.00") {
  // Both lines take the same amount, so the template balances whatever amount a test passes.
  return Json::object({{"id", id},
                       {"company_id", "acme"},
                       {"name", "Huur kantoor"},
                       {"journal_id", "MEMO"},
                       {"lines", Json::array({line("4000", amount, "Debit"), line("1100", amount, "Credit")})}});
}

class TemplatesApi : public reports_test::ReportsApi {
 protected:
  // TEST_F constructs the fixture without arguments, so the default has to mount the routes under
  // test.
  explicit TemplatesApi(ApiServer::Options options = template_options()) : ReportsApi(std::move(options)) {}

  // A null caller means the fixture's own signed-in client. The query names acme even when the
  // body names another company.
  HttpResponse save(const Json& body, HttpClient* caller = nullptr) {
    return (caller ? *caller : client).post_json("/api/v1/templates?company_id=acme", body);
  }
  // A failed ASSERT leaves this helper but not the test that called it.
  void saved(const Json& body) {
    auto reply = save(body);
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  // The company goes into both the query and the body, so the two agree.
  HttpResponse run_one(const std::string& id, const std::string& company = "acme") {
    return client.post_json("/api/v1/templates/run-one?company_id=" + company,
                            Json::object({{"company_id", company}, {"id", id}}));
  }
  HttpResponse run_recurring(HttpClient* caller = nullptr) {
    return (caller ? *caller : client)
        .post_json("/api/v1/templates/run-recurring?company_id=acme", Json::object({{"company_id", "acme"}}));
  }

  // A failed read and an absent value both end as -1, which no COUNT yields, so an error cannot
  // pass for zero rows.
  std::int64_t count_rows(const std::string& sql) {
    return server.pool()
        .with_connection([&](storage::Connection& c) { return c.query_int(sql); })
        .value_or(std::optional<std::int64_t>())
        .value_or(-1);
  }
  std::string text_of(const std::string& sql) {
    return server.pool()
        .with_connection([&](storage::Connection& c) { return c.query_text(sql); })
        .value_or(std::optional<std::string>())
        .value_or("<none>");
  }
  // acme's booking dates in number order.
  std::vector<std::string> booked_dates() {
    std::vector<std::string> dates;
    // The return type is spelled out because TRY leaves the lambda early with an error.
    auto read = server.pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
      auto rows = TRY(c.prepare("SELECT date FROM transactions WHERE company_id = 'acme' ORDER BY id"));
      while (TRY(rows.step())) dates.push_back(rows.text_at(0));
      return {};
    });
    EXPECT_TRUE(read.has_value());
    return dates;
  }
};

}  // namespace templates_test
