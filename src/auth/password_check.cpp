#include "auth/password_check.hpp"

#include <fmt/format.h>

#include "auth/handlers.hpp"
#include "auth/sessions.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "http/audit.hpp"
#include "http/auth.hpp"
#include "http/rate_limiter.hpp"
#include "storage/db.hpp"

namespace auth {

namespace {

// Counts a wrong password against the account, with its failure row, in one transaction. The
// update itself decides the lockout (not the value read before Argon2 ran), so that an attempt
// whose account was locked meanwhile is refused as locked. Nullopt: the account is locked.
core::Result<std::optional<std::int64_t>> count_failure(storage::Pool& pool, std::string_view user_id,
                                                        const std::string& now, const std::string& lock_until,
                                                        const FailureRow* failure_row) {
  return pool.transaction([&](storage::Connection& connection) -> core::Result<std::optional<std::int64_t>> {
    const auto failures = TRY(connection.query_int(
        "UPDATE users SET failed_login_attempts = failed_login_attempts + 1, "
        "locked_until = CASE WHEN failed_login_attempts + 1 >= ?2 THEN ?3 ELSE locked_until END "
        "WHERE id = ?1 AND (locked_until IS NULL OR locked_until = '' OR locked_until <= ?4) "
        "RETURNING failed_login_attempts",
        user_id, kLockoutFailures, lock_until, now));
    if (failures && failure_row) {
      http::write_audit_log(connection, "system", failure_row->action, "user", user_id,
                            failure_row->details(*failures));
    }
    return failures;
  });
}

// Clears the account's failures after a right password, unless the account was locked while
// Argon2 ran. False: it is locked.
core::Result<bool> clear_failures(storage::Pool& pool, std::string_view user_id, const std::string& now) {
  const auto cleared = TRY(pool.transaction([&](storage::Connection& connection) {
    return connection.execute(
        "UPDATE users SET failed_login_attempts = 0, locked_until = NULL "
        "WHERE id = ?1 AND (locked_until IS NULL OR locked_until = '' OR locked_until <= ?2)",
        user_id, now);
  }));
  return cleared > 0;
}

std::unexpected<core::DomainError> locked_refusal(const http::AppState& state, const PasswordHolder& user,
                                                  std::string_view address) {
  note_locked_attempt(state, user.id, user.username, address);
  return core::fail(core::DomainError::auth_failed("error.auth.rate_limited"));
}

}  // namespace

core::Result<std::optional<PasswordHolder>> password_holder(storage::Pool& pool, std::string_view user_id) {
  return pool.with_connection([&](storage::Connection& connection) -> core::Result<std::optional<PasswordHolder>> {
    auto statement =
        TRY(connection.prepare("SELECT id, username, password_hash, locked_until FROM users WHERE id = ?1"));
    statement.bind_all(user_id);
    if (!TRY(statement.step())) return std::optional<PasswordHolder>{};
    PasswordHolder holder;
    holder.id = statement.text_at(0);
    holder.username = statement.text_at(1);
    holder.password_hash = statement.text_at(2);
    holder.locked_until = statement.optional_text("locked_until");
    return std::optional<PasswordHolder>{std::move(holder)};
  });
}

std::unexpected<core::DomainError> rate_limited_refusal(const http::AppState& state, std::string_view address,
                                                        std::string_view username) {
  storage::Pool& pool = *state.pool;
  http::RateLimiter& limiter = *state.login_limiter;
  const std::string address_key = http::address_key(address);
  const std::string user_key = "user:" + std::string(username);
  // A flood of refusals costs one row and one warning per held key and window: the row counts them.
  // The row names the address in full, the one that opened the window.
  if (limiter.is_rate_limited(address_key)) {
    const auto refusal = limiter.refusal(address_key);
    if (refusal.first) core::log::warn("Login rate-limited for IP {}", address);
    http::write_refusal_audit_log(pool, refusal.window, "system", "login_blocked", "ip", address, "rate limited");
  } else {
    const auto refusal = limiter.refusal(user_key);
    if (refusal.first) core::log::warn("Login rate-limited for user {}", username);
    http::write_refusal_audit_log(pool, refusal.window, "system", "login_blocked", "user", username, "rate limited");
  }
  // The attempt is let in again once neither of its keys is held.
  const std::int64_t wait = username.empty() ? limiter.retry_after_seconds({address_key})
                                             : limiter.retry_after_seconds({address_key, user_key});
  return core::fail(core::DomainError::rate_limited("error.auth.rate_limited").with_retry_after(wait));
}

void note_locked_attempt(const http::AppState& state, std::string_view user_id, std::string_view username,
                         std::string_view address) {
  // The lock is kept in the row, so it outlives a restart that empties the limiter: its refusals
  // are folded per account and window as the limiter's are.
  const auto refusal = state.login_limiter->refusal("locked:" + std::string(user_id));
  if (refusal.first) core::log::warn("Password attempt for locked account {} from {}", username, address);
  http::write_refusal_audit_log(*state.pool, refusal.window, "system", "login_blocked", "user", user_id,
                                "account locked");
}

void finish_sign_in(const http::AppState& state, std::string_view address, core::Timestamp reserved_at,
                    std::string_view username) {
  state.login_limiter->take_back(http::address_key(address), reserved_at);
  state.login_limiter->reset_rate_limit("user:" + std::string(username));
}

void await_second_factor(const http::AppState& state, std::string_view pending_session, std::string_view address,
                         core::Timestamp reserved_at) {
  state.login_limiter->hold(http::session_digest(pending_session), http::address_key(address), reserved_at);
}

void finish_second_factor(const http::AppState& state, std::string_view pending_session, std::string_view username) {
  state.login_limiter->settle(http::session_digest(pending_session));
  state.login_limiter->reset_rate_limit("user:" + std::string(username));
}

core::Result<void> refuse_if_locked(const http::AppState& state, const PasswordHolder& user, std::string_view address) {
  const std::string now = core::now().to_rfc3339();
  if (user.locked_until && !user.locked_until->empty() && *user.locked_until > now) {
    return locked_refusal(state, user, address);
  }
  return {};
}

core::Result<PasswordCheck> check_password_counted(const http::AppState& state, const PasswordHolder& user,
                                                   std::string_view address, std::string_view password,
                                                   const FailureRow* failure_row, AfterRightPassword after) {
  storage::Pool& pool = *state.pool;
  http::RateLimiter& limiter = *state.login_limiter;
  const std::string user_key = "user:" + user.username;
  // Checked and recorded under the limiter's one lock: a burst of concurrent attempts gets no
  // more password checks than the limit, where a check followed by a later record let them all
  // through. This bounds the guesses; the account's count below is the lockout that outlives a
  // restart.
  const auto reserved_at = limiter.reserve({http::address_key(address), std::string_view(user_key)});
  if (!reserved_at) return rate_limited_refusal(state, address, user.username);
  auto verified = core::verify_password(password, user.password_hash);
  const core::Timestamp now = core::now();
  const std::string lock_until = now.plus_seconds(kLockoutSeconds).to_rfc3339();
  if (!verified) {
    // An attempt that reached the check counts, whether or not the stored hash could be read.
    TRY(count_failure(pool, user.id, now.to_rfc3339(), lock_until, nullptr));
    return core::fail(core::DomainError::auth_failed("Password verification failed: " + verified.error().display()));
  }
  if (!*verified) {
    const auto failures = TRY(count_failure(pool, user.id, now.to_rfc3339(), lock_until, failure_row));
    if (!failures) return locked_refusal(state, user, address);
    if (*failures >= kLockoutFailures) {
      core::log::warn("Account {} locked until {} after {} failures", user.username, lock_until, *failures);
    }
    return PasswordCheck{false, *failures, *reserved_at};
  }
  if (!TRY(clear_failures(pool, user.id, now.to_rfc3339()))) return locked_refusal(state, user, address);
  if (after == AfterRightPassword::Finish) finish_sign_in(state, address, *reserved_at, user.username);
  return PasswordCheck{true, 0, *reserved_at};
}

core::Result<bool> check_signed_in_password(http::RateLimiter& limiter, const PasswordHolder& user,
                                            std::string_view password) {
  const std::string_view key = user.id;
  const auto reserved_at = limiter.reserve({key});
  if (!reserved_at) {
    if (limiter.refusal(key).first) core::log::warn("Password checks of signed-in user {} rate-limited", user.username);
    return core::fail(core::DomainError::rate_limited("error.auth.rate_limited")
                          .with_retry_after(limiter.retry_after_seconds({key})));
  }
  auto verified = core::verify_password(password, user.password_hash);
  if (!verified || *verified) limiter.take_back(key, *reserved_at);
  if (!verified) return core::fail(core::DomainError::internal("Password verification failed: " + verified.error().display()));
  return *verified;
}

}  // namespace auth
