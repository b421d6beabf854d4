// A new company's first year end, as a user gets there: a built-in chart, the year's periods, a
// sale and an expense through the booking route, the close, and what the next year opens with.
#include "currencies/routes.hpp"
#include "ledger/coa_routes.hpp"
#include "yearend/fixture.hpp"

namespace yearend_test {
namespace {

// Runs two user journeys against the test server as a new company with one admin: the road to a
// first year-end close, and a currency revaluation that first lacks its accounts. Routes are
// layered: the mount callback of the year-end options runs first, then the chart-template and
// currency routes are added. GoogleTest builds the fixture anew for each test, so both tests start
// by applying a chart and creating the periods of 2025. They act over HTTP and check the outcome
// through replies and SQL on the stored rows.
ApiServer::Options journey_options() {
  ApiServer::Options options = yearend_options();
  auto rest = options.mount;
  options.mount = [rest](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    rest(routes, state);
    routes.nest("/api/v1/coa-templates", ledger::coa_templates_router(state));
    routes.nest("/api/v1/currency", currencies::currency_router(state));
  };
  return options;
}

class NewUser : public reports_test::ReportsApi {
 protected:
  NewUser() : ReportsApi(journey_options()) {
    // The company is added before the user whose access names it, and the user before the session
    // that needs its id. From here on the client sends that session with its requests.
    server.add_company("klant");
    const auto owner = server.add_user({"eigenaar", {{"klant", "Admin"}}, {"klant"}});
    client.set_default_header("x-session-id", server.add_session(owner));
  }
  // Runs after the test body even when an ASSERT ended it early, so a journey that stops halfway
  // must still leave balanced books.
  void TearDown() override { EXPECT_TRUE(testing_support::books_balance(server.pool(), "klant")); }
};

TEST_F(NewUser, ChartPeriodsBookingsThenTheFirstClose) {
  auto applied = client.post_json("/api/v1/coa-templates/apply?company_id=klant",
                                  Json::object({{"company_id", "klant"}, {"template_id", "algemeen"}}));
  ASSERT_EQ(applied.status, 200) << applied.body;
  ASSERT_EQ(client.post_json("/api/v1/periods?company_id=klant&year=2025", Json::object({})).status, 200);
  // The sale debits 1210.00 against 1000.00 revenue and 210.00 VAT; the expense moves 250.00 from
  // 11000 to 40000.
  for (const auto& b : {Booking{"2025-03-10", 3, "VERKOOP", {{"13000", "1210.00", "Debit"}, {"80000", "1000.00", "Credit"}, {"15010", "210.00", "Credit"}}},
                        Booking{"2025-09-01", 9, "INKOOP", {{"40000", "250.00", "Debit"}, {"11000", "250.00", "Credit"}}}}) {
    auto booked = client.post_json("/api/v1/journals/book?company_id=klant&force=true", reports_test::booking_body(b, "klant"));
    ASSERT_EQ(booked.status, 200) << booked.body;
  }

  auto closed = client.post_json("/api/v1/yearend/2025/close?company_id=klant", Json::object({}));
  ASSERT_EQ(closed.status, 200) << closed.body;
  EXPECT_EQ(closed.json()["status"], Json("closed"));
  // Only the profit and loss lines count: 1000.00 - 250.00. The 210.00 of VAT remains on the
  // balance sheet.
  EXPECT_EQ(closed.json()["net_result"], Json("750.00"));

  // Every balance-sheet account opens 2026 at its 2025 balance from the ledger; the result
  // account, moved only by the closing entry, opens at nothing.
  std::map<std::string, std::string> opening;
  (void)server.pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
    // Credits get a minus sign so that they can be compared with the ledger's signed balances:
    // 210.00 Credit on 15010 is kept as -210.00. The map holds one amount per account, so a second
    // line for an account would replace the first.
    auto q = TRY(c.prepare("SELECT tl.account_id, tl.debit_credit, tl.amount FROM transaction_lines tl JOIN transactions t "
                           "ON t.company_id = tl.company_id AND t.id = tl.transaction_id WHERE t.company_id = 'klant' "
                           "AND t.fiscal_year = 2026 AND t.description = 'Opening balance 2026'"));
    while (TRY(q.step())) opening[q.text_at(0)] = (q.text_at(1) == "Credit" ? "-" : "") + q.text_at(2);
    return {};
  });
  // Expected are 13000 at 1210.00, 15010 at -210.00, 11000 at -250.00 and 99997, which has to
  // carry -750.00 for the entry to add up to zero.
  EXPECT_EQ(opening.size(), 4u);
  for (const std::string account : {"13000", "15010", "11000", "99997", "99998"}) {
    auto balance = client.get("/api/v1/ledger/balance?company_id=klant&id=" + account + "&fiscal_year=2025");
    ASSERT_EQ(balance.status, 200) << balance.body;
    // The balance is compared as text, so sign and decimals must match exactly.
    const std::string ledger = *balance.json()["balance"].as_string();
    if (account == "99998") {
      EXPECT_EQ(ledger, "750.00");
      // Uses contains because operator[] would insert the account it looks for. In the other
      // branch that insertion does no harm: a missing account gives an empty text, which differs
      // from the ledger's balance and fails the check.
      EXPECT_FALSE(opening.contains(account));
    } else {
      EXPECT_EQ(opening[account], ledger) << account;
    }
  }
  auto status = client.get("/api/v1/yearend/status?company_id=klant");
  EXPECT_EQ(status.json()["years"][0]["is_closed"], Json(true)) << status.body;
  // The test itself created periods for 2025 alone, yet after the close the status must show a
  // following year with twelve open ones.
  EXPECT_EQ(status.json()["years"][1]["open_periods"], Json(12)) << status.body;
}

