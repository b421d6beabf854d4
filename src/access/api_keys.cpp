// API keys for machine clients: made by an administrator, shown once, bound to one company or,
// with an empty company id, installation-wide. A key is a way for its owner to call: it reaches
// only what its owner reaches (the frame checks both at every request), so a key is never made
// for a company its owner cannot reach.
#include "access/accounts.hpp"
#include "access/group_ids.hpp"
#include "auth/requests.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "core/text.hpp"
#include "http/access.hpp"
#include "http/admit.hpp"
#include "http/audit.hpp"
#include "http/company.hpp"
#include "storage/db.hpp"

namespace access_control {

namespace {

constexpr std::string_view kApiKeysPermission = "admin.api_keys";
constexpr std::int64_t kKeysListedMax = 100'000;
// The plain start of a key that the authentication looks its candidates up by.
constexpr std::size_t kKeyPrefixLength = 8;

core::Result<http::Response> list_api_keys(const http::AppState& state, http::Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  TRY(http::admit(state, request));
  core::Json items = core::Json::array();
  TRY(state.pool->with_connection([&](storage::Connection& connection) -> core::Result<void> {
    auto statement = TRY(connection.prepare(
        "SELECT ak.id, ak.name, ak.company_id, ak.active, ak.created_at, u.username FROM api_keys ak "
        "JOIN users u ON ak.user_id = u.id WHERE (?1 = 0 OR ak.company_id = ?2) "
        "ORDER BY ak.created_at DESC, ak.rowid DESC LIMIT ?3"));
    statement.bind_all(query->company_id ? 1 : 0, query->company_id.value_or(""), kKeysListedMax);
    while (TRY(statement.step())) {
      items.push(core::Json::object({
          {"id", statement.text_at(0)},
          {"name", statement.text_at(1)},
          {"company_id", statement.text_at(2)},
          {"active", statement.int64_at(3) != 0},
          {"created_at", statement.text_at(4)},
          {"username", statement.text_at(5)},
      }));
    }
    return {};
  }));
  return http::Response::json(core::Json::object({{"items", std::move(items)}}));
}

core::Result<http::Response> create_api_key(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<auth::CreateApiKeyBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  TRY(http::admit(state, request));
  const std::string admin = http::session_user(request).value_or("");
  // A blank company makes an installation-wide key; any other must be a company that exists, so
  // that a mistyped id is the caller's error and not a key that reaches nothing.
  const std::string company(core::trim_unicode(body->company_id));
  if (!company.empty()) {
    const bool exists = TRY(state.pool->with_connection([&](storage::Connection& connection) -> core::Result<bool> {
      return TRY(connection.query_int("SELECT 1 FROM companies WHERE id = ?1", company)).has_value();
    }));
    if (!exists) return core::fail(core::DomainError::not_found("Company", company));
  }
  const std::string owner = body->user_id.value_or(admin);
  TRY(state.pool->with_connection([&](storage::Connection& connection) { return require_user(connection, owner); }));
  // A key bound to a company its owner cannot reach would reach nothing: like a mistyped company,
  // that is the caller's mistake, and nothing is stored.
  if (!company.empty() && !TRY(http::user_may_address(*state.pool, owner, company))) {
    return core::fail(core::DomainError::validation("error.api_key.owner_cannot_reach_company"));
  }
  const std::string key = TRY(core::new_uuid_v4()) + "-" + TRY(core::new_uuid_v4());
  const std::string hash = TRY(core::hash_password(key));
  const std::string id = TRY(core::new_uuid_v4());
  TRY(state.pool->write([&](storage::Connection& connection) -> core::Result<void> {
    TRY(connection.execute(
        "INSERT INTO api_keys (id, name, key_hash, key_prefix, user_id, company_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        id, body->name, hash, key.substr(0, kKeyPrefixLength), owner, company));
    return {};
  }));
  // An installation-wide key belongs to no company; its event is the installation's.
  http::write_audit_log(*state.pool, company.empty() ? "default" : company, "create", "api_key", id, body->name);
  return http::Response::json(core::Json::object({
      {"status", "created"},
      {"id", id},
      {"api_key", key},
      {"name", body->name},
      {"company_id", company},
      {"warning", "Store this API key safely! It will not be shown again."},
  }));
}

core::Result<http::Response> revoke_api_key(const http::AppState& state, http::Request& request) {
  auto query = decode::decode_query<decode::IdOnlyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  TRY(http::admit(state, request));
  // The authentication reads a key's `active` on every request, so the key stops working at once.
  const std::string id = query->id.value_or("");
  TRY(state.pool->write([&](storage::Connection& connection) -> core::Result<void> {
    if (TRY(connection.execute("UPDATE api_keys SET active = 0 WHERE id = ?1", id)) == 0) {
      return core::fail(core::DomainError::not_found("ApiKey", id));
    }
    return {};
  }));
  return http::Response::json(core::Json::object({{"status", "revoked"}}));
}

}  // namespace

void add_api_key_routes(http::Router& router, const std::shared_ptr<const http::AppState>& state) {
  using Fn = core::Result<http::Response> (*)(const http::AppState&, http::Request&);
  auto bind = [&state](Fn handler) {
    return [state, handler](http::Request& request) { return handler(*state, request); };
  };
  // The request is decoded before the permission check: a request that does not decode is refused
  // as such, whoever sends it.
  const http::Rights keeper = http::rights::global(kApiKeysPermission).no_company().after_decoding();
  router.get("/api-keys", keeper, bind(list_api_keys));
  router.post("/api-keys", keeper, bind(create_api_key));
  router.del("/api-keys/revoke", keeper, bind(revoke_api_key));
}

}  // namespace access_control
