// Every road that sorts a company's accounts into debtors and creditors, over the whole route
// table: the bank matcher's open items, the open-items list and its summary, the revaluation of
// foreign-currency items, the liquidity forecast and the debtors and creditors reports. The demo
// company keeps the seeded account patterns and so every figure it had; a company whose debtors
// are on 1100 finds them there on every road.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/decimal.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "roads/fixture.hpp"

namespace {

using core::Json;
using roads_test::Line;
using testing_support::ApiServer;
using testing_support::HttpClient;

std::string text_of(const Json& value) {
  if (const std::string* text = value.as_string()) return *text;
  return value.dump();
}

// "account relation invoice open" of each listed open item, in the list's order.
std::vector<std::string> open_items_of(const Json& reply) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < reply["items"].size(); ++i) {
    const Json& item = reply["items"][i];
    out.push_back(text_of(item["account_id"]) + " " + text_of(item["relation_id"]) + " " +
                  text_of(item["invoice_ref"]) + " " + text_of(item["open_amount"]));
  }
  return out;
}

// "relation count total" of each line of an open-items summary.
std::vector<std::string> summary_of(const Json& reply) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < reply["items"].size(); ++i) {
    const Json& item = reply["items"][i];
    out.push_back(text_of(item["relation_id"]) + " " + text_of(item["count"]) + " " + text_of(item["total_open"]));
  }
  return out;
}

// "relation balance" of each relation a debtors or creditors report lists.
std::vector<std::string> report_of(const Json& reply) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < reply["items"].size(); ++i) {
    const Json& item = reply["items"][i];
    out.push_back(text_of(item["relation_id"]) + " " + text_of(item["balance"]));
  }
  return out;
}

// "account relation invoice reason" of each entry of an upload's reply, in file order.
std::vector<std::string> matches_of(const Json& reply) {
  std::vector<std::string> out;
  for (std::size_t s = 0; s < reply["statements"].size(); ++s) {
    const Json& entries = reply["statements"][s]["entries"];
    for (std::size_t e = 0; e < entries.size(); ++e) {
      const Json& entry = entries[e];
      out.push_back(text_of(entry["matched_account_id"]) + " " + text_of(entry["matched_relation_id"]) + " " +
                    text_of(entry["matched_invoice_ref"]) + " " + text_of(entry["match_open_item_reason"]));
    }
  }
  return out;
}

// One booking of an audit file written by another package: its journal (id and XAF type), number,
// period and date, and its lines.
struct FileBooking {
  std::string journal, type, nr;
  int period;
  std::string date;
  std::vector<Line> lines;
};

// An audit file of `year` holding customer K1, the accounts its bookings name (0... and 1... on
// the balance sheet, the rest in profit and loss) and the bookings, each journal once.
std::string audit_file(int year, const std::vector<FileBooking>& bookings) {
  std::vector<std::string> accounts;
  std::string journals;
  std::string open_journal;
  core::Decimal total;
  std::int64_t lines = 0;
  for (const FileBooking& b : bookings) {
    if (b.journal != open_journal) {
      journals += std::string(open_journal.empty() ? "" : "</journal>") + "<journal><jrnID>" + b.journal +
                  "</jrnID><desc>Dagboek " + b.journal + "</desc><jrnTp>" + b.type + "</jrnTp>";
      open_journal = b.journal;
    }
    journals += "<transaction><nr>" + b.nr + "</nr><periodNumber>" + std::to_string(b.period) +
                "</periodNumber><trDt>" + b.date + "</trDt>";
    int nr = 0;
    for (const Line& l : b.lines) {
      if (std::find(accounts.begin(), accounts.end(), l.account) == accounts.end()) accounts.push_back(l.account);
      journals += "<trLine><nr>" + std::to_string(++nr) + "</nr><accID>" + l.account + "</accID><docRef/><effDate>" +
                  b.date + "</effDate><amnt>" + l.amount + "</amnt><amntTp>" + (l.side == "Debit" ? "D" : "C") +
                  "</amntTp>" + (l.relation.empty() ? "" : "<custSupID>" + l.relation + "</custSupID>") +
                  (l.invoice.empty() ? "" : "<invRef>" + l.invoice + "</invRef>") + "</trLine>";
      if (l.side == "Debit") total = *total.add(*core::Decimal::parse(l.amount));
      ++lines;
    }
    journals += "</transaction>";
  }
  journals += "</journal>";
  std::string ledger;
  for (const std::string& id : accounts) {
    ledger += "<ledgerAccount><accID>" + id + "</accID><accDesc>Rekening " + id + "</accDesc><accTp>" +
              (id[0] == '0' || id[0] == '1' ? "B" : "P") + "</accTp></ledgerAccount>";
  }
  const std::string y = std::to_string(year);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><auditfile xmlns=\"http://www.auditfiles.nl/XAF/3.2\"><header>"
         "<fiscalYear>" + y + "</fiscalYear><startDate>" + y + "-01-01</startDate><endDate>" + y +
         "-12-31</endDate><curCode>EUR</curCode><dateCreated>" + y + "-12-31</dateCreated></header><company>"
         "<companyName>Firma</companyName><taxRegistrationCountry>NL</taxRegistrationCountry><taxRegIdent/>"
         "<customersSuppliers><customerSupplier><custSupID>K1</custSupID><custSupName>Klant Jansen BV</custSupName>"
         "</customerSupplier></customersSuppliers><generalLedger>" + ledger +
         "</generalLedger><transactions><linesCount>" + std::to_string(lines) + "</linesCount><totalDebit>" +
         total.to_string() + "</totalDebit><totalCredit>" + total.to_string() + "</totalCredit>" + journals +
         "</transactions></company></auditfile>";
}

