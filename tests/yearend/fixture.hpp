// The reports' fixture (company "acme" with its chart and journals over the real server) with the
// year-end area, the period routes and the result and capital accounts of a Dutch chart.
#pragma once

#include "journal/routes.hpp"
#include "reports/fixture.hpp"
#include "yearend/routes.hpp"

namespace yearend_test {

using core::Json;
using reports_test::Booking;
using testing_support::ApiServer;
using testing_support::HttpClient;
using testing_support::HttpResponse;

// Gives year-end tests a running server, the extra accounts they need and helpers to drive it. The
// options wrap the reports' mount callback, so its routes are added first and the year-end and
// period routes after them. The test class passes these options to its base and then adds accounts
// over HTTP, which needs the base's server and client in place. Closing also goes over HTTP, while
// stored rows are read straight from the server's pool.
inline ApiServer::Options yearend_options() {
  ApiServer::Options options = reports_test::mount_options();
  // Copied before options.mount is replaced, since the new callback has to call the old one and
  // not itself.
  auto books = options.mount;
  options.mount = [books](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    books(routes, state);
    routes.nest("/api/v1/yearend", yearend::yearend_router(state));
    routes.nest("/api/v1/periods", journal::periods_router(state));
  };
  return options;
}

class YearEndApi : public reports_test::ReportsApi {
 protected:
  // A derived fixture can pass options that mount more routes.
  explicit YearEndApi(ApiServer::Options options = yearend_options()) : ReportsApi(std::move(options)) {
    add_account("99997", "Ondernemingsvermogen", "Balance");
    add_account("99998", "Resultaat boekjaar", "Balance");
  }

  // A failed ASSERT_EQ leaves only this helper; when it fails during construction, GoogleTest
  // skips the test body.
  void add_account(const std::string& id, const std::string& description, const std::string& type) {
    auto added = client.post_json(
        "/api/v1/ledger?company_id=acme",
        Json::object({{"company_id", "acme"}, {"id", id}, {"description", description}, {"account_type", type}}));
    ASSERT_EQ(added.status, 200) << added.body;
  }

  // The text in extra continues the query string, so it has to start with an ampersand. The status
  // is left to the caller, and the balance check also runs after a refused close.
  HttpResponse close(int year, const std::string& extra = "") {
    auto reply = client.post_json("/api/v1/yearend/" + std::to_string(year) + "/close?company_id=acme" + extra,
                                  Json::object({}));
    EXPECT_TRUE(testing_support::books_balance(server.pool(), "acme"));
    return reply;
  }

  // A failed query and an empty result both give -1, which no COUNT can return.
  std::int64_t count_rows(const std::string& sql) {
    return server.pool()
        .with_connection([&](storage::Connection& c) { return c.query_int(sql); })
        .value_or(std::optional<std::int64_t>())
        .value_or(-1);
  }
  std::string text(const std::string& sql) {
    return server.pool()
        .with_connection([&](storage::Connection& c) { return c.query_text(sql); })
        .value_or(std::optional<std::string>())
        .value_or("<none>");
  }

  // "account side amount" of each line of the booking, in line order.
  std::vector<std::string> lines_of(std::int64_t transaction_id) {
    // Errors are discarded, so a failed query shows up as missing lines.
    std::vector<std::string> out;
    (void)server.pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
      auto q = TRY(c.prepare("SELECT account_id, debit_credit, amount FROM transaction_lines WHERE company_id = 'acme' "
                             "AND transaction_id = ?1 ORDER BY line_nr"));
      q.bind_all(transaction_id);
      while (TRY(q.step())) out.push_back(q.text_at(0) + " " + q.text_at(1) + " " + q.text_at(2));
      return {};
    });
    return out;
  }

  // The year's sale of 1000.00 plus 210.00 VAT and 300.00 of costs: a profit of 700.00.
  void book_profitable_year(int year) {
    const std::string y = std::to_string(year);
    // Debit 1210.00 equals credits 1000.00 plus 210.00; the VAT stays out of the profit, 1000.00 -
    // 300.00.
    book({y + "-03-10", 3, "VRK", {{"1300", "1210.00", "Debit"}, {"8000", "1000.00", "Credit"}, {"1500", "210.00", "Credit"}}});
    book({y + "-05-02", 5, "INK", {{"4000", "300.00", "Debit"}, {"1100", "300.00", "Credit"}}});
  }
};

}  // namespace yearend_test
