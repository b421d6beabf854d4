// The year statements over a worked set of bookings: every figure below was worked out by hand
// from the bookings, never taken from the code under test.
#include <fmt/format.h>

#include "reports/fixture.hpp"

namespace reports_test {
namespace {

// Gives every test the same books for company acme, so a figure can be followed from one statement
// to the next. The net movement of 2025 is 0500 -1000.00, 1100 1011.00, 1300 -17.50, 1500 -21.00,
// 1600 -200.00, 4000 200.00, 4500 110.00 and 8000 -82.50, which adds up to zero. A change to one
// booking in SetUp shifts expected values in several tests, so a new case is better booked inside
// the test that needs it.
class WorkedBooks : public ReportsApi {
 protected:
  // Runs before each test and does not call ReportsApi::SetUp. A booking is a date, a period, a
  // journal and its lines; the period is given apart from the date because the opening balance of
  // 1 January belongs to period 0. Debit equals credit in each booking, which is why the two
  // totals of a trial balance agree.
  void SetUp() override {
    add_periods(2024);
    add_periods(2025);
    // As text R10 sorts before R9, which the debtors test depends on.
    exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'R10', 'Jansen BV'), "
         "('acme', 'R9', 'De Vries'), ('acme', 'C1', 'Drukkerij')");
    // The rate is dated 1 April and the dollar booking 15 April, so that booking relies on a rate
    // of an earlier day still counting.
    exec("INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES ('USD', 'EUR', '1.10', "
         "'2025-04-01')");
    // Opening balance in period 0.
    book({"2025-01-01", 0, "BEG", {{"1100", "1000.00", "Debit"}, {"0500", "1000.00", "Credit"}}});
    // A sale with VAT, its payment, and a credit note that leaves R10 overpaid by 30.00.
    book({"2025-02-10", 2, "VRK",
          {{"1300", "121.00", "Debit", "R10", "F1"}, {"8000", "100.00", "Credit"}, {"1500", "21.00", "Credit"}}});
    // Clears the sale in full: R10 then has 121.00 on both sides, the zero balance that the
    // debtors test looks at on 10 March.
    book({"2025-03-05", 3, "BANK", {{"1100", "121.00", "Debit"}, {"1300", "121.00", "Credit", "R10", "F1"}}});
    book({"2025-03-12", 3, "INK", {{"4000", "200.00", "Debit"}, {"1600", "200.00", "Credit", "C1", "I1"}}});
    // Goes straight against revenue: 8000 gets 30.00 on its debit side and there is no VAT line,
    // so 1500 stays at 21.00 while R10 ends at 121.00 - 151.00 = -30.00.
    book({"2025-03-20", 3, "VRK", {{"8000", "30.00", "Debit"}, {"1300", "30.00", "Credit", "R10", "F1"}}});
    // 100.00 USD at the stored 1.10: 110.00 in the books.
    book({"2025-04-15", 4, "MEMO", {{"4500", "100.00", "Debit"}, {"1100", "100.00", "Credit"}}, "USD"});
    // Another year: counts nowhere in 2025.
    book({"2024-06-01", 6, "MEMO", {{"4000", "999.00", "Debit"}, {"1100", "999.00", "Credit"}}});
    // An amount of one decimal.
    book({"2025-05-20", 5, "VRK", {{"1300", "12.5", "Debit", "R9", "F2"}, {"8000", "12.5", "Credit"}}});
    // Not posted: counts nowhere.
    const auto draft = book({"2025-05-21", 5, "MEMO", {{"4000", "5000.00", "Debit"}, {"1100", "5000.00", "Credit"}}});
    // Takes just this booking out of the posted ones, by the id that book() returned. If it
    // counted, 4000 would show 5200.00 instead of 200.00 and 1100 would show -3989.00.
    exec_on_books("UPDATE transactions SET is_posted = 0 WHERE company_id = 'acme' AND id = " + std::to_string(draft));
  }
};