class DebtorRoads : public ::testing::Test {
 protected:
  DebtorRoads()
      : clock(*core::Timestamp::from_utc(*core::Date::parse("2026-06-15"), 10, 0, 0)),
        server(testing_support::whole_table()),
        admin(server.client()) {
    core::set_default_clock(&clock);
    for (const char* company : {"demo", "firm"}) {
      server.add_company(company);
      EXPECT_TRUE(storage::create_fiscal_periods(server.pool(), company, 2026).has_value());
    }
    const std::string id =
        server.add_user({"beheerder", {{"default", "Admin"}, {"demo", "Admin"}, {"firm", "Admin"}}, {"demo", "firm"}});
    admin.set_default_header("x-session-id", server.add_session(id));
  }
  ~DebtorRoads() override { core::set_default_clock(nullptr); }

  void TearDown() override {
    for (const char* company : {"demo", "firm"}) EXPECT_TRUE(testing_support::books_balance(server.pool(), company));
  }

  void exec(const std::string& sql) { server.db().exec(sql); }

  void book(const std::string& company, const std::string& journal, const std::string& date,
            const std::vector<Line>& lines, const std::string& currency = "", const std::string& rate = "") {
    // The roads' booking of acme, made another company's in another journal.
    Json body = roads_test::booking(date, lines);
    body.set("company_id", company);
    body.set("journal_id", journal);
    if (!currency.empty()) {
      body.set("currency", currency);
      body.set("exchange_rate", rate);
    }
    auto booked = admin.post_json("/api/v1/journals/book?company_id=" + company + "&force=true", body);
    ASSERT_EQ(booked.status, 200) << booked.body;
    ASSERT_EQ(booked.json()["status"], Json("created")) << booked.body;
  }

  void save_rate(const std::string& rate, const std::string& date) {
    auto saved = admin.post_json("/api/v1/currency/rates", Json::object({{"from_currency", "USD"},
                                                                         {"to_currency", "EUR"},
                                                                         {"rate", rate},
                                                                         {"date", date}}));
    ASSERT_EQ(saved.status, 200) << saved.body;
  }

  void set_setting(const std::string& company, const std::string& key, const std::string& value) {
    auto saved = admin.post_json("/api/v1/settings",
                                 Json::object({{"company_id", company}, {"key", key}, {"value", value}}));
    ASSERT_EQ(saved.status, 200) << saved.body;
  }

  Json get(const std::string& target) {
    auto reply = admin.get(target);
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    return reply.json();
  }

