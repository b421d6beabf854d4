// Mollie against a loopback fake in Mollie's documented shapes (Bearer key, "_embedded" lists
// newest first, "_links.next.href" paging), over the real server and database file: key rules,
// the creation-time cursor, payment matching, payouts tied to bank lines and their confirmation.
#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "integrations/fixture.hpp"
#include "integrations/providers/commerce.hpp"
#include "integrations/providers/payments.hpp"
#include "bank/testdata.hpp"

namespace integrations_test {
namespace {

class Mollie : public IntegrationsApi {
 protected:
  Mollie() {
    integrations::installed_registry()->register_provider(integrations::providers::make_mollie_provider());
    exec("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
         "('acme', '4310', 'Kosten Mollie', 'ProfitLoss')");
    script_settlements(Json::array());
  }

  std::string mollie(Json config = Json::object(), bool sandbox = false, const std::string& key = "live_abc") {
    config.set("mock_base_url", fake.url());
    auto reply = post("/api/v1/integrations?company_id=acme",
                      Json::object({{"provider", "mollie"},
                                    {"name", "Mollie " + std::to_string(++created_)},
                                    {"sandbox", sandbox},
                                    {"credentials", Json::object({{"api_key", key}})},
                                    {"config", config},
                                    {"sync_journal_id", "BANK"}}));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json()["id"].as_string() ? *reply.json()["id"].as_string() : std::string();
  }
  static Json booking_config() {
    return Json::object({{"bank_mollie_account_id", "1150"},
                         {"bank_account_id", "1100"},
                         {"default_revenue_account_id", "8000"},
                         {"fee_account_id", "4310"}});
  }
  static Json payment(const std::string& id, const std::string& status, const std::string& amount,
                      const std::string& created, Json extra = Json::object()) {
    Json item = Json::object({{"resource", "payment"},
                              {"id", id},
                              {"status", status},
                              {"amount", Json::object({{"value", amount}, {"currency", "EUR"}})},
                              {"description", "Bestelling " + id},
                              {"createdAt", created}});
    if (status == "paid") item.set("paidAt", created);
    for (const auto& [key, value] : *extra.as_object()) item.set(key, value);
    return item;
  }
  // One page of a list; `next_from` adds Mollie's next link.
  std::string page(const std::string& list, Json items, const std::string& next_from = "") {
    Json links = Json::object({{"self", Json::object({{"href", fake.url() + "/" + list + "?limit=250"}})}});
    links.set("next", next_from.empty() ? Json()
                                        : Json::object({{"href", fake.url() + "/" + list + "?from=" + next_from +
                                                                     "&limit=250"}}));
    return Json::object({{"count", items.size()},
                         {"_embedded", Json::object({{list, items}})},
                         {"_links", links}})
        .dump();
  }
  void script_payments(Json items) { fake.script("/payments", {200, {}, page("payments", std::move(items)), {}}); }
  void script_settlements(Json items) {
    fake.script("/settlements", {200, {}, page("settlements", std::move(items)), {}});
  }
  HttpResponse sync(const std::string& id) { return post("/api/v1/integrations/sync?company_id=acme&id=" + id); }
  Json event(const std::string& external_id, const std::string& type) {
    Json out;
    (void)server.pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
      auto row = c.prepare("SELECT match_confidence, match_reasons_json, suggested_lines_json, matched_invoice_id, "
                           "matched_relation_id, match_status, id FROM integration_events WHERE external_id = ?1 AND "
                           "event_type = ?2");
      row->bind_all(external_id, type);
      if (!*row->step()) return {};
      auto text = [&](int i) { return row->is_null_at(i) ? Json() : Json(row->text_at(i)); };
      out = Json::object({{"confidence", text(0)}, {"reasons", text(1)}, {"draft", text(2)}, {"invoice", text(3)},
                          {"relation", text(4)}, {"status", text(5)}, {"id", text(6)}});
      return {};
    });
    return out;
  }
  // A balanced sales booking: debit 1300 (the relation's receivable), credit 8000.
  void book(int id, const std::string& date, const std::string& amount, const std::string& relation = "",
            const std::string& doc_ref = "") {
    const std::string rel = relation.empty() ? "NULL" : "'" + relation + "'";
    const std::string doc = doc_ref.empty() ? "NULL" : "'" + doc_ref + "'";
    testing_support::exec_on_books(
        server.pool(), "acme",
        fmt::format("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                    "date) VALUES ('acme', {0}, 'BANK', 'Factuur', 1, 2024, '{1}'); "
                    "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                    "description, amount, debit_credit, relation_id, doc_ref) VALUES "
                    "('acme', {0}, 1, '1300', '{1}', 'x', '{2}', 'Debit', {3}, {4}), "
                    "('acme', {0}, 2, '8000', '{1}', 'x', '{2}', 'Credit', NULL, NULL)",
                    id, date, amount, rel, doc));
  }
  int created_ = 0;
  std::int64_t bank_line(const std::string& description, const std::string& amount, const std::string& company = "acme") {
    exec(fmt::format("INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, description, "
                     "dedup_hash) VALUES ('{}', '2024-06-03', '{}', 'Credit', '{}', '{}')",
                     company, amount, description, description + amount + company));
    return count("SELECT MAX(id) FROM bank_staging_lines");
  }
};