// A balance is debit minus credit, so 1300 gives 133.50 - 151.00 = -17.50. Accounts run in id
// order. A side without lines is a bare "0", while a side with lines keeps its decimals; 121.00 +
// 12.5 takes the longer scale and becomes 133.50.
TEST_F(WorkedBooks, TrialBalanceListsEveryAccountWithMovementAndBalances) {
  const Json reply = report("trial-balance?company_id=acme&fiscal_year=2025");
  const Json expected = Json::parse(R"({"company_id":"acme","date":"2025-12-31","lines":[)"
      R"({"account_id":"0500","description":"Eigen vermogen","account_type":"Balance","debit":"0","credit":"1000.00","balance":"-1000.00"},)"
      R"({"account_id":"1100","description":"Bank","account_type":"Balance","debit":"1121.00","credit":"110.00","balance":"1011.00"},)"
      R"({"account_id":"1300","description":"Debiteuren","account_type":"Balance","debit":"133.50","credit":"151.00","balance":"-17.50"},)"
      R"({"account_id":"1500","description":"BTW af te dragen","account_type":"Balance","debit":"0","credit":"21.00","balance":"-21.00"},)"
      R"({"account_id":"1600","description":"Crediteuren","account_type":"Balance","debit":"0","credit":"200.00","balance":"-200.00"},)"
      R"({"account_id":"4000","description":"Huisvesting","account_type":"ProfitLoss","debit":"200.00","credit":"0","balance":"200.00"},)"
      R"({"account_id":"4500","description":"Kantoorkosten","account_type":"ProfitLoss","debit":"110.00","credit":"0","balance":"110.00"},)"
      R"({"account_id":"8000","description":"Omzet","account_type":"ProfitLoss","debit":"30.00","credit":"112.50","balance":"-82.50"}],)"
      R"("total_debit":"1594.50","total_credit":"1594.50"})", 1 << 20).value();
  EXPECT_EQ(reply, expected) << reply.dump();
  // Byte for byte, key order included.
  EXPECT_EQ(reply.dump(), expected.dump());

  // Up to 31 March: neither the dollar booking of April nor the sale of May.
  EXPECT_EQ(report("trial-balance?company_id=acme&fiscal_year=2025&date=2025-03-31").dump(),
            R"({"company_id":"acme","date":"2025-03-31","lines":[)"
            R"({"account_id":"0500","description":"Eigen vermogen","account_type":"Balance","debit":"0","credit":"1000.00","balance":"-1000.00"},)"
            R"({"account_id":"1100","description":"Bank","account_type":"Balance","debit":"1121.00","credit":"0","balance":"1121.00"},)"
            R"({"account_id":"1300","description":"Debiteuren","account_type":"Balance","debit":"121.00","credit":"151.00","balance":"-30.00"},)"
            R"({"account_id":"1500","description":"BTW af te dragen","account_type":"Balance","debit":"0","credit":"21.00","balance":"-21.00"},)"
            R"({"account_id":"1600","description":"Crediteuren","account_type":"Balance","debit":"0","credit":"200.00","balance":"-200.00"},)"
            R"({"account_id":"4000","description":"Huisvesting","account_type":"ProfitLoss","debit":"200.00","credit":"0","balance":"200.00"},)"
            R"({"account_id":"8000","description":"Omzet","account_type":"ProfitLoss","debit":"30.00","credit":"100.00","balance":"-70.00"}],)"
            R"("total_debit":"1472.00","total_credit":"1472.00"})");

  // The year before holds only its own booking.
  const Json before = report("trial-balance?company_id=acme&fiscal_year=2024");
  // The one booking of 2024 touched 4000 and 1100; an account without movement in the year gets no
  // line.
  EXPECT_EQ(before["lines"].size(), 2u);
  EXPECT_EQ(before["total_debit"], Json("999.00"));
  EXPECT_EQ(before["date"], Json("2024-12-31"));  // the year's last day
}

