// The statements read the account totals kept per period beside the lines. Whatever road wrote
// the lines or the posted flag, each reply must be byte for byte the reply computed from the
// lines themselves, and the kept totals exactly what the lines give (books_balance checks that).
#include "domain/integrity.hpp"
#include "reports/fixture.hpp"
#include "reports/statements.hpp"
#include "storage/account_totals.hpp"

namespace reports_test {
namespace {

class TotalsAgainstLines : public ReportsApi {
 protected:
  void SetUp() override {
    add_periods(2024);
    add_periods(2025);
    admin_client.set_default_header("x-session-id",
                                    server.add_session(server.add_user({"beheerder", {{"default", "Admin"}}})));
  }

  // Every statement built from the account totals, as the route answers it, next to the same
  // statement computed from the lines.
  void expect_statements_as_from_lines(const std::string& step) {
    SCOPED_TRACE(step);
    EXPECT_TRUE(testing_support::books_balance(server.pool(), "acme"));
    const reports::ReportContext from_lines{server.pool(), "acme", clock, true};
    for (const int year : {2024, 2025}) {
      decode::ReportPeriodQuery query;
      query.fiscal_year = year;
      const std::string suffix = "?company_id=acme&fiscal_year=" + std::to_string(year);
      EXPECT_EQ(client.get("/api/v1/reports/trial-balance" + suffix).body,
                reports::compute_trial_balance(from_lines, query)->dump());
      EXPECT_EQ(client.get("/api/v1/reports/balance-sheet" + suffix).body,
                reports::compute_balance_sheet(from_lines, query)->dump());
      EXPECT_EQ(client.get("/api/v1/reports/profit-loss" + suffix).body,
                reports::compute_profit_loss(from_lines, query)->dump());
      EXPECT_EQ(client.get("/api/v1/reports/stats" + suffix).body,
                reports::compute_report_stats(from_lines, query)->dump());
    }
    decode::ComparisonQuery years;
    years.year1 = 2024;
    years.year2 = 2025;
    EXPECT_EQ(client.get("/api/v1/reports/comparison?company_id=acme&year1=2024&year2=2025").body,
              reports::compute_comparison(from_lines, years)->dump());
  }

  HttpResponse update(std::int64_t id, const Booking& b) {
    Json body = booking_body(b);
    body.set("id", id);
    return client.put("/api/v1/transactions/update?company_id=acme&force=true", body.dump(),
                      {{"content-type", "application/json"}});
  }

  std::string trial_line(const std::string& account, const std::string& key) {
    const Json trial = report("trial-balance?company_id=acme&fiscal_year=2025");
    for (std::size_t i = 0; i < trial["lines"].size(); ++i) {
      const Json& line = trial["lines"][i];
      if (line["account_id"] == Json(account)) return *line[key].as_string();
    }
    return "no line";
  }