TEST_F(Mollie, KeysAreCheckedBeforeAnyRequestAndARefusedKeyIsInvalidCredentials) {
  const std::string sandboxed = mollie(Json::object(), true, "live_abc");
  auto refused = post("/api/v1/integrations/test?company_id=acme&id=" + sandboxed);
  EXPECT_EQ(error_key(refused), "error.integrations.config");
  EXPECT_EQ(error_key(sync(sandboxed)), "error.integrations.config");
  const std::string short_key = mollie(Json::object(), false, "live");
  EXPECT_EQ(error_key(post("/api/v1/integrations/test?company_id=acme&id=" + short_key)),
            "error.integrations.invalid_credentials");
  const std::string test_key = mollie(Json::object(), false, "test_abc");
  EXPECT_EQ(error_key(post("/api/v1/integrations/test?company_id=acme&id=" + test_key)), "error.integrations.config");
  EXPECT_TRUE(fake.received().empty());

  const std::string id = mollie();
  fake.script("/methods", {401, {}, R"({"status":401,"title":"Unauthorized Request"})", {}});
  auto rejected = post("/api/v1/integrations/test?company_id=acme&id=" + id);
  EXPECT_EQ(rejected.status, 400);
  EXPECT_EQ(error_key(rejected), "error.integrations.invalid_credentials");
  fake.script("/methods", {200, {}, R"({"count":0,"_embedded":{"methods":[]}})", {}});
  EXPECT_EQ(post("/api/v1/integrations/test?company_id=acme&id=" + id).status, 200);
  const auto received = fake.received();
  ASSERT_EQ(received.size(), 2U);
  EXPECT_EQ(received[1].target, "/methods");
  EXPECT_NE(received[1].head.find("Authorization: Bearer live_abc"), std::string::npos);
}

TEST_F(Mollie, ASecondSyncStoresTheNewAndTheNewlyPaidPaymentsAndSkipsTheRest) {
  const std::string id = mollie(booking_config());
  // Two pages, newest first; the oldest payment is a month older than the rest.
  fake.script("/payments?limit=250",
              {200, {}, page("payments", Json::array({payment("tr_3", "open", "30.00", "2024-05-10T09:00:00+00:00"),
                                                      payment("tr_2", "paid", "20.00", "2024-05-09T09:00:00+00:00")}),
                             "tr_1"),
               {}});
  fake.script("/payments?limit=250&from=tr_1",
              {200, {}, page("payments", Json::array({payment("tr_1", "paid", "10.00", "2024-05-08T09:00:00+00:00"),
                                                      payment("tr_0", "paid", "5.00", "2024-04-01T09:00:00+00:00")})),
               {}});
  auto first = sync(id);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["events_processed"], Json(4));
  EXPECT_EQ(first.json()["new_cursor"], Json("2024-05-10T09:00:00+00:00"));
  EXPECT_TRUE(event("tr_3", "payment.open")["draft"].is_null());
  EXPECT_EQ(event("tr_2", "payment.paid")["status"], Json("pending_review"));

  // The fake adds a newer payment and tr_3 is paid; the run stops at tr_0, more than a week older.
  fake.script("/payments?limit=250",
              {200, {}, page("payments", Json::array({payment("tr_4", "paid", "40.00", "2024-05-11T09:00:00+00:00"),
                                                      payment("tr_3", "paid", "30.00", "2024-05-10T09:00:00+00:00"),
                                                      payment("tr_2", "paid", "20.00", "2024-05-09T09:00:00+00:00")}),
                             "tr_1"),
               {}});
  auto second = sync(id);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(second.body, R"({"events_processed":2,"events_skipped":2,"new_cursor":"2024-05-11T09:00:00+00:00","note":null})");
  EXPECT_EQ(event("tr_3", "payment.paid")["status"], Json("pending_review"));
  const auto received = fake.received();
  std::vector<std::string> targets;
  for (const auto& r : received) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/payments?limit=250", "/payments?limit=250&from=tr_1",
                                               "/settlements?limit=250", "/payments?limit=250",
                                               "/payments?limit=250&from=tr_1", "/settlements?limit=250"}));
  for (const auto& r : received) EXPECT_NE(r.head.find("Authorization: Bearer live_abc"), std::string::npos);
  EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events"), 6);
}