TEST_F(WorkedBooks, ProfitAndLossBalanceSheetAndStatsAgree) {
  const Json pl = report("profit-loss?company_id=acme&fiscal_year=2025");
  EXPECT_EQ(pl.dump(),
            R"({"company_id":"acme","from_date":"2025-01-01","to_date":"2025-12-31",)"
            R"("revenue":[{"account_id":"8000","description":"Omzet","amount":"82.50","category":"Omzet"}],)"
            R"("expenses":[{"account_id":"4000","description":"Huisvesting","amount":"200.00"},)"
            R"({"account_id":"4500","description":"Kantoorkosten","amount":"110.00"}],)"
            R"("total_revenue":"82.50","total_expenses":"310.00","net_result":"-227.50"})");
  // The second quarter: the dollar booking of April and the sale of May.
  EXPECT_EQ(report("profit-loss?company_id=acme&fiscal_year=2025&from=2025-04-01&to=2025-06-30").dump(),
            R"({"company_id":"acme","from_date":"2025-04-01","to_date":"2025-06-30",)"
            R"("revenue":[{"account_id":"8000","description":"Omzet","amount":"12.5","category":"Omzet"}],)"
            R"("expenses":[{"account_id":"4500","description":"Kantoorkosten","amount":"110.00"}],)"
            R"("total_revenue":"12.5","total_expenses":"110.00","net_result":"-97.50"})");

  // The year's loss of 227.50 (nothing is carried forward or closed) stands beside the assets.
  const Json sheet = report("balance-sheet?company_id=acme&fiscal_year=2025");
  // The sign of the balance chooses the side: 1300 at -17.50 stands as 17.50 among the
  // liabilities. The loss has an empty account id and makes both sides equal: 1011.00 + 227.50 =
  // 1238.50 against 1000.00 + 17.50 + 21.00 + 200.00.
  EXPECT_EQ(sheet.dump(),
            R"({"company_id":"acme","date":"2025-12-31",)"
            R"("assets":[{"account_id":"1100","description":"Bank","amount":"1011.00"},)"
            R"({"account_id":"","description":"Resultaat boekjaar","amount":"227.50"}],)"
            R"("liabilities":[{"account_id":"0500","description":"Eigen vermogen","amount":"1000.00"},)"
            R"({"account_id":"1300","description":"Debiteuren","amount":"17.50"},)"
            R"({"account_id":"1500","description":"BTW af te dragen","amount":"21.00"},)"
            R"({"account_id":"1600","description":"Crediteuren","amount":"200.00"}],)"
            R"("total_assets":"1238.50","total_liabilities":"1238.50"})");

  // Only pending messages of the requested company count: two of acme's three, and not the one of
  // company default. The draft booking from SetUp stays out as well, or the figure would be 3.
  exec("INSERT INTO mailbox_messages (company_id, imap_uid, received_at, status) VALUES "
       "('acme', 1, '2025-06-01', 'pending'), ('acme', 2, '2025-06-01', 'pending'), "
       "('acme', 3, '2025-06-01', 'processed'), ('default', 4, '2025-06-01', 'pending')");
  const Json stats = report("stats?company_id=acme&fiscal_year=2025");
  EXPECT_EQ(stats.dump(),
            R"({"fiscal_year":2025,"revenue":"82.50","expenses":"310.00","profit":"-227.50",)"
            R"("unbooked_transactions":2})");
  // The dates narrow the stats as they do the profit and loss: 12.5 - 110.00 = -97.50.
  EXPECT_EQ(report("stats?company_id=acme&fiscal_year=2025&from=2025-04-01&to=2025-06-30")["profit"], Json("-97.50"));
}

