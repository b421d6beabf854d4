// The VAT, small-business scheme and margin areas on the real server over a temporary database,
// beside the ledger, relations, journals and periods areas through which the tests make the
// books they read: company "acme" with a calendar year 2025, a chart and its journals.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "fixtures/api_server.hpp"
#include "journal/routes.hpp"
#include "ledger/ledger_routes.hpp"
#include "ledger/relation_routes.hpp"
#include "storage/fiscal_periods.hpp"
#include "support/books_invariant.hpp"
#include "vat/routes.hpp"

namespace vat_test {

using core::Json;
using testing_support::ApiServer;
using testing_support::HeaderList;
using testing_support::HttpClient;
using testing_support::HttpResponse;

// The mount function captures nothing, so it stays valid after this function returns and the
// server calls it with its own router and state. The prefixes have to match the addresses written
// out in the tests.
inline ApiServer::Options vat_options() {
  ApiServer::Options options;
  options.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    routes.nest("/api/v1/vat", vat::vat_router(state));
    routes.nest("/api/v1/kor", vat::kor_router(state));
    routes.nest("/api/v1/margin", vat::margin_router(state));
    routes.nest("/api/v1/ledger", ledger::ledger_router(state));
    routes.nest("/api/v1/relations", ledger::relations_router(state));
    routes.nest("/api/v1/journals", journal::journals_router(state));
    routes.nest("/api/v1/periods", journal::periods_router(state));
  };
  return options;
}

// One line of a booking, as passed to book. The amount is text so that digits such as 0.005 reach
// the server unchanged, and an empty relation means that the line names none.
struct Line {
  std::string account;
  std::string amount;
  std::string side;  // "Debit" or "Credit"
  std::string relation = "";
};

// googletest builds a new object for each test, so no test sees the server, users or rows of
// another. The server is declared before the client because members are initialised in that order
// and the client is made from the server.
class VatApi : public ::testing::Test {
 protected:
  // The bookkeeper has a role in acme only. beta exists so that tests can try to reach a company
  // where this user has no rights. The session header is a default, so each request through client
  // runs as this user.
  VatApi() : server(vat_options()), client(server.client()) {
    server.add_company("acme");
    server.add_company("beta");
    bookkeeper = server.add_user({"anna", {{"acme", "Boekhouder"}}, {"acme"}});
    client.set_default_header("x-session-id", server.add_session(bookkeeper));
  }

  // Runs after every test, also one that books nothing. A derived fixture that overrides TearDown
  // has to call this one or the check is lost; IcpListing overrides only SetUp.
  void TearDown() override {
    EXPECT_TRUE(testing_support::books_balance(server.pool(), "acme"));
    EXPECT_TRUE(testing_support::books_balance(server.pool(), "beta"));
  }

  // A client of its own for a new user of acme in the system group.
  HttpClient client_in(const std::string& name, const std::string& group) {
    const std::string user = server.add_user({name, {{"acme", group}}, {"acme"}});
    HttpClient other = server.client();
    other.set_default_header("x-session-id", server.add_session(user));
    // Set as a default because callers use this client directly, without post_text, which adds the
    // header for each call.
    other.set_default_header("content-type", "application/json");
    return other;
  }

  HttpResponse post(const std::string& target, const Json& body) { return client.post_json(target, body); }
  // Sends the body exactly as written, for tests where the JSON form itself matters, such as a
  // rate as a number or a body as an array. The headers are taken by value, so adding one leaves
  // the caller's list alone.
  HttpResponse post_text(const std::string& target, const std::string& body, HeaderList extra = {}) {
    extra.emplace_back("content-type", "application/json");
    return client.post(target, body, extra);
  }
  Json get_json(const std::string& target) {
    auto reply = client.get(target);
    // An ASSERT can only be used in a function returning void, so a wrong status is recorded here
    // and the body is still parsed and returned.
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    return reply.json();
  }