TEST_F(Mollie, AnAuthorisedPaymentKeepsItsOneDraftWhenItIsLaterPaid) {
  const std::string id = mollie(booking_config());
  script_payments(Json::array({payment("tr_1", "authorized", "10.00", "2024-05-08T09:00:00+00:00"),
                               payment("tr_2", "authorized", "20.00", "2024-05-08T10:00:00+00:00")}));
  ASSERT_EQ(sync(id).status, 200);
  // The draft of tr_2 is rejected: once paid, tr_2 gets a draft again; tr_1 keeps its one.
  const std::string rejected = *event("tr_2", "payment.authorized")["id"].as_string();
  ASSERT_EQ(post("/api/v1/integrations/drafts/reject?company_id=acme&id=" + rejected).status, 200);
  script_payments(Json::array({payment("tr_1", "paid", "10.00", "2024-05-08T09:00:00+00:00"),
                               payment("tr_2", "paid", "20.00", "2024-05-08T10:00:00+00:00")}));
  ASSERT_EQ(sync(id).json()["events_processed"], Json(2));
  EXPECT_EQ(event("tr_1", "payment.authorized")["status"], Json("pending_review"));
  EXPECT_TRUE(event("tr_1", "payment.paid")["status"].is_null());
  EXPECT_EQ(event("tr_2", "payment.paid")["status"], Json("pending_review"));
  EXPECT_FALSE(event("tr_2", "payment.paid")["draft"].is_null());
}

TEST_F(Mollie, PaymentsMatchOnMetadataInvoiceNumberOrAmountAndDate) {
  exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'REL1', 'Jansen')");
  book(42, "2024-03-01", "99.00", "REL1");
  book(43, "2024-05-15", "12.50");
  book(44, "2024-05-16", "17.25");
  book(45, "2024-02-01", "60.00", "", "INV-2024-001");
  const std::string id = mollie(booking_config());
  Json usd = payment("tr_usd", "paid", "12.50", "2024-05-01T10:22:31+00:00");
  usd.set("amount", Json::object({{"value", "12.50"}, {"currency", "USD"}}));
  script_payments(Json::array(
      {payment("tr_meta", "paid", "99.00", "2024-03-02T08:00:00+00:00",
               Json::object({{"metadata", Json::object({{"invoice_id", "42"}})}})),
       payment("tr_ref", "paid", "60.00", "2023-01-01T08:00:00+00:00",
               Json::object({{"description", "Factuur INV-2024-001"}})),
       payment("tr_date", "paid", "12.50", "2024-05-01T10:22:31+00:00"),
       payment("tr_late", "paid", "17.25", "2024-05-01T10:22:31+00:00"),
       payment("tr_cent", "paid", "12.504", "2024-05-01T10:22:31+00:00"), usd}));
  ASSERT_EQ(sync(id).status, 200);

  const Json meta = event("tr_meta", "payment.paid");
  EXPECT_EQ(meta["confidence"], Json("high"));
  EXPECT_EQ(meta["invoice"], Json("42"));
  EXPECT_EQ(meta["relation"], Json("REL1"));
  EXPECT_EQ(meta["reasons"], Json(R"([{"i18n_key":"match.reason.metadata_invoice_id","detail":"42"}])"));
  const Json draft = *Json::parse(*meta["draft"].as_string(), 1 << 20);
  ASSERT_EQ(draft["lines"].size(), 2U);
  EXPECT_EQ(draft["lines"][0]["account_id"], Json("1150"));
  EXPECT_EQ(draft["lines"][0]["debit"], Json("99.00"));
  EXPECT_EQ(draft["lines"][1]["account_id"], Json("1300"));
  EXPECT_EQ(draft["lines"][1]["credit"], Json("99.00"));
  EXPECT_EQ(draft["lines"][1]["matched_transaction_id"], Json("42"));
  EXPECT_EQ(draft["issues"], Json::array());

  EXPECT_EQ(event("tr_ref", "payment.paid")["invoice"], Json("45"));
  const Json dated = event("tr_date", "payment.paid");
  EXPECT_EQ(dated["confidence"], Json("medium"));
  EXPECT_EQ(dated["invoice"], Json("43"));
  EXPECT_EQ(dated["reasons"], Json(R"([{"i18n_key":"match.reason.amount_and_date","detail":null}])"));
  EXPECT_EQ(event("tr_late", "payment.paid")["confidence"], Json("none"));  // 15 days away
  EXPECT_EQ(event("tr_cent", "payment.paid")["invoice"], Json("43"));       // 12.504 lies within half a cent
  const Json foreign = event("tr_usd", "payment.paid");
  EXPECT_EQ(foreign["confidence"], Json("none"));
  EXPECT_NE(foreign["draft"].as_string()->find("integrations.draft.issue.currency_not_eur"), std::string::npos);
  EXPECT_EQ(error_key(post("/api/v1/integrations/drafts/confirm?company_id=acme&id=" + *foreign["id"].as_string())),
            "error.integrations.config");
}

