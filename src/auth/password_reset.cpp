// A forgotten password is replaced with a code sent by mail. The code lives only in the mail; the
// database keeps its SHA-256 digest. Both routes are public and limited per client address.
#include <fmt/format.h>

#include "auth/handlers.hpp"
#include "auth/requests.hpp"
#include "auth/sessions.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "decode/body.hpp"
#include "http/audit.hpp"
#include "http/company.hpp"
#include "mail/deferred.hpp"
#include "storage/db.hpp"

namespace auth {

namespace {

constexpr std::int64_t kResetCodeValiditySeconds = 3600;

std::string reset_mail_body(std::string_view username, std::string_view code) {
  return fmt::format(
      "Dear {},\n\nA password reset was requested for your account.\n\nUse the following code to reset your "
      "password:\n\n{}\n\nThis code is valid for 1 hour.\n\nIf you did not request this, you can ignore this "
      "message.\n\nKind regards,\nQuorvane",
      username, code);
}

// Records the attempt of the client's address (an IPv6 host by its /64) under `scope`, under one
// lock with its check, so a burst cannot pass the limit.
core::Result<void> reserve(const http::AppState& state, const http::Request& request, std::string_view scope) {
  const std::string key = std::string(scope) + ":" + http::address_key(client_ip(state, request));
  http::RateLimiter& limiter = *state.login_limiter;
  if (!limiter.try_reserve({std::string_view(key)})) {
    return core::fail(core::DomainError::rate_limited("error.auth.rate_limited")
                          .with_retry_after(limiter.retry_after_seconds({std::string_view(key)})));
  }
  return {};
}

}  // namespace

core::Result<http::Response> forgot_password(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<ForgotPasswordBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  storage::Pool& pool = *state.pool;
  TRY(reserve(state, request, "forgot"));

  const auto reply = http::Response::json(core::Json::object({
      {"status", "ok"},
      {"message", "If the email address is known to us, you will receive a password reset link."},
  }));
  const std::string email = core::to_lower_unicode(core::trim_unicode(body->email));
  if (email.empty()) return reply;

  struct Found {
    std::string id;
    std::string username;
  };
  auto user = TRY(pool.with_connection([&](storage::Connection& connection) -> core::Result<std::optional<Found>> {
    auto statement = TRY(connection.prepare(
        "SELECT id, username FROM users WHERE LOWER(email) = ?1 AND active = 1 ORDER BY created_at, id LIMIT 1"));
    statement.bind_all(email);
    if (!TRY(statement.step())) return std::optional<Found>{};
    return std::optional<Found>{Found{statement.text_at(0), statement.text_at(1)}};
  }));
  if (!user) {
    core::log::debug("Password reset requested for unknown email: {}", email);
    return reply;
  }

  const std::string code = TRY(core::new_uuid_v4()) + "-" + TRY(core::new_uuid_v4());
  const std::string expires_at = core::now().plus_seconds(kResetCodeValiditySeconds).to_rfc3339();
  // A new code supersedes the user's open ones: at most one code per user is open.
  TRY(pool.transaction([&](storage::Connection& connection) -> core::Result<void> {
    TRY(connection.execute("UPDATE password_reset_tokens SET used = 1 WHERE user_id = ?1 AND used = 0", user->id));
    TRY(connection.execute("INSERT INTO password_reset_tokens (token, user_id, expires_at) VALUES (?1, ?2, ?3)",
                           core::sha256_hex(code), user->id, expires_at));
    return {};
  }));
  // The mail leaves after the reply, so that its time does not tell a known address from an
  // unknown one.
  mail::send_email_later(state.pool, email, "Quorvane - Password Reset", reset_mail_body(user->username, code),
                         "password reset email");
  http::write_audit_log(pool, "system", "password_reset_requested", "user", user->id, email);
  return reply;
}

core::Result<http::Response> reset_password_with_token(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<ResetPasswordTokenBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  storage::Pool& pool = *state.pool;
  TRY(reserve(state, request, "reset"));
  if (body->new_password.size() < kPasswordBytesMin) {
    return core::fail(core::DomainError::validation("error.auth.password_min_length"));
  }
  const std::string digest = core::sha256_hex(body->token);
  auto check = [&](storage::Connection& connection) -> core::Result<std::string> {
    auto statement = TRY(connection.prepare(
        "SELECT user_id, expires_at, used FROM password_reset_tokens WHERE token = ?1"));
    statement.bind_all(digest);
    if (!TRY(statement.step())) return core::fail(core::DomainError::auth_failed("error.auth.invalid_reset_code"));
    if (statement.int64_at(2) != 0) return core::fail(core::DomainError::auth_failed("error.auth.reset_code_used"));
    if (statement.text_at(1) < core::now().to_rfc3339()) {
      return core::fail(core::DomainError::auth_failed("error.auth.invalid_reset_code"));
    }
    return statement.text_at(0);
  };
  // Checked once before the costly hash, then consumed for good inside the transaction that sets
  // the password: of two resets with one code exactly one changes the row.
  TRY(pool.with_connection(check));
  const std::string hash = TRY(core::hash_password(body->new_password));
  const std::string user_id = TRY(pool.transaction([&](storage::Connection& connection) -> core::Result<std::string> {
    std::string user = TRY(check(connection));
    const auto consumed = TRY(connection.execute(
        "UPDATE password_reset_tokens SET used = 1 WHERE token = ?1 AND used = 0 AND expires_at >= ?2", digest,
        core::now().to_rfc3339()));
    if (consumed != 1) return core::fail(core::DomainError::auth_failed("error.auth.reset_code_used"));
    TRY(connection.execute("UPDATE users SET password_hash = ?2 WHERE id = ?1", user, hash));
    TRY(connection.execute("DELETE FROM sessions WHERE user_id = ?1", user));
    return user;
  }));
  http::write_audit_log(pool, "system", "password_reset_completed", "user", user_id, std::nullopt);
  return http::Response::json(core::Json::object({
      {"status", "ok"},
      {"message", "Password has been changed successfully. You can now log in."},
  }));
}

}  // namespace auth
