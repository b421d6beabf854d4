#include "http/access.hpp"

#include "core/text.hpp"
#include "core/time.hpp"
#include "http/auth.hpp"
#include "http/company.hpp"
#include "storage/db.hpp"

namespace http {

namespace {

core::DomainError company_refused() { return core::DomainError::access_denied("error.access_denied.company"); }

core::Result<std::optional<std::string>> lookup_verified_user(storage::Pool& pool, std::string_view session_id) {
  const std::string digest = session_digest(session_id);
  const std::string now = core::now().to_rfc3339();
  return pool.with_connection([&](storage::Connection& connection) {
    return connection.query_text(
        "SELECT u.id FROM sessions s JOIN users u ON s.user_id = u.id "
        "WHERE s.id = ?1 AND s.expires_at > ?2 AND u.active = 1 AND s.verified = 1",
        digest, now);
  });
}

}  // namespace

std::optional<std::string> verified_session_user_id(storage::Pool& pool, const Request& request) {
  // Behind the authentication layer the session was verified a moment ago for this request.
  if (request.principal && request.principal->kind == Principal::Kind::Session) return request.principal->user_id;
  const std::string_view session_id = session_id_of(request);
  if (session_id.empty()) return std::nullopt;
  auto user = lookup_verified_user(pool, session_id);
  if (!user) return std::nullopt;
  return *user;
}

std::optional<std::string> current_user_id(storage::Pool& pool, const Request& request) {
  return verified_session_user_id(pool, request);
}

bool is_global_admin(storage::Pool& pool, std::string_view user_id) {
  auto found = pool.with_connection([&](storage::Connection& connection) {
    return connection.query_int(
        "SELECT 1 FROM user_groups ug JOIN groups g ON g.company_id = ug.company_id AND g.id = ug.group_id "
        "WHERE ug.user_id = ?1 AND ug.company_id = 'default' AND g.name = 'Admin' LIMIT 1",
        user_id);
  });
  return found && found->has_value();
}

core::Result<bool> user_may_address(storage::Pool& pool, std::string_view user_id, std::string_view company) {
  // One statement for the three facts, so every request's company check costs one round trip.
  return pool.with_connection([&](storage::Connection& connection) -> core::Result<bool> {
    auto statement = TRY(connection.prepare(
        "SELECT EXISTS (SELECT 1 FROM user_groups ug JOIN groups g ON g.company_id = ug.company_id "
        "AND g.id = ug.group_id WHERE ug.user_id = ?1 AND ug.company_id = 'default' AND g.name = 'Admin') "
        "AS global_admin, "
        "EXISTS (SELECT 1 FROM user_companies WHERE user_id = ?1 AND company_id = ?2) AS linked, "
        "EXISTS (SELECT 1 FROM user_companies WHERE user_id = ?1) AS has_links, "
        "EXISTS (SELECT 1 FROM users WHERE id = ?1 AND access_pending = 1) AS access_pending"));
    statement.bind_all(user_id, company);
    if (!TRY(statement.step())) return false;
    if (TRY(statement.int64("access_pending")) != 0) return false;
    if (TRY(statement.int64("global_admin")) != 0) return true;
    const bool linked = TRY(statement.int64("linked")) != 0;
    const bool has_links = TRY(statement.int64("has_links")) != 0;
    if (has_links) return linked;
    return company == "default";
  });
}

core::Result<std::string> require_company_access(const AppState& state, const Request& request,
                                                 std::optional<std::string_view> company_id) {
  std::string company(company_id ? core::trim_unicode(*company_id) : std::string_view());
  if (company.empty()) company = "default";

  if (const auto token = bearer_token_of(request); token && !token->empty()) {
    std::string key_company;
    if (request.principal && request.principal->kind == Principal::Kind::ApiKey) {
      key_company = request.principal->api_key_company_id;
    } else {
      // A handler reached without the authentication layer (a public path) still may not let a
      // key cross into another company.
      auto key = TRY(authenticate_api_key(*state.pool, *token));
      if (!key) return core::fail(company_refused());
      key_company = key->company_id;
    }
    if (!key_company.empty() && key_company != company) return core::fail(company_refused());
    return company;
  }

  std::optional<std::string> user;
  if (request.principal && request.principal->kind == Principal::Kind::Session) {
    // The authentication layer already checked this company for this user.
    if (!request.principal->company_checked.empty() && request.principal->company_checked == company) {
      return company;
    }
    user = request.principal->user_id;
  } else {
    // Fails closed: a caller that no layer identified (a public route, or a handler mounted
    // without the authentication layer) addresses no company at all.
    const std::string_view session_id = session_id_of(request);
    if (session_id.empty()) return core::fail(company_refused());
    user = TRY(lookup_verified_user(*state.pool, session_id));
  }
  if (!user) return core::fail(company_refused());
  if (!TRY(user_may_address(*state.pool, *user, company))) return core::fail(company_refused());
  return company;
}

core::Result<std::string> require_company_access(const AppState& state, const Request& request) {
  auto company = addressed_company_of(request);
  // Unreachable behind the authentication layer, which refuses such a query with this text.
  if (!company) return core::fail(core::DomainError::validation(company.error().text));
  return require_company_access(state, request, *company);
}

}  // namespace http
