// The approver's inbox and the client's booking list under load: wrk drives 64 connections against
// GET /api/v1/client/transactions over 100 000 bookings, GET /api/v1/approvals/pending with 2 000 open
// requests, and an authenticated bare GET of one row, on the same server in the same run.
//
// Usage: bench_collaboration [seconds per run, default 10]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/routes.hpp"
#include "core/json.hpp"
#include "http/api.hpp"
#include "http/app_state.hpp"
#include "http/auth.hpp"
#include "http/permissions.hpp"
#include "http/server.hpp"
#include "storage/repositories.hpp"
#include "support/database.hpp"

namespace {

constexpr int kBookings = 100'000;
constexpr int kOpenRequests = 2'000;

core::Result<http::Response> read_one_account(storage::Pool& pool) {
  auto account = TRY(pool.with_connection(
      [](storage::Connection& c) { return storage::find_ledger_account(c, "acme", "1100"); }));
  if (!account) return core::fail(core::DomainError::not_found("LedgerAccount", "1100"));
  return http::Response::json(core::Json::object({{"id", account->id}, {"description", account->description}}));
}

std::string run_wrk(std::uint16_t port, const std::string& session, const std::string& target, int seconds) {
  const std::string script = "/tmp/quorvane-bench-collaboration.lua";
  if (FILE* f = std::fopen(script.c_str(), "w")) {
    std::fprintf(f, "wrk.headers[\"x-session-id\"] = \"%s\"\n", session.c_str());
    std::fclose(f);
  }
  const std::string command =
      fmt::format("wrk -t4 -c64 -d{}s --latency -s {} 'http://127.0.0.1:{}{}' 2>&1", seconds, script, port, target);
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    ::pclose(pipe);
  }
  return output;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  testing_support::TestDatabase db;
  db.add_company("acme");
  if (!http::seed_permissions(db.pool())) return 1;
  db.exec(
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
      "('acme', '1100', 'Bank', 'Balance'), ('acme', '4000', 'Kosten', 'ProfitLoss');"
      "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('acme', 'MEMO', 'Memo', 'Memorial');"
      "INSERT INTO users (id, username, password_hash, display_name, role) VALUES ('u1', 'bench', 'x', 'Bench', "
      "'Boekhouder');"
      "INSERT INTO user_groups (company_id, user_id, group_id) SELECT 'acme', 'u1', id FROM groups "
      "WHERE company_id = 'acme' AND name IN ('Boekhouder', 'Klant');"
      "INSERT INTO user_companies (user_id, company_id) VALUES ('u1', 'acme');");
  db.exec(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
      "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
      "SELECT 'acme', i, 'MEMO', 'Boeking ' || i, 1 + (i % 12), 2026, "
      "date('2026-01-01', '+' || (i % 360) || ' days') FROM n;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
      "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, description, "
      "amount, debit_credit) SELECT 'acme', i, s.nr, s.account, '2026-01-01', 'regel', (i % 1000) || '.25', s.side "
      "FROM n, (SELECT 1 AS nr, '4000' AS account, 'Debit' AS side UNION ALL SELECT 2, '1100', 'Credit') s;",
      kBookings));
  db.exec(fmt::format(
      "INSERT INTO approval_rules (id, company_id, name, trigger_json, mode, approver_group_id) SELECT 'r1', 'acme', "
      "'Alles', '{{\"type\":\"journal\",\"journal_id\":\"MEMO\"}}', 'soft', id FROM groups WHERE company_id = 'acme' "
      "AND name = 'Boekhouder';"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {0}) "
      "INSERT INTO approval_requests (id, company_id, transaction_id, rule_id, mode, required_group_id, status) "
      "SELECT 'apr_' || i, 'acme', i * 50, 'r1', 'soft', g.id, 'pending' FROM n, groups g "
      "WHERE g.company_id = 'acme' AND g.name = 'Boekhouder';",
      kOpenRequests));
  const std::string session = "bench-session";
  db.exec(fmt::format("INSERT INTO sessions (id, user_id, expires_at, verified) VALUES ('{}', 'u1', "
                      "'2999-01-01T00:00:00+00:00', 1)",
                      http::session_digest(session)));

  auto state = std::make_shared<http::AppState>(http::make_app_state(db.shared_pool(), false));
  http::Router routes = app::build_api_routes(state);
  http::Router probe;
  probe.get("/row", http::rights::signed_in(), [state](http::Request&) { return read_one_account(*state->pool); });
  routes.nest("/api/v1/probe", std::move(probe));
  auto api = http::build_router(state, std::move(routes));

  http::ServerOptions options;
  options.port = 0;
  options.io_threads = 2;
  options.worker_threads = 8;
  options.queue_capacity = 1024;
  auto server = http::Server::start(options, http::api_application(api));
  if (!server) {
    std::cerr << server.error().display() << "\n";
    return 1;
  }
  const auto port = (*server)->port();
  std::cout << "=== bare authenticated GET of one row ===\n"
            << run_wrk(port, session, "/api/v1/probe/row?company_id=acme", seconds);
  std::cout << "=== GET /api/v1/client/transactions (" << kBookings << " bookings, first page of 50) ===\n"
            << run_wrk(port, session, "/api/v1/client/transactions?company_id=acme", seconds);
  std::cout << "=== GET /api/v1/approvals/pending (" << kOpenRequests << " open requests) ===\n"
            << run_wrk(port, session, "/api/v1/approvals/pending?company_id=acme", seconds);
  (*server)->stop();
  return 0;
}
