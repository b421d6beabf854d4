// libcurl and OpenSSL for single sign-on stay in this file.
#include "auth/oidc.hpp"

#include <curl/curl.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/crypto.hpp"
#include "core/outbound.hpp"
#include "core/seal.hpp"
#include "core/text.hpp"

namespace auth::oidc {

namespace {

using core::test_urls_allowed;
using core::is_loopback_host;

// The total limit covers the whole transfer, connecting included: a connect that takes 4 s leaves
// 11 s for the rest.
constexpr long kConnectTimeoutMs = 5'000;
constexpr long kTotalTimeoutMs = 15'000;
// Caps the body in request() and is also the parser's limit in get_json() and exchange_code(). The
// "1 MiB" in request()'s failure text has to change with it.
constexpr std::size_t kReplyBytesMax = 1024 * 1024;

using Failure = std::unexpected<std::string>;

// request() fills this for whatever HTTP status came back; a 404 is a Reply, not a failure, and
// judging it is left to the caller.
struct Reply {
  long status = 0;
  std::string body;
};

// One request to the provider. `form` empty: GET; otherwise a form POST with the given headers.
std::expected<Reply, std::string> request(const std::string& url, const std::string& form,
                                          const std::vector<std::string>& headers) {
  core::init_curl_once();
  // Checking here covers the token endpoint and the key set address too, which come from the
  // provider's document and not from the configuration.
  if (!is_allowed_url(url)) return Failure("the address " + url + " is not an https address");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return Failure("the HTTP client could not be set up");
  curl_slist* list = nullptr;
  // curl_slist_append copies the string and returns the list's head, so the result has to be
  // assigned back on each round.
  for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
  // curl keeps just the pointer to the list, so its owner has to live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, &curl_slist_free_all);
  Reply reply;
  core::CappedBody body(kReplyBytesMax);
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // http stays in the list because is_allowed_url() can admit it for a loopback host; other
  // schemes curl knows, such as file, are refused.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  // A redirect's target would not have passed is_allowed_url(). With following off, a 302 comes
  // back as an ordinary status, which get_json() turns into a failure.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its time-outs, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, core::append_capped);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  if (header_list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  // A proxy taken from the environment would look for the loopback address on its own machine; "*"
  // turns proxies off for this request.
  if (auto parts = core::url_target(url); parts && is_loopback_host(parts->host)) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (!form.empty()) {
    // Setting the fields also makes the request a POST. curl does not copy them, so `form` must
    // stay unchanged until curl_easy_perform returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  }
  const CURLcode code = curl_easy_perform(c);
  // Tested before the curl code, so that an oversized reply is reported as such whatever error the
  // transfer ended with.
  if (body.too_large) return Failure("the reply is larger than 1 MiB");
  // curl does not fill the buffer for every error; the generic text stands in when it is still
  // empty.
  if (code != CURLE_OK) return Failure(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code));
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(body.text);
  return reply;
}

// Accepts exactly status 200 and a JSON object, so discover() can look up members by name without
// checking the kind first. The reasons name the URL, as discover() fetches two.
std::expected<core::Json, std::string> get_json(const std::string& url) {
  auto reply = request(url, {}, {"Accept: application/json"});
  if (!reply) return Failure(reply.error());
  if (reply->status != 200) return Failure("HTTP status " + std::to_string(reply->status) + " from " + url);
  auto json = core::Json::parse(reply->body, kReplyBytesMax);
  if (!json) return Failure("the reply of " + url + " is no JSON: " + json.error());
  if (json->kind() != core::Json::Kind::Object) return Failure("the reply of " + url + " is no JSON object");
  return std::move(*json);
}

// Anything that is not a string reads as empty. Callers therefore treat empty as "missing or of
// the wrong type", and must refuse it wherever the value is required.
std::string text_of(const core::Json& value) {
  const std::string* text = value.as_string();
  return text ? *text : std::string();
}

// ---- signatures ----------------------------------------------------------------------------------

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::optional<core::Bytes> b64url(const core::Json& value) {
  const std::string* text = value.as_string();
  if (text == nullptr) return std::nullopt;
  return core::base64url_decode(*text);
}

// Collects the public numbers in a parameter builder and lets OpenSSL make a key of them. An
// unsupported type, a missing or badly encoded member or an OpenSSL error gives a null Key, which
// the caller has to test.
Key key_from_jwk(const core::Json& jwk) {
  Key none(nullptr, &EVP_PKEY_free);
  const std::string kty = text_of(jwk["kty"]);
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> build(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
  if (!build) return none;
  // The builder stores references to pushed numbers and buffers until OSSL_PARAM_BLD_to_param
  // runs. `n`, `e` and `point` are declared out here so that they outlive the branch that fills
  // them.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(nullptr, &BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> e(nullptr, &BN_free);
  std::string point;
  const char* type = nullptr;
  if (kty == "RSA") {
    auto n_bytes = b64url(jwk["n"]);
    auto e_bytes = b64url(jwk["e"]);
    if (!n_bytes || !e_bytes || n_bytes->empty() || e_bytes->empty()) return none;
    // The bytes are an unsigned big-endian number: the common exponent "AQAB" decodes to 01 00 01,
    // which is 65537.
    n.reset(BN_bin2bn(n_bytes->data(), static_cast<int>(n_bytes->size()), nullptr));
    e.reset(BN_bin2bn(e_bytes->data(), static_cast<int>(e_bytes->size()), nullptr));
    if (!n || !e || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
      return none;
    }
    type = "RSA";
  } else if (kty == "EC" && text_of(jwk["crv"]) == "P-256") {
    auto x = b64url(jwk["x"]);
    auto y = b64url(jwk["y"]);
    // P-256 coordinates have a fixed width of 32 bytes, leading zeros included. A shorter one
    // would shift the bytes of the joined point.
    if (!x || !y || x->size() != 32 || y->size() != 32) return none;
    // 0x04 marks an uncompressed point; with x and y after it the encoding is 1 + 32 + 32 = 65
    // bytes.
    point.push_back('\x04');
    point.append(x->begin(), x->end());
    point.append(y->begin(), y->end());
    // prime256v1 is OpenSSL's name for the curve that a JWK calls P-256. The length 0 makes the
    // builder measure the string itself.
    if (!OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
        !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
      return none;
    }
    type = "EC";
  } else {
    return none;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(build.get()), &OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr),
                                                                       &EVP_PKEY_CTX_free);
  // Stays a raw pointer just until the return below hands it to a Key, which then owns it.
  EVP_PKEY* key = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return none;
  }
  return Key(key, &EVP_PKEY_free);
}

// ES256 signs r || s (32 bytes each); OpenSSL verifies the DER form.
std::optional<core::Bytes> der_of_raw_ecdsa(const core::Bytes& raw) {
  // The split below reads exactly 32 + 32 bytes. A signature that is already DER, usually 70 to 72
  // bytes, is refused here.
  if (raw.size() != 64) return std::nullopt;
  ECDSA_SIG* signature = ECDSA_SIG_new();
  if (signature == nullptr) return std::nullopt;
  BIGNUM* r = BN_bin2bn(raw.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + 32, 32, nullptr);
  // On success the signature object takes ownership of `r` and `s`, so freeing it frees them. On
  // failure they still belong to this function and are freed one by one; BN_free accepts null.
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(signature, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(signature);
    return std::nullopt;
  }
  // A null pointer makes i2d_ECDSA_SIG allocate the buffer, which must go back through
  // OPENSSL_free once the bytes are copied.
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(signature, &der);
  ECDSA_SIG_free(signature);
  if (length <= 0) return std::nullopt;
  core::Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// The algorithm name picks the digest and the signature format, and the key's type has to agree
// with it. False covers a bad signature as well as an unknown algorithm, an unusable key or an
// OpenSSL error.
bool verify_signature(const core::Json& jwk, std::string_view alg, std::string_view signed_part,
                      const core::Bytes& signature) {
  const EVP_MD* digest = nullptr;
  bool ecdsa = false;
  if (alg == "RS256") digest = EVP_sha256();
  else if (alg == "RS384") digest = EVP_sha384();
  else if (alg == "RS512") digest = EVP_sha512();
  else if (alg == "ES256") {
    digest = EVP_sha256();
    ecdsa = true;
  } else {
    return false;
  }
  const std::string kty = text_of(jwk["kty"]);
  // The token names the algorithm and the provider's key set gives the type, so a mismatch such as
  // ES256 with an RSA key ends here.
  if ((ecdsa && kty != "EC") || (!ecdsa && kty != "RSA")) return false;
  Key key = key_from_jwk(jwk);
  if (!key) return false;
  core::Bytes der;
  if (ecdsa) {
    auto converted = der_of_raw_ecdsa(signature);
    if (!converted) return false;
    der = std::move(*converted);
  }
  // A reference to one of two existing buffers, without a copy: the converted DER for ES256, the
  // signature as received for RSA.
  const core::Bytes& checked = ecdsa ? der : signature;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // No padding is set for RSA because OpenSSL's default, PKCS#1 v1.5, is the one the RS algorithms
  // use.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, digest, nullptr, key.get()) != 1) return false;
  // The call gives 0 for a mismatch and can give a negative value on error; comparing with 1 keeps
  // an error from counting as true.
  return EVP_DigestVerify(context.get(), checked.data(), checked.size(),
                          reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
}

// Gives issuer URLs one spelling for the cache key, the document's address and the issuer
// comparison: "host/realm//" becomes "host/realm".
std::string without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

// ---- discoveries kept per issuer -----------------------------------------------------------------

// One issuer's last discovery. `fetching` is held by the one caller that asks the provider; the
// others wait on it and then read what that caller stored, so a crowd of visitors costs one fetch.
struct KeptDiscovery {
  // Held during network requests, unlike the cache's mutex, which entry() releases before
  // returning. A slow provider thus holds up callers of its own issuer but not those of others.
  std::mutex fetching;
  // Guarded by `fetching`.
  std::optional<std::expected<Provider, std::string>> result;
  // Has a meaning once `result` is set. The steady clock keeps changes of the system time from
  // stretching or cutting a lifetime.
  std::chrono::steady_clock::time_point fetched_at;
  std::chrono::steady_clock::time_point last_used;  // guarded by the cache's mutex
};

// Providers are configured by administrators and few; the bound keeps a churn of changed issuer
// URLs from growing the map for the life of the process.
constexpr std::size_t kKeptIssuersMax = 64;

// Finds or makes the entry of an issuer and does no fetching itself; a new entry comes back
// without a result, and discover_kept() fills it under the entry's own lock.
class DiscoveryCache {
 public:
  std::shared_ptr<KeptDiscovery> entry(const std::string& issuer) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    auto found = entries_.find(issuer);
    if (found != entries_.end()) {
      found->second->last_used = now;
      return found->second;
    }
    // Room is made before the insertion, so the map stays within 64 entries: a 65th issuer pushes
    // out the least recently used one. The map cannot be empty here, so `oldest` is valid.
    if (entries_.size() >= kKeptIssuersMax) {
      auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second->last_used < b.second->last_used;
      });
      entries_.erase(oldest);  // a caller still holding it finishes with its own copy
    }
    auto made = std::make_shared<KeptDiscovery>();
    // Left at its default, the time would be the clock's epoch and the newest entry could be the
    // next one evicted.
    made->last_used = now;
    entries_.emplace(issuer, made);
    return made;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<KeptDiscovery>> entries_;
};

DiscoveryCache& discovery_cache() {
  static DiscoveryCache cache;
  return cache;
}

// The caller must hold `kept.fetching`. A success fetched at second 0 is fresh at 299 and stale at
// 300; a failure goes stale at 30.
bool still_fresh(const KeptDiscovery& kept, std::chrono::steady_clock::time_point now) {
  if (!kept.result) return false;
  const auto lifetime = kept.result->has_value() ? std::chrono::steady_clock::duration(kDiscoveryLifetime)
                                                 : std::chrono::steady_clock::duration(kFailedDiscoveryLifetime);
  return now - kept.fetched_at < lifetime;
}

std::expected<Provider, std::string> discover_kept(std::string_view issuer_url, bool fresh) {
  // The shared pointer keeps the entry and its mutex alive even if the cache evicts it meanwhile.
  // It is declared before the lock so that the mutex is released before the entry can be
  // destroyed.
  auto kept = discovery_cache().entry(without_trailing_slashes(issuer_url));
  std::lock_guard fetching(kept->fetching);
  // Checked after the lock is won, so a caller that waited finds the result just stored. With
  // `fresh` set it still waits its turn, but then fetches again.
  if (!fresh && still_fresh(*kept, std::chrono::steady_clock::now())) return *kept->result;
  kept->result = discover(issuer_url);
  // Taken after the fetch: discover() can spend two requests of 15 s each, and counting from its
  // start could use up a failure's 30 s before anyone reads it.
  kept->fetched_at = std::chrono::steady_clock::now();
  // The copy is made while the lock is still held, so a later fetch cannot change it under the
  // caller.
  return *kept->result;
}

}  // namespace

