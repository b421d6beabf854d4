// Checking the password of a known account, wherever a route asks for one: the login, the own
// password change and switching the second factor off. Every such check costs a full Argon2 run
// and is a guess at the password, so each one goes through the same limits: the login limiter
// (per client address and per user name) and the account's count of failures with its lockout.
// A route that skipped them would be a way to guess without limit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"

namespace auth {

// The account whose password is checked, as its row holds it.
struct PasswordHolder {
  std::string id;
  std::string username;
  std::string password_hash;
  std::optional<std::string> locked_until;
};

// The row of the user `user_id`; nullopt when there is none.
core::Result<std::optional<PasswordHolder>> password_holder(storage::Pool& pool, std::string_view user_id);

// RateLimited "error.auth.rate_limited" (429), with a warning and a "login_blocked" audit row
// naming the address or the user name that is limited.
std::unexpected<core::DomainError> rate_limited_refusal(const http::AppState& state, std::string_view address,
                                                        std::string_view username);

// AuthFailed "error.auth.rate_limited" while the account is locked by failed passwords, with a
// "login_blocked" audit row; nothing otherwise.
core::Result<void> refuse_if_locked(const http::AppState& state, const PasswordHolder& user, std::string_view address);

struct PasswordCheck {
  bool right = false;
  std::int64_t failures = 0;  // the account's consecutive failures, this attempt counted
};

// The audit row that a wrong password leaves: it commits in the transaction that counts the
// failure, so the count never moves without its row. `details` is given the account's failures,
// this one counted.
struct FailureRow {
  std::string_view action;
  std::function<std::string(std::int64_t failures)> details;
};

// The attempt is reserved on the login limiter (address and user name) before Argon2 runs; the
// outcome is then written in one transaction: a wrong password counts against the account (with
// its failure row, when one is given), a right one clears the count and the limiter. RateLimited
// when the limiter is full, AuthFailed "error.auth.rate_limited" when the account is locked
// meanwhile.
core::Result<PasswordCheck> check_password_counted(const http::AppState& state, const PasswordHolder& user,
                                                   std::string_view address, std::string_view password,
                                                   const FailureRow* failure_row = nullptr);

// The login's checks for a route other than the login: the limiter, the lock, then the counted
// check.
core::Result<PasswordCheck> check_own_password(const http::AppState& state, const http::Request& request,
                                               const PasswordHolder& user, std::string_view password,
                                               const FailureRow* failure_row = nullptr);

}  // namespace auth