// Compares each of the five parts with what its own route answers, so this test holds no amounts
// itself and leans on the other tests for them.
TEST_F(WorkedBooks, AnnualAccountsHoldEachStatementAsItsRouteAnswers) {
  const std::string query = "?company_id=acme&fiscal_year=2025&date=2025-12-31&from=2025-01-01";
  const Json annual = report("annual-accounts" + query);
  EXPECT_EQ(annual["type"], Json("annual_accounts"));
  EXPECT_EQ(annual["company_id"], Json("acme"));
  EXPECT_EQ(annual["company_name"], Json("Test BV"));
  EXPECT_EQ(annual["fiscal_year"], Json(2025));
  // 10:00 UTC on 15 June is 12:00 in Amsterdam (summer time).
  EXPECT_EQ(annual["generated_at"], Json("2025-06-15T12:00:00+02:00"));
  // Each statement as its route answers the year and the dates it takes: `date` up to which the
  // trial balance, the balance sheet, the debtors and the creditors count, `from` for the profit
  // and loss.
  const std::string up_to_date = "?company_id=acme&fiscal_year=2025&date=2025-12-31";
  // Neither this query nor the annual one gives `to`, so both fall back on the same end date.
  const std::string from_to = "?company_id=acme&fiscal_year=2025&from=2025-01-01";
  for (const auto& [name, route] : std::vector<std::pair<std::string, std::string>>{
           {"trial_balance", "trial-balance" + up_to_date},
           {"balance_sheet", "balance-sheet" + up_to_date},
           {"profit_loss", "profit-loss" + from_to},
           {"debtors", "debtors" + up_to_date},
           {"creditors", "creditors" + up_to_date}}) {
    // Comparing the dumps means that the order of members inside a statement has to match too.
    EXPECT_EQ(annual[name].dump(), report(route).dump()) << name;
  }
  // Without `fiscal_year` the dates settle the year of every statement.
  const Json by_dates = report("annual-accounts?company_id=acme&date=2025-03-31&from=2025-03-01");
  EXPECT_EQ(by_dates["trial_balance"].dump(), report("trial-balance?company_id=acme&date=2025-03-31").dump());
  // `date` does not end the profit and loss: its route, called with `from` alone, must give the
  // same answer.
  EXPECT_EQ(by_dates["profit_loss"].dump(), report("profit-loss?company_id=acme&from=2025-03-01").dump());
  EXPECT_EQ(by_dates["debtors"].dump(), report("debtors?company_id=acme&date=2025-03-31").dump());
  // Collects the top-level keys as they stand in the reply, which pins the order of the parts.
  std::vector<std::string> keys;
  for (const auto& member : *annual.as_object()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "company_id", "company_name", "fiscal_year", "generated_at",
                                            "trial_balance", "balance_sheet", "profit_loss", "debtors",
                                            "creditors"}));

  // A company without a row (only an administrator may address it): its id stands for its name.
  HttpClient admin = server.client();
  // The Admin role is held in company default, yet the request below addresses another company.
  admin.set_default_header("x-session-id", server.add_session(server.add_user({"beheerder", {{"default", "Admin"}}})));
  auto nosuch = admin.get("/api/v1/reports/annual-accounts?company_id=nosuch&fiscal_year=2025");
  ASSERT_EQ(nosuch.status, 200) << nosuch.body;
  EXPECT_EQ(nosuch.json()["company_name"], Json("nosuch"));
  // An unknown company gets an empty list of lines with status 200, not an error.
  EXPECT_EQ(nosuch.json()["trial_balance"]["lines"], Json::array());
}

// Ids are ordered as text, so R10 comes before R9. Debtors count debit minus credit and creditors
// credit minus debit, which makes the open purchase a positive 200.00. A relation that nets to
// zero is left out, as R10 is on 10 March. The debtors' total, -30.00 + 12.5 = -17.50, equals the
// balance of 1300 in the trial balance.
TEST_F(WorkedBooks, DebtorsAndCreditorsNetPerRelationInIdOrder) {
  EXPECT_EQ(report("debtors?company_id=acme&fiscal_year=2025").dump(),
            R"({"type":"debtors","fiscal_year":2025,"date":"2025-12-31","items":[)"
            R"({"relation_id":"R10","relation_name":"Jansen BV","debit":"121.00","credit":"151.00","balance":"-30.00"},)"
            R"({"relation_id":"R9","relation_name":"De Vries","debit":"12.5","credit":"0","balance":"12.5"}],)"
            R"("total_open":"-17.50"})");
  EXPECT_EQ(report("creditors?company_id=acme&fiscal_year=2025").dump(),
            R"({"type":"creditors","fiscal_year":2025,"date":"2025-12-31","items":[)"
            R"({"relation_id":"C1","relation_name":"Drukkerij","debit":"0","credit":"200.00","balance":"200.00"}],)"
            R"("total_open":"200.00"})");
  // Up to 10 March: the sale and its payment; neither the credit note nor the purchase of the 12th.
  EXPECT_EQ(report("debtors?company_id=acme&date=2025-03-10").dump(),
            R"({"type":"debtors","fiscal_year":2025,"date":"2025-03-10","items":[],)"
            R"("total_open":"0"})");
  // The given day itself counts: the purchase of 12 March is absent on the 11th and present on the
  // 12th.
  EXPECT_EQ(report("creditors?company_id=acme&date=2025-03-11")["items"], Json::array());
  EXPECT_EQ(report("creditors?company_id=acme&date=2025-03-12")["total_open"], Json("200.00"));
}

