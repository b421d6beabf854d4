#include "companies/visibility.hpp"

#include <vector>

#include "core/text.hpp"

#include "http/access.hpp"
#include "decode/query_records.hpp"
#include "http/auth.hpp"
#include "storage/db.hpp"

namespace companies {

namespace {

// A user reaches at most its linked companies and "default"; each is put through the same check
// the other routes use, so any further rule of that check (a user waiting for an administrator
// to link it, say) holds here too.
core::Result<Visibility> visible_to_user(storage::Pool& pool, const std::string& user_id) {
  Visibility visible;
  // The check of "default" also carries the marks that close every company to a user.
  if (http::is_global_admin(pool, user_id) && TRY(http::user_may_address(pool, user_id, "default"))) {
    visible.all = true;
    return visible;
  }
  std::vector<std::string> candidates = TRY(pool.with_connection(
      [&](storage::Connection& connection) -> core::Result<std::vector<std::string>> {
        std::vector<std::string> ids;
        auto statement = TRY(connection.prepare("SELECT company_id FROM user_companies WHERE user_id = ?1"));
        statement.bind_all(user_id);
        while (TRY(statement.step())) ids.push_back(TRY(statement.text("company_id")));
        return ids;
      }));
  candidates.push_back("default");
  for (const auto& company : candidates) {
    if (visible.companies.contains(company)) continue;
    if (TRY(http::user_may_address(pool, user_id, company))) visible.companies.insert(company);
  }
  return visible;
}

}  // namespace

core::Result<Visibility> visible_companies(const http::AppState& state, const http::Request& request) {
  if (const auto token = http::bearer_token_of(request); token && !token->empty()) {
    std::string key_company;
    if (request.principal && request.principal->kind == http::Principal::Kind::ApiKey) {
      key_company = request.principal->api_key_company_id;
    } else {
      auto key = TRY(http::authenticate_api_key(*state.pool, *token));
      if (!key) return Visibility{};
      key_company = key->company_id;
    }
    if (key_company.empty()) return Visibility{true, {}};
    return Visibility{false, {key_company}};
  }
  const auto user = http::verified_session_user_id(*state.pool, request);
  if (!user) {
    // Only single-user mode lets a request without a credential this far.
    if (state.single_user && http::session_id_of(request).empty()) return Visibility{true, {}};
    return Visibility{};
  }
  return visible_to_user(*state.pool, *user);
}

core::Result<void> check_query_company(const http::AppState& state, const http::Request& request) {
  auto query = decode::decode_query<decode::CompanyQuery>(request.query);
  // A query the records cannot read names no single company; the handler's own decoding answers it.
  if (!query || !query->company_id || core::trim_unicode(*query->company_id).empty()) return {};
  TRY(http::require_company_access(state, request, *query->company_id));
  return {};
}

}  // namespace companies
