// The handlers of the login area, one per route; auth_router (routes.hpp) mounts them. Each
// decodes its own body, so a body that does not fit is refused before any of its work is done.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"

namespace auth {

// Consecutive failed passwords after which an account is locked, and for how long.
inline constexpr std::int64_t kLockoutFailures = 5;
inline constexpr std::int64_t kLockoutSeconds = 900;
// New passwords: at least this many bytes of UTF-8, never trimmed.
inline constexpr std::size_t kPasswordBytesMin = 6;
inline constexpr std::size_t kLocaleBytesMax = 32;

// POST /login (LoginRequest).
core::Result<http::Response> login(const http::AppState& state, http::Request& request);
// Makes the stand-in hash that logins of unknown names are checked against, so that even the
// first such login costs no more than any other.
void prepare_login();

// GET /me and GET /check: the session information. POST /logout: ends the request's session.
core::Result<http::Response> get_me(const http::AppState& state, http::Request& request);
core::Result<http::Response> logout(const http::AppState& state, http::Request& request);

// Whether the caller sits on this machine: the socket peer and the client address (which differs
// only behind a trusted proxy) are loopback addresses, and the Host header, when there is one,
// names a loopback host. The Host test keeps a web page that had its own name re-pointed at
// 127.0.0.1 (DNS rebinding) from signing in through the visitor's browser.
bool is_loopback_caller(const http::Request& request, std::string_view client_address);

// POST /forgot-password (ForgotPasswordBody) and POST /reset-password-token
// (ResetPasswordTokenBody): a code by mail, then a new password with it.
core::Result<http::Response> forgot_password(const http::AppState& state, http::Request& request);
core::Result<http::Response> reset_password_with_token(const http::AppState& state, http::Request& request);

// POST /totp/setup (TotpSetupBody), /totp/verify (TotpVerifyBody), /totp/disable
// (TotpDisableBody) for the signed-in user, each with the user's password; POST /totp/login
// (TotpLoginBody), the public second step of a login.
core::Result<http::Response> totp_setup(const http::AppState& state, http::Request& request);
core::Result<http::Response> totp_verify(const http::AppState& state, http::Request& request);
core::Result<http::Response> totp_disable(const http::AppState& state, http::Request& request);
core::Result<http::Response> totp_login(const http::AppState& state, http::Request& request);

// GET /mode; POST /auto-login (single-user mode, loopback callers only).
core::Result<http::Response> get_auth_mode(const http::AppState& state, http::Request& request);
core::Result<http::Response> auto_login(const http::AppState& state, http::Request& request);

// GET /needs-setup; POST /setup (SetupBody), the first administrator, exactly once.
core::Result<http::Response> needs_setup(const http::AppState& state, http::Request& request);
core::Result<http::Response> setup_first_admin(const http::AppState& state, http::Request& request);

// PUT /change-own-password (ChangeOwnPasswordBody); PUT /change-own-locale (ChangeLocaleBody).
core::Result<http::Response> change_own_password(const http::AppState& state, http::Request& request);
core::Result<http::Response> change_own_locale(const http::AppState& state, http::Request& request);

}  // namespace auth
