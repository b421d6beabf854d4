// The demonstration seed over the real server: what it writes, how often, and that every refusal
// leaves the books exactly as they were.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "demo/routes.hpp"
#include "fixtures/api_server.hpp"
#include "reports/routes.hpp"
#include "storage/fiscal_periods.hpp"
#include "storage/settings.hpp"
#include "support/books_invariant.hpp"
#include "templates/booking.hpp"
#include "yearend/routes.hpp"

namespace {

using core::Json;
using testing_support::ApiServer;
using testing_support::HttpClient;
using testing_support::HttpResponse;

// The demonstration area, and the year-end close and reports to see that its books close.
ApiServer::Options demo_options() {
  ApiServer::Options options;
  options.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    routes.nest("/api/v1/demo", demo::demo_router(state));
    routes.nest("/api/v1/yearend", yearend::yearend_router(state));
    routes.nest("/api/v1/reports", reports::report_router(state));
  };
  return options;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own server and its
// own administrator session. Tests seed through seed() or seed_as(), and the refusal tests compare
// snapshot() from before and after the call.
class DemoSeed : public ::testing::Test {
 protected:
  // The administrator belongs to a group of company default alone. Tests that seed acme, beta or
  // demo with this session therefore also show that the right to seed does not depend on
  // membership in the target company.
  DemoSeed() : server(demo_options()), admin(server.client()) {
    const std::string user = server.add_user({"beheerder", {{"default", "Admin"}}});
    admin.set_default_header("x-session-id", server.add_session(user));
  }

  HttpResponse seed(const Json& body) { return seed_as(admin, body); }
  // The balance check covers default and acme after each call, also in tests where acme does not
  // exist, so it has to hold for a company without rows. Another company needs a check of its own,
  // as demo has in the last test. EXPECT is used because ASSERT cannot stand in a function that
  // returns a value.
  HttpResponse seed_as(HttpClient& client, const Json& body) {
    HttpResponse reply = client.post_json("/api/v1/demo/seed", body);
    // Whatever the answer, every company's books still balance.
    for (const auto* company : {"default", "acme"}) {
      EXPECT_TRUE(testing_support::books_balance(server.pool(), company)) << body.dump();
    }
    return reply;
  }

  std::int64_t count(const std::string& sql) { return server.db().count(sql); }
  void exec(const std::string& sql) { server.db().exec(sql); }

  // Every row the seed could write or remove, as text: a refusal must leave this unchanged.
  std::string snapshot() {
    // Each query has a fixed order, since SQLite promises none without ORDER BY and two equal
    // states could otherwise differ as text. The sequences are included, so a refused call that
    // used up booking numbers would show as a change.
    return testing_support::rows_of(
        server.pool(),
        {"SELECT * FROM companies ORDER BY id",
         "SELECT * FROM transactions ORDER BY company_id, id",
         "SELECT * FROM transaction_lines ORDER BY company_id, transaction_id, line_nr",
         "SELECT * FROM ledger_accounts ORDER BY company_id, id",
         "SELECT * FROM journals ORDER BY company_id, id",
         "SELECT * FROM relations ORDER BY company_id, id",
         "SELECT * FROM booking_templates ORDER BY id",
         "SELECT * FROM account_period_totals ORDER BY 1, 2, 3, 4, 5",
         "SELECT * FROM sequences ORDER BY 1, 2",
         "SELECT * FROM fiscal_periods ORDER BY company_id, fiscal_year, period_number",
         "SELECT company_id, name FROM groups ORDER BY company_id, name"});
  }

  // A failing ASSERT here leaves this helper only; the test is marked failed but its body runs on.
  void create_periods(const std::string& company, std::int32_t year) {
    ASSERT_TRUE(storage::create_fiscal_periods(server.pool(), company, year).has_value());
  }
  // Writes the status straight into the table. The periods must exist first: an UPDATE that
  // matches no row reports no error, and the test would go on with nothing closed.
  void close_period(const std::string& company, std::int32_t year, int period) {
    exec("UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = '" + company +
         "' AND fiscal_year = " + std::to_string(year) + " AND period_number = " + std::to_string(period));
  }

