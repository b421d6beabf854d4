// The groups area: each company's groups, the keys they grant and their members.
#include <algorithm>

#include "access/admins.hpp"
#include "access/group_ids.hpp"
#include "access/requests.hpp"
#include "access/routes.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "decode/body.hpp"
#include "decode/query.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "http/permissions.hpp"
#include "storage/db.hpp"

namespace access_control {

namespace {

constexpr std::string_view kGroupsPermission = "admin.groups";
// A company holds its five system groups and what its administrators add; far fewer than this.
constexpr std::int64_t kGroupsListedMax = 10'000;

// Compares the whole key against the catalogue that list_permissions also serves, so a key counts
// as known exactly when that catalogue lists it.
bool is_known_permission(std::string_view key) {
  for (const auto& entry : http::all_permissions()) {
    if (entry.key == key) return true;
  }
  return false;
}

// The company a group write acts on: the body's `company_id` when it names one, else the company
// the query addresses, checked against the route's rights. A scenario's groups are its parent's,
// which are written in the parent, never through the scenario.
core::Result<std::string> group_write_company(const http::AppState& state, http::Request& request,
                                              const std::optional<std::string>& body_company) {
  // Admission comes first and yields the company that the caller's statements bind. Handlers must
  // use this result and not `body_company`, which may be absent.
  std::string company = TRY(http::admit(state, request, body_company));
  // Refuses a scenario before the handler opens its transaction, so a write addressed to one ends
  // here with a validation error and touches no group, key or membership.
  TRY(state.pool->with_connection(
      [&](storage::Connection& connection) { return require_own_groups(connection, company); }));
  return company;
}

// The company whose groups a read shows: the addressed one, or a scenario's parent, whose groups
// decide who works in the scenario. Empty for a scenario without an ordinary parent.
core::Result<std::string> groups_shown_for(storage::Connection& connection, const std::string& company) {
  // The helper returns an SQL expression built around the placeholder `?1`, so the company is
  // still bound as a value and never pasted into the text. When the expression yields no text, the
  // result is empty instead of an error.
  return TRY(connection.query_text("SELECT " + http::rights_company_sql("?1"), company)).value_or("");
}

core::Json status(std::string_view word) { return core::Json::object({{"status", word}}); }

// A group's name is unique in its company; `except` is the group being renamed.
core::Result<void> require_free_name(storage::Connection& connection, std::string_view company, const std::string& name,
                                     std::string_view except = {}) {
  // On a rename the group's own row is left out of the search, so sending the name it already has
  // is no clash. The check holds only inside the transaction that writes the name, which is where
  // both callers ask it.
  if (TRY(connection.query_int("SELECT 1 FROM groups WHERE company_id = ?1 AND name = ?2 AND id <> ?3", company, name,
                               except))) {
    return core::fail(core::DomainError::already_exists("Group", name));
  }
  return {};
}

// The accepted keys of a list, each once: a key listed twice is granted once.
core::Result<void> grant_keys(storage::Connection& connection, std::string_view company, std::string_view group_id,
                              const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    // An unknown key is passed over and does not fail the request: of one known key sent twice and
    // one unknown key, a single row is stored. This keeps keys outside the catalogue out of the
    // table.
    if (!is_known_permission(key)) continue;
    TRY(connection.execute(
        "INSERT OR IGNORE INTO group_permissions (company_id, group_id, permission_key) VALUES (?1, ?2, ?3)", company,
        group_id, key));
  }
  return {};
}

// Decodes by the request's content type. A failed decode is turned into a rejection response by
// each handler before it asks for the company, since the company may be named in the body itself.
template <class T>
decode::Decoded<T> body_of(const http::Request& request) {
  return decode::decode_body<T>(request.header("content-type"), request.body);
}

core::Result<http::Response> list_groups(const http::AppState& state, http::Request& request) {
  core::Json items = core::Json::array();
  TRY(state.pool->with_connection([&](storage::Connection& connection) -> core::Result<void> {
    // From here on `company` may be the parent of the addressed scenario, so the counts and groups
    // below are the parent's.
    const std::string company = TRY(groups_shown_for(connection, http::target_company(request)));
    // The two counts are subqueries and not joins: a group with 3 members and 4 keys would give 12
    // joined rows, and one with neither would drop out of an inner join. System groups come first,
    // then the others by name.
    auto statement = TRY(connection.prepare(
        "SELECT g.id, g.name, g.description, g.is_system, g.created_at, "
        "(SELECT COUNT(*) FROM user_groups ug WHERE ug.company_id = g.company_id AND ug.group_id = g.id) AS members, "
        "(SELECT COUNT(*) FROM group_permissions gp WHERE gp.company_id = g.company_id AND gp.group_id = g.id) "
        "AS keys FROM groups g WHERE g.company_id = ?1 ORDER BY g.is_system DESC, g.name ASC LIMIT ?2"));
    statement.bind_all(company, kGroupsListedMax);
    while (TRY(statement.step())) {
      items.push(core::Json::object({
          {"id", statement.text_at(0)},
          {"name", statement.text_at(1)},
          {"description", statement.text_at(2)},
          {"is_system", statement.int64_at(3) != 0},
          {"created_at", statement.text_at(4)},
          {"member_count", statement.int64_at(5)},
          {"permission_count", statement.int64_at(6)},
      }));
    }
    return {};
  }));
  return http::Response::json(core::Json::object({{"items", std::move(items)}}));
}

core::Result<http::Response> get_group(const http::AppState& state, http::Request& request) {
  auto query = decode::decode_query<GroupQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  // The group, its keys and its members are read over one connection and put together into one
  // reply. All three queries bind the same resolved company, so a scenario shows its parent's
  // group.
  return state.pool->with_connection([&](storage::Connection& connection) -> core::Result<http::Response> {
    const std::string company = TRY(groups_shown_for(connection, http::target_company(request)));
    auto group = TRY(connection.prepare(
        "SELECT id, name, description, is_system, created_at FROM groups WHERE company_id = ?1 AND id = ?2"));
    group.bind_all(company, query->id);
    // The search is by company and id together, so the id of another company's group is also
    // answered as not found. The row must be stepped to before its columns are read below.
    if (!TRY(group.step())) return core::fail(core::DomainError::not_found("Group", query->id));
    core::Json reply = core::Json::object({
        {"id", group.text_at(0)},
        {"name", group.text_at(1)},
        {"description", group.text_at(2)},
        {"is_system", group.int64_at(3) != 0},
        {"created_at", group.text_at(4)},
    });
    core::Json keys = core::Json::array();
    auto permissions = TRY(connection.prepare(
        "SELECT permission_key FROM group_permissions WHERE company_id = ?1 AND group_id = ?2 ORDER BY permission_key"));
    permissions.bind_all(company, query->id);
    while (TRY(permissions.step())) keys.push(permissions.text_at(0));
    core::Json members = core::Json::array();
    // The join takes the names from `users`, so a membership whose user no longer exists is not
    // listed. The id as second sort key gives people with the same display name a fixed order.
    auto users = TRY(connection.prepare(
        "SELECT u.id, u.username, u.display_name FROM user_groups ug JOIN users u ON u.id = ug.user_id "
        "WHERE ug.company_id = ?1 AND ug.group_id = ?2 ORDER BY u.display_name, u.id"));
    users.bind_all(company, query->id);
    while (TRY(users.step())) {
      members.push(core::Json::object(
          {{"id", users.text_at(0)}, {"username", users.text_at(1)}, {"display_name", users.text_at(2)}}));
    }
    reply.set("permissions", std::move(keys));
    reply.set("members", std::move(members));
    return http::Response::json(reply);
  });
}

// Needs neither state nor request, but keeps both parameters because the router's `bind` takes
// handlers of one function type.
core::Result<http::Response> list_permissions(const http::AppState&, http::Request&) {
  core::Json items = core::Json::array();
  for (const auto& entry : http::all_permissions()) {
    items.push(core::Json::object(
        {{"key", entry.key}, {"namespace", entry.namespace_name}, {"description", entry.description}}));
  }
  return http::Response::json(core::Json::object({{"items", std::move(items)}}));
}

core::Result<http::Response> my_permissions(const http::AppState& state, http::Request& request) {
  const std::string company = http::target_company(request);
  core::Json keys = core::Json::array();
  // In single-user mode the whole catalogue is reported as held, without looking up a user or a
  // group. This reply carries `single_user` where the other one carries `user_id`.
  if (state.single_user) {
    for (const auto& entry : http::all_permissions()) keys.push(entry.key);
    return http::Response::json(core::Json::object({{"permissions", std::move(keys)}, {"single_user", true}}));
  }
  const std::string user = http::session_user(request).value_or("");
  // Without a session user no keys are looked up, and the reply is an empty list, not an error.
  if (!user.empty()) {
    auto held = http::user_permission_keys(*state.pool, company, user);
    // The held keys are copied into a vector so that they can be sorted, which gives the reply a
    // fixed order whatever order the lookup returns them in.
    std::vector<std::string> sorted(held.begin(), held.end());
    std::sort(sorted.begin(), sorted.end());
    for (auto& key : sorted) keys.push(std::move(key));
  }
  return http::Response::json(core::Json::object({{"permissions", std::move(keys)}, {"user_id", user}}));
}

core::Result<http::Response> create_group(const http::AppState& state, http::Request& request) {
  auto body = body_of<CreateGroupBody>(request);
  if (!body) return http::rejection_response(body.error());
  // Decoding has to come before this call, because the body may name the company that the rights
  // are checked against.
  const std::string company = TRY(group_write_company(state, request, body->company_id));
  // The trimmed name is the one checked and stored: "  Sales " becomes "Sales" and so clashes with
  // an existing "Sales". A name of blanks alone is refused before a transaction is opened.
  const std::string name(core::trim_unicode(body->name));
  if (name.empty()) return core::fail(core::DomainError::validation("error.group.name_required"));
  const std::string id = "grp_" + TRY(core::new_uuid_v4_simple());
  // The name check, the group row and its keys share one transaction, so no other write can take
  // the name between the check and the insert. The group row goes in before the keys that refer to
  // it.
  TRY(state.pool->transaction([&](storage::Connection& connection) -> core::Result<void> {
    TRY(require_free_name(connection, company, name));
    // The literal 0 marks the group as not a system group, which is what later lets delete_group
    // remove it.
    TRY(connection.execute(
        "INSERT INTO groups (id, company_id, name, description, is_system) VALUES (?1, ?2, ?3, ?4, 0)", id,
        company, name, body->description.value_or("")));
    return grant_keys(connection, company, id, body->permissions);
  }));
  return http::Response::json(core::Json::object({{"id", id}, {"status", "created"}}));
}

core::Result<http::Response> update_group(const http::AppState& state, http::Request& request) {
  auto body = body_of<UpdateGroupBody>(request);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(group_write_company(state, request, body->company_id));
  TRY(state.pool->transaction([&](storage::Connection& connection) -> core::Result<void> {
    // Without this check an unknown id would update no row and still be answered as "updated".
    TRY(require_company_group(connection, company, body->id));
    if (body->name) TRY(require_free_name(connection, company, *body->name, body->id));
    // COALESCE keeps the stored value of a field the body leaves out: a body with only a
    // description changes that and leaves the name alone. `updated_at` moves in either case.
    TRY(connection.execute(
        "UPDATE groups SET name = COALESCE(?1, name), description = COALESCE(?2, description), "
        "updated_at = datetime('now') WHERE company_id = ?3 AND id = ?4",
        body->name, body->description, company, body->id));
    return {};
  }));
  return http::Response::json(status("updated"));
}

core::Result<http::Response> set_group_permissions(const http::AppState& state, http::Request& request) {
  auto body = body_of<SetPermissionsBody>(request);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(group_write_company(state, request, body->company_id));
  TRY(state.pool->transaction([&](storage::Connection& connection) -> core::Result<void> {
    TRY(require_company_group(connection, company, body->group_id));
    // The list replaces what the group held: with keys A and B stored and B and C sent, B and C
    // remain, provided both are known. An empty list leaves the group without keys. Deleting and
    // granting in one transaction keeps readers from seeing the group without its keys in between.
    TRY(connection.execute("DELETE FROM group_permissions WHERE company_id = ?1 AND group_id = ?2", company,
                           body->group_id));
    return grant_keys(connection, company, body->group_id, body->permissions);
  }));
  return http::Response::json(core::Json::object(
      {{"status", "updated"}, {"count", static_cast<std::int64_t>(body->permissions.size())}}));
}

core::Result<http::Response> delete_group(const http::AppState& state, http::Request& request) {
  auto body = body_of<GroupIdBody>(request);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(group_write_company(state, request, body->company_id));
  TRY(state.pool->transaction([&](storage::Connection& connection) -> core::Result<void> {
    // One query tells three cases apart: no row means the company has no such group, a nonzero
    // flag means a system group that may not be deleted, and 0 lets the deletion go on.
    const auto system = TRY(connection.query_int("SELECT is_system FROM groups WHERE company_id = ?1 AND id = ?2",
                                                 company, body->id));
    if (!system) return core::fail(core::DomainError::not_found("Group", body->id));
    if (*system != 0) return core::fail(core::DomainError::validation("error.group.system_protected"));
    // Keys and memberships go before the group row they refer to, so none is left behind under an
    // id that no longer names a group.
    TRY(connection.execute("DELETE FROM group_permissions WHERE company_id = ?1 AND group_id = ?2", company,
                           body->id));
    TRY(connection.execute("DELETE FROM user_groups WHERE company_id = ?1 AND group_id = ?2", company, body->id));
    TRY(connection.execute("DELETE FROM groups WHERE company_id = ?1 AND id = ?2", company, body->id));
    return {};
  }));
  return http::Response::json(status("deleted"));
}

core::Result<http::Response> add_group_member(const http::AppState& state, http::Request& request) {
  auto body = body_of<UserGroupBody>(request);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(group_write_company(state, request, body->company_id));
  TRY(state.pool->transaction([&](storage::Connection& connection) -> core::Result<void> {
    // Both ids are checked in the transaction that inserts, so the group and the user still exist
    // when the membership is written.
    TRY(require_company_group(connection, company, body->group_id));
    TRY(require_user(connection, body->user_id));
    // Adding someone who is already a member changes nothing and is still answered as "added", so
    // a repeated request does no harm.
    TRY(connection.execute("INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) VALUES (?1, ?2, ?3)",
                           company, body->user_id, body->group_id));
    return {};
  }));
  return http::Response::json(status("added"));
}

core::Result<http::Response> remove_group_member(const http::AppState& state, http::Request& request) {
  auto body = body_of<UserGroupBody>(request);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(group_write_company(state, request, body->company_id));
  // The guard reads inside the transaction that removes, so two administrators removing each
  // other at once cannot both pass it.
  TRY(state.pool->transaction([&](storage::Connection& connection) -> core::Result<void> {
    TRY(require_company_group(connection, company, body->group_id));
    TRY(require_user(connection, body->user_id));
    // The second question is asked only when the group is `Admin` of "default"; other groups may
    // lose their last member. With two active administrators the first can be removed, after which
    // the second is refused, because no other active one is left.
    if (TRY(is_installation_admin_group(connection, company, body->group_id)) &&
        TRY(is_last_admin(connection, body->user_id))) {
      return core::fail(core::DomainError::validation("error.auth.last_admin_demote"));
    }
    // Removes this one membership and leaves the user's other groups alone. If the user was not a
    // member, no row matches and the answer is still "removed".
    TRY(connection.execute("DELETE FROM user_groups WHERE company_id = ?1 AND user_id = ?2 AND group_id = ?3",
                           company, body->user_id, body->group_id));
    return {};
  }));
  return http::Response::json(status("removed"));
}

}  // namespace

