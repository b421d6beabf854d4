// The groups area over the real server: a custom group's life, the permission filter, the
// guards of system groups and of the installation's last administrator, and the company each
// write acts on.
#include "fixture.hpp"
#include "http/permissions.hpp"

namespace {

using namespace access_test;
using core::Json;

// The installation's administrator administers a client company's groups as a member of that
// company's own Admin group: keys are held per company.
class Groups : public AccessApi {
 protected:
  void SetUp() override {
    server().db().exec("INSERT INTO user_groups (company_id, user_id, group_id) SELECT 'acme', '" + admin +
                       "', id FROM groups WHERE company_id = 'acme' AND name = 'Admin'");
  }
};

TEST_F(Groups, ACustomGroupIsCreatedChangedGivenKeysAndDeleted) {
  auto created = client.post_json("/api/v1/groups/create?company_id=beta",
                                  Json::object({{"company_id", "acme"},
                                                {"name", "  Inkoop  "},
                                                {"permissions", Json::array({"report.view", "no.such", "REPORT.VIEW"})}}));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = *created.json()["id"].as_string();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(id.starts_with("grp_"));
  EXPECT_EQ(created.body, R"({"id":")" + id + R"(","status":"created"})");
  // The body's company decides, not the query's.
  EXPECT_EQ(text("SELECT company_id || '|' || name || '|' || description FROM groups WHERE id = '" + id + "'"),
            "acme|Inkoop|");
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_permissions WHERE group_id = '" + id + "'"), 1);

  auto set = client.post_json("/api/v1/groups/set-permissions",
                              Json::object({{"company_id", "acme"},
                                            {"group_id", id},
                                            {"permissions", Json::array({"booking.create", "x", "report.export"})}}));
  EXPECT_EQ(set.body, R"({"status":"updated","count":3})");
  EXPECT_EQ(client.post_json("/api/v1/groups/add-user", Json::object({{"company_id", "acme"}, {"group_id", id}, {"user_id", admin}}))
                .body,
            R"({"status":"added"})");
  auto got = client.get("/api/v1/groups/get?company_id=acme&id=" + id);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.json()["permissions"], Json::array({"booking.create", "report.export"}));
  EXPECT_EQ(got.json()["members"][0]["username"], Json("admin"));

  auto listed = client.get("/api/v1/groups/list?company_id=acme").json()["items"];
  ASSERT_EQ(listed.size(), 6u);
  EXPECT_EQ(listed[0]["is_system"], Json(true));
  EXPECT_EQ(listed[5]["name"], Json("Inkoop"));
  EXPECT_EQ(listed[5]["member_count"], Json(1));
  EXPECT_EQ(listed[5]["permission_count"], Json(2));

  // System groups stay; the custom one goes with its keys and members, once.
  const std::string admin_group = text("SELECT id FROM groups WHERE company_id = 'acme' AND name = 'Admin'");
  auto refused = client.post_json("/api/v1/groups/delete", Json::object({{"id", admin_group}, {"company_id", "acme"}}));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_key(refused), "error.group.system_protected");
  EXPECT_EQ(client.post_json("/api/v1/groups/delete", Json::object({{"id", id}, {"company_id", "acme"}})).body,
            R"({"status":"deleted"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_permissions WHERE group_id = '" + id + "'") +
                count("SELECT COUNT(*) FROM user_groups WHERE group_id = '" + id + "'"),
            0);
  EXPECT_EQ(client.post_json("/api/v1/groups/delete", Json::object({{"id", id}, {"company_id", "acme"}})).status, 404);
}

