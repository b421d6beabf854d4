// What-if scenarios as an office uses them, over the real server executable: a bookkeeper copies a
// company's books into a scenario and books in it at once, and again after the server restarts on
// the same database file; who may book there is decided by the company it was copied from, also
// for the scenarios that a backup is restored into.
#include "walk.hpp"

namespace walk_test {
namespace {

constexpr const char* kAdminName = "beheerder";
constexpr const char* kAdminPassword = "Sterk-Wachtwoord-2026";
constexpr const char* kPassword = "Eigen-Wachtwoord-1";

class ScenarioWalk : public ::testing::Test {
 protected:
  // A fresh installation with its first administrator signed in.
  void set_up() {
    office.start();
    ASSERT_EQ(office.client()
                  .post_json("/api/v1/auth/setup", Json::object({{"username", kAdminName}, {"password", kAdminPassword}}))
                  .status,
              200);
    const Json login = sign_in(office, kAdminName, kAdminPassword);
    admin_id = *login["user"]["id"].as_string();
    admin = std::make_unique<Session>(office, *login["session_id"].as_string());
  }

  // The id of the company's group of that name, read through the groups route.
  std::string group_of(const std::string& company, const std::string& name) {
    const Json groups = admin->get_json("/api/v1/groups/list?company_id=" + company);
    if (const auto* items = groups["items"].as_array()) {
      for (const Json& item : *items) {
        if (item["name"] == Json(name)) return *item["id"].as_string();
      }
    }
    ADD_FAILURE() << company << " has no group " << name << ": " << groups.dump();
    return {};
  }

  // A company as an office makes one: created, its chart and 2025's periods, the administrator in
  // its Admin group (a company grants nobody anything by being created).
  void add_company(const std::string& id, const std::string& name) {
    auto created = admin->post("/api/v1/companies", Json::object({{"id", id}, {"name", name}}));
    ASSERT_EQ(created.status, 200) << created.body;
    auto joined = admin->put("/api/v1/auth/users/groups",
                             Json::object({{"company_id", id},
                                           {"user_id", admin_id},
                                           {"groups", Json::array({group_of(id, "Admin")})}}));
    ASSERT_EQ(joined.status, 200) << joined.body;
    auto applied = admin->post("/api/v1/coa-templates/apply?company_id=" + id,
                               Json::object({{"company_id", id}, {"template_id", "zzp-dienst"}}));
    ASSERT_EQ(applied.status, 200) << applied.body;
    ASSERT_EQ(admin->post_empty("/api/v1/periods?company_id=" + id + "&year=2025").status, 200);
  }

  // A user the administrator makes, linked to the company and in its system group of that name;
  // the user's id.
  std::string add_user(const std::string& username, const std::string& company, const std::string& group) {
    auto made = admin->post("/api/v1/auth/users", Json::object({{"username", username},
                                                                {"password", kPassword},
                                                                {"display_name", username},
                                                                {"companies", Json::array({company})},
                                                                {"groups", Json::array({group_of(company, group)})}}));
    EXPECT_EQ(made.status, 200) << made.body;
    return made.status == 200 ? *made.json()["id"].as_string() : std::string();
  }
  Session signed_in(const std::string& username) {
    return Session(office, *sign_in(office, username, kPassword)["session_id"].as_string());
  }

  // One booking of a new machine in the company, as the journal route answers it: "created" or
  // the refusal's error text.
  std::string book(Session& as, const std::string& company, const std::string& amount) {
    auto reply = as.post("/api/v1/journals/book?company_id=" + company + "&force=true",
                         booking(company, "MEMO", "2025-03-14", "Nieuwe machine",
                                 {{"11000", amount, "Credit"}, {"20000", amount, "Debit"}}));
    if (reply.status == 200) return *reply.json()["status"].as_string();
    return std::to_string(reply.status) + " " + (reply.body.empty() ? "" : *reply.json()["error"].as_string());
  }

  std::int64_t bookings_of(const std::string& company) {
    return office.count("SELECT COUNT(*) FROM transactions WHERE company_id = '" + company + "'");
  }

