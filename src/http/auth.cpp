#include "http/auth.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "decode/query_records.hpp"
#include "http/company.hpp"
#include "http/error_reply.hpp"
#include "http/permissions.hpp"
#include "http/rights.hpp"
#include "http/rights_check.hpp"
#include "storage/db.hpp"

namespace http {

namespace {

constexpr std::string_view kApiPrefix = "/api/v1/";

// The paths that pass without any check, whatever their method: these exactly (nothing may follow
// them, not even a "/"), and every path that begins with one of the prefixes after them.
constexpr std::array<std::string_view, 13> kPublicPaths = {
    "/api/v1/auth/mode", "/api/v1/auth/login", "/api/v1/auth/setup", "/api/v1/auth/totp/login",
    "/api/v1/auth/auto-login", "/api/v1/auth/needs-setup", "/api/v1/auth/forgot-password",
    "/api/v1/auth/reset-password-token", "/api/v1/auth/invite-info", "/api/v1/auth/accept-invite",
    "/api/v1/oauth/providers", "/api/v1/settings/version", "/api/v1/integrations/psd2/callback",
};
constexpr std::array<std::string_view, 2> kPublicPrefixes = {"/api/v1/oauth/login", "/api/v1/oauth/callback"};

struct SessionRow {
  std::string user_id;
  std::string expires_at;
  bool verified = false;
  bool active = false;
  bool may_address = false;  // the user may address the company asked about
  // Read-only: in a group named "Readonly" in some company and in none named "Admin",
  // "Boekhouder" or "Api" in any, read in the same statement.
  bool read_only = false;
  std::optional<std::string> keys;  // the user's keys in that company, comma-joined, when asked
};

// The session with its user and, in the same statement, the facts of the company check, of the
// read-only check and, when the route needs them on the head, the user's keys in the company, so
// that an authenticated request costs one round trip to the database before its handler runs.
// The company rule is user_may_address's: a user whose access is still pending (made by single
// sign-on) reaches nothing, Admin in "default" opens every company, a user with company links
// reaches those, a user without any reaches "default" only; a scenario's links and keys are its
// parent's (rights_company_sql). The user's groups are read once for all three group facts (a bit
// each), through the index on the member.
constexpr std::int64_t kGlobalAdminBit = 4;
constexpr std::int64_t kReadonlyBit = 2;
constexpr std::int64_t kWritingGroupBit = 1;

// The company rule of user_may_address, from the facts the statements below read with the user.
// `rights_company` is the company whose links decide (a scenario's parent), empty for none.
bool may_address_from(bool access_pending, std::int64_t groups, bool has_links, bool linked,
                      std::string_view rights_company) {
  if (access_pending) return false;
  if ((groups & kGlobalAdminBit) != 0) return true;
  return has_links ? linked : rights_company == "default";
}

// What the session statement answered, by its arguments, for one database file and one value of
// its access generation: a number that triggers raise with every change to the sessions, the
// users, their companies, their groups and the groups' permissions (everything the statement
// reads). A commit makes SQLite drop every reader connection's page cache, so after each booking
// the statement would read a dozen pages again; one page of the generation tells whether what was
// read still stands. The entries all belong to the newest generation seen of one file; a newer
// generation or another file empties the map, and so does the start of a server. Only sessions
// that were found are kept, and the expiry is compared on every request, so a session runs out on
// time. Bounded: when full, an arbitrary entry makes room.
class KnownSessions {
 public:
  static constexpr std::size_t kEntriesMax = 16'384;
  using Key = std::tuple<std::string, std::string, bool, std::string>;