std::expected<Provider, std::string> discover_cached(std::string_view issuer_url) {
  return discover_kept(issuer_url, false);
}

std::expected<Provider, std::string> discover_fresh(std::string_view issuer_url) {
  return discover_kept(issuer_url, true);
}

// A URL that cannot be parsed is refused. Plain http needs both a loopback host and the test
// switch; neither is enough alone.
bool is_allowed_url(std::string_view url) {
  auto parts = core::url_target(url);
  if (!parts) return false;
  if (parts->scheme == "https") return true;
  return parts->scheme == "http" && is_loopback_host(parts->host) && test_urls_allowed();
}

std::expected<Provider, std::string> discover(std::string_view issuer_url) {
  // is_allowed_url() would refuse this as well; the separate test gives an unparsable URL its own
  // reason.
  if (!core::url_target(issuer_url)) return Failure("Invalid issuer URL: not an absolute URL");
  if (!is_allowed_url(issuer_url)) return Failure("Invalid issuer URL: only https addresses are used");
  const std::string base = without_trailing_slashes(issuer_url);
  auto document = get_json(base + "/.well-known/openid-configuration");
  if (!document) return Failure("OIDC discovery error: " + document.error());
  Provider provider;
  provider.issuer = text_of((*document)["issuer"]);
  provider.authorization_endpoint = text_of((*document)["authorization_endpoint"]);
  provider.token_endpoint = text_of((*document)["token_endpoint"]);
  const std::string jwks_uri = text_of((*document)["jwks_uri"]);
  // text_of() made missing and non-string members empty, so this one test catches both.
  if (provider.issuer.empty() || provider.authorization_endpoint.empty() || provider.token_endpoint.empty() ||
      jwks_uri.empty()) {
    return Failure("OIDC discovery error: the configuration document lacks issuer, endpoints or jwks_uri");
  }
  // Slashes are dropped for this comparison alone. `provider.issuer` keeps the document's exact
  // spelling, because validate_id_token() compares `iss` with it character by character.
  if (without_trailing_slashes(provider.issuer) != base) {
    return Failure("OIDC discovery error: the configuration document names the issuer '" + provider.issuer +
                   "', not '" + std::string(issuer_url) + "'");
  }
  auto keys = get_json(jwks_uri);
  if (!keys) return Failure("OIDC discovery error: " + keys.error());
  provider.keys = (*keys)["keys"];
  // An empty array passes; validate_id_token() then finds no key and refuses the token.
  if (provider.keys.kind() != core::Json::Kind::Array) return Failure("OIDC discovery error: the key set has no keys");
  return provider;
}

