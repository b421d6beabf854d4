// What the request layers cost: wrk drives 64 connections against an authenticated GET that reads
// one row through every layer (security headers, logging, CORS, session authentication, audit),
// and against the same handler mounted outside the layers, on the same server in the same run.
//
// Usage: bench_http [seconds per run, default 10]
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/json.hpp"
#include "http/api.hpp"
#include "http/app_state.hpp"
#include "http/auth.hpp"
#include "http/permissions.hpp"
#include "http/server.hpp"
#include "storage/repositories.hpp"
#include "support/database.hpp"

namespace {

// The one-row read both routes answer.
core::Result<http::Response> read_one_account(storage::Pool& pool) {
  auto account = TRY(pool.with_connection(
      [](storage::Connection& c) { return storage::find_ledger_account(c, "default", "1000"); }));
  if (!account) return core::fail(core::DomainError::not_found("LedgerAccount", "1000"));
  return http::Response::json(core::Json::object({{"id", account->id}, {"description", account->description}}));
}

std::string run_wrk(std::uint16_t port, const std::string& path, const std::string& session, int seconds) {
  const std::string script = "/tmp/quorvane-bench-session.lua";
  if (FILE* f = std::fopen(script.c_str(), "w")) {
    std::fprintf(f, "wrk.headers[\"x-session-id\"] = \"%s\"\n", session.c_str());
    std::fclose(f);
  }
  const std::string command = fmt::format("wrk -t4 -c64 -d{}s --latency -s {} http://127.0.0.1:{}{} 2>&1", seconds,
                                          script, port, path);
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
  if (!http::seed_permissions(db.pool())) return 1;
  db.exec(
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('default', '1000', 'Kas', "
      "'Balance');"
      "INSERT INTO users (id, username, password_hash, display_name, role) VALUES ('u1', 'bench', 'x', 'Bench', 'Admin');"
      "INSERT INTO user_companies (user_id, company_id) VALUES ('u1', 'default');"
      "INSERT INTO user_groups (company_id, user_id, group_id) SELECT 'default', 'u1', id FROM groups "
      "WHERE company_id = 'default' AND name = 'Admin';");
  const std::string session = "bench-session";
  db.exec(fmt::format("INSERT INTO sessions (id, user_id, expires_at, verified) VALUES ('{}', 'u1', "
                      "'2999-01-01T00:00:00+00:00', 1)",
                      http::session_digest(session)));

  auto state = std::make_shared<http::AppState>(http::make_app_state(db.shared_pool(), false));
  http::Router routes;
  http::Router area;
  area.get("/row", http::rights::signed_in(), [state](http::Request&) { return read_one_account(*state->pool); });
  routes.nest("/api/v1/probe", std::move(area));
  auto api = http::build_router(state, std::move(routes));
  auto layered = http::api_application(api);
  // The same handler answered straight from the server, past every layer.
  http::Application application = [state, layered](http::Request& request) {
    if (request.path == "/bare/row") {
      auto reply = read_one_account(*state->pool);
      return reply ? std::move(*reply) : http::Response::empty(500);
    }
    return layered(request);
  };

  http::ServerOptions options;
  options.port = 0;
  options.io_threads = 2;
  options.worker_threads = 8;
  options.queue_capacity = 1024;
  auto server = http::Server::start(options, application);
  if (!server) {
    std::cerr << server.error().display() << "\n";
    return 1;
  }
  const auto port = (*server)->port();
  std::cout << "=== bare route, no layers ===\n" << run_wrk(port, "/bare/row", session, seconds);
  std::cout << "=== authenticated GET through the layers ===\n"
            << run_wrk(port, "/api/v1/probe/row", session, seconds);
  (*server)->stop();
  return 0;
}
