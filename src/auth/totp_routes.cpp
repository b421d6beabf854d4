// The second factor: enrolment (setup, verify, disable) by a signed-in user, and the login step
// that turns a password-only session into a full one.
//
// Four rules keep a code worth one login only and an enrolled factor hard to take over:
// - an accepted time step is stored with the secret it was accepted for, and a code of that step
//   or an earlier one is refused as used ("error.auth.totp_reused");
// - wrong codes at the login step count toward the account's lockout, as wrong passwords do; a
//   used code does not, since whoever sends it knew a right one (the user, pressing twice, most
//   often), and counts on the pending session's limit only;
// - every change of the factor (a new secret, its verification, switching it off) asks the
//   account's password, under a limit of these routes' own, and a factor enrolled or removed ends
//   the user's other sessions, so a stolen session alone cannot put the thief's authenticator on
//   the account;
// - a new secret for a user whose factor is on waits beside the working one until a code from
//   it is verified.
#include <fmt/format.h>

#include "auth/handlers.hpp"
#include "auth/password_check.hpp"
#include "auth/requests.hpp"
#include "auth/sessions.hpp"
#include "auth/totp.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/seal.hpp"
#include "core/uuid.hpp"
#include "decode/body.hpp"
#include "http/admit.hpp"
#include "http/audit.hpp"
#include "http/auth.hpp"
#include "http/company.hpp"
#include "storage/db.hpp"

