// The ledger and relations areas on the real server over a temporary database, with two
// companies and the callers the tests need, and builders for the rows they read.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fixtures/api_server.hpp"
#include "ledger/ledger_routes.hpp"
#include "ledger/relation_routes.hpp"

namespace ledger_test {

using testing_support::ApiServer;
using testing_support::HeaderList;
using testing_support::HttpClient;
using testing_support::HttpResponse;

class LedgerApi : public ::testing::Test {
 protected:
  void SetUp() override {
    ApiServer::Options options;
    options.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
      routes.nest("/api/v1/ledger", ledger::ledger_router(state));
      routes.nest("/api/v1/relations", ledger::relations_router(state));
    };
    server_ = std::make_unique<ApiServer>(options);
    server_->add_company("acme");
    server_->add_company("beta");
    // A bookkeeper of acme only.
    bookkeeper_ = server_->add_user({"anna", {{"acme", "Boekhouder"}}, {"acme"}});
    // A bookkeeper of both companies, whose key is bound to acme.
    both_ = server_->add_user({"bert", {{"acme", "Boekhouder"}, {"beta", "Boekhouder"}}, {"acme", "beta"}});
    // A machine user of acme: may change relations, not accounts.
    machine_ = server_->add_user({"mach", {{"acme", "Api"}}, {"acme"}});
    client_ = std::make_unique<HttpClient>(server_->client());
    anna_ = {{"x-session-id", server_->add_session(bookkeeper_)}};
  }

  HeaderList session_of(const std::string& user) { return {{"x-session-id", server_->add_session(user)}}; }
  HeaderList key_of(const std::string& user, const std::string& company) {
    return {{"authorization", "Bearer " + server_->add_api_key(user, company)}};
  }

  HttpResponse get(const std::string& target, const HeaderList& who) { return client_->get(target, who); }
  HttpResponse del(const std::string& target, const HeaderList& who) { return client_->del(target, who); }
  HttpResponse post(const std::string& target, const std::string& json, const HeaderList& who) {
    return client_->post(target, json, with_json(who));
  }
  HttpResponse put(const std::string& target, const std::string& json, const HeaderList& who) {
    return client_->put(target, json, with_json(who));
  }

  // Direct rows, for state the routes under test do not make.
  void exec(const std::string& sql) { server_->db().exec(sql); }
  std::int64_t count(const std::string& sql) { return server_->db().count(sql); }

  void add_account(const std::string& company, const std::string& id, const std::string& description,
                   const std::string& type = "Balance") {
    exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('" + company + "', '" + id +
         "', '" + description + "', '" + type + "')");
  }
  // A booking header; its lines come from add_line.
  void add_booking(const std::string& company, int id, const std::string& date, int year, int period, bool posted,
                   const std::string& journal = "MEMO", const std::string& description = "Boeking") {
    exec("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date, "
         "is_posted) VALUES ('" + company + "', " + std::to_string(id) + ", '" + journal + "', '" + description +
         "', " + std::to_string(period) + ", " + std::to_string(year) + ", '" + date + "', " + (posted ? "1" : "0") +
         ")");
  }
  // `base_amount` is SQL: "NULL" or a quoted text.
  void add_line(const std::string& company, int booking, int line_nr, const std::string& account,
                const std::string& amount, const std::string& side, const std::string& base_amount = "NULL",
                const std::string& relation = "NULL", const std::string& doc_ref = "NULL") {
    exec("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, doc_ref, effective_date, "
         "description, amount, debit_credit, relation_id, base_amount) VALUES ('" + company + "', " +
         std::to_string(booking) + ", " + std::to_string(line_nr) + ", '" + account + "', " + doc_ref +
         ", '2024-01-01', 'Regel " + std::to_string(line_nr) + "', '" + amount + "', '" + side + "', " + relation +
         ", " + base_amount + ")");
  }
  // An approval rule of company acme on changes of one entity type.
  void add_entity_rule(const std::string& id, const std::string& entity_type, const std::string& operation,
                       const std::string& mode, const std::string& company = "acme") {
    exec("INSERT INTO approval_rules (id, company_id, name, trigger_json, mode, enabled, sort_order) VALUES ('" + id +
         "', '" + company + "', 'Regel " + id + "', '{\"type\":\"entity_change\",\"entity_type\":\"" + entity_type +
         "\",\"operation\":\"" + operation + "\"}', '" + mode + "', 1, 0)");
  }

  std::unique_ptr<ApiServer> server_;
  std::unique_ptr<HttpClient> client_;
  std::string bookkeeper_, both_, machine_;
  HeaderList anna_;

 private:
  static HeaderList with_json(HeaderList headers) {
    headers.emplace_back("content-type", "application/json");
    return headers;
  }
};

}  // namespace ledger_test