TEST_F(Mollie, BookingsOfTheSameAmountAreCountedNotGuessedAndTheDateSortsThemOut) {
  exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'REL1', 'Jansen')");
  book(50, "2024-05-10", "33.00", "REL1");
  book(51, "2024-05-20", "33.00");
  book(52, "2024-05-11", "33.006");  // more than half a cent off: no candidate
  // One booking with two debit lines of the amount is one candidate.
  testing_support::exec_on_books(
      server.pool(), "acme",
      "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) VALUES "
      "('acme', 53, 'BANK', 'Factuur', 1, 2024, '2024-08-01'); "
      "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, description, "
      "amount, debit_credit) VALUES ('acme', 53, 1, '1300', '2024-08-01', 'x', '41.00', 'Debit'), "
      "('acme', 53, 2, '1300', '2024-08-01', 'x', '41.00', 'Debit'), "
      "('acme', 53, 3, '8000', '2024-08-01', 'x', '82.00', 'Credit')");
  const std::string id = mollie(booking_config());
  script_payments(Json::array({payment("tr_both", "paid", "33.00", "2024-05-12T08:00:00+00:00"),
                               payment("tr_later", "paid", "33.00", "2024-05-30T08:00:00+00:00"),
                               payment("tr_twice", "paid", "41.00", "2024-08-03T08:00:00+00:00")}));
  ASSERT_EQ(sync(id).status, 200);

  const Json both = event("tr_both", "payment.paid");
  EXPECT_EQ(both["confidence"], Json("low"));
  EXPECT_EQ(both["reasons"], Json(R"([{"i18n_key":"match.reason.multiple_amount_candidates","detail":"2"}])"));
  EXPECT_TRUE(both["invoice"].is_null());
  const Json later = event("tr_later", "payment.paid");  // 2024-05-10 lies 20 days back
  EXPECT_EQ(later["confidence"], Json("medium"));
  EXPECT_EQ(later["invoice"], Json("51"));
  EXPECT_EQ(event("tr_twice", "payment.paid")["invoice"], Json("53"));
}

// A chart from another package: debtors on 1100, "Transitoria actief" on 1300. A payment matched
// to an invoice, by its number, the metadata or its amount and date, credits the invoice's own
// debtors line, 1100, with its customer; confirmed, it settles the invoice, which is no longer
// open, and the other invoices stay open.
TEST_F(Mollie, APaymentMatchedToAnInvoiceCreditsTheInvoicesOwnDebtorsAccount) {
  exec("UPDATE ledger_accounts SET description = 'Debiteuren' WHERE company_id = 'acme' AND id = '1100'");
  exec("UPDATE ledger_accounts SET description = 'Transitoria actief' WHERE company_id = 'acme' AND id = '1300'");
  exec("INSERT INTO settings (company_id, key, value) VALUES ('acme', 'debtor_account_pattern', '1100')");
  exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'REL1', 'Jansen')");
  // A sales invoice whose revenue line carries the customer and the reference as well; in another
  // currency with the lines' amounts in euros; with the reference on the revenue line alone.
  auto invoice = [&](int id, const std::string& date, const std::string& amount, const std::string& reference,
                     const std::string& currency = "EUR", const std::string& base = "NULL",
                     bool on_debtors_line = true) {
    testing_support::exec_on_books(
        server.pool(), "acme",
        fmt::format("INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                    "date, currency) VALUES ('acme', {0}, 'BANK', 'Factuur', 1, 2024, '{1}', '{4}'); "
                    "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                    "description, amount, debit_credit, relation_id, invoice_ref, base_amount) VALUES "
                    "('acme', {0}, 1, '8000', '{1}', 'x', '{2}', 'Credit', 'REL1', '{3}', {5}), "
                    "('acme', {0}, 2, '1100', '{1}', 'x', '{2}', 'Debit', 'REL1', {6}, {5})",
                    id, date, amount, reference, currency, base, on_debtors_line ? "'" + reference + "'" : "NULL"));
  };
  invoice(60, "2024-03-01", "99.00", "F-2024-9");
  invoice(61, "2024-03-05", "45.00", "F-2024-10", "EUR", "NULL", false);
  invoice(62, "2024-05-15", "17.40", "F-2024-11");
  // 17.40 dollars are no 17.40 euros: the payment's amount finds the euro invoice alone.
  invoice(63, "2024-05-14", "17.40", "F-2024-12", "USD", "'15.00'");
  const std::string id = mollie(booking_config());
  script_payments(Json::array(
      {payment("tr_ref", "paid", "99.00", "2024-04-02T08:00:00+00:00",
               Json::object({{"description", "Factuur F-2024-9"}})),
       payment("tr_meta", "paid", "45.00", "2024-04-03T08:00:00+00:00",
               Json::object({{"metadata", Json::object({{"invoice_id", "61"}})}})),
       payment("tr_date", "paid", "17.40", "2024-05-16T08:00:00+00:00")}));
  ASSERT_EQ(sync(id).status, 200);
  for (const auto& [payment_id, booking] : std::vector<std::pair<std::string, std::string>>{
           {"tr_ref", "60"}, {"tr_meta", "61"}, {"tr_date", "62"}}) {
    SCOPED_TRACE(payment_id);
    const Json draft = *Json::parse(*event(payment_id, "payment.paid")["draft"].as_string(), 1 << 20);
    ASSERT_EQ(draft["lines"].size(), 2U);
    EXPECT_EQ(draft["lines"][1]["account_id"], Json("1100"));
    EXPECT_EQ(draft["lines"][1]["relation_id"], Json("REL1"));
    EXPECT_EQ(draft["lines"][1]["matched_transaction_id"], Json(booking));
  }

  auto open_invoices = [&] {
    auto reply = client.get("/api/v1/bank/open-items?company_id=acme");
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::vector<std::string> out;
    const Json items = reply.json()["items"];
    for (std::size_t i = 0; i < items.size(); ++i) {
      out.push_back(items[i]["account_id"].dump() + " " + items[i]["invoice_ref"].dump() + " " +
                    items[i]["open_amount"].dump());
    }
    return out;
  };
  EXPECT_EQ(open_invoices(),
            (std::vector<std::string>{R"("1100" "F-2024-11" "17.40")", R"("1100" "F-2024-12" "15.00")",
                                      R"("1100" "F-2024-9" "99.00")"}));
  auto confirmed = post("/api/v1/integrations/drafts/confirm?company_id=acme&id=" +
                        *event("tr_ref", "payment.paid")["id"].as_string());
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  const auto transaction = confirmed.json()["transaction_id"].as_int64().value_or(-1);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM transaction_lines WHERE transaction_id = {} AND account_id = "
                              "'1100' AND debit_credit = 'Credit' AND amount = '99.00' AND relation_id = 'REL1' AND "
                              "invoice_ref = 'F-2024-9' AND doc_ref = '60'",
                              transaction)),
            1);
  EXPECT_EQ(open_invoices(),
            (std::vector<std::string>{R"("1100" "F-2024-11" "17.40")", R"("1100" "F-2024-12" "15.00")"}));
}

