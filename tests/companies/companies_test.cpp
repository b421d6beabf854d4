// Company list, read, create and update, and the workflow status, over the real server.
#include "companies/fixture.hpp"

namespace companies_test {
namespace {

TEST_F(CompaniesApi, CreateLaysOutTwelvePeriodsFromTheStartMonthAndGivesSystemGroups) {
  set("default", "fiscal_year_start_month", "4");
  created("acme", "Acme BV");

  std::vector<std::string> periods;
  auto read = server.pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
    auto s = TRY(c.prepare("SELECT fiscal_year, period_number, start_date, end_date, status, description "
                           "FROM fiscal_periods WHERE company_id = 'acme' ORDER BY period_number"));
    while (TRY(s.step())) {
      periods.push_back(s.text_at(0) + "/" + s.text_at(1) + " " + s.text_at(2) + ".." + s.text_at(3) + " " +
                        s.text_at(4) + " " + s.text_at(5));
    }
    return {};
  });
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(periods.size(), 12u);
  EXPECT_EQ(periods[0], "2026/1 2026-04-01..2026-04-30 Open Periode 1");
  EXPECT_EQ(periods[8], "2026/9 2026-12-01..2026-12-31 Open Periode 9");
  EXPECT_EQ(periods[9], "2026/10 2027-01-01..2027-01-31 Open Periode 10");
  EXPECT_EQ(periods[10], "2026/11 2027-02-01..2027-02-28 Open Periode 11");
  EXPECT_EQ(periods[11], "2026/12 2027-03-01..2027-03-31 Open Periode 12");
  EXPECT_EQ(count("SELECT COUNT(*) FROM groups WHERE company_id = 'acme'"), 5);

