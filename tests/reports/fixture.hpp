// The real server with the booking areas, the ledger and the reports mounted; company "acme" with
// a small chart and journals; a fixed clock in Europe/Amsterdam; builders for booking bodies.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "fixtures/api_server.hpp"
#include "journal/routes.hpp"
#include "ledger/ledger_routes.hpp"
#include "reports/routes.hpp"
#include "storage/fiscal_periods.hpp"
#include "support/books_invariant.hpp"

namespace reports_test {

using core::Json;
using testing_support::ApiServer;
using testing_support::HttpClient;
using testing_support::HttpResponse;

struct Line {
  std::string account;
  std::string amount;
  std::string side;  // "Debit" or "Credit"
  std::optional<std::string> relation = std::nullopt;
  std::optional<std::string> invoice = std::nullopt;
};

struct Booking {
  std::string date;  // "%Y-%m-%d"
  int period;        // fiscal period named by the booking
  std::string journal;
  std::vector<Line> lines;
  std::optional<std::string> currency = std::nullopt;
  std::optional<int> fiscal_year = std::nullopt;  // the date's year when absent
};

inline Json booking_body(const Booking& b, const std::string& company = "acme") {
  Json body = Json::object({{"company_id", company},
                            {"id", 0},
                            {"journal_id", b.journal},
                            {"description", "Boeking " + b.date},
                            {"period_number", b.period},
                            {"fiscal_year", b.fiscal_year.value_or(std::stoi(b.date.substr(0, 4)))},
                            {"date", b.date}});
  if (b.currency) body.set("currency", *b.currency);
  Json items = Json::array();
  std::int64_t nr = 0;
  for (const auto& line : b.lines) {
    Json item = Json::object({{"line_nr", ++nr},
                              {"account_id", line.account},
                              {"effective_date", b.date},
                              {"description", "regel"},
                              {"amount", line.amount},
                              {"debit_credit", line.side}});
    if (line.relation) item.set("relation_id", *line.relation);
    if (line.invoice) item.set("invoice_ref", *line.invoice);
    items.push(std::move(item));
  }
  body.set("lines", std::move(items));
  return body;
}

inline ApiServer::Options mount_options() {
  ApiServer::Options options;
  options.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    routes.nest("/api/v1/journals", journal::journals_router(state));
    routes.nest("/api/v1/transactions", journal::transactions_router(state));
    routes.nest("/api/v1/ledger", ledger::ledger_router(state));
    routes.nest("/api/v1/reports", reports::report_router(state));
  };
  return options;
}

// Pins the zone before anything reads local time, so New Year tests mean the same everywhere.
inline bool pin_amsterdam() {
  setenv("TZ", "Europe/Amsterdam", 1);
  tzset();
  return true;
}

inline core::Timestamp utc(const std::string& date, std::uint32_t hour = 10, std::uint32_t minute = 0) {
  return *core::Timestamp::from_utc(*core::Date::parse(date), hour, minute, 0);
}

class ReportsApi : public ::testing::Test {
 protected:
  // Areas beyond the books and the reports come in through `options` (built on mount_options()).
  explicit ReportsApi(ApiServer::Options options = mount_options())
      : pinned_(pin_amsterdam()), clock(utc("2025-06-15")), server(std::move(options)), client(server.client()) {
    core::set_default_clock(&clock);
    server.add_company("acme");
    user = server.add_user({"boekhouder", {{"acme", "Boekhouder"}}, {"acme", "default"}});
    client.set_default_header("x-session-id", server.add_session(user));
    for (const auto& [id, description, type] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"0500", "Eigen vermogen", "Balance"},
             {"1000", "Kas", "Balance"},
             {"1100", "Bank", "Balance"},
             {"1300", "Debiteuren", "Balance"},
             {"1500", "BTW af te dragen", "Balance"},
             {"1600", "Crediteuren", "Balance"},
             {"4000", "Huisvesting", "ProfitLoss"},
             {"4500", "Kantoorkosten", "ProfitLoss"},
             {"8000", "Omzet", "ProfitLoss"}}) {
      Json account = Json::object(
          {{"company_id", "acme"}, {"id", id}, {"description", description}, {"account_type", type}});
      if (id == "8000") account.set("category", "Omzet");
      auto added = client.post_json("/api/v1/ledger?company_id=acme", account);
      EXPECT_EQ(added.status, 200) << added.body;
    }
    for (const auto& [id, type] : std::vector<std::pair<std::string, std::string>>{
             {"BEG", "Opening"}, {"BANK", "Bank"}, {"INK", "Purchase"}, {"VRK", "Sales"}, {"MEMO", "Memorial"}}) {
      auto added = client.post_json(
          "/api/v1/journals?company_id=acme",
          Json::object({{"company_id", "acme"}, {"id", id}, {"description", "Dagboek " + id}, {"journal_type", type}}));
      EXPECT_EQ(added.status, 200) << added.body;
    }
  }
  ~ReportsApi() override { core::set_default_clock(nullptr); }

  void TearDown() override { EXPECT_TRUE(testing_support::books_balance(server.pool(), "acme")); }

  // Moves the clock; the session is renewed so it is valid at the new time.
  void set_clock(const core::Timestamp& instant) {
    clock.set(instant);
    client.set_default_header("x-session-id", server.add_session(user));
  }

  void add_periods(std::int32_t year) {
    auto created = storage::create_fiscal_periods(server.pool(), "acme", year);
    ASSERT_TRUE(created.has_value());
  }
  std::int64_t book(const Booking& b) {
    // A booking names relations the company has: each one a line names is made as it is first
    // named, by its id, unless the test made it first.
    for (const auto& line : b.lines) {
      if (line.relation) {
        exec("INSERT OR IGNORE INTO relations (company_id, id, name) VALUES ('acme', '" + *line.relation + "', '" +
             *line.relation + "')");
      }
    }
    auto reply = client.post_json("/api/v1/journals/book?company_id=acme&force=true", booking_body(b));
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json()["status"], Json("created")) << reply.body;
    return reply.json()["id"].as_int64().value_or(0);
  }
  void exec(const std::string& sql) { server.db().exec(sql); }
  void exec_on_books(const std::string& sql) { testing_support::exec_on_books(server.pool(), "acme", sql); }

  // A report's reply; fails the test unless it is 200.
  Json report(const std::string& path_and_query) {
    auto reply = client.get("/api/v1/reports/" + path_and_query);
    EXPECT_EQ(reply.status, 200) << path_and_query << ": " << reply.body;
    return reply.json();
  }

  bool pinned_;
  core::ManualClock clock;
  ApiServer server;
  HttpClient client;
  std::string user;
};

// A JSON array of strings, for comparing `values` and label lists.
inline Json strings(std::initializer_list<const char*> items) {
  Json list = Json::array();
  for (const char* item : items) list.push(item);
  return list;
}

}  // namespace reports_test