  void add_account(const std::string& id, const std::string& description, const std::string& type) {
    auto reply = post("/api/v1/ledger?company_id=acme", Json::object({{"company_id", "acme"},
                                                                       {"id", id},
                                                                       {"description", description},
                                                                       {"account_type", type}}));
    // A failing ASSERT leaves only this helper. The test that called it runs on with the failure
    // recorded, so later errors may just follow from this one.
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  void add_journal(const std::string& id, const std::string& type) {
    auto reply = post("/api/v1/journals?company_id=acme", Json::object({{"company_id", "acme"},
                                                                         {"id", id},
                                                                         {"description", "Dagboek " + id},
                                                                         {"journal_type", type}}));
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  void add_relation(const std::string& id, const std::string& name, const std::string& country,
                    const std::optional<std::string>& vat_number) {
    Json relation = Json::object({{"company_id", "acme"},
                                  {"id", id},
                                  {"name", name},
                                  {"tax_registration_country", country},
                                  {"street_address", Json::array({"Straat 1", "Stad", "1000", country})},
                                  {"bank_accounts", Json::array()}});
    // Without a number the field is left out of the body altogether, which is how a test gets a
    // relation that has no VAT number. A given number is sent as it is, blanks and dots included.
    if (vat_number) relation.set("tax_ident", *vat_number);
    auto reply = post("/api/v1/relations?company_id=acme", relation);
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  // The usual chart of a small Dutch trader, the margin scheme's accounts, and the journals.
  void add_chart() {
    // The tests use 15999 and 89999 as accounts that do not exist, so adding either one here would
    // break their 404 checks. 80003 and 80004 are the goods and services accounts in the ICP
    // tests.
    for (const auto& [id, description, type] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"11000", "Bank", "Balance"},
             {"13000", "Debiteuren", "Balance"},
             {"15010", "BTW hoog af te dragen", "Balance"},
             {"15020", "BTW laag af te dragen", "Balance"},
             {"15030", "BTW marge af te dragen", "Balance"},
             {"15040", "BTW verlegd af te dragen", "Balance"},
             {"15200", "Voorbelasting", "Balance"},
             {"16000", "Crediteuren", "Balance"},
             {"30000", "Voorraad margegoederen", "Balance"},
             {"30100", "Kostprijs margegoederen", "ProfitLoss"},
             {"40000", "Inkopen", "ProfitLoss"},
             {"40100", "Inkopen EU", "ProfitLoss"},
             {"80000", "Omzet marge", "ProfitLoss"},
             {"80001", "Omzet hoog", "ProfitLoss"},
             {"80002", "Omzet laag", "ProfitLoss"},
             {"80003", "Omzet EU goederen", "ProfitLoss"},
             {"80004", "Omzet EU diensten", "ProfitLoss"}}) {
      add_account(id, description, type);
    }
    add_journal("VERKOOP", "Sales");
    add_journal("INKOOP", "Purchase");
    add_journal("MEMO", "Memorial");
    // The fiscal periods are made through storage directly, not through a route, and only for
    // 2025.
    auto periods = storage::create_fiscal_periods(server.pool(), "acme", 2025);
    ASSERT_TRUE(periods) << periods.error().display();
  }

  // Books through the journal route; the new booking's number.
  std::int64_t book(const std::string& date, const std::string& journal, const std::vector<Line>& lines) {
    Json items = Json::array();
    std::int64_t nr = 0;
    for (const auto& line : lines) {
      // Lines are numbered from 1 in the order given, as the counter is raised before it is used.
      Json item = Json::object({{"line_nr", ++nr},
                                {"account_id", line.account},
                                {"effective_date", date},
                                {"description", "regel"},
                                {"amount", line.amount},
                                {"debit_credit", line.side}});
      if (!line.relation.empty()) item.set("relation_id", line.relation);
      items.push(std::move(item));
    }
    // The period and year are cut from the date by position: "2025-02-10" gives period 2 and year
    // 2025. The date therefore has to be written as YYYY-MM-DD, or std::stoi may throw or read the
    // wrong digits. The id goes out as 0 and the booking's number is read from the reply.
    Json body = Json::object({{"company_id", "acme"},
                              {"id", 0},
                              {"journal_id", journal},
                              {"description", "Boeking " + date},
                              {"period_number", std::stoi(date.substr(5, 2))},
                              {"fiscal_year", std::stoi(date.substr(0, 4))},
                              {"date", date},
                              {"lines", std::move(items)}});
    auto reply = post("/api/v1/journals/book?company_id=acme&force=true", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    // Gives 0 when the reply holds no integer id, after the failed status has been recorded above.
    return reply.json()["id"].as_int64().value_or(0);
  }

  // Goes straight to the database, so a test can check what was stored without relying on the
  // routes under test.
  std::int64_t count(const std::string& sql) { return server.db().count(sql); }
  void exec(const std::string& sql) { server.db().exec(sql); }

  ApiServer server;
  HttpClient client;
  std::string bookkeeper;
};

// Runs a short Python program (the reference for decimal rounding and CSV reading) with `input`
// on its standard input; its standard output.
inline std::string run_python(const std::string& program, const std::string& input) {
  // Script and input go through files, so quotes, semicolons and line breaks in them need no shell
  // quoting; only the two paths appear on the command line. Each call overwrites the files of the
  // one before.
  const std::string dir = ::testing::TempDir();
  const std::string script = dir + "/vat_oracle.py";
  const std::string data = dir + "/vat_oracle.in";
  if (FILE* f = std::fopen(script.c_str(), "w")) {
    std::fputs(program.c_str(), f);
    std::fclose(f);
  }
  if (FILE* f = std::fopen(data.c_str(), "w")) {
    // Writes by length, so the input arrives byte for byte.
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
  }
  // Stays empty if Python cannot be started or prints nothing, and then the comparison in the
  // calling test fails.
  std::string out;
  if (FILE* p = popen(("/usr/bin/python3 " + script + " < " + data).c_str(), "r")) {
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
  }
  return out;
}

}  // namespace vat_test