namespace auth {

namespace {

constexpr std::size_t kTotpKeyBytes = 20;

std::string secret_context(std::string_view user_id) { return fmt::format("user:{}:totp", user_id); }
std::string pending_context(std::string_view user_id) { return fmt::format("user:{}:totp-pending", user_id); }

core::Result<std::string> seal_secret(storage::Pool& pool, std::string_view secret, const std::string& context) {
  const auto& key = pool.seal_key();
  if (!key) return core::fail(core::DomainError::internal("TOTP error: no master key to protect the secret"));
  return core::seal(*key, secret, context);
}

core::Result<std::string> open_secret(storage::Pool& pool, std::string_view stored, const std::string& context) {
  if (!core::is_sealed(stored)) return std::string(stored);  // stored before sealing existed
  const auto& key = pool.seal_key();
  if (!key) return core::fail(core::DomainError::internal("TOTP error: no master key to open the secret"));
  return core::open_sealed(*key, stored, context);
}

struct SessionUser {
  std::string id;
  std::string username;
  std::string session;  // the digest the session's row is kept under
};

// The user of the request's session: unexpired (strictly) and active.
core::Result<SessionUser> session_user(storage::Pool& pool, const http::Request& request) {
  const auto token = http::session_token(request);
  if (!token) return core::fail(core::DomainError::auth_failed("error.auth.no_session"));
  auto found = TRY(pool.with_connection([&](storage::Connection& connection) -> core::Result<std::optional<SessionUser>> {
    auto statement = TRY(connection.prepare(
        "SELECT s.user_id, u.username FROM sessions s JOIN users u ON s.user_id = u.id "
        "WHERE s.id = ?1 AND s.expires_at > ?2 AND u.active = 1"));
    const std::string digest = http::session_digest(*token);
    statement.bind_all(digest, core::now().to_rfc3339());
    if (!TRY(statement.step())) return std::optional<SessionUser>{};
    return std::optional<SessionUser>{SessionUser{statement.text_at(0), statement.text_at(1), digest}};
  }));
  if (!found) return core::fail(core::DomainError::auth_failed("error.auth.invalid_session"));
  return *found;
}

// The user's password: a session is no licence to guess it. The three routes share one limit of
// their own, which leaves the sign-in alone. A wrong one is "error.auth.wrong_password".
core::Result<void> require_password(const http::AppState& state, const SessionUser& user, std::string_view password) {
  const auto holder = TRY(password_holder(*state.pool, user.id));
  if (!holder) return core::fail(core::DomainError::storage("the user of the session is gone"));
  if (!TRY(check_signed_in_password(*state.second_factor_limiter, *holder, password))) {
    return core::fail(core::DomainError::auth_failed("error.auth.wrong_password"));
  }
  return {};
}

// Whoever else holds a session of the user (a stolen one included) is signed out when the
// second factor changes; the session that made the change stays.
core::Result<void> end_other_sessions(storage::Connection& connection, const SessionUser& user) {
  TRY(connection.execute("DELETE FROM sessions WHERE user_id = ?1 AND id <> ?2", user.id, user.session));
  return {};
}

core::Json message(std::string_view text) { return core::Json::object({{"status", "ok"}, {"message", text}}); }

// A right code of a step that was accepted before, or of an earlier one.
std::unexpected<core::DomainError> reused_code() {
  return core::fail(core::DomainError::auth_failed("error.auth.totp_reused"));
}

// Stores the accepted step, if it is later than the last one accepted: false when this step (or a
// later one) was accepted before, which makes the code a replay.
core::Result<bool> accept_step(storage::Connection& connection, std::string_view user_id, std::int64_t step) {
  return TRY(connection.execute(
             "UPDATE users SET totp_last_counter = ?2 WHERE id = ?1 AND "
             "(totp_last_counter IS NULL OR totp_last_counter < ?2)",
             user_id, step)) == 1;
}

}  // namespace

core::Result<http::Response> totp_setup(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<TotpSetupBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  storage::Pool& pool = *state.pool;
  const SessionUser user = TRY(session_user(pool, request));
  TRY(require_password(state, user, body->password));
  core::Bytes key;
  for (std::size_t i = 0; i < kTotpKeyBytes; ++i) {
    const auto uuid = TRY(core::random_bytes(16));
    key.push_back(uuid[0]);
  }
  const std::string secret = base32_encode(key);
  core::wipe(key);
  const std::string uri = TRY(totp_provisioning_uri(user.username, secret));
  const std::string image = TRY(qr_png_data_url(uri));
  const std::string sealed = TRY(seal_secret(pool, secret, secret_context(user.id)));
  const std::string sealed_pending = TRY(seal_secret(pool, secret, pending_context(user.id)));
  TRY(pool.write([&](storage::Connection& connection) -> core::Result<void> {
    // With the factor on, the working secret stays until a code from the new one is verified.
    // Otherwise the new secret replaces the old one, and with it the step last used, which
    // counted the old secret's codes: the new one's first code may fall in that same step.
    TRY(connection.execute(
        "UPDATE users SET totp_secret = CASE WHEN totp_enabled = 1 THEN totp_secret ELSE ?2 END, "
        "totp_pending_secret = CASE WHEN totp_enabled = 1 THEN ?3 ELSE NULL END, "
        "totp_last_counter = CASE WHEN totp_enabled = 1 THEN totp_last_counter ELSE NULL END WHERE id = ?1",
        user.id, sealed, sealed_pending));
    return {};
  }));
  http::write_audit_log(pool, "system", "totp_setup_started", "user", user.id, std::nullopt);
  return http::Response::json(core::Json::object({
      {"status", "ok"},
      {"secret", secret},
      {"qr_uri", uri},
      {"qr_image", image},
      {"message", "Scan the QR code with your authenticator app and enter the code to activate 2FA."},
  }));
}

core::Result<http::Response> totp_verify(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<TotpVerifyBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  storage::Pool& pool = *state.pool;
  const SessionUser user = TRY(session_user(pool, request));
  TRY(require_password(state, user, body->password));
  struct Stored {
    std::optional<std::string> secret;
    std::optional<std::string> pending;
  };
  const Stored stored = TRY(pool.with_connection([&](storage::Connection& connection) -> core::Result<Stored> {
    auto statement = TRY(connection.prepare("SELECT totp_secret, totp_pending_secret FROM users WHERE id = ?1"));
    statement.bind_all(user.id);
    if (!TRY(statement.step())) return core::fail(core::DomainError::storage("the user of the session is gone"));
    return Stored{statement.optional_text("totp_secret"), statement.optional_text("totp_pending_secret")};
  }));
  const bool pending = stored.pending.has_value();
  if (!pending && !stored.secret) return core::fail(core::DomainError::validation("error.auth.totp_not_configured"));
  const std::string secret = pending ? TRY(open_secret(pool, *stored.pending, pending_context(user.id)))
                                     : TRY(open_secret(pool, *stored.secret, secret_context(user.id)));
  const auto step = TRY(matching_totp_step(secret, body->code, core::now().unix_seconds()));
  if (!step) return core::fail(core::DomainError::auth_failed("error.auth.invalid_totp"));
  const std::string sealed = TRY(seal_secret(pool, secret, secret_context(user.id)));
  TRY(pool.transaction([&](storage::Connection& connection) -> core::Result<void> {
    if (pending) {
      // The waiting secret takes over with its own first step: the step stored so far counted
      // the working secret's codes. It takes over only if it is still the one this code was
      // checked against; otherwise a request beside this one verified it first (the same
      // code sent twice) or a new set-up replaced it.
      const auto promoted = TRY(connection.execute(
          "UPDATE users SET totp_secret = ?2, totp_pending_secret = NULL, totp_enabled = 1, "
          "totp_last_counter = ?3 WHERE id = ?1 AND totp_pending_secret = ?4",
          user.id, sealed, *step, *stored.pending));
      if (promoted != 1) return reused_code();
    } else {
      if (!TRY(accept_step(connection, user.id, *step))) return reused_code();
      TRY(connection.execute("UPDATE users SET totp_enabled = 1 WHERE id = ?1", user.id));
    }
    return end_other_sessions(connection, user);
  }));
  http::write_audit_log(pool, "system", "totp_enabled", "user", user.id, std::nullopt);
  return http::Response::json(message("Two-factor authentication has been activated."));
}

core::Result<http::Response> totp_disable(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<TotpDisableBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  storage::Pool& pool = *state.pool;
  const SessionUser user = TRY(session_user(pool, request));
  TRY(require_password(state, user, body->password));
  TRY(pool.transaction([&](storage::Connection& connection) -> core::Result<void> {
    TRY(connection.execute(
        "UPDATE users SET totp_enabled = 0, totp_secret = NULL, totp_pending_secret = NULL, "
        "totp_last_counter = NULL WHERE id = ?1",
        user.id));
    return end_other_sessions(connection, user);
  }));
  http::write_audit_log(pool, "system", "totp_disabled", "user", user.id, std::nullopt);
  return http::Response::json(message("Two-factor authentication has been disabled."));
}

core::Result<http::Response> totp_login(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<TotpLoginBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  storage::Pool& pool = *state.pool;
  // Checked and recorded under one lock: a burst of guesses gets no more than the limit.
  const std::string limit_key = "totp:" + body->session_id;
  if (!state.login_limiter->try_reserve({std::string_view(limit_key)})) {
    return core::fail(core::DomainError::rate_limited("error.auth.rate_limited")
                          .with_retry_after(state.login_limiter->retry_after_seconds({std::string_view(limit_key)})));
  }
  struct Pending {
    std::string user_id;
    std::string expires_at;
    bool verified = false;
    std::string username;
    std::string display_name;
    std::optional<std::string> secret;
    std::optional<std::string> locked_until;
  };
  const std::string digest = http::session_digest(body->session_id);
  auto row = TRY(pool.with_connection([&](storage::Connection& connection) -> core::Result<std::optional<Pending>> {
    auto statement = TRY(connection.prepare(
        "SELECT s.user_id, s.expires_at, s.verified, u.username, u.display_name, u.totp_secret, u.locked_until "
        "FROM sessions s JOIN users u ON s.user_id = u.id WHERE s.id = ?1"));
    statement.bind_all(digest);
    if (!TRY(statement.step())) return std::optional<Pending>{};
    Pending pending;
    pending.user_id = statement.text_at(0);
    pending.expires_at = statement.text_at(1);
    pending.verified = statement.int64_at(2) != 0;
    pending.username = statement.text_at(3);
    pending.display_name = statement.text_at(4);
    pending.secret = statement.optional_text("totp_secret");
    pending.locked_until = statement.optional_text("locked_until");
    return std::optional<Pending>{std::move(pending)};
  }));
  if (!row) return core::fail(core::DomainError::auth_failed("error.auth.invalid_session"));
  const core::Timestamp now = core::now();
  const std::string now_text = now.to_rfc3339();
  if (row->expires_at < now_text) return core::fail(core::DomainError::auth_failed("error.auth.session_expired"));
  if (row->verified) return core::fail(core::DomainError::validation("error.auth.session_already_verified"));
  if (!row->secret) return core::fail(core::DomainError::internal("TOTP secret not found"));
  // A locked account takes no codes either: the lock holds for both factors.
  if (row->locked_until && !row->locked_until->empty() && *row->locked_until > now_text) {
    note_locked_attempt(state, row->user_id, row->username, client_ip(state, request));
    return core::fail(core::DomainError::auth_failed("error.auth.rate_limited"));
  }
  const std::string secret = TRY(open_secret(pool, *row->secret, secret_context(row->user_id)));
  const auto step = TRY(matching_totp_step(secret, body->code, now.unix_seconds()));

  const std::string lock_until = now.plus_seconds(kLockoutSeconds).to_rfc3339();
  // The wrong code counts against the account, and its row commits with the count.
  auto refuse = [&]() -> core::Result<http::Response> {
    auto counted = pool.transaction([&](storage::Connection& connection) -> core::Result<void> {
      TRY(connection.query_int(
          "UPDATE users SET failed_login_attempts = failed_login_attempts + 1, "
          "locked_until = CASE WHEN failed_login_attempts + 1 >= ?2 THEN ?3 ELSE locked_until END "
          "WHERE id = ?1 RETURNING failed_login_attempts",
          row->user_id, kLockoutFailures, lock_until));
      http::write_audit_log(connection, "system", "totp_login_failed", "user", row->user_id, "invalid code");
      return {};
    });
    if (!counted) {
      core::log::warn("Counting a wrong code of user {} failed: {}", row->user_id, counted.error().display());
    }
    return core::fail(core::DomainError::auth_failed("error.auth.invalid_totp"));
  };
  if (!step) return refuse();
  bool replay = false;
  TRY(pool.transaction([&](storage::Connection& connection) -> core::Result<void> {
    if (!TRY(accept_step(connection, row->user_id, *step))) {
      replay = true;
      return {};
    }
    TRY(connection.execute("UPDATE sessions SET verified = 1 WHERE id = ?1", digest));
    TRY(connection.execute("UPDATE users SET failed_login_attempts = 0, locked_until = NULL WHERE id = ?1",
                           row->user_id));
    return {};
  }));
  if (replay) {
    // A used code is refused without counting against the account: the hit on the session's key
    // above is its whole cost. Its row names it, since a code seen twice may also be a code seen
    // by someone else; nothing changed, so the row may gather with others.
    http::write_audit_log_later(pool, "system", "totp_login_failed", "user", row->user_id, "reused code");
    return reused_code();
  }
  finish_second_factor(state, body->session_id, row->username);

  core::Json companies = core::Json::array();
  for (auto& id : TRY(user_company_ids(pool, row->user_id))) companies.push(std::move(id));
  core::Json groups = core::Json::array();
  for (auto& name : user_group_names(pool, row->user_id)) groups.push(std::move(name));
  http::write_audit_log(pool, "system", "login_2fa_verified", "user", row->user_id, row->username);
  return http::Response::json(core::Json::object({
      {"status", "ok"},
      {"session_id", body->session_id},
      {"user", core::Json::object({{"id", row->user_id},
                                   {"username", row->username},
                                   {"display_name", row->display_name},
                                   {"groups", std::move(groups)},
                                   {"companies", std::move(companies)}})},
  }));
}

}  // namespace auth
