// A company from its creation to its purge, over the whole route table and the real start-up: its
// scenarios go with it and pass to no company that takes its id later, who purged it is read under
// "system", and what an earlier version left in a database (ids with blanks around them,
// scenarios of purged companies, approval rules no one can decide) is put right or named at the
// next start.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "fixtures/api_server.hpp"
#include "fixtures/whole_table.hpp"
#include "startup_fixture.hpp"
#include "support/http_client.hpp"

namespace {

using core::Json;
using testing_support::ApiServer;
using testing_support::HttpClient;
using testing_support::HttpResponse;
using testing_support::LogCapture;
using testing_support::StartupTest;

// A booking of two lines on 1100 and 8000 with the given description and amount.
Json booking(const std::string& company, const std::string& description, const std::string& amount) {
  Json lines = Json::array();
  std::int64_t nr = 0;
  for (const auto& [account, side] : {std::pair{"1100", "Debit"}, std::pair{"8000", "Credit"}}) {
    lines.push(Json::object({{"line_nr", ++nr},
                             {"account_id", account},
                             {"effective_date", "2026-05-04"},
                             {"description", description},
                             {"amount", amount},
                             {"debit_credit", side}}));
  }
  return Json::object({{"company_id", company},
                       {"id", 0},
                       {"journal_id", "MEMO"},
                       {"description", description},
                       {"period_number", 5},
                       {"fiscal_year", 2026},
                       {"date", "2026-05-04"},
                       {"lines", std::move(lines)}});
}

std::string text_of(const Json& value) { return value.as_string() ? *value.as_string() : std::string("-"); }

std::vector<std::string> texts(const Json& items, const char* key) {
  std::vector<std::string> out;
  for (const auto& item : *items.as_array()) out.push_back(text_of(item[key]));
  return out;
}

// One value a query gives, as text ("<none>" when there is no row or it is null).
std::string value(storage::Pool& pool, const std::string& sql) {
  auto read = pool.with_connection([&](storage::Connection& c) { return c.query_text(sql); });
  EXPECT_TRUE(read.has_value()) << sql;
  return read && *read ? **read : std::string("<none>");
}

// The rows any table holds under the company id, counted over every table of the schema that has
// a company_id column.
std::int64_t rows_anywhere(storage::Pool& pool, const std::string& company) {
  auto counted = pool.with_connection([&](storage::Connection& c) -> core::Result<std::int64_t> {
    std::vector<std::string> tables;
    auto s = TRY(c.prepare("SELECT m.name FROM sqlite_master m WHERE m.type = 'table' AND EXISTS "
                           "(SELECT 1 FROM pragma_table_info(m.name) WHERE name = 'company_id')"));
    while (TRY(s.step())) tables.push_back(s.text_at(0));
    std::int64_t total = 0;
    for (const auto& table : tables) {
      total += TRY(c.query_int("SELECT COUNT(*) FROM \"" + table + "\" WHERE company_id = ?1", company)).value_or(0);
    }
    total += TRY(c.query_int("SELECT COUNT(*) FROM companies WHERE id = ?1 OR parent_company_id = ?1", company))
                 .value_or(0);
    return total;
  });
  EXPECT_TRUE(counted.has_value());
  return counted.value_or(-1);
}

class CompanyLifecycle : public ::testing::Test {
 protected:
  CompanyLifecycle() : server(testing_support::whole_table()) {
    core::set_default_clock(&clock);
    installer = server.add_user({"beheerder", {{"default", "Admin"}}});
    admin.set_default_header("x-session-id", server.add_session(installer));
  }
  ~CompanyLifecycle() override { core::set_default_clock(nullptr); }

  // The company made through its route, with an administrator of its own (who alone is linked to
  // it), a chart of two accounts, a journal and one booking by that administrator.
  HttpClient company_with_books(const std::string& id, const std::string& owner_name, const std::string& text,
                                const std::string& amount) {
    auto made = admin.post_json("/api/v1/companies", Json::object({{"id", id}, {"name", owner_name + " BV"}}));
    EXPECT_EQ(made.status, 200) << made.body;
    HttpClient owner = server.client();
    owner.set_default_header("x-session-id", server.add_session(server.add_user({owner_name, {{id, "Admin"}}, {id}})));
    for (const auto& [account, type] : {std::pair{"1100", "Balance"}, std::pair{"8000", "ProfitLoss"}}) {
      auto added = owner.post_json("/api/v1/ledger?company_id=" + id,
                                   Json::object({{"company_id", id},
                                                 {"id", account},
                                                 {"description", std::string("Rekening ") + account},
                                                 {"account_type", type}}));
      EXPECT_EQ(added.status, 200) << added.body;
    }
    server.db().exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('" + id +
                     "', 'MEMO', 'Memoriaal', 'Memorial')");
    auto booked = owner.post_json("/api/v1/journals/book?company_id=" + id + "&force=true", booking(id, text, amount));
    EXPECT_EQ(booked.status, 200) << booked.body;
    return owner;
  }