  HttpClient admin_client{server.client()};
};

TEST_F(TotalsAgainstLines, EveryRoadKeepsTheStatementsAsTheLinesGiveThem) {
  exec("INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES ('USD', 'EUR', '1.10', "
       "'2025-04-01')");
  book({"2025-01-01", 0, "BEG", {{"1100", "1000.00", "Debit"}, {"0500", "1000.00", "Credit"}}});
  const auto sale = book({"2025-02-10", 2, "VRK",
                          {{"1300", "121.00", "Debit", "R10", "F1"},
                           {"8000", "100.00", "Credit"},
                           {"1500", "21.00", "Credit"}}});
  book({"2025-04-15", 4, "MEMO", {{"4500", "100.00", "Debit"}, {"1100", "100.00", "Credit"}}, "USD"});
  book({"2024-06-01", 6, "MEMO", {{"4000", "999.00", "Debit"}, {"1100", "999.00", "Credit"}}});
  const auto small = book({"2025-05-20", 5, "VRK", {{"1300", "12.5", "Debit"}, {"8000", "12.5", "Credit"}}});
  expect_statements_as_from_lines("bookings");

  // Changed in amount, account, period and year: the cells it leaves and those it enters.
  auto changed = update(sale, {"2024-11-10", 11, "VRK", {{"1300", "242.00", "Debit"}, {"4000", "242.00", "Credit"}}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  expect_statements_as_from_lines("update");

  // A reversal is a new booking of the opposite sides.
  auto reversed = client.post_json("/api/v1/transactions/reverse?company_id=acme",
                                   Json::object({{"company_id", "acme"}, {"id", small}, {"reason", "fout"}}));
  ASSERT_EQ(reversed.status, 200) << reversed.body;
  expect_statements_as_from_lines("reversal");

  auto deleted = admin_client.del("/api/v1/transactions/delete?company_id=acme&id=" + std::to_string(sale));
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  expect_statements_as_from_lines("delete");

  // A hard approval rule takes a booking out of the posted figures, and an edit that no longer
  // matches puts it back.
  exec("INSERT INTO approval_rules (id, company_id, name, trigger_json, mode, enabled, sort_order, approver_group_id) "
       "VALUES ('r_large', 'acme', 'Groot', '{\"type\":\"amount_over\",\"amount\":\"1000\",\"side\":\"debit\"}', "
       "'hard', 1, 0, 'grp_none')");
  const auto held = book({"2025-03-01", 3, "MEMO", {{"4000", "5000.00", "Debit"}, {"1100", "5000.00", "Credit"}}});
  EXPECT_EQ(trial_line("4000", "debit"), "no line");
  expect_statements_as_from_lines("held by approval");
  ASSERT_EQ(update(held, {"2025-03-01", 3, "MEMO", {{"4000", "50.00", "Debit"}, {"1100", "50.00", "Credit"}}}).status,
            200);
  EXPECT_EQ(trial_line("4000", "debit"), "50.00");
  expect_statements_as_from_lines("released by an edit");

  auto batch = client.post_json(
      "/api/v1/journals/book-batch?company_id=acme",
      Json::object({{"items", Json::array({Json::object({{"date", "2025-06-01"},
                                                         {"journal_id", "INK"},
                                                         {"description", "Papier"},
                                                         {"expense_account_id", "4000"},
                                                         {"counter_account_id", "1100"},
                                                         {"amount", "7.25"}})})},
                    {"company_id", "acme"}}));
  ASSERT_EQ(batch.status, 200) << batch.body;
  EXPECT_EQ(batch.json()["items"][0]["status"], Json("ok")) << batch.body;
  expect_statements_as_from_lines("batch");
}

// A removed line takes its scale with it: 1.5 and 2.00 booked, the 2.00 deleted, leaves 1.5, as
// the sum of the remaining line gives it, not 1.50.
TEST_F(TotalsAgainstLines, ADeletedLineLeavesTheScaleOfTheLinesThatRemain) {
  book({"2025-02-01", 2, "MEMO", {{"4000", "1.5", "Debit"}, {"1100", "1.5", "Credit"}}});
  const auto wide = book({"2025-02-02", 2, "MEMO", {{"4000", "2.00", "Debit"}, {"1100", "2.00", "Credit"}}});
  EXPECT_EQ(trial_line("4000", "debit"), "3.50");
  ASSERT_EQ(admin_client.del("/api/v1/transactions/delete?company_id=acme&id=" + std::to_string(wide)).status, 200);
  EXPECT_EQ(trial_line("4000", "debit"), "1.5");
  EXPECT_EQ(trial_line("1100", "credit"), "1.5");
  expect_statements_as_from_lines("after the delete");
}

// Totals that a write around the storage routine left wrong are found by the integrity check,
// which rebuilds them from the lines; the statements answer right again.
TEST_F(TotalsAgainstLines, TheIntegrityCheckFindsAndRebuildsTotalsThatDifferFromTheLines) {
  book({"2025-02-01", 2, "MEMO", {{"4000", "10.00", "Debit"}, {"1100", "10.00", "Credit"}}});
  exec("UPDATE account_period_totals SET debit = '10.0' WHERE company_id = 'acme' AND account_id = '4000'");
  EXPECT_FALSE(testing_support::books_balance(server.pool(), "acme"));
  auto checked = domain::run_integrity_check(server.pool(), "acme", clock);
  ASSERT_TRUE(checked) << checked.error().display();
  ASSERT_TRUE(checked->totals_difference.has_value());
  EXPECT_NE(checked->totals_difference->find("account 4000 year 2025 period 2"), std::string::npos)
      << *checked->totals_difference;
  EXPECT_TRUE(checked->balanced());
  expect_statements_as_from_lines("rebuilt");

  // Lines written around the routine: a cell missing altogether is found as well.
  exec("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
       "VALUES ('acme', 900, 'MEMO', 'Met de hand', 7, 2025, '2025-07-01')");
  exec("INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, description, "
       "amount, debit_credit) VALUES ('acme', 900, 1, '4500', '2025-07-01', 'x', '3.00', 'Debit'), "
       "('acme', 900, 2, '1100', '2025-07-01', 'x', '3.00', 'Credit')");
  checked = domain::run_integrity_check(server.pool(), "acme", clock);
  ASSERT_TRUE(checked);
  ASSERT_TRUE(checked->totals_difference.has_value());
  EXPECT_EQ(trial_line("4500", "debit"), "3.00");
  expect_statements_as_from_lines("rebuilt after a hand-written booking");
}

// A database from before the totals (or an older backup put back) has them built at the start.
TEST_F(TotalsAgainstLines, TotalsMissingFromAnOlderDatabaseAreBuiltAtTheStart) {
  book({"2025-02-01", 2, "MEMO", {{"4000", "4.50", "Debit"}, {"1100", "4.50", "Credit"}}});
  exec("DELETE FROM account_period_totals");
  exec("DELETE FROM account_period_totals_built");
  // Until built, the statements fold the lines: right, only slower.
  EXPECT_EQ(trial_line("4000", "debit"), "4.50");
  ASSERT_TRUE(storage::build_missing_account_totals(server.pool()));
  EXPECT_EQ(server.db().count("SELECT COUNT(*) FROM account_period_totals_built"), 1);
  expect_statements_as_from_lines("built at the start");
}

}  // namespace
}  // namespace reports_test