  std::optional<SessionRow> find(std::string_view file, std::int64_t generation, const Key& key) {
    std::lock_guard lock(mutex_);
    if (generation != generation_ || file != file_) return std::nullopt;
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  // An answer read under an older generation than the entries' is not kept: it may predate a
  // change that they already reflect.
  void remember(std::string_view file, std::int64_t generation, Key key, const SessionRow& row) {
    std::lock_guard lock(mutex_);
    if (file != file_) {
      entries_.clear();
      file_ = file;
      generation_ = generation;
    } else if (generation < generation_) {
      return;
    } else if (generation > generation_) {
      entries_.clear();
      generation_ = generation;
    }
    if (entries_.size() >= kEntriesMax && !entries_.contains(key)) entries_.erase(entries_.begin());
    entries_.insert_or_assign(std::move(key), row);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    file_.clear();
    generation_ = -1;
  }

 private:
  std::mutex mutex_;
  std::string file_;
  std::int64_t generation_ = -1;
  std::map<Key, SessionRow> entries_;
};

KnownSessions& known_sessions() {
  static KnownSessions sessions;
  return sessions;
}

core::Result<std::optional<SessionRow>> find_session(storage::Pool& pool, std::string_view session_id,
                                                     std::string_view company, bool with_keys,
                                                     std::string_view keys_company) {
  const std::string digest = session_digest(session_id);
  return pool.with_connection([&](storage::Connection& connection) -> core::Result<std::optional<SessionRow>> {
    // Read before the session: a change committed in between raises the generation past this
    // value, so the answer below is never kept under a generation it does not reflect.
    const auto generation = TRY(connection.query_int("SELECT value FROM access_generation WHERE id = 1"));
    const char* named = sqlite3_db_filename(connection.handle(), "main");
    const std::string_view file = named != nullptr ? std::string_view(named) : std::string_view();
    // An in-memory database has no file name to tell it from another: nothing is kept for it.
    const bool keep = generation.has_value() && !file.empty();
    KnownSessions::Key key{digest, std::string(company), with_keys, std::string(keys_company)};
    if (keep) {
      if (auto known = known_sessions().find(file, *generation, key)) {
        return std::optional<SessionRow>{std::move(*known)};
      }
    }
    static const std::string kSql =
        "SELECT s.user_id, s.expires_at, s.verified, u.active, u.access_pending, "
        "EXISTS (SELECT 1 FROM user_companies WHERE user_id = s.user_id AND company_id = " +
        rights_company_sql("?2") + "), "
        "EXISTS (SELECT 1 FROM user_companies WHERE user_id = s.user_id), "
        "(SELECT COALESCE(MAX(ug.company_id = 'default' AND g.name = 'Admin'), 0) * 4 "
        "+ COALESCE(MAX(g.name = 'Readonly'), 0) * 2 "
        "+ COALESCE(MAX(g.name = 'Admin' OR g.name = 'Boekhouder' OR g.name = 'Api'), 0) "
        "FROM user_groups ug JOIN groups g ON g.company_id = ug.company_id AND g.id = ug.group_id "
        "WHERE ug.user_id = s.user_id), "
        "CASE WHEN ?3 THEN (SELECT COALESCE(group_concat(DISTINCT gp.permission_key), '') FROM user_groups ug "
        "JOIN group_permissions gp ON gp.company_id = ug.company_id AND gp.group_id = ug.group_id "
        "WHERE ug.company_id = " + rights_company_sql("?4") + " AND ug.user_id = s.user_id) END, "
        "COALESCE(" + rights_company_sql("?2") + ", '') "
        "FROM sessions s JOIN users u ON s.user_id = u.id WHERE s.id = ?1";
    auto statement = TRY(connection.prepare(kSql));
    statement.bind_all(digest, company, static_cast<std::int64_t>(with_keys ? 1 : 0), keys_company);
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
    row.may_address = may_address_from(access_pending, groups, has_links, linked, statement.text_at(9));
    row.read_only = (groups & kReadonlyBit) != 0 && (groups & kWritingGroupBit) == 0;
    if (with_keys) row.keys = statement.text_at(8);
    if (keep) known_sessions().remember(file, *generation, std::move(key), row);
    return std::optional<SessionRow>{std::move(row)};
  });
}

// For an API key's user, in one statement: whether the user is read-only, whether the user may
// address the company asked about (the session's rule: a key never reaches further than its
// owner) and, when asked, the user's keys in the keys' company, comma-joined. Read afresh on every
// request, so a change of the owner's groups or links applies to the key at once.
struct KeyUserFacts {
  bool read_only = false;
  bool may_address = false;
  std::optional<std::string> keys;
};

core::Result<KeyUserFacts> key_user_facts(storage::Pool& pool, std::string_view user_id, std::string_view company,
                                          bool with_keys, std::string_view keys_company) {
  return pool.with_connection([&](storage::Connection& connection) -> core::Result<KeyUserFacts> {
    static const std::string kSql =
        "SELECT (SELECT COALESCE(MAX(ug.company_id = 'default' AND g.name = 'Admin'), 0) * 4 "
        "+ COALESCE(MAX(g.name = 'Readonly'), 0) * 2 "
        "+ COALESCE(MAX(g.name = 'Admin' OR g.name = 'Boekhouder' OR g.name = 'Api'), 0) "
        "FROM user_groups ug JOIN groups g ON g.company_id = ug.company_id AND g.id = ug.group_id "
        "WHERE ug.user_id = ?1), "
        "CASE WHEN ?3 THEN (SELECT COALESCE(group_concat(DISTINCT gp.permission_key), '') FROM user_groups ug "
        "JOIN group_permissions gp ON gp.company_id = ug.company_id AND gp.group_id = ug.group_id "
        "WHERE ug.company_id = " + rights_company_sql("?2") + " AND ug.user_id = ?1) END, "
        "EXISTS (SELECT 1 FROM user_companies WHERE user_id = ?1 AND company_id = " + rights_company_sql("?4") + "), "
        "EXISTS (SELECT 1 FROM user_companies WHERE user_id = ?1), "
        "EXISTS (SELECT 1 FROM users WHERE id = ?1 AND access_pending = 1), "
        "COALESCE(" + rights_company_sql("?4") + ", '')";
    auto statement = TRY(connection.prepare(kSql));
    statement.bind_all(user_id, keys_company, static_cast<std::int64_t>(with_keys ? 1 : 0), company);
    KeyUserFacts facts;
    if (!TRY(statement.step())) return facts;
    const std::int64_t groups = statement.int64_at(0);
    facts.read_only = (groups & kReadonlyBit) != 0 && (groups & kWritingGroupBit) == 0;
    if (with_keys) facts.keys = statement.text_at(1);
    const bool linked = statement.int64_at(2) != 0;
    const bool has_links = statement.int64_at(3) != 0;
    const bool access_pending = statement.int64_at(4) != 0;
    facts.may_address = may_address_from(access_pending, groups, has_links, linked, statement.text_at(5));
    return facts;
  });
}

std::vector<std::string> split_keys(std::string_view joined) {
  std::vector<std::string> keys;
  while (!joined.empty()) {
    const auto comma = joined.find(',');
    keys.emplace_back(joined.substr(0, comma));
    if (comma == std::string_view::npos) break;
    joined.remove_prefix(comma + 1);
  }
  return keys;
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

}  // namespace

void forget_known_sessions() { known_sessions().clear(); }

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

std::optional<std::string_view> session_token(const Request& request) {
  if (auto bearer = bearer_token_of(request)) return bearer;
  if (auto value = request.header("x-session-id"); value && is_visible_header_value(*value)) return value;
  return std::nullopt;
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

// A company the caller may not address is refused with the same JSON reply wherever the request
// names it (the query, the path or, once decoded, the body), so that a client reads one answer.
namespace {
Response company_refusal() {
  return error_response(core::DomainError::access_denied("error.access_denied.company"));
}
}  // namespace

std::optional<Response> check_head(const AppState& state, Request& request) {
  // A path whose routes have other methods only is refused as not allowed, and a path under the
  // API that no route has as not found, both after authentication. Neither works on a company, so
  // that a caller of any company is told so (one the query names is still checked).
  static const Rights kUnmatched = rights::signed_in().no_company();
  const Rights& rights = request.rights != nullptr ? *request.rights : kUnmatched;
  if (rights.kind() == Rights::Kind::Public) return std::nullopt;
  storage::Pool& pool = *state.pool;
  const bool writes = is_write_method(request.method);

  // The company the head checks: the query's for a route that works on it; otherwise the query's
  // only when the query names one, so that a request never reads as if it came from a company
  // that is not the caller's. A session under /api/v1/auth/ manages its user's own account
  // whatever company the query names. A query that names no single company (company_id given
  // twice) is refused once the caller is known. The company in a path is checked after the
  // credentials, with the refusal a handler's check gives.
  const auto token = bearer_token_of(request);
  const bool by_key = token && !token->empty();
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  std::optional<std::string> head_company;
  if (query) {
    const bool named = query->company_id.has_value();
    switch (rights.company()) {
      case CompanySource::Query: head_company = decode::company_or_default(query->company_id); break;
      case CompanySource::Body:
      case CompanySource::BodyOnly:
      case CompanySource::Path:
        if (named) head_company = decode::company_or_default(query->company_id);
        break;
      case CompanySource::None:
        if (named && (by_key || !request.path.starts_with("/api/v1/auth/"))) {
          head_company = decode::company_or_default(query->company_id);
        }
        break;
    }
  }
  // A path that names a record of a company (rather than the company) is left to the handler,
  // which admits the company it finds.
  std::optional<std::string> path_company;
  if (rights.company() == CompanySource::Path && !rights.checked_after_decoding()) {
    path_company = std::string(core::trim_unicode(request.param("id").value_or("")));
    if (path_company->empty()) path_company = "default";
  }
  // The caller's keys are read with the credentials where the route needs keys: in the company the
  // head checks, or "default", where a body that names no other company lands too.
  const bool with_keys = rights.kind() == Rights::Kind::Key;
  const std::string keys_company = rights.company() == CompanySource::None
                                       ? std::string("default")
                                       : path_company.value_or(head_company.value_or("default"));

  Caller caller;
  if (by_key) {
    auto key = authenticate_api_key(pool, *token);
    if (!key) {
      core::log::error("Authentication: API key lookup failed: {}", key.error().display());
      return Response::empty(500);
    }
    if (!*key) return Response::empty(401);
    ApiKeyIdentity& identity = **key;
    auto facts = key_user_facts(pool, identity.user_id, head_company.value_or("default"), with_keys, keys_company);
    if (!facts) {
      core::log::error("Authentication: reading the key's user failed: {}", facts.error().display());
      return Response::empty(500);
    }
    if (!query) return rejection_response(query.error());
    // A key bound to a company reaches that company only; a key without one is installation-wide.
    // Either way it reaches no company its owner could not: a key is a way for its owner to call.
    if (head_company && ((!identity.company_id.empty() && identity.company_id != *head_company) ||
                         !facts->may_address)) {
      return company_refusal();
    }
    if (writes && facts->read_only) return Response::empty(403);
    caller.kind = Caller::Kind::ApiKey;
    caller.user_id = std::move(identity.user_id);
    caller.api_key_id = std::move(identity.id);
    caller.api_key_company_id = std::move(identity.company_id);
    if (facts->keys) {
      caller.keys_company = keys_company;
      caller.keys = split_keys(*facts->keys);
      caller.keys_known = true;
    }
  } else {
    const std::string_view session_id = session_id_of(request);
    if (session_id.empty()) return Response::empty(401);
    auto session = find_session(pool, session_id, head_company.value_or("default"), with_keys, keys_company);
    if (!session) {
      core::log::error("Authentication: session lookup failed: {}", session.error().display());
      return Response::empty(500);
    }
    if (!*session) return Response::empty(401);
    SessionRow& row = **session;
    // Every writer stores expires_at in the same RFC 3339 form, so the texts compare as instants.
    if (row.expires_at < core::now().to_rfc3339()) return Response::empty(401);
    if (!row.active || !row.verified) return Response::empty(401);
    // A read-only user still manages their own account under /api/v1/auth/.
    if (writes && !request.path.starts_with("/api/v1/auth/") && row.read_only) return Response::empty(403);
    if (!query) return rejection_response(query.error());
    if (head_company && !row.may_address) return company_refusal();
    caller.kind = Caller::Kind::Session;
    caller.user_id = std::move(row.user_id);
    if (row.keys) {
      caller.keys_company = keys_company;
      caller.keys = split_keys(*row.keys);
      caller.keys_known = true;
    }
  }
  if (head_company) caller.reachable.push_back(*head_company);
  if (rights.company() == CompanySource::Query) caller.company = *head_company;
  request.caller = std::move(caller);
  if (path_company) {
    auto reached = may_reach(state, request, *path_company);
    if (!reached) return error_response(reached.error());
    if (!*reached) return company_refusal();
    request.caller->company = *path_company;
  }

  // A route that needs a session user refuses a request by key alone at once, whatever the body.
  if (rights.needs_session() && rights.checked_after_decoding() && !request.caller->is_session()) {
    if (auto checked = check_rights(state, request, rights, "default"); !checked) {
      return error_response(checked.error());
    }
  }
  if (!rights.checked_after_decoding()) {
    const std::string company =
        rights.company() == CompanySource::None ? std::string("default") : request.caller->company;
    if (auto checked = check_rights(state, request, rights, company); !checked) {
      return error_response(checked.error());
    }
    request.caller->admitted = true;
  }
  return std::nullopt;
}

bool unrouted_needs_credentials(std::string_view path) {
  if (!path.starts_with(kApiPrefix)) return false;
  const auto is = [path](std::string_view text) { return path == text; };
  const auto opens = [path](std::string_view prefix) { return path.starts_with(prefix); };
  return std::none_of(kPublicPaths.begin(), kPublicPaths.end(), is) &&
         std::none_of(kPublicPrefixes.begin(), kPublicPrefixes.end(), opens);
}

Layer auth_layer(std::shared_ptr<const AppState> state) {
  return [state = std::move(state)](Request& request, const Next& next) -> Response {
    if (!(request.caller && request.caller->head_checked)) {
      if (auto refused = check_head(*state, request)) return std::move(*refused);
    }
    return next(request);
  };
}

}  // namespace http