http::Router groups_router(std::shared_ptr<const http::AppState> state) {
  using Fn = core::Result<http::Response> (*)(const http::AppState&, http::Request&);
  // `bind` itself holds `state` by reference and is used only within this function. The handler it
  // returns copies the shared pointer, so the application state lives as long as the routes do.
  auto bind = [&state](Fn handler) {
    return [state, handler](http::Request& request) { return handler(*state, request); };
  };
  http::Router router;
  using namespace http::rights;
  // `keeper` is the shared base for reading one group and for the writes; `from_body` is added for
  // the writes, whose company may stand in the body and is settled in group_write_company.
  const http::Rights keeper = key(kGroupsPermission).session_only();
  router.get("/list", signed_in(), bind(list_groups));
  router.get("/get", keeper, bind(get_group));
  router.post("/create", keeper.from_body(), bind(create_group));
  router.post("/update", keeper.from_body(), bind(update_group));
  router.post("/delete", keeper.from_body(), bind(delete_group));
  router.post("/set-permissions", keeper.from_body(), bind(set_group_permissions));
  router.post("/add-user", keeper.from_body(), bind(add_group_member));
  router.post("/remove-user", keeper.from_body(), bind(remove_group_member));
  // The catalogue is the same for every company.
  router.get("/permissions", signed_in().no_company(), bind(list_permissions));
  // Asks for no permission key, so users can learn what they hold even when that is nothing.
  router.get("/my-permissions", signed_in(), bind(my_permissions));
  return router;
}

}  // namespace access_control