TEST(InvoiceNumber, TheFirstQualifyingTokenOfADescription) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"Factuur 2024-0012", "2024-0012"},
      {"INV-2024-001", "INV-2024-001"},
      {"F2024001", "F2024001"},
      {"FA-99999", "FA-99999"},
      {"abc_123", "abc_123"},
      {"Order #12345", "12345"},
      {"Nr. 00042 en 77777", "00042"},
      {"Betaling 2024/05/01", "2024/05/01"},
      {"ABCDE123", "E123"},
      {"Factuur2024001", "uur2024001"},
      {"ref 12", std::nullopt},
      {"F-12", std::nullopt},
      {std::string(25, '7'), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(integrations::providers::extract_invoice_number(text), expected) << text;
  }
}

TEST_F(Mollie, APaidOutSettlementTiesToOneUnbookedBankLineAndBooksItOnConfirmation) {
  const std::string id = mollie(booking_config());
  script_payments(Json::array());
  const auto settlement = [](const std::string& sid, const std::string& reference, const std::string& status) {
    return Json::object({{"resource", "settlement"},
                         {"id", sid},
                         {"reference", reference},
                         {"status", status},
                         {"amount", Json::object({{"value", "150.00"}, {"currency", "EUR"}})},
                         {"createdAt", "2024-06-01T07:00:00+00:00"},
                         {"settledAt", "2024-06-02T07:00:00+00:00"}});
  };
  bank_line("MOLLIE PAYOUT 1234.5678.90", "150.005");  // half a cent off: no tie
  bank_line("MOLLIE PAYOUT 1234x5678.91", "150.00");    // "_" of a reference is no wildcard
  bank_line("MOLLIE PAYOUT 1234.5678.90", "150.00", "beta");
  const std::int64_t line = bank_line("mollie payout 1234.5678.90 stl", "150.004");
  script_settlements(Json::array({settlement("stl_1", "1234.5678.90", "paidout"),
                                  settlement("stl_2", "1234.5678.90", "paidout"),
                                  settlement("stl_3", "1234_5678.91", "paidout"),
                                  settlement("stl_4", "1234.5678.90", "open")}));
  ASSERT_EQ(sync(id).status, 200);
  const Json tied = event("stl_1", "settlement.paid");
  EXPECT_EQ(tied["status"], Json("pending_review"));
  EXPECT_EQ(tied["reasons"], Json(R"([{"i18n_key":"match.reason.settlement_bank_reference","detail":"1234.5678.90"}])"));
  EXPECT_EQ(count("SELECT bank_line_id FROM integration_events WHERE external_id = 'stl_1'"), line);
  EXPECT_EQ(event("stl_2", "settlement.paid")["status"], Json("settlement_pending_bank"));  // the line is taken
  EXPECT_EQ(event("stl_3", "settlement.paid")["status"], Json("settlement_pending_bank"));
  EXPECT_TRUE(event("stl_4", "settlement.open")["status"].is_null());

  auto confirmed = post("/api/v1/integrations/drafts/confirm?company_id=acme&id=" + *tied["id"].as_string());
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  const auto transaction = confirmed.json()["transaction_id"].as_int64().value_or(-1);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM bank_staging_lines WHERE id = {} AND status = 'booked' AND "
                              "booked_transaction_id = {}",
                              line, transaction)),
            1);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM transaction_lines WHERE transaction_id = {} AND "
                              "((account_id = '1100' AND debit_credit = 'Debit') OR (account_id = '1150' AND "
                              "debit_credit = 'Credit')) AND amount = '150.00'",
                              transaction)),
            2);

  // A line that names the reference only as its counterparty is no tie: the description counts.
  exec("INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, description, "
       "counterparty_name, dedup_hash) VALUES ('acme', '2024-06-03', '150.00', 'Credit', 'Uitbetaling', "
       "'Mollie 1234.5678.90', 'counterparty-only')");
  EXPECT_EQ(post("/api/v1/integrations/match-payouts?company_id=acme&id=" + id).body, R"({"matched":0})");

  // A new line arrives for the waiting settlement: the re-match ties it once.
  bank_line("Mollie 1234.5678.90 tweede", "150.00");
  auto matched = post("/api/v1/integrations/match-payouts?company_id=acme&id=" + id);
  EXPECT_EQ(matched.body, R"({"matched":1})");
  EXPECT_EQ(post("/api/v1/integrations/match-payouts?company_id=acme&id=" + id).body, R"({"matched":0})");
  EXPECT_EQ(event("stl_2", "settlement.paid")["status"], Json("pending_review"));
}

