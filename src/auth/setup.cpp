// First-run set-up: while no user exists, the login page may create the first administrator.
#include "auth/handlers.hpp"
#include "auth/requests.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "decode/body.hpp"
#include "http/audit.hpp"
#include "http/company.hpp"
#include "storage/db.hpp"

namespace auth {

namespace {

core::Result<std::int64_t> count_users(storage::Pool& pool) {
  auto count = TRY(pool.with_connection(
      [](storage::Connection& connection) { return connection.query_int("SELECT COUNT(*) FROM users"); }));
  return count.value_or(0);
}

core::DomainError already_done() { return core::DomainError::validation("error.auth.setup_already_done"); }

}  // namespace

core::Result<http::Response> needs_setup(const http::AppState& state, http::Request&) {
  const std::int64_t users = TRY(count_users(*state.pool));
  return http::Response::json(core::Json::object({{"needs_setup", users == 0}}));
}

core::Result<http::Response> setup_first_admin(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<SetupBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  storage::Pool& pool = *state.pool;

  // Nothing of the body is looked at once the installation has a user.
  if (TRY(count_users(pool)) > 0) return core::fail(already_done());
  const std::string username(core::trim_unicode(body->username));
  if (username.empty()) return core::fail(core::DomainError::validation("error.auth.username_required"));
  if (body->password.size() < kPasswordBytesMin) {
    return core::fail(core::DomainError::validation("error.auth.password_too_short"));
  }

  const std::string user_id = TRY(core::new_uuid_v4());
  // Hashing takes tens of milliseconds and holds no connection.
  const std::string hash = TRY(core::hash_password(body->password));
  std::string display_name(body->display_name ? core::trim_unicode(*body->display_name) : std::string_view());
  if (display_name.empty()) display_name = username;

  // The user, its company link and its Admin membership go in together: a set-up that stops
  // half-way must not leave a user without the Admin group, since the first user closes set-up
  // for good. The insert itself only happens while the table is empty, which is the guard two
  // set-ups sent at once are decided by.
  const bool created = TRY(pool.transaction([&](storage::Connection& connection) -> core::Result<bool> {
    const bool has_role =
        connection.query_int("SELECT COUNT(*) FROM pragma_table_info('users') WHERE name = 'role'")
            .value_or(std::nullopt)
            .value_or(0) > 0;
    const std::int64_t inserted =
        has_role ? TRY(connection.execute("INSERT INTO users (id, username, password_hash, display_name, role) "
                                          "SELECT ?1, ?2, ?3, ?4, 'Admin' WHERE (SELECT COUNT(*) FROM users) = 0",
                                          user_id, username, hash, display_name))
                 : TRY(connection.execute("INSERT INTO users (id, username, password_hash, display_name) "
                                          "SELECT ?1, ?2, ?3, ?4 WHERE (SELECT COUNT(*) FROM users) = 0",
                                          user_id, username, hash, display_name));
    if (inserted == 0) return false;
    TRY(connection.execute("INSERT OR IGNORE INTO user_companies (user_id, company_id) VALUES (?1, 'default')",
                           user_id));
    TRY(connection.execute(
        "INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) "
        "SELECT 'default', ?1, id FROM groups WHERE company_id = 'default' AND name = 'Admin' AND is_system = 1",
        user_id));
    return true;
  }));
  if (!created) return core::fail(already_done());

  http::write_audit_log(pool, "system", "setup_admin", "user", user_id, username);
  return http::Response::json(core::Json::object({{"status", "created"}, {"username", username}}));
}

}  // namespace auth
