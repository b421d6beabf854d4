// What-if scenarios over the real server: a copy of a company's books that compares equal to its
// parent, opens for whoever may open the parent and no one else, and goes without a trace.
#include <fmt/format.h>

#include "budgets/routes.hpp"
#include "http/permissions.hpp"
#include "reports/fixture.hpp"
#include "scenarios/copy.hpp"
#include "scenarios/routes.hpp"
#include "storage/account_totals.hpp"

namespace scenarios_test {
namespace {

using core::Json;
using reports_test::booking_body;
using reports_test::Booking;
using testing_support::ApiServer;
using testing_support::HttpClient;
using testing_support::HttpResponse;

ApiServer::Options scenario_options() {
  ApiServer::Options options = reports_test::mount_options();
  auto books = options.mount;
  options.mount = [books](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    books(routes, state);
    routes.nest("/api/v1/scenarios", scenarios::scenarios_router(state));
  };
  return options;
}

class Scenarios : public reports_test::ReportsApi {
 protected:
  Scenarios() : ReportsApi(scenario_options()) {
    add_periods(2025);
    exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'K1', 'Klant BV')");
    exec("INSERT INTO settings (company_id, key, value) VALUES ('acme', 'result_account', '0500'), "
         "('acme', 'mailbox_imap_password', 'geheim'), ('acme', 'mailbox_imap_host', 'imap.example.nl')");
    book({"2025-03-10", 3, "VRK", {{"1300", "1210.00", "Debit", "K1", "F-1"}, {"8000", "1000.00", "Credit"}, {"1500", "210.00", "Credit"}}});
    book({"2025-04-02", 4, "INK", {{"4000", "300.00", "Debit"}, {"1100", "300.00", "Credit"}}});
  }

  HttpResponse create(const std::string& label, Json note = Json()) {
    Json body = Json::object({{"company_id", "acme"}, {"label", label}});
    if (!note.is_null()) body.set("note", note);
    return client.post_json("/api/v1/scenarios", body);
  }
  std::int64_t rows_of(std::string_view table, const std::string& company) {
    return server.pool()
        .with_connection([&](storage::Connection& c) {
          return c.query_int(fmt::format("SELECT COUNT(*) FROM \"{}\" WHERE company_id = ?1", table), company);
        })
        .value_or(std::optional<std::int64_t>())
        .value_or(-1);
  }
  std::int64_t scenario_rows() {
    std::int64_t total = 0;
    for (const auto table : scenarios::SCENARIO_COPY_TABLES) total += rows_of(table, "acme__scn_20250615_100000");
    return total;
  }
};

TEST_F(Scenarios, CopyComparesEqualOpensForItsPeopleAndGoesWithoutATrace) {
  auto created = create("  Investering  ", Json(""));
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = *created.json()["scenario_id"].as_string();
  EXPECT_EQ(id, "acme__scn_20250615_100000");
  EXPECT_TRUE(created.json()["name"].as_string()->ends_with(" — Investering")) << created.body;
  EXPECT_EQ(created.json()["label"], Json("Investering"));
  const Json reply = created.json();
  const Json& copied = reply["rows_copied"];
  ASSERT_EQ(copied.as_object()->size(), 15u) << created.body;
  for (const auto table : scenarios::SCENARIO_COPY_TABLES) {
    const std::int64_t parent = rows_of(table, "acme") - (table == "settings" ? 2 : 0);  // no mailbox secrets
    EXPECT_EQ(copied[table], Json(parent)) << table;
    EXPECT_EQ(rows_of(table, id), parent) << table;
  }
  EXPECT_TRUE(testing_support::books_balance(server.pool(), id));
  // The copy's account totals (taken along from the parent) are what its own lines give.
  EXPECT_EQ(server.pool()
                .with_connection([&](storage::Connection& c) { return storage::compare_totals_with_lines(c, id); })
                .value_or(std::optional<std::string>("compare failed")),
            std::nullopt);

  auto compared = client.get("/api/v1/scenarios/" + id + "/compare");
  ASSERT_EQ(compared.status, 200) << compared.body;
  Json parent = compared.json()["parent"];
  Json scenario = compared.json()["scenario"];
  EXPECT_EQ(parent["net_result"], Json("700.00"));
  EXPECT_EQ(parent["total_assets"], Json("1210.00"));
  EXPECT_EQ(parent["total_liabilities"], Json("510.00"));
  EXPECT_EQ(parent["transaction_count"], Json(2));
  parent.set("company_id", "");
  parent.set("name", "");
  scenario.set("company_id", "");
  scenario.set("name", "");
  EXPECT_EQ(parent, scenario);

  auto listed = client.get("/api/v1/scenarios?parent_company_id=acme");
  EXPECT_EQ(listed.json()[0]["id"], Json(id)) << listed.body;
  EXPECT_EQ(listed.json()[0]["note"], Json(""));
  EXPECT_EQ(listed.json()[0]["created_by_name"], Json("boekhouder Display"));
  // Its non-admin creator works in it like in the parent.
  EXPECT_EQ(client.get("/api/v1/ledger?company_id=" + id).status, 200);

  // Same second, same id: the second creation leaves nothing.
  auto twin = create("Nog een");
  EXPECT_EQ(twin.json()["error_key"], Json("error.scenario.company_insert_failed")) << twin.body;

  // Someone without a link to acme cannot tell the scenario exists; an API key is no session.
  const auto outsider = server.add_user({"buiten", {}, {}});
  auto other = server.client();
  other.set_default_header("x-session-id", server.add_session(outsider));
  for (const auto& reply : {other.get("/api/v1/scenarios/" + id + "/compare"), other.del("/api/v1/scenarios/" + id),
                            other.del("/api/v1/scenarios/acme__scn_19990101_000000")}) {
    EXPECT_EQ(reply.status, 404) << reply.body;
    EXPECT_EQ(reply.json()["error_params"]["entity"], Json("Scenario"));
  }
  auto keyed = server.client();
  keyed.set_default_header("authorization", "Bearer " + server.add_api_key(user, "acme"));
  EXPECT_GE(keyed.del("/api/v1/scenarios/" + id).status, 400);
  EXPECT_EQ(rows_of("transactions", id), 2);
  EXPECT_EQ(client.del("/api/v1/scenarios/acme").json()["error_key"], Json("error.scenario.not_a_scenario"));

  auto deleted = client.del("/api/v1/scenarios/" + id);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.body, R"({"status":"deleted","scenario_id":")" + id + R"("})");
  EXPECT_EQ(scenario_rows(), 0);
  for (const std::string table : {"companies", "user_companies", "account_period_totals"}) {
    const std::string column = table == "companies" ? "id" : "company_id";
    EXPECT_EQ(server.pool()
                  .with_connection([&](storage::Connection& c) {
                    return c.query_int(fmt::format("SELECT COUNT(*) FROM {} WHERE {} = ?1", table, column), id);
                  })
                  .value_or(std::optional<std::int64_t>())
                  .value_or(-1),
              0)
        << table;
  }
  server.flush_audit();
  auto audit = [&](const std::string& action) {
    return server.pool()
        .with_connection([&](storage::Connection& c) {
          return c.query_text("SELECT details FROM audit_log WHERE company_id = 'acme' AND action = ?1", action);
        })
        .value_or(std::optional<std::string>())
        .value_or("<none>");
  };
  EXPECT_EQ(audit("scenario_delete"), "user=Some(\"" + user + "\")");
  EXPECT_TRUE(audit("scenario_create").starts_with("label='Investering' tables=[\"settings:1\", \"ledger_accounts:9\""))
      << audit("scenario_create");
}

