// Single sign-on by OpenID Connect (authorization code with PKCE): the provider list and its
// administration, the redirect to the provider, and the callback that opens a session.
//
// What keeps a sign-in from being forged or replayed:
// - each login sends a nonce and keeps it with its PKCE verifier; the ID token must carry it;
// - the state is bound to an HttpOnly, SameSite=Lax cookie set on the redirect, so a callback link
//   made by someone else (with their code and state) does not sign the victim in;
// - the redirect URI can only name this server's callback path;
// - pending logins expire after 10 minutes, are taken once, and are capped in number;
// - links are keyed by provider id, issuer and subject, so re-pointing a provider id at another
//   issuer finds none of the old links;
// - a user that single sign-on creates reaches no company until an administrator links it.
#include <chrono>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "auth/handlers.hpp"
#include "auth/oidc.hpp"
#include "auth/requests.hpp"
#include "auth/routes.hpp"
#include "auth/sessions.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/seal.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "http/audit.hpp"
#include "http/auth.hpp"
#include "http/company.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"

namespace auth {

namespace {

constexpr std::string_view kSettingsPermission = "admin.settings";
constexpr std::string_view kKeepSecret = "__KEEP__";
constexpr std::string_view kCallbackPath = "/api/v1/oauth/callback";
constexpr std::string_view kStateCookie = "qv_oauth_state";
constexpr auto kPendingLifetime = std::chrono::minutes(10);
constexpr std::size_t kPendingMax = 10'000;

struct OAuthLoginQuery {
  std::string provider;
  std::optional<std::string> redirect_uri;
};
constexpr auto describe(decode::Tag<OAuthLoginQuery>) {
  using R = OAuthLoginQuery;
  return decode::record<R>("OAuthLoginQuery", decode::required("provider", &R::provider),
                           decode::optional("redirect_uri", &R::redirect_uri));
}

struct OAuthCallbackQuery {
  std::string code;
  std::optional<std::string> state;
};
constexpr auto describe(decode::Tag<OAuthCallbackQuery>) {
  using R = OAuthCallbackQuery;
  return decode::record<R>("OAuthCallbackQuery", decode::required("code", &R::code),
                           decode::optional("state", &R::state));
}

struct PendingLogin {
  std::string provider_id;
  std::string redirect_uri;
  std::string code_verifier;
  std::string nonce;
  std::string browser;  // SHA-256 of the cookie value set on the redirect
  std::chrono::steady_clock::time_point made;
};

// Logins between the redirect and the callback, by state. Taken once; expired ones are swept on
// every insert; when full, the login is refused rather than an older one dropped.
class PendingLogins {
 public:
  bool put(const std::string& state, PendingLogin login) {
    std::lock_guard lock(mutex_);
    sweep(login.made);
    if (logins_.size() >= kPendingMax) return false;
    logins_.emplace(state, std::move(login));
    return true;
  }
  std::optional<PendingLogin> take(const std::string& state) {
    std::lock_guard lock(mutex_);
    auto it = logins_.find(state);
    if (it == logins_.end()) return std::nullopt;
    PendingLogin login = std::move(it->second);
    logins_.erase(it);
    if (std::chrono::steady_clock::now() - login.made > kPendingLifetime) return std::nullopt;
    return login;
  }

