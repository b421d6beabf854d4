// What has been booked on one account: the balance (posted lines, base currency, exact sums)
// and the account card (posted lines in date, booking and line order, one page at a time).
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace ledger_test {
namespace {

class Booked : public LedgerApi {
 protected:
  void SetUp() override {
    LedgerApi::SetUp();
    add_account("acme", "1300", "Debiteuren");
    add_account("acme", "8000", "Omzet", "ProfitLoss");
    add_booking("acme", 1, "2025-01-15", 2025, 1, true, "VRK", "Factuur 1");
    add_line("acme", 1, 1, "1300", "121.00", "Debit", "NULL", "'R1'", "'F2025-001'");
    add_line("acme", 1, 2, "8000", "121.00", "Credit");
    // A booking in another currency: the balance counts its base amount, the card its own.
    add_booking("acme", 2, "2025-02-01", 2025, 2, true, "VRK", "Factuur 2");
    add_line("acme", 2, 1, "1300", "100.00", "Debit", "'110.25'");
    // Same date, later booking; its two lines on the account in line order.
    add_booking("acme", 3, "2025-02-01", 2025, 2, true, "BNK", "Ontvangst");
    add_line("acme", 3, 1, "1300", "0.125", "Credit");
    add_line("acme", 3, 2, "1300", "50.5", "Credit");
    // Held back by an approval rule: counted nowhere until posted.
    add_booking("acme", 4, "2025-01-01", 2025, 3, false);
    add_line("acme", 4, 1, "1300", "999.99", "Debit");
    // Another year.
    add_booking("acme", 5, "2024-12-31", 2024, 12, true);
    add_line("acme", 5, 1, "1300", "5.00", "Debit");
  }

  std::string balance(const std::string& query) {
    auto reply = get("/api/v1/ledger/balance?company_id=acme&" + query, anna_);
    EXPECT_EQ(reply.status, 200) << query << ": " << reply.body;
    return reply.body;
  }
  // "transaction_id/line_nr amount" of every item, and the total.
  std::string card(const std::string& query) {
    auto reply = get("/api/v1/ledger/entries?company_id=acme&" + query, anna_);
    EXPECT_EQ(reply.status, 200) << query << ": " << reply.body;
    const core::Json page = reply.json();
    std::string lines;
    for (const auto& item : *page["items"].as_array()) {
      lines += fmt::format("{}/{} {}; ", *item["transaction_id"].as_int64(), *item["line_nr"].as_int64(),
                           *item["amount"].as_string());
    }
    return lines + "total " + std::to_string(*page["total"].as_int64());
  }
};

TEST_F(Booked, BalanceSumsPostedBaseAmountsExactly) {
  const std::string head = R"({"account_id":"1300","description":"Debiteuren","account_type":"Balance",)";
  EXPECT_EQ(balance("id=1300&fiscal_year=2025"),
            head + R"("debit":"231.25","credit":"50.625","balance":"180.625"})");
  // Without a year the default year is used, whatever today's date.
  EXPECT_EQ(balance("id=1300"), balance("id=1300&fiscal_year=2025"));
  EXPECT_EQ(balance("id=1300&fiscal_year=2025&up_to_period=1"),
            head + R"("debit":"121.00","credit":"0","balance":"121.00"})");
  EXPECT_EQ(balance("id=1300&fiscal_year=2025&up_to_period=0"), head + R"("debit":"0","credit":"0","balance":"0"})");
  EXPECT_EQ(balance("id=1300&fiscal_year=%2B2024"), head + R"("debit":"5.00","credit":"0","balance":"5.00"})");
  // A credit balance stays negative, whatever the account type.
  EXPECT_EQ(balance("id=8000&fiscal_year=2025"),
            R"({"account_id":"8000","description":"Omzet","account_type":"ProfitLoss",)"
            R"("debit":"0","credit":"121.00","balance":"-121.00"})");

  exec("UPDATE transactions SET is_posted = 1 WHERE company_id = 'acme' AND id = 4");
  EXPECT_EQ(balance("id=1300&fiscal_year=2025"),
            head + R"("debit":"1231.24","credit":"50.625","balance":"1180.615"})");

  auto unknown = get("/api/v1/ledger/balance?company_id=acme&id=9999", anna_);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json()["error_params"]["entity"], core::Json("LedgerAccount"));
  EXPECT_EQ(get("/api/v1/ledger/balance?company_id=acme&id=1300&up_to_period=256", anna_).status, 400);

  // A damaged amount is a fault to report, not a zero.
  exec("UPDATE transaction_lines SET amount = 'twaalf' WHERE company_id = 'acme' AND transaction_id = 3 AND "
       "line_nr = 2");
  EXPECT_EQ(get("/api/v1/ledger/balance?company_id=acme&id=1300", anna_).status, 500);
}

TEST_F(Booked, CardListsPostedLinesInOrderPageByPage) {
  EXPECT_EQ(card("id=1300&fiscal_year=2025"), "1/1 121.00; 2/1 100.00; 3/1 0.125; 3/2 50.5; total 4");
  EXPECT_EQ(card("id=1300"), "1/1 121.00; 2/1 100.00; 3/1 0.125; 3/2 50.5; total 4");
  EXPECT_EQ(card("id=1300&page=2&per_page=3"), "3/2 50.5; total 4");
  EXPECT_EQ(card("id=1300&page=0"), "total 4");
  EXPECT_EQ(card("id=1300&fiscal_year=2024"), "5/1 5.00; total 1");
  EXPECT_EQ(card("id=9999"), "total 0");

  auto first = get("/api/v1/ledger/entries?company_id=acme&id=1300&per_page=2", anna_);
  EXPECT_EQ(first.body,
            R"({"items":[{"transaction_id":1,"line_nr":1,"journal_id":"VRK","date":"2025-01-15",)"
            R"("tx_description":"Factuur 1","description":"Regel 1","amount":"121.00","debit_credit":"Debit",)"
            R"("relation_id":"R1","doc_ref":"F2025-001"},)"
            R"({"transaction_id":2,"line_nr":1,"journal_id":"VRK","date":"2025-02-01",)"
            R"("tx_description":"Factuur 2","description":"Regel 1","amount":"100.00","debit_credit":"Debit",)"
            R"("relation_id":null,"doc_ref":null}],"total":4,"page":1,"per_page":2})");

  exec("UPDATE transactions SET is_posted = 1 WHERE company_id = 'acme' AND id = 4");
  EXPECT_EQ(card("id=1300"), "4/1 999.99; 1/1 121.00; 2/1 100.00; 3/1 0.125; 3/2 50.5; total 5");
}

}  // namespace
}  // namespace ledger_test
