// The debtors and creditors patterns as they are saved and as every road reads them, over the whole
// route table: a value that is no single LIKE pattern of account numbers is refused at save, and a
// stored value that a statement cannot take (written by an earlier release) is refused by every
// road that reads it, naming the setting, where the statement would have failed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/time.hpp"
#include "roads/fixture.hpp"

namespace {

using core::Json;
using roads_test::Line;
using testing_support::ApiServer;
using testing_support::HttpClient;
using testing_support::HttpResponse;

class PatternRoads : public ::testing::Test {
 protected:
  PatternRoads()
      : clock(*core::Timestamp::from_utc(*core::Date::parse("2026-06-15"), 10, 0, 0)),
        server(testing_support::whole_table()),
        admin(server.client()) {
    core::set_default_clock(&clock);
    server.add_company("firm");
    EXPECT_TRUE(storage::create_fiscal_periods(server.pool(), "firm", 2026).has_value());
    const std::string id = server.add_user({"beheerder", {{"default", "Admin"}, {"firm", "Admin"}}, {"firm"}});
    admin.set_default_header("x-session-id", server.add_session(id));
    exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
         "('firm', '1010', 'Bank', 'Balance'), ('firm', '1100', 'Debiteuren', 'Balance'), "
         "('firm', '1600', 'Crediteuren', 'Balance'), ('firm', '4000', 'Kosten', 'ProfitLoss'), "
         "('firm', '8000', 'Omzet', 'ProfitLoss')");
    exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('firm', 'MEMO', 'Memoriaal', "
         "'Memorial')");
    exec("INSERT INTO relations (company_id, id, name) VALUES ('firm', 'K1', 'Klant Jansen BV'), "
         "('firm', 'L1', 'Leverancier BV')");
  }
  ~PatternRoads() override { core::set_default_clock(nullptr); }

  void TearDown() override { EXPECT_TRUE(testing_support::books_balance(server.pool(), "firm")); }

  void exec(const std::string& sql) { server.db().exec(sql); }

  void book(const std::vector<Line>& lines, const std::string& currency = "", const std::string& rate = "") {
    Json body = roads_test::booking("2026-05-04", lines);
    body.set("company_id", "firm");
    if (!currency.empty()) {
      body.set("currency", currency);
      body.set("exchange_rate", rate);
    }
    auto booked = admin.post_json("/api/v1/journals/book?company_id=firm&force=true", body);
    ASSERT_EQ(booked.status, 200) << booked.body;
  }

  HttpResponse save(const std::string& key, const std::string& value) {
    return admin.post_json("/api/v1/settings", Json::object({{"company_id", "firm"}, {"key", key}, {"value", value}}));
  }
  // The company's own stored value, or "<none>".
  std::string stored(const std::string& key) {
    auto value = server.pool().with_connection([&](storage::Connection& c) {
      return c.query_text("SELECT value FROM settings WHERE company_id = 'firm' AND key = ?1", key);
    });
    return value && *value ? **value : "<none>";
  }

  HttpResponse upload(const std::string& rows) {
    const std::string form = "--QvBoundary7\r\nContent-Disposition: form-data; name=\"file\"; filename=\"juni.csv\"\r\n"
                             "Content-Type: text/csv\r\n\r\ndatum,bedrag,omschrijving,naam,iban\n" +
                             rows + "\r\n--QvBoundary7--\r\n";
    return admin.post("/api/v1/bank/parse?company_id=firm", form,
                      {{"content-type", "multipart/form-data; boundary=QvBoundary7"}});
  }

  static std::string error_key(const HttpResponse& reply) {
    const Json body = reply.json();
    const std::string* key = body["error_key"].as_string();
    return key ? *key : reply.body;
  }
  static std::string named_key(const HttpResponse& reply) {
    const Json body = reply.json();
    const std::string* key = body["error_params"]["key"].as_string();
    return key ? *key : reply.body;
  }

  core::ManualClock clock;
  ApiServer server;
  HttpClient admin;
};

