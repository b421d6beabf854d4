// The settings and monitor areas on the real server over a temporary database, with an
// administrator, a bookkeeper and an API key, and the temporary folder pointed at a folder of the
// test's own so that a test can see that nothing is left behind there.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "admin/routes.hpp"
#include "core/decimal.hpp"
#include "support/books_invariant.hpp"
#include "fixtures/api_server.hpp"
#include "support/temp_dir.hpp"
#include "support/eventually.hpp"

namespace admin_test {

namespace fs = std::filesystem;
using testing_support::ApiServer;
using testing_support::HeaderList;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline int python_format(const std::string& arguments) {
  const fs::path script = testing_support::source_dir() / "tests/admin/backup_format.py";
  const int status = std::system(("/usr/bin/python3 " + script.string() + " " + arguments).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class AdminRoutes : public ::testing::Test {
 protected:
  static ApiServer::Options options() {
    ApiServer::Options o;
    o.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
      routes.nest("/api/v1/settings", admin::settings_router(state));
      routes.nest("/api/v1/monitor", admin::monitor_router(state));
    };
    return o;
  }

  AdminRoutes() { ::setenv("TMPDIR", scratch.path().c_str(), 1); }
  ~AdminRoutes() override { ::unsetenv("TMPDIR"); }

  void SetUp() override {
    server.add_company("acme");
    server.add_company("beta");
    admin_user = server.add_user(
        {"root", {{"default", "Admin"}, {"acme", "Admin"}, {"beta", "Admin"}}, {"default", "acme", "beta"}});
    admin = server.add_session(admin_user);
    bookkeeper = server.add_session(server.add_user({"bk", {{"default", "Boekhouder"}, {"acme", "Boekhouder"}}, {"default", "acme"}}));
    api_key = server.add_api_key(admin_user, "");
  }

  // One balanced booking of `amount` on two accounts.
  void book(const std::string& company, int id, const char* amount, int year = 2024) {
    testing_support::exec_on_books(
        server.pool(), company,
        fmt::format("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                    "date) VALUES ('{0}', {1}, 'MEMO', 'x', 1, {2}, '{2}-01-01'); "
                    "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                    "description, amount, debit_credit) VALUES ('{0}', {1}, 1, '4000', '{2}-01-01', 'x', '{3}', "
                    "'Debit'), ('{0}', {1}, 2, '8000', '{2}-01-01', 'x', '{3}', 'Credit')",
                    company, id, year, amount));
  }

  static HeaderList as(const std::string& session) { return {{"x-session-id", session}}; }
  HeaderList as_key() const { return {{"authorization", "Bearer " + api_key}}; }

  // A streamed download lets go of its private folder once the last piece is out, which may be a
  // moment after the client has read it: the check waits for that moment.
  bool scratch_is_empty() const {
    testing_support::eventually([&] { return fs::is_empty(scratch.path()); });
    for (const auto& entry : fs::recursive_directory_iterator(scratch.path())) ADD_FAILURE() << "left: " << entry.path();
    return fs::is_empty(scratch.path());
  }

  testing_support::TempDir scratch;  // first: TMPDIR points here before the server starts
  ApiServer server{options()};
  testing_support::HttpClient client = server.client();
  std::string admin_user;
  std::string admin;
  std::string bookkeeper;
  std::string api_key;
};

// Per company and account: debit and credit totals, summed from the stored lines.
using TrialBalance = std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>>;

}  // namespace admin_test