TEST_F(Mollie, AFailedRunHoldsTheKeyOnlyAndWritesNothing) {
  const std::string id = mollie(booking_config());
  struct Case {
    std::string name;
    ProviderFake::Script second_page;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"not json", {200, {}, "<html>gateway</html>", {}}, "error.integrations.provider"},
      {"server error", {500, {}, R"({"status":500})", {}}, "error.integrations.provider"},
      {"unauthorised", {401, {}, R"({"status":401})", {}}, "error.integrations.provider"},
  };
  for (const auto& c : cases) {
    fake.script("/payments?limit=250",
                {200, {}, page("payments", Json::array({payment("tr_1", "paid", "1.00", "2024-05-08T09:00:00+00:00")}),
                               "tr_1"),
                 {}});
    fake.script("/payments?limit=250&from=tr_1", c.second_page);
    auto failed = sync(id);
    EXPECT_EQ(failed.status, 400) << c.name;
    EXPECT_EQ(error_key(failed), c.key) << c.name;
    const Json run = client.get("/api/v1/integrations/runs?company_id=acme&id=" + id).json()["items"][0];
    EXPECT_EQ(run["status"], Json("error")) << c.name;
    EXPECT_EQ(run["error"], Json(c.key)) << c.name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM integration_events"), 0) << c.name;
  }
  const std::string keyless = mollie(booking_config(), false, "");
  EXPECT_EQ(error_key(sync(keyless)), "error.integrations.invalid_credentials");
}

TEST_F(Mollie, ANewUserTestsSyncsConfirmsAndSeesTheBookingAndTheRun) {
  const std::string id = mollie(booking_config());
  fake.script("/methods", {200, {}, R"({"count":0,"_embedded":{"methods":[]}})", {}});
  ASSERT_EQ(post("/api/v1/integrations/test?company_id=acme&id=" + id).status, 200);
  script_payments(Json::array({payment("tr_9", "paid", "25.00", "2024-05-08T09:00:00+00:00",
                                       Json::object({{"settlementAmount", Json::object({{"value", "24.71"}, {"currency", "EUR"}})}}))}));
  ASSERT_EQ(sync(id).status, 200);
  auto drafts = client.get("/api/v1/integrations/drafts?company_id=acme");
  ASSERT_EQ(drafts.json()["items"].size(), 1U) << drafts.body;
  const std::string draft_id = *drafts.json()["items"][0]["id"].as_string();
  auto confirmed = post("/api/v1/integrations/drafts/confirm?company_id=acme&id=" + draft_id);
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  const auto transaction = confirmed.json()["transaction_id"].as_int64().value_or(-1);
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM transaction_lines WHERE transaction_id = {} AND ("
                              "(account_id = '1150' AND amount = '24.71') OR (account_id = '4310' AND amount = '0.29') "
                              "OR (account_id = '8000' AND amount = '25.00' AND debit_credit = 'Credit'))",
                              transaction)),
            3);
  const Json run = client.get("/api/v1/integrations/runs?company_id=acme&id=" + id).json()["items"][0];
  EXPECT_EQ(run["status"], Json("ok"));
  EXPECT_EQ(run["events_processed"], Json(1));
}


class Stripe : public Mollie {
 protected:
  std::string stripe(Json config = Json::object(), const std::string& key = "sk_live_abc") {
    config.set("mock_base_url", fake.url());
    auto reply = post("/api/v1/integrations?company_id=acme",
                      Json::object({{"provider", "stripe"},
                                    {"name", "Stripe " + std::to_string(++created_)},
                                    {"credentials", Json::object({{"secret_key", key}})},
                                    {"config", config},
                                    {"sync_journal_id", "BANK"}}));
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json()["id"].as_string() ? *reply.json()["id"].as_string() : std::string();
  }
  static Json stripe_config() {
    return Json::object({{"bank_stripe_account_id", "1150"},
                         {"bank_account_id", "1100"},
                         {"default_revenue_account_id", "8000"},
                         {"fee_account_id", "4310"}});
  }
  void script_list(const std::string& path, Json data, bool has_more = false, const std::string& target = "") {
    fake.script(target.empty() ? path : target,
                {200, {}, Json::object({{"object", "list"}, {"data", std::move(data)}, {"has_more", has_more}}).dump(), {}});
  }
};

