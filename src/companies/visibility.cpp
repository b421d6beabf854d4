#include "companies/visibility.hpp"

#include <vector>

#include "core/text.hpp"
#include "http/access.hpp"
#include "http/admit.hpp"
#include "storage/db.hpp"

namespace companies {

namespace {

// A user reaches at most its linked companies and "default", and the scenarios of those; each is
// put through the same check the other routes use, so any further rule of that check (a user
// waiting for an administrator to link it, say) holds here too.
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
        auto statement = TRY(connection.prepare(
            "SELECT company_id FROM user_companies WHERE user_id = ?1 UNION SELECT id FROM companies "
            "WHERE is_scenario <> 0 AND (parent_company_id = 'default' OR parent_company_id IN "
            "(SELECT company_id FROM user_companies WHERE user_id = ?1))"));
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
  if (request.caller && request.caller->kind == http::Caller::Kind::ApiKey) {
    // What the key's owner sees, and of that only the key's company when it is bound to one.
    Visibility owners = TRY(visible_to_user(*state.pool, request.caller->user_id));
    const std::string& key_company = request.caller->api_key_company_id;
    if (key_company.empty()) return owners;
    if (!owners.contains(key_company)) return Visibility{};
    return Visibility{false, {key_company}};
  }
  const auto user = http::session_user(request);
  if (!user) {
    // Only single-user mode lets a request without a credential this far.
    if (state.single_user && !request.caller) return Visibility{true, {}};
    return Visibility{};
  }
  return visible_to_user(*state.pool, *user);
}

}  // namespace companies