  // Taken once when the fixture is built. A clock set later, as in the last test, does not change
  // it, which is why that test writes its years out.
  const std::int32_t year = core::today_utc().year();
  // Must stay declared before admin: members are initialised in declaration order, and admin is
  // made from server.client().
  ApiServer server;
  HttpClient admin;
};

// The expected reply of a successful seed. Tests compare its dump() with the raw body, so an
// extra, missing or differently typed member fails too. The numbers are what that one call added,
// not what the company holds.
Json counts(const std::string& company, int accounts, int journals, int relations, int transactions, int templates) {
  return Json::object({{"status", "seeded"},
                       {"company_id", company},
                       {"accounts", accounts},
                       {"journals", journals},
                       {"relations", relations},
                       {"transactions", transactions},
                       {"templates", templates}});
}

TEST_F(DemoSeed, FillsDefaultThenBooksAgainThenStartsOverWithAWipe) {
  auto first = seed(Json::object());
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, counts("default", 13, 4, 4, 9, 1).dump());

  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'default'"), 9);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'default'"), 21);
  // The debtors account holds the open invoice and the unpaid export: 2500.00 + 605.00 in cents.
  EXPECT_EQ(count("SELECT SUM(CASE debit_credit WHEN 'Debit' THEN CAST(ROUND(CAST(amount AS REAL) * 100) AS INTEGER) "
                  "ELSE -CAST(ROUND(CAST(amount AS REAL) * 100) AS INTEGER) END) FROM transaction_lines "
                  "WHERE company_id = 'default' AND account_id = '13010'"),
            310500);
  // Without periods of its own the company books by calendar month.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'default' AND (fiscal_year <> " +
                  std::to_string(year) + " OR period_number <> CAST(substr(date, 6, 2) AS INTEGER))"),
            0);
  // The template checked below names this relation on both of its lines.
  EXPECT_EQ(count("SELECT COUNT(*) FROM relations WHERE company_id = 'default' AND id = 'SUP-EU-001' "
                  "AND name = 'Parisian Cloud SAS' AND tax_registration_country = 'FR' AND tax_ident = 'FR12345678901'"),
            1);
  // The first run lies fifteen days ahead, not on the day that recurring_day names: a seed on 10
  // March gives 25 March although recurring_day is 1.
  const std::string first_run = core::today_utc().add_days(15).to_string();
  EXPECT_EQ(count("SELECT COUNT(*) FROM booking_templates WHERE id = 'tpl-saas-parisian' AND company_id = 'default' "
                  "AND is_recurring = 1 AND recurrence_interval = 'monthly' AND recurring_day = 1 "
                  "AND next_run_date = '" + first_run + "' AND lines = '[{\"account_id\":\"40200\",\"description\":"
                  "\"Parisian Cloud SaaS\",\"amount\":\"50.00\",\"debit_credit\":\"Debit\",\"relation_id\":"
                  "\"SUP-EU-001\"},{\"account_id\":\"16010\",\"description\":\"Parisian Cloud SaaS\",\"amount\":"
                  "\"50.00\",\"debit_credit\":\"Credit\",\"relation_id\":\"SUP-EU-001\"}]'"),
            1);

  // A second call keeps the master data and books the nine again, under new numbers.
  auto again = seed(Json::object({{"company_id", nullptr}}));
  ASSERT_EQ(again.status, 200) << again.body;
  // A null company_id counts as not given, so the reply names default. The four zeros show that
  // existing accounts, journals, relations and the template were left alone.
  EXPECT_EQ(again.body, counts("default", 0, 0, 0, 9, 0).dump());
  EXPECT_EQ(count("SELECT COUNT(DISTINCT id) FROM transactions WHERE company_id = 'default'"), 18);

  // A wipe starts over; the numbers go on from the company's sequence.
  auto wiped = seed(Json::object({{"company_id", "  "}, {"wipe_existing", true}}));
  ASSERT_EQ(wiped.status, 200) << wiped.body;
  // A company_id of blanks means default as well. The full counts show that the wipe removed the
  // master data too; the template is counted again because its id had become free.
  EXPECT_EQ(wiped.body, counts("default", 13, 4, 4, 9, 1).dump());
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'default'"), 9);
  // The first two calls used numbers 1 to 9 and 10 to 18, so the first booking after the wipe gets
  // 19. A sequence reset by the wipe would give 1.
  EXPECT_EQ(count("SELECT MIN(id) FROM transactions WHERE company_id = 'default'"), 19);

  // The recurring pass books the template on its first run date.
  core::ManualClock later(*core::Timestamp::from_utc(core::today_utc().add_days(15), 12, 0, 0));
  // The pass is handed its own clock, set to noon UTC on the run date, so the default clock stays
  // untouched.
  EXPECT_EQ(templates::recurring_pass(server.pool(), later), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'default' AND date = '" + first_run +
                  "' AND journal_id = 'INKOOP'"),
            1);
  // The pass did not go through seed_as(), so the balance has to be checked here.
  EXPECT_TRUE(testing_support::books_balance(server.pool(), "default"));
}