// The list is of the company the request names as every route names it, by company_id, which the
// frame checks; parent_company_id names it too, and a request naming two companies is refused.
TEST_F(Scenarios, TheListIsOfTheCompanyTheFrameChecked) {
  ASSERT_EQ(create("Plan").status, 200);
  exec("INSERT INTO companies (id, name, parent_company_id, is_scenario, scenario_created_at) VALUES "
       "('default__scn_20250101_000000', 'Standaard — Plan', 'default', 1, '2025-01-01T00:00:00Z')");
  const auto listed = [&](const std::string& query) {
    auto reply = client.get("/api/v1/scenarios?" + query);
    EXPECT_EQ(reply.status, 200) << query << ": " << reply.body;
    std::vector<std::string> ids;
    if (reply.status != 200) return ids;
    const Json items = reply.json();
    for (const auto& item : *items.as_array()) ids.push_back(*item["id"].as_string());
    return ids;
  };
  const std::vector<std::string> acme = {"acme__scn_20250615_100000"};
  EXPECT_EQ(listed("company_id=acme"), acme);
  EXPECT_EQ(listed("parent_company_id=acme"), acme);
  EXPECT_EQ(listed("company_id=acme&parent_company_id=%20acme"), acme);
  EXPECT_EQ(listed(""), std::vector<std::string>{"default__scn_20250101_000000"});

  auto both = client.get("/api/v1/scenarios?company_id=acme&parent_company_id=default");
  EXPECT_EQ(both.status, 400) << both.body;
  EXPECT_EQ(both.json()["error_key"], Json("error.scenario.parent_mismatch"));
  EXPECT_EQ(both.json()["error_params"], Json::object({{"company_id", "acme"}, {"parent_company_id", "default"}}));
  // A company the caller may not open is refused by either name.
  server.add_company("beta");
  EXPECT_EQ(client.get("/api/v1/scenarios?company_id=beta").status, 403);
  EXPECT_EQ(client.get("/api/v1/scenarios?parent_company_id=beta").status, 403);
}