  Installation office;
  std::string admin_id;
  std::unique_ptr<Session> admin;
};

TEST_F(ScenarioWalk, WhoMayBookInTheParentBooksInItsScenarioAtOnceAndAfterARestart) {
  set_up();
  add_company("firma", "Firma Jansen");
  const std::string bookkeeper_id = add_user("boekhouder", "firma", "Boekhouder");
  const std::string client_id = add_user("klant", "firma", "Klant");
  // A bookkeeper of the installation's own company, who has nothing to do with the firm.
  add_user("buiten", "default", "Boekhouder");
  Session bookkeeper = signed_in("boekhouder");
  ASSERT_EQ(book(bookkeeper, "firma", "1000.00"), "created");

  auto created = bookkeeper.post("/api/v1/scenarios", Json::object({{"company_id", "firma"}, {"label", "Grote investering"}}));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string scenario = *created.json()["scenario_id"].as_string();
  EXPECT_EQ(created.json()["name"], Json("Firma Jansen — Grote investering"));

  // Who may book in the scenario is who may book in the firm, from the first request on.
  Session client = signed_in("klant");
  Session outsider = signed_in("buiten");
  const auto who_books = [&](const std::string& when) {
    struct Case {
      const char* who;
      Session* as;
      std::string answer;
    };
    for (const Case& c : {Case{"its creator, a Boekhouder of the firm", &bookkeeper, "created"},
                          Case{"the firm's Admin", admin.get(), "created"},
                          Case{"the firm's client", &client, "400 error.permission_denied"},
                          Case{"a bookkeeper of another company", &outsider, "403 error.access_denied.company"}}) {
      EXPECT_EQ(book(*c.as, scenario, "250.00"), c.answer) << c.who << ", " << when;
    }
  };
  who_books("right after the scenario was made");
  EXPECT_EQ(bookings_of(scenario), 3);
  EXPECT_EQ(bookings_of("firma"), 1);
  EXPECT_EQ(outsider.get("/api/v1/scenarios/" + scenario + "/compare").status, 404);

  // The scenario shows the firm's groups, which decide there, and keeps none of its own.
  EXPECT_EQ(admin->get_json("/api/v1/groups/list?company_id=" + scenario),
            admin->get_json("/api/v1/groups/list?company_id=firma"));
  auto own_group = admin->post("/api/v1/groups/add-user", Json::object({{"company_id", scenario},
                                                                        {"group_id", group_of("firma", "Boekhouder")},
                                                                        {"user_id", client_id}}));
  EXPECT_EQ(own_group.status, 400) << own_group.body;
  EXPECT_EQ(own_group.json()["error"], Json("error.scenario.no_own_groups"));
  // It is listed among the bookkeeper's companies, and it is no parent of a scenario itself.
  const std::string listed = bookkeeper.get_json("/api/v1/companies").dump();
  EXPECT_NE(listed.find("\"" + scenario + "\""), std::string::npos) << listed;
  auto nested = bookkeeper.post("/api/v1/scenarios", Json::object({{"company_id", scenario}, {"label", "Nog verder"}}));
  EXPECT_EQ(nested.status, 400) << nested.body;
  EXPECT_EQ(nested.json()["error"], Json("error.scenario.parent_is_scenario"));

  // The same database file, a new process on a new port; the sessions stand.
  office.stop();
  office.start();
  for (Session* session : {admin.get(), &bookkeeper, &client, &outsider}) *session = Session(office, session->id());
  EXPECT_EQ(office.count("SELECT COUNT(*) FROM groups WHERE company_id = '" + scenario + "'"), 0);
  EXPECT_EQ(office.count("SELECT COUNT(*) FROM user_companies WHERE company_id = '" + scenario + "'"), 0);
  who_books("after a restart");
  EXPECT_EQ(bookings_of(scenario), 5);

  // A change to the firm's groups holds in the scenario at the next request.
  const Json move = Json::object({{"company_id", "firma"}, {"group_id", group_of("firma", "Boekhouder")}});
  Json grant = move;
  grant.set("user_id", client_id);
  ASSERT_EQ(admin->post("/api/v1/groups/add-user", grant).status, 200);
  EXPECT_EQ(book(client, scenario, "10.00"), "created");
  Json revoke = move;
  revoke.set("user_id", bookkeeper_id);
  ASSERT_EQ(admin->post("/api/v1/groups/remove-user", revoke).status, 200);
  EXPECT_EQ(book(bookkeeper, scenario, "10.00"), "400 error.permission_denied");

  EXPECT_TRUE(office.books_balance(scenario));
  EXPECT_TRUE(office.books_balance("firma"));
  const Json compared = admin->get_json("/api/v1/scenarios/" + scenario + "/compare");
  EXPECT_EQ(compared["parent"]["transaction_count"], Json(1)) << compared.dump();
  EXPECT_EQ(compared["scenario"]["transaction_count"], Json(6)) << compared.dump();
}

TEST_F(ScenarioWalk, ABackupRestoredAsAScenarioIsWorkedInAsItsParentAllows) {
  set_up();
  add_company("firma", "Firma Jansen");
  add_company("oud", "Oude Zaak");
  add_user("boekhouder", "firma", "Boekhouder");
  Session bookkeeper = signed_in("boekhouder");
  ASSERT_EQ(book(bookkeeper, "firma", "1000.00"), "created");
  ASSERT_EQ(book(*admin, "oud", "40.00"), "created");
  auto scenario = bookkeeper.post("/api/v1/scenarios", Json::object({{"company_id", "firma"}, {"label", "Lening"}}));
  ASSERT_EQ(scenario.status, 200) << scenario.body;
  auto made = admin->post_empty("/api/v1/settings/backup-now");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string backup = fs::path(*made.json()["file"].as_string()).filename().string();
  // The old business is closed down; its books live on in the backup alone.
  ASSERT_EQ(admin->post_empty("/api/v1/companies/purge?company_id=oud&confirm=YES").status, 200);

  const auto restore = [&](const std::string& company) {
    return admin->post("/api/v1/settings/backup/restore-as-scenario",
                       Json::object({{"filename", backup}, {"source_company_id", company}}));
  };
  // Under a live company: its bookkeeper books in the restored books at once.
  auto restored = restore("firma");
  ASSERT_EQ(restored.status, 200) << restored.body;
  const std::string firm_copy = *restored.json()["scenario_id"].as_string();
  EXPECT_EQ(book(bookkeeper, firm_copy, "5.00"), "created");
  EXPECT_EQ(bookings_of(firm_copy), 2);

  // Under a company the restore makes again: it has its system groups at once, with nobody in
  // them, so the administrator joins its Admin group as for any new company, and then books.
  auto revived = restore("oud");
  ASSERT_EQ(revived.status, 200) << revived.body;
  const std::string old_copy = *revived.json()["scenario_id"].as_string();
  EXPECT_EQ(office.count("SELECT COUNT(*) FROM groups WHERE company_id = 'oud' AND is_system = 1"), 5);
  EXPECT_EQ(office.count("SELECT COUNT(*) FROM group_permissions WHERE company_id = 'oud'"), 61);
  EXPECT_EQ(office.count("SELECT COUNT(*) FROM groups WHERE company_id = '" + old_copy + "'"), 0);
  EXPECT_EQ(book(*admin, old_copy, "5.00"), "400 error.permission_denied");
  ASSERT_EQ(admin->put("/api/v1/auth/users/groups", Json::object({{"company_id", "oud"},
                                                                   {"user_id", admin_id},
                                                                   {"groups", Json::array({group_of("oud", "Admin")})}}))
                .status,
            200);
  EXPECT_EQ(book(*admin, old_copy, "5.00"), "created");
  EXPECT_EQ(bookings_of(old_copy), 2);
  EXPECT_TRUE(office.books_balance(old_copy));

  // A scenario in the backup that is a scenario here too is no parent.
  auto nested = restore(*scenario.json()["scenario_id"].as_string());
  EXPECT_EQ(nested.status, 400) << nested.body;
  EXPECT_EQ(nested.json()["error"], Json("error.scenario.parent_is_scenario"));
  EXPECT_EQ(office.count("SELECT COUNT(*) FROM companies WHERE is_scenario = 1"), 3);
}

}  // namespace
}  // namespace walk_test
