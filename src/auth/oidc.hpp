// The OpenID Connect client of single sign-on: discovery, the code exchange and the ID-token
// checks. Every call to a provider has a 5 s connect and a 15 s total time-out and a capped reply,
// and goes over https only (plain http to a loopback address only when QUORVANE_ALLOW_TEST_URLS=1,
// for tests). Failures are reason texts, never holding a secret, code or verifier.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace auth::oidc {

struct Provider {
  std::string issuer;  // the configuration document's `issuer`
  std::string authorization_endpoint;
  std::string token_endpoint;
  core::Json keys;  // the key set's `keys` array
};

// Reads <issuer>/.well-known/openid-configuration and the key set it names. The document's
// `issuer` must be the issuer URL itself (trailing slashes aside): a document that names another
// issuer would let that one's tokens pass. Reasons begin "Invalid issuer URL: " or
// "OIDC discovery error: ".
std::expected<Provider, std::string> discover(std::string_view issuer_url);

// How long a discovery is used before the provider is asked again; a failed one is kept for a
// shorter while, so that a provider that is down is not asked once per visitor either.
inline constexpr std::chrono::seconds kDiscoveryLifetime{300};
inline constexpr std::chrono::seconds kFailedDiscoveryLifetime{30};

// discover(), kept per issuer URL for the lifetimes above. Every sign-in and callback asks for it,
// anonymous ones included, so the provider is asked at most once per lifetime whatever the number
// of visitors: concurrent callers of one issuer wait for the one fetch under way and share its
// result.
std::expected<Provider, std::string> discover_cached(std::string_view issuer_url);

// discover() now, whatever is kept, and kept for the callers after it: the provider save proves
// the provider usable as it is at that moment.
std::expected<Provider, std::string> discover_fresh(std::string_view issuer_url);

// True for an absolute https URL, or an http URL of a loopback host while test URLs are allowed.
bool is_allowed_url(std::string_view url);

// The authorization URL: the endpoint with response_type, client_id, redirect_uri,
// code_challenge, code_challenge_method=S256, scope, state and nonce appended in that order.
std::string authorization_url(const Provider& provider, std::string_view client_id, std::string_view redirect_uri,
                              std::string_view code_challenge, std::string_view scope, std::string_view state,
                              std::string_view nonce);

// The token endpoint's reply to the code, as JSON; a reply that is no JSON object, an OAuth error
// reply or no token reply is a failure.
std::expected<core::Json, std::string> exchange_code(const Provider& provider, std::string_view client_id,
                                                     std::string_view client_secret, std::string_view code,
                                                     std::string_view code_verifier, std::string_view redirect_uri);

// The claims of a signed ID token once its signature (RS256/384/512 or ES256 by the provider's
// keys; never "none" or HMAC), `iss`, `aud`/`azp`, `exp` (strictly after `now_seconds`) and
// `nonce` hold.
std::expected<core::Json, std::string> validate_id_token(const Provider& provider, std::string_view id_token,
                                                         std::string_view client_id, std::string_view nonce,
                                                         std::int64_t now_seconds);

}  // namespace auth::oidc
