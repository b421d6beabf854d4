// The real server with the booking, ledger, relation, exchange and demonstration areas, company "acme" with a
// small chart of accounts, an administrator of the installation, a bookkeeper and a portal client
// of acme; helpers to book, upload, and read the archives and files the routes answer.
#pragma once

#include "support/testdata.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "demo/routes.hpp"
#include "exchange/routes.hpp"
#include "fixtures/api_server.hpp"
#include "journal/routes.hpp"
#include "ledger/ledger_routes.hpp"
#include "ledger/relation_routes.hpp"
#include "support/books_invariant.hpp"

namespace exchange_test {

using core::Json;
using testing_support::ApiServer;
using testing_support::HttpClient;
using testing_support::HttpResponse;

inline std::filesystem::path testdata_root() { return testing_support::testdata_root(); }

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A scratch file name in the temp folder, unique per process and call.
inline std::filesystem::path scratch(const std::string& suffix) {
  static int counter = 0;
  return std::filesystem::temp_directory_path() /
         ("qv-exchange-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + suffix);
}

// Runs a shell command; its standard output, and the exit status through `status`.
inline std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int rc = ::pclose(pipe);
  if (status != nullptr) *status = rc;
  return out;
}

// A multipart/form-data body with one part per (field, filename, content).
struct Part {
  std::string field = "file";
  std::string filename = "upload.csv";
  std::string content;
};
inline std::pair<std::string, std::string> multipart(const std::vector<Part>& parts) {
  const std::string boundary = "QvExchangeBoundary7";
  std::string body;
  for (const auto& part : parts) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + part.field + "\"; filename=\"" +
            part.filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + part.content + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, body};
}

struct Line {
  std::string account;
  std::string amount;
  std::string side;
  std::optional<std::string> relation = std::nullopt;
  std::optional<std::string> invoice_ref = std::nullopt;
};

inline Json booking(const std::string& journal, const std::string& date, const std::vector<Line>& lines,
                    const std::string& description = "Boeking", const std::string& company = "acme") {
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
    Json item = Json::object({{"line_nr", ++nr},
                              {"account_id", line.account},
                              {"effective_date", date},
                              {"description", "regel"},
                              {"amount", line.amount},
                              {"debit_credit", line.side}});
    if (line.relation) item.set("relation_id", *line.relation);
    if (line.invoice_ref) item.set("invoice_ref", *line.invoice_ref);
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
    routes.nest("/api/v1/relations", ledger::relations_router(state));
    routes.nest("/api/v1/exports", exchange::exports_router(state));
    routes.nest("/api/v1/imports", exchange::imports_router(state));
    routes.nest("/api/v1/ubl", exchange::ubl_router(state));
    routes.nest("/api/v1/peppol", exchange::peppol_router(state));
    routes.nest("/api/v1/demo", demo::demo_router(state));
  };
  return options;
}

class ExchangeApi : public ::testing::Test {
 protected:
  ExchangeApi() : server(mount_options()), admin(server.client()), bookkeeper(server.client()), client(server.client()) {
    server.add_company("acme");
    admin_id = server.add_user({"beheerder", {{"default", "Admin"}, {"acme", "Admin"}}});
    const std::string bookkeeper_id = server.add_user({"boekhouder", {{"acme", "Boekhouder"}}, {"acme"}});
    const std::string client_id = server.add_user({"klant", {{"acme", "Klant"}}, {"acme"}});
    admin.set_default_header("x-session-id", server.add_session(admin_id));
    bookkeeper.set_default_header("x-session-id", server.add_session(bookkeeper_id));
    client.set_default_header("x-session-id", server.add_session(client_id));
  }

  void TearDown() override {
    for (const std::string company : {"acme", "default"}) {
      EXPECT_TRUE(testing_support::books_balance(server.pool(), company)) << company;
    }
  }

  void add_account(const std::string& id, const std::string& description, const std::string& type,
                   const std::string& company = "acme") {
    auto added = admin.post_json("/api/v1/ledger?company_id=" + company,
                                 Json::object({{"company_id", company},
                                               {"id", id},
                                               {"description", description},
                                               {"account_type", type}}));
    ASSERT_EQ(added.status, 200) << added.body;
  }
  void add_journal(const std::string& id, const std::string& type, const std::string& company = "acme") {
    auto added = admin.post_json("/api/v1/journals?company_id=" + company,
                                 Json::object({{"company_id", company},
                                               {"id", id},
                                               {"description", id},
                                               {"journal_type", type}}));
    ASSERT_EQ(added.status, 200) << added.body;
  }
  // The usual small chart: debtors, VAT payable (with its VAT code), revenue, costs.
  void small_chart() {
    add_account("1300", "Debiteuren", "Balance");
    add_account("1500", "Te betalen BTW", "Balance");
    add_account("8000", "Omzet", "ProfitLoss");
    add_account("4000", "Kosten", "ProfitLoss");
    add_account("1600", "Crediteuren", "Balance");
    add_journal("VRK", "Sales");
    add_journal("INK", "Purchase");
    exec("INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id) "
         "VALUES ('acme', 'H', 'Hoog', '21', '1500')");
  }
  std::int64_t book(const Json& body) {
    const std::string company = *body["company_id"].as_string();
    auto reply = admin.post_json("/api/v1/journals/book?force=true&company_id=" + company, body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json()["id"].as_int64().value_or(0);
  }
  HttpResponse upload(const std::string& target, const std::vector<Part>& parts, HttpClient* as = nullptr) {
    auto [type, body] = multipart(parts);
    return (as ? *as : admin).post(target, body, {{"content-type", type}});
  }
  HttpResponse upload_csv(const std::string& target, const std::string& csv, HttpClient* as = nullptr) {
    return upload(target, {Part{"file", "upload.csv", csv}}, as);
  }
  std::int64_t count(const std::string& sql) { return server.db().count(sql); }
  void exec(const std::string& sql) { server.db().exec(sql); }
  std::string text(const std::string& sql) {
    auto value = server.pool().with_connection(
        [&](storage::Connection& c) -> core::Result<std::optional<std::string>> { return c.query_text(sql); });
    return value && *value ? **value : std::string("<none>");
  }

  ApiServer server;
  std::string admin_id;
  HttpClient admin;
  HttpClient bookkeeper;
  HttpClient client;
};

}  // namespace exchange_test
