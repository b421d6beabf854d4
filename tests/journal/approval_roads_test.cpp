// The approval gate on the faster roads: a hard rule holds what they book, and an engine that
// cannot run stops them without storing anything.
#include "journal/fixture.hpp"

namespace journal_test {
namespace {

// Each helper sends one road's request with the same date and the accounts 4000 and 1100. Only the
// amount and the rules in force differ between tests, so a different outcome comes from the gate.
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
  // Naming the vector type sends the call to the list form below. A bare braced amount could also
  // be read as a string and select this overload again.
  HttpResponse import(const std::string& amount) { return import(std::vector<std::string>{amount}); }
  HttpResponse import(const std::vector<std::string>& amounts) {
    Json entries = Json::array();
    for (const auto& amount : amounts) {
      // Debit and credit carry the same amount, so every entry balances and only the rules can
      // decide its fate.
      entries.push(Json::object(
          {{"date", "2024-03-15"},
           {"description", "Memo"},
           {"lines", Json::array({Json::object({{"account_id", "4000"}, {"debit", amount}}),
                                  Json::object({{"account_id", "1100"}, {"credit", amount}})})}}));
    }
    return post_json("/api/v1/journals/import-entries?company_id=acme",
                     Json::object({{"company_id", "acme"}, {"entries", std::move(entries)}}));
  }
};

TEST_F(ApprovalRoads, HardRuleHoldsWhatEveryRoadBooks) {
  // The rule must be in place before the first booking. It looks at debit lines over 1000, and
  // each road below books a debit of 5000.
  add_rule("r_large", R"({"type":"amount_over","amount":"1000","side":"debit"})", "hard");
  // The quick-booking reply stays as it is; the hold shows on the booking.
  auto quick_reply = quick("5000");
  ASSERT_EQ(quick_reply.status, 200) << quick_reply.body;
  EXPECT_EQ(quick_reply.json()["status"], Json("created"));
  EXPECT_EQ(batch("5000").json()["items"][0]["status"], Json("ok"));
  EXPECT_EQ(import("5000").json()["status"], Json("created"));
  // One booking from each of the three roads. A held booking is stored but unposted, and has its
  // own pending request.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE is_posted = 0"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE status = 'pending'"), 3);
}

TEST_F(ApprovalRoads, EngineFailureStoresNothingOnAnyRoad) {
  // The trigger text is not JSON, so the engine fails whatever the amount; 10 would be far below
  // the limit of the other tests.
  add_rule("r_broken", "not a trigger", "hard");
  // Quick booking has a single result and fails as a whole. The batch and the import instead
  // report the failure against the row or entry.
  EXPECT_EQ(quick("10").status, 500);
  auto batch_reply = batch("10");
  EXPECT_EQ(batch_reply.json()["failed"], Json(1)) << batch_reply.body;
  auto import_reply = import("10");
  EXPECT_EQ(import_reply.json()["status"], Json("partial_success")) << import_reply.body;
  EXPECT_EQ(import_reply.json()["ids"].size(), 0u);
  EXPECT_EQ(import_reply.json()["errors"][0]["entry_index"], Json(0));
  // Lines are counted apart from their headers, so a half-undone booking that left lines behind
  // would also show.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines"), 0);
}

// An import reads the rules once for the entries it commits together, and puts each entry before
// them: over several commits, a hard rule holds exactly the entries it matches, and a rule the
// engine cannot read stops every entry.
TEST_F(ApprovalRoads, AnImportOfManyEntriesPutsEachOfThemBeforeTheRules) {
  add_rule("r_large", R"({"type":"amount_over","amount":"1000","side":"debit"})", "hard");
  std::vector<std::string> amounts;
  // Every third entry, i = 0, 3, ... 39, is over the limit: 14 of the 40. The others run from
  // 11.00 to 48.00 and must pass.
  for (int i = 0; i < 40; ++i) amounts.push_back(i % 3 == 0 ? "5000.00" : std::to_string(10 + i) + ".00");
  auto reply = import(amounts);
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["count"], Json(40)) << reply.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions WHERE is_posted = 0"), 14);
  // Counts disagreements in both directions: a small entry that is held, or a large one that is
  // posted. Joining only the debit line gives each booking one row. The amount is compared as
  // text, so it must be stored as it was sent.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions t JOIN transaction_lines l ON l.company_id = t.company_id "
                  "AND l.transaction_id = t.id WHERE l.debit_credit = 'Debit' AND (t.is_posted = 0) != "
                  "(l.amount = '5000.00')"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests WHERE status = 'pending'"), 14);

  // Requests and rules go, but the 40 bookings stay as the baseline for the last count.
  exec("DELETE FROM approval_requests");
  exec("DELETE FROM approval_rules");
  add_rule("r_broken", "not a trigger", "hard");
  auto refused = import(std::vector<std::string>(20, "10.00"));
  EXPECT_EQ(refused.json()["status"], Json("partial_success")) << refused.body;
  EXPECT_EQ(refused.json()["ids"].size(), 0u);
  // One error for each entry, although entries share a commit and a reading of the rules.
  EXPECT_EQ(refused.json()["errors"].size(), 20u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transactions"), 40);
}

}  // namespace
}  // namespace journal_test
