#include "http/admit.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "http/access.hpp"
#include "http/company.hpp"
#include "http/permissions.hpp"
#include "http/rights.hpp"
#include "http/rights_check.hpp"

namespace http {

namespace {

const std::string kDefaultCompany = "default";

core::DomainError company_refused() { return core::DomainError::access_denied("error.access_denied.company"); }
core::DomainError permission_refused() { return core::DomainError::validation("error.permission_denied"); }

core::DomainError no_session_refusal(NoSessionAnswer answer) {
  switch (answer) {
    case NoSessionAnswer::AuthFailed: return core::DomainError::auth_failed("error.unauthorized");
    case NoSessionAnswer::PermissionDenied: return core::DomainError::access_denied("error.permission_denied");
    case NoSessionAnswer::InvalidSession: return core::DomainError::auth_failed("error.auth.invalid_session");
    case NoSessionAnswer::Unauthorized: break;
  }
  return core::DomainError::validation("error.unauthorized");
}

// The caller's keys in the company, read once per company and request.
const std::vector<std::string>& keys_in(const AppState& state, Caller& caller, std::string_view company) {
  if (!caller.keys_known || caller.keys_company != company) {
    auto held = user_permission_keys(*state.pool, company, caller.user_id);
    caller.keys.assign(held.begin(), held.end());
    caller.keys_company = std::string(company);
    caller.keys_known = true;
  }
  return caller.keys;
}

bool holds_any(const AppState& state, Caller& caller, std::string_view company,
               std::initializer_list<std::string_view> wanted) {
  const auto& held = keys_in(state, caller, company);
  return std::any_of(wanted.begin(), wanted.end(), [&](std::string_view key) {
    return std::find(held.begin(), held.end(), key) != held.end();
  });
}

core::Result<void> check_keys(const AppState& state, Caller& caller, std::string_view company,
                              const std::vector<std::string_view>& wanted, bool every) {
  if (state.single_user) return {};
  const auto& held = keys_in(state, caller, company);
  const auto holds = [&](std::string_view key) { return std::find(held.begin(), held.end(), key) != held.end(); };
  if (every ? std::all_of(wanted.begin(), wanted.end(), holds) : std::any_of(wanted.begin(), wanted.end(), holds)) {
    return {};
  }
  return core::fail(permission_refused());
}

// Installation-wide rights are held through the groups of company "default", by a session's user
// only. An API key finds no session and is answered as a session id that names none.
core::Result<void> check_global(const AppState& state, const Caller& caller, std::string_view key) {
  if (!caller.is_session()) return core::fail(no_session_refusal(NoSessionAnswer::InvalidSession));
  if (!has_permission(*state.pool, kDefaultCompany, caller.user_id, key)) {
    return core::fail(core::DomainError::access_denied("error.access_denied.admin_only"));
  }
  return {};
}

}  // namespace

core::Result<void> check_rights(const AppState& state, Request& request, const Rights& rights,
                                std::string_view company) {
  Caller& caller = *request.caller;
  if (rights.needs_session() && !caller.is_session()) return core::fail(no_session_refusal(rights.no_session_answer()));
  switch (rights.kind()) {
    case Rights::Kind::Public:
    case Rights::Kind::SignedIn: return {};
    case Rights::Kind::Key: return check_keys(state, caller, company, rights.keys(), rights.all_keys());
    case Rights::Kind::Global: return check_global(state, caller, rights.keys().front());
  }
  return core::fail(permission_refused());
}

core::Result<bool> holds_key_somewhere(const AppState& state, const Caller& caller,
                                       const std::vector<std::string_view>& keys) {
  if (state.single_user) return true;
  // A key bound to a company acts there only; a session or an installation-wide key wherever its
  // user's groups hold the key. A scenario's own groups, should any be left, grant nothing: its
  // keys are its parent's.
  const std::string only_company = caller.is_session() ? std::string() : caller.api_key_company_id;
  static const std::string kSql =
      "SELECT 1 FROM user_groups ug JOIN group_permissions gp ON gp.company_id = ug.company_id "
      "AND gp.group_id = ug.group_id WHERE ug.user_id = ?1 AND gp.permission_key = ?2 "
      "AND (?3 = '' OR ug.company_id = " + rights_company_sql("?3") + ") "
      "AND NOT EXISTS (SELECT 1 FROM companies c WHERE c.id = ug.company_id AND c.is_scenario <> 0) LIMIT 1";
  return state.pool->with_connection([&](storage::Connection& connection) -> core::Result<bool> {
    for (std::string_view key : keys) {
      const auto found = TRY(connection.query_int(kSql, caller.user_id, key, only_company));
      if (found) return true;
    }
    return false;
  });
}

core::Result<std::vector<std::string>> caller_companies(const AppState& state, const Caller& caller) {
  if (!caller.api_key_company_id.empty()) return std::vector<std::string>{caller.api_key_company_id};
  return state.pool->with_connection([&](storage::Connection& connection) -> core::Result<std::vector<std::string>> {
    // One row with no company for a user linked to none; no row for one whose access is pending.
    auto statement = TRY(connection.prepare(
        "SELECT uc.company_id FROM users u LEFT JOIN user_companies uc ON uc.user_id = u.id "
        "WHERE u.id = ?1 AND u.access_pending = 0 ORDER BY uc.company_id LIMIT ?2"));
    statement.bind_all(caller.user_id, kCallerCompaniesMax);
    std::vector<std::string> companies;
    while (TRY(statement.step())) {
      companies.push_back(statement.is_null_at(0) ? kDefaultCompany : statement.text_at(0));
    }
    return companies;
  });
}

core::Result<bool> holds_admin_key(const AppState& state, const Caller& caller) {
  if (state.single_user) return true;
  if (!caller.is_session()) return false;
  return state.pool->with_connection([&](storage::Connection& connection) -> core::Result<bool> {
    const auto found = TRY(connection.query_int(
        "SELECT 1 FROM user_groups ug JOIN group_permissions gp ON gp.company_id = ug.company_id "
        "AND gp.group_id = ug.group_id WHERE ug.user_id = ?1 AND ug.company_id = 'default' "
        "AND substr(gp.permission_key, 1, 6) = 'admin.' LIMIT 1",
        caller.user_id));
    return found.has_value();
  });
}

core::Result<bool> may_reach(const AppState& state, Request& request, std::string_view company) {
  Caller& caller = *request.caller;
  if (caller.reaches(company)) return true;
  // A key's binding narrows what its owner reaches and never widens it.
  const bool bound_elsewhere = caller.kind == Caller::Kind::ApiKey && !caller.api_key_company_id.empty() &&
                               caller.api_key_company_id != company;
  const bool reachable = !bound_elsewhere && TRY(user_may_address(*state.pool, caller.user_id, company));
  if (reachable) caller.reachable.emplace_back(company);
  return reachable;
}

const std::string& target_company(const Request& request) {
  if (request.caller && !request.caller->company.empty()) return request.caller->company;
  return kDefaultCompany;
}

std::optional<std::string> caller_user(const Request& request) {
  if (!request.caller || request.caller->user_id.empty()) return std::nullopt;
  return request.caller->user_id;
}

std::optional<std::string> session_user(const Request& request) {
  if (!request.caller || !request.caller->is_session()) return std::nullopt;
  return request.caller->user_id;
}

core::Result<std::string> admit(const AppState& state, Request& request,
                                std::optional<std::string_view> named_company) {
  // Fails closed: a handler reached without the frame's check (a public route, or a handler
  // mounted without the layers) works on no company at all.
  if (!request.caller || request.rights == nullptr) return core::fail(company_refused());
  const Rights& rights = *request.rights;
  Caller& caller = *request.caller;

  std::string company;
  const std::string_view named = named_company ? core::trim_unicode(*named_company) : std::string_view();
  if (!named.empty()) {
    company = std::string(named);
  } else {
    switch (rights.company()) {
      case CompanySource::Body:
        // A body that sends its company blank names a company that cannot exist, for every
        // caller alike; it never falls back to the query's company, which the body did not ask for.
        if (named_company) return core::fail(company_refused());
        company = addressed_company(request);
        break;
      case CompanySource::BodyOnly: company = kDefaultCompany; break;
      case CompanySource::Query:
      case CompanySource::Path:
      case CompanySource::None: company = target_company(request); break;
    }
  }
  if (caller.admitted && caller.company == company) return company;
  if (rights.company() == CompanySource::None && named.empty()) {
    // A route that works on no company: its keys are those of company "default".
    TRY(check_rights(state, request, rights, kDefaultCompany));
    caller.admitted = true;
    return company;
  }
  // An installation-wide right does not depend on the company: it is asked first, so a caller
  // without it learns nothing about the company named.
  if (rights.kind() == Rights::Kind::Global) TRY(check_rights(state, request, rights, company));
  if (!TRY(may_reach(state, request, company))) return core::fail(company_refused());
  caller.company = company;
  TRY(check_rights(state, request, rights, company));
  caller.admitted = true;
  return company;
}

core::Result<std::string> admit(const AppState& state, Request& request) {
  return admit(state, request, std::nullopt);
}

core::Result<void> admit_each(const AppState& state, Request& request, const std::vector<std::string>& companies) {
  if (!request.caller || request.rights == nullptr) return core::fail(company_refused());
  const Rights& rights = *request.rights;
  for (const auto& named : companies) {
    const std::string company = TRY(require_company(state, request, named));
    TRY(check_rights(state, request, rights, company));
  }
  request.caller->admitted = true;
  return {};
}

core::Result<void> admit_instead(const AppState& state, Request& request, std::string_view global_key) {
  TRY(require_global(state, request, global_key));
  request.caller->admitted = true;
  return {};
}

core::Result<std::string> require_company(const AppState& state, Request& request, std::string_view company_id) {
  if (!request.caller) return core::fail(company_refused());
  std::string company(core::trim_unicode(company_id));
  if (company.empty()) company = kDefaultCompany;
  if (!TRY(may_reach(state, request, company))) return core::fail(company_refused());
  return company;
}

core::Result<void> require_key(const AppState& state, Request& request, std::string_view company,
                               std::initializer_list<std::string_view> keys) {
  TRY(require_company(state, request, company));
  if (state.single_user) return {};
  if (!holds_any(state, *request.caller, company, keys)) return core::fail(permission_refused());
  return {};
}

core::Result<void> require_global(const AppState& state, Request& request, std::string_view key) {
  if (!request.caller) return core::fail(core::DomainError::auth_failed("error.auth.no_session"));
  return check_global(state, *request.caller, key);
}

bool holds_key(const AppState& state, Request& request, std::string_view company, std::string_view key) {
  if (!request.caller) return false;
  auto reachable = may_reach(state, request, company);
  if (!reachable || !*reachable) return false;
  if (state.single_user) return true;
  return holds_any(state, *request.caller, company, {key});
}

bool holds_global(const AppState& state, const Request& request, std::string_view key) {
  return request.caller && check_global(state, *request.caller, key).has_value();
}

bool may_name_any_recipient(const AppState& state, const Request& request) {
  if (state.single_user && !request.caller) return true;
  if (!request.caller) return false;
  const Caller& caller = *request.caller;
  if (caller.kind == Caller::Kind::ApiKey && !caller.api_key_company_id.empty()) return false;
  return has_permission(*state.pool, kDefaultCompany, caller.user_id, "admin.settings");
}

}  // namespace http
