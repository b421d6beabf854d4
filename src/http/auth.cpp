#include "http/auth.hpp"

#include <array>
#include <mutex>
#include <unordered_map>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "http/access.hpp"
#include "http/company.hpp"
#include "storage/db.hpp"

namespace http {

namespace {

constexpr std::string_view kApiPrefix = "/api/v1/";

constexpr std::array<std::string_view, 13> kPublicPaths = {
    "/api/v1/auth/mode",
    "/api/v1/auth/login",
    "/api/v1/auth/setup",
    "/api/v1/auth/totp/login",
    "/api/v1/auth/auto-login",
    "/api/v1/auth/needs-setup",
    "/api/v1/auth/forgot-password",
    "/api/v1/auth/reset-password-token",
    "/api/v1/auth/invite-info",
    "/api/v1/auth/accept-invite",
    "/api/v1/oauth/providers",
    "/api/v1/settings/version",
    "/api/v1/integrations/psd2/callback",
};

struct SessionRow {
  std::string user_id;
  std::string expires_at;
  bool verified = false;
  bool active = false;
  bool may_address = false;  // the user may address the requested company
  bool read_only = false;    // is_read_only_user's answer, read in the same statement
};

// The session with its user and, in the same statement, the facts of the company check and of the
// read-only check, so that an authenticated request costs one round trip to the database before
// its handler runs. The company rule is user_may_address's: a user whose access is still pending
// (made by single sign-on) reaches nothing, Admin in "default" opens every company, a user with
// company links reaches those, a user without any reaches "default" only. The user's groups are
// read once for all three group facts (a bit each), through the index on the member.
constexpr std::int64_t kGlobalAdminBit = 4;
constexpr std::int64_t kReadonlyBit = 2;
constexpr std::int64_t kWritingGroupBit = 1;

core::Result<std::optional<SessionRow>> find_session(storage::Pool& pool, std::string_view session_id,
                                                     std::string_view company) {
  const std::string digest = session_digest(session_id);
  return pool.with_connection([&](storage::Connection& connection) -> core::Result<std::optional<SessionRow>> {
    auto statement = TRY(connection.prepare(
        "SELECT s.user_id, s.expires_at, s.verified, u.active, u.access_pending, "
        "EXISTS (SELECT 1 FROM user_companies WHERE user_id = s.user_id AND company_id = ?2), "
        "EXISTS (SELECT 1 FROM user_companies WHERE user_id = s.user_id), "
        "(SELECT COALESCE(MAX(ug.company_id = 'default' AND g.name = 'Admin'), 0) * 4 "
        "+ COALESCE(MAX(g.name = 'Readonly'), 0) * 2 "
        "+ COALESCE(MAX(g.name = 'Admin' OR g.name = 'Boekhouder' OR g.name = 'Api'), 0) "
        "FROM user_groups ug JOIN groups g ON g.company_id = ug.company_id AND g.id = ug.group_id "
        "WHERE ug.user_id = s.user_id) "
        "FROM sessions s JOIN users u ON s.user_id = u.id WHERE s.id = ?1"));
    statement.bind_all(digest, company);
    if (!TRY(statement.step())) return std::optional<SessionRow>{};
    SessionRow row;
    row.user_id = statement.text_at(0);
    row.expires_at = statement.text_at(1);
    row.verified = statement.int64_at(2) != 0;
    row.active = statement.int64_at(3) != 0;
    const bool access_pending = statement.int64_at(4) != 0;
    const bool linked = statement.int64_at(5) != 0;
    const bool has_links = statement.int64_at(6) != 0;
    const std::int64_t groups = statement.int64_at(7);
    const bool global_admin = (groups & kGlobalAdminBit) != 0;
    row.may_address = !access_pending && (global_admin || (has_links ? linked : company == "default"));
    row.read_only = (groups & kReadonlyBit) != 0 && (groups & kWritingGroupBit) == 0;
    return std::optional<SessionRow>{std::move(row)};
  });
}

// Keys that verified once, by the SHA-256 digest of the token: the next request with the same
// token costs one digest and one indexed read instead of an Argon2 verification (tens of
// milliseconds and 19 MiB each). The read takes the key's and its user's `active` afresh, so a
// revocation or a deactivation works at the next request. The stored hash is part of the entry,
// so an entry can never stand for another row that happens to reuse the id. Bounded: when full,
// an arbitrary entry makes room (it costs its key one more Argon2 run, nothing else).
class VerifiedKeys {
 public:
  static constexpr std::size_t kEntriesMax = 16'384;