std::string authorization_url(const Provider& provider, std::string_view client_id, std::string_view redirect_uri,
                              std::string_view code_challenge, std::string_view scope, std::string_view state,
                              std::string_view nonce) {
  std::string url = provider.authorization_endpoint;
  // An endpoint may already carry a query: one ending in "?tenant=a" is continued with '&', one
  // without a query gets '?'.
  url.push_back(url.find('?') == std::string::npos ? '?' : '&');
  // Each value is percent-encoded, so a '?' or '&' inside redirect_uri stays part of that
  // parameter.
  url += "response_type=code&client_id=" + core::percent_encode(client_id) + "&redirect_uri=" + core::percent_encode(redirect_uri) +
         "&code_challenge=" + core::percent_encode(code_challenge) + "&code_challenge_method=S256&scope=" + core::percent_encode(scope) +
         "&state=" + core::percent_encode(state) + "&nonce=" + core::percent_encode(nonce);
  return url;
}

// Sends the client's id and secret as Basic credentials and the code with its verifier in the
// form. It calls request() directly, since get_json() sends no form and drops the body of other
// statuses, while an OAuth error normally arrives as a 400 with JSON.
std::expected<core::Json, std::string> exchange_code(const Provider& provider, std::string_view client_id,
                                                     std::string_view client_secret, std::string_view code,
                                                     std::string_view code_verifier, std::string_view redirect_uri) {
  const std::string form = "grant_type=authorization_code&code=" + core::percent_encode(code) +
                           "&code_verifier=" + core::percent_encode(code_verifier) + "&redirect_uri=" + core::percent_encode(redirect_uri);
  std::string credentials(client_id);
  credentials.push_back(':');
  credentials.append(client_secret);
  const std::vector<std::string> headers = {"Accept: application/json",
                                            "Content-Type: application/x-www-form-urlencoded",
                                            "Authorization: Basic " + core::base64_encode(credentials)};
  // This plain copy of the secret is no longer needed once the header is encoded.
  core::wipe(credentials);
  auto reply = request(provider.token_endpoint, form, headers);
  if (!reply) return Failure(reply.error());
  auto json = core::Json::parse(reply->body, kReplyBytesMax);
  // The fixed text repeats nothing of the reply, which may contain tokens.
  if (!json || json->kind() != core::Json::Kind::Object) return Failure("the token endpoint's reply is no JSON object");
  if ((*json)["error"].kind() != core::Json::Kind::Null) {
    return Failure("the provider answered the error " + text_of((*json)["error"]));
  }
  // `id_token` is not looked at here; its checks are in validate_id_token().
  if ((*json)["access_token"].as_string() == nullptr || (*json)["token_type"].as_string() == nullptr) {
    return Failure("the token endpoint's reply is no token response");
  }
  return std::move(*json);
}

