// The whole route table over the real server, with company "acme" set up for every road a booking
// can take into the books: a chart holding the accounts each road books on by default, the
// journals, periods of 2026, an administrator and (unless the installation runs single-user) a
// bookkeeper who is also a member of the custom group "Controller". The clock stands at 15 June
// 2026.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "app/routes.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "fixtures/api_server.hpp"
#include "fixtures/whole_table.hpp"
#include "storage/fiscal_periods.hpp"
#include "support/books_invariant.hpp"

namespace roads_test {

using core::Json;
using testing_support::ApiServer;
using testing_support::rows_of;
using testing_support::whole_table;
using testing_support::HttpClient;
using testing_support::HttpResponse;


inline core::Timestamp at(const std::string& date) {
  return *core::Timestamp::from_utc(*core::Date::parse(date), 10, 0, 0);
}

struct Line {
  std::string account;
  std::string amount;
  std::string side;  // "Debit" or "Credit"
  std::string relation = {};
  std::string invoice = {};
};

// A journal booking of acme on `date` in the MEMO journal.
inline Json booking(const std::string& date, const std::vector<Line>& lines) {
  Json items = Json::array();
  std::int64_t nr = 0;
  for (const auto& line : lines) {
    Json item = Json::object({{"line_nr", ++nr},
                              {"account_id", line.account},
                              {"effective_date", date},
                              {"description", "regel"},
                              {"amount", line.amount},
                              {"debit_credit", line.side}});
    if (!line.relation.empty()) item.set("relation_id", line.relation);
    if (!line.invoice.empty()) item.set("invoice_ref", line.invoice);
    items.push(std::move(item));
  }
  return Json::object({{"company_id", "acme"},
                       {"id", 0},
                       {"journal_id", "MEMO"},
                       {"description", "Boeking"},
                       {"period_number", std::stoi(date.substr(5, 2))},
                       {"fiscal_year", std::stoi(date.substr(0, 4))},
                       {"date", date},
                       {"lines", std::move(items)}});
}

// An audit file of 2026 with the given ledger accounts (id, description, "B" or "P") and one
// booking of `amount` debiting `debit_account` and crediting `credit_account`.
inline std::string audit_file(const std::vector<std::tuple<std::string, std::string, std::string>>& accounts,
                              const std::string& debit_account, const std::string& credit_account,
                              const std::string& amount) {
  std::string ledger;
  for (const auto& [id, description, type] : accounts) {
    ledger += "<ledgerAccount><accID>" + id + "</accID><accDesc>" + description + "</accDesc><accTp>" + type +
              "</accTp></ledgerAccount>";
  }
  const auto line = [&](int nr, const std::string& account, const char* side) {
    return "<trLine><nr>" + std::to_string(nr) + "</nr><accID>" + account +
           "</accID><docRef/><effDate>2026-05-04</effDate><amnt>" + amount + "</amnt><amntTp>" + side +
           "</amntTp></trLine>";
  };
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><auditfile xmlns=\"http://www.auditfiles.nl/XAF/3.2\"><header>"
         "<fiscalYear>2026</fiscalYear><startDate>2026-01-01</startDate><endDate>2026-12-31</endDate><curCode>EUR"
         "</curCode><dateCreated>2026-06-01</dateCreated></header><company><companyName>Acme</companyName>"
         "<taxRegistrationCountry>NL</taxRegistrationCountry><taxRegIdent/><generalLedger>" +
         ledger +
         "</generalLedger><transactions><linesCount>2</linesCount><totalDebit>" + amount + "</totalDebit><totalCredit>" +
         amount +
         "</totalCredit><journal><jrnID>IMP</jrnID><desc>Import</desc><jrnTp>M</jrnTp><transaction><nr>X-1</nr>"
         "<periodNumber>5</periodNumber><trDt>2026-05-04</trDt>" +
         line(1, debit_account, "D") + line(2, credit_account, "C") +
         "</transaction></journal></transactions></company></auditfile>";
}

class BookingRoads : public ::testing::Test {
 protected:
  explicit BookingRoads(bool single_user = false)
      : clock(at("2026-06-15")), server(whole_table(single_user)) {
    core::set_default_clock(&clock);
    server.add_company("acme");
    server.db().exec("INSERT INTO groups (id, company_id, name) VALUES ('grp_controller', 'acme', 'Controller')");
    // A single-user installation has its administrator only.
    admin_id = server.add_user({"beheerder", {{"default", "Admin"}, {"acme", "Admin"}}, {"acme"}});
    admin.set_default_header("x-session-id", server.add_session(admin_id));
    if (!single_user) {
      bookkeeper_id = server.add_user({"boekhouder", {{"acme", "Boekhouder"}, {"acme", "Controller"}}, {"acme"}});
      bookkeeper.set_default_header("x-session-id", server.add_session(bookkeeper_id));
    }
    // Every account a road below books on by its defaults, and the accounts the tests name.
    std::string accounts;
    for (const auto& [id, type] : std::vector<std::pair<std::string, std::string>>{
             {"00400", "Balance"},    {"0500", "Balance"},     {"0600", "Balance"},     {"1100", "Balance"},
             {"1300", "Balance"},     {"3000", "Balance"},     {"15030", "Balance"},    {"30000", "Balance"},
             {"99997", "Balance"},    {"99998", "Balance"},    {"4000", "ProfitLoss"},  {"7000", "ProfitLoss"},
             {"8000", "ProfitLoss"},  {"30100", "ProfitLoss"}, {"40090", "ProfitLoss"}, {"44400", "ProfitLoss"},
             {"80000", "ProfitLoss"}, {"80090", "ProfitLoss"}}) {
      accounts += std::string(accounts.empty() ? "" : ", ") + "('acme', '" + id + "', 'Rekening " + id + "', '" +
                  type + "')";
    }
    server.db().exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES " + accounts);
    server.db().exec(
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('acme', 'MEMO', 'Memoriaal', "
        "'Memorial'), ('acme', 'BANK', 'Bank', 'Bank'), ('acme', 'INKOOP', 'Inkoop', 'Purchase'), ('acme', "
        "'VERKOOP', 'Verkoop', 'Sales'), ('acme', 'BEGIN', 'Opening', 'Opening')");
    server.db().exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'K1', 'Klant BV')");
    EXPECT_TRUE(storage::create_fiscal_periods(server.pool(), "acme", 2026).has_value());
  }
  ~BookingRoads() override { core::set_default_clock(nullptr); }