TEST_F(DemoSeed, CreatesAMissingCompanyThroughTheCompanyServiceAndKeepsAnExistingName) {
  auto reply = seed(Json::object({{"company_id", " acme "}}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The blanks around the id are trimmed before the company is looked up or created.
  EXPECT_EQ(reply.json()["company_id"], Json("acme"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'acme' AND name = 'Demo Administratie VOF' "
                  "AND tax_ident IS NULL"),
            1);
  // A bare row in companies would have neither groups nor periods; these two counts show that the
  // new company was set up in full.
  EXPECT_EQ(count("SELECT COUNT(*) FROM groups WHERE company_id = 'acme'"), 5);
  EXPECT_EQ(count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'acme' AND fiscal_year = " +
                  std::to_string(year)),
            12);
  // The template id is taken now, so a second company gets none.
  server.add_company("beta");
  auto beta = seed(Json::object({{"company_id", "beta"}}));
  ASSERT_EQ(beta.status, 200) << beta.body;
  EXPECT_EQ(beta.body, counts("beta", 13, 4, 4, 9, 0).dump());
  // The seed fills a company that already exists but does not give it the demonstration name.
  EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'beta' AND name = 'Test BV'"), 1);
}

TEST_F(DemoSeed, YearAndPeriodComeFromTheCompanysFiscalPeriods) {
  // The start month has to be stored before the periods are created, because their dates follow
  // from it.
  ASSERT_TRUE(storage::set_setting(server.pool(), "default", "fiscal_year_start_month", "4").has_value());
  // Both years are needed: with a start in April, January to March of this calendar year belong to
  // fiscal year - 1.
  create_periods("default", year - 1);
  create_periods("default", year);
  ASSERT_EQ(seed(Json::object()).status, 200);
  // 15 February falls in the eleventh period of the year that began last April; 10 May in the second.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'default' AND date = '" +
                  std::to_string(year) + "-02-15' AND fiscal_year = " + std::to_string(year - 1) +
                  " AND period_number = 11"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'default' AND date = '" +
                  std::to_string(year) + "-05-10' AND fiscal_year = " + std::to_string(year) +
                  " AND period_number = 2"),
            1);
}