// The values hold the movement of each month alone, with January at index 0. Revenue is credit
// minus debit, so March, with just the credit note on the debit side, gives -30.00. Costs count
// the other way round, and April holds the dollar booking at 110.00.
TEST_F(WorkedBooks, MonthlyTrendPerPeriodWithTheCreditNoteLoweringItsMonth) {
  const Json trend = report("monthly-trend?company_id=acme&fiscal_year=2025");
  EXPECT_EQ(trend["labels"], strings({"jan", "feb", "mrt", "apr", "mei", "jun", "jul", "aug", "sep", "okt", "nov",
                                      "dec"}));
  ASSERT_EQ(trend["series"].size(), 2u);
  EXPECT_EQ(trend["series"][0]["name"], Json("Omzet"));
  EXPECT_EQ(trend["series"][0]["values"],
            strings({"0", "100.00", "-30.00", "0", "12.5", "0", "0", "0", "0", "0", "0", "0"}));
  EXPECT_EQ(trend["series"][1]["name"], Json("Kosten"));
  EXPECT_EQ(trend["series"][1]["values"],
            strings({"0", "0", "200.00", "110.00", "0", "0", "0", "0", "0", "0", "0", "0"}));

  EXPECT_EQ(report("monthly-trend?company_id=acme&fiscal_year=2025&kind=expense")["series"].size(), 1u);
  EXPECT_EQ(report("monthly-trend?company_id=acme&fiscal_year=2025&kind=revenue")["series"][0]["name"], Json("Omzet"));
  // A kind that selects neither series, here `Both` with a capital, gives an empty list and does
  // not fall back on the two series of a request without a kind.
  EXPECT_EQ(report("monthly-trend?company_id=acme&fiscal_year=2025&kind=Both")["series"], Json::array());
}

// The values are a running balance of bank account 1100, not monthly movements. March is 1.00 +
// 121.00 = 122.00, April is 122.00 - 110.00 = 12.00, and a month without bank lines repeats the
// one before. The February sale changes nothing, since it stands on 1300 until it is paid.
TEST_F(WorkedBooks, LiquidityTrendEndsAtOpeningPlusEveryMutation) {
  const Json trend = report("liquidity-trend?company_id=acme&fiscal_year=2025");
  // Opening: 2024's -999.00 and 2025's period 0 +1000.00.
  EXPECT_EQ(trend["opening_balance"], Json("1.00"));
  EXPECT_EQ(trend["series"][0]["name"], Json("Liquiditeit"));
  EXPECT_EQ(trend["series"][0]["values"], strings({"1.00", "1.00", "122.00", "12.00", "12.00", "12.00", "12.00",
                                                   "12.00", "12.00", "12.00", "12.00", "12.00"}));
}

// The two accounts of 2024 are also among the eight of 2025, so the lines stay at 8. The
// difference is year 2 minus year 1, and the percentage divides it by the year 1 balance with its
// sign, so a rise from a negative balance comes out negative.
TEST_F(WorkedBooks, YearComparisonSetsTwoYearsSideBySide) {
  const Json comparison = report("comparison?company_id=acme&year1=2024&year2=2025");
  EXPECT_EQ(comparison["year1"], Json(2024));
  ASSERT_EQ(comparison["lines"].size(), 8u);
  // 1100: -999.00 in 2024, 1011.00 in 2025: +2010.00, 2010.00 * 100 / -999.00 = -201.201...
  const Json& bank = comparison["lines"][1];
  EXPECT_EQ(bank.dump(),
            R"({"account_id":"1100","description":"Bank","account_type":"Balance","year1_debit":"0",)"
            R"("year1_credit":"999.00","year1_balance":"-999.00","year2_debit":"1121.00","year2_credit":"110.00",)"
            R"("year2_balance":"1011.00","difference":"2010.00","percentage_change":"-201.2"})");
  // An account with lines in year 2 only: 0.0.
  EXPECT_EQ(comparison["lines"][0]["percentage_change"], Json("0.0"));
  EXPECT_EQ(comparison["totals"].dump(),
            R"({"year1_debit":"999.00","year1_credit":"999.00","year2_debit":"1594.50","year2_credit":"1594.50"})");
  // Defaults: last year and this year on the local calendar.
  const Json defaults = report("comparison?company_id=acme");
  // The years follow the fixture's clock, which stands in June 2025 as `generated_at` of the
  // annual accounts shows, and not the day on which the test runs.
  EXPECT_EQ(defaults["year1"], Json(2024));
  EXPECT_EQ(defaults["year2"], Json(2025));
}

}  // namespace
}  // namespace reports_test

