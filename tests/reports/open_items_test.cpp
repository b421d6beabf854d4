// Aging of open items: bands counted back from today's local date, without matching payments.
#include "reports/fixture.hpp"

namespace reports_test {
namespace {

class Aging : public ReportsApi {
 protected:
  void SetUp() override { add_periods(2025); }

  // A sale to `relation` of `amount` dated `days` before today (negative: after today).
  void invoice(const std::string& relation, int days_ago, const std::string& amount = "10.00") {
    const core::Date date = core::Date::parse("2025-06-15")->add_days(-days_ago);
    book({date.to_string(), static_cast<int>(date.month()), "VRK",
          {{"1300", amount, "Debit", relation, "F-" + relation}, {"8000", amount, "Credit"}}});
  }
  void payment(const std::string& relation, int days_ago, const std::string& amount) {
    const core::Date date = core::Date::parse("2025-06-15")->add_days(-days_ago);
    book({date.to_string(), static_cast<int>(date.month()), "BANK",
          {{"1100", amount, "Debit"}, {"1300", amount, "Credit", relation, "F-" + relation}}});
  }
};

TEST_F(Aging, PaymentsAreNotMatchedToInvoices) {
  exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'R1', 'Jansen BV')");
  invoice("R1", 100, "1000.00");
  payment("R1", 5, "600.00");
  const Json aging = report("aging?company_id=acme&fiscal_year=2025");
  EXPECT_EQ(aging.dump(),
            R"({"type":"debtors","fiscal_year":2025,"date":"2025-06-15","items":[)"
            R"({"relation_id":"R1","relation_name":"Jansen BV","bucket_0_30":"-600.00","bucket_31_60":"0",)"
            R"("bucket_61_90":"0","bucket_90_plus":"1000.00","total":"400.00"}],)"
            R"("totals":{"bucket_0_30":"-600.00","bucket_31_60":"0","bucket_61_90":"0","bucket_90_plus":"1000.00",)"
            R"("total":"400.00"}})");
}

TEST_F(Aging, BandBoundaries) {
  const std::vector<std::pair<int, const char*>> cases = {
      {30, "bucket_0_30"},   {31, "bucket_31_60"}, {60, "bucket_31_60"}, {61, "bucket_61_90"},
      {90, "bucket_61_90"},  {91, "bucket_90_plus"}, {-3, "bucket_0_30"}};
  for (const auto& [days, band] : cases) invoice("D" + std::to_string(days), days);
  // A relation that is square is left out, whatever its bands hold one by one.
  invoice("PAID", 70, "25.00");
  payment("PAID", 1, "25.00");

  const Json aging = report("aging?company_id=acme&fiscal_year=2025&type=debtors");
  std::map<std::string, const Json*> by_relation;
  for (const auto& item : *aging["items"].as_array()) by_relation[*item["relation_id"].as_string()] = &item;
  EXPECT_EQ(by_relation.count("PAID"), 0u);
  for (const auto& [days, band] : cases) {
    const Json* item = by_relation["D" + std::to_string(days)];
    ASSERT_NE(item, nullptr) << days;
    for (const char* key : {"bucket_0_30", "bucket_31_60", "bucket_61_90", "bucket_90_plus"}) {
      EXPECT_EQ((*item)[key], Json(std::string(key) == band ? "10.00" : "0")) << days << " days, " << key;
    }
  }
  EXPECT_EQ(aging["totals"]["total"], Json("70.00"));
  EXPECT_EQ(aging["totals"]["bucket_0_30"], Json("20.00"));

  // Any other type text gives the debtor report and is echoed; "creditors" the payables.
  EXPECT_EQ(report("aging?company_id=acme&fiscal_year=2025&type=Creditors")["type"], Json("Creditors"));
  EXPECT_EQ(report("aging?company_id=acme&fiscal_year=2025&type=Creditors")["items"].size(), 7u);
  EXPECT_EQ(report("aging?company_id=acme&fiscal_year=2025&type=creditors")["items"], Json::array());
}

TEST_F(Aging, ThePatternSettingChoosesTheAccounts) {
  invoice("R1", 10, "50.00");
  exec("INSERT INTO settings (company_id, key, value) VALUES ('acme', 'debtor_account_pattern', '')");
  EXPECT_EQ(report("debtors?company_id=acme&fiscal_year=2025")["items"], Json::array());
  exec("UPDATE settings SET value = '13%' WHERE company_id = 'acme' AND key = 'debtor_account_pattern'");
  EXPECT_EQ(report("debtors?company_id=acme&fiscal_year=2025")["total_open"], Json("50.00"));
}

}  // namespace
}  // namespace reports_test

namespace reports_test {
namespace {

// Debtors and aging add the base-currency amount of every line, as the trial balance does: a
// sale of 100.00 USD at 1.10 is 110.00 owed in euros.
TEST_F(Aging, OpenItemsSumTheBaseAmountAsTheTrialBalanceDoes) {
  exec("INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES ('USD', 'EUR', '1.10', "
       "'2025-01-01')");
  book({"2025-06-01", 6, "VRK", {{"1300", "100.00", "Debit", "R5", "F5"}, {"8000", "100.00", "Credit"}}, "USD"});
  EXPECT_EQ(report("debtors?company_id=acme&fiscal_year=2025")["total_open"], Json("110.00"));
  EXPECT_EQ(report("aging?company_id=acme&fiscal_year=2025")["totals"]["bucket_0_30"], Json("110.00"));
  EXPECT_EQ(report("trial-balance?company_id=acme&fiscal_year=2025")["total_debit"], Json("110.00"));
}

}  // namespace
}  // namespace reports_test
