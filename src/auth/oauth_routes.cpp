// Single sign-on by OpenID Connect (authorization code with PKCE): the provider list and its
// administration, the redirect to the provider, and the callback that opens a session.
//
// What keeps a sign-in from being forged or replayed:
// - each login sends a nonce and keeps it with its PKCE verifier; the ID token must carry it;
// - what a login leaves for its callback (state, provider, redirect URI, verifier, nonce, expiry)
//   travels sealed in an HttpOnly, SameSite=Lax cookie set on the redirect, so a callback link made
//   by someone else (with their code and state) does not sign the victim in, and the server keeps
//   nothing per anonymous visitor: a flood of logins cannot crowd out anyone else's;
// - a state is taken once: the callback remembers it until the login would have expired;
// - the redirect URI can only be this server's own callback address;
// - the provider's discovery is kept for minutes, so visitors do not make the server fetch it;
// - links are keyed by provider id, issuer and subject, so re-pointing a provider id at another
//   issuer finds none of the old links;
// - a user that single sign-on creates reaches no company until an administrator links it.
//
// What keeps anonymous callbacks from making the server call the provider without end: each
// callback that reaches the token exchange (which sends the client secret and holds a worker
// until the provider answers) counts on the login limiter by the visitor's address, as a password
// does, and a sign-in that succeeds clears the count; at most four exchanges per provider run at
// once.
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "auth/handlers.hpp"
#include "auth/oidc.hpp"
#include "auth/password_check.hpp"
#include "auth/requests.hpp"
#include "auth/routes.hpp"
#include "auth/sessions.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/seal.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "http/audit.hpp"
#include "http/auth.hpp"
#include "http/company.hpp"
#include "http/rate_limiter.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"

namespace auth {

namespace {

constexpr std::string_view kSettingsPermission = "admin.settings";
constexpr std::string_view kKeepSecret = "__KEEP__";
constexpr std::string_view kCallbackPath = "/api/v1/oauth/callback";
constexpr std::string_view kStateCookie = "qv_oauth_state";
constexpr std::int64_t kPendingLifetimeSeconds = 600;
constexpr std::string_view kPendingContext = "oauth_login";
// States taken by callbacks, remembered until their logins would have expired. Only callbacks that
// bring a sealed cookie of this server add to it; beyond the bound the oldest is forgotten, which
// at worst lets a state be used again by whoever holds both its cookie and an unused code.
constexpr std::size_t kTakenStatesMax = 10'000;
// Token exchanges under way with one provider. Each may hold a worker up to the client's time-out
// against a slow provider, so a few of them must never take the whole pool.
constexpr int kExchangesPerProviderMax = 4;

// What a login leaves for its callback, sealed into the state cookie.
struct PendingLogin {
  std::string state;
  std::string provider_id;
  std::string redirect_uri;
  std::string code_verifier;
  std::string nonce;
  std::int64_t expires_at = 0;  // Unix seconds
};

core::Result<std::string> seal_pending(storage::Pool& pool, const PendingLogin& login) {
  const auto& key = pool.seal_key();
  if (!key) return core::fail(core::DomainError::internal("no master key to seal the sign-in state"));
  const core::Json fields = core::Json::object({{"state", login.state},
                                                {"provider", login.provider_id},
                                                {"redirect_uri", login.redirect_uri},
                                                {"verifier", login.code_verifier},
                                                {"nonce", login.nonce},
                                                {"expires_at", login.expires_at}});
  return core::seal(*key, fields.dump(), kPendingContext);
}

// The login sealed in the cookie, when it opens, is whole and has not expired.
std::optional<PendingLogin> open_pending(storage::Pool& pool, std::string_view sealed) {
  const auto& key = pool.seal_key();
  if (!key || !core::is_sealed(sealed)) return std::nullopt;
  auto text = core::open_sealed(*key, sealed, kPendingContext);
  if (!text) return std::nullopt;
  auto fields = core::Json::parse(*text, 16 * 1024);
  if (!fields || !fields->is_object()) return std::nullopt;
  PendingLogin login;
  for (auto [member, name] : {std::pair{&login.state, "state"}, std::pair{&login.provider_id, "provider"},
                              std::pair{&login.redirect_uri, "redirect_uri"}, std::pair{&login.code_verifier, "verifier"},
                              std::pair{&login.nonce, "nonce"}}) {
    const std::string* value = (*fields)[name].as_string();
    if (value == nullptr) return std::nullopt;
    *member = *value;
  }
  const auto expires_at = (*fields)["expires_at"].as_int64();
  if (!expires_at || *expires_at <= core::now().unix_seconds()) return std::nullopt;
  login.expires_at = *expires_at;
  return login;
}

// States already taken, so that each is good for one callback.
class TakenStates {
 public:
  // False when the state was taken before.
  bool take(const std::string& state, std::int64_t expires_at, std::int64_t now) {
    std::lock_guard lock(mutex_);
    while (!order_.empty() && (order_.size() >= kTakenStatesMax || taken_[order_.front()] <= now)) {
      taken_.erase(order_.front());
      order_.pop_front();
    }
    if (!taken_.emplace(state, expires_at).second) return false;
    order_.push_back(state);
    return true;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::int64_t> taken_;
  std::deque<std::string> order_;  // oldest first
};

TakenStates& taken_states() {
  static TakenStates states;
  return states;
}

// The token exchanges under way, per provider. An entry lives while an exchange of its provider
// runs, so there are never more entries than providers.
class ExchangeSlots {
 public:
  // False when the provider already has kExchangesPerProviderMax exchanges under way.
  bool try_take(const std::string& provider_id) {
    std::lock_guard lock(mutex_);
    int& running = running_[provider_id];
    if (running >= kExchangesPerProviderMax) return false;
    ++running;
    return true;
  }
  void give_back(const std::string& provider_id) {
    std::lock_guard lock(mutex_);
    auto it = running_.find(provider_id);
    if (it != running_.end() && --it->second <= 0) running_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, int> running_;
};

ExchangeSlots& exchange_slots() {
  static ExchangeSlots slots;
  return slots;
}

// A slot taken from exchange_slots(), given back when it goes out of scope.
class ExchangeSlot {
 public:
  explicit ExchangeSlot(std::string provider_id) : provider_id_(std::move(provider_id)) {}
  ~ExchangeSlot() { exchange_slots().give_back(provider_id_); }
  ExchangeSlot(const ExchangeSlot&) = delete;
  ExchangeSlot& operator=(const ExchangeSlot&) = delete;