namespace reports_test {
namespace {

// Stored text that no write path lets through still cannot produce a wrong figure.
TEST_F(WorkedBooks, DamagedAmountsRefuseInsteadOfMiscounting) {
  // Puts the letter O in place of zeros in one line: the credit of the February sale. The other
  // 8000 lines, at 30.00 and 12.5, do not match.
  exec_on_books("UPDATE transaction_lines SET amount = '1OO.00' WHERE company_id = 'acme' AND account_id = '8000' AND "
       "amount = '100.00'");
  auto refused = client.get("/api/v1/reports/trial-balance?company_id=acme&fiscal_year=2025");
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(refused.json()["error_key"], Json("error.storage"));
  // The statements that read the relation lines count such a text as zero and still answer.
  EXPECT_EQ(report("debtors?company_id=acme&fiscal_year=2025")["total_open"], Json("-17.50"));

  // Two amounts whose sum leaves the decimal range: Internal, never a wrapped figure.
  exec_on_books("UPDATE transaction_lines SET amount = '79228162514264337593543950335' WHERE company_id = 'acme' AND "
       "account_id = '8000'");
  // All three 8000 lines now hold the largest decimal. The credits of February and May together
  // exceed it, so revenue cannot be added up.
  auto overflow = client.get("/api/v1/reports/profit-loss?company_id=acme&fiscal_year=2025");
  EXPECT_EQ(overflow.status, 500) << overflow.body;
  EXPECT_EQ(overflow.json()["error_key"], Json("error.internal")) << overflow.body;

  // The order of these three updates matters. The first finds the February sale as the lowest
  // booking id on 8000; the last knows the May sale as the credit that is not 100.00, which holds
  // only once February is restored.
  exec_on_books("UPDATE transaction_lines SET amount = '100.00' WHERE company_id = 'acme' AND account_id = '8000' AND "
       "debit_credit = 'Credit' AND transaction_id = (SELECT MIN(transaction_id) FROM transaction_lines WHERE "
       "company_id = 'acme' AND account_id = '8000')");
  exec_on_books("UPDATE transaction_lines SET amount = '30.00' WHERE company_id = 'acme' AND account_id = '8000' AND "
       "debit_credit = 'Debit'");
  exec_on_books("UPDATE transaction_lines SET amount = '12.5' WHERE company_id = 'acme' AND account_id = '8000' AND "
       "debit_credit = 'Credit' AND amount <> '100.00'");
  // The known result returns with the amounts, so the refused reports left nothing behind that
  // changes a later one.
  EXPECT_EQ(report("profit-loss?company_id=acme&fiscal_year=2025")["net_result"], Json("-227.50"));
}

// Only the 10,000 lowest account ids take part in a statement.
TEST_F(WorkedBooks, StatementsStopAtTenThousandAccounts) {
  std::string values;
  // Makes ids 900000 to 909999, which sort after the chart's accounts as text. With 9 chart
  // accounts in front, the cap leaves room for 9,991 of them, up to 909990.
  for (int n = 0; n < 10'000; ++n) {
    if (!values.empty()) values += ",";
    values += fmt::format("('acme', '9{:05}', 'Extra', 'ProfitLoss')", n);
  }
  exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES " + values);
  // 909999 comes after the 9 accounts of the chart and 9,999 extra ones: beyond the cap.
  book({"2025-06-01", 6, "MEMO", {{"900000", "5.00", "Debit"}, {"909999", "5.00", "Credit"}}});
  const Json trial = report("trial-balance?company_id=acme&fiscal_year=2025");
  // Index 8 follows the eight accounts that had movement already; the thousands of new accounts
  // without lines add nothing to the list.
  EXPECT_EQ(trial["lines"][8]["account_id"], Json("900000"));
  EXPECT_EQ(trial["lines"].size(), 9u);
  // The 5.00 on 900000 counts and its counterpart on 909999 does not, so the debit total alone
  // rises: 1594.50 + 5.00 = 1599.50.
  EXPECT_EQ(trial["total_debit"], Json("1599.50"));
  EXPECT_EQ(trial["total_credit"], Json("1594.50"));
}

}  // namespace
}  // namespace reports_test
