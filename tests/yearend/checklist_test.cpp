// The year-end checklist over the real server: what the books say about each step, from rows of
// the neighbouring areas, and the ticks users store beside it.
#include "yearend/fixture.hpp"

namespace yearend_test {
namespace {

class Checklist : public YearEndApi {
 protected:
  Json steps(int year) {
    auto reply = client.get("/api/v1/yearend/" + std::to_string(year) + "/checklist?company_id=acme");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json()["steps"];
  }
  HttpResponse put(const std::string& key, Json body) {
    if (!body.find("company_id")) body.set("company_id", "acme");
    return client.put("/api/v1/yearend/2025/checklist/" + key + "?company_id=acme", body.dump(),
                      {{"content-type", "application/json"}});
  }
};

TEST_F(Checklist, AutomaticChecksReadTheBooks) {
  auto fresh = steps(2025);
  ASSERT_TRUE(fresh.is_array());
  std::vector<std::string> keys;
  for (const auto& step : *fresh.as_array()) keys.push_back(*step["key"].as_string());
  EXPECT_EQ(keys, (std::vector<std::string>{"bank_imported", "invoices_booked", "inventory", "private_drawings",
                                            "depreciation", "prepayments", "vat_returns_filed",
                                            "annual_report_approved", "periods_closed"}));
  EXPECT_EQ(fresh[0]["auto_status"], Json(true));
  EXPECT_EQ(fresh[2]["auto_status"], Json());
  EXPECT_EQ(fresh[2]["auto_detail"], Json());
  EXPECT_EQ(fresh[4]["auto_detail"].dump(), R"({"no_assets":true})");
  EXPECT_EQ(fresh[4]["auto_status"], Json());
  EXPECT_EQ(fresh[8]["auto_detail"].dump(), R"({"closed":0,"total":0})");
  EXPECT_EQ(fresh[8]["auto_status"], Json(false));

  add_periods(2025);
  add_account("21000", "Privé", "Balance");
  book({"2025-04-01", 4, "MEMO", {{"21000", "250.00", "Debit"}, {"1100", "250.00", "Credit"}}});
  book({"2025-06-30", 6, "MEMO", {{"4500", "80.00", "Debit"}, {"1100", "80.00", "Credit"}}});
  exec("INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, dedup_hash) VALUES "
       "('acme', '2025-03-01', '10.00', 'Debit', 'a'), ('acme', '2024-12-31', '10.00', 'Debit', 'b')");
  exec("INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, dedup_hash, status) "
       "VALUES ('acme', '2025-03-02', '10.00', 'Debit', 'c', 'booked')");
  exec("INSERT INTO mailbox_messages (company_id, imap_uid, received_at) VALUES ('acme', 1, '2025-02-03T10:00:00Z'),"
       " ('acme', 2, '2025-02-04T10:00:00Z')");
  // One asset in use whose expense account has a 2025 line, one without, one sold before 2025.
  exec("INSERT INTO fixed_assets (id, company_id, description, purchase_date, purchase_price, expense_account_id, "
       "disposed_date) VALUES ('a1', 'acme', 'Laptop', '2024-01-10', '1500.00', '4500', NULL), "
       "('a2', 'acme', 'Bus', '2023-05-01', '20000.00', '4000', NULL), "
       "('a3', 'acme', 'Printer', '2020-01-01', '300.00', '4000', '2024-06-01')");
  for (int q = 1; q <= 4; ++q) {
    exec("INSERT INTO vat_return_status (company_id, fiscal_year, period_type, period_number) VALUES ('acme', 2025, "
         "'quarter', " + std::to_string(q) + ")");
  }
  exec("UPDATE fiscal_periods SET status = 'Closed' WHERE company_id = 'acme' AND fiscal_year = 2025 AND "
       "period_number <= 11");

  auto filled = steps(2025);
  EXPECT_EQ(filled[0]["auto_detail"].dump(), R"({"pending":1})");
  EXPECT_EQ(filled[0]["auto_status"], Json(false));
  EXPECT_EQ(filled[1]["auto_detail"].dump(), R"({"pending":2})");
  EXPECT_EQ(filled[3]["auto_detail"].dump(), R"({"account_balance":"250.00"})");
  EXPECT_EQ(filled[3]["auto_status"], Json());
  EXPECT_EQ(filled[4]["auto_detail"].dump(), R"({"assets_total":3,"assets_missing_depreciation":1})");
  EXPECT_EQ(filled[4]["auto_status"], Json(false));
  EXPECT_EQ(filled[6]["auto_detail"].dump(), R"({"quarters_filed":4,"months_filed":0})");
  EXPECT_EQ(filled[6]["auto_status"], Json(true));
  EXPECT_EQ(filled[8]["auto_detail"].dump(), R"({"closed":11,"total":12})");
  EXPECT_EQ(filled[8]["auto_status"], Json(false));
}

TEST_F(Checklist, DoneAndNotApplicableStayExclusive) {
  auto both = put("inventory", Json::object({{"completed", true}, {"marked_na", true}, {"notes", "geteld"}}));
  ASSERT_EQ(both.status, 200) << both.body;
  EXPECT_EQ(both.json()["marked_na"], Json(false));
  EXPECT_TRUE(both.json()["completed_at"].is_string());
  EXPECT_EQ(both.json()["completed_by"], Json(user));
  EXPECT_EQ(both.json()["completed_by_name"], Json("boekhouder Display"));

  auto na = put("inventory", Json::object({{"marked_na", true}}));
  EXPECT_EQ(na.body, R"({"step_key":"inventory","completed_at":null,"completed_by":null,"completed_by_name":null,)"
                     R"("marked_na":true,"notes":"geteld"})");
  auto untick = put("inventory", Json::object({{"completed", false}, {"notes", ""}}));
  EXPECT_EQ(untick.json()["marked_na"], Json(true)) << untick.body;
  EXPECT_EQ(untick.json()["notes"], Json(""));

  auto listed = steps(2025);
  EXPECT_EQ(listed[2]["marked_na"], Json(true));
  EXPECT_EQ(listed[2]["notes"], Json(""));
  EXPECT_EQ(listed[0]["marked_na"], Json(false));

  for (const std::string key : {"Inventory", "stock", "bank_imported%20"}) {
    auto bad = put(key, Json::object({{"completed", true}}));
    EXPECT_EQ(bad.status, 400) << key;
    EXPECT_EQ(bad.json()["error_key"], Json("error.invalid_step_key")) << bad.body;
  }
  auto other = put("inventory", Json::object({{"company_id", "elsewhere"}, {"completed", true}}));
  EXPECT_EQ(other.status, 403) << other.body;
}

}  // namespace
}  // namespace yearend_test