  // A statement in the default CSV layout: date, amount (negative is money out), description,
  // name, IBAN.
  Json upload(const std::string& company, const std::string& rows) {
    const std::string form = "--QvBoundary7\r\nContent-Disposition: form-data; name=\"file\"; filename=\"juni.csv\"\r\n"
                             "Content-Type: text/csv\r\n\r\ndatum,bedrag,omschrijving,naam,iban\n" +
                             rows + "\r\n--QvBoundary7--\r\n";
    auto reply = admin.post("/api/v1/bank/parse?company_id=" + company, form,
                            {{"content-type", "multipart/form-data; boundary=QvBoundary7"}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }

  // An audit file imported into the company, with what it lacks of the chart and relations.
  void import_file(const std::string& company, const std::string& xml) {
    const std::string form = "--QvBoundary7\r\nContent-Disposition: form-data; name=\"file\"; filename=\"jaar.xaf\"\r\n"
                             "Content-Type: application/xml\r\n\r\n" + xml + "\r\n--QvBoundary7--\r\n";
    auto reply = admin.post("/api/v1/xaf/import?company_id=" + company, form,
                            {{"content-type", "multipart/form-data; boundary=QvBoundary7"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
  }

  // Last year's invoice F-2025-99 of 300.00 to K1 on `account` is the company's one open item, once
  // on the list and in its summary; the customer's receipt that names it is matched to it, and the
  // forecast expects the money in this week, the invoice being due long since.
  void expect_open_once(const std::string& company, const std::string& account) {
    SCOPED_TRACE(company);
    const std::string query = "?company_id=" + company;
    EXPECT_EQ(open_items_of(get("/api/v1/bank/open-items" + query)),
              std::vector<std::string>{account + " K1 F-2025-99 300.00"});
    EXPECT_EQ(summary_of(get("/api/v1/bank/open-items/summary" + query)), std::vector<std::string>{"K1 1 300.00"});
    const std::string receipt = "2026-06-10,300.00,Betaling factuur F-2025-99,Klant Jansen BV,NL11INGB0001234567";
    EXPECT_EQ(matches_of(upload(company, receipt)),
              std::vector<std::string>{account + " K1 F-2025-99 Factuur F-2025-99 in omschrijving"});
    const Json forecast = get("/api/v1/reports/liquidity-forecast" + query + "&weeks=1");
    EXPECT_EQ(text_of(forecast["items"][0]["inflow"]), "300.00") << forecast.dump();
  }

  std::string ledger_balance(const std::string& company, const std::string& account) {
    const Json reply = get("/api/v1/ledger/balance?company_id=" + company + "&id=" + account + "&fiscal_year=2026");
    return text_of(reply["balance"]);
  }

  core::ManualClock clock;
  ApiServer server;
  HttpClient admin;
};

// The demonstration books with a sale on 13100 (a debtors account outside the seeded report
// pattern 130% that the open-item roads have always taken in, as accounts beginning 13) and a USD
// sale on 13010. Every road answers the figures it answered before debtors could be moved.
TEST_F(DebtorRoads, TheDemoCompanyKeepsItsOpenItemsMatchesForecastAndRevaluation) {
  auto seeded = admin.post_json("/api/v1/demo/seed", Json::object({{"company_id", "demo"}}));
  ASSERT_EQ(seeded.status, 200) << seeded.body;
  exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
       "('demo', '13100', 'Debiteuren buitenland', 'Balance'), ('demo', '80090', 'Koersverschillen', 'ProfitLoss')");
  book("demo", "VERKOOP", "2026-05-20",
       {{"13100", "363.00", "Debit", "CUST-EU-001", "INV-100"}, {"80003", "363.00", "Credit", "CUST-EU-001", "INV-100"}});
  book("demo", "VERKOOP", "2026-04-10",
       {{"13010", "1000.00", "Debit", "CUST-001", "INV-USD-1"}, {"80002", "1000.00", "Credit"}}, "USD", "0.90");
  save_rate("0.95", "2026-06-30");

  EXPECT_EQ(open_items_of(get("/api/v1/bank/open-items?company_id=demo")),
            (std::vector<std::string>{"13010 CUST-001 INV-099 605.00", "13100 CUST-EU-001 INV-100 363.00",
                                      "13010 CUST-EU-001 INV-002 2500.00", "13010 CUST-001 INV-USD-1 900.00"}));
  EXPECT_EQ(open_items_of(get("/api/v1/bank/open-items?company_id=demo&kind=creditor")),
            (std::vector<std::string>{"16010 SUP-EU-001 PAR-044 50.00", "16010 SUP-EU-001 PAR-043 50.00",
                                      "16010 SUP-EU-001 PAR-042 50.00"}));
  EXPECT_EQ(summary_of(get("/api/v1/bank/open-items/summary?company_id=demo")),
            (std::vector<std::string>{"CUST-EU-001 2 2863.00", "CUST-001 2 1505.00"}));

  const Json matched = upload("demo",
                              "2026-06-10,605.00,Betaling INV-099,Van Dalen Koffie BV,NL11INGB0001234567\n"
                              "2026-06-11,363.00,Overboeking,Berlin Retail GmbH,DE89370400440532013000\n"
                              "2026-06-12,-50.00,Cloud juni,Parisian Cloud SAS,FR7630006000011234567890189");
  EXPECT_EQ(matches_of(matched),
            (std::vector<std::string>{
                "13010 CUST-001 INV-099 Factuur INV-099 in omschrijving",
                "13100 CUST-EU-001 INV-100 Exacte bedrag-match op factuur INV-100",
                "null SUP-EU-001 null Meerdere openstaande posten met bedrag 50.00 \u2014 handmatig kiezen"}));

  const Json forecast = get("/api/v1/reports/liquidity-forecast?company_id=demo&weeks=1");
  EXPECT_EQ(text_of(forecast["starting_balance"]), "21.00") << forecast.dump();
  EXPECT_EQ(text_of(forecast["items"][0]["inflow"]), "4368.00") << forecast.dump();
  EXPECT_EQ(text_of(forecast["items"][0]["outflow"]), "150.00") << forecast.dump();

  auto preview = admin.get("/api/v1/currency/revalue/preview?company_id=demo&year=2026&period=6");
  EXPECT_EQ(preview.body, R"({"as_of":"2026-06-30","year":2026,"period":6,"count":1,"total_delta":"50.00","items":[)"
                          R"({"account_id":"13010","relation_id":"CUST-001","invoice_ref":"INV-USD-1","currency":"USD",)"
                          R"("original_amount":"1000.00","historical_base":"900.00","current_base":"950.00",)"
                          R"("delta":"50.00"}],"missing_accounts":[]})");

  // The reports read the seeded pattern 130%: 13100 is no debtors account to them. The USD sale
  // counts at its 900.00 in euros, as on the open-item list.
  EXPECT_EQ(report_of(get("/api/v1/reports/debtors?company_id=demo&fiscal_year=2026")),
            (std::vector<std::string>{"CUST-001 1505.00", "CUST-EU-001 2500.00"}));
  EXPECT_EQ(report_of(get("/api/v1/reports/creditors?company_id=demo&fiscal_year=2026")),
            (std::vector<std::string>{"SUP-EU-001 150.00"}));
}

// A chart from another package: debtors on 1100, "Transitoria actief" on 1300, creditors on 1600.
// The company sets its debtors pattern to 1100 through the settings route (a pattern without "%"
// names that one account, as in its reports); its creditors keep the seeded pattern, so they stay
// on the accounts beginning 16. A prepayment on 1300 with a relation and a reference is no open
// invoice on any road.
TEST_F(DebtorRoads, DebtorsOn1100AreFoundOnEveryRoad) {
  exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
       "('firm', '1010', 'Bank', 'Balance'), ('firm', '1100', 'Debiteuren', 'Balance'), "
       "('firm', '1300', 'Transitoria actief', 'Balance'), ('firm', '1600', 'Crediteuren', 'Balance'), "
       "('firm', '4000', 'Kosten', 'ProfitLoss'), ('firm', '8000', 'Omzet', 'ProfitLoss'), "
       "('firm', '80090', 'Koersverschillen', 'ProfitLoss')");
  exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('firm', 'VERK', 'Verkoop', 'Sales'), "
       "('firm', 'INK', 'Inkoop', 'Purchase'), ('firm', 'MEMO', 'Memoriaal', 'Memorial')");
  exec("INSERT INTO relations (company_id, id, name) VALUES ('firm', 'K1', 'Klant Jansen BV'), "
       "('firm', 'L1', 'Leverancier BV')");
  set_setting("firm", "debtor_account_pattern", "1100");
  book("firm", "VERK", "2026-05-04", {{"1100", "242.00", "Debit", "K1", "F-1"}, {"8000", "242.00", "Credit"}});
  book("firm", "VERK", "2026-05-10", {{"1100", "1000.00", "Debit", "K1", "F-USD"}, {"8000", "1000.00", "Credit"}},
       "USD", "0.90");
  book("firm", "MEMO", "2026-05-12", {{"1300", "80.00", "Debit", "K1", "VOORUIT-1"}, {"4000", "80.00", "Credit"}});
  book("firm", "INK", "2026-05-15", {{"4000", "121.00", "Debit"}, {"1600", "121.00", "Credit", "L1", "L-77"}});
  book("firm", "MEMO", "2026-05-20", {{"1010", "100.00", "Debit"}, {"8000", "100.00", "Credit"}});
  save_rate("0.95", "2026-06-30");

  EXPECT_EQ(open_items_of(get("/api/v1/bank/open-items?company_id=firm&kind=debtor")),
            (std::vector<std::string>{"1100 K1 F-USD 900.00", "1100 K1 F-1 242.00"}));
  EXPECT_EQ(open_items_of(get("/api/v1/bank/open-items?company_id=firm&kind=creditor")),
            (std::vector<std::string>{"1600 L1 L-77 121.00"}));
  EXPECT_EQ(summary_of(get("/api/v1/bank/open-items/summary?company_id=firm")),
            (std::vector<std::string>{"K1 2 1142.00"}));
  EXPECT_EQ(summary_of(get("/api/v1/bank/open-items/summary?company_id=firm&kind=creditor")),
            (std::vector<std::string>{"L1 1 121.00"}));

  // The customer's receipt settles its invoice on 1100; the prepayment's amount finds nothing.
  const Json matched = upload("firm",
                              "2026-06-10,242.00,Betaling F-1,Klant Jansen BV,NL11INGB0001234567\n"
                              "2026-06-11,80.00,Vooruitbetaling,Klant Jansen BV,NL11INGB0001234567\n"
                              "2026-06-12,-121.00,Factuur,Leverancier BV,NL22RABO0001234567");
  EXPECT_EQ(matches_of(matched), (std::vector<std::string>{"1100 K1 F-1 Factuur F-1 in omschrijving",
                                                           "null K1 null null",
                                                           "1600 L1 L-77 Exacte bedrag-match op factuur L-77"}));

  auto preview = admin.get("/api/v1/currency/revalue/preview?company_id=firm&year=2026&period=6");
  EXPECT_EQ(preview.body, R"({"as_of":"2026-06-30","year":2026,"period":6,"count":1,"total_delta":"50.00","items":[)"
                          R"({"account_id":"1100","relation_id":"K1","invoice_ref":"F-USD","currency":"USD",)"
                          R"("original_amount":"1000.00","historical_base":"900.00","current_base":"950.00",)"
                          R"("delta":"50.00"}],"missing_accounts":[]})");
  auto applied = admin.post_json("/api/v1/currency/revalue/apply?company_id=firm&year=2026&period=6", Json::object());
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(text_of(applied.json()["total_gain"]), "50.00") << applied.body;
  auto again = admin.get("/api/v1/currency/revalue/preview?company_id=firm&year=2026&period=6");
  EXPECT_EQ(text_of(again.json()["count"]), "0") << again.body;

  // The forecast takes the invoices on 1100 in, the USD one at its revalued 950.00, and starts
  // from the bank on 1010 alone: 1100 begins 11 but holds no cash in this chart.
  const Json forecast = get("/api/v1/reports/liquidity-forecast?company_id=firm&weeks=1");
  EXPECT_EQ(text_of(forecast["starting_balance"]), "100.00") << forecast.dump();
  EXPECT_EQ(text_of(forecast["items"][0]["inflow"]), "1192.00") << forecast.dump();
  EXPECT_EQ(text_of(forecast["items"][0]["outflow"]), "121.00") << forecast.dump();

  // 242.00, the USD invoice's 900.00 and its revaluation's 50.00, the prepayment on 1300 left out.
  EXPECT_EQ(report_of(get("/api/v1/reports/debtors?company_id=firm&fiscal_year=2026")),
            (std::vector<std::string>{"K1 1192.00"}));
}

// Each side follows its own pattern, and a company without one of its own follows company
// "default"'s: moving the installation's creditors to 44% moves every company that has none.
TEST_F(DebtorRoads, ACompanyWithoutItsOwnPatternFollowsTheInstallationsDefault) {
  exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
       "('firm', '1300', 'Debiteuren', 'Balance'), ('firm', '1600', 'Leningen', 'Balance'), "
       "('firm', '4400', 'Crediteuren', 'Balance'), ('firm', '8000', 'Omzet', 'ProfitLoss')");
  exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('firm', 'MEMO', 'Memoriaal', 'Memorial')");
  exec("INSERT INTO relations (company_id, id, name) VALUES ('firm', 'L1', 'Leverancier BV')");
  book("firm", "MEMO", "2026-05-15",
       {{"1300", "60.00", "Debit", "L1", "K-1"}, {"1600", "70.00", "Credit", "L1", "LEN-1"},
        {"4400", "50.00", "Credit", "L1", "L-1"}, {"8000", "60.00", "Debit"}});
  EXPECT_EQ(open_items_of(get("/api/v1/bank/open-items?company_id=firm&kind=creditor")),
            (std::vector<std::string>{"1600 L1 LEN-1 70.00"}));
  set_setting("default", "creditor_account_pattern", "44%");
  EXPECT_EQ(open_items_of(get("/api/v1/bank/open-items?company_id=firm&kind=creditor")),
            (std::vector<std::string>{"4400 L1 L-1 50.00"}));
  EXPECT_EQ(open_items_of(get("/api/v1/bank/open-items?company_id=firm&kind=debtor")),
            (std::vector<std::string>{"1300 L1 K-1 60.00"}));
  // The forecast counts 4400 as money out now, and no longer the loan on 1600.
  const Json forecast = get("/api/v1/reports/liquidity-forecast?company_id=firm&weeks=1");
  EXPECT_EQ(text_of(forecast["items"][0]["inflow"]), "60.00") << forecast.dump();
  EXPECT_EQ(text_of(forecast["items"][0]["outflow"]), "50.00") << forecast.dump();
  // The company's own value wins over the installation's.
  set_setting("firm", "creditor_account_pattern", "160%");
  EXPECT_EQ(open_items_of(get("/api/v1/bank/open-items?company_id=firm&kind=creditor")),
            (std::vector<std::string>{"1600 L1 LEN-1 70.00"}));
}


// A dollar invoice of 500.00 at 0.85 and a dollar purchase of 200.00 at 0.85 are 425.00 owed to
// the firm and 170.00 it owes, on the debtors, creditors and aging reports as in the ledger; after
// the revaluation at 0.80 they are 400.00 and 160.00 on every one of them.
TEST_F(DebtorRoads, ForeignItemsCountAtTheirEuroValueAndMoveWithTheirRevaluation) {
  exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
       "('firm', '1100', 'Debiteuren', 'Balance'), ('firm', '1600', 'Crediteuren', 'Balance'), "
       "('firm', '4000', 'Kosten', 'ProfitLoss'), ('firm', '8000', 'Omzet', 'ProfitLoss'), "
       "('firm', '40090', 'Koersverlies', 'ProfitLoss'), ('firm', '80090', 'Koerswinst', 'ProfitLoss')");
  exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('firm', 'VERK', 'Verkoop', 'Sales'), "
       "('firm', 'INK', 'Inkoop', 'Purchase')");
  exec("INSERT INTO relations (company_id, id, name) VALUES ('firm', 'K1', 'Klant Inc'), "
       "('firm', 'L1', 'Supplier Ltd')");
  set_setting("firm", "debtor_account_pattern", "1100");
  book("firm", "VERK", "2026-05-10", {{"1100", "500.00", "Debit", "K1", "F-USD"}, {"8000", "500.00", "Credit"}},
       "USD", "0.85");
  book("firm", "INK", "2026-05-12", {{"4000", "200.00", "Debit"}, {"1600", "200.00", "Credit", "L1", "I-USD"}},
       "USD", "0.85");

  auto figures = [&](const std::string& debtor, const std::string& creditor) {
    SCOPED_TRACE(debtor + " " + creditor);
    const std::string year = "company_id=firm&fiscal_year=2026";
    EXPECT_EQ(report_of(get("/api/v1/reports/debtors?" + year)), std::vector<std::string>{"K1 " + debtor});
    EXPECT_EQ(text_of(get("/api/v1/reports/debtors?" + year)["total_open"]), debtor);
    EXPECT_EQ(report_of(get("/api/v1/reports/creditors?" + year)), std::vector<std::string>{"L1 " + creditor});
    EXPECT_EQ(text_of(get("/api/v1/reports/aging?" + year)["totals"]["total"]), debtor);
    EXPECT_EQ(text_of(get("/api/v1/reports/aging?type=creditors&" + year)["totals"]["total"]), creditor);
    EXPECT_EQ(ledger_balance("firm", "1100"), debtor);
    EXPECT_EQ(ledger_balance("firm", "1600"), "-" + creditor);
  };
  figures("425.00", "170.00");

  save_rate("0.80", "2026-06-30");
  auto applied = admin.post_json("/api/v1/currency/revalue/apply?company_id=firm&year=2026&period=6", Json::object());
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(text_of(applied.json()["count"]), "2") << applied.body;
  figures("400.00", "160.00");
}

