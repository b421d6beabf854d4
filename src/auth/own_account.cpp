// A signed-in user changes the own password or the own display locale, without any
// administration right.
#include "auth/handlers.hpp"
#include "auth/password_check.hpp"
#include "auth/requests.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "decode/body.hpp"
#include "http/audit.hpp"
#include "http/auth.hpp"
#include "http/company.hpp"
#include "storage/db.hpp"

namespace auth {

// Lets the holder of a session change the password or locale of that session's user. Both handlers
// decode the body first, then turn the session token into a digest and look up the user id by it,
// so the client never names the account it changes. Input checks come before the write, and the
// audit row follows once the write has succeeded. The password path also asks for the current
// password, under a limiter separate from the login's.
core::Result<http::Response> change_own_password(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<ChangeOwnPasswordBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  storage::Pool& pool = *state.pool;

  const auto token = http::session_token(request);
  if (!token) return core::fail(core::DomainError::auth_failed("error.auth.no_session"));
  const std::string digest = http::session_digest(*token);
  const std::string now = core::now().to_rfc3339();
  // The expiry test compares against RFC 3339 text, so it relies on expires_at being stored in the
  // same form. An expired session, an inactive user and an unknown digest all give no id and the
  // same refusal.
  auto user_id = TRY(pool.with_connection([&](storage::Connection& connection) {
    return connection.query_text(
        "SELECT s.user_id FROM sessions s JOIN users u ON s.user_id = u.id "
        "WHERE s.id = ?1 AND s.expires_at > ?2 AND u.active = 1",
        digest, now);
  }));
  if (!user_id) return core::fail(core::DomainError::auth_failed("error.auth.invalid_session"));

  // Counts bytes, not characters. Running before the password check, it refuses a short new
  // password without an Argon2 run or a hit on the limiter.
  if (body->new_password.size() < kPasswordBytesMin) {
    return core::fail(core::DomainError::validation("error.auth.password_min_length"));
  }
  const auto holder = TRY(password_holder(pool, *user_id));
  if (!holder) return core::fail(core::DomainError::storage("the user of the session has no password hash"));

  // Both Argon2 runs happen without holding a connection. A session is no licence to guess: wrong
  // current passwords count on this route's own limit, which leaves the sign-in alone.
  if (!TRY(check_signed_in_password(*state.own_password_limiter, *holder, body->current_password))) {
    // Reached only when the check ran and returned false: a limiter refusal or an unreadable hash
    // has already left through TRY, without this row.
    http::write_audit_log(pool, "system", "change_own_password_failed", "user", *user_id, "wrong current password");
    return core::fail(core::DomainError::auth_failed("error.auth.wrong_password"));
  }
  const std::string hash = TRY(core::hash_password(body->new_password));

  // Whoever else holds a session of this user (a stolen one included) is signed out with the old
  // password; the session that made the change stays.
  TRY(pool.transaction([&](storage::Connection& connection) -> core::Result<void> {
    TRY(connection.execute("UPDATE users SET password_hash = ?2 WHERE id = ?1", *user_id, hash));
    // Session rows are keyed by the token's digest. Comparing with the raw token would spare no
    // row and sign out the current session too.
    TRY(connection.execute("DELETE FROM sessions WHERE user_id = ?1 AND id <> ?2", *user_id, digest));
    return {};
  }));
  http::write_audit_log(pool, "system", "change_own_password", "user", *user_id, std::nullopt);
  return http::Response::json(core::Json::object({{"status", "password_changed"}}));
}

core::Result<http::Response> change_own_locale(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<ChangeLocaleBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  storage::Pool& pool = *state.pool;

  const auto token = http::session_token(request);
  if (!token) return core::fail(core::DomainError::auth_failed("error.auth.no_session"));
  auto user_id = TRY(pool.with_connection([&](storage::Connection& connection) {
    return connection.query_text("SELECT user_id FROM sessions WHERE id = ?1", http::session_digest(*token));
  }));
  if (!user_id) return core::fail(core::DomainError::auth_failed("error.auth.invalid_session"));

  const std::string locale(core::trim_unicode(body->locale));
  // Decoding sets no length limit on the locale, so it is bounded here, in bytes after trimming; a
  // value of blanks only counts as empty.
  if (locale.empty() || locale.size() > kLocaleBytesMax) {
    return core::fail(core::DomainError::validation("error.auth.invalid_locale"));
  }
  TRY(pool.write([&](storage::Connection& connection) -> core::Result<void> {
    TRY(connection.execute("UPDATE users SET locale = ?1 WHERE id = ?2", locale, *user_id));
    return {};
  }));
  http::write_audit_log(pool, "system", "change_own_locale", "user", *user_id, locale);
  // Returns the trimmed value as stored: " de " comes back as "de".
  return http::Response::json(core::Json::object({{"status", "ok"}, {"locale", locale}}));
}

}  // namespace auth