  core::ManualClock clock{*core::Timestamp::from_utc(*core::Date::from_ymd(2026, 6, 15), 10, 0, 0)};
  ApiServer server;
  HttpClient admin = server.client();
  std::string installer;
};

TEST_F(CompanyLifecycle, APurgeTakesTheScenariosAlongAndANewCompanyOfTheSameIdReachesNothingOfTheOld) {
  HttpClient old_owner = company_with_books("tnt-x", "oud", "OLD FIRM SECRET", "98765.43");
  auto copied = old_owner.post_json("/api/v1/scenarios", Json::object({{"company_id", "tnt-x"}, {"label", "Wat als"}}));
  ASSERT_EQ(copied.status, 200) << copied.body;
  const std::string scenario = *copied.json()["scenario_id"].as_string();
  ASSERT_GT(rows_anywhere(server.pool(), scenario), 1);

  LogCapture log;
  auto purged = admin.post("/api/v1/companies/purge?company_id=tnt-x&confirm=YES", "");
  ASSERT_EQ(purged.status, 200) << purged.body;
  EXPECT_EQ(purged.json()["scenarios"], Json::array({scenario})) << purged.body;
  EXPECT_EQ(purged.json()["deleted"]["boekingen"], Json(1));
  EXPECT_EQ(rows_anywhere(server.pool(), scenario), 0);
  EXPECT_EQ(rows_anywhere(server.pool(), "tnt-x"), 0);

  // Another firm takes the id, with an administrator of its own.
  HttpClient newcomer = company_with_books("tnt-x", "nieuw", "NEW FIRM", "10.00");
  EXPECT_EQ(newcomer.get("/api/v1/transactions?company_id=" + scenario).status, 403);
  EXPECT_EQ(newcomer.get("/api/v1/scenarios/" + scenario + "/compare").status, 404);
  auto scenarios = newcomer.get("/api/v1/scenarios?company_id=tnt-x");
  ASSERT_EQ(scenarios.status, 200) << scenarios.body;
  EXPECT_EQ(scenarios.json(), Json::array());
  auto books = newcomer.get("/api/v1/transactions?company_id=tnt-x");
  ASSERT_EQ(books.status, 200) << books.body;
  EXPECT_NE(books.body.find("NEW FIRM"), std::string::npos) << books.body;
  EXPECT_EQ(books.body.find("OLD FIRM SECRET"), std::string::npos) << books.body;
  EXPECT_EQ(admin.get("/api/v1/companies").body.find(scenario), std::string::npos);

  // Who purged what is read under "system" by the installation's administrator, and nothing was
  // refused on the way.
  server.flush_audit();
  for (const auto& warning : log.messages(core::log::Level::Warn)) {
    EXPECT_EQ(warning.find("not written"), std::string::npos) << warning;
  }
  auto trail = admin.get("/api/v1/audit?company_id=system");
  ASSERT_EQ(trail.status, 200) << trail.body;
  const Json items = trail.json()["items"];
  std::vector<std::string> rows;
  for (const auto& item : *items.as_array()) {
    rows.push_back(text_of(item["action"]) + "|" + text_of(item["entity_id"]) + "|" + text_of(item["details"]) + "|" +
                   text_of(item["username"]));
  }
  const std::vector<std::string> expected = {
      "POST|purge|POST /api/v1/companies/purge?company_id=tnt-x&confirm=YES|beheerder",
      "purge|tnt-x|Purged: 0 relations, 1 transactions|-",
      "purge|" + scenario + "|Scenario of company tnt-x: purged with it|-"};
  for (const auto& row : expected) {
    EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end()) << row << " in " << trail.body;
  }
  auto exported = admin.get("/api/v1/audit/export?company_id=system");
  ASSERT_EQ(exported.status, 200);
  EXPECT_NE(exported.body.find("Purged: 0 relations, 1 transactions"), std::string::npos);

  // The company's own administrator is no administrator of the installation.
  for (const char* route : {"/api/v1/audit?company_id=system", "/api/v1/audit/export?company_id=system"}) {
    EXPECT_EQ(newcomer.get(route).status, 403) << route;
  }
  EXPECT_EQ(newcomer.get("/api/v1/audit?company_id=tnt-x").status, 200);
}

