// Authentication: every request under /api/v1/ outside the public paths needs a valid API key
// or a verified session of an active user; read-only users may not write; and the caller must
// be allowed to address the company of the request. Refusals are a bare 401, 403 or 500.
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

// Sessions are stored under the SHA-256 digest of their id, so a copy of the database holds no
// usable session. The client sends the id itself.
std::string session_digest(std::string_view session_id);

// Paths that pass without credentials: everything outside /api/v1/ and the sign-in, set-up and
// invitation routes, the provider list and callbacks, the version and the bank consent callback.
bool is_public_path(std::string_view path);
// The same for a request: `/api/v1/oauth/providers` is public for GET (and HEAD) only.
bool is_public_request(Method method, std::string_view path);

struct ApiKeyIdentity {
  std::string id;
  std::string user_id;
  std::string company_id;  // empty: the key may address every company
};

// Finds the active key of an active user that the token verifies against. Candidates are the
// keys whose stored prefix equals the token's first 8 characters, then keys stored before
// prefixes existed, at most kApiKeyCandidatesMax of them. A legacy key that verifies gets its
// prefix stored. Nullopt: no key matches. Storage: the lookup failed.
core::Result<std::optional<ApiKeyIdentity>> authenticate_api_key(storage::Pool& pool, std::string_view token);

// True when the user is in a group named "Readonly" in some company and in no group named
// "Admin", "Boekhouder" or "Api" in any company. A database error answers false.
bool is_read_only_user(storage::Pool& pool, std::string_view user_id);

// The layer. It records the admitted caller in Request::principal.
Layer auth_layer(std::shared_ptr<const AppState> state);

}  // namespace http
