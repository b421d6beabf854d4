// Sessions and the caller's identity, shared by every way of signing in (password, single-user
// auto-login, and later the second factor and single sign-on).
//
// A session is a row of `sessions` stored under the SHA-256 digest of its id
// (http::session_digest), so a copy of the database holds no usable session; only the client
// ever sees the id itself. Every `expires_at` is the RFC 3339 text of core::Timestamp, compared
// as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"

namespace auth {

inline constexpr std::string_view kDefaultLocale = "nl-NL";
inline constexpr std::int64_t kDefaultSessionHours = 24;

// The client's address for rate limits and audit rows: the socket peer, or what a trusted proxy
// (setting `trusted_proxies`) forwarded. Raw forwarding headers of anyone else are ignored.
std::string client_ip(const http::AppState& state, const http::Request& request);

// The names of the user's groups in every company, each once, in byte order; empty when the
// read fails.
std::vector<std::string> user_group_names(storage::Pool& pool, std::string_view user_id);
// The user's company links in the order the database returns them.
core::Result<std::vector<std::string>> user_company_ids(storage::Pool& pool, std::string_view user_id);

// The setting text of `session_duration_hours` read strictly: an optional sign, then digits and
// nothing else, within the signed 64-bit range; nullopt for anything else.
std::optional<std::int64_t> parse_session_hours(std::string_view text);
// The expiry of a session opened at `now` that lasts `hours`. 0 gives `now` itself and a negative
// value an instant already past. An expiry beyond the years 0001..9999 cannot be written as the
// stored text, so such a value gives the default duration instead.
core::Timestamp session_expiry(core::Timestamp now, std::int64_t hours);

struct OpenedSession {
  std::string id;  // for the client only; the row holds its digest
  std::string expires_at;
};
// A new session of the user: a fresh UUID version 4 id, the installation's session duration
// (setting `session_duration_hours` of company "default"), `verified` as given (false while a
// second factor is pending).
core::Result<OpenedSession> open_session(storage::Pool& pool, std::string_view user_id, bool verified);

// The user as the sign-in replies show it.
struct SignedInUser {
  std::string id;
  std::string username;
  std::string display_name;
  std::string locale;
};
// {"status":"ok","session_id",..,"user":{id, username, display_name, groups, companies[, locale]}}
// with the user's groups and company links read afresh. Storage when the company links cannot
// be read.
core::Result<core::Json> login_reply(storage::Pool& pool, const SignedInUser& user, std::string_view session_id,
                                     bool with_locale);

// The session information of GET /me and /check: {"valid":true, user_id, username,
// display_name, groups, locale}. A session whose expiry equals now is still valid here.
// AuthFailed "error.auth.no_session", "error.auth.invalid_session",
// "error.auth.session_expired", "error.auth.account_deactivated" or "error.auth.2fa_required"
// (checked in that order); Storage when the session cannot be read.
core::Result<core::Json> session_user_info(const http::AppState& state, const http::Request& request);

// Ends the session the request carries, if any. Nothing about it is checked; failures are ignored.
void end_session(storage::Pool& pool, const http::Request& request);

}  // namespace auth
