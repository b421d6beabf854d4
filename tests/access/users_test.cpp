// User administration over the real server: accounts made all at once or not at all, the
// installation's last administrator kept, passwords set by an administrator ending the user's
// sessions, and the routes closed to everyone but holders of the key in company "default".
#include "fixture.hpp"

namespace {

using namespace access_test;
using core::Json;

// Calls through client act for the administrator admin. server().client() gives one without a
// session, to which a test adds the headers from session_of.
class Users : public AccessApi {
 protected:
  // Companies have groups of the same name, Klant for one exists in both acme and default, so it
  // takes the company and the name to find the right id.
  std::string group_id(const std::string& company, const std::string& name) {
    return text("SELECT id FROM groups WHERE company_id = '" + company + "' AND name = '" + name + "'");
  }
};

TEST_F(Users, CreateListUpdateAndDelete) {
  const std::string clerk = group_id("acme", "Boekhouder");
  auto created = client.post_json("/api/v1/auth/users", Json::object({{"username", "Bea"},
                                                                       {"password", "zeswoord"},
                                                                       {"display_name", "Bea de Boer"},
                                                                       {"companies", Json::array({"acme", "beta"})},
                                                                       {"groups", Json::array({clerk})}}));
  // Fatal, because the id is taken out of the reply next.
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = *created.json()["id"].as_string();
  // The whole body is compared as text, which also fixes the order of the fields and rules out
  // extra ones.
  EXPECT_EQ(created.body, R"({"status":"created","id":")" + id + R"("})");
  // The group is a group of acme: the user is its member there, and reaches beta without a group.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups WHERE user_id = '" + id + "'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'create' AND entity_id = '" + id + "' AND details = 'Bea'"), 1);

  // Only the address and the active flag are sent. The list read next must still show the name,
  // companies and group from the creation.
  ASSERT_EQ(client.put("/api/v1/auth/users/update",
                       Json::object({{"id", id}, {"email", "bea@example.nl"}, {"active", false}}).dump(),
                       {{"content-type", "application/json"}})
                .status,
            200);
  auto items = client.get("/api/v1/auth/users").json()["items"];
  // The two are Bea and admin. "B" is 66 in ASCII and "a" is 97, so Bea is items[0]; a sort that
  // ignored case would put admin there.
  ASSERT_EQ(items.size(), 2u);
  // Byte order: the capital comes first.
  EXPECT_EQ(items[0]["username"], Json("Bea"));
  EXPECT_EQ(items[0]["active"], Json(false));
  EXPECT_EQ(items[0]["email"], Json("bea@example.nl"));
  EXPECT_EQ(items[0]["companies"], Json::array({"acme", "beta"}));
  // Only the membership whose group exists in its company is shown.
  EXPECT_EQ(items[0]["groups"], Json::array({Json::object({{"id", clerk}, {"name", "Boekhouder"}, {"company_id", "acme"}})}));
  EXPECT_EQ(items[1]["email"], Json());

  EXPECT_EQ(client.del("/api/v1/auth/users/delete?id=" + id).body, R"({"status":"deleted"})");
  // The counts are added up, so 0 means that both the user and its company links are gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = '" + id + "'") +
                count("SELECT COUNT(*) FROM user_companies WHERE user_id = '" + id + "'"),
            0);
}