TEST_F(Scenarios, AFailedCopyLeavesNothing) {
  exec("CREATE TRIGGER scenario_copy_breaks BEFORE INSERT ON transaction_lines WHEN NEW.company_id <> 'acme' "
       "BEGIN SELECT RAISE(ABORT, 'disk says no | & more'); END");
  auto failed = create("Lening");
  EXPECT_EQ(failed.status, 400) << failed.body;
  EXPECT_EQ(failed.json()["error_key"], Json("error.scenario.copy_failed"));
  EXPECT_EQ(failed.json()["error_params"]["table"], Json("transaction_lines"));
  EXPECT_EQ(failed.json()["error_params"]["detail"], Json("disk says no ; + more")) << failed.body;
  EXPECT_EQ(scenario_rows(), 0);
  EXPECT_EQ(rows_of("user_companies", "acme__scn_20250615_100000"), 0);
  auto blank = create(" \t ");
  EXPECT_EQ(blank.json()["error_key"], Json("error.scenario.empty_label"));
}

// An amount the account totals cannot read ("3.0e2", which the lines' own reader takes as 300)
// sends the compare back to the lines, so it still says what the lines say.
TEST_F(Scenarios, CompareReadsTheLinesWhereTheTotalsMetAnUnreadableAmount) {
  // Rewritten behind the journal's back, the totals then rebuilt as the integrity pass does; the
  // books invariant refuses such an amount, so it is put back before the end.
  auto rewrite = [&](const std::string& to) {
    exec("UPDATE transaction_lines SET amount = '" + to + "' WHERE company_id = 'acme' AND account_id = '4000'");
    ASSERT_TRUE(server.pool().transaction_alone([](storage::Connection& c) {
      return storage::write_booking_lines(c, "acme", storage::LinesChange::Company, {},
                                          [] { return core::Result<void>{}; });
    }));
  };
  rewrite("3.0e2");
  auto created = create("Herlezen");
  ASSERT_EQ(created.status, 200) << created.body;
  auto compared = client.get("/api/v1/scenarios/" + *created.json()["scenario_id"].as_string() + "/compare");
  ASSERT_EQ(compared.status, 200) << compared.body;
  for (const auto* side : {"parent", "scenario"}) {
    EXPECT_EQ(compared.json()[side]["net_result"], Json("700.00")) << compared.body;
    EXPECT_EQ(compared.json()[side]["total_assets"], Json("1210.00"));
  }
  rewrite("300.00");
}

// Only the parent's groups grant anything in a scenario: groups that an earlier start gave the
// scenario itself, with a member an administrator put there, grant that member nothing, and a
// scenario whose parent is gone grants nothing to anyone but the installation's administrators.
// The booking is asked on both roads the frame reads keys by: the query's company, read with the
// session, and the body's alone.
TEST_F(Scenarios, OnlyTheParentsGroupsGrantAnythingInAScenario) {
  auto created = create("Investering");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = *created.json()["scenario_id"].as_string();
  exec("INSERT INTO companies (id, name, is_scenario, parent_company_id) VALUES ('weg__scn_1', 'Weg', 1, 'weg')");
  for (const std::string& scenario : {id, std::string("weg__scn_1")}) {
    ASSERT_TRUE(http::seed_system_groups(server.pool(), scenario));
  }
  const std::string left_over_member = server.add_user(
      {"oud", {{id, "Boekhouder"}, {"weg__scn_1", "Boekhouder"}, {"acme", "Klant"}}, {"acme", "weg__scn_1"}});
  auto member = server.client();
  member.set_default_header("x-session-id", server.add_session(left_over_member));
  const Booking entry{"2025-05-02", 5, "MEMO", {{"1000", "20.00", "Debit"}, {"1100", "20.00", "Credit"}}};
  const auto booked = [&](HttpClient& who, const std::string& company, bool query_names_it) {
    const std::string query = query_names_it ? "&company_id=" + company : "";
    auto reply = who.post_json("/api/v1/journals/book?force=true" + query, booking_body(entry, company));
    return reply.status == 200 ? *reply.json()["status"].as_string() : *reply.json()["error"].as_string();
  };
  for (const bool query_names_it : {true, false}) {
    EXPECT_EQ(booked(client, id, query_names_it), "created") << query_names_it;
    EXPECT_EQ(booked(member, id, query_names_it), "error.permission_denied") << query_names_it;
    EXPECT_EQ(booked(member, "weg__scn_1", query_names_it), "error.access_denied.company") << query_names_it;
  }
  EXPECT_EQ(rows_of("transactions", id), 4);
  EXPECT_EQ(rows_of("transactions", "weg__scn_1"), 0);
  EXPECT_TRUE(testing_support::books_balance(server.pool(), id));
}

}  // namespace
}  // namespace scenarios_test
