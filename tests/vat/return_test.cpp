// A worked VAT return, tried as a new user would: VAT codes, the box mapping, one quarter booked
// through the journal route (sales at 21 % and 9 %, a credit note, a supply to a German customer,
// an EU purchase with reverse-charged VAT, purchases with input VAT, a margin sale), every box
// checked against figures worked out by hand; then the quarter is closed and its return filed.
#include <map>

#include "vat/fixture.hpp"

namespace vat_test {
namespace {

// Books one quarter for acme, rebuilds its VAT return from ledger balances, and then tries to
// disturb the quarter once it is closed. The list of Box drives both ends: its codes and accounts
// are posted as the mapping, and its expected values are compared with sums made from the mapping
// as read back. Balances arrive as debit minus credit, so debit_positive decides whether a sum
// keeps its sign or is negated. The steps share one set of books, so changing a booking can shift
// figures checked much later.
struct Box {
  const char* code;
  std::vector<std::string> accounts;
  bool debit_positive;  // purchases and input VAT show as debit balances
  const char* expected;  // worked out by hand
};

TEST_F(VatApi, AWorkedQuarterlyReturnAddsUpFromTheMappingAndIsFiled) {
  add_chart();
  // Both relations carry the same VAT number. DE1 stands on the supply and DE2 on the purchase,
  // and the ICP total further down holds the 800.00 of DE1 alone.
  add_relation("DE1", "Müller GmbH", "DE", "DE136695976");
  add_relation("DE2", "Lieferant GmbH", "DE", "DE136695976");

  // Each code names an account to pay and one to claim. The EU code needs both at once, since
  // reverse-charged VAT is owed and deductible in the same return.
  for (const char* code : {R"({"company_id":"acme","id":"H","description":"Hoog","rate":"21.00","to_pay_account_id":"15010","to_claim_account_id":"15200"})",
                           R"({"company_id":"acme","id":"L","description":"Laag","rate":"9.00","to_pay_account_id":"15020","to_claim_account_id":"15200"})",
                           R"({"company_id":"acme","id":"EU","description":"Verlegd","rate":"21.00","to_pay_account_id":"15040","to_claim_account_id":"15200"})"}) {
    ASSERT_EQ(post_text("/api/v1/vat/codes?company_id=acme", code).status, 200) << code;
  }
  // 1a-omzet is 1000.00 less the credit note of 100.00; 1a-btw is 210.00 - 21.00 + 8.68 of margin
  // VAT; 5b-btw is 84.00 + 63.00. The margin sale's turnover goes to 80000, which no box maps, so
  // it stays out of 1a-omzet.
  const std::vector<Box> boxes = {
      {"1a-omzet", {"80001"}, false, "900.00"},
      {"1a-btw", {"15010", "15030"}, false, "197.68"},
      {"1b-omzet", {"80002"}, false, "500.00"},
      {"1b-btw", {"15020"}, false, "45.00"},
      {"3b-omzet", {"80003"}, false, "800.00"},
      {"4b-omzet", {"40100"}, true, "400.00"},
      {"4b-btw", {"15040"}, false, "84.00"},
      {"5b-btw", {"15200"}, true, "147.00"},
  };
  for (const auto& box : boxes) {
    Json accounts = Json::array();
    for (const auto& a : box.accounts) accounts.push(a);
    ASSERT_EQ(post("/api/v1/vat/ob-mapping?company_id=acme",
                   Json::object({{"company_id", "acme"}, {"rubriek", box.code}, {"account_ids", accounts}}))
                  .status,
              200);
  }

  book("2025-01-10", "VERKOOP", {{"13000", "1210.00", "Debit"}, {"80001", "1000.00", "Credit"}, {"15010", "210.00", "Credit"}});
  book("2025-01-20", "VERKOOP", {{"13000", "545.00", "Debit"}, {"80002", "500.00", "Credit"}, {"15020", "45.00", "Credit"}});
  // The credit note is a sale turned round: its debits lower the credit balances, turnover from
  // 1000.00 to 900.00 and VAT from 210.00 to 189.00.
  book("2025-02-05", "VERKOOP", {{"80001", "100.00", "Debit"}, {"15010", "21.00", "Debit"}, {"13000", "121.00", "Credit"}});
  book("2025-02-14", "VERKOOP", {{"13000", "800.00", "Debit", "DE1"}, {"80003", "800.00", "Credit", "DE1"}});
  // The VAT of 21 % on 400.00 is booked on both sides, 84.00 to claim and 84.00 owed. It shows in
  // 4b-btw and 5b-btw and cancels out in the amount to pay.
  book("2025-03-03", "INKOOP", {{"40100", "400.00", "Debit", "DE2"}, {"16000", "400.00", "Credit", "DE2"},
                                {"15200", "84.00", "Debit"}, {"15040", "84.00", "Credit"}});
  book("2025-03-12", "INKOOP", {{"40000", "300.00", "Debit"}, {"15200", "63.00", "Debit"}, {"16000", "363.00", "Credit"}});
  // The sale of this good on 10 March puts 8.68 on 15030, the second account of 1a-btw, so that
  // box depends on both requests succeeding.
  auto good = post("/api/v1/margin/goods?company_id=acme", Json::object({{"company_id", "acme"},
                                                                         {"description", "Secretaire"},
                                                                         {"purchase_date", "2025-02-01"},
                                                                         {"purchase_price", "100.00"},
                                                                         {"auto_book", true}}));
  ASSERT_EQ(good.status, 200) << good.body;
  auto sold = post("/api/v1/margin/goods/sell?company_id=acme",
                   Json::object({{"company_id", "acme"},
                                 {"good_id", good.json()["id"]},
                                 {"sale_date", "2025-03-10"},
                                 {"sale_price", "150.00"}}));
  ASSERT_EQ(sold.status, 200) << sold.body;

  // The front end's sum: the mapping read back, each account's quarter balance from the ledger.
  const Json mapping = get_json("/api/v1/vat/ob-mapping?company_id=acme");
  ASSERT_EQ(mapping["items"].size(), boxes.size());
  std::map<std::string, core::Decimal> figure;
  for (const auto& item : *mapping["items"].as_array()) {
    core::Decimal sum;
    for (const auto& account : *item["account_ids"].as_array()) {
      // The bookings run from January to March, so a balance up to period 3 covers the whole
      // quarter.
      const Json balance = get_json("/api/v1/ledger/balance?company_id=acme&fiscal_year=2025&up_to_period=3&id=" +
                                    *account.as_string());
      sum = *sum.add(*core::Decimal::parse_plain(*balance["balance"].as_string()));  // debit minus credit
    }
    figure[*item["rubriek"].as_string()] = sum;
  }
  for (const auto& box : boxes) {
    // A credit balance is negative: the 45.00 on 15020 reads as -45.00 until it is negated. A code
    // lost from the mapping would make operator[] add a zero, which matches no expected value.
    const core::Decimal value = box.debit_positive ? figure[box.code] : figure[box.code].negated();
    EXPECT_EQ(value.to_string(), box.expected) << box.code;
  }
  // These three are credit balances, so their sum is -326.68 and is negated for 5a. 5b-btw is a
  // debit balance and already positive, so it is subtracted as it stands.
  const auto owed = *(*figure["1a-btw"].add(figure["1b-btw"])).add(figure["4b-btw"]);
  const auto five_a = owed.negated();
  const auto five_c = *five_a.sub(figure["5b-btw"]);
  EXPECT_EQ(five_a.to_string(), "326.68");  // 5a: 197.68 + 45.00 + 84.00
  EXPECT_EQ(five_c.to_string(), "179.68");  // 5c = 5g: 326.68 - 147.00, nothing in 5d to 5f

  // 3b is what the ICP listing reports; the margin VAT is what the margin report reports.
  EXPECT_EQ(get_json("/api/v1/vat/icp?company_id=acme&year=2025&quarter=1")["grand_total"], Json("800.00"));
  const Json margin = get_json("/api/v1/margin/report?company_id=acme&fiscal_year=2025&quarter=1");
  const Json vat_account = get_json("/api/v1/ledger/balance?company_id=acme&fiscal_year=2025&up_to_period=3&id=15030");
  // Of these bookings only the margin sale touches 15030, so the account's credit side must equal
  // the VAT in the report to the cent.
  EXPECT_EQ(vat_account["credit"], margin["total_vat"]);
  EXPECT_EQ(margin["total_vat"], Json("8.68"));

  // The quarter is closed and its return filed.
  for (int period = 1; period <= 3; ++period) {
    auto closed = client.post("/api/v1/periods/close?company_id=acme&year=2025&period=" + std::to_string(period), "");
    ASSERT_EQ(closed.status, 200) << closed.body;
  }
  ASSERT_EQ(post_text("/api/v1/vat/return-status?company_id=acme",
                      R"({"company_id":"acme","fiscal_year":2025,"period_type":"quarter","period_number":1,"reference":"OB-Q1"})")
                .status,
            200);
  // Both snapshots are taken after closing and filing and before the late requests, so a
  // difference later on can only come from those requests.
  const std::int64_t bookings = count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'");
  const Json totals_before = get_json("/api/v1/margin/period-totals?company_id=acme&fiscal_year=2025");

  // Nothing dated in the closed quarter gets in: no purchase, no sale; the good stays in stock.
  auto late_purchase = post("/api/v1/margin/goods?company_id=acme", Json::object({{"company_id", "acme"},
                                                                                  {"description", "Klok"},
                                                                                  {"purchase_date", "2025-03-15"},
                                                                                  {"purchase_price", "60.00"},
                                                                                  {"auto_book", true}}));
  EXPECT_EQ(late_purchase.status, 403) << late_purchase.body;
  EXPECT_EQ(late_purchase.json()["error_key"], Json("error.period_closed"));
  // Dated in April, which is still open, and without auto_book, so it succeeds and adds no
  // transaction. That is why the booking count below can stay equal to the snapshot.
  auto in_stock = post("/api/v1/margin/goods?company_id=acme", Json::object({{"company_id", "acme"},
                                                                             {"description", "Spiegel"},
                                                                             {"purchase_date", "2025-04-02"},
                                                                             {"purchase_price", "60.00"}}));
  ASSERT_EQ(in_stock.status, 200) << in_stock.body;
  const std::string mirror = *in_stock.json()["id"].as_string();
  auto late_sale = post("/api/v1/margin/goods/sell?company_id=acme",
                        Json::object({{"company_id", "acme"}, {"good_id", mirror}, {"sale_date", "2025-03-20"},
                                      {"sale_price", "90.00"}}));
  EXPECT_EQ(late_sale.status, 403) << late_sale.body;
  EXPECT_EQ(late_sale.json()["error_key"], Json("error.period_closed"));
  EXPECT_EQ(get_json("/api/v1/margin/goods/get?company_id=acme&id=" + mirror)["status"], Json("in_stock"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"), bookings);
  // The two are Secretaire and Spiegel. The refused Klok left no row, so a good and its purchase
  // booking are stored together or not at all.
  EXPECT_EQ(count("SELECT COUNT(*) FROM margin_goods WHERE company_id = 'acme'"), 2);
  const Json totals_after = get_json("/api/v1/margin/period-totals?company_id=acme&fiscal_year=2025");
  // Only January to March are compared, because Spiegel was bought in April, outside the closed
  // quarter.
  for (int month = 0; month < 3; ++month) EXPECT_EQ(totals_after[month], totals_before[month]) << month + 1;

  // Neither a client nor a read-only user can withdraw the filed return.
  for (const char* group : {"Klant", "Readonly"}) {
    auto reply = client_in(std::string("r_") + group, group)
                     .del("/api/v1/vat/return-status?company_id=acme&fiscal_year=2025&period_type=quarter&period_number=1");
    // Any refusal passes here; the reference read back below shows that the filing still stands.
    EXPECT_NE(reply.status, 200) << group;
  }
  EXPECT_EQ(get_json("/api/v1/vat/return-status?company_id=acme&fiscal_year=2025")["filed"][0]["reference"],
            Json("OB-Q1"));
}

}  // namespace
}  // namespace vat_test