// The cases fail at different points: no groups, a password of five characters, a taken name, an
// unknown company. The last one tells most, as acme stands before nowhere in its list and a link
// made for it must not stay behind.
TEST_F(Users, ACreationThatFailsAnywhereLeavesNothing) {
  const std::string clerk = group_id("acme", "Boekhouder");
  struct Case {
    Json body;
    int status;
    std::string key;
  };
  const Case cases[] = {
      {Json::object({{"username", "x"}, {"password", "zeswoord"}, {"display_name", "X"}}), 400, "error.user.groups_required"},
      {Json::object({{"username", "x"}, {"password", "vijf5"}, {"display_name", "X"}, {"groups", Json::array({clerk})}}), 400,
       "error.auth.password_min_length"},
      // A taken name, and a company that does not exist: refused naming it, nothing half-made.
      {Json::object({{"username", "admin"}, {"password", "zeswoord"}, {"display_name", "X"}, {"groups", Json::array({clerk})}}),
       409, "User 'admin' already exists"},
      {Json::object({{"username", "y"}, {"password", "zeswoord"}, {"display_name", "Y"},
                     {"companies", Json::array({"acme", "nowhere"})}, {"groups", Json::array({clerk})}}),
       404, "Company 'nowhere' not found"},
  };
  for (const auto& c : cases) {
    auto reply = client.post_json("/api/v1/auth/users", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.dump() << " " << reply.body;
    if (!c.key.empty()) {
      EXPECT_EQ(error_key(reply), c.key);
    }
  }
  // The one user left is admin, who was there before; the group count below leaves out that user's
  // own membership for the same reason.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_companies"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups WHERE user_id <> '" + admin + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'user'"), 0);

  // A taken name is named in the refusal; a name that differs in case alone is another name.
  auto taken = client.post_json("/api/v1/auth/users", Json::object({{"username", "admin"},
                                                                     {"password", "zeswoord"},
                                                                     {"display_name", "X"},
                                                                     {"groups", Json::array({clerk})}}));
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.json()["error_params"].dump(), Json::object({{"entity", "User"}, {"id", "admin"}}).dump());
  EXPECT_EQ(client.post_json("/api/v1/auth/users", Json::object({{"username", "Admin"},
                                                                 {"password", "zeswoord"},
                                                                 {"display_name", "X"},
                                                                 {"companies", Json::array({"acme"})},
                                                                 {"groups", Json::array({clerk})}}))
                .status,
            200);
}

// Tries the three ways to lose the last administrator, namely deactivation, deletion and a change
// of groups, each with an error key of its own, and then checks that the user's row and membership
// are as they were.
TEST_F(Users, TheLastInstallationAdministratorStays) {
  // Admin of a client company does not count as another installation administrator.
  add_user({"acme-admin", {{"acme", "Admin"}}, {"acme"}}, "x");
  auto json = [](Json body) { return body.dump(); };
  const HeaderList type = {{"content-type", "application/json"}};
  // A new display name travels with the deactivation to show that the refusal covers the whole
  // update: the row must still read "admin Display/1", where 1 is the active flag.
  auto deactivate = client.put("/api/v1/auth/users/update",
                               json(Json::object({{"id", admin}, {"active", false}, {"display_name", "Nieuw"}})), type);
  EXPECT_EQ(error_key(deactivate), "error.auth.last_admin");
  EXPECT_EQ(error_key(client.del("/api/v1/auth/users/delete?id=" + admin)), "error.auth.last_admin_delete");
  // No company_id is sent and the group belongs to default, so this would replace the membership
  // that makes admin the administrator of the installation.
  auto demote = client.put("/api/v1/auth/users/groups",
                           json(Json::object({{"user_id", admin}, {"groups", Json::array({group_id("default", "Klant")})}})), type);
  EXPECT_EQ(error_key(demote), "error.auth.last_admin_demote");
  EXPECT_EQ(text("SELECT display_name || '/' || active FROM users WHERE id = '" + admin + "'"), "admin Display/1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups WHERE user_id = '" + admin + "'"), 1);

  // Groups of another company never take the installation's administrator away.
  auto elsewhere = client.put("/api/v1/auth/users/groups",
                              json(Json::object({{"user_id", admin},
                                                 {"company_id", "acme"},
                                                 {"groups", Json::array({group_id("acme", "Klant"), group_id("acme", "Klant")})}})),
                              type);
  // The same group was sent twice and the reply says 2, so it counts the entries received and not
  // the distinct groups.
  EXPECT_EQ(elsewhere.body, R"({"status":"updated","groups":2})");
}