// Splits and decodes the token, picks the key, verifies the signature and then goes through the
// claims. The first check that fails ends it, and the claims are handed out after the last one
// passes.
std::expected<core::Json, std::string> validate_id_token(const Provider& provider, std::string_view id_token,
                                                         std::string_view client_id, std::string_view nonce,
                                                         std::int64_t now_seconds) {
  const auto first = id_token.find('.');
  // The missing-dot case is carried over, because npos + 1 wraps to 0 and would restart the search
  // at the beginning. For "h.p.s" the dots are at 1 and 3; a further dot means it is not a
  // three-part token.
  const auto second = first == std::string_view::npos ? first : id_token.find('.', first + 1);
  if (second == std::string_view::npos || id_token.find('.', second + 1) != std::string_view::npos) {
    return Failure("the ID token is no signed JWT");
  }
  auto header_bytes = core::base64url_decode(id_token.substr(0, first));
  auto claim_bytes = core::base64url_decode(id_token.substr(first + 1, second - first - 1));
  auto signature = core::base64url_decode(id_token.substr(second + 1));
  if (!header_bytes || !claim_bytes || !signature) return Failure("the ID token is not base64url");
  auto header = core::Json::parse(std::string_view(reinterpret_cast<const char*>(header_bytes->data()), header_bytes->size()), 64 * 1024);
  auto claims = core::Json::parse(std::string_view(reinterpret_cast<const char*>(claim_bytes->data()), claim_bytes->size()), 256 * 1024);
  if (!header || !claims || claims->kind() != core::Json::Kind::Object) return Failure("the ID token is no JSON");

  // The algorithm is pinned to the asymmetric ones: "none" and HMAC (keyed by the client secret
  // or, worse, by a public key taken as a secret) are refused outright.
  const std::string alg = text_of((*header)["alg"]);
  if (alg != "RS256" && alg != "RS384" && alg != "RS512" && alg != "ES256") {
    return Failure("the ID token's algorithm '" + alg + "' is not accepted");
  }
  const core::Json* key = nullptr;
  const std::string kid = text_of((*header)["kid"]);
  // A lone key is tried whatever `kid` says, as the signature still decides. Among several, the
  // token must name its key; one without `kid` matches nothing.
  if (provider.keys.size() == 1) {
    key = &provider.keys[0];
  } else {
    for (std::size_t i = 0; i < provider.keys.size(); ++i) {
      if (!kid.empty() && text_of(provider.keys[i]["kid"]) == kid) key = &provider.keys[i];
    }
  }
  if (key == nullptr) return Failure("no key of the provider matches the ID token");
  // The signature covers the encoded text as received, up to but without the second dot ("h.p" of
  // "h.p.s"), not the decoded JSON.
  if (!verify_signature(*key, alg, id_token.substr(0, second), *signature)) {
    return Failure("the ID token's signature does not verify");
  }

  if (text_of((*claims)["iss"]) != provider.issuer) return Failure("the ID token's issuer is not the provider's");
  // `aud` may be one string or an array; both are reduced to a count and whether this client is
  // among them. Any other kind leaves `ours` false.
  const core::Json& aud = (*claims)["aud"];
  std::size_t audiences = 0;
  bool ours = false;
  if (aud.kind() == core::Json::Kind::Array) {
    audiences = aud.size();
    for (std::size_t i = 0; i < aud.size(); ++i) ours = ours || text_of(aud[i]) == client_id;
  } else if (aud.as_string()) {
    audiences = 1;
    ours = *aud.as_string() == client_id;
  }
  if (!ours) return Failure("the ID token is not meant for this client");
  const core::Json& azp = (*claims)["azp"];
  // With the audiences "a" and "b", client "a" needs an `azp` of "a". With one audience `azp` may
  // be absent, but if present it must still match; a non-string reads as empty and fails.
  if (audiences > 1 && azp.kind() == core::Json::Kind::Null) return Failure("the ID token has several audiences and no azp");
  if (azp.kind() != core::Json::Kind::Null && text_of(azp) != client_id) return Failure("the ID token's azp is another client");
  const auto exp = (*claims)["exp"].as_int64();
  // There is no leeway for clock differences: an `exp` of 1000 passes at 999 and fails at 1000. A
  // missing or non-integer value fails too.
  if (!exp || *exp <= now_seconds) return Failure("the ID token has expired");
  // A missing claim reads as empty and would equal an empty expected nonce, so an empty one is
  // refused separately.
  if (text_of((*claims)["nonce"]) != nonce || nonce.empty()) return Failure("the ID token's nonce does not match");
  if (text_of((*claims)["sub"]).empty()) return Failure("the ID token has no subject");
  return std::move(*claims);
}

}  // namespace auth::oidc