 private:
  void sweep(std::chrono::steady_clock::time_point now) {
    for (auto it = logins_.begin(); it != logins_.end();) {
      it = now - it->second.made > kPendingLifetime ? logins_.erase(it) : std::next(it);
    }
  }
  std::mutex mutex_;
  std::unordered_map<std::string, PendingLogin> logins_;
};

PendingLogins& pending_logins() {
  static PendingLogins logins;
  return logins;
}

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
  if (auto discovered = oidc::discover(body->issuer_url); !discovered) {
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

// The callback address the provider sends the browser back to: only this server's callback path.
core::Result<std::string> redirect_uri_of(const http::AppState& state, const http::Request& request,
                                          const std::optional<std::string>& asked) {
  std::string uri;
  if (asked) {
    uri = *asked;
  } else {
    std::string base = storage::get_setting(*state.pool, "default", "public_base_url", "");
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) base = "http://" + std::string(request.header("host").value_or("localhost"));
    uri = base + std::string(kCallbackPath);
  }
  const bool http_scheme = uri.starts_with("https://") || uri.starts_with("http://");
  const auto authority_start = uri.find("://");
  const auto path_start = authority_start == std::string::npos ? std::string::npos : uri.find('/', authority_start + 3);
  if (!http_scheme || path_start == std::string::npos || std::string_view(uri).substr(path_start) != kCallbackPath) {
    return core::fail(core::DomainError::auth_failed("OIDC client error: Invalid redirect URI: only " +
                                                     std::string(kCallbackPath) + " of this server"));
  }
  return uri;
}

core::Result<http::Response> oauth_login(const http::AppState& state, http::Request& request) {
  auto query = decode::decode_query<OAuthLoginQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  auto provider = TRY(enabled_provider(*state.pool, query->provider));
  if (!provider) return core::fail(core::DomainError::not_found("OAuth provider", query->provider));
  const std::string redirect_uri = TRY(redirect_uri_of(state, request, query->redirect_uri));
  auto discovered = oidc::discover(provider->issuer_url);
  if (!discovered) return core::fail(core::DomainError::auth_failed("OIDC client error: " + discovered.error()));

  const std::string verifier = core::base64url_encode(std::span<const std::uint8_t>(TRY(core::random_bytes(32))));
  const auto challenge_digest = core::sha256(verifier);
  const std::string challenge = core::base64url_encode(challenge_digest);
  const std::string nonce = core::base64url_encode(std::span<const std::uint8_t>(TRY(core::random_bytes(32))));
  const std::string browser = core::base64url_encode(std::span<const std::uint8_t>(TRY(core::random_bytes(32))));
  const std::string state_text = provider->id + "|" + TRY(core::new_uuid_v4());
  if (!pending_logins().put(state_text, {provider->id, redirect_uri, verifier, nonce, core::sha256_hex(browser),
                                         std::chrono::steady_clock::now()})) {
    return core::fail(core::DomainError::rate_limited("error.auth.rate_limited"));
  }
  http::Response reply = http::Response::empty(307);
  reply.headers.set("location", oidc::authorization_url(*discovered, provider->client_id, redirect_uri, challenge,
                                                        normalised_scope(provider->scopes), state_text, nonce));
  reply.headers.set("set-cookie", fmt::format("{}={}; Path={}; Max-Age=600; HttpOnly; SameSite=Lax", kStateCookie,
                                              browser, kCallbackPath));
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
  auto pending = pending_logins().take(*query->state);
  if (!pending) return invalid_state();
  const auto browser = cookie_value(request, kStateCookie);
  if (!browser || !core::constant_time_equals(core::sha256_hex(*browser), pending->browser)) return invalid_state();
  auto provider = TRY(enabled_provider(pool, pending->provider_id));
  if (!provider) return invalid_state();
  auto discovered = oidc::discover(provider->issuer_url);
  if (!discovered) return core::fail(core::DomainError::auth_failed("OIDC client error: " + discovered.error()));

  auto tokens = oidc::exchange_code(*discovered, provider->client_id, provider->client_secret, query->code,
                                    pending->code_verifier, pending->redirect_uri);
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
    user_id = TRY(core::new_uuid_v4());
    const std::string hash = TRY(core::hash_password(TRY(core::new_uuid_v4())));
    // The account and its link appear together; it reaches no company until an administrator
    // sets its companies.
    TRY(pool.transaction([&](storage::Connection& connection) -> core::Result<void> {
      TRY(connection.execute(
          "INSERT INTO users (id, username, password_hash, display_name, role, access_pending) "
          "VALUES (?1, ?2, ?3, ?4, ?5, 1)",
          user_id, email ? *email : subject, hash, display_name, provider->default_role));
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