// Covers both ways: a password chosen by the administrator and one made up by the server. After
// the first the old session is tried and must give 401; after the reset the session rows are
// counted.
TEST_F(Users, PasswordsSetByAnAdministratorEndTheUsersSessions) {
  const std::string bea = add_user({"bea", {{"acme", "Boekhouder"}}, {"acme"}}, "oud-wachtwoord");
  const HeaderList bea_session = session_of(bea);
  auto anonymous = server().client();
  // Shows that the session works beforehand; without this the 401 further down would prove
  // nothing.
  ASSERT_EQ(anonymous.get("/api/v1/auth/me", bea_session).status, 200);
  const HeaderList type = {{"content-type", "application/json"}};

  auto too_short = client.put("/api/v1/auth/users/password",
                              Json::object({{"user_id", bea}, {"new_password", "kort"}}).dump(), type);
  EXPECT_EQ(error_key(too_short), "error.auth.password_min_length");
  ASSERT_EQ(client.put("/api/v1/auth/users/password", Json::object({{"user_id", bea}, {"new_password", "nieuw-wachtwoord"}}).dump(), type)
                .body,
            R"({"status":"password_changed"})");
  EXPECT_EQ(anonymous.get("/api/v1/auth/me", bea_session).status, 401);
  EXPECT_EQ(login("bea", "nieuw-wachtwoord").status, 200);

  auto reset = client.put("/api/v1/auth/users/reset-password", Json::object({{"user_id", bea}}).dump(), type);
  ASSERT_EQ(reset.status, 200) << reset.body;
  const std::string temporary = *reset.json()["temporary_password"].as_string();
  // Twelve lower-case hexadecimal digits, which makes 16^12 = 2^48 possible values.
  // find_first_not_of gives npos if no character falls outside the set.
  EXPECT_EQ(temporary.size(), 12u);
  EXPECT_EQ(temporary.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Counted before the logins that follow, since a successful one may add a session again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE user_id = '" + bea + "'"), 0);
  // The earlier password must stop working, not merely stand beside the temporary one.
  EXPECT_EQ(login("bea", "nieuw-wachtwoord").status, 401);
  EXPECT_EQ(login("bea", temporary).status, 200);
  EXPECT_EQ(text("SELECT details FROM audit_log WHERE action = 'admin_reset_password'"), "by admin " + admin);
}

// This user has a group in acme but no company link and is marked as pending. Setting the links
// must lift that mark and open acme, and nothing more.
TEST_F(Users, CompanyLinksAreReplacedAndReleaseAPendingUser) {
  const std::string sso = add_user({"sso", {{"acme", "Boekhouder"}}, {}}, "x");
  server().db().exec("UPDATE users SET access_pending = 1 WHERE id = '" + sso + "'");
  auto anonymous = server().client();
  const HeaderList own = session_of(sso);
  EXPECT_EQ(anonymous.get("/api/v1/groups/list", own).status, 403);
  EXPECT_EQ(anonymous.get("/api/v1/groups/list?company_id=acme", own).status, 403);

  auto set = client.put("/api/v1/auth/users/companies", Json::object({{"user_id", sso}, {"companies", Json::array({"acme", "acme"})}}).dump(),
                        {{"content-type", "application/json"}});
  // acme was sent twice: the duplicate is accepted and counted in the reply, just like repeated
  // groups are.
  EXPECT_EQ(set.body, R"({"status":"updated","companies":2})");
  EXPECT_EQ(anonymous.get("/api/v1/groups/list?company_id=acme", own).status, 200);
  // The release reaches no further than the link: beta stays closed, and so does a request that
  // names no company.
  EXPECT_EQ(anonymous.get("/api/v1/groups/list?company_id=beta", own).status, 403);
  EXPECT_EQ(anonymous.get("/api/v1/groups/list", own).status, 403);
}

// Three callers must be kept out: one without credentials, an Admin of acme only, and an API key
// of the administrator. The key gets 401 and not 403, as it belongs to the right user but brings
// no session.
TEST_F(Users, OnlyHoldersOfTheKeyInDefaultAdministerUsers) {
  const std::string acme_admin = add_user({"acme-admin", {{"acme", "Admin"}}, {"acme"}}, "x");
  const std::string key = server().add_api_key(admin, "");
  auto other = server().client();
  struct Case {
    HeaderList headers;
    int status;
  };
  const Case cases[] = {
      {{}, 401},
      {session_of(acme_admin), 403},
      {{{"authorization", "Bearer " + key}}, 401},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(other.get("/api/v1/auth/users", c.headers).status, c.status);
    // The query names acme, where the second caller is Admin, and the answer must still be 403:
    // the key is asked for in default whatever company the request names.
    EXPECT_EQ(other.post_json("/api/v1/auth/users?company_id=acme",
                              Json::object({{"username", "z"}, {"password", "zeswoord"}, {"display_name", "Z"},
                                            {"groups", Json::array({"g"})}}),
                              c.headers)
                  .status,
              c.status);
  }
  // The status alone does not show that nothing was stored, so the table is checked for the name
  // used in the refused requests.
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'z'"), 0);
}

}  // namespace
