// The statements count the days their dates name: the profit and loss from `from` to `to`, the
// trial balance and the balance sheet up to `date`, the whole fiscal year where the dates are
// absent. Every figure below was worked out by hand from the bookings.
#include "reports/fixture.hpp"

namespace reports_test {
namespace {

class RangedBooks : public ReportsApi {
 protected:
  void SetUp() override {
    add_periods(2020);  // January to December
    // From 2021 on the company's year starts in April: 2021 runs from 1 April 2021 to 31 March 2022.
    exec("INSERT INTO settings (company_id, key, value) VALUES ('acme', 'fiscal_year_start_month', '4')");
    add_periods(2021);
    book({"2020-01-01", 0, "BEG", {{"1100", "1000.00", "Debit"}, {"0500", "1000.00", "Credit"}}});
    book({"2020-01-02", 1, "VRK",
          {{"1300", "121.00", "Debit"}, {"8000", "100.00", "Credit"}, {"1500", "21.00", "Credit"}}});
    book({"2020-01-04", 1, "INK", {{"4000", "50.00", "Debit"}, {"1100", "50.00", "Credit"}}});
    book({"2020-01-20", 1, "VRK",
          {{"1300", "605.00", "Debit"}, {"8000", "500.00", "Credit"}, {"1500", "105.00", "Credit"}}});
    // Not posted: counts nowhere.
    const auto held = book({"2020-01-03", 1, "MEMO", {{"4000", "999.00", "Debit"}, {"1100", "999.00", "Credit"}}});
    exec_on_books("UPDATE transactions SET is_posted = 0 WHERE company_id = 'acme' AND id = " + std::to_string(held));
    book({"2020-02-10", 2, "INK", {{"4500", "30.00", "Debit"}, {"1100", "30.00", "Credit"}}});
    book({"2020-03-31", 3, "VRK",
          {{"1300", "242.00", "Debit"}, {"8000", "200.00", "Credit"}, {"1500", "42.00", "Credit"}}});
    book({"2020-04-01", 4, "VRK", {{"1300", "12.1", "Debit"}, {"8000", "10", "Credit"}, {"1500", "2.1", "Credit"}}});
    // Dated in May, booked in April's period: it counts by its date.
    book({"2020-05-05", 4, "MEMO", {{"4000", "7.50", "Debit"}, {"1100", "7.50", "Credit"}}});
    // 2019 has no periods: the year its months give, from April 2019 to March 2020.
    book({"2019-12-31", 12, "MEMO", {{"4000", "111.00", "Debit"}, {"1100", "111.00", "Credit"}}});
  }
};

TEST_F(RangedBooks, TheProfitAndLossCountsTheDaysFromItsFirstToItsLastDate) {
  // 2 and 4 January; not the sale of the 20th, nor the booking that is not posted.
  const std::string four_days =
      R"({"company_id":"acme","from_date":"2020-01-01","to_date":"2020-01-04",)"
      R"("revenue":[{"account_id":"8000","description":"Omzet","amount":"100.00","category":"Omzet"}],)"
      R"("expenses":[{"account_id":"4000","description":"Huisvesting","amount":"50.00"}],)"
      R"("total_revenue":"100.00","total_expenses":"50.00","net_result":"50.00"})";
  EXPECT_EQ(report("profit-loss?company_id=acme&fiscal_year=2020&from=2020-01-01&to=2020-01-04").dump(), four_days);
  EXPECT_EQ(report("profit-loss?company_id=acme&from=2020-01-01&to=2020-01-04").dump(), four_days);
  // A first date before the year's first day counts from that day, and says so.
  EXPECT_EQ(report("profit-loss?company_id=acme&fiscal_year=2020&from=2019-07-01&to=2020-01-04").dump(), four_days);

  // A quarter without a fiscal year: the year whose periods hold its dates.
  EXPECT_EQ(report("profit-loss?company_id=acme&from=2020-01-01&to=2020-03-31").dump(),
            R"({"company_id":"acme","from_date":"2020-01-01","to_date":"2020-03-31",)"
            R"("revenue":[{"account_id":"8000","description":"Omzet","amount":"800.00","category":"Omzet"}],)"
            R"("expenses":[{"account_id":"4000","description":"Huisvesting","amount":"50.00"},)"
            R"({"account_id":"4500","description":"Kantoorkosten","amount":"30.00"}],)"
            R"("total_revenue":"800.00","total_expenses":"80.00","net_result":"720.00"})");
  EXPECT_EQ(report("stats?company_id=acme&from=2020-01-01&to=2020-03-31").dump(),
            R"({"fiscal_year":2020,"revenue":"800.00","expenses":"80.00","profit":"720.00",)"
            R"("unbooked_transactions":0})");

  // The booking of April's period dated in May counts in May and in the second quarter, not in April.
  const auto net = [&](const std::string& dates) {
    return report("profit-loss?company_id=acme&" + dates)["net_result"];
  };
  EXPECT_EQ(net("from=2020-04-01&to=2020-06-30"), Json("2.50"));
  EXPECT_EQ(net("from=2020-04-01&to=2020-04-30"), Json("10"));
  EXPECT_EQ(net("from=2020-05-01&to=2020-05-31"), Json("-7.50"));
  // A last date after the year's last day counts to that day; a range after the first date's
  // day ends holds nothing.
  const Json to_the_end = report("profit-loss?company_id=acme&fiscal_year=2020&from=2020-12-01&to=2021-06-30");
  EXPECT_EQ(to_the_end["to_date"], Json("2020-12-31"));
  EXPECT_EQ(to_the_end["net_result"], Json("0"));
  // A range that runs back is refused rather than answered with nothing.
  const auto backwards =
      client.get("/api/v1/reports/profit-loss?company_id=acme&fiscal_year=2020&from=2020-03-31&to=2020-01-01");
  EXPECT_EQ(backwards.status, 400) << backwards.body;
  EXPECT_EQ(backwards.json()["error_params"]["reason"], Json("after")) << backwards.body;
}

TEST_F(RangedBooks, TheTrialBalanceCountsUpToItsDateAndItsTotalsAgree) {
  EXPECT_EQ(report("trial-balance?company_id=acme&date=2020-01-04").dump(),
            R"({"company_id":"acme","date":"2020-01-04","lines":[)"
            R"({"account_id":"0500","description":"Eigen vermogen","account_type":"Balance","debit":"0","credit":"1000.00","balance":"-1000.00"},)"
            R"({"account_id":"1100","description":"Bank","account_type":"Balance","debit":"1000.00","credit":"50.00","balance":"950.00"},)"
            R"({"account_id":"1300","description":"Debiteuren","account_type":"Balance","debit":"121.00","credit":"0","balance":"121.00"},)"
            R"({"account_id":"1500","description":"BTW af te dragen","account_type":"Balance","debit":"0","credit":"21.00","balance":"-21.00"},)"
            R"({"account_id":"4000","description":"Huisvesting","account_type":"ProfitLoss","debit":"50.00","credit":"0","balance":"50.00"},)"
            R"({"account_id":"8000","description":"Omzet","account_type":"ProfitLoss","debit":"0","credit":"100.00","balance":"-100.00"}],)"
            R"("total_debit":"1171.00","total_credit":"1171.00"})");

  // Four whole periods; April's booking dated in May stays out.
  const Json april = report("trial-balance?company_id=acme&fiscal_year=2020&date=2020-04-30");
  EXPECT_EQ(april["lines"].size(), 7u);
  EXPECT_EQ(april["lines"][2].dump(),
            R"({"account_id":"1300","description":"Debiteuren","account_type":"Balance","debit":"980.10","credit":"0","balance":"980.10"})");
  EXPECT_EQ(april["lines"][4]["debit"], Json("50.00"));
  EXPECT_EQ(april["total_debit"], Json("2060.10"));
  EXPECT_EQ(april["total_credit"], Json("2060.10"));
  const Json may = report("trial-balance?company_id=acme&date=2020-05-05");
  EXPECT_EQ(may["lines"][4]["debit"], Json("57.50"));
  EXPECT_EQ(may["total_debit"], Json("2067.60"));
  EXPECT_EQ(may["total_credit"], Json("2067.60"));

  // Without a date, or with one after the year: the whole year, labelled with its last day.
  const Json year = report("trial-balance?company_id=acme&fiscal_year=2020");
  EXPECT_EQ(year["date"], Json("2020-12-31"));
  EXPECT_EQ(year["total_debit"], Json("2067.60"));
  EXPECT_EQ(report("trial-balance?company_id=acme&fiscal_year=2020&date=2021-03-31").dump(), year.dump());
  // A date before the year counts nothing.
  const Json before = report("trial-balance?company_id=acme&fiscal_year=2020&date=2019-12-31");
  EXPECT_EQ(before["date"], Json("2019-12-31"));
  EXPECT_EQ(before["lines"], Json::array());
  EXPECT_EQ(report("trial-balance?company_id=acme&date=2019-12-31")["total_debit"], Json("111.00"));
}

TEST_F(RangedBooks, TheBalanceSheetBalancesWithTheResultUpToItsDate) {
  // A profit of 50.00 stands beside the liabilities.
  EXPECT_EQ(report("balance-sheet?company_id=acme&date=2020-01-04").dump(),
            R"({"company_id":"acme","date":"2020-01-04",)"
            R"("assets":[{"account_id":"1100","description":"Bank","amount":"950.00"},)"
            R"({"account_id":"1300","description":"Debiteuren","amount":"121.00"}],)"
            R"("liabilities":[{"account_id":"0500","description":"Eigen vermogen","amount":"1000.00"},)"
            R"({"account_id":"1500","description":"BTW af te dragen","amount":"21.00"},)"
            R"({"account_id":"","description":"Resultaat boekjaar","amount":"50.00"}],)"
            R"("total_assets":"1071.00","total_liabilities":"1071.00"})");
  // A loss of 111.00 beside the assets.
  EXPECT_EQ(report("balance-sheet?company_id=acme&fiscal_year=2019").dump(),
            R"({"company_id":"acme","date":"2020-03-31",)"
            R"("assets":[{"account_id":"","description":"Resultaat boekjaar","amount":"111.00"}],)"
            R"("liabilities":[{"account_id":"1100","description":"Bank","amount":"111.00"}],)"
            R"("total_assets":"111.00","total_liabilities":"111.00"})");
  // Before any result: no such line.
  const Json opening = report("balance-sheet?company_id=acme&date=2020-01-01");
  EXPECT_EQ(opening["assets"].size(), 1u);
  EXPECT_EQ(opening["liabilities"].size(), 1u);
  EXPECT_EQ(opening["total_assets"], Json("1000.00"));
  EXPECT_EQ(opening["total_liabilities"], Json("1000.00"));
  for (const char* date : {"2020-03-31", "2020-05-04", "2020-12-31"}) {
    const Json sheet = report(std::string("balance-sheet?company_id=acme&date=") + date);
    EXPECT_EQ(sheet["total_assets"], sheet["total_liabilities"]) << date;
  }
}

TEST_F(RangedBooks, AYearThatStartsInAprilLabelsAndHoldsItsOwnDays) {
  const Json year = report("profit-loss?company_id=acme&fiscal_year=2021");
  EXPECT_EQ(year["from_date"], Json("2021-04-01"));
  EXPECT_EQ(year["to_date"], Json("2022-03-31"));
  EXPECT_EQ(report("trial-balance?company_id=acme&fiscal_year=2021")["date"], Json("2022-03-31"));
  // February 2022 lies in fiscal year 2021.
  EXPECT_EQ(report("stats?company_id=acme&from=2022-02-01")["fiscal_year"], Json(2021));
  const Json annual = report("annual-accounts?company_id=acme&date=2022-02-15");
  EXPECT_EQ(annual["fiscal_year"], Json(2021));
  EXPECT_EQ(annual["trial_balance"]["date"], Json("2022-02-15"));
  EXPECT_EQ(annual["profit_loss"]["from_date"], Json("2021-04-01"));
  EXPECT_EQ(report("debtors?company_id=acme&date=2022-02-15")["fiscal_year"], Json(2021));
  // A first date before the year's first day counts from that day.
  EXPECT_EQ(report("profit-loss?company_id=acme&fiscal_year=2021&from=2021-01-01")["from_date"], Json("2021-04-01"));
  // With the year named, dates in other years are moved into it, not refused.
  EXPECT_EQ(report("profit-loss?company_id=acme&fiscal_year=2020&from=2020-12-01&to=2021-04-30")["to_date"],
            Json("2020-12-31"));
}

TEST_F(RangedBooks, DatesThatAreNoCalendarDaysOrLieInTwoYearsAreRefused) {
  struct Case {
    std::string query;
    std::string field;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"date=2020-13-01", "date", "not_a_date"},
      {"date=31-12-2020", "date", "not_a_date"},
      {"date=", "date", "not_a_date"},
      {"from=2020-02-30", "from", "not_a_date"},
      {"fiscal_year=2020&to=morgen", "to", "not_a_date"},
      {"from=2020-01-01&to=2020-1-32", "to", "not_a_date"},
      {"from=2020-12-01&to=2021-04-30", "to", "other_fiscal_year"},
      {"date=2020-06-30&from=2021-05-01", "from", "other_fiscal_year"},
  };
  // The statements up to a date refuse a `from` or `to` first, whatever it holds.
  const auto takes_range = [](const std::string& query) {
    return query.find("from=") != std::string::npos || query.find("to=") != std::string::npos;
  };
  for (const Case& c : cases) {
    for (const char* route : {"trial-balance", "balance-sheet", "debtors", "creditors"}) {
      SCOPED_TRACE(std::string(route) + "?" + c.query);
      auto reply = client.get(std::string("/api/v1/reports/") + route + "?company_id=acme&" + c.query);
      EXPECT_EQ(reply.status, 400) << reply.body;
      const Json body = reply.json();
      EXPECT_EQ(body["error_key"], Json("error.validation")) << reply.body;
      if (!takes_range(c.query)) {
        EXPECT_EQ(body["error_params"]["field"], Json(c.field)) << reply.body;
        EXPECT_EQ(body["error_params"]["reason"], Json(c.reason)) << reply.body;
      } else {
        EXPECT_EQ(body["error_params"]["reason"], Json("not_taken")) << reply.body;
      }
    }
    for (const char* route : {"profit-loss", "stats", "annual-accounts"}) {
      SCOPED_TRACE(std::string(route) + "?" + c.query);
      auto reply = client.get(std::string("/api/v1/reports/") + route + "?company_id=acme&" + c.query);
      EXPECT_EQ(reply.status, 400) << reply.body;
      const Json body = reply.json();
      EXPECT_EQ(body["error_key"], Json("error.validation")) << reply.body;
      EXPECT_EQ(body["error_params"]["field"], Json(c.field)) << reply.body;
      EXPECT_EQ(body["error_params"]["reason"], Json(c.reason)) << reply.body;
    }
  }
}

}  // namespace
}  // namespace reports_test