TEST(MinorUnits, ZeroDecimalCurrenciesStayWhole) {
  using integrations::providers::minor_units_to_amount;
  EXPECT_EQ(minor_units_to_amount(1234, "eur").to_string(), "12.34");
  EXPECT_EQ(minor_units_to_amount(1234, "JPY").to_string(), "1234");
  EXPECT_EQ(minor_units_to_amount(1234, "jpy").to_string(), "1234");
  EXPECT_EQ(minor_units_to_amount(1234, "EURO").to_string(), "12.34");
  EXPECT_EQ(minor_units_to_amount(-5, "eur").to_string(), "-0.05");
}

TEST_F(Stripe, ASucceededChargeDraftsItsNetAndFeeAndThePayoutOfTheRealKnabStatementIsTiedInTheSameSync) {
  QV_NEEDS_TESTDATA();
  // The real Knab statement holds Stripe's transfer of 567,42 with "SHOPIFY D3DJ2".
  std::ifstream in(bank_test::testdata("mt940/fruitl00p-php-mt940/Engine/Knab/sample2"));
  const std::string statement((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(statement.empty());
  auto uploaded = client.post("/api/v1/bank/parse?company_id=acme",
                              "--QvBoundary7\r\nContent-Disposition: form-data; name=\"file\"; filename=\"knab.sta\""
                              "\r\nContent-Type: application/octet-stream\r\n\r\n" + statement + "\r\n--QvBoundary7--\r\n",
                              {{"content-type", "multipart/form-data; boundary=QvBoundary7"}});
  ASSERT_EQ(uploaded.status, 200) << uploaded.body;
  const std::int64_t knab_line =
      count("SELECT id FROM bank_staging_lines WHERE amount = '567.42' AND status = 'unbooked'");
  ASSERT_GT(knab_line, 0);

  const std::string id = stripe(stripe_config());
  script_list("/charges", Json::array({Json::object({{"id", "ch_1"},
                                                     {"object", "charge"},
                                                     {"amount", 1000},
                                                     {"currency", "eur"},
                                                     {"status", "succeeded"},
                                                     {"created", 1714557600},  // 2024-05-01T10:00:00Z
                                                     {"description", "Bestelling 7"},
                                                     {"balance_transaction", Json::object({{"id", "txn_1"}, {"net", 971}})}}),
                                       Json::object({{"id", "ch_0"}, {"amount", 500}, {"currency", "eur"},
                                                     {"status", "failed"}, {"created", 1714550000}})}));
  script_list("/payouts", Json::array({Json::object({{"id", "po_1"},
                                                     {"object", "payout"},
                                                     {"amount", 56742},
                                                     {"currency", "eur"},
                                                     {"status", "paid"},
                                                     {"arrival_date", 1588032000},
                                                     {"statement_descriptor", "SHOPIFY D3DJ2"}})}));
  auto synced = sync(id);
  ASSERT_EQ(synced.status, 200) << synced.body;
  EXPECT_EQ(synced.json()["events_processed"], Json(3));
  EXPECT_EQ(synced.json()["new_cursor"], Json("2024-05-01T10:00:00+00:00"));
  const Json draft = *Json::parse(*event("ch_1", "charge.succeeded")["draft"].as_string(), 1 << 20);
  EXPECT_EQ(draft["date"], Json("2024-05-01"));
  ASSERT_EQ(draft["lines"].size(), 3U) << draft.dump();
  EXPECT_EQ(draft["lines"][0]["debit"], Json("9.71"));
  EXPECT_EQ(draft["lines"][1]["account_id"], Json("4310"));
  EXPECT_EQ(draft["lines"][1]["debit"], Json("0.29"));
  EXPECT_EQ(draft["lines"][2]["account_id"], Json("8000"));
  EXPECT_EQ(draft["lines"][2]["credit"], Json("10.00"));
  EXPECT_TRUE(event("ch_0", "charge.failed")["draft"].is_null());
  // Knab wraps "/NAME/STRIPE PAYMENTS UK LTD/REMI/SHOPIFY D3DJ2" onto the field's second line:
  // the statement descriptor is the line's description, so the payout is tied to it at once.
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM bank_staging_lines WHERE id = {} AND counterparty_name = "
                              "'STRIPE PAYMENTS UK LTD' AND description = 'SHOPIFY D3DJ2'",
                              knab_line)),
            1);
  const Json payout = event("po_1", "payout.paid");
  EXPECT_EQ(payout["status"], Json("pending_review"));
  EXPECT_EQ(payout["confidence"], Json("high"));
  EXPECT_EQ(count("SELECT bank_line_id FROM integration_events WHERE external_id = 'po_1'"), knab_line);
  const Json payout_draft = *Json::parse(*payout["draft"].as_string(), 1 << 20);
  ASSERT_EQ(payout_draft["lines"].size(), 2U) << payout_draft.dump();
  EXPECT_EQ(payout_draft["lines"][0]["account_id"], Json("1100"));
  EXPECT_EQ(payout_draft["lines"][0]["debit"], Json("567.42"));
  EXPECT_EQ(payout_draft["lines"][1]["account_id"], Json("1150"));
  EXPECT_EQ(payout_draft["lines"][1]["credit"], Json("567.42"));

  // The next run asks from the newest creation time less a week, and skips what it has.
  script_list("/payouts", Json::array());
  auto again = sync(id);
  EXPECT_EQ(again.json()["events_processed"], Json(0));
  EXPECT_EQ(again.json()["events_skipped"], Json(2));
  const auto received = fake.received();
  ASSERT_EQ(received.size(), 4U);
  EXPECT_EQ(received[0].target, "/charges?limit=100&expand%5B%5D=data.balance_transaction");
  EXPECT_EQ(received[1].target, "/payouts?limit=100");
  EXPECT_EQ(received[2].target, "/charges?limit=100&expand%5B%5D=data.balance_transaction&created%5Bgte%5D=" +
                                    std::to_string(1714557600 - 7 * 24 * 3600));
  for (const auto& r : received) EXPECT_NE(r.head.find("Authorization: Bearer sk_live_abc"), std::string::npos);

  // Confirmed, the payout books the Knab line.
  auto confirmed = post("/api/v1/integrations/drafts/confirm?company_id=acme&id=" + *payout["id"].as_string());
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM bank_staging_lines WHERE id = {} AND status = 'booked'", knab_line)),
            1);
}

