// The whole route table on the real server over a temporary database, with two companies and
// users in their system groups: a bookkeeper, a reader and a client of "acme", and a bookkeeper
// of "beta" only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/routes.hpp"
#include "support/testdata.hpp"
#include "core/json.hpp"
#include "fixtures/api_server.hpp"
#include "support/books_invariant.hpp"

namespace portal_test {

using core::Json;
using testing_support::ApiServer;
using testing_support::HttpClient;
using testing_support::HttpResponse;

inline std::filesystem::path testdata_root() { return testing_support::testdata_root(); }

// Mounts the application's complete route tree at the root, so the tests use the same paths as
// real callers and pass through the same checks.
inline ApiServer::Options whole_table() {
  ApiServer::Options options;
  options.mount_audit = false;
  options.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    routes.nest("", app::build_api_routes(state));
  };
  return options;
}

// Each test gets a new fixture, and with it a fresh server, companies, users and sessions, so
// numbers such as booking 1 can be reused freely. Tests act through the clients over HTTP and
// check the database with text() and number().
class PortalServer : public ::testing::Test {
 protected:
  PortalServer() : server(whole_table()) {
    server.add_company("acme");
    server.add_company("beta");
    for (const std::string company : {"acme", "beta"}) {
      // add_booking() depends on these two accounts and the journal below, in both companies.
      server.db().exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('" + company +
                       "', '4000', 'Kosten', 'ProfitLoss'), ('" + company + "', '1100', 'Bank', 'Balance')");
      server.db().exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('" + company +
                       "', 'MEMO', 'Memo', 'Memorial')");
    }
    // The ids of these two users are kept because tests compare them with stored authors and
    // senders or open further sessions for them.
    clerk_id = server.add_user({"anna", {{"acme", "Boekhouder"}}, {"acme"}});
    client_id = server.add_user({"klant", {{"acme", "Klant"}}, {"acme"}});
    clerk = as(clerk_id);
    reader = as(server.add_user({"lezer", {{"acme", "Readonly"}}, {"acme"}}));
    client = as(client_id);
    outsider = as(server.add_user({"bert", {{"beta", "Boekhouder"}}, {"beta"}}));
  }

  // Runs after each test, so lines inserted by hand must balance in both companies even where the
  // test is about something else.
  void TearDown() override {
    EXPECT_TRUE(testing_support::books_balance(server.pool(), "acme"));
    EXPECT_TRUE(testing_support::books_balance(server.pool(), "beta"));
  }

  // Opens a new session on each call and sends it with every request of the returned client.
  HttpClient as(const std::string& user) {
    HttpClient c = server.client();
    c.set_default_header("x-session-id", server.add_session(user));
    return c;
  }

  // A failed query fails the test, but SQL NULL comes back as an empty string; queries that must
  // tell the two apart use ifnull.
  std::string text(const std::string& sql) {
    auto value = server.pool().with_connection([&](storage::Connection& c) { return c.query_text(sql); });
    EXPECT_TRUE(value.has_value()) << sql;
    return value && *value ? **value : std::string();
  }
  std::int64_t number(const std::string& sql) { return server.db().count(sql); }

  static std::string error_key(const HttpResponse& reply) {
    const Json body = reply.json();
    auto key = body["error_key"].as_string();
    // A refusal of access carries its own key as its text.
    if (key && *key == "error.access_denied") key = body["error"].as_string();
    // Without a key the whole body is returned, so a failed comparison shows what the server did
    // say.
    return key ? std::string(*key) : reply.body;
  }

  // A balanced booking of `amount` on 1100/4000 with the given number and date.
  void add_booking(const std::string& company, std::int64_t id, const std::string& date,
                   const std::string& amount, const std::string& description = "Boeking") {
    // Debit and credit get the same amount, which keeps the TearDown() check satisfied. The period
    // stays 1 of 2026 whatever the date is, and a quote in the description would break the SQL.
    testing_support::exec_on_books(
        server.pool(), company,
        "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
        "VALUES ('" + company + "', " + std::to_string(id) + ", 'MEMO', '" + description + "', 1, 2026, '" + date +
            "');"
            "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
            "description, amount, debit_credit) VALUES ('" + company + "', " + std::to_string(id) +
            ", 1, '4000', '" + date + "', 'r', '" + amount + "', 'Debit'), ('" + company + "', " +
            std::to_string(id) + ", 2, '1100', '" + date + "', 'r', '" + amount + "', 'Credit');");
  }

  // Declared before the clients, so it is built first and outlives them.
  ApiServer server;
  std::string clerk_id, client_id;
  // Placeholders on port 0 until the constructor replaces them with clients that carry a session.
  HttpClient clerk{0}, reader{0}, client{0}, outsider{0};
};

}  // namespace portal_test