  struct Entry {
    std::string id;
    std::string key_hash;
  };

  std::optional<Entry> find(const std::string& digest) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(digest);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void remember(std::string digest, Entry entry) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kEntriesMax && !entries_.contains(digest)) entries_.erase(entries_.begin());
    entries_.insert_or_assign(std::move(digest), std::move(entry));
  }
  void forget(const std::string& digest) {
    std::lock_guard lock(mutex_);
    entries_.erase(digest);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

VerifiedKeys& verified_keys() {
  static VerifiedKeys keys;
  return keys;
}

// The company step shared by sessions: a 403 unless the user may address the company, with the
// two areas where a user manages their own account and picks a company kept open.
int session_company_status(const SessionRow& row, std::string_view path) {
  if (row.may_address) return 0;
  if (path.starts_with("/api/v1/auth/") || path_within(path, "/api/v1/companies")) return 0;
  return 403;
}

}  // namespace

std::string_view session_id_of(const Request& request) {
  auto value = request.header("x-session-id");
  if (!value || !is_visible_header_value(*value)) return {};
  return *value;
}

std::optional<std::string_view> bearer_token_of(const Request& request) {
  auto value = request.header("authorization");
  if (!value || !is_visible_header_value(*value) || !value->starts_with("Bearer ")) return std::nullopt;
  return value->substr(7);
}

std::string session_digest(std::string_view session_id) { return core::sha256_hex(session_id); }

bool is_public_path(std::string_view path) {
  if (!path.starts_with(kApiPrefix)) return true;
  for (auto exact : kPublicPaths) {
    if (path == exact) return true;
  }
  return path_within(path, "/api/v1/oauth/login") || path_within(path, "/api/v1/oauth/callback");
}

bool is_public_request(Method method, std::string_view path) {
  // The provider list is public for the sign-in page; saving and deleting providers is not.
  if (path == "/api/v1/oauth/providers") return method == Method::Get || method == Method::Head;
  return is_public_path(path);
}

core::Result<std::optional<ApiKeyIdentity>> authenticate_api_key(storage::Pool& pool, std::string_view token) {
  struct Candidate {
    ApiKeyIdentity identity;
    std::string key_hash;
    bool has_prefix = false;
  };
  const std::string digest = core::sha256_hex(token);
  if (auto known = verified_keys().find(digest)) {
    auto identity = TRY(pool.with_connection([&](storage::Connection& connection) -> core::Result<std::optional<ApiKeyIdentity>> {
      auto statement = TRY(connection.prepare(
          "SELECT ak.company_id, ak.user_id FROM api_keys ak JOIN users u ON ak.user_id = u.id "
          "WHERE ak.id = ?1 AND ak.key_hash = ?2 AND ak.active = 1 AND u.active = 1"));
      statement.bind_all(known->id, known->key_hash);
      if (!TRY(statement.step())) return std::optional<ApiKeyIdentity>{};
      ApiKeyIdentity found;
      found.id = known->id;
      found.company_id = statement.optional_text("company_id").value_or("");
      found.user_id = TRY(statement.text("user_id"));
      return std::optional<ApiKeyIdentity>{std::move(found)};
    }));
    if (!identity) verified_keys().forget(digest);
    return identity;
  }

  const std::string prefix(core::utf8_prefix(token, 8));
  // Read the candidates first and give the connection back: Argon2 takes tens of milliseconds
  // per key and must not hold one of the pool's few connections.
  auto candidates = TRY(pool.with_connection([&](storage::Connection& connection) -> core::Result<std::vector<Candidate>> {
    auto statement = TRY(connection.prepare(
        "SELECT ak.id, ak.key_hash, ak.key_prefix, ak.company_id, ak.user_id FROM api_keys ak "
        "JOIN users u ON ak.user_id = u.id "
        "WHERE ak.active = 1 AND u.active = 1 AND (ak.key_prefix = ?1 OR ak.key_prefix IS NULL) "
        "ORDER BY ak.key_prefix IS NULL, ak.created_at, ak.id LIMIT ?2"));
    statement.bind_all(prefix, static_cast<std::int64_t>(kApiKeyCandidatesMax));
    std::vector<Candidate> rows;
    while (TRY(statement.step())) {
      Candidate candidate;
      candidate.identity.id = TRY(statement.text("id"));
      candidate.key_hash = TRY(statement.text("key_hash"));
      candidate.has_prefix = !statement.is_null("key_prefix");
      candidate.identity.company_id = statement.optional_text("company_id").value_or("");
      candidate.identity.user_id = TRY(statement.text("user_id"));
      rows.push_back(std::move(candidate));
    }
    return rows;
  }));

  for (auto& candidate : candidates) {
    auto verified = core::verify_password(token, candidate.key_hash);
    if (!verified || !*verified) continue;  // an unreadable stored hash is passed over
    if (!candidate.has_prefix) {
      // Keys made before prefixes existed get theirs on first use; the condition keeps two
      // concurrent first uses harmless, and the outcome does not change this request.
      auto filled = pool.write([&](storage::Connection& connection) {
        return connection.execute("UPDATE api_keys SET key_prefix = ?1 WHERE id = ?2 AND key_prefix IS NULL",
                                  prefix, candidate.identity.id);
      });
      if (!filled) core::log::warn("Storing the prefix of API key {} failed: {}", candidate.identity.id,
                                   filled.error().display());
    }
    verified_keys().remember(digest, {candidate.identity.id, candidate.key_hash});
    return std::optional<ApiKeyIdentity>{std::move(candidate.identity)};
  }
  return std::optional<ApiKeyIdentity>{};
}

bool is_read_only_user(storage::Pool& pool, std::string_view user_id) {
  auto names = pool.with_connection([&](storage::Connection& connection) -> core::Result<std::vector<std::string>> {
    auto statement = TRY(connection.prepare(
        "SELECT DISTINCT g.name FROM user_groups ug JOIN groups g ON g.company_id = ug.company_id "
        "AND g.id = ug.group_id WHERE ug.user_id = ?1 LIMIT 1000"));
    statement.bind_all(user_id);
    std::vector<std::string> found;
    while (TRY(statement.step())) found.push_back(statement.text_at(0));
    return found;
  });
  if (!names) return false;
  auto has = [&](std::string_view name) { return std::find(names->begin(), names->end(), name) != names->end(); };
  return has("Readonly") && !has("Admin") && !has("Boekhouder") && !has("Api");
}

Layer auth_layer(std::shared_ptr<const AppState> state) {
  return [state = std::move(state)](Request& request, const Next& next) -> Response {
    if (is_public_request(request.method, request.path)) return next(request);
    storage::Pool& pool = *state->pool;
    // A query that names no single company (company_id given twice) addresses nothing at all.
    const auto addressed = addressed_company_of(request);
    const bool writes = is_write_method(request.method);

    const auto token = bearer_token_of(request);
    if (token && !token->empty()) {
      auto key = authenticate_api_key(pool, *token);
      if (!key) {
        core::log::error("Authentication: API key lookup failed: {}", key.error().display());
        return Response::empty(500);
      }
      if (!*key) return Response::empty(401);
      const ApiKeyIdentity& identity = **key;
      // A key bound to a company reaches that company only; a key without one is
      // installation-wide.
      if (!addressed) return rejection_response(addressed.error());
      if (!identity.company_id.empty() && identity.company_id != *addressed) return Response::empty(403);
      if (writes && is_read_only_user(pool, identity.user_id)) return Response::empty(403);
      request.principal = Principal{Principal::Kind::ApiKey, identity.user_id, identity.id, identity.company_id};
      return next(request);
    }

    const std::string_view session_id = session_id_of(request);
    if (session_id.empty()) return Response::empty(401);
    auto session = find_session(pool, session_id, addressed ? std::string_view(*addressed) : std::string_view());
    if (!session) {
      core::log::error("Authentication: session lookup failed: {}", session.error().display());
      return Response::empty(500);
    }
    if (!*session) return Response::empty(401);
    const SessionRow& row = **session;
    // Every writer stores expires_at in the same RFC 3339 form, so the texts compare as instants.
    if (row.expires_at < core::now().to_rfc3339()) return Response::empty(401);
    if (!row.active || !row.verified) return Response::empty(401);
    if (writes && !request.path.starts_with("/api/v1/auth/") && row.read_only) {
      return Response::empty(403);
    }
    if (!addressed) return rejection_response(addressed.error());
    if (int status = session_company_status(row, request.path); status != 0) {
      return Response::empty(status);
    }
    request.principal = Principal{Principal::Kind::Session, row.user_id, {}, {}, row.may_address ? *addressed : ""};
    return next(request);
  };
}

}  // namespace http