// An invoice of last year that another package carried into this year's opening (period 0 of an
// opening journal, with its customer and reference) is an open item on the list, in its summary
// and to the matcher; a firm that brought both years across has the invoice's own line of last
// year, and the opening that carried it forward does not count it a second time.
TEST_F(DebtorRoads, AnInvoiceCarriedInByAnOpeningIsOpenOnceAndMatched) {
  set_setting("firm", "debtor_account_pattern", "1100");
  const FileBooking opening{"BEGIN", "O", "0-1", 0, "2026-01-01",
                            {{"1100", "300.00", "Debit", "K1", "F-2025-99"}, {"0900", "300.00", "Credit"}}};
  import_file("firm", audit_file(2026, {opening}));
  expect_open_once("firm", "1100");

  // Both years from the other package, the invoice on the default debtors account 1300.
  const FileBooking sale{"VERK", "S", "25-17", 11, "2025-11-20",
                         {{"1300", "300.00", "Debit", "K1", "F-2025-99"}, {"8000", "300.00", "Credit"}}};
  import_file("demo", audit_file(2025, {sale}));
  FileBooking carried = opening;
  carried.lines[0].account = "1300";
  import_file("demo", audit_file(2026, {carried}));
  expect_open_once("demo", "1300");
  // An opening line without a relation is no open item, whatever reference it carries.
  const FileBooking plain{"BEGIN", "O", "0-2", 0, "2026-01-01",
                          {{"1300", "45.00", "Debit", "", "F-2025-98"}, {"0900", "45.00", "Credit"}}};
  import_file("demo", audit_file(2026, {plain}));
  EXPECT_EQ(open_items_of(get("/api/v1/bank/open-items?company_id=demo")),
            std::vector<std::string>{"1300 K1 F-2025-99 300.00"});
}

