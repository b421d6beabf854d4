// Authentication by API key against authentication by session: wrk drives 64 connections against
// the same authenticated GET, once with a key (1 000 active keys stored) and once with a session,
// on the same server in the same run. A key verified once is found by its digest afterwards, so
// the two should cost about the same.
//
// Usage: bench_api_keys [seconds per run, default 10]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "http/api.hpp"
#include "http/app_state.hpp"
#include "http/auth.hpp"
#include "http/permissions.hpp"
#include "http/server.hpp"
#include "storage/repositories.hpp"
#include "support.hpp"

namespace {

constexpr int kKeysStored = 1000;

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  testing_support::TestDatabase db;
  if (!http::seed_permissions(db.pool())) return 1;
  db.exec(
      "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES ('default', '1000', 'Kas', "
      "'Balance');"
      "INSERT INTO users (id, username, password_hash, display_name, role) VALUES ('u1', 'bench', 'x', 'Bench', 'Admin');"
      "INSERT INTO user_groups (company_id, user_id, group_id) SELECT 'default', 'u1', id FROM groups "
      "WHERE company_id = 'default' AND name = 'Admin';");
  const std::string session = bench::add_lasting_session(db, "u1");
  // One real key and 999 others under other prefixes (one stored hash serves them all: they are
  // there to fill the table and its prefix index, not to be verified).
  const std::string token = "0badc0de-1111-4111-8111-111111111111-2222-4222-8222-222222222222";
  const auto hash = core::hash_password(token);
  if (!hash) return 1;
  db.exec(fmt::format("INSERT INTO api_keys (id, name, key_hash, key_prefix, user_id, company_id) VALUES "
                      "('k0', 'bench', '{}', '{}', 'u1', 'default')",
                      *hash, token.substr(0, 8)));
  for (int i = 1; i < kKeysStored; ++i) {
    db.exec(fmt::format("INSERT INTO api_keys (id, name, key_hash, key_prefix, user_id, company_id) VALUES "
                        "('k{0}', 'other', '{1}', '{0:08x}', 'u1', 'default')",
                        i, *hash));
  }

  auto state = std::make_shared<http::AppState>(http::make_app_state(db.shared_pool(), false));
  http::Router routes;
  http::Router area;
  area.get("/row", http::rights::signed_in(),
           [state](http::Request&) { return bench::read_one_account(*state->pool, "default", "1000"); });
  routes.nest("/api/v1/probe", std::move(area));
  auto api = http::build_router(state, std::move(routes));

  auto server = bench::start_load_server(http::api_application(api));
  const auto port = server->port();
  std::cout << "=== authenticated GET by session ===\n"
            << bench::run_wrk(port, "/api/v1/probe/row", {{"x-session-id", session}}, seconds);
  std::cout << "=== authenticated GET by API key (" << kKeysStored << " keys stored) ===\n"
            << bench::run_wrk(port, "/api/v1/probe/row", {{"authorization", "Bearer " + token}}, seconds);
  server->stop();
  return 0;
}