// The revaluation books its differences on the accounts its settings name, which no built-in
// chart holds: the preview says so beforehand, the apply refuses naming the setting and stores
// nothing, and once the accounts are added it books the difference once.
TEST_F(NewUser, RevaluationOnABuiltInChartNamesTheSettingsItsAccountsComeFrom) {
  auto applied = client.post_json("/api/v1/coa-templates/apply?company_id=klant",
                                  Json::object({{"company_id", "klant"}, {"template_id", "algemeen"}}));
  ASSERT_EQ(applied.status, 200) << applied.body;
  ASSERT_EQ(client.post_json("/api/v1/periods?company_id=klant&year=2025", Json::object({})).status, 200);
  exec("INSERT INTO relations (company_id, id, name) VALUES ('klant', 'K1', 'Customer Inc')");
  // Two invoices in dollars booked at 0.90: one gains at 0.95, the other (a credit note) loses.
  for (const auto& [invoice, side] : {std::pair{"F-1", "Debit"}, std::pair{"C-1", "Credit"}}) {
    // The revenue line takes the opposite side, so each booking balances. The side is a plain
    // character pointer, hence the std::string around it: a bare == would compare addresses.
    const std::string other = std::string(side) == "Debit" ? "Credit" : "Debit";
    Json sale = reports_test::booking_body(
        {"2025-02-10", 2, "VERKOOP", {{"13000", "1000.00", side, "K1", invoice}, {"80000", "1000.00", other}}, "USD"},
        "klant");
    // At 0.90 each invoice of 1000.00 dollars stands at 900.00 euros; at 0.95 it is worth 950.00,
    // a difference of 50.00.
    sale.set("exchange_rate", "0.90");
    auto booked = client.post_json("/api/v1/journals/book?company_id=klant&force=true", sale);
    ASSERT_EQ(booked.status, 200) << booked.body;
  }
  // Dated on the last day of period 3, the period the revaluation query asks for.
  exec("INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES ('USD', 'EUR', '0.95', '2025-03-31')");
  const std::string query = "?company_id=klant&year=2025&period=3";
  const std::string bookings = "SELECT COUNT(*) FROM transactions WHERE company_id = 'klant'";
  const std::int64_t before = server.db().count(bookings);

  auto preview = client.get("/api/v1/currency/revalue/preview" + query);
  ASSERT_EQ(preview.status, 200) << preview.body;
  // Both invoices count, although their dollar amounts cancel out on account 13000: differences
  // are taken per invoice and not on the account's total.
  EXPECT_EQ(preview.json()["count"], Json(2));
  EXPECT_EQ(preview.json()["missing_accounts"].dump(),
            R"([{"setting":"fx_gain_account","account_id":"80090"},{"setting":"fx_loss_account","account_id":"40090"}])");
  auto refused = client.post_json("/api/v1/currency/revalue/apply" + query, Json::object({}));
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.json()["error_key"], Json("error.settings.account_missing"));
  // With both accounts missing, the refusal names the gain setting; the loss setting has its turn
  // below, once 80090 exists.
  EXPECT_EQ(refused.json()["error_params"].dump(), R"({"setting":"fx_gain_account","account_id":"80090"})");
  EXPECT_EQ(server.db().count(bookings), before);

  // The gain account added, the loss account is still missing; then a setting names one the
  // chart holds.
  auto added = client.post_json("/api/v1/ledger?company_id=klant",
                                Json::object({{"company_id", "klant"}, {"id", "80090"}, {"description", "Koerswinst"},
                                              {"account_type", "ProfitLoss"}}));
  ASSERT_EQ(added.status, 200) << added.body;
  auto still = client.get("/api/v1/currency/revalue/preview" + query);
  EXPECT_EQ(still.json()["missing_accounts"].dump(), R"([{"setting":"fx_loss_account","account_id":"40090"}])");
  auto loss_refused = client.post_json("/api/v1/currency/revalue/apply" + query, Json::object({}));
  EXPECT_EQ(loss_refused.json()["error_params"].dump(), R"({"setting":"fx_loss_account","account_id":"40090"})");
  exec("INSERT INTO settings (company_id, key, value) VALUES ('klant', 'fx_loss_account', '49000')");
  // Guards the premise of this step: the setting only helps if the applied chart really holds
  // 49000.
  ASSERT_EQ(server.db().count("SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'klant' AND id = '49000'"), 1);
  EXPECT_EQ(client.get("/api/v1/currency/revalue/preview" + query).json()["missing_accounts"].dump(), "[]");

  auto posted = client.post_json("/api/v1/currency/revalue/apply" + query, Json::object({}));
  ASSERT_EQ(posted.status, 200) << posted.body;
  // Gain and loss are reported separately; netted, they would be zero and nothing would seem to
  // have happened.
  EXPECT_EQ(posted.json()["total_gain"], Json("50.00"));
  EXPECT_EQ(posted.json()["total_loss"], Json("50.00"));
  // One transaction carries both differences.
  EXPECT_EQ(server.db().count(bookings), before + 1);
  // The two matches are the 50.00 credited to the gain account and the 50.00 debited to 49000,
  // which shows that the setting replaced 40090.
  EXPECT_EQ(server.db().count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'klant' AND "
                              "((account_id = '80090' AND debit_credit = 'Credit') OR (account_id = '49000' AND "
                              "debit_credit = 'Debit')) AND amount = '50.00'"),
            2);
  // Repeating the same period must find the invoices already at 0.95 and add no booking.
  auto again = client.post_json("/api/v1/currency/revalue/apply" + query, Json::object({}));
  EXPECT_EQ(again.body, R"({"status":"no_adjustments","count":0})");
  EXPECT_EQ(server.db().count(bookings), before + 1);
}

}  // namespace
}  // namespace yearend_test
