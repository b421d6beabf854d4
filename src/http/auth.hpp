// Authentication: every route that its rights do not declare public needs a valid API key or a
// verified session of an active user; read-only users may not write; the caller must be allowed
// to reach the company the request names; and the keys the route declares are checked. The
// caller is worked out here once and kept on the request (http/caller.hpp). Refusals of the
// credentials and of the company are a bare 401, 403 or 500; a missing permission is the JSON
// error reply that http/admit.hpp describes.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/layers.hpp"
#include "http/message.hpp"

namespace http {

// A random bearer token must not cost more than this many Argon2 verifications.
inline constexpr std::size_t kApiKeyCandidatesMax = 8;

// The usable `x-session-id` value (every byte visible ASCII or tab), else the empty text.
std::string_view session_id_of(const Request& request);
// The text after "Bearer " (exact case, one blank) of a usable `authorization` header; nullopt
// when there is no such header. It may be empty.
std::optional<std::string_view> bearer_token_of(const Request& request);

// The session id a request carries for the routes that act on the caller's own session: the
// text after "Bearer " of a usable `authorization` header, else a usable `x-session-id` value;
// nullopt when neither is there. Both may be empty. An API key sent as a Bearer value is taken as
// a session id here and finds no session, so API keys never act as a session through this.
std::optional<std::string_view> session_token(const Request& request);

// Empties what the authentication keeps of the sessions it read. A server calls it as it starts,
// since what was kept belongs to the database of the server before it.
void forget_known_sessions();

// Sessions are stored under the SHA-256 digest of their id, so a copy of the database holds no
// usable session. The client sends the id itself.
std::string session_digest(std::string_view session_id);

struct ApiKeyIdentity {
  std::string id;
  std::string user_id;
  std::string company_id;  // empty: the key may address every company its owner may
};

// Finds the active key of an active user that the token verifies against. Candidates are the
// keys whose stored prefix equals the token's first 8 characters, then keys stored before
// prefixes existed, at most kApiKeyCandidatesMax of them. A legacy key that verifies gets its
// prefix stored. Nullopt: no key matches. Storage: the lookup failed.
core::Result<std::optional<ApiKeyIdentity>> authenticate_api_key(storage::Pool& pool, std::string_view token);

// The frame's check of a request against the rights of its route (Request::rights; a path whose
// routes have other methods only is checked as signed in), from the head alone: it works out the
// caller, checks the company the query (or the path) names and, unless the route checks them
// after decoding, the declared keys. It fills Request::caller. Nullopt: the request goes on;
// otherwise the reply that refuses it. The body is never looked at.
std::optional<Response> check_head(const AppState& state, Request& request);

// Whether a path that no route serves is answered only once its caller is known, as every route
// that needs credentials is: every path under /api/v1/ but those that pass without any check (the
// public paths of the sign-in, the set-up, an invitation, the version, a bank's return, and the
// sign-in with an outside provider and its return, whatever follows those two). So a caller
// without credentials learns nothing of which paths exist. No database; for an io thread.
bool unrouted_needs_credentials(std::string_view path);

// The layer: check_head(), unless the head was already checked before the body was read (an
// upload, see Api::admit_head).
Layer auth_layer(std::shared_ptr<const AppState> state);

}  // namespace http