// Raw SQL on the database file, as another program (or an earlier version) writes it.
void write_directly(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

std::string signed_in(std::uint16_t port, const std::string& password) {
  auto login = HttpClient(port).post_json("/api/v1/auth/login",
                                          Json::object({{"username", "admin"}, {"password", password}}));
  EXPECT_EQ(login.status, 200) << login.body;
  const Json reply = login.json();
  return reply["session_id"].as_string() ? *reply["session_id"].as_string() : std::string();
}

TEST_F(StartupTest, AnIdStoredWithBlanksAroundItIsTrimmedInEveryTableWhenItIsFree) {
  ::setenv("ADMIN_PASSWORD", "geheim", 1);
  start_server();
  running->stop();
  running.reset();
  write_directly(database_file(),
                 "INSERT INTO companies (id, name) VALUES (' gamma ', 'Gamma BV'), ('delta', 'Delta BV'), "
                 "(' delta', 'Delta oud'), (' System', 'Oud systeem');"
                 "INSERT INTO companies (id, name, parent_company_id, is_scenario, scenario_label, scenario_created_at) "
                 "VALUES (' gamma __scn_20250101_090000', 'Gamma BV — Plan', ' gamma ', 1, 'Plan', "
                 "'2025-01-01T09:00:00+00:00');"
                 "INSERT INTO settings (company_id, key, value) VALUES (' gamma ', 'company_kvk', '12345678');"
                 "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                 "(' gamma ', '1100', 'Bank', 'Balance'), (' gamma ', '8000', 'Omzet', 'ProfitLoss');"
                 "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
                 "(' gamma ', 'MEMO', 'Memoriaal', 'Memorial');"
                 "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
                 "VALUES (' gamma ', 1, 'MEMO', 'GAMMA BOEKING', 5, 2026, '2026-05-04');"
                 "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                 "description, amount, debit_credit) VALUES (' gamma ', 1, 1, '1100', '2026-05-04', 'regel', '10.00', "
                 "'Debit'), (' gamma ', 1, 2, '8000', '2026-05-04', 'regel', '10.00', 'Credit');"
                 "INSERT INTO pending_changes (id, company_id, entity_type, operation, entity_id) VALUES "
                 "('pc-1', 'default', 'company', 'update', ' gamma ');");

  LogCapture log;
  start_server();
  EXPECT_TRUE(log.contains(core::log::Level::Info, "Company ' gamma ' now has the id 'gamma' in every table"));
  EXPECT_TRUE(log.contains(core::log::Level::Info,
                           "Company ' gamma __scn_20250101_090000' now has the id 'gamma __scn_20250101_090000'"));
  EXPECT_TRUE(log.contains(core::log::Level::Warn, "Company ' delta' keeps its id with blanks around it"));
  EXPECT_TRUE(log.contains(core::log::Level::Warn, "Company ' System' keeps its id with blanks around it"));

  auto& pool = running->pool();
  EXPECT_EQ(rows_anywhere(pool, " gamma "), 0);
  EXPECT_EQ(value(pool, "SELECT COUNT(*) FROM pragma_foreign_key_check"), "0");
  EXPECT_EQ(value(pool, "SELECT group_concat(company_id || '=' || total, ';') FROM transaction_counts "
                        "WHERE company_id LIKE '%gamma%'"),
            "gamma=1");
  EXPECT_EQ(value(pool, "SELECT entity_id FROM pending_changes WHERE id = 'pc-1'"), "gamma");

  HttpClient client(running->port());
  client.set_default_header("x-session-id", signed_in(running->port(), "geheim"));
  auto company = client.get("/api/v1/companies/gamma");
  ASSERT_EQ(company.status, 200) << company.body;
  EXPECT_EQ(company.json()["id"], Json("gamma"));
  EXPECT_EQ(company.json()["kvk_number"], Json("12345678"));
  auto changed = client.put("/api/v1/companies/gamma", R"({"city":"Utrecht"})", {{"content-type", "application/json"}});
  EXPECT_EQ(changed.status, 200) << changed.body;
  auto books = client.get("/api/v1/transactions?company_id=gamma");
  ASSERT_EQ(books.status, 200) << books.body;
  EXPECT_NE(books.body.find("GAMMA BOEKING"), std::string::npos) << books.body;
  auto scenarios = client.get("/api/v1/scenarios?company_id=gamma");
  ASSERT_EQ(scenarios.status, 200) << scenarios.body;
  EXPECT_EQ(texts(scenarios.json(), "id"), std::vector<std::string>{"gamma __scn_20250101_090000"});
  EXPECT_EQ(texts(scenarios.json(), "parent_company_id"), std::vector<std::string>{"gamma"});

  // The one that kept its blanks is still reached by the purge, under its id as stored.
  auto purged = client.post("/api/v1/companies/purge?company_id=%20delta&confirm=YES", "");
  EXPECT_EQ(purged.status, 200) << purged.body;
  EXPECT_EQ(rows_anywhere(pool, " delta"), 0);
  EXPECT_EQ(client.get("/api/v1/companies/delta").json()["id"], Json("delta"));
}

TEST_F(StartupTest, ScenariosAnEarlierPurgeLeftBehindAreRemovedAtTheStart) {
  ::setenv("ADMIN_PASSWORD", "geheim", 1);
  start_server();
  running->stop();
  running.reset();
  // "gone" was purged and never made again; "tnt-x" was purged in June 2025 and made anew since,
  // and its scenario of 2026 is the new firm's own.
  write_directly(database_file(),
                 "INSERT INTO companies (id, name) VALUES ('tnt-x', 'Nieuwe firma');"
                 "INSERT INTO companies (id, name, parent_company_id, is_scenario, scenario_created_at) VALUES "
                 "('gone__scn_20250101_090000', 'Weg — Plan', 'gone', 1, '2025-01-01T09:00:00+00:00'), "
                 "('tnt-x__scn_20250101_090000', 'Oud — Plan', 'tnt-x', 1, '2025-01-01T09:00:00+00:00'), "
                 "('tnt-x__scn_20260101_090000', 'Nieuw — Plan', 'tnt-x', 1, '2026-01-01T09:00:00+00:00');"
                 "INSERT INTO audit_log (company_id, timestamp, action, entity_type, entity_id, details) VALUES "
                 "('system', '2025-06-01 08:00:00', 'purge', 'company', 'tnt-x', 'Purged: 0 relations, 1 transactions');"
                 "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
                 "('gone__scn_20250101_090000', 'MEMO', 'Memoriaal', 'Memorial'), "
                 "('tnt-x__scn_20250101_090000', 'MEMO', 'Memoriaal', 'Memorial');"
                 "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
                 "VALUES ('gone__scn_20250101_090000', 1, 'MEMO', 'OLD FIRM SECRET', 1, 2025, '2025-01-02'), "
                 "('tnt-x__scn_20250101_090000', 1, 'MEMO', 'OLD FIRM SECRET', 1, 2025, '2025-01-02');");

  LogCapture log;
  start_server();
  auto& pool = running->pool();
  for (const std::string orphan : {"gone__scn_20250101_090000", "tnt-x__scn_20250101_090000"}) {
    EXPECT_EQ(rows_anywhere(pool, orphan), 0) << orphan;
    EXPECT_TRUE(log.contains(core::log::Level::Warn, "Scenario '" + orphan + "' of the purged company")) << orphan;
  }
  EXPECT_EQ(value(pool, "SELECT group_concat(id, ';') FROM (SELECT id FROM companies "
                        "WHERE parent_company_id IS NOT NULL ORDER BY id)"),
            "tnt-x__scn_20260101_090000");
  EXPECT_EQ(value(pool, "SELECT COUNT(*) FROM audit_log WHERE company_id = 'system' AND action = 'purge' "
                        "AND entity_id LIKE '%__scn_2025%' AND details LIKE 'Scenario of company %'"),
            "2");
  // And no company is deleted while a scenario of it remains.
  auto kept = pool.write([](storage::Connection& c) { return c.exec("DELETE FROM companies WHERE id = 'tnt-x'"); });
  EXPECT_FALSE(kept.has_value());
}

TEST_F(StartupTest, AStoredApprovalRuleOfTheReadOnlyGroupIsNamedWithTheRequestsItHolds) {
  ::setenv("ADMIN_PASSWORD", "geheim", 1);
  start_server();
  running->stop();
  running.reset();
  write_directly(database_file(),
                 "INSERT INTO approval_rules (id, company_id, name, trigger_json, mode, approver_group_id) "
                 "SELECT 'aprule-1', 'default', 'Grote posten', "
                 "'{\"type\":\"amount_over\",\"amount\":\"100\",\"side\":\"debit\"}', 'hard', id FROM groups "
                 "WHERE company_id = 'default' AND name = 'Readonly';"
                 "INSERT INTO approval_requests (id, company_id, transaction_id, rule_id, mode, required_group_id) "
                 "SELECT 'apr-' || n, 'default', n, 'aprule-1', 'hard', id FROM groups, "
                 "(SELECT 1 AS n UNION SELECT 2) WHERE company_id = 'default' AND name = 'Readonly';");
  LogCapture log;
  start_server();
  EXPECT_TRUE(log.contains(core::log::Level::Warn,
                           "Approval rule 'Grote posten' (aprule-1) of company 'default' is decided by group 'Readonly'"));
  EXPECT_TRUE(log.contains(core::log::Level::Warn,
                           "2 approval requests of company 'default' wait for group 'Readonly'"));
}

}  // namespace