TEST_F(Stripe, AWaitingPayoutIsTiedByTheNextSyncNotByTheMatchRoute) {
  const std::string id = stripe(stripe_config());
  script_list("/charges", Json::array());
  script_list("/payouts", Json::array({Json::object({{"id", "po_9"},
                                                     {"amount", 12000},
                                                     {"currency", "eur"},
                                                     {"status", "paid"},
                                                     {"arrival_date", 1714557600},
                                                     {"statement_descriptor", "STRIPE QV9"}})}));
  ASSERT_EQ(sync(id).status, 200);
  EXPECT_EQ(event("po_9", "payout.paid")["status"], Json("settlement_pending_bank"));

  // The bank line arrives: the match route is for Mollie settlements and leaves the payout waiting.
  const std::int64_t line = bank_line("Uitbetaling STRIPE QV9", "120.00");
  EXPECT_EQ(post("/api/v1/integrations/match-payouts?company_id=acme&id=" + id).body, R"({"matched":0})");
  EXPECT_EQ(event("po_9", "payout.paid")["status"], Json("settlement_pending_bank"));
  ASSERT_EQ(sync(id).status, 200);
  const Json payout = event("po_9", "payout.paid");
  EXPECT_EQ(payout["status"], Json("pending_review"));
  EXPECT_EQ(count("SELECT bank_line_id FROM integration_events WHERE external_id = 'po_9'"), line);

  auto confirmed = post("/api/v1/integrations/drafts/confirm?company_id=acme&id=" + *payout["id"].as_string());
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(count(fmt::format("SELECT COUNT(*) FROM bank_staging_lines WHERE id = {} AND status = 'booked'", line)), 1);
}

TEST_F(Stripe, ChargesPageByStartingAfterAndKeysFollowTheModeOfTheIntegration) {
  const std::string test_key = stripe(stripe_config(), "sk_test_abc");
  EXPECT_EQ(error_key(sync(test_key)), "error.integrations.config");
  const std::string short_key = stripe(stripe_config(), "sk_live");
  EXPECT_EQ(error_key(sync(short_key)), "error.integrations.invalid_credentials");
  EXPECT_TRUE(fake.received().empty());

  const std::string id = stripe(stripe_config(), "rk_live_abc");
  const auto charge = [](const std::string& cid) {
    return Json::object({{"id", cid}, {"amount", 100}, {"currency", "eur"}, {"status", "pending"}, {"created", 1714557600}});
  };
  script_list("", Json::array({charge("ch_3"), charge("ch_2")}), true,
              "/charges?limit=100&expand%5B%5D=data.balance_transaction");
  script_list("", Json::array({charge("ch_1")}), false,
              "/charges?limit=100&expand%5B%5D=data.balance_transaction&starting_after=ch_2");
  script_list("/payouts", Json::array());
  auto synced = sync(id);
  ASSERT_EQ(synced.status, 200) << synced.body;
  EXPECT_EQ(synced.json()["events_processed"], Json(3));
  fake.script("/balance", {401, {}, R"({"error":{"type":"invalid_request_error"}})", {}});
  EXPECT_EQ(error_key(post("/api/v1/integrations/test?company_id=acme&id=" + id)), "error.integrations.invalid_credentials");
}

}  // namespace
}  // namespace integrations_test
