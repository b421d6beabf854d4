// The real server with the three booking areas and the ledger mounted, company "acme" with a
// chart of a few accounts, a bookkeeper of acme, an administrator, and builders for booking bodies.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "fixtures/api_server.hpp"
#include "journal/routes.hpp"
#include "ledger/ledger_routes.hpp"
#include "storage/fiscal_periods.hpp"
#include "storage/repositories.hpp"
#include "support/books_invariant.hpp"

namespace journal_test {

using core::Json;
using testing_support::ApiServer;
using testing_support::HeaderList;
using testing_support::HttpClient;
using testing_support::HttpResponse;

struct Line {
  std::string account;
  std::string amount;
  std::string side;  // "Debit" or "Credit"
  std::string description = "regel";
};

// A booking body dated `date` that names the calendar month of the date as its period.
inline Json booking(const std::string& date, const std::vector<Line>& lines,
                    const std::string& description = "Huur kantoor", const std::string& company = "acme",
                    const std::string& journal = "MEMO") {
  Json body = Json::object({{"company_id", company},
                            {"id", 0},
                            {"journal_id", journal},
                            {"description", description},
                            {"period_number", std::stoi(date.substr(5, 2))},
                            {"fiscal_year", std::stoi(date.substr(0, 4))},
                            {"date", date}});
  Json items = Json::array();
  std::int64_t nr = 0;
  for (const auto& line : lines) {
    items.push(Json::object({{"line_nr", ++nr},
                             {"account_id", line.account},
                             {"effective_date", date},
                             {"description", line.description},
                             {"amount", line.amount},
                             {"debit_credit", line.side}}));
  }
  body.set("lines", std::move(items));
  return body;
}

// Debit `debit_account`, credit `credit_account`, the same amount.
inline Json simple_booking(const std::string& date, const std::string& amount,
                           const std::string& debit_account = "4000", const std::string& credit_account = "1100",
                           const std::string& description = "Huur kantoor") {
  return booking(date, {{debit_account, amount, "Debit", "Huur"}, {credit_account, amount, "Credit", "Bank"}},
                 description);
}

// The three areas at their places in the API.
inline ApiServer::Options mount_options() {
  ApiServer::Options options;
  options.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    routes.nest("/api/v1/journals", journal::journals_router(state));
    routes.nest("/api/v1/transactions", journal::transactions_router(state));
    routes.nest("/api/v1/periods", journal::periods_router(state));
    routes.nest("/api/v1/ledger", ledger::ledger_router(state));
  };
  return options;
}

class JournalApi : public ::testing::Test {
 protected:
  JournalApi() : JournalApi(mount_options()) {}
  // The areas `options` mounts (mount_options() and more).
  explicit JournalApi(ApiServer::Options options)
      : server(std::move(options)), client(server.client()), admin_client(server.client()) {
    server.add_company("acme");
    bookkeeper = server.add_user({"boekhouder", {{"acme", "Boekhouder"}}, {"acme"}});
    admin = server.add_user({"beheerder", {{"default", "Admin"}}});
    bookkeeper_session = server.add_session(bookkeeper);
    admin_session = server.add_session(admin);
    client.set_default_header("x-session-id", bookkeeper_session);
    admin_client.set_default_header("x-session-id", admin_session);
    // A small chart of accounts, made the way users make it.
    for (const auto& [id, description, type] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"1100", "Bank", "Balance"},
             {"1300", "Debiteuren", "Balance"},
             {"1600", "Crediteuren", "Balance"},
             {"4000", "Huisvesting", "ProfitLoss"},
             {"8000", "Omzet", "ProfitLoss"}}) {
      auto added = client.post_json("/api/v1/ledger?company_id=acme",
                                    Json::object({{"company_id", "acme"},
                                                  {"id", id},
                                                  {"description", description},
                                                  {"account_type", type}}));
      EXPECT_EQ(added.status, 200) << added.body;
    }
    // The journals the bodies below and the quick booking name: a booking names one that exists.
    server.db().exec(
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('acme', 'MEMO', 'Memoriaal', "
        "'Memorial'), ('acme', 'INKOOP', 'Inkoop', 'Purchase'), ('acme', 'VERKOOP', 'Verkoop', 'Sales'), "
        "('acme', 'BANK', 'Bank', 'Bank')");
  }

  // The books must still balance at the end, whatever wrote last.
  void TearDown() override {
    EXPECT_TRUE(testing_support::books_balance(server.pool(), "acme"));
    EXPECT_TRUE(testing_support::books_balance(server.pool(), "default"));
  }

  // Every write of the tests goes through these, so the books are checked after each one.
  HttpResponse written(HttpResponse reply) {
    EXPECT_TRUE(testing_support::books_balance(server.pool(), "acme"));
    EXPECT_TRUE(testing_support::books_balance(server.pool(), "default"));
    return reply;
  }
  HttpResponse post_json(const std::string& target, const Json& body, HttpClient* as = nullptr) {
    return written((as ? *as : client).post_json(target, body));
  }
  HttpResponse post_empty(const std::string& target, HttpClient* as = nullptr) {
    return written((as ? *as : client).post(target, ""));
  }
  HttpResponse put_json(const std::string& target, const Json& body) {
    return written(client.put(target, body.dump(), {{"content-type", "application/json"}}));
  }
  HttpResponse del(const std::string& target, HttpClient* as = nullptr) {
    return written((as ? *as : client).del(target));
  }

  HttpResponse book(const Json& body, const std::string& query = "") {
    return post_json("/api/v1/journals/book?company_id=acme" + query, body);
  }
  // Books and gives the new number; fails the test unless the reply is "created".
  std::int64_t booked(const Json& body) {
    auto reply = book(body, "&force=true");
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json()["status"], Json("created")) << reply.body;
    return reply.json()["id"].as_int64().value_or(0);
  }
  HttpResponse as_admin_del(const std::string& target) { return del(target, &admin_client); }

  std::int64_t count(const std::string& sql) { return server.db().count(sql); }
  void exec(const std::string& sql) { server.db().exec(sql); }

  void add_periods(std::int32_t year) {
    auto created = storage::create_fiscal_periods(server.pool(), "acme", year);
    ASSERT_TRUE(created.has_value());
  }
  void close_period(std::int32_t year, int period) {
    exec("UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = 'acme' AND fiscal_year = " +
         std::to_string(year) + " AND period_number = " + std::to_string(period));
  }
  void add_rule(const std::string& id, const std::string& trigger_json, const std::string& mode) {
    exec("INSERT INTO approval_rules (id, company_id, name, trigger_json, mode, enabled, sort_order, "
         "approver_group_id) VALUES ('" + id + "', 'acme', '" + id + "', '" + trigger_json + "', '" + mode +
         "', 1, 0, 'grp_none')");
  }

  ApiServer server;
  HttpClient client;        // the bookkeeper of acme
  HttpClient admin_client;  // the administrator
  std::string bookkeeper;
  std::string admin;
  std::string bookkeeper_session;
  std::string admin_session;
};

}  // namespace journal_test