// One LIKE pattern of 1 to 64 characters, of letters, digits and . - / % _ alone: a list, a blank,
// a value too long for any account number, and one past the database's pattern limit are refused
// naming the key, and nothing is stored.
TEST_F(PatternRoads, ThePatternsAreCheckedAtSave) {
  for (const std::string key : {"debtor_account_pattern", "creditor_account_pattern"}) {
    for (const std::string& value : {std::string("1100, 110%"), std::string("1100,1200"), std::string("11 00"),
                                     std::string(), std::string(65, '1'), std::string(60000, '%'),
                                     std::string("1100'"), std::string("11\xc3\xa9" "00")}) {
      auto refused = save(key, value);
      EXPECT_EQ(refused.status, 400) << key << " " << value.substr(0, 20) << ": " << refused.body.substr(0, 200);
      EXPECT_EQ(error_key(refused), "error.settings.invalid_value") << value.substr(0, 20);
      EXPECT_EQ(named_key(refused), key) << value.substr(0, 20);
      EXPECT_EQ(stored(key), "<none>") << value.substr(0, 20);
    }
    for (const std::string& value :
         {std::string("110%"), std::string("1100"), std::string("1_0.A-b/%"), std::string(64, '1')}) {
      auto saved = save(key, value);
      EXPECT_EQ(saved.status, 200) << key << " " << value << ": " << saved.body;
      EXPECT_EQ(stored(key), value);
    }
  }
}

// A stored pattern of 60 000 "%" (an earlier release saved anything) is past the database's LIKE
// limit: every road that reads it answers 400 naming the setting, never a storage failure.
TEST_F(PatternRoads, AStoredPatternNoStatementTakesIsRefusedOnEveryRoadNamingIt) {
  book({{"1100", "242.00", "Debit", "K1", "F-1"}, {"8000", "242.00", "Credit"}});
  book({{"1100", "100.00", "Debit", "K1", "F-USD"}, {"8000", "100.00", "Credit"}}, "USD", "0.90");
  book({{"4000", "121.00", "Debit"}, {"1600", "121.00", "Credit", "L1", "L-77"}});
  const std::vector<std::string> roads = {
      "/api/v1/bank/open-items?company_id=firm",
      "/api/v1/bank/open-items?company_id=firm&kind=creditor",
      "/api/v1/bank/open-items/summary?company_id=firm",
      "/api/v1/reports/debtors?company_id=firm&fiscal_year=2026",
      "/api/v1/reports/creditors?company_id=firm&fiscal_year=2026",
      "/api/v1/reports/aging?company_id=firm&fiscal_year=2026",
      "/api/v1/reports/aging?company_id=firm&fiscal_year=2026&type=creditors",
      "/api/v1/reports/liquidity-forecast?company_id=firm&weeks=1",
      "/api/v1/currency/revalue/preview?company_id=firm&year=2026&period=6",
  };
  for (const std::string key : {"debtor_account_pattern", "creditor_account_pattern"}) {
    SCOPED_TRACE(key);
    exec("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('firm', '" + key + "', '" +
         std::string(60000, '%') + "')");
    for (const std::string& road : roads) {
      auto refused = admin.get(road);
      EXPECT_EQ(refused.status, 400) << road << ": " << refused.body.substr(0, 300);
      EXPECT_EQ(error_key(refused), "error.settings.invalid_value") << road;
      EXPECT_EQ(named_key(refused), key) << road;
    }
    auto revalued = admin.post_json("/api/v1/currency/revalue/apply?company_id=firm&year=2026&period=6", Json::object());
    EXPECT_EQ(revalued.status, 400) << revalued.body.substr(0, 300);
    EXPECT_EQ(named_key(revalued), key);
    // The bank matcher reads the patterns for each statement it is given.
    auto uploaded = upload("2026-06-10,242.00,Betaling F-1,Klant Jansen BV,NL11INGB0001234567");
    EXPECT_EQ(uploaded.status, 400) << uploaded.body.substr(0, 300);
    EXPECT_EQ(named_key(uploaded), key);
    EXPECT_EQ(server.db().count("SELECT COUNT(*) FROM bank_staging_lines WHERE company_id = 'firm'"), 0);
    EXPECT_EQ(server.db().count("SELECT COUNT(*) FROM transactions WHERE company_id = 'firm'"), 3);
    exec("DELETE FROM settings WHERE company_id = 'firm' AND key = '" + key + "'");
  }
  // Saved again as one pattern, the roads answer.
  ASSERT_EQ(save("debtor_account_pattern", "1100").status, 200);
  for (const std::string& road : roads) EXPECT_EQ(admin.get(road).status, 200) << road;
  EXPECT_EQ(upload("2026-06-10,242.00,Betaling F-1,Klant Jansen BV,NL11INGB0001234567").status, 200);
}

}  // namespace