TEST_F(Groups, RefusalsStoreNothing) {
  struct Case {
    std::string path;
    Json body;
    int status;
    std::string key;
  };
  const std::string before = text("SELECT COUNT(*) || '/' || (SELECT COUNT(*) FROM group_permissions) FROM groups");
  const Case cases[] = {
      {"/api/v1/groups/create", Json::object({{"company_id", "acme"}, {"name", "   "}}), 400, "error.group.name_required"},
      {"/api/v1/groups/create", Json::object({{"company_id", "acme"}, {"name", "Admin"}}), 409, "Group 'Admin' already exists"},
      {"/api/v1/groups/create", Json::object({{"company_id", "nowhere"}, {"name", "X"}}), 400, "error.permission_denied"},
  };
  for (const auto& c : cases) {
    auto reply = client.post_json(c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.dump() << " " << reply.body;
    if (!c.key.empty()) {
      EXPECT_EQ(error_key(reply), c.key) << c.body.dump();
    }
  }
  EXPECT_EQ(text("SELECT COUNT(*) || '/' || (SELECT COUNT(*) FROM group_permissions) FROM groups"), before);
}

// A group's name is its company's alone: a create or a rename to a name the company has is a
// conflict naming it, and nothing changes. A key listed twice is one key, granted once.
TEST_F(Groups, ATakenGroupNameIsAConflictAndAKeyListedTwiceIsGrantedOnce) {
  auto created = client.post_json("/api/v1/groups/create",
                                  Json::object({{"company_id", "acme"},
                                                {"name", "Inkoop"},
                                                {"permissions", Json::array({"report.view", "report.view"})}}));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = *created.json()["id"].as_string();
  EXPECT_EQ(count("SELECT COUNT(*) FROM group_permissions WHERE group_id = '" + id + "'"), 1);
  auto set = client.post_json("/api/v1/groups/set-permissions",
                              Json::object({{"company_id", "acme"},
                                            {"group_id", id},
                                            {"permissions", Json::array({"booking.create", "booking.create", "x"})}}));
  EXPECT_EQ(set.body, R"({"status":"updated","count":3})");
  EXPECT_EQ(text("SELECT group_concat(permission_key) FROM group_permissions WHERE group_id = '" + id + "'"),
            "booking.create");

  const std::string before = text("SELECT group_concat(name || ':' || description, ',') FROM groups WHERE company_id = 'acme'");
  for (const std::string name : {"Boekhouder", "Inkoop"}) {
    auto again = client.post_json("/api/v1/groups/create", Json::object({{"company_id", "acme"}, {"name", " " + name}}));
    EXPECT_EQ(again.status, 409) << name << ": " << again.body;
    EXPECT_EQ(again.json()["error_params"].dump(), Json::object({{"entity", "Group"}, {"id", name}}).dump());
  }
  auto renamed = client.post_json("/api/v1/groups/update",
                                  Json::object({{"company_id", "acme"}, {"id", id}, {"name", "Klant"}, {"description", "d"}}));
  EXPECT_EQ(renamed.status, 409) << renamed.body;
  EXPECT_EQ(renamed.json()["error_params"].dump(), Json::object({{"entity", "Group"}, {"id", "Klant"}}).dump());
  EXPECT_EQ(text("SELECT group_concat(name || ':' || description, ',') FROM groups WHERE company_id = 'acme'"), before);
  // Its own name, and a name another company uses, are free to it.
  EXPECT_EQ(client.post_json("/api/v1/groups/update", Json::object({{"company_id", "acme"}, {"id", id}, {"name", "Inkoop"}}))
                .body,
            R"({"status":"updated"})");
  server().db().exec("INSERT INTO user_groups (company_id, user_id, group_id) SELECT 'beta', '" + admin +
                     "', id FROM groups WHERE company_id = 'beta' AND name = 'Admin'");
  EXPECT_EQ(client.post_json("/api/v1/groups/create", Json::object({{"company_id", "beta"}, {"name", "Inkoop"}})).status, 200);
}

// A group id that names no group of the addressed company grants nothing there: every write that
// takes one refuses it with 404 naming it, and writes nothing. The group's name in place of its
// id, another company's group and an id of nobody alike.
TEST_F(Groups, AGroupIdOfNoGroupOfTheCompanyIsRefusedAndNothingIsWritten) {
  const std::string clerk = add_user({"clerk", {{"acme", "Boekhouder"}}, {"acme"}}, "x");
  const std::string acme_clerks = text("SELECT id FROM groups WHERE company_id = 'acme' AND name = 'Boekhouder'");
  const std::string beta_admin = text("SELECT id FROM groups WHERE company_id = 'beta' AND name = 'Admin'");
  // Every membership, key and group of the installation, and the number of users.
  const auto state = [&] {
    return core::sha256_hex(text("SELECT (SELECT group_concat(r, ',') FROM (SELECT company_id || ':' || user_id || ':' || group_id AS r "
                "FROM user_groups ORDER BY r)) || '/' || (SELECT group_concat(r, ',') FROM (SELECT company_id || ':' || "
                "group_id || ':' || permission_key AS r FROM group_permissions ORDER BY r)) || '/' || (SELECT "
                "group_concat(r, ',') FROM (SELECT company_id || ':' || id || ':' || name || ':' || description AS r "
                "FROM groups ORDER BY r)) || '/' || (SELECT COUNT(*) FROM users)"));
  };
  const std::string before = state();
  struct Case {
    std::string method;
    std::string path;
    Json body;
    std::string id;  // the id the refusal names
    std::string entity = "Group";
  };
  const auto new_user = [&](Json companies, Json groups) {
    Json body = Json::object({{"username", "nieuw"}, {"password", "zeswoord"}, {"display_name", "Nieuw"}});
    if (!companies.is_null()) body.set("companies", std::move(companies));
    body.set("groups", std::move(groups));
    return body;
  };
  const std::vector<Case> cases = {
      {"PUT", "/api/v1/auth/users/groups",
       Json::object({{"user_id", clerk}, {"company_id", "acme"}, {"groups", Json::array({"Admin"})}}), "Admin"},
      {"PUT", "/api/v1/auth/users/groups",
       Json::object({{"user_id", clerk}, {"company_id", "acme"}, {"groups", Json::array({acme_clerks, beta_admin})}}),
       beta_admin},
      {"POST", "/api/v1/groups/set-permissions",
       Json::object({{"company_id", "acme"}, {"group_id", beta_admin}, {"permissions", Json::array({"report.view"})}}),
       beta_admin},
      {"POST", "/api/v1/groups/add-user",
       Json::object({{"company_id", "acme"}, {"group_id", beta_admin}, {"user_id", clerk}}), beta_admin},
      {"POST", "/api/v1/groups/add-user", Json::object({{"company_id", "acme"}, {"group_id", "Admin"}, {"user_id", clerk}}),
       "Admin"},
      {"POST", "/api/v1/groups/update", Json::object({{"company_id", "acme"}, {"id", beta_admin}, {"name", "Overgenomen"}}),
       beta_admin},
      {"POST", "/api/v1/groups/remove-user",
       Json::object({{"company_id", "acme"}, {"group_id", "grp_none"}, {"user_id", clerk}}), "grp_none"},
      {"POST", "/api/v1/auth/users", new_user(Json::array({"acme"}), Json::array({acme_clerks, beta_admin})), beta_admin},
      {"POST", "/api/v1/auth/users", new_user(Json(), Json::array({"Admin"})), "Admin"},
      {"POST", "/api/v1/auth/users", new_user(Json::array(), Json::array({acme_clerks})), acme_clerks},
      // A membership of a user that does not exist grants nobody anything either.
      {"PUT", "/api/v1/auth/users/groups",
       Json::object({{"user_id", "usr_none"}, {"company_id", "acme"}, {"groups", Json::array({acme_clerks})}}), "usr_none",
       "User"},
      {"POST", "/api/v1/groups/add-user",
       Json::object({{"company_id", "acme"}, {"group_id", acme_clerks}, {"user_id", "usr_none"}}), "usr_none", "User"},
  };
  for (const auto& c : cases) {
    auto reply = c.method == "PUT" ? client.put(c.path, c.body.dump(), {{"content-type", "application/json"}})
                                   : client.post_json(c.path, c.body);
    EXPECT_EQ(reply.status, 404) << c.path << " " << c.body.dump() << ": " << reply.body;
    EXPECT_EQ(reply.json()["error_params"].dump(), Json::object({{"entity", c.entity}, {"id", c.id}}).dump()) << c.path;
    EXPECT_EQ(state(), before) << c.path << " " << c.body.dump();
  }

  // The group's own id in its own company does what was asked.
  const std::string acme_admin = text("SELECT id FROM groups WHERE company_id = 'acme' AND name = 'Admin'");
  auto set = client.put("/api/v1/auth/users/groups",
                        Json::object({{"user_id", clerk}, {"company_id", "acme"}, {"groups", Json::array({acme_admin})}}).dump(),
                        {{"content-type", "application/json"}});
  EXPECT_EQ(set.body, R"({"status":"updated","groups":1})");
  EXPECT_EQ(text("SELECT group_id FROM user_groups WHERE user_id = '" + clerk + "'"), acme_admin);
  // A user made for two companies is a member where each listed group is a group.
  auto made = client.post_json("/api/v1/auth/users", new_user(Json::array({"acme", "beta"}), Json::array({acme_clerks, beta_admin})));
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string made_id = *made.json()["id"].as_string();
  EXPECT_EQ(text("SELECT group_concat(company_id || ':' || group_id) FROM (SELECT * FROM user_groups WHERE user_id = '" +
                 made_id + "' ORDER BY company_id)"),
            "acme:" + acme_clerks + ",beta:" + beta_admin);
}

// An administrator of one company manages that company's groups only: the company of the body is
// checked like the query's, before the groups key.
TEST_F(Groups, AnAdministratorOfOneCompanyCannotWriteAnothersGroups) {
  const std::string acme_admin = add_user({"acme-admin", {{"acme", "Admin"}}, {"acme"}}, "x");
  const std::string clerk = add_user({"clerk", {{"acme", "Boekhouder"}}, {"acme"}}, "x");
  auto acme = server().client();
  for (const auto& [name, value] : session_of(acme_admin)) acme.set_default_header(name, value);
  const std::string beta_admin_group = text("SELECT id FROM groups WHERE company_id = 'beta' AND name = 'Admin'");

  auto into_beta = acme.post_json("/api/v1/groups/add-user?company_id=acme",
                                  Json::object({{"company_id", "beta"}, {"group_id", beta_admin_group}, {"user_id", acme_admin}}));
  EXPECT_EQ(into_beta.status, 403);
  EXPECT_EQ(error_key(into_beta), "error.access_denied.company");
  EXPECT_EQ(acme.post_json("/api/v1/groups/create?company_id=acme", Json::object({{"company_id", "beta"}, {"name", "X"}})).status,
            403);
  EXPECT_EQ(acme.get("/api/v1/groups/list?company_id=beta").status, 403);
  // In its own company it works; a bookkeeper there lacks the key.
  EXPECT_EQ(acme.post_json("/api/v1/groups/create?company_id=acme", Json::object({{"name", "Eigen"}})).status, 200);
  auto denied = server().client().post_json("/api/v1/groups/create?company_id=acme",
                                            Json::object({{"company_id", "acme"}, {"name", "Y"}}), session_of(clerk));
  EXPECT_EQ(denied.status, 400);
  EXPECT_EQ(error_key(denied), "error.permission_denied");
  EXPECT_EQ(count("SELECT COUNT(*) FROM groups WHERE company_id = 'beta'"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups WHERE company_id = 'beta'"), 0);
}

TEST_F(Groups, TheLastInstallationAdministratorCannotBeRemovedFromAdmin) {
  const std::string default_admin = text("SELECT id FROM groups WHERE company_id = 'default' AND name = 'Admin'");
  // An Admin of a client company is no installation administrator and does not count.
  add_user({"acme-admin", {{"acme", "Admin"}}, {"acme"}}, "x");
  auto refused = client.post_json("/api/v1/groups/remove-user",
                                  Json::object({{"group_id", default_admin}, {"user_id", admin}}));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error_key(refused), "error.auth.last_admin_demote");
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups WHERE user_id = '" + admin + "' AND company_id = 'default'"), 1);

  // With a second active administrator of "default" the first may go.
  add_user({"second", {{"default", "Admin"}}, {}}, "x");
  EXPECT_EQ(client.post_json("/api/v1/groups/remove-user", Json::object({{"group_id", default_admin}, {"user_id", admin}})).body,
            R"({"status":"removed"})");
}

TEST_F(Groups, PermissionListsAndTheCallersOwnKeys) {
  auto catalogue = client.get("/api/v1/groups/permissions").json()["items"];
  ASSERT_EQ(catalogue.size(), 27u);
  EXPECT_EQ(catalogue[0]["key"], Json("booking.create"));
  EXPECT_EQ(catalogue[26]["key"], Json("client.tag_private"));

  const std::string reader = add_user({"reader", {{"acme", "Readonly"}, {"acme", "Klant"}}, {"acme"}}, "x");
  auto mine = server().client().get("/api/v1/groups/my-permissions?company_id=acme", session_of(reader));
  EXPECT_EQ(mine.body, R"({"permissions":["client.tag_private","client.upload","client.view","report.export","report.view"],)"
                       R"("user_id":")" + reader + R"("})");
  const std::string key = server().add_api_key(reader, "acme");
  auto by_key = server().client().get("/api/v1/groups/my-permissions?company_id=acme", {{"authorization", "Bearer " + key}});
  EXPECT_EQ(by_key.body, R"({"permissions":[],"user_id":""})");
}

// A what-if scenario has no groups of its own: the groups of the company it was copied from decide
// who works in it. Reads of the scenario's groups show the parent's; every write of groups,
// members or keys there is refused and writes nothing, also with the ids of groups an earlier
// version left in the scenario, so that nobody is given the idea of a grant that grants nothing.
TEST_F(Groups, AScenarioShowsItsParentsGroupsAndTakesNoGroupWrite) {
  server().db().exec("INSERT INTO companies (id, name, is_scenario, parent_company_id) "
                     "VALUES ('acme__scn_1', 'Acme — Wat als', 1, 'acme')");
  // What an earlier start wrote for every company, and a member an administrator added then.
  ASSERT_TRUE(http::seed_system_groups(server().pool(), "acme__scn_1"));
  server().db().exec("INSERT INTO groups (id, company_id, name) VALUES ('grp_eigen', 'acme__scn_1', 'Eigen')");
  const std::string clerk = add_user({"clerk", {{"acme", "Klant"}, {"acme__scn_1", "Boekhouder"}}, {"acme"}}, "x");
  const std::string left_over = text("SELECT id FROM groups WHERE company_id = 'acme__scn_1' AND name = 'Boekhouder'");
  const std::string acme_clerks = text("SELECT id FROM groups WHERE company_id = 'acme' AND name = 'Boekhouder'");

  EXPECT_EQ(client.get("/api/v1/groups/list?company_id=acme__scn_1").body,
            client.get("/api/v1/groups/list?company_id=acme").body);
  EXPECT_EQ(client.get("/api/v1/groups/get?company_id=acme__scn_1&id=" + acme_clerks).body,
            client.get("/api/v1/groups/get?company_id=acme&id=" + acme_clerks).body);
  EXPECT_EQ(client.get("/api/v1/groups/get?company_id=acme__scn_1&id=" + left_over).status, 404);
  // The clerk's keys in the scenario are the clerk's keys in acme, a client's.
  auto mine = server().client().get("/api/v1/groups/my-permissions?company_id=acme__scn_1", session_of(clerk));
  EXPECT_EQ(mine.json()["permissions"],
            server().client().get("/api/v1/groups/my-permissions?company_id=acme", session_of(clerk)).json()["permissions"]);
  EXPECT_EQ(mine.json()["permissions"].dump().find("booking.create"), std::string::npos) << mine.body;

  const auto state = [&] {
    return text("SELECT (SELECT COUNT(*) FROM groups) || '/' || (SELECT COUNT(*) FROM user_groups) || '/' || "
                "(SELECT COUNT(*) FROM group_permissions) || '/' || (SELECT COUNT(*) FROM user_invites) || '/' || "
                "(SELECT group_concat(name) FROM groups WHERE company_id = 'acme__scn_1')");
  };
  const std::string before = state();
  const Json in_scenario = Json::object({{"company_id", "acme__scn_1"}});
  auto with = [&](std::initializer_list<std::pair<const char*, Json>> fields) {
    Json body = in_scenario;
    for (const auto& [name, value] : fields) body.set(name, value);
    return body;
  };
  struct Case {
    const char* method;
    const char* path;
    Json body;
  };
  for (const Case& c : std::vector<Case>{
           {"POST", "/api/v1/groups/create", with({{"name", Json("Nieuw")}, {"permissions", Json::array({"booking.create"})}})},
           {"POST", "/api/v1/groups/update", with({{"id", Json("grp_eigen")}, {"name", Json("Anders")}})},
           {"POST", "/api/v1/groups/delete", with({{"id", Json("grp_eigen")}})},
           {"POST", "/api/v1/groups/set-permissions",
            with({{"group_id", Json(left_over)}, {"permissions", Json::array({"report.view"})}})},
           {"POST", "/api/v1/groups/add-user", with({{"group_id", Json(acme_clerks)}, {"user_id", Json(clerk)}})},
           {"POST", "/api/v1/groups/remove-user", with({{"group_id", Json(left_over)}, {"user_id", Json(clerk)}})},
           {"PUT", "/api/v1/auth/users/groups", with({{"user_id", Json(clerk)}, {"groups", Json::array({acme_clerks})}})},
           {"PUT", "/api/v1/auth/users/groups", with({{"user_id", Json(clerk)}, {"groups", Json::array()}})},
           {"POST", "/api/v1/auth/invite-client",
            with({{"email", Json("klant@example.nl")}, {"display_name", Json("Klant")}})},
       }) {
    auto reply = std::string(c.method) == "PUT" ? client.put(c.path, c.body.dump(), {{"content-type", "application/json"}})
                                                : client.post_json(c.path, c.body);
    EXPECT_EQ(reply.status, 400) << c.path << " " << c.body.dump() << ": " << reply.body;
    EXPECT_EQ(error_key(reply), "error.scenario.no_own_groups") << c.path << " " << c.body.dump();
    EXPECT_EQ(state(), before) << c.path << " " << c.body.dump();
  }
  // A new user is no member of a group an earlier version left in a scenario.
  auto made = client.post_json("/api/v1/auth/users",
                               Json::object({{"username", "nieuw"}, {"password", "zeswoord"}, {"display_name", "Nieuw"},
                                             {"companies", Json::array({"acme__scn_1"})},
                                             {"groups", Json::array({left_over})}}));
  EXPECT_EQ(made.status, 404) << made.body;
  EXPECT_EQ(state(), before);
}

}  // namespace
