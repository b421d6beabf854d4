// User accounts as the installation's administrators keep them: list, create, update, delete,
// passwords, groups per company and company links.
#include "access/accounts.hpp"
#include "access/admins.hpp"
#include "access/group_ids.hpp"
#include "auth/handlers.hpp"
#include "auth/requests.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "decode/query_records.hpp"
#include "http/admit.hpp"
#include "http/audit.hpp"
#include "http/company.hpp"
#include "storage/db.hpp"
#include "storage/named_records.hpp"

namespace access_control {

namespace {

// One permission covers all the routes of this file, reading as well as writing.
constexpr std::string_view kUsersPermission = "admin.users";
// Bound as the LIMIT of the list. Beyond it, the accounts last in user name order would be left
// out.
constexpr std::int64_t kUsersListedMax = 100'000;
// The temporary password of an administrator's reset: 12 hexadecimal digits (48 random bits).
constexpr std::size_t kTemporaryPasswordLength = 12;

core::Json status(std::string_view word) { return core::Json::object({{"status", word}}); }

// Counts bytes, as the constant's name says, so an accented letter in UTF-8 weighs more than one.
// Callers run it before hashing, because a hash no longer shows how long the password was.
core::Result<void> check_password_length(std::string_view password) {
  if (password.size() < auth::kPasswordBytesMin) {
    return core::fail(core::DomainError::validation("error.auth.password_min_length"));
  }
  return {};
}

// Works in two passes: first all the accounts, then two queries for each of them. Fifty users take
// 1 + 2 * 50 = 101 queries.
core::Result<http::Response> list_users(const http::AppState& state, http::Request&) {
  core::Json items = core::Json::array();
  TRY(state.pool->with_connection([&](storage::Connection& connection) -> core::Result<void> {
    auto users = TRY(connection.prepare(
        "SELECT id, username, display_name, active, created_at, email, totp_enabled FROM users "
        "ORDER BY username ASC LIMIT ?1"));
    users.bind_all(kUsersListedMax);
    struct Row {
      core::Json entry;
      std::string id;
    };
    // The id is kept beside the JSON entry because the second pass needs it as a plain string to
    // bind.
    std::vector<Row> rows;
    while (TRY(users.step())) {
      Row row;
      row.id = users.text_at(0);
      // The password hash is not among the selected columns, so it cannot slip into the response.
      // A null totp_enabled counts as off.
      row.entry = core::Json::object({
          {"id", row.id},
          {"username", users.text_at(1)},
          {"display_name", users.text_at(2)},
          {"active", users.int64_at(3) != 0},
          {"created_at", users.text_at(4)},
          {"email", users.optional_text("email")},
          {"totp_enabled", users.optional_int64("totp_enabled").value_or(0) != 0},
      });
      rows.push_back(std::move(row));
    }
    for (auto& row : rows) {
      // A user without links gets an empty array rather than a missing field; the same holds for
      // groups.
      core::Json companies = core::Json::array();
      auto links = TRY(connection.prepare("SELECT company_id FROM user_companies WHERE user_id = ?1 ORDER BY company_id"));
      links.bind_all(row.id);
      while (TRY(links.step())) companies.push(links.text_at(0));
      core::Json groups = core::Json::array();
      // The join matches company and group id together, since a membership belongs to one company.
      // A membership whose group no longer exists falls out of the list.
      auto memberships = TRY(connection.prepare(
          "SELECT DISTINCT g.id, g.name, g.company_id FROM user_groups ug "
          "JOIN groups g ON g.company_id = ug.company_id AND g.id = ug.group_id WHERE ug.user_id = ?1 "
          "ORDER BY g.name, g.company_id"));
      memberships.bind_all(row.id);
      while (TRY(memberships.step())) {
        groups.push(core::Json::object({{"id", memberships.text_at(0)},
                                        {"name", memberships.text_at(1)},
                                        {"company_id", memberships.text_at(2)}}));
      }
      row.entry.set("companies", std::move(companies));
      row.entry.set("groups", std::move(groups));
      items.push(std::move(row.entry));
    }
    return {};
  }));
  return http::Response::json(core::Json::object({{"items", std::move(items)}}));
}

// Creates an account with at least one group. The password is checked and hashed before the
// transaction begins, so the slow hash does not hold it open.
core::Result<http::Response> create_user(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<auth::CreateUserBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  if (body->groups.empty()) return core::fail(core::DomainError::validation("error.user.groups_required"));
  TRY(check_password_length(body->password));
  const std::string id = TRY(core::new_uuid_v4());
  const std::string hash = TRY(core::hash_password(body->password));
  // Only a missing list falls back to "default". A list sent empty stays empty, and then no group
  // can be matched below, so the request ends with not_found for its first group.
  const std::vector<std::string> companies = body->companies.value_or(std::vector<std::string>{"default"});
  // The account, its company links and its memberships appear together or not at all. What would
  // refuse it is asked first, so that a refusal names its cause and nothing is written.
  TRY(state.pool->transaction([&](storage::Connection& connection) -> core::Result<void> {
    // Asked explicitly so that the refusal can name the user, instead of surfacing as a failed
    // insert.
    if (TRY(connection.query_int("SELECT 1 FROM users WHERE username = ?1", body->username))) {
      return core::fail(core::DomainError::already_exists("User", body->username));
    }
    for (const auto& company : companies) {
      if (!TRY(connection.query_int("SELECT 1 FROM companies WHERE id = ?1", company))) {
        return core::fail(core::DomainError::not_found("Company", company));
      }
    }
    // Each group is a group of one of the companies, and the user becomes its member there.
    std::vector<std::pair<std::string, std::string>> memberships;
    // With companies a and b, a group found in both gives two memberships and a group found only
    // in b gives one. A group found in neither refuses the whole request, even if the others
    // matched.
    for (const auto& group : body->groups) {
      bool found = false;
      for (const auto& company : companies) {
        if (!TRY(is_company_group(connection, company, group))) continue;
        memberships.emplace_back(company, group);
        found = true;
      }
      if (!found) return core::fail(core::DomainError::not_found("Group", group));
    }
    // The role is a fixed text, not taken from the request; the caller's choices are expressed
    // through the groups and companies.
    TRY(connection.execute(
        "INSERT INTO users (id, username, password_hash, display_name, role) VALUES (?1, ?2, ?3, ?4, 'Boekhouder')", id,
        body->username, hash, body->display_name));
    for (const auto& company : companies) {
      // OR IGNORE lets a company that is listed twice in the request pass without an error.
      TRY(connection.execute("INSERT OR IGNORE INTO user_companies (user_id, company_id) VALUES (?1, ?2)", id, company));
    }
    for (const auto& [company, group] : memberships) {
      TRY(connection.execute("INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) VALUES (?1, ?2, ?3)",
                             company, id, group));
    }
    return {};
  }));
  // Logged under "system", because an account can span several companies. It comes after the
  // commit, so only accounts that exist are recorded.
  http::write_audit_log(*state.pool, "system", "create", "user", id, body->username);
  return http::Response::json(core::Json::object({{"status", "created"}, {"id", id}}));
}

// Changes only the fields that were sent; an absent one keeps its column as it is. Being one
// transaction, a failure in a later field also undoes the earlier ones.
core::Result<http::Response> update_user(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<auth::UpdateUserBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  TRY(state.pool->transaction([&](storage::Connection& connection) -> core::Result<void> {
    TRY(require_user(connection, body->id));
    // An absent optional does not equal false, so this check runs only when the request explicitly
    // switches the account off. Without it the installation could be left with nobody to
    // administer it.
    if (body->active == false && TRY(is_last_admin(connection, body->id))) {
      return core::fail(core::DomainError::validation("error.auth.last_admin"));
    }
    if (body->display_name) {
      TRY(connection.execute("UPDATE users SET display_name = ?1 WHERE id = ?2", *body->display_name, body->id));
    }
    // Stored as 1 or 0, which list_users reads back as not equal to zero.
    if (body->active) TRY(connection.execute("UPDATE users SET active = ?1 WHERE id = ?2", *body->active ? 1 : 0, body->id));
    if (body->email) TRY(connection.execute("UPDATE users SET email = ?1 WHERE id = ?2", *body->email, body->id));
    return {};
  }));
  return http::Response::json(status("updated"));
}

core::Result<http::Response> delete_user(const http::AppState& state, http::Request& request) {
  auto query = decode::decode_query<decode::IdOnlyQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  // A missing id continues as an empty string and is left to require_user.
  const std::string id = query->id.value_or("");
  TRY(state.pool->transaction([&](storage::Connection& connection) -> core::Result<void> {
    TRY(require_user(connection, id));
    // Asked in the same transaction as the delete, so that check and deletion belong together.
    if (TRY(is_last_admin(connection, id))) {
      return core::fail(core::DomainError::validation("error.auth.last_admin_delete"));
    }
    TRY(connection.execute("DELETE FROM users WHERE id = ?1", id));
    return {};
  }));
  return http::Response::json(status("deleted"));
}

// A new password set by an administrator ends every session of the user: whoever signed in with
// the old one is out. A user id that names nobody is refused before anything is written.
core::Result<void> store_password(storage::Pool& pool, const std::string& user_id, const std::string& hash) {
  // Takes a finished hash, so both callers do the slow hashing before the transaction opens.
  return pool.transaction([&](storage::Connection& connection) -> core::Result<void> {
    TRY(require_user(connection, user_id));
    TRY(connection.execute("UPDATE users SET password_hash = ?1 WHERE id = ?2", hash, user_id));
    // Shares the transaction with the new hash: if ending the sessions fails, the old password
    // stays in force too, and the caller gets the error.
    TRY(connection.execute("DELETE FROM sessions WHERE user_id = ?1", user_id));
    return {};
  });
}

// Sets a password the administrator chose. reset_user_password differs in generating one and
// returning it.
core::Result<http::Response> set_user_password(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<auth::ChangePasswordBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  TRY(check_password_length(body->new_password));
  const std::string hash = TRY(core::hash_password(body->new_password));
  TRY(store_password(*state.pool, body->user_id, hash));
  return http::Response::json(status("password_changed"));
}

core::Result<http::Response> reset_user_password(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<auth::AdminResetPasswordBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const std::string admin = http::session_user(request).value_or("");
  // The simple form has no dashes, so the cut yields hexadecimal digits only. The first 12 digits
  // of a version 4 UUID are all random, 12 * 4 = 48 bits; the 13th is the fixed version digit, so
  // a longer cut would gain less than its length suggests.
  const std::string temporary = TRY(core::new_uuid_v4_simple()).substr(0, kTemporaryPasswordLength);
  const std::string hash = TRY(core::hash_password(temporary));
  TRY(store_password(*state.pool, body->user_id, hash));
  // Names the administrator and the user concerned, but not the password.
  http::write_audit_log(*state.pool, "system", "admin_reset_password", "user", body->user_id, "by admin " + admin);
  // The only place where the temporary password appears in clear. Just its hash is stored, so if
  // this response is lost, another reset is needed.
  return http::Response::json(core::Json::object({
      {"status", "password_reset"},
      {"temporary_password", temporary},
      {"message", "Give this temporary password to the user. They should change it immediately."},
  }));
}

// Replaces the user's groups in one company by the list sent; memberships in other companies are
// not touched.
core::Result<http::Response> set_user_groups(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<auth::SetUserGroupsBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  TRY(state.pool->transaction([&](storage::Connection& connection) -> core::Result<void> {
    TRY(require_user(connection, body->user_id));
    TRY(require_own_groups(connection, body->company_id));
    // All groups are checked before the old memberships are deleted, so one unsuitable id refuses
    // the whole list.
    for (const auto& group : body->groups) TRY(require_company_group(connection, body->company_id, group));
    // Only the groups of "default" can take the installation's last administrator away.
    if (body->company_id == "default" && TRY(is_last_admin(connection, body->user_id))) {
      // One administrators' group in the new list is enough. For the last administrator an empty
      // list is therefore refused, as is a list of ordinary groups only.
      bool keeps_admin = false;
      for (const auto& group : body->groups) {
        if (TRY(is_installation_admin_group(connection, "default", group))) keeps_admin = true;
      }
      if (!keeps_admin) return core::fail(core::DomainError::validation("error.auth.last_admin_demote"));
    }
    // Replacing means deleting first: a user in a and b for whom b and c are sent ends in b and c.
    // An empty list leaves no membership in this company.
    TRY(connection.execute("DELETE FROM user_groups WHERE company_id = ?1 AND user_id = ?2", body->company_id,
                           body->user_id));
    for (const auto& group : body->groups) {
      TRY(connection.execute("INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) VALUES (?1, ?2, ?3)",
                             body->company_id, body->user_id, group));
    }
    return {};
  }));
  // The count is the length of the list sent, so an id given twice counts twice.
  return http::Response::json(
      core::Json::object({{"status", "updated"}, {"groups", static_cast<std::int64_t>(body->groups.size())}}));
}

// Replaces the whole set of company links, unlike set_user_groups, which works within one company.
core::Result<http::Response> set_user_companies(const http::AppState& state, http::Request& request) {
  auto body = decode::decode_body<auth::SetCompaniesBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  TRY(state.pool->transaction([&](storage::Connection& connection) -> core::Result<void> {
    TRY(require_user(connection, body->user_id));
    // Placed before the delete, so that a refusal leaves the existing links in place.
    TRY(storage::require_named(connection, storage::Named::Company, "", body->companies));
    // Not limited to certain companies: a link missing from the list sent is gone afterwards, and
    // an empty list removes them all.
    TRY(connection.execute("DELETE FROM user_companies WHERE user_id = ?1", body->user_id));
    for (const auto& company : body->companies) {
      TRY(connection.execute("INSERT OR IGNORE INTO user_companies (user_id, company_id) VALUES (?1, ?2)",
                             body->user_id, company));
    }
    // An administrator has now decided what this user reaches; a user that single sign-on made
    // waits for exactly this.
    TRY(connection.execute("UPDATE users SET access_pending = 0 WHERE id = ?1", body->user_id));
    return {};
  }));
  return http::Response::json(
      core::Json::object({{"status", "updated"}, {"companies", static_cast<std::int64_t>(body->companies.size())}}));
}

}  // namespace

void add_user_routes(http::Router& router, const std::shared_ptr<const http::AppState>& state) {
  using Fn = core::Result<http::Response> (*)(const http::AppState&, http::Request&);
  // Wraps a plain function as a route handler. The inner lambda copies the shared pointer, so the
  // state outlives this function together with the router.
  auto bind = [&state](Fn handler) {
    return [state, handler](http::Request& request) { return handler(*state, request); };
  };
  // Shared by all eight routes, so that none of them can be registered with weaker rights by
  // oversight. The rights are global and name no company, since accounts belong to the
  // installation as a whole.
  const http::Rights keeper = http::rights::global(kUsersPermission).no_company();
  router.get("/users", keeper, bind(list_users));
  router.post("/users", keeper, bind(create_user));
  router.put("/users/update", keeper, bind(update_user));
  router.del("/users/delete", keeper, bind(delete_user));
  router.put("/users/password", keeper, bind(set_user_password));
  router.put("/users/reset-password", keeper, bind(reset_user_password));
  router.put("/users/groups", keeper, bind(set_user_groups));
  router.put("/users/companies", keeper, bind(set_user_companies));
}

}  // namespace access_control