  // A bookkeeper linked to the new company books in it at once, without a restart.
  const std::string bookkeeper = server.add_user({"boekhouder", {{"acme", "Boekhouder"}}, {"acme"}});
  HttpClient client = as(bookkeeper);
  add_account("acme", "1100", "Bank", "Balance");
  add_account("acme", "8000", "Omzet", "ProfitLoss");
  auto reply = book(client, "acme", "2026-05-04", {{"1100", "121.00", "Debit"}, {"8000", "121.00", "Credit"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
}

TEST_F(CompaniesApi, CreateRefusals) {
  created("acme");
  struct Case {
    std::string id;
    std::string name;
    std::string key;
  };
  for (const auto& c : std::vector<Case>{{"acme", "Andere naam", "error.company.exists"},
                                         {" System ", "Systeem", "error.company.reserved_system"},
                                         {"SYSTEM", "Systeem", "error.company.reserved_system"},
                                         {"  ", "Leeg", "error.company.id_name_required"},
                                         {"beta", " \t", "error.company.id_name_required"}}) {
    auto reply = create(c.id, c.name);
    EXPECT_EQ(reply.status, 400) << c.id << reply.body;
    EXPECT_EQ(reply.json()["error_key"], Json(c.key)) << c.id;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'acme' AND name = 'Test BV'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id NOT IN ('default', 'system', 'acme')"), 0);

  // Malformed bodies are refused before anything is stored.
  auto broken = admin_client.post("/api/v1/companies", "{\"id\": \"beta\",", {{"content-type", "application/json"}});
  EXPECT_EQ(broken.status, 400);
  auto no_name = admin_client.post_json("/api/v1/companies", Json::object({{"id", "beta"}}));
  EXPECT_EQ(no_name.status, 422);
  EXPECT_NE(no_name.body.find("name"), std::string::npos) << no_name.body;
  auto number = admin_client.post_json("/api/v1/companies", Json::object({{"id", 7}, {"name", "Zeven"}}));
  EXPECT_EQ(number.status, 422);

  // Creating is administration of the installation.
  const std::string bookkeeper = server.add_user({"boekhouder", {{"acme", "Boekhouder"}}, {"acme"}});
  HttpClient client = as(bookkeeper);
  auto refused = client.post_json("/api/v1/companies", Json::object({{"id", "beta"}, {"name", "Beta"}}));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["error"], Json("error.access_denied.admin_only"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'beta'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'beta'"), 0);
}

// Every road trims the company id it is given, so a company is stored under its id trimmed: one
// stored with the blanks it was sent with could never be reached again.
TEST_F(CompaniesApi, AnIdSentWithBlanksAroundItIsStoredTrimmedAndReachedByIt) {
  auto reply = create(" gamma\t", "Gamma BV");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json(), Json::object({{"status", "created"}, {"id", "gamma"}}));
  EXPECT_EQ(company_ids(), (std::vector<std::string>{"default", "gamma", "system"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'gamma'"), 12);
  EXPECT_EQ(count("SELECT COUNT(*) FROM groups WHERE company_id = 'gamma'"), 5);

  EXPECT_EQ(admin_client.get("/api/v1/companies/gamma").json()["name"], Json("Gamma BV"));
  auto changed = put_json(admin_client, "/api/v1/companies/gamma", Json::object({{"city", "Utrecht"}}));
  EXPECT_EQ(changed.status, 200) << changed.body;
  exec("INSERT INTO user_groups (company_id, user_id, group_id) SELECT 'gamma', '" + admin +
       "', id FROM groups WHERE company_id = 'gamma' AND name = 'Admin'");
  add_account("gamma", "1100", "Bank", "Balance");
  auto chart = admin_client.get("/api/v1/ledger?company_id=gamma");
  ASSERT_EQ(chart.status, 200) << chart.body;
  EXPECT_NE(chart.body.find("\"1100\""), std::string::npos) << chart.body;

  // The same id with other blanks is the same company.
  EXPECT_EQ(create("gamma ", "Ander").json()["error_key"], Json("error.company.exists"));
}

TEST_F(CompaniesApi, ApprovalRulesHoldAndAnEngineFailureStopsTheChange) {
  exec("INSERT INTO approval_rules (id, company_id, name, trigger_json, mode, enabled, sort_order, approver_group_id) "
       "VALUES ('hold', 'default', 'Nieuwe bedrijven', "
       "'{\"type\":\"entity_change\",\"entity_type\":\"company\",\"operation\":\"create\"}', 'hard', 1, 0, NULL)");
  auto held = create("acme", "Acme BV");
  ASSERT_EQ(held.status, 200) << held.body;
  EXPECT_EQ(held.json()["status"], Json("pending_approval"));
  EXPECT_EQ(held.json()["pending_change_id"].as_string()->rfind("pc_", 0), 0u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'acme'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'acme'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_changes WHERE entity_type = 'company' AND status = 'pending'"), 1);

  // When the engine cannot record the change it fails, and the change is then not made.
  exec("DROP TABLE pending_changes");
  auto failed = create("beta", "Beta BV");
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'beta'"), 0);
}

TEST_F(CompaniesApi, UpdateWritesTheGivenFieldsAndTheTradeRegisterNumber) {
  created("acme", "Acme BV");
  auto first = put_json(admin_client, "/api/v1/companies/acme",
                        Json::object({{"street", "Dorpsstraat 1"}, {"city", "Utrecht"}, {"tax_ident", "NL001"}}));
  ASSERT_EQ(first.status, 200) << first.body;
  auto reply = put_json(admin_client, "/api/v1/companies/acme",
                        Json::object({{"kvk_number", " 12345678 "},
                                      {"street", ""},
                                      {"name", "   "},
                                      {"country", ""},
                                      {"city", nullptr}}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json(), Json::object({{"status", "updated"}, {"id", "acme"}}));

  auto read = admin_client.get("/api/v1/companies/acme");
  ASSERT_EQ(read.status, 200) << read.body;
  const Json record = read.json();
  EXPECT_EQ(record["name"], Json("Acme BV"));
  EXPECT_EQ(record["kvk_number"], Json("12345678"));
  EXPECT_TRUE(record["street"].is_null());
  EXPECT_EQ(record["city"], Json("Utrecht"));
  EXPECT_EQ(record["tax_ident"], Json("NL001"));
  EXPECT_EQ(record["country"], Json("NL"));
  std::vector<std::string> keys;
  for (const auto& member : *record.as_object()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "tax_ident", "tax_registration_country", "street", "city",
                                            "postal_code", "country", "created_at", "kvk_number"}));

  // An empty number is stored as given and reads as none; the number of "default" is not acme's.
  set("default", "company_kvk", "99999999");
  ASSERT_EQ(put_json(admin_client, "/api/v1/companies/acme", Json::object({{"kvk_number", ""}})).status, 200);
  EXPECT_EQ(setting("acme", "company_kvk"), "");
  EXPECT_TRUE(admin_client.get("/api/v1/companies/acme").json()["kvk_number"].is_null());

  server.flush_audit();
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'acme' AND action = 'update' "
                  "AND entity_type = 'company' AND details IS NULL"),
            3);

  auto missing = put_json(admin_client, "/api/v1/companies/nobody", Json::object({{"name", "X"}}));
  EXPECT_EQ(missing.status, 404);
  auto system = put_json(admin_client, "/api/v1/companies/System", Json::object({{"name", "X"}}));
  EXPECT_EQ(system.status, 400);
  EXPECT_EQ(system.json()["error_key"], Json("error.company.reserved_system"));
  EXPECT_EQ(admin_client.get("/api/v1/companies/system").status, 404);
  EXPECT_EQ(admin_client.get("/api/v1/companies/nobody").json()["error_params"],
            Json::object({{"entity", "Company"}, {"id", "nobody"}}));
}

TEST_F(CompaniesApi, ListAndReadFollowWhatTheCallerMayAddress) {
  created("acme", "Acme BV");
  created("beta", "Beta BV");
  created("gamma", "Gamma BV");
  exec("UPDATE companies SET is_scenario = 1, scenario_label = 'Wat als', parent_company_id = 'acme' "
       "WHERE id = 'gamma'");
  auto ids = [](const HttpResponse& reply) {
    std::vector<std::string> out;
    const Json body = reply.json();
    EXPECT_TRUE(body["items"].is_array()) << reply.status << reply.body;
    if (!body["items"].is_array()) return out;
    for (const auto& item : *body["items"].as_array()) out.push_back(*item["id"].as_string());
    return out;
  };

  const auto all = admin_client.get("/api/v1/companies");
  ASSERT_EQ(all.status, 200) << all.body;
  // Real companies by name, then scenarios; never "system".
  EXPECT_EQ(ids(all), (std::vector<std::string>{"acme", "beta", "default", "gamma"}));
  const Json gamma = all.json()["items"][3];
  EXPECT_EQ(gamma["is_scenario"], Json(true));
  EXPECT_EQ(gamma["parent_company_id"], Json("acme"));
  EXPECT_EQ(all.json()["items"][0]["workflow_status"], Json("active"));
  EXPECT_TRUE(all.json()["items"][0]["workflow_note"].is_null());

  // A scenario is reached through its parent: listed and opened by whoever reaches acme.
  const std::string linked = server.add_user({"boekhouder", {{"acme", "Boekhouder"}}, {"acme", "beta"}});
  HttpClient linked_client = as(linked);
  EXPECT_EQ(ids(linked_client.get("/api/v1/companies")), (std::vector<std::string>{"acme", "beta", "gamma"}));
  EXPECT_EQ(linked_client.get("/api/v1/companies/beta").status, 200);
  EXPECT_EQ(linked_client.get("/api/v1/companies/gamma").status, 200);

  const std::string unlinked = server.add_user({"klant", {}});
  HttpClient unlinked_client = as(unlinked);
  EXPECT_EQ(ids(unlinked_client.get("/api/v1/companies")), (std::vector<std::string>{"default"}));
  EXPECT_EQ(unlinked_client.get("/api/v1/companies/acme").status, 403);
  auto refused = unlinked_client.get("/api/v1/companies/gamma");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["error"], Json("error.access_denied.company"));
  // A user waiting for an administrator to link it sees no company at all.
  exec("UPDATE users SET access_pending = 1 WHERE id = '" + linked + "'");
  EXPECT_EQ(ids(linked_client.get("/api/v1/companies")), (std::vector<std::string>{}));
  exec("UPDATE users SET access_pending = 0 WHERE id = '" + linked + "'");

  // Admin of another company opens that company only.
  const std::string local_admin = server.add_user({"lokaal", {{"beta", "Admin"}}, {"beta"}});
  EXPECT_EQ(ids(as(local_admin).get("/api/v1/companies")), (std::vector<std::string>{"beta"}));

  HttpClient key_client = server.client();
  key_client.set_default_header("authorization", "Bearer " + server.add_api_key(admin, "beta"));
  EXPECT_EQ(ids(key_client.get("/api/v1/companies?company_id=beta")), (std::vector<std::string>{"beta"}));
  EXPECT_EQ(key_client.get("/api/v1/companies/acme?company_id=beta").status, 403);
}

TEST_F(CompaniesApi, WorkflowStatusIsStampedAuditedAndGuarded) {
  created("acme", "Acme BV");
  auto reply = put_json(admin_client, "/api/v1/companies/acme/workflow",
                        Json::object({{"status", "intake"}, {"note", "Nieuwe klant"}}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json body = reply.json();
  EXPECT_EQ(body["status"], Json("updated"));
  EXPECT_EQ(body["workflow_status"], Json("intake"));
  EXPECT_EQ(*body["workflow_status_at"].as_string(), clock.now().to_rfc3339());
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'acme' AND workflow_status = 'intake' "
                  "AND workflow_note = 'Nieuwe klant' AND workflow_status_by = '" + admin + "' "
                  "AND workflow_status_at = '" + clock.now().to_rfc3339() + "'"),
            1);
  server.flush_audit();
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'acme' AND action = 'workflow_status_change' "
                  "AND details = 'status=intake by=Some(\"" + admin + "\")'"),
            1);

  // Without a note the earlier note goes.
  ASSERT_EQ(put_json(admin_client, "/api/v1/companies/acme/workflow", Json::object({{"status", "in_progress"}})).status,
            200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'acme' AND workflow_note IS NULL"), 1);

  for (const std::string status : {"Intake", "intake ", "done"}) {
    auto bad = put_json(admin_client, "/api/v1/companies/acme/workflow", Json::object({{"status", status}}));
    EXPECT_EQ(bad.status, 400) << status;
    EXPECT_EQ(bad.json()["error_key"], Json("error.workflow.invalid_status"));
    EXPECT_EQ(bad.json()["error_params"], Json::object({{"status", status}}));
  }
  EXPECT_EQ(put_json(admin_client, "/api/v1/companies/nobody/workflow", Json::object({{"status", "closed"}})).status,
            404);

  // The client itself, and a bookkeeper of another company, may not move the status.
  const std::string client_user = server.add_user({"klant", {{"acme", "Klant"}}, {"acme"}});
  HttpClient client = as(client_user);
  auto klant = put_json(client, "/api/v1/companies/acme/workflow", Json::object({{"status", "closed"}}));
  EXPECT_EQ(klant.status, 400);
  EXPECT_EQ(klant.json()["error_key"], Json("error.permission_denied"));
  created("beta");
  const std::string other = server.add_user({"ander", {{"beta", "Boekhouder"}}, {"beta"}});
  HttpClient other_client = as(other);
  EXPECT_EQ(put_json(other_client, "/api/v1/companies/acme/workflow", Json::object({{"status", "closed"}})).status,
            403);
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'acme' AND workflow_status = 'in_progress'"), 1);
}

}  // namespace
}  // namespace companies_test
