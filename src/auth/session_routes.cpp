// The routes that read, open and end the caller's own session: /me, /check, /logout, /mode and
// the single-user auto-login.
#include <arpa/inet.h>

#include <fmt/format.h>

#include "auth/handlers.hpp"
#include "auth/sessions.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/admit.hpp"
#include "http/audit.hpp"
#include "storage/db.hpp"

namespace auth {

namespace {

bool is_loopback_address(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 64) return false;
  const std::string input(text);
  in_addr v4{};
  if (inet_pton(AF_INET, input.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, input.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // An IPv4 loopback address in the IPv6 form a dual-stack socket reports.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// "localhost", "127.0.0.1", "[::1]", each with or without ":port".
bool is_loopback_host(std::string_view host) {
  host = core::trim(host);
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    const auto rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    return is_loopback_address(host.substr(0, close + 1));
  }
  if (const auto colon = host.find(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  return core::equals_ci_ascii(host, "localhost") || is_loopback_address(host);
}

struct AdminRow {
  SignedInUser user;
  bool totp_enabled = false;
};

// The oldest active administrator of the installation: a member of `Admin` in company "default".
// An `Admin` of some other company administers that company only and must not be handed a session
// that the installation's administrator would get.
core::Result<std::optional<AdminRow>> first_admin(storage::Pool& pool) {
  return pool.with_connection([](storage::Connection& connection) -> core::Result<std::optional<AdminRow>> {
    auto statement = TRY(connection.prepare(
        "SELECT u.id, u.username, u.display_name, u.locale, u.totp_enabled FROM users u WHERE u.active = 1 AND "
        "EXISTS (SELECT 1 FROM user_groups ug JOIN groups g ON g.company_id = ug.company_id AND g.id = ug.group_id "
        "WHERE ug.user_id = u.id AND ug.company_id = 'default' AND g.name = 'Admin') "
        "ORDER BY u.created_at ASC LIMIT 1"));
    if (!TRY(statement.step())) return std::optional<AdminRow>{};
    AdminRow row;
    row.user.id = TRY(statement.text("id"));
    row.user.username = TRY(statement.text("username"));
    row.user.display_name = TRY(statement.text("display_name"));
    row.user.locale = statement.optional_text("locale").value_or(std::string(kDefaultLocale));
    row.totp_enabled = statement.optional_int64("totp_enabled").value_or(0) != 0;
    return std::optional<AdminRow>{std::move(row)};
  });
}

// An Origin of a page served from this machine: "http" or "https", "://", a loopback host with an
// optional port, and nothing after it. "null" (a sandboxed frame, a local file) is no such origin.
bool is_loopback_origin(std::string_view origin) {
  std::string_view authority;
  if (origin.starts_with("http://")) authority = origin.substr(7);
  else if (origin.starts_with("https://")) authority = origin.substr(8);
  else return false;
  if (authority.empty() || authority.find_first_of("/?#@") != std::string_view::npos) return false;
  return is_loopback_host(authority);
}

}  // namespace

bool is_loopback_caller(const http::Request& request, std::string_view client_address) {
  if (!is_loopback_address(request.peer_address) || !is_loopback_address(client_address)) return false;
  // A reverse proxy on this machine connects from loopback and may pass on a loopback Host; what
  // gives it away is that it says it forwards. A forwarded request comes from elsewhere, whoever
  // the peer is.
  for (std::string_view forwarding : {"forwarded", "x-forwarded-for", "x-forwarded-host", "x-real-ip"}) {
    if (request.header(forwarding)) return false;
  }
  const auto host = request.header("host");
  if (host && !is_loopback_host(*host)) return false;
  const auto origin = request.header("origin");
  return !origin || is_loopback_origin(core::trim(*origin));
}

core::Result<http::Response> get_me(const http::AppState& state, http::Request& request) {
  return http::Response::json(TRY(session_user_info(state, request)));
}

core::Result<http::Response> logout(const http::AppState& state, http::Request& request) {
  end_session(*state.pool, request);
  return http::Response::json(core::Json::object({{"status", "ok"}}));
}

core::Result<http::Response> get_auth_mode(const http::AppState& state, http::Request&) {
  return http::Response::json(core::Json::object({{"mode", state.single_user ? "single_user" : "multi_user"}}));
}

core::Result<http::Response> auto_login(const http::AppState& state, http::Request& request) {
  if (!state.single_user) return core::fail(core::DomainError::auth_failed("error.auth.single_user_disabled"));
  storage::Pool& pool = *state.pool;
  const std::string address = client_ip(state, request);
  // A session without credentials is for the person at this machine only.
  if (!is_loopback_caller(request, address)) {
    core::log::warn("Auto-login refused for a caller that is not on this machine ({})", address);
    return core::fail(core::DomainError::auth_failed("error.auth.single_user_disabled"));
  }

  auto admin = TRY(first_admin(pool));
  if (!admin) return core::fail(core::DomainError::auth_failed("error.auth.no_admin_user"));
  if (admin->totp_enabled) return core::fail(core::DomainError::auth_failed("error.auth.single_user_totp_blocked"));
  const SignedInUser& user = admin->user;

  state.login_limiter->reset_rate_limit(http::address_key(address));
  state.login_limiter->reset_rate_limit("user:" + user.username);
  auto unlocked = pool.write([&](storage::Connection& connection) {
    return connection.execute("UPDATE users SET failed_login_attempts = 0, locked_until = NULL WHERE id = ?1",
                              user.id);
  });
  if (!unlocked) core::log::warn("Clearing the failed logins of user {} failed: {}", user.id, unlocked.error().display());

  const auto session = TRY(open_session(pool, user.id, true));
  auto reply = TRY(login_reply(pool, user, session.id, true));
  http::write_audit_log(pool, "system", "login_single_user", "user", user.id,
                        fmt::format("{}, ip={}", user.username, address));
  return http::Response::json(reply);
}

}  // namespace auth
