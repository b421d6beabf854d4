// A new user's way through the set-up: the partnership template, automatic placement, two
// placements put right, two partners, five years of figures, and the whole set-up copied into a
// second company. The books stay balanced after every write.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace annual_report_test {
namespace {

using Journey = AnnualReportApi;

// Runs the set-up as one chain in which each step builds on the one before: the template makes the
// sections, the accounts must exist before automatic placement, and the bulk call then moves two
// of those placements. Partners and bookings follow, the yearly totals are read back, and the
// export of acme is imported into beta. Everything is sent as one user with a role in both
// companies, as the last step reads one and writes the other.
TEST_F(Journey, PartnershipFromTemplateToSecondCompany) {
  const auto bo = session_of(both_);
  const auto books_hold = [&] {
    for (const char* company : {"acme", "beta"}) {
      EXPECT_TRUE(testing_support::books_balance(server_->pool(), company));
    }
  };
  // Looks a template section up by its label, since the template call is checked for its status
  // only and its ids are not kept.
  const auto section_id = [&](const std::string& label) {
    return count("SELECT id FROM annual_report_sections WHERE company_id = 'acme' AND label = '" + label + "'");
  };

  // The body is empty, so the company has to stand in the query.
  ASSERT_EQ(post(ar("/apply-template?company_id=acme&legal_form=vof"), "", bo).status, 200);
  books_hold();
  add_account("acme", "0600", "Kapitaal Jan", "Balance");
  add_account("acme", "0610", "Kapitaal Piet", "Balance");
  // Bank and Inkoop carry an rgs_code and the other five accounts do not, so placement is tried on
  // both sorts.
  add_account("acme", "1100", "Bank", "Balance", std::nullopt, std::string("BLimBan01"));
  add_account("acme", "4100", "Huur kantoor", "ProfitLoss");
  add_account("acme", "4500", "Telefoon en internet", "ProfitLoss");
  add_account("acme", "7000", "Inkoop", "ProfitLoss", std::nullopt, std::string("WKprInk"));
  add_account("acme", "8000", "Omzet", "ProfitLoss");

  auto assigned = post(ar("/auto-assign-mappings"), R"({"company_id":"acme"})", bo);
  ASSERT_EQ(assigned.status, 200) << assigned.body;
  // One placement for each of the seven accounts above; another account in that list changes this
  // number.
  EXPECT_EQ(assigned.json()["added"], Json(7));
  books_hold();
  // The capital accounts went to "Materiele vaste activa" by their first digit: put them right.
  auto fixed = post(ar("/sections/accounts/bulk"),
                    R"({"company_id":"acme","mappings":[{"section_id":)" + std::to_string(section_id("Eigen vermogen")) +
                        R"(,"account_id":"0600","sub_label":"Jan"},{"section_id":)" +
                        std::to_string(section_id("Eigen vermogen")) + R"(,"account_id":"0610","sub_label":"Piet"}]})",
                    bo);
  ASSERT_EQ(fixed.status, 200) << fixed.body;
  // Zero rows left shows that the bulk call moved 0600 and 0610 to their new section and did not
  // place them twice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM annual_report_section_accounts WHERE company_id = 'acme' AND section_id = " +
                  std::to_string(section_id("Materiele vaste activa"))),
            0);
  books_hold();

  for (const auto& [name, account] : std::vector<std::pair<std::string, std::string>>{{"Jan", "0600"},
                                                                                       {"Piet", "0610"}}) {
    auto partner = post(ar("/stakeholders"),
                        R"({"company_id":"acme","name":")" + name + R"(","share_pct":"50.00","capital_account_id":")" +
                            account + "\"}",
                        bo);
    ASSERT_EQ(partner.status, 200) << partner.body;
    books_hold();
  }

  // Each booking balances within itself, for example 750.50 + 49.99 = 800.49 in March 2024.
  book("acme", "2022-01-02", {{"1100", "10000", "Debit"}, {"0600", "5000", "Credit"}, {"0610", "5000", "Credit"}});
  book("acme", "2023-03-01", {{"1100", "2420", "Debit"}, {"8000", "2420", "Credit"}});
  book("acme", "2024-03-01", {{"4100", "750.50", "Debit"}, {"4500", "49.99", "Debit"}, {"1100", "800.49", "Credit"}});
  book("acme", "2024-04-01", {{"7000", "300", "Debit"}, {"1100", "300", "Credit"}});
  book("acme", "2024-05-01", {{"1100", "1500", "Debit"}, {"8000", "1500", "Credit"}});
  books_hold();

  // No years parameter is given, and the reply covers five years, ending with the one asked for.
  auto five = get(ar("/multi-year?company_id=acme&fiscal_year=2024"), bo);
  ASSERT_EQ(five.status, 200) << five.body;
  const Json figures = five.json();
  EXPECT_EQ(figures["fiscal_years"].dump(), "[2020,2021,2022,2023,2024]");
  // Groups are read by position: 1 is liabilities, 2 revenue, 3 cost of sales, 4 expenses. Revenue
  // shows credits as positive.
  EXPECT_EQ(figures["parents"][2]["totals_per_year"].dump(), R"(["0","0","0","2420","1500"])");
  // The debit of 300 on Inkoop comes out negative here, while the debits on the expense accounts
  // below stay positive: 750.50 + 49.99 = 800.49.
  EXPECT_EQ(figures["parents"][3]["totals_per_year"].dump(), R"(["0","0","0","0","-300"])");
  EXPECT_EQ(figures["parents"][4]["totals_per_year"].dump(), R"(["0","0","0","0","800.49"])");
  // 5000 + 5000 in 2022 and zero afterwards: a balance group shows the movement within each year,
  // not a balance carried forward.
  EXPECT_EQ(figures["parents"][1]["totals_per_year"].dump(), R"(["0","0","10000","0","0"])");

  const Json acme = get(ar("/config/export?company_id=acme"), bo).json();
  // The exported document goes in unchanged under "data"; the company beside it decides where it
  // lands.
  auto copied = post(ar("/config/import"), Json::object({{"company_id", "beta"}, {"data", acme}}).dump(), bo);
  ASSERT_EQ(copied.status, 200) << copied.body;
  books_hold();
  const Json beta = get(ar("/config/export?company_id=beta"), bo).json();
  EXPECT_EQ(beta["sections"].size(), acme["sections"].size());
  // This test makes no ledger accounts in beta, yet the placements come over in full, and so does
  // the partner's link to 0600 below.
  EXPECT_EQ(beta["section_accounts"].size(), acme["section_accounts"].size());
  EXPECT_EQ(beta["texts"].dump(), acme["texts"].dump());
  EXPECT_EQ(beta["stakeholders"].size(), 2u);
  EXPECT_EQ(beta["stakeholders"][0]["capital_account_id"], Json("0600"));
  // The reply of each company reads its own placements.
  EXPECT_EQ(get(ar("/multi-year?company_id=beta&fiscal_year=2024"), bo).json()["parents"][2]["sections"][0]["label"],
            Json("Netto-omzet"));
}

}  // namespace
}  // namespace annual_report_test