 private:
  std::string provider_id_;
};

std::string secret_context(std::string_view provider_id) { return fmt::format("oauth_provider:{}:client_secret", provider_id); }

struct ProviderRow {
  std::string id;
  std::string issuer_url;
  std::string client_id;
  std::string client_secret;  // clear
  std::string scopes;
  bool auto_create_users = false;
  std::string default_role;
};

core::Result<std::optional<ProviderRow>> enabled_provider(storage::Pool& pool, std::string_view id) {
  auto row = TRY(pool.with_connection([&](storage::Connection& connection) -> core::Result<std::optional<ProviderRow>> {
    auto statement = TRY(connection.prepare(
        "SELECT id, issuer_url, client_id, client_secret, scopes, auto_create_users, default_role "
        "FROM oauth_providers WHERE id = ?1 AND enabled = 1"));
    statement.bind_all(id);
    if (!TRY(statement.step())) return std::optional<ProviderRow>{};
    ProviderRow found;
    found.id = statement.text_at(0);
    found.issuer_url = statement.text_at(1);
    found.client_id = statement.text_at(2);
    found.client_secret = statement.text_at(3);
    found.scopes = statement.text_at(4);
    found.auto_create_users = statement.int64_at(5) != 0;
    found.default_role = statement.text_at(6);
    return std::optional<ProviderRow>{std::move(found)};
  }));
  if (row && core::is_sealed(row->client_secret)) {
    const auto& key = pool.seal_key();
    if (!key) return core::fail(core::DomainError::internal("no master key to open the client secret"));
    row->client_secret = TRY(core::open_sealed(*key, row->client_secret, secret_context(row->id)));
  }
  return row;
}

// ---- administration ----------------------------------------------------------------------------

core::Result<http::Response> list_providers(const http::AppState& state, http::Request&) {
  core::Json items = core::Json::array();
  TRY(state.pool->with_connection([&](storage::Connection& connection) -> core::Result<void> {
    auto statement = TRY(connection.prepare(
        "SELECT id, name, enabled, issuer_url, client_id, scopes, auto_create_users, default_role "
        "FROM oauth_providers ORDER BY name LIMIT 1000"));
    while (TRY(statement.step())) {
      items.push(core::Json::object({
          {"id", statement.text_at(0)},
          {"name", statement.text_at(1)},
          {"enabled", statement.int64_at(2) != 0},
          {"issuer_url", statement.text_at(3)},
          {"client_id", statement.text_at(4)},
          {"scopes", statement.text_at(5)},
          {"auto_create_users", statement.int64_at(6) != 0},
          {"default_role", statement.text_at(7)},
      }));
    }
    return {};
  }));
  return http::Response::json(core::Json::object({{"items", std::move(items)}}));
}

core::Result<http::Response> save_provider(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<SaveProviderBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  storage::Pool& pool = *state.pool;
  std::string stored_secret;
  if (body->client_secret == kKeepSecret) {
    // The stored secret stays only with the issuer and client it was given for: it must not
    // follow the provider to another token endpoint.
    struct Kept {
      std::string secret, issuer_url, client_id;
    };
    auto kept = TRY(pool.with_connection([&](storage::Connection& connection) -> core::Result<std::optional<Kept>> {
      auto statement = TRY(connection.prepare("SELECT client_secret, issuer_url, client_id FROM oauth_providers WHERE id = ?1"));
      statement.bind_all(body->id);
      if (!TRY(statement.step())) return std::optional<Kept>{};
      return std::optional<Kept>{Kept{statement.text_at(0), statement.text_at(1), statement.text_at(2)}};
    }));
    if (!kept || kept->issuer_url != body->issuer_url || kept->client_id != body->client_id) {
      return core::fail(core::DomainError::validation("error.oauth.provider_needs_secret"));
    }
    stored_secret = kept->secret;
    if (!core::is_sealed(stored_secret)) {
      const auto& key = pool.seal_key();
      if (!key) return core::fail(core::DomainError::internal("no master key to protect the client secret"));
      stored_secret = TRY(core::seal(*key, stored_secret, secret_context(body->id)));
    }
  } else {
    const auto& key = pool.seal_key();
    if (!key) return core::fail(core::DomainError::internal("no master key to protect the client secret"));
    stored_secret = TRY(core::seal(*key, body->client_secret, secret_context(body->id)));
  }
  if (auto discovered = oidc::discover_fresh(body->issuer_url); !discovered) {
    return core::fail(core::DomainError::validation(
        fmt::format("OIDC discovery failed for '{}': {}. Check the issuer URL.", body->issuer_url, discovered.error())));
  }
  TRY(pool.write([&](storage::Connection& connection) -> core::Result<void> {
    TRY(connection.execute(
        "INSERT OR REPLACE INTO oauth_providers (id, name, enabled, issuer_url, client_id, client_secret, scopes, "
        "auto_create_users, default_role) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        body->id, body->name, body->enabled ? 1 : 0, body->issuer_url, body->client_id, stored_secret,
        body->scopes.value_or("openid email profile"), body->auto_create_users.value_or(false) ? 1 : 0,
        body->default_role.value_or("Boekhouder")));
    return {};
  }));
  return http::Response::json(core::Json::object({{"status", "saved"}, {"id", body->id}}));
}

core::Result<http::Response> delete_provider(const http::AppState& state, http::Request& request) {
  auto query = decode::decode_query<decode::IdOnlyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string id = query->id.value_or("");
  const auto removed = TRY(state.pool->write([&](storage::Connection& connection) {
    return connection.execute("DELETE FROM oauth_providers WHERE id = ?1", id);
  }));
  if (removed == 0) return core::fail(core::DomainError::not_found("OAuthProvider", id));
  return http::Response::json(core::Json::object({{"status", "deleted"}}));
}

// ---- sign-in -----------------------------------------------------------------------------------

// The provider's scope words joined by single blanks, "openid" put first when it is missing.
std::string normalised_scope(std::string_view scopes) {
  std::string joined;
  for (auto word : core::split_unicode_whitespace(scopes)) {
    if (word.empty()) continue;
    if (!joined.empty()) joined.push_back(' ');
    joined += word;
  }
  if (joined.find("openid") != std::string::npos) return joined;
  return "openid " + joined;
}

// A Host header that can stand as the authority of an address: a host name, an IPv4 address or
// a bracketed IPv6 address, with an optional port, and nothing else.
bool is_plain_authority(std::string_view host) {
  if (host.empty() || host.size() > 255) return false;
  for (const char c : host) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == ':' || c == '[' || c == ']';
    if (!plain) return false;
  }
  return true;
}

// This server's own callback address: `public_base_url` when it is set (the address users reach
// through a proxy), else the scheme and Host the request arrived with.
core::Result<std::string> own_callback_address(const http::AppState& state, const http::Request& request) {
  std::string base = storage::get_setting(*state.pool, "default", "public_base_url", "");
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) {
    const std::string_view host = core::trim(request.header("host").value_or(""));
    if (!is_plain_authority(host)) {
      return core::fail(core::DomainError::auth_failed("OIDC client error: Invalid redirect URI: the request names no host"));
    }
    // This server speaks plain HTTP; behind a TLS proxy, public_base_url names the https address.
    base = "http://" + std::string(host);
  }
  return base + std::string(kCallbackPath);
}

// The callback address the provider sends the browser back to: this server's own, and no other.
// The provider would hand the code to whatever address the login named.
core::Result<std::string> redirect_uri_of(const http::AppState& state, const http::Request& request,
                                          const std::optional<std::string>& asked) {
  std::string own = TRY(own_callback_address(state, request));
  if (asked && *asked != own) {
    return core::fail(core::DomainError::auth_failed("OIDC client error: Invalid redirect URI: only " + own));
  }
  return own;
}

core::Result<http::Response> oauth_login(const http::AppState& state, http::Request& request) {
  auto query = decode::decode_query<OAuthLoginQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  auto provider = TRY(enabled_provider(*state.pool, query->provider));
  if (!provider) return core::fail(core::DomainError::not_found("OAuth provider", query->provider));
  const std::string redirect_uri = TRY(redirect_uri_of(state, request, query->redirect_uri));
  auto discovered = oidc::discover_cached(provider->issuer_url);
  if (!discovered) return core::fail(core::DomainError::auth_failed("OIDC client error: " + discovered.error()));

  PendingLogin pending;
  pending.provider_id = provider->id;
  pending.redirect_uri = redirect_uri;
  pending.code_verifier = core::base64url_encode(std::span<const std::uint8_t>(TRY(core::random_bytes(32))));
  pending.nonce = core::base64url_encode(std::span<const std::uint8_t>(TRY(core::random_bytes(32))));
  pending.state = provider->id + "|" + TRY(core::new_uuid_v4());
  pending.expires_at = core::now().unix_seconds() + kPendingLifetimeSeconds;
  const std::string challenge = core::base64url_encode(core::sha256(pending.code_verifier));
  const std::string cookie = TRY(seal_pending(*state.pool, pending));

  http::Response reply = http::Response::empty(307);
  reply.headers.set("location", oidc::authorization_url(*discovered, provider->client_id, redirect_uri, challenge,
                                                        normalised_scope(provider->scopes), pending.state,
                                                        pending.nonce));
  reply.headers.set("set-cookie", fmt::format("{}={}; Path={}; Max-Age={}; HttpOnly; SameSite=Lax", kStateCookie,
                                              cookie, kCallbackPath, kPendingLifetimeSeconds));
  reply.headers.set("cache-control", "no-store");
  return reply;
}

std::optional<std::string> cookie_value(const http::Request& request, std::string_view name) {
  for (const auto& field : request.headers.fields()) {
    if (!http::iequals(field.name, "cookie")) continue;
    for (auto piece : core::split(field.value, ';')) {
      piece = core::trim(piece);
      if (piece.size() > name.size() && piece.starts_with(name) && piece[name.size()] == '=') {
        return std::string(piece.substr(name.size() + 1));
      }
    }
  }
  return std::nullopt;
}

// The user object as a single-quoted JavaScript string inside a script element: backslash and
// quote escaped, and <, >, &, U+2028 and U+2029 written as \u escapes, so no value can end the
// string or the script.
std::string script_string(std::string_view json) {
  std::string out;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '\\') out += "\\\\";
    else if (c == '\'') out += "\\'";
    else if (c == '<') out += "\\u003C";
    else if (c == '>') out += "\\u003E";
    else if (c == '&') out += "\\u0026";
    else if (json.substr(i, 3) == "\xE2\x80\xA8") {
      out += "\\u2028";
      i += 2;
    } else if (json.substr(i, 3) == "\xE2\x80\xA9") {
      out += "\\u2029";
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

core::Result<http::Response> oauth_callback(const http::AppState& state, http::Request& request) {
  auto query = decode::decode_query<OAuthCallbackQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  storage::Pool& pool = *state.pool;
  const auto invalid_state = [] { return core::fail(core::DomainError::auth_failed("Invalid OAuth provider in state")); };
  if (!query->state) return invalid_state();
  const auto cookie = cookie_value(request, kStateCookie);
  if (!cookie) return invalid_state();
  auto pending = open_pending(pool, *cookie);
  if (!pending || pending->state != *query->state) return invalid_state();

  // From here on the callback asks the provider. A visitor whose address is limited, or who would
  // be one exchange too many with the provider, is refused before anything goes out, and keeps
  // its state for a later try.
  http::RateLimiter& limiter = *state.login_limiter;
  const std::string address = client_ip(state, request);
  const std::string address_key = http::address_key(address);
  if (limiter.is_rate_limited(address_key)) return rate_limited_refusal(state, address, "");
  if (!exchange_slots().try_take(pending->provider_id)) {
    core::log::warn("Sign-in callback from {} refused: {} token exchanges with provider {} under way", address,
                    kExchangesPerProviderMax, pending->provider_id);
    // A slot frees as soon as one of the exchanges under way has its answer.
    return core::fail(core::DomainError::rate_limited("error.auth.rate_limited").with_retry_after(1));
  }
  std::optional<ExchangeSlot> slot;
  slot.emplace(pending->provider_id);
  // Reserved before the exchange as a password check is: the provider's answer takes a while, and
  // concurrent callbacks must not all pass the check before any of them has counted.
  const auto reserved_at = limiter.reserve({std::string_view(address_key)});
  if (!reserved_at) return rate_limited_refusal(state, address, "");
  if (!taken_states().take(pending->state, pending->expires_at, core::now().unix_seconds())) return invalid_state();
  auto provider = TRY(enabled_provider(pool, pending->provider_id));
  if (!provider) return invalid_state();
  auto discovered = oidc::discover_cached(provider->issuer_url);
  if (!discovered) return core::fail(core::DomainError::auth_failed("OIDC client error: " + discovered.error()));

  auto tokens = oidc::exchange_code(*discovered, provider->client_id, provider->client_secret, query->code,
                                    pending->code_verifier, pending->redirect_uri);
  slot.reset();
  if (!tokens) return core::fail(core::DomainError::auth_failed("Token exchange failed: " + tokens.error()));
  const std::string* id_token = (*tokens)["id_token"].as_string();
  if (id_token == nullptr) return core::fail(core::DomainError::auth_failed("No ID token in response"));
  auto claims = oidc::validate_id_token(*discovered, *id_token, provider->client_id, pending->nonce,
                                        core::now().unix_seconds());
  if (!claims) return core::fail(core::DomainError::auth_failed("Token exchange failed: " + claims.error()));

  const std::string subject = *(*claims)["sub"].as_string();
  const std::string* email = (*claims)["email"].as_string();
  std::string display_name = subject;
  if (const std::string* name = (*claims)["name"].as_string()) display_name = *name;
  else if (const std::string* preferred = (*claims)["preferred_username"].as_string()) display_name = *preferred;
  const std::string issuer = discovered->issuer;

  auto linked = TRY(pool.with_connection([&](storage::Connection& connection) {
    return connection.query_text(
        "SELECT user_id FROM oauth_user_links WHERE provider_id = ?1 AND issuer = ?2 AND subject = ?3", provider->id,
        issuer, subject);
  }));
  std::string user_id;
  if (linked) {
    user_id = *linked;
  } else {
    if (!provider->auto_create_users) {
      return core::fail(core::DomainError::auth_failed(fmt::format(
          "No local account linked to this SSO account ({}). Ask the administrator to link your account.", subject)));
    }
    // The new account's name: the address, or the provider's id for the account when there is no
    // address or it is longer than a user name may be.
    const std::string username = email && email->size() <= kUserNameBytesMax ? *email : subject;
    if (username.size() > kUserNameBytesMax) {
      return core::fail(core::DomainError::auth_failed(
          fmt::format("The SSO account's id is longer than a user name may be ({} bytes)", kUserNameBytesMax)));
    }
    user_id = TRY(core::new_uuid_v4());
    const std::string hash = TRY(core::hash_password(TRY(core::new_uuid_v4())));
    // The account and its link appear together; it reaches no company until an administrator
    // sets its companies.
    TRY(pool.transaction([&](storage::Connection& connection) -> core::Result<void> {
      // A local account of that name is not this provider's to take over or to double.
      if (TRY(connection.query_int("SELECT 1 FROM users WHERE username = ?1", username))) {
        return core::fail(core::DomainError::already_exists("User", username));
      }
      TRY(connection.execute(
          "INSERT INTO users (id, username, password_hash, display_name, role, access_pending) "
          "VALUES (?1, ?2, ?3, ?4, ?5, 1)",
          user_id, username, hash, display_name, provider->default_role));
      TRY(connection.execute(
          "INSERT INTO oauth_user_links (provider_id, subject, user_id, email, issuer) VALUES (?1, ?2, ?3, ?4, ?5)",
          provider->id, subject, user_id, email ? std::optional<std::string>(*email) : std::nullopt, issuer));
      return {};
    }));
    http::write_audit_log(pool, "system", "oauth_create", "user", user_id,
                          fmt::format("Auto-created via {}: {}", provider->id, display_name));
  }

  const auto active = TRY(pool.with_connection([&](storage::Connection& connection) {
    return connection.query_int("SELECT active FROM users WHERE id = ?1", user_id);
  }));
  if (!active || *active == 0) return core::fail(core::DomainError::auth_failed("error.auth.account_deactivated"));

  const auto session = TRY(open_session(pool, user_id, true));
  struct Names {
    std::string username, display_name;
  };
  const Names names = TRY(pool.with_connection([&](storage::Connection& connection) -> core::Result<Names> {
    auto statement = TRY(connection.prepare("SELECT username, display_name FROM users WHERE id = ?1"));
    statement.bind_all(user_id);
    if (!TRY(statement.step())) return core::fail(core::DomainError::storage("the signed-in user is gone"));
    return Names{statement.text_at(0), statement.text_at(1)};
  }));
  // A sign-in that succeeds gives back its own hit, as a right password does.
  finish_sign_in(state, address, *reserved_at, names.username);
  core::Json companies = core::Json::array();
  for (auto& id : TRY(user_company_ids(pool, user_id))) companies.push(std::move(id));
  core::Json groups = core::Json::array();
  for (auto& name : user_group_names(pool, user_id)) groups.push(std::move(name));
  http::write_audit_log(pool, "system", "oauth_login", "user", user_id, "via " + provider->id);

  const core::Json user = core::Json::object({{"id", user_id},
                                              {"username", names.username},
                                              {"display_name", names.display_name},
                                              {"groups", std::move(groups)},
                                              {"companies", std::move(companies)}});
  std::string page =
      "<!DOCTYPE html><html><head><title>Logging in...</title></head><body><script>localStorage.setItem('sessionId','" +
      session.id + "');localStorage.setItem('currentUser','" + script_string(user.dump()) +
      "');window.location.href='/';</script><p>Logging in... <a href=\"/\">Click here</a> if you are not "
      "redirected.</p></body></html>";
  http::Response reply = http::Response::text(200, std::move(page));
  reply.headers.set("content-type", "text/html; charset=utf-8");
  reply.headers.set("cache-control", "no-store");
  reply.headers.set("set-cookie", fmt::format("{}=; Path={}; Max-Age=0; HttpOnly; SameSite=Lax", kStateCookie, kCallbackPath));
  return reply;
}

}  // namespace

http::Router oauth_router(std::shared_ptr<const http::AppState> state) {
  using Fn = core::Result<http::Response> (*)(const http::AppState&, http::Request&);
  auto bind = [&state](Fn handler) {
    return [state, handler](http::Request& request) { return handler(*state, request); };
  };
  http::Router router;
  using namespace http::rights;
  // The sign-in page lists the providers before anyone is signed in.
  router.get("/providers", open(), bind(list_providers));
  router.post("/providers", global(kSettingsPermission).no_company(), bind(save_provider));
  router.del("/providers/delete", global(kSettingsPermission).no_company(), bind(delete_provider));
  router.get("/login", open(), bind(oauth_login));
  router.get("/callback", open(), bind(oauth_callback));
  return router;
}

}  // namespace auth
