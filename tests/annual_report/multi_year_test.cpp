// Section totals over several years, from the lines of every booking, those held back for approval
// too: equal to the trial balance plus the held lines.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace annual_report_test {
namespace {

// Checks the multi-year reply in two ways: against figures written out by hand, which values()
// turns into one line of text per group, and against the trial balance, which ledger_balance()
// reads through its own route. The first test covers the list of years and the empty set-up; the
// second books two years of entries and compares signs, rounding and totals.
class MultiYear : public AnnualReportApi {
 protected:
  // Gives text such as "Crediteuren=0,0,100, total=0,0,100,", with one value per year and a comma
  // after each. Values are copied as the reply has them, so 2000.00 and 2000 count as different.
  // The reply must have the expected shape, because the pointers are used without a check; assert
  // its status first.
  std::string values(const Json& reply, std::size_t group) {
    std::string text;
    for (const auto& section : *reply["parents"][group]["sections"].as_array()) {
      text += *section["label"].as_string() + "=";
      for (const auto& value : *section["values"].as_array()) text += *value.as_string() + ",";
      text += " ";
    }
    text += "total=";
    for (const auto& value : *reply["parents"][group]["totals_per_year"].as_array()) text += *value.as_string() + ",";
    return text;
  }
  // The balance (debit minus credit) of one account in one year, from the trial balance.
  core::Decimal ledger_balance(const std::string& account, int year) {
    auto reply = get("/api/v1/reports/trial-balance?company_id=acme&fiscal_year=" + std::to_string(year));
    EXPECT_EQ(reply.status, 200) << reply.body;
    // Named so that it outlives the loop, which walks an array inside it.
    const Json trial = reply.json();
    for (const auto& line : *trial["lines"].as_array()) {
      if (line["account_id"] == Json(account)) return *core::Decimal::parse(*line["balance"].as_string());
    }
    // An account that the trial balance does not list counts as zero.
    return core::Decimal();
  }
};

TEST_F(MultiYear, YearListAndItsBounds) {
  const auto years = [&](const std::string& query) {
    return get(ar("/multi-year?company_id=acme" + query)).json()["fiscal_years"].dump();
  };
  // The number of years is held between 2 and 10: 3 is taken as it is, 1 and -4 both give two
  // years, and 25 gives the ten years 2015 to 2024.
  EXPECT_EQ(years("&fiscal_year=2024&years=3"), "[2022,2023,2024]");
  EXPECT_EQ(years("&fiscal_year=2024&years=1"), "[2023,2024]");
  EXPECT_EQ(years("&fiscal_year=2024&years=-4"), "[2023,2024]");
  EXPECT_EQ(years("&fiscal_year=2024&years=25"), "[2015,2016,2017,2018,2019,2020,2021,2022,2023,2024]");
  // A value that is not a number is refused, not brought within the bounds.
  EXPECT_EQ(get(ar("/multi-year?company_id=acme&years=x")).status, 400);
  // Without sections: six groups, zero totals.
  auto empty = get(ar("/multi-year?company_id=acme&fiscal_year=2024&years=2")).json();
  ASSERT_EQ(empty["parents"].size(), 6u);
  EXPECT_EQ(empty["parents"][5].dump(),
            R"({"parent":"pl_financial","label":"Financiele baten en lasten","sections":[],"totals_per_year":["0","0"]})");
}

// The hand-made entries put a tie at the third decimal in both years, so that the way of rounding
// shows in the expected texts.
TEST_F(MultiYear, SignsRoundingAndEqualityWithTheLedger) {
  add_account("acme", "1100", "Bank", "Balance");
  add_account("acme", "1600", "Crediteuren", "Balance");
  add_account("acme", "7000", "Inkoop", "ProfitLoss");
  add_account("acme", "4000", "Huur", "ProfitLoss");
  add_account("acme", "4100", "Kleine kosten", "ProfitLoss");
  add_account("acme", "8000", "Omzet", "ProfitLoss");
  add_account("acme", "8100", "Omzet diensten", "ProfitLoss");
  const auto bank = add_section("acme", "balance_assets", "Liquide middelen");
  const auto creditors = add_section("acme", "balance_liabilities", "Crediteuren");
  const auto revenue = add_section("acme", "pl_revenue", "Netto-omzet");
  const auto cost = add_section("acme", "pl_cost_of_sales", "Inkoopwaarde");
  // The sort orders 20 and 30 put Huisvesting before Klein, which the reads by position further
  // down rely on.
  const auto housing = add_section("acme", "pl_expenses", "Huisvesting", R"(,"sort_order":20)");
  // Stays out of the reply although its sort order would put it first. The pl_tax section below
  // does not show up in any of the six groups either, while Leeg, which has no accounts, is listed
  // with zeros.
  add_section("acme", "pl_expenses", "Bruto-marge", R"(,"sort_order":10,"calculated":true)");
  const auto small = add_section("acme", "pl_expenses", "Klein", R"(,"sort_order":30)");
  add_section("acme", "pl_tax", "Vennootschapsbelasting");
  add_section("acme", "pl_financial", "Leeg");
  place("acme", bank, "1100");
  place("acme", creditors, "1600");
  place("acme", revenue, "8000");
  place("acme", revenue, "8100");
  place("acme", cost, "7000");
  place("acme", housing, "4000");
  place("acme", small, "4100");

  book("acme", "2024-02-01", {{"1100", "1000", "Debit"}, {"8000", "1000", "Credit"}});
  book("acme", "2024-02-02", {{"7000", "400", "Debit"}, {"1600", "400", "Credit"}});
  // Two lines on one account in one booking: 1600 ends the year at 400 - 500 + 200 = 100 in
  // credit.
  book("acme", "2024-02-03", {{"1600", "500", "Debit"}, {"1600", "200", "Credit"}, {"1100", "300", "Credit"}});
  book("acme", "2024-02-04", {{"4000", "250", "Debit"}, {"1100", "250", "Credit"}});
  // 10.125 rounds to 10.12 (a tie to the even digit); 0.25 and 0.75 on two accounts give 1.00.
  book("acme", "2024-02-05", {{"4100", "10.125", "Debit"}, {"1100", "10.125", "Credit"}});
  book("acme", "2024-02-06", {{"1100", "0.25", "Debit"}, {"8100", "0.25", "Credit"}});
  book("acme", "2024-02-07", {{"1100", "0.75", "Debit"}, {"8000", "0.75", "Credit"}});
  book("acme", "2023-05-01", {{"4100", "10.375", "Debit"}, {"1100", "10.375", "Credit"}});
  book("acme", "2023-05-02", {{"1100", "1550.50", "Debit"}, {"8000", "1550.50", "Credit"}});
  // A booking held back (not posted) counts here, though the trial balance leaves it out.
  book("acme", "2024-06-01", {{"1100", "999", "Debit"}, {"8000", "999", "Credit"}});
  // Picks the booking with the highest id, so it must run straight after the one it is to hold
  // back and before another is made.
  testing_support::exec_on_books(server_->pool(), "acme",
                                 "UPDATE transactions SET is_posted = 0 WHERE company_id = 'acme' AND id = "
                                 "(SELECT MAX(id) FROM transactions WHERE company_id = 'acme')");

  auto reply = get(ar("/multi-year?company_id=acme&fiscal_year=2024&years=3"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json r = reply.json();
  // For 2024: 1000 - 300 - 250 - 10.125 + 0.25 + 0.75 + 999 = 1439.875, a tie that goes to the
  // even digit, 1439.88. For 2023: 1550.50 - 10.375 = 1540.125, which goes to 1540.12. Nothing was
  // booked in 2022.
  EXPECT_EQ(values(r, 0), "Liquide middelen=0,1540.12,1439.88, total=0,1540.12,1439.88,");
  EXPECT_EQ(values(r, 1), "Crediteuren=0,0,100, total=0,0,100,");
  EXPECT_EQ(values(r, 2), "Netto-omzet=0,1550.5,2000.00, total=0,1550.5,2000.00,");
  EXPECT_EQ(values(r, 3), "Inkoopwaarde=0,0,-400, total=0,0,-400,");
  EXPECT_EQ(values(r, 4), "Huisvesting=0,0,250, Klein=0,10.38,10.12, total=0,10.38,260.12,");
  EXPECT_EQ(values(r, 5), "Leeg=0,0,0, total=0,0,0,");

  // Each section equals the signed sum of its accounts' trial-balance balances and the held lines.
  for (int year : {2023, 2024}) {
    // The reply starts at 2022, so 2023 is at index 1 and 2024 at index 2.
    const std::size_t y = static_cast<std::size_t>(year - 2022);
    const auto section_value = [&](std::size_t group, std::size_t section) {
      return *core::Decimal::parse(*r["parents"][group]["sections"][section]["values"][y].as_string());
    };
    // The held booking is a debit of 999 on the bank and a credit of 999 on 8000, so it is added
    // to the first and taken from the second.
    const core::Decimal held = core::Decimal::from_int(year == 2024 ? 999 : 0);
    const auto bank = ledger_balance("1100", year).add(held);
    ASSERT_TRUE(bank);
    EXPECT_EQ(section_value(0, 0), bank->round_dp(2));
    const auto revenue = ledger_balance("8000", year).add(ledger_balance("8100", year));
    ASSERT_TRUE(revenue);
    const auto revenue_and_held = revenue->sub(held);
    ASSERT_TRUE(revenue_and_held);
    // For 2024: -1000.75 and -0.25 make -1001; less 999 that is -2000, and the sign is turned to
    // give 2000.
    EXPECT_EQ(section_value(2, 0), revenue_and_held->negated().round_dp(2));
    EXPECT_EQ(section_value(3, 0), ledger_balance("7000", year).negated());
    // Index 1 is Klein, because the calculated section takes no place in the list.
    EXPECT_EQ(section_value(4, 1), ledger_balance("4100", year).round_dp(2));
  }
}

}  // namespace
}  // namespace annual_report_test
