// The approval gate on the faster roads: a hard rule holds what they book, and an engine that
// cannot run stops them without storing anything.
#include "journal/fixture.hpp"

namespace journal_test {
namespace {

class ApprovalRoads : public JournalApi {
 protected:
  HttpResponse quick(const std::string& amount) {
    return post_json("/api/v1/transactions/quick-book?company_id=acme",
                     Json::object({{"company_id", "acme"},
                                   {"kind", "expense"},
                                   {"amount_inc_vat", amount},
                                   {"vat_rate", 0},
                                   {"date", "2024-03-15"},
                                   {"category_account_id", "4000"},
                                   {"payment_account_id", "1100"}}));
  }
  HttpResponse batch(const std::string& amount) {
    return post_json("/api/v1/journals/book-batch?company_id=acme",
                     Json::object({{"items", Json::array({Json::object({{"date", "2024-03-15"},
                                                                        {"journal_id", "INKOOP"},
                                                                        {"description", "Papier"},
                                                                        {"expense_account_id", "4000"},
                                                                        {"counter_account_id", "1100"},
                                                                        {"amount", amount}})})},
                                   {"company_id", "acme"}}));
  }
  HttpResponse import(const std::string& amount) {
    return post_json(
        "/api/v1/journals/import-entries?company_id=acme",
        Json::object({{"company_id", "acme"},
                      {"entries", Json::array({Json::object(
                                      {{"date", "2024-03-15"},
                                       {"description", "Memo"},
                                       {"lines", Json::array({Json::object({{"account_id", "4000"}, {"debit", amount}}),
                                                              Json::object({{"account_id", "1100"},
                                                                            {"credit", amount}})})}})})}}));
  }
};

TEST_F(ApprovalRoads, HardRuleHoldsWhatEveryRoadBooks) {
  add_rule("r_large", R"({"type":"amount_over","amount":"1000","side":"debit"})", "hard");
  // The quick-booking reply stays as it is; the hold shows on the booking.
  auto quick_reply = quick("5000");
  ASSERT_EQ(quick_reply.status, 200) << quick_reply.body;
  EXPECT_EQ(quick_reply.json()["status"], Json("created"));
  EXPECT_EQ(batch("5000").json()["items"][0]["status"], Json("ok"));
  EXPECT_EQ(import("5000").json()["status"], Json("created"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE is_posted = 0"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE status = 'pending'"), 3);
}

TEST_F(ApprovalRoads, EngineFailureStoresNothingOnAnyRoad) {
  add_rule("r_broken", "not a trigger", "hard");
  EXPECT_EQ(quick("10").status, 500);
  auto batch_reply = batch("10");
  EXPECT_EQ(batch_reply.json()["failed"], Json(1)) << batch_reply.body;
  auto import_reply = import("10");
  EXPECT_EQ(import_reply.json()["status"], Json("partial_success")) << import_reply.body;
  EXPECT_EQ(import_reply.json()["ids"].size(), 0u);
  EXPECT_EQ(import_reply.json()["errors"][0]["entry_index"], Json(0));
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines"), 0);
}

}  // namespace
}  // namespace journal_test