  void TearDown() override { EXPECT_TRUE(testing_support::books_balance(server.pool(), "acme")); }

  std::int64_t count(const std::string& sql) { return server.db().count(sql); }
  void exec(const std::string& sql) { server.db().exec(sql); }
  std::int64_t last_booking() { return count("SELECT COALESCE(MAX(id), 0) FROM transactions WHERE company_id = 'acme'"); }

  // The rule of these tests: any debit over 100 waits for group Controller.
  void add_hard_rule() {
    auto created = admin.post_json("/api/v1/approvals/rules/create?company_id=acme",
                                   Json::object({{"name", "Grote posten"},
                                                 {"trigger", Json::object({{"type", "amount_over"},
                                                                           {"amount", "100"},
                                                                           {"side", "debit"}})},
                                                 {"approver_group_id", "grp_controller"},
                                                 {"mode", "hard"}}));
    ASSERT_EQ(created.status, 200) << created.body;
  }

  HttpResponse book(HttpClient& who, const Json& body) {
    return who.post_json("/api/v1/journals/book?company_id=acme&force=true", body);
  }
  // A template of 900.00 rent in `journal`, its debit line on `relation` when one is given.
  HttpResponse save_template(const std::string& id, const std::string& debit_account, bool recurring,
                             const std::string& journal = "MEMO", const std::string& relation = "") {
    Json debit = Json::object(
        {{"account_id", debit_account}, {"description", "Huur"}, {"amount", "900.00"}, {"debit_credit", "Debit"}});
    if (!relation.empty()) debit.set("relation_id", relation);
    Json body = Json::object(
        {{"id", id},
         {"company_id", "acme"},
         {"name", "Huur"},
         {"journal_id", journal},
         {"lines", Json::array({std::move(debit), Json::object({{"account_id", "1100"},
                                                                {"description", "Bank"},
                                                                {"amount", "900.00"},
                                                                {"debit_credit", "Credit"}})})}});
    if (recurring) {
      body.set("is_recurring", true);
      body.set("recurrence_interval", "monthly");
      body.set("next_run_date", "2026-06-15");
    }
    return bookkeeper.post_json("/api/v1/templates?company_id=acme", body);
  }
  std::string add_margin_good() {
    auto good = bookkeeper.post_json("/api/v1/margin/goods?company_id=acme",
                                     Json::object({{"company_id", "acme"},
                                                   {"description", "Kast"},
                                                   {"purchase_date", "2026-05-02"},
                                                   {"purchase_price", "400.00"}}));
    EXPECT_EQ(good.status, 200) << good.body;
    const Json reply = good.json();
    return reply["id"].as_string() ? *reply["id"].as_string() : std::string();
  }
  std::string add_stakeholder() {
    auto partner = bookkeeper.post_json(
        "/api/v1/annual-report/stakeholders?company_id=acme",
        Json::object({{"company_id", "acme"}, {"name", "Jan"}, {"capital_account_id", "0500"}}));
    EXPECT_EQ(partner.status, 200) << partner.body;
    const Json reply = partner.json();
    return reply["id"].as_string() ? *reply["id"].as_string() : std::string();
  }
  void add_fixed_asset(const std::string& expense_account) {
    Json asset = Json::object({{"company_id", "acme"},
                               {"description", "Bus"},
                               {"purchase_date", "2026-01-01"},
                               {"purchase_price", "5000"}});
    if (!expense_account.empty()) asset.set("expense_account_id", expense_account);
    auto added = bookkeeper.post_json("/api/v1/annual-report/fixed-assets?company_id=acme", asset);
    ASSERT_EQ(added.status, 200) << added.body;
  }
  // A draft of a payment integration waiting for review, suggesting `account` against the bank.
  void add_draft(const std::string& id, const std::string& account) {
    exec("INSERT OR IGNORE INTO integrations (id, company_id, provider, name, credentials_encrypted, sync_journal_id, "
         "created_at, updated_at) VALUES ('int-1', 'acme', 'mollie', 'Mollie', x'00', 'BANK', '2026-06-01', "
         "'2026-06-01')");
    exec("INSERT INTO integration_events (id, integration_id, company_id, provider, external_id, event_type, "
         "payload_json, processed_at, match_status, suggested_lines_json) VALUES ('" +
         id + "', 'int-1', 'acme', 'mollie', '" + id +
         "', 'payment.paid', '{}', '2026-06-10', 'pending_review', '{\"date\":\"2026-06-10\",\"description\":"
         "\"Betaling\",\"lines\":[{\"account_id\":\"1100\",\"debit\":\"0\",\"credit\":\"500.00\",\"description\":"
         "\"Bank\"},{\"account_id\":\"" +
         account + "\",\"debit\":\"500.00\",\"credit\":\"0\",\"description\":\"Kosten\"}],\"issues\":[]}')");
  }
  // The roads that book through the margin register, the annual report and the drafts.
  HttpResponse buy_margin_good_booked(const std::string& price, const std::string& payment_account) {
    return bookkeeper.post_json("/api/v1/margin/goods?company_id=acme",
                                Json::object({{"company_id", "acme"},
                                              {"description", "Stoel"},
                                              {"purchase_date", "2026-06-07"},
                                              {"purchase_price", price},
                                              {"auto_book", true},
                                              {"payment_account", payment_account}}));
  }
  HttpResponse sell_margin_good(const std::string& good, const std::string& payment_account) {
    return bookkeeper.post_json("/api/v1/margin/goods/sell?company_id=acme",
                                Json::object({{"company_id", "acme"},
                                              {"good_id", good},
                                              {"sale_date", "2026-06-08"},
                                              {"sale_price", "600.00"},
                                              {"payment_account", payment_account}}));
  }
  HttpResponse post_depreciation() {
    return bookkeeper.post_json("/api/v1/annual-report/fixed-assets/post-depreciation?company_id=acme&year=2026",
                                Json::object({}));
  }
  HttpResponse book_capital_correction(const std::string& partner, const std::string& offset_account) {
    return bookkeeper.post_json("/api/v1/annual-report/capital-mutations/book-correction?company_id=acme",
                                Json::object({{"company_id", "acme"},
                                              {"fiscal_year", 2026},
                                              {"stakeholder_id", partner},
                                              {"target_opening_balance", "500.00"},
                                              {"offset_account_id", offset_account}}));
  }
  HttpResponse book_stock_correction(const std::string& cost_account) {
    return bookkeeper.post_json("/api/v1/annual-report/capital-mutations/book-voorraadmutation?company_id=acme",
                                Json::object({{"company_id", "acme"},
                                              {"fiscal_year", 2026},
                                              {"voorraad_account_id", "3000"},
                                              {"kostprijs_account_id", cost_account},
                                              {"mutation_amount", "500"},
                                              {"period_number", 6}}));
  }
  HttpResponse confirm_draft(const std::string& id) {
    return bookkeeper.post_json("/api/v1/integrations/drafts/confirm?company_id=acme&id=" + id, Json::object({}));
  }
  // A sale of 1000.00 USD at 0.90 with a rate of 1.05 at the end of June: a revaluation gain of 150.00.
  void add_foreign_invoice(HttpClient& who) {
    Json sale =
        booking("2026-02-10", {{"1300", "1000.00", "Debit", "K1", "F-2026-7"}, {"8000", "1000.00", "Credit"}});
    sale.set("currency", "USD");
    sale.set("exchange_rate", "0.90");
    auto booked = book(who, sale);
    ASSERT_EQ(booked.status, 200) << booked.body;
    exec("INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES ('USD', 'EUR', '1.05', "
         "'2026-06-30')");
  }
  HttpResponse upload_audit_file(const std::string& xml) {
    const std::string boundary = "RoadsBoundary7";
    const std::string body = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audit.xaf\"\r\n"
                             "Content-Type: application/xml\r\n\r\n" +
                             xml + "\r\n--" + boundary + "--\r\n";
    return admin.post("/api/v1/xaf/import?company_id=acme", body,
                      {{"content-type", "multipart/form-data; boundary=" + boundary}});
  }

  core::ManualClock clock;
  ApiServer server;
  HttpClient bookkeeper{server.client()};
  HttpClient admin{server.client()};
  std::string bookkeeper_id;
  std::string admin_id;
};

}  // namespace roads_test
