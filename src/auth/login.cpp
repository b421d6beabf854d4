#include "auth/handlers.hpp"

#include <fmt/format.h>

#include "auth/password_check.hpp"
#include "auth/requests.hpp"
#include "auth/sessions.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "decode/body.hpp"
#include "http/audit.hpp"
#include "http/company.hpp"
#include "storage/db.hpp"

namespace auth {

namespace {

struct UserRow {
  std::string id;
  std::string username;
  std::string password_hash;
  std::string display_name;
  bool active = false;
  std::int64_t failed_login_attempts = 0;
  std::optional<std::string> locked_until;
  bool totp_enabled = false;
  std::string locale;
};

// The two layers of the result mean different things: an error is a storage failure and ends the
// login as such, while an empty optional means that no user has this name and leads to the
// unknown-user branch.
core::Result<std::optional<UserRow>> find_user(storage::Pool& pool, std::string_view username) {
  return pool.with_connection([&](storage::Connection& connection) -> core::Result<std::optional<UserRow>> {
    auto statement = TRY(connection.prepare(
        "SELECT id, username, password_hash, display_name, active, failed_login_attempts, locked_until, "
        "totp_enabled, locale FROM users WHERE username = ?1"));
    statement.bind_all(username);
    if (!TRY(statement.step())) return std::optional<UserRow>{};
    UserRow row;
    row.id = TRY(statement.text("id"));
    row.username = TRY(statement.text("username"));
    row.password_hash = TRY(statement.text("password_hash"));
    row.display_name = TRY(statement.text("display_name"));
    // A missing value reads as 0, so an account without a clear active flag is refused.
    row.active = statement.optional_int64("active").value_or(0) != 0;
    row.failed_login_attempts = statement.optional_int64("failed_login_attempts").value_or(0);
    row.locked_until = statement.optional_text("locked_until");
    row.totp_enabled = statement.optional_int64("totp_enabled").value_or(0) != 0;
    row.locale = statement.optional_text("locale").value_or(std::string(kDefaultLocale));
    return std::optional<UserRow>{std::move(row)};
  });
}

// A name nobody has must cost the same Argon2 work as a wrong password, or the reply time tells
// which names exist. The hash is made once per process from random bytes, with the same costs
// as every stored password; no password verifies against it.
const std::string& unknown_user_hash() {
  // Initialisation of a function-local static runs once even when several threads arrive together;
  // the later ones wait for it and then share the same string.
  static const std::string hash = [] {
    auto made = []() -> core::Result<std::string> {
      const auto random = TRY(core::random_bytes(32));
      return core::hash_password(core::hex_encode(random));
    }();
    if (!made) {
      core::log::error("Preparing the unknown-user hash failed: {}", made.error().display());
      return std::string();
    }
    return std::move(*made);
  }();
  return hash;
}

void spend_unknown_user_work(std::string_view password) {
  const std::string& hash = unknown_user_hash();
  if (!hash.empty()) (void)core::verify_password(password, hash);
}

}  // namespace

void prepare_login() { (void)unknown_user_hash(); }

core::Result<http::Response> login(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<LoginRequest>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string& username = body->username;
  storage::Pool& pool = *state.pool;
  http::RateLimiter& limiter = *state.login_limiter;

  // The full address goes into the rows; the limiter counts an IPv6 host by its /64.
  const std::string address = client_ip(state, request);
  const std::string address_key = http::address_key(address);
  // The prefix keeps a username spelled like an IP address from sharing that address's counter.
  const std::string user_key = "user:" + username;
  if (limiter.is_rate_limited(address_key) || limiter.is_rate_limited(user_key)) {
    return rate_limited_refusal(state, address, username);
  }

  auto found = TRY(find_user(pool, username));
  if (!found) {
    // The check above only reads the counters. This reserves a hit on both keys before the costly
    // hash work, so concurrent guesses cannot all slip through before one is counted.
    if (!limiter.try_reserve({std::string_view(address_key), std::string_view(user_key)})) {
      return rate_limited_refusal(state, address, username);
    }
    spend_unknown_user_work(body->password);
    // Nothing changed: the row gathers with others instead of costing the reply a disk sync.
    http::write_audit_log_later(pool, "system", "login_failed", "user", username, "unknown user, ip=" + address);
    // The same error as for a wrong password, so the reply does not tell which of the two was
    // wrong.
    return core::fail(core::DomainError::auth_failed("error.auth.invalid_credentials"));
  }
  const UserRow& user = *found;
  const PasswordHolder holder{user.id, user.username, user.password_hash, user.locked_until};
  TRY(refuse_if_locked(state, holder, address));
  if (!user.active) return core::fail(core::DomainError::auth_failed("error.auth.account_deactivated"));

  // The text is built by a callback because the attempt number comes from the password check:
  // called with 3, it ends in "attempt=3". It captures the address by reference, so it must not
  // outlive this call.
  const FailureRow failure_row{"login_failed", [&](std::int64_t failures) {
                                  return fmt::format("wrong password, ip={}, attempt={}", address, failures);
                                }};
  // With TOTP enabled a right password is only half the login, so the check is told not to treat
  // the sign-in as finished.
  const PasswordCheck checked = TRY(check_password_counted(
      state, holder, address, body->password, &failure_row,
      user.totp_enabled ? AfterRightPassword::AwaitSecondFactor : AfterRightPassword::Finish));
  if (!checked.right) return core::fail(core::DomainError::auth_failed("error.auth.invalid_credentials"));

  // The last argument is false for a TOTP user, which marks the session as not yet fully signed
  // in.
  const auto session = TRY(open_session(pool, user.id, !user.totp_enabled));
  const std::string details = fmt::format("{}, ip={}", username, address);
  if (user.totp_enabled) {
    // The password check's reservation is passed on with the session id, since this login is still
    // undecided.
    await_second_factor(state, session.id, address, checked.reserved_at);
    http::write_audit_log(pool, "system", "login_2fa_pending", "user", user.id, details);
    return http::Response::json(core::Json::object({
        {"status", "requires_2fa"},
        {"session_id", session.id},
        {"message", "TOTP verification required"},
    }));
  }
  // Built before the audit row, so a failure here returns without recording a completed login.
  auto reply = TRY(login_reply(pool, {user.id, user.username, user.display_name, user.locale}, session.id, true));
  http::write_audit_log(pool, "system", "login", "user", user.id, details);
  return http::Response::json(reply);
}

}  // namespace auth
