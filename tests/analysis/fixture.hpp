// The real server with the booking areas, the ledger, the analysis area and the custom reports
// mounted: company "acme" with a small chart of accounts and a bookkeeper, company "beta" with
// a user of its own, and helpers that check the books after every write.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "analysis/analysis_routes.hpp"
#include "analysis/report_routes.hpp"
#include "core/json.hpp"
#include "fixtures/api_server.hpp"
#include "journal/fixture.hpp"
#include "journal/routes.hpp"
#include "ledger/ledger_routes.hpp"
#include "storage/fiscal_periods.hpp"
#include "support/books_invariant.hpp"

namespace analysis_test {

using core::Json;
using journal_test::booking;
using journal_test::Line;
using journal_test::simple_booking;
using testing_support::ApiServer;
using testing_support::HttpClient;
using testing_support::HttpResponse;

// Hangs the routers below the same paths as the tests call. The server under test knows only what
// is nested here, so a test that needs another area must add its router first.
inline ApiServer::Options analysis_mount_options() {
  ApiServer::Options options;
  options.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    routes.nest("/api/v1/journals", journal::journals_router(state));
    routes.nest("/api/v1/transactions", journal::transactions_router(state));
    routes.nest("/api/v1/ledger", ledger::ledger_router(state));
    routes.nest("/api/v1/analysis", analysis::analysis_router(state));
    routes.nest("/api/v1/custom-reports", analysis::custom_report_router(state));
  };
  return options;
}

// Each test gets a fresh fixture object with its own server. The helpers act as acme's bookkeeper
// unless another client is passed, and they write through the routes, so the tests exercise the
// same checks as a real caller.
class AnalysisApi : public ::testing::Test {
 protected:
  // The order counts: companies come before the users that name them, and the session header must
  // be set before the accounts are posted through the client. Checks are EXPECT throughout,
  // because ASSERT cannot be used in a constructor.
  AnalysisApi() : server(analysis_mount_options()), client(server.client()), beta_client(server.client()) {
    server.add_company("acme");
    server.add_company("beta");
    bookkeeper = server.add_user({"boekhouder", {{"acme", "Boekhouder"}}, {"acme"}});
    beta_user = server.add_user({"beta-boekhouder", {{"beta", "Boekhouder"}}, {"beta"}});
    client.set_default_header("x-session-id", server.add_session(bookkeeper));
    beta_client.set_default_header("x-session-id", server.add_session(beta_user));
    // Bookings need periods for their year. A test that books in a year outside this list must add
    // it here.
    for (const auto& [company, year] : std::vector<std::pair<std::string, int>>{
             {"acme", 2000}, {"acme", 2023}, {"acme", 2024}, {"beta", 2024}}) {
      EXPECT_TRUE(storage::create_fiscal_periods(server.pool(), company, year).has_value());
    }
    for (const auto& [id, description, type] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"1100", "Bank", "Balance"},
             {"1300", "Debiteuren", "Balance"},
             {"4000", "Huisvesting", "ProfitLoss"},
             {"8000", "Omzet", "ProfitLoss"}}) {
      // The accounts go through the ledger route, signed in as the bookkeeper, so this setup also
      // depends on that role's right to add them.
      auto added = client.post_json("/api/v1/ledger?company_id=acme",
                                    Json::object({{"company_id", "acme"},
                                                  {"id", id},
                                                  {"description", description},
                                                  {"account_type", type}}));
      EXPECT_EQ(added.status, 200) << added.body;
    }
    // The journals are inserted by SQL, past the routes and their checks. Both companies use the
    // id MEMO, which is distinct only together with company_id.
    exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('acme', 'MEMO', 'Memoriaal', "
         "'Memorial'), ('beta', 'MEMO', 'Memoriaal', 'Memorial')");
  }

  // Catches writes that did not go through post(), such as a direct put or an exec().
  void TearDown() override { expect_books_balance(); }

  // Both companies are checked each time, so a write for acme that disturbs beta's books shows up
  // too.
  void expect_books_balance() {
    EXPECT_TRUE(testing_support::books_balance(server.pool(), "acme"));
    EXPECT_TRUE(testing_support::books_balance(server.pool(), "beta"));
  }

  // Every write of the tests goes through here, so the books are checked after each one.
  HttpResponse post(const std::string& target, const Json& body, HttpClient* as = nullptr) {
    // Without a client the call is made as acme's bookkeeper. The books are checked even after a
    // refusal, which must leave them balanced as well.
    auto reply = (as ? *as : client).post_json(target, body);
    expect_books_balance();
    return reply;
  }
  Json post_ok(const std::string& target, const Json& body, HttpClient* as = nullptr) {
    auto reply = post(target, body, as);
    EXPECT_EQ(reply.status, 200) << target << " " << body.dump() << " -> " << reply.body;
    // On another status the failure is recorded and a null Json is returned, so the test runs on.
    return reply.status == 200 ? reply.json() : Json();
  }
  Json get_ok(const std::string& target, HttpClient* as = nullptr) {
    auto reply = (as ? *as : client).get(target);
    EXPECT_EQ(reply.status, 200) << target << " -> " << reply.body;
    return reply.status == 200 ? reply.json() : Json();
  }

  // Books through the journal route; the new booking's number.
  std::int64_t booked(const Json& body) {
    auto reply = post("/api/v1/journals/book?company_id=acme&force=true", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    // Without a whole number in id this gives 0, and the test goes on with that as its booking
    // number.
    return reply.json()["id"].as_int64().value_or(0);
  }

  // Creates a dimension in acme and returns its generated id, which the other helpers need; the
  // code will not do in its place. The default name is there because an empty one would be
  // refused.
  std::string dimension(const std::string& code, const std::string& name = "Dimensie") {
    return *post_ok("/api/v1/analysis/dimensions?company_id=acme",
                    Json::object({{"code", code}, {"name", name}}))["id"]
                .as_string();
  }
  std::string value(const std::string& dimension_id, const std::string& code, const std::string& name = "Waarde") {
    return *post_ok("/api/v1/analysis/values?company_id=acme",
                    Json::object({{"dimension_id", dimension_id}, {"code", code}, {"name", name}}))["id"]
                .as_string();
  }
  // Tagging the same line and dimension again replaces the earlier value.
  void tag(std::int64_t transaction, std::int64_t line, const std::string& dimension_id, const std::string& value_id) {
    post_ok("/api/v1/analysis/lines/tag?company_id=acme", Json::object({{"transaction_id", transaction},
                                                                         {"line_nr", line},
                                                                         {"dimension_id", dimension_id},
                                                                         {"value_id", value_id}}));
  }

  // Runs on the database itself, past the routes, so it counts the rows of both companies unless
  // the SQL narrows it.
  std::int64_t count(const std::string& sql) { return server.db().count(sql); }
  void exec(const std::string& sql) { server.db().exec(sql); }

  // Must stay above the clients: members are initialised in the order of declaration, and both
  // clients are made from the server.
  ApiServer server;
  HttpClient client;       // the bookkeeper of acme
  HttpClient beta_client;  // a bookkeeper of beta only
  std::string bookkeeper;
  std::string beta_user;
};

}  // namespace analysis_test
