// Checking the password of a known account, wherever a route asks for one: the login, the own
// password change and every change of the second factor. Every such check costs a full Argon2 run
// and is a guess at the password, so none goes unlimited. The login's guesses go through the login
// limiter (per client address and per user name) and the account's count of failures with its
// lockout. A signed-in user asked for the own password again guesses on a limit of that route's
// own, per user, and never on the login's: a mistyped password there must not shut the user's
// sign-in, nor anyone else's behind the same address.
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

// RateLimited "error.auth.rate_limited" (429), with a "login_blocked" audit row naming the
// address or the user name that is limited, and a warning: both once per held key and window,
// the row counting the refusals of the window.
std::unexpected<core::DomainError> rate_limited_refusal(const http::AppState& state, std::string_view address,
                                                        std::string_view username);
// The warning and the "login_blocked" row ("account locked") of an attempt at a locked account,
// folded per account and window as the limiter's refusals are.
void note_locked_attempt(const http::AppState& state, std::string_view user_id, std::string_view username,
                         std::string_view address);

// A sign-in that succeeds gives back the one hit it reserved on the address (`reserved_at`) and
// clears the user name's key. The failures of the address stay until they age out, whoever signs
// in meanwhile: otherwise anyone with an account could guess other users' passwords without end,
// signing in between the guesses.
void finish_sign_in(const http::AppState& state, std::string_view address, core::Timestamp reserved_at,
                    std::string_view username);
// A right password whose second factor is still to come is no sign-in yet: its hits stay, the
// address's held under the pending session until the code completes the sign-in.
void await_second_factor(const http::AppState& state, std::string_view pending_session, std::string_view address,
                         core::Timestamp reserved_at);
void finish_second_factor(const http::AppState& state, std::string_view pending_session, std::string_view username);

// AuthFailed "error.auth.rate_limited" while the account is locked by failed passwords, with a
// "login_blocked" audit row; nothing otherwise.
core::Result<void> refuse_if_locked(const http::AppState& state, const PasswordHolder& user, std::string_view address);

struct PasswordCheck {
  bool right = false;
  std::int64_t failures = 0;  // the account's consecutive failures, this attempt counted
  core::Timestamp reserved_at;  // the moment of the hits the attempt reserved on the login limiter
};

// What a right password does on the limiter: finish the sign-in (finish_sign_in), or leave that
// to the second factor.
enum class AfterRightPassword { Finish, AwaitSecondFactor };

// The audit row that a wrong password leaves: it commits in the transaction that counts the
// failure, so the count never moves without its row. `details` is given the account's failures,
// this one counted.
struct FailureRow {
  std::string_view action;
  std::function<std::string(std::int64_t failures)> details;
};

// The attempt is reserved on the login limiter (address and user name) before Argon2 runs; the
// outcome is then written in one transaction: a wrong password counts against the account (with
// its failure row, when one is given), a right one clears the count and, unless `after` leaves it
// to the second factor, finishes the sign-in on the limiter. RateLimited when the limiter is
// full, AuthFailed "error.auth.rate_limited" when the account is locked meanwhile.
core::Result<PasswordCheck> check_password_counted(const http::AppState& state, const PasswordHolder& user,
                                                   std::string_view address, std::string_view password,
                                                   const FailureRow* failure_row = nullptr,
                                                   AfterRightPassword after = AfterRightPassword::Finish);

// The signed-in user's own password, asked again by a route that changes the account. The guess
// is reserved on `limiter` under the user's id before Argon2 runs, so that a burst gets no more
// checks than the limit, and a right password gives its hit back: only wrong ones count. True
// for the right password, false for a wrong one; RateLimited "error.auth.rate_limited" (429,
// with the wait) while the limiter holds the user, whatever the password; Internal when the
// stored hash cannot be read. Neither the login limiter nor the account's failures and lock are
// touched.
core::Result<bool> check_signed_in_password(http::RateLimiter& limiter, const PasswordHolder& user,
                                            std::string_view password);

}  // namespace auth
