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
#include "support.hpp"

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
  const std::string session = bench::add_lasting_session(db, "u1");

  auto state = std::make_shared<http::AppState>(http::make_app_state(db.shared_pool(), false));
  http::Router routes;
  http::Router area;
  area.get("/row", http::rights::signed_in(),
           [state](http::Request&) { return bench::read_one_account(*state->pool, "default", "1000"); });
  routes.nest("/api/v1/probe", std::move(area));
  auto api = http::build_router(state, std::move(routes));
  auto layered = http::api_application(api);
  // The same handler answered straight from the server, past every layer.
  http::Application application = [state, layered](http::Request& request) {
    if (request.path == "/bare/row") {
      auto reply = bench::read_one_account(*state->pool, "default", "1000");
      return reply ? std::move(*reply) : http::Response::empty(500);
    }
    return layered(request);
  };

  auto server = bench::start_load_server(application);
  const auto port = server->port();
  const std::vector<std::pair<std::string, std::string>> headers = {{"x-session-id", session}};
  std::cout << "=== bare route, no layers ===\n" << bench::run_wrk(port, "/bare/row", headers, seconds);
  std::cout << "=== authenticated GET through the layers ===\n"
            << bench::run_wrk(port, "/api/v1/probe/row", headers, seconds);
  server->stop();
  return 0;
}
