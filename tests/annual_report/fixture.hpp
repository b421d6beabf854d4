// The annual-report area on the real server over a temporary database, with the ledger and the
// booking routes beside it (accounts and bookings are made the way users make them), two
// companies and the callers the tests need.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "annual_report/routes.hpp"
#include "core/json.hpp"
#include "fixtures/api_server.hpp"
#include "journal/routes.hpp"
#include "ledger/ledger_routes.hpp"
#include "reports/routes.hpp"
#include "support/books_invariant.hpp"

namespace annual_report_test {

using core::Json;
using testing_support::ApiServer;
using testing_support::HeaderList;
using testing_support::HttpClient;
using testing_support::HttpResponse;

// Gives each test a running server of its own with the annual-report, ledger, journal and report
// routes, two companies and five users. Test data goes in over HTTP: add_account, book,
// add_section and place post as both_, who keeps the books of both companies, so a test can fill
// either one whoever its own caller is. Accounts and sections come first, because place and book
// name what those calls made. Request overloads without headers act as anna, and TearDown checks
// the books once more when the test is done.
class AnnualReportApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ApiServer::Options options;
    // Has to be set before the server is built below, since the server is made from these options.
    // A test that calls another route area needs that router mounted here too.
    options.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
      routes.nest("/api/v1/annual-report", annual_report::annual_report_router(state));
      routes.nest("/api/v1/ledger", ledger::ledger_router(state));
      routes.nest("/api/v1/journals", journal::journals_router(state));
      routes.nest("/api/v1/reports", reports::report_router(state));
    };
    server_ = std::make_unique<ApiServer>(options);
    server_->add_company("acme");
    server_->add_company("beta");
    // The returned strings are what session_of and key_of work with, so they are kept. anna has a
    // role in acme alone and bert in beta alone, which lets a test ask for a company in which its
    // caller has no part.
    anna_ = server_->add_user({"anna", {{"acme", "Boekhouder"}}, {"acme"}});
    bert_ = server_->add_user({"bert", {{"beta", "Boekhouder"}}, {"beta"}});
    both_ = server_->add_user({"bo", {{"acme", "Boekhouder"}, {"beta", "Boekhouder"}}, {"acme", "beta"}});
    klant_ = server_->add_user({"kees", {{"acme", "Klant"}}, {"acme"}});
    // An installation administrator who also administers acme.
    admin_ = server_->add_user({"root", {{"default", "Admin"}, {"acme", "Admin"}}, {"default", "acme"}});
    // Needs anna_ from above. The request overloads without a header list send these headers, so
    // one session serves them for the whole test.
    as_anna_ = session_of(anna_);
    // The journal book() names, in each company the tests book in.
    server_->db().exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES "
                       "('acme', 'MEMO', 'Memoriaal', 'Memorial'), ('beta', 'MEMO', 'Memoriaal', 'Memorial'), "
                       "('default', 'MEMO', 'Memoriaal', 'Memorial')");
  }

  void TearDown() override {
    // EXPECT rather than ASSERT, so that one company out of balance does not stop the check of the
    // next.
    for (const char* company : {"acme", "beta", "default"}) {
      EXPECT_TRUE(testing_support::books_balance(server_->pool(), company));
    }
  }

  // Adds a new session on every call; a test that sends many requests as one user can keep the
  // list and use it again.
  HeaderList session_of(const std::string& user) { return {{"x-session-id", server_->add_session(user)}}; }
  HeaderList key_of(const std::string& user, const std::string& company) {
    return {{"authorization", "Bearer " + server_->add_api_key(user, company)}};
  }

  HttpResponse get(const std::string& target, const HeaderList& who) { return client().get(target, who); }
  HttpResponse get(const std::string& target) { return get(target, as_anna_); }
  HttpResponse del(const std::string& target, const HeaderList& who) { return client().del(target, who); }
  HttpResponse del(const std::string& target) { return del(target, as_anna_); }
  // Like the web client, a change names its body's company in the query too (the authentication
  // layer admits the query's company); a target that names one itself is sent as it is.
  HttpResponse post(const std::string& target, const std::string& json, const HeaderList& who) {
    return client().post(with_body_company(target, json), json, with_json(who));
  }
  HttpResponse post(const std::string& target, const std::string& json) { return post(target, json, as_anna_); }
  HttpResponse put(const std::string& target, const std::string& json, const HeaderList& who) {
    return client().put(with_body_company(target, json), json, with_json(who));
  }
  HttpResponse put(const std::string& target, const std::string& json) { return put(target, json, as_anna_); }

  static std::string ar(const std::string& path) { return "/api/v1/annual-report" + path; }

  // A ledger account made through the ledger route, as the company's bookkeeper.
  void add_account(const std::string& company, const std::string& id, const std::string& description,
                   const std::string& type, const std::optional<std::string>& category = std::nullopt,
                   const std::optional<std::string>& rgs_code = std::nullopt) {
    Json body = Json::object({{"company_id", company}, {"id", id}, {"description", description},
                              {"account_type", type}, {"category", category}, {"rgs_code", rgs_code}});
    // The target names the company already, so post() sends it unchanged. A failing ASSERT here
    // returns from this helper alone: the calling test is marked as failed but goes on.
    auto reply = post("/api/v1/ledger?company_id=" + company, body.dump(), session_of(both_));
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  // Amounts are text, so a value such as 10.125 goes out exactly as written, without passing
  // through a binary float. The side is "Debit" or "Credit".
  struct Line {
    std::string account;
    std::string amount;
    std::string side;
  };
  // A posted booking through the booking route.
  void book(const std::string& company, const std::string& date, const std::vector<Line>& lines) {
    Json items = Json::array();
    // Raised before it is used, so the first line gets number 1.
    std::int64_t nr = 0;
    for (const auto& line : lines) {
      items.push(Json::object({{"line_nr", ++nr},
                               {"account_id", line.account},
                               {"effective_date", date},
                               {"description", "regel"},
                               {"amount", line.amount},
                               {"debit_credit", line.side}}));
    }
    // Year and period are cut from the date by position, so it must read YYYY-MM-DD: 2024-02-01
    // gives fiscal year 2024 and period 2.
    Json body = Json::object({{"company_id", company},
                              {"id", 0},
                              {"journal_id", "MEMO"},
                              {"description", "Boeking"},
                              {"period_number", std::stoi(date.substr(5, 2))},
                              {"fiscal_year", std::stoi(date.substr(0, 4))},
                              {"date", date},
                              {"lines", std::move(items)}});
    auto reply = post("/api/v1/journals/book?force=true&company_id=" + company, body.dump(), session_of(both_));
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(reply.json()["status"], Json("created")) << reply.body;
  }

  // A section made through the route; its id.
  std::int64_t add_section(const std::string& company, const std::string& parent, const std::string& label,
                           const std::string& extra = "") {
    // The extra text is pasted in behind the label, so it has to begin with a comma:
    // ,"sort_order":20 becomes one more member of the object. Nothing is escaped, so the arguments
    // must hold no stray quotes or backslashes.
    auto reply = post(ar("/sections"), R"({"company_id":")" + company + R"(","parent":")" + parent +
                                           R"(","label":")" + label + "\"" + extra + "}",
                      session_of(both_));
    // EXPECT, because ASSERT works only in a function that returns void. A reply without a
    // whole-number id then gives -1.
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json()["id"].as_int64().value_or(-1);
  }
  void place(const std::string& company, std::int64_t section, const std::string& account) {
    auto reply = post(ar("/sections/accounts"), R"({"company_id":")" + company + R"(","section_id":)" +
                                                    std::to_string(section) + R"(,"account_id":")" + account + "\"}",
                      session_of(both_));
    EXPECT_EQ(reply.status, 200) << reply.body;
  }

  // Reads one number from the database; tests also use it to fetch an id, not just a COUNT.
  std::int64_t count(const std::string& sql) { return server_->db().count(sql); }
  void exec(const std::string& sql) { server_->db().exec(sql); }
  static std::string error_key(const HttpResponse& reply) {
    // Kept in a variable because find returns a pointer into it. A reply without the key, or with
    // a value that is not text, gives an empty string.
    const Json body = reply.json();
    const Json* key = body.find("error_key");
    return key && key->as_string() ? *key->as_string() : "";
  }
  static std::string error_text(const HttpResponse& reply) {
    const Json body = reply.json();
    const Json* text = body.find("error");
    return text && text->as_string() ? *text->as_string() : "";
  }

  HttpClient client() { return server_->client(); }

  std::unique_ptr<ApiServer> server_;
  std::string anna_, bert_, both_, klant_, admin_;
  HeaderList as_anna_;

 private:
  // Adds the body's company to the query: /x with {"company_id":"acme"} becomes
  // /x?company_id=acme, and a target that has a query already gets "&" instead of "?". The target
  // stays as it is when the body is not a JSON object or its company is not text, so tests can
  // still send such bodies.
  static std::string with_body_company(const std::string& target, const std::string& json) {
    if (target.find("company_id=") != std::string::npos) return target;
    auto body = Json::parse(json, 1 << 20);
    if (!body || !body->is_object()) return target;
    const Json* company = body->find("company_id");
    if (company == nullptr || !company->is_string()) return target;
    return target + (target.find('?') == std::string::npos ? "?" : "&") +
           "company_id=" + testing_support::url_encode(*company->as_string());
  }
  // Takes the list by value, so the content type is added to a copy and the caller's headers, such
  // as as_anna_, do not change.
  static HeaderList with_json(HeaderList headers) {
    headers.emplace_back("content-type", "application/json");
    return headers;
  }
};

}  // namespace annual_report_test