TEST_F(DemoSeed, RefusesCallersWithoutTheRightBeforeLookingAtTheCompany) {
  server.add_company("acme");
  // This user is Admin in acme but not in default, and is still refused for acme: the role in
  // default decides. The company elders does not exist and gets the same answer, so the right is
  // checked before the company.
  const std::string bookkeeper = server.add_user({"boekhouder", {{"acme", "Admin"}, {"default", "Boekhouder"}}, {"acme", "default"}});
  HttpClient client = server.client();
  client.set_default_header("x-session-id", server.add_session(bookkeeper));
  HttpClient anonymous = server.client();
  const std::string before = snapshot();

  struct Case {
    HttpClient* client;
    Json body;
    int status;
    std::string error;
  };
  for (auto& c : std::vector<Case>{
           {&client, Json::object({{"company_id", "acme"}}), 403, "error.access_denied.admin_only"},
           {&client, Json::object({{"company_id", "elders"}}), 403, "error.access_denied.admin_only"},
           {&admin, Json::object({{"company_id", "SYSTEM"}}), 400, "error.company.reserved_system"},
       }) {
    auto reply = seed_as(*c.client, c.body);
    EXPECT_EQ(reply.status, c.status) << c.body.dump() << reply.body;
    EXPECT_EQ(reply.json()["error"], Json(c.error)) << c.body.dump();
  }
  // These last two requests bypass seed_as() and its balance check; the snapshot at the end covers
  // them.
  EXPECT_EQ(anonymous.post_json("/api/v1/demo/seed", Json::object()).status, 401);
  // Bodies that do not fit are refused before anything runs.
  EXPECT_EQ(admin.post_json("/api/v1/demo/seed", Json::object({{"wipe_existing", "yes"}})).status, 422);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(DemoSeed, AWipeNeverRemovesABookingInAClosedPeriod) {
  create_periods("default", year);
  ASSERT_EQ(seed(Json::object()).status, 200);
  // Period 3 is closed before period 2, so the period 2 named in the refusal does not come from
  // the order of closing.
  close_period("default", year, 3);
  close_period("default", year, 2);
  // Taken after the closing, since the period statuses are part of the snapshot.
  const std::string before = snapshot();

  auto refused = seed(Json::object({{"wipe_existing", true}}));
  EXPECT_EQ(refused.status, 400) << refused.body;
  const Json body = refused.json();
  EXPECT_EQ(body["error_key"], Json("error.demo.wipe_closed_period"));
  // Both parameters are strings here, whereas error.period_closed carries its year and period as
  // numbers.
  EXPECT_EQ(body["error_params"], Json::object({{"year", std::to_string(year)}, {"period", "2"}}));
  EXPECT_EQ(body["step"], Json("wipe"));
  EXPECT_EQ(snapshot(), before);

  // A closed period that holds no booking does not stop a wipe.
  exec("UPDATE fiscal_periods SET status = 'Open' WHERE company_id = 'default'");
  // The seed books nothing in period 12. A month that it does use would stop the wipe, or refuse
  // the new booking.
  close_period("default", year, 12);
  auto wiped = seed(Json::object({{"wipe_existing", true}}));
  EXPECT_EQ(wiped.status, 200) << wiped.body;
  // Nine and not eighteen: the earlier bookings are gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'default'"), 9);
}

TEST_F(DemoSeed, ARefusedBookingLeavesTheCompanyExactlyAsItWas) {
  create_periods("default", year);
  ASSERT_EQ(seed(Json::object()).status, 200);
  // One snapshot serves all the cases, so each undo must bring back exactly this state.
  const std::string before = snapshot();

  struct Case {
    std::string name;
    Json body;
    std::string setup;
    std::string undo;
    int status;
    std::string key;
    std::string step;
  };
  // RAISE(ABORT) undoes only the failing INSERT and leaves the surrounding transaction open. That
  // the wipe and the first five bookings disappear as well therefore depends on the seed rolling
  // back its whole run.
  const std::string fail_sixth =
      "CREATE TRIGGER fail_sixth BEFORE INSERT ON transactions WHEN NEW.description = 'Parisian Cloud PAR-042' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END";
  const std::vector<Case> cases{
      // A storage failure in the sixth booking, after the wipe and five bookings went through.
      {"failing sixth booking after a wipe", Json::object({{"wipe_existing", true}}), fail_sixth,
       "DROP TRIGGER fail_sixth", 500, "error.storage", "booking 6"},
      // The same into a company that did not exist: it is not left behind half made.
      {"failing sixth booking of a new company", Json::object({{"company_id", "acme"}}), fail_sixth,
       "DROP TRIGGER fail_sixth", 500, "error.storage", "booking 6"},
      // The open invoice's month is closed: only the ninth booking meets it.
      {"closed month of the ninth booking", Json::object(),
       "UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = 'default' AND period_number = 8",
       "UPDATE fiscal_periods SET status = 'Open' WHERE company_id = 'default'", 403, "error.period_closed",
       "booking 9"},
  };
  for (const auto& c : cases) {
    exec(c.setup);
    auto reply = seed(c.body);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.body;
    EXPECT_EQ(reply.json()["error_key"], Json(c.key)) << c.name;
    EXPECT_EQ(reply.json()["step"], Json(c.step)) << c.name;
    // Undone before the comparison, because a closed period would itself show in the snapshot. The
    // trigger must go too, or the next case could not create it under the same name.
    exec(c.undo);
    EXPECT_EQ(snapshot(), before) << c.name;
  }
}

TEST_F(DemoSeed, ABookingDatedInAClosedPeriodIsRefusedAndNothingIsStored) {
  create_periods("default", year);
  close_period("default", year, 8);
  const std::string before = snapshot();
  auto reply = seed(Json::object());
  EXPECT_EQ(reply.status, 403) << reply.body;
  EXPECT_EQ(reply.json()["error_key"], Json("error.period_closed"));
  EXPECT_EQ(reply.json()["error_params"], Json::object({{"year", year}, {"period", 8}}));
  EXPECT_EQ(reply.json()["step"], Json("booking 9"));
  EXPECT_EQ(snapshot(), before);
  // The company was empty before, so the accounts added ahead of the bookings must be rolled back
  // along with them.
  EXPECT_EQ(count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'default'"), 0);
}

TEST_F(DemoSeed, ApprovalRulesDoNotRunOnDemonstrationBookings) {
  // An engine that could not read this rule would refuse every booking it saw.
  exec("INSERT INTO approval_rules (id, company_id, name, trigger_json, mode, enabled, sort_order) "
       "VALUES ('broken', 'default', 'Kapot', '{}', 'hard', 1, 0)");
  auto reply = seed(Json::object());
  ASSERT_EQ(reply.status, 200) << reply.body;
  // A reply of 200 alone would not show whether a booking had been held back unposted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'default' AND is_posted = 1"), 9);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests"), 0);
}

TEST_F(DemoSeed, TheDemonstrationCompanyClosesItsYearAndOpensTheNext) {
  // A fixed day in 2026 makes the seed book in that year, so the years and amounts below can be
  // literals.
  core::ManualClock clock(*core::Timestamp::from_utc(*core::Date::parse("2026-09-01"), 10, 0, 0));
  core::set_default_clock(&clock);
  // Declared after clock and so destroyed before it. The default clock is reset even when an
  // ASSERT leaves the test early, and the server, which outlives this body, never sees a dangling
  // pointer.
  struct Restore {
    ~Restore() { core::set_default_clock(nullptr); }
  } restore;
  auto seeded = seed(Json::object({{"company_id", "demo"}}));
  ASSERT_EQ(seeded.status, 200) << seeded.body;
  // The administrator keeps the new company's books too.
  exec("INSERT INTO user_groups (company_id, user_id, group_id) SELECT 'demo', u.id, g.id FROM users u, groups g "
       "WHERE u.username = 'beheerder' AND g.company_id = 'demo' AND g.name = 'Admin'");
  auto closed = admin.post_json("/api/v1/yearend/2026/close?company_id=demo", Json::object({}));
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.json()["opening_balance_generated"], Json(true)) << closed.body;

  // The year's result: sales 100.00 + 2500.00 + 500.00 less costs 82.64 + 3 x 50.00.
  auto result = admin.get("/api/v1/reports/profit-loss?company_id=demo&fiscal_year=2026");
  ASSERT_EQ(result.status, 200) << result.body;
  // That is 3100.00 less 232.64. The report is read after the close, so this also shows that the
  // closing entry does not cancel the reported result.
  EXPECT_EQ(result.json()["net_result"], Json("2867.36"));
  // Each balance account's closing balance of 2026, debit positive; the sheet's line of the year's
  // result (no account) makes its sides equal.
  auto sheet = admin.get("/api/v1/reports/balance-sheet?company_id=demo&fiscal_year=2026");
  ASSERT_EQ(sheet.status, 200) << sheet.body;
  std::map<std::string, core::Decimal> closing;
  const Json sides = sheet.json();
  EXPECT_EQ(sides["total_assets"], sides["total_liabilities"]) << sheet.body;
  for (const char* side : {"assets", "liabilities"}) {
    for (const Json& line : *sides[side].as_array()) {
      const auto amount = *core::Decimal::parse(*line["amount"].as_string());
      // The result line has no ledger account, so no opening line could match it; it is checked
      // and kept out of the map.
      if (line["account_id"] == Json("")) {
        EXPECT_EQ(std::string_view(side), "liabilities");
        EXPECT_EQ(amount, *core::Decimal::parse("2867.36"));
        continue;
      }
      closing[*line["account_id"].as_string()] = std::string_view(side) == "assets" ? amount : amount.negated();
    }
  }
  // The opening of 2027, one line per balance account, debit positive.
  std::map<std::string, core::Decimal> opening;
  // An error in prepare or step ends up in read, and the ASSERT below stops the test before a
  // half-filled map is compared.
  auto read = server.pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
    auto lines = TRY(c.prepare(
        "SELECT tl.account_id, tl.debit_credit, tl.amount FROM transaction_lines tl JOIN transactions t ON "
        "t.company_id = tl.company_id AND t.id = tl.transaction_id WHERE t.company_id = 'demo' AND t.fiscal_year = "
        "2027 AND t.period_number = 0 AND t.journal_id = 'BEGIN'"));
    while (TRY(lines.step())) {
      const auto amount = *core::Decimal::parse(lines.text_at(2));
      // The same sign rule as in closing: a credit of 605.00 is stored as -605.00, so the two maps
      // can be compared directly.
      opening[lines.text_at(0)] = lines.text_at(1) == "Debit" ? amount : amount.negated();
    }
    return {};
  });
  ASSERT_TRUE(read.has_value());

  // The result account carries the year's result, which the closing entry moved to capital: it
  // opens at nothing. Every other balance account opens at its closing balance.
  EXPECT_EQ(closing["99998"], *core::Decimal::parse("2867.36"));
  EXPECT_EQ(closing["99997"], *core::Decimal::parse("-2867.36"));
  // Uses contains() because opening["99998"] would insert an entry and make the comparison of the
  // maps fail.
  EXPECT_FALSE(opening.contains("99998"));
  // Without the result line, the closing balances add up to 2867.36. Taking out this account's
  // 2867.36 brings the sum to zero, as a balanced opening entry needs.
  closing.erase("99998");
  // Map equality compares accounts as well as amounts, so an account missing from either side
  // fails.
  EXPECT_EQ(opening, closing);
  EXPECT_TRUE(testing_support::books_balance(server.pool(), "demo"));
}

}  // namespace