// A firm that keeps its own books and closed last year: the invoice is open once, by its own line
// of last year (the close carries the account's balance, without customers or invoices), and the
// receipt that names it is matched to it.
TEST_F(DebtorRoads, AnInvoiceOfAYearTheFirmClosedItselfIsOpenOnce) {
  EXPECT_TRUE(storage::create_fiscal_periods(server.pool(), "firm", 2025).has_value());
  exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
       "('firm', '1100', 'Debiteuren', 'Balance'), ('firm', '8000', 'Omzet', 'ProfitLoss'), "
       "('firm', '99997', 'Eigen vermogen', 'Balance'), ('firm', '99998', 'Resultaat', 'Balance')");
  exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('firm', 'VERK', 'Verkoop', 'Sales')");
  exec("INSERT INTO relations (company_id, id, name) VALUES ('firm', 'K1', 'Klant Jansen BV')");
  set_setting("firm", "debtor_account_pattern", "1100");
  book("firm", "VERK", "2025-11-20", {{"1100", "300.00", "Debit", "K1", "F-2025-99"}, {"8000", "300.00", "Credit"}});
  auto closed = admin.post_json("/api/v1/yearend/2025/close?company_id=firm", Json::object());
  ASSERT_EQ(closed.status, 200) << closed.body;
  ASSERT_EQ(closed.json()["opening_balance_generated"], Json(true)) << closed.body;
  expect_open_once("firm", "1100");
}


}  // namespace
