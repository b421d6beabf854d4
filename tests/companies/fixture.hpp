// The real server with the companies, e-mail, booking and ledger areas mounted, an administrator
// of the installation, a clock the test sets, and helpers to book and to read what was stored.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "companies/routes.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "fixtures/api_server.hpp"
#include "journal/routes.hpp"
#include "ledger/ledger_routes.hpp"
#include "storage/settings.hpp"
#include "support/books_invariant.hpp"

namespace companies_test {

using core::Json;
using testing_support::ApiServer;
using testing_support::HttpClient;
using testing_support::HttpResponse;

inline ApiServer::Options mount_options() {
  ApiServer::Options options;
  options.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    routes.nest("/api/v1/companies", companies::companies_router(state));
    routes.nest("/api/v1/email", companies::email_router(state));
    routes.nest("/api/v1/journals", journal::journals_router(state));
    routes.nest("/api/v1/periods", journal::periods_router(state));
    routes.nest("/api/v1/ledger", ledger::ledger_router(state));
  };
  return options;
}

// A UTC instant at noon of the date: the same calendar day in every time zone the tests meet.
inline core::Timestamp noon(int year, unsigned month, unsigned day) {
  return *core::Timestamp::from_utc(*core::Date::from_ymd(year, month, day), 12, 0, 0);
}

class CompaniesApi : public ::testing::Test {
 protected:
  CompaniesApi() : server(mount_options()), admin_client(server.client()) {
    core::set_default_clock(&clock);
    admin = server.add_user({"beheerder", {{"default", "Admin"}}});
    admin_client.set_default_header("x-session-id", server.add_session(admin));
  }
  ~CompaniesApi() override { core::set_default_clock(nullptr); }

  // Every company that exists keeps balanced books, whatever the test wrote.
  void TearDown() override {
    for (const auto& company : company_ids()) EXPECT_TRUE(testing_support::books_balance(server.pool(), company));
  }

  std::vector<std::string> company_ids() {
    std::vector<std::string> ids;
    auto read = server.pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
      auto s = TRY(c.prepare("SELECT id FROM companies ORDER BY id"));
      while (TRY(s.step())) ids.push_back(s.text_at(0));
      return {};
    });
    EXPECT_TRUE(read.has_value());
    return ids;
  }

  // A client of the given user's session.
  HttpClient as(const std::string& user_id) {
    HttpClient client = server.client();
    client.set_default_header("x-session-id", server.add_session(user_id));
    return client;
  }

  HttpResponse put_json(HttpClient& client, const std::string& target, const Json& body) {
    return client.put(target, body.dump(), {{"content-type", "application/json"}});
  }

  HttpResponse create(const std::string& id, const std::string& name) {
    return admin_client.post_json("/api/v1/companies", Json::object({{"id", id}, {"name", name}}));
  }
  void created(const std::string& id, const std::string& name = "Test BV") {
    auto reply = create(id, name);
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(reply.json()["status"], Json("created")) << reply.body;
    // The administrator works in it as its Admin, to keep its books in the tests.
    exec("INSERT INTO user_groups (company_id, user_id, group_id) SELECT '" + id + "', '" + admin +
         "', id FROM groups WHERE company_id = '" + id + "' AND name = 'Admin'");
  }

  void set(const std::string& company, const std::string& key, const std::string& value) {
    ASSERT_TRUE(storage::set_setting(server.pool(), company, key, value).has_value());
  }
  std::string setting(const std::string& company, const std::string& key) {
    std::string value = "<none>";
    auto read = server.pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
      auto found = TRY(c.query_text("SELECT value FROM settings WHERE company_id = ?1 AND key = ?2", company, key));
      if (found) value = *found;
      return {};
    });
    EXPECT_TRUE(read.has_value());
    return value;
  }

  // Accounts through the ledger route and a balanced booking through the journal route, both
  // as the administrator.
  void add_account(const std::string& company, const std::string& id, const std::string& description,
                   const std::string& type) {
    auto added = admin_client.post_json(
        "/api/v1/ledger?company_id=" + company,
        Json::object({{"company_id", company}, {"id", id}, {"description", description}, {"account_type", type}}));
    ASSERT_EQ(added.status, 200) << added.body;
  }
  struct Line {
    std::string account;
    std::string amount;
    std::string side;
  };
  HttpResponse book(HttpClient& client, const std::string& company, const std::string& date,
                    const std::vector<Line>& lines, const std::string& journal = "MEMO") {
    Json body = Json::object({{"company_id", company},
                              {"id", 0},
                              {"journal_id", journal},
                              {"description", "Boeking"},
                              {"period_number", std::stoi(date.substr(5, 2))},
                              {"fiscal_year", std::stoi(date.substr(0, 4))},
                              {"date", date}});
    Json items = Json::array();
    std::int64_t nr = 0;
    for (const auto& line : lines) {
      items.push(Json::object({{"line_nr", ++nr},
                               {"account_id", line.account},
                               {"effective_date", date},
                               {"description", "regel"},
                               {"amount", line.amount},
                               {"debit_credit", line.side}}));
    }
    body.set("lines", std::move(items));
    // A booking names a journal of its company; the companies these tests make start without one.
    exec("INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) SELECT '" + company + "', '" +
         journal + "', 'Dagboek', 'Memorial' FROM companies WHERE id = '" + company + "'");
    return client.post_json("/api/v1/journals/book?company_id=" + company + "&force=true", body);
  }
  void booked(const std::string& company, const std::string& date, const std::vector<Line>& lines,
              const std::string& journal = "MEMO") {
    auto reply = book(admin_client, company, date, lines, journal);
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(reply.json()["status"], Json("created")) << reply.body;
  }

  std::int64_t count(const std::string& sql) { return server.db().count(sql); }
  void exec(const std::string& sql) { server.db().exec(sql); }

  core::ManualClock clock{noon(2026, 5, 10)};
  ApiServer server;
  HttpClient admin_client;
  std::string admin;
};

// Runs a program and gives its standard output; the exit status in `status`. The arguments are
// the test's own (paths in its temporary folder, fixed SQL), each quoted for the shell.
inline std::string run_program(const std::vector<std::string>& argv, int* status = nullptr) {
  std::string command;
  for (const auto& arg : argv) {
    std::string quoted = "'";
    for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += quoted + "' ";
  }
  std::FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  const int rc = ::pclose(pipe);
  if (status) *status = rc;
  return out;
}

}  // namespace companies_test
