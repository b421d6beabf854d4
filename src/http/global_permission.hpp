// Installation-wide administration (users, API keys, companies, system settings, identity
// providers, the on-demand integrity check) is guarded by permission keys that a user holds
// through the groups of company "default". Handlers of every area call the check here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"

namespace http {

// The session id a request carries for the routes that act on the caller's own session: the
// text after "Bearer " (exact case, one blank) of a usable `authorization` header, else a usable
// `x-session-id` value; nullopt when neither is there. Both may be empty. An API key sent as a
// Bearer value is taken as a session id here and finds no session, so API keys never pass the
// checks that use this.
std::optional<std::string_view> session_token(const Request& request);

// The user id of the request's session when that session is unexpired (its expiry strictly after
// now), verified (no second factor pending) and its user active, and the user holds `key` through
// a group of company "default". Refusals: AuthFailed "error.auth.no_session" (no token),
// AuthFailed "error.auth.invalid_session" (no usable session), AccessDenied
// "error.access_denied.admin_only" (key not held there, or the permission read failed); Storage
// when the session read fails. Single-user mode changes nothing here.
core::Result<std::string> require_global_permission(const AppState& state, const Request& request,
                                                    std::string_view key);

}  // namespace http
