/*
 * Checks how a booking is judged against a company's approval rules: each matching enabled rule
 * leaves a request, and a matching hard rule also takes the booking out of the posted state. The
 * tests store rules and a booking, call the engine and read the tables back. Given a pool, the
 * engine runs its own transaction and returns a count and a hard flag; given a connection, it
 * works inside the caller's transaction and also returns the mail notices. Failures are forced
 * through the database, and the error text must start with the step that failed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "approvals/engine.hpp"
#include "fixture.hpp"
#include "support/eventually.hpp"

namespace {

using namespace approvals;
using namespace approvals_test;

// The limit is inclusive and compared as a number: in the tests below a booking of 5000.00 matches
// and one of 4999.99 does not.
constexpr const char* kOver5000Debit = R"({"type":"amount_over","amount":"5000","side":"debit"})";
constexpr const char* kMemo = R"({"type":"journal","journal_id":"MEMO"})";

bool is_request_id(const std::string& id) {
  return std::regex_match(id, std::regex("apr_[0-9a-f]{32}"));
}

// The fatal assert comes first because a successful result has no error to read. It only leaves
// this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as well.
void expect_failure_at(const core::Result<CreateResult>& result, std::string_view step) {
  ASSERT_FALSE(result.has_value()) << "expected a failure at " << step;
  EXPECT_TRUE(result.error().text().starts_with(step)) << result.error().display();
}

class BookingEvaluation : public ApprovalDatabase {};

TEST_F(BookingEvaluation, WithoutAMatchingEnabledRuleNothingIsWritten) {
  const auto t = simple_booking("MEMO", "9000");
  const auto number = store(t);
  auto none = evaluate_approval_rules(db.pool(), "acme", number, t);
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_EQ(*none, (CreateResult{0, false}));

  // The booking of 9000 in MEMO would meet the amount rule, but the fifth value, 0, disables that
  // one. The others miss on trigger type, on journal and on company, so each rule drops out for a
  // single reason.
  add_rule({"r_off", "Disabled", kOver5000Debit, "hard", 0});
  add_rule({"r_entity", "Entity", R"({"type":"entity_change","entity_type":"journal","operation":"any"})", "hard"});
  add_rule({"r_bank", "Bank only", R"({"type":"journal","journal_id":"BANK"})", "hard"});
  add_rule({"r_other", "Other company", kMemo, "hard", 1, 0, "grp", "default"});
  auto still_none = evaluate_approval_rules(db.pool(), "acme", number, t);
  ASSERT_TRUE(still_none.has_value()) << still_none.error().display();
  EXPECT_EQ(*still_none, (CreateResult{0, false}));
  EXPECT_EQ(requests(), 0);
  EXPECT_EQ(is_posted(number), 1);
}

TEST_F(BookingEvaluation, SoftAndHardRulesWriteRequestsInRuleOrderAndHardHoldsTheBooking) {
  // The rules are added against the expected order. The sixth value ranks them, so r_hard with 2
  // comes last, and the tie at 1 puts r_soft_a before r_soft_b although it was added later.
  add_rule({"r_hard", "Grote bedragen", kOver5000Debit, "hard", 1, 2, "grp_finance"});
  add_rule({"r_soft_b", "Memo b", kMemo, "soft", 1, 1, std::nullopt});
  add_rule({"r_soft_a", "Memo a", kMemo, "soft", 1, 1});
  const auto t = simple_booking("MEMO", "5000.00");
  const auto number = store(t);

  auto result = evaluate_approval_rules(db.pool(), "acme", number, t);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, (CreateResult{3, true}));
  EXPECT_EQ(to_json(*result).dump(), R"({"count":3,"hard_locked":true})");
  const std::string n = std::to_string(number);
  EXPECT_EQ(request_rows(), (std::vector<std::string>{
                                "r_soft_a:soft:grp_approvers:pending:" + n,
                                "r_soft_b:soft::pending:" + n,  // no group: the empty text, not NULL
                                "r_hard:hard:grp_finance:pending:" + n,
                            }));
  // Counts rows that break the expected shape, so 0 means none does: the group is set, if only to
  // empty text, no pending change is linked, and nothing has been decided yet.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM approval_requests WHERE required_group_id IS NULL OR "
                     "pending_change_id IS NOT NULL OR decided_by IS NOT NULL OR decided_at IS NOT NULL"),
            0);
  EXPECT_EQ(db.count("SELECT COUNT(DISTINCT id) FROM approval_requests"), 3);
  auto ids = db.pool().with_connection([](storage::Connection& c) -> core::Result<std::vector<std::string>> {
    auto s = TRY(c.prepare("SELECT id FROM approval_requests"));
    std::vector<std::string> out;
    while (TRY(s.step())) out.push_back(s.text_at(0));
    return out;
  });
  ASSERT_TRUE(ids.has_value());
  for (const auto& id : *ids) EXPECT_TRUE(is_request_id(id)) << id;
  EXPECT_EQ(is_posted(number), 0);
}

// r_hard is enabled but its amount is not reached, so it neither writes a request nor sets the
// hard flag. The flag follows the rules that match, not the rules that exist.
TEST_F(BookingEvaluation, OnlySoftRulesLeaveTheBookingPostedAndHardOnlyCountsWhenItMatches) {
  add_rule({"r_soft", "Memo", kMemo, "soft"});
  add_rule({"r_hard", "Grote bedragen", kOver5000Debit, "hard"});
  const auto t = simple_booking("MEMO", "4999.99");  // under the hard rule's amount
  const auto number = store(t);
  auto result = evaluate_approval_rules(db.pool(), "acme", number, t);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, (CreateResult{1, false}));
  EXPECT_EQ(is_posted(number), 1);
  EXPECT_EQ(request_rows(), (std::vector<std::string>{"r_soft:soft:grp_approvers:pending:" + std::to_string(number)}));
}

// Each block plants one fault, evaluates, and removes the fault before the next one starts. All
// blocks share one booking and rule set, so the counts after the third block cover three
// rollbacks, and the last evaluation shows that the failures do not hinder a retry.
TEST_F(BookingEvaluation, FailuresNameTheirStepAndLeaveNothingBehind) {
  add_rule({"r1", "Eerste", kMemo, "soft", 1, 1});
  add_rule({"r2", "Tweede", kOver5000Debit, "hard", 1, 2});
  const auto t = simple_booking("MEMO", "6000");
  const auto number = store(t);

  {  // The second insert fails: the first request does not stay either.
    // r1 ranks before r2, so its request is already written inside the transaction when the
    // trigger aborts the second insert.
    db.exec("CREATE TRIGGER t_fail BEFORE INSERT ON approval_requests WHEN NEW.rule_id = 'r2' "
            "BEGIN SELECT RAISE(ABORT, 'second request refused'); END");
    auto result = evaluate_approval_rules(db.pool(), "acme", number, t);
    ASSERT_NO_FATAL_FAILURE(expect_failure_at(result, "insert request: "));
    EXPECT_EQ(result.error().kind(), core::ErrorKind::Storage);
    EXPECT_NE(result.error().text().find("second request refused"), std::string::npos);
    db.exec("DROP TRIGGER t_fail");
  }
  {  // The hold fails after both requests were written.
    db.exec("CREATE TRIGGER t_fail BEFORE UPDATE OF is_posted ON transactions "
            "BEGIN SELECT RAISE(ABORT, 'hold refused'); END");
    ASSERT_NO_FATAL_FAILURE(expect_failure_at(evaluate_approval_rules(db.pool(), "acme", number, t), "lock tx: "));
    db.exec("DROP TRIGGER t_fail");
  }
  {  // The commit fails: a deferred foreign key is only checked there.
    // t_parent stays empty, so the child row with 42 has no parent. SQLite accepts that until
    // COMMIT because the key is deferred, and refuses it there. This needs foreign key enforcement
    // on the engine's connection.
    db.exec("CREATE TABLE t_parent (id INTEGER PRIMARY KEY); "
            "CREATE TABLE t_child (parent_id INTEGER REFERENCES t_parent(id) DEFERRABLE INITIALLY DEFERRED); "
            "CREATE TRIGGER t_fail AFTER INSERT ON approval_requests BEGIN INSERT INTO t_child VALUES (42); END");
    ASSERT_NO_FATAL_FAILURE(expect_failure_at(evaluate_approval_rules(db.pool(), "acme", number, t), "commit: "));
    db.exec("DROP TRIGGER t_fail");
  }
  EXPECT_EQ(requests(), 0);
  EXPECT_EQ(is_posted(number), 1);

  {  // The rules cannot be read at all.
    db.exec("ALTER TABLE approval_rules RENAME TO approval_rules_gone");
    ASSERT_NO_FATAL_FAILURE(expect_failure_at(evaluate_approval_rules(db.pool(), "acme", number, t), "load rules: "));
    db.exec("ALTER TABLE approval_rules_gone RENAME TO approval_rules");
  }
  // With the faults gone the same evaluation goes through.
  auto result = evaluate_approval_rules(db.pool(), "acme", number, t);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(*result, (CreateResult{2, true}));
}

TEST_F(BookingEvaluation, BeginFailureIsNamed) {
  add_rule({"r1", "Memo", kMemo, "hard"});
  const auto t = simple_booking("MEMO", "10");
  const auto number = store(t);

  // Another process holds the write lock of the file longer than this pool waits.
  auto url = storage::DatabaseUrl::parse(db.url()).value();
  storage::PoolOptions impatient;
  impatient.busy_timeout = std::chrono::milliseconds(50);
  auto fast_pool = storage::Pool::connect(url, impatient).value();
  auto other_pool = storage::Pool::connect(url).value();
  // The flags order the two threads: locked is set once the write lock is taken, and release only
  // after the evaluation has returned, so the evaluation meets a held lock.
  std::atomic<bool> locked{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    auto lease = other_pool->acquire().value();
    // BEGIN IMMEDIATE takes SQLite's write lock at once; a plain BEGIN would take it only at the
    // first write and block nobody until then.
    EXPECT_TRUE(lease->exec("BEGIN IMMEDIATE").has_value());
    locked = true;
    testing_support::eventually([&] { return release.load(); });
    (void)lease->exec("ROLLBACK");
  });
  ASSERT_TRUE(testing_support::eventually([&] { return locked.load(); }));
  auto result = evaluate_approval_rules(*fast_pool, "acme", number, t);
  release = true;
  holder.join();
  ASSERT_NO_FATAL_FAILURE(expect_failure_at(result, "begin tx: "));
  EXPECT_EQ(requests(), 0);
}

TEST_F(BookingEvaluation, AnUnreadableHardRuleFailsClosed) {
  add_rule({"r_soft", "Memo", kMemo, "soft"});
  // The word "veel" is not an amount, so it cannot be told whether this rule would hold the
  // booking. The whole evaluation fails with the rule's id in the text, and the matching r_soft
  // writes no request either.
  add_rule({"r_broken", "Kapot", R"({"type":"amount_over","amount":"veel","side":"debit"})", "hard"});
  const auto t = simple_booking("MEMO", "10");
  const auto number = store(t);
  auto result = evaluate_approval_rules(db.pool(), "acme", number, t);
  ASSERT_NO_FATAL_FAILURE(expect_failure_at(result, "load rules: "));
  EXPECT_NE(result.error().text().find("r_broken"), std::string::npos) << result.error().text();
  EXPECT_EQ(requests(), 0);

  // A broken soft rule only loses its own trail entry: the rest is evaluated.
  db.exec("UPDATE approval_rules SET mode = 'soft' WHERE id = 'r_broken'");
  auto soft = evaluate_approval_rules(db.pool(), "acme", number, t);
  ASSERT_TRUE(soft.has_value()) << soft.error().display();
  EXPECT_EQ(*soft, (CreateResult{1, false}));
}

// The booking route's form: the booking and its evaluation in one transaction.
class BookingInOneTransaction : public ApprovalDatabase {
 protected:
  // The booking is inserted first because the evaluation needs its number. The reference is set
  // even when the evaluation then fails, and after that rollback it names no stored booking.
  core::Result<approvals::BookingEvaluation> book_and_evaluate(const storage::Transaction& t, std::int64_t& number) {
    return db.pool().transaction([&](storage::Connection& c) -> core::Result<approvals::BookingEvaluation> {
      number = TRY(storage::insert_transaction(c, t));
      return evaluate_approval_rules(c, "acme", number, t);
    });
  }
  std::int64_t bookings() { return db.count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"); }
};

// The booking, its two requests and the hold commit together once the lambda has returned. The
// notices come back as data in rule order: r_hard ranks 1, so it is at index 0.
TEST_F(BookingInOneTransaction, HoldsTheBookingAsItCommitsAndHandsBackTheNotices) {
  add_rule({"r_hard", "Grote bedragen", kOver5000Debit, "hard", 1, 1, "grp_finance"});
  add_rule({"r_soft", "Memo", kMemo, "soft", 1, 2});
  std::int64_t number = 0;
  auto evaluation = book_and_evaluate(simple_booking("MEMO", "7500"), number);
  ASSERT_TRUE(evaluation.has_value()) << evaluation.error().display();
  EXPECT_EQ(evaluation->result, (CreateResult{2, true}));
  EXPECT_EQ(is_posted(number), 0);
  ASSERT_EQ(evaluation->notices.size(), 2u);
  const auto& first = evaluation->notices[0];
  EXPECT_EQ(first.company_id, "acme");
  EXPECT_EQ(first.approver_group_id, "grp_finance");
  EXPECT_EQ(first.rule_name, "Grote bedragen");
  EXPECT_EQ(first.mode, "hard");
  const auto* target = std::get_if<BookingMailTarget>(&first.target);
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->transaction_id, number);
  EXPECT_EQ(target->journal_id, "MEMO");
  EXPECT_EQ(target->description, "Inkoop kantoorstoelen");
  EXPECT_EQ(evaluation->notices[1].mode, "soft");
}

TEST_F(BookingInOneTransaction, AnEngineFailureRollsTheBookingBackToo) {
  add_rule({"r_hard", "Grote bedragen", kOver5000Debit, "hard"});
  db.exec("CREATE TRIGGER t_fail BEFORE INSERT ON approval_requests BEGIN SELECT RAISE(ABORT, 'refused'); END");
  std::int64_t number = 0;
  auto failed = book_and_evaluate(simple_booking("MEMO", "7500"), number);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text().starts_with("insert request: ")) << failed.error().text();
  EXPECT_EQ(bookings(), 0);

  db.exec("DROP TRIGGER t_fail");
  // An empty object is valid JSON but names no trigger type. The booking of 10 lies far under the
  // former limit of 5000 and is refused all the same, since the rule can no longer be judged.
  db.exec("UPDATE approval_rules SET trigger_json = '{}'");  // a hard rule nobody can read
  failed = book_and_evaluate(simple_booking("MEMO", "10"), number);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text().starts_with("load rules: ")) << failed.error().text();
  EXPECT_EQ(bookings(), 0);
}

TEST_F(BookingInOneTransaction, RefusesToRunOutsideATransaction) {
  add_rule({"r_hard", "Grote bedragen", kOver5000Debit, "hard"});
  const auto t = simple_booking("MEMO", "7500");
  const auto number = store(t);
  // This call opens no transaction around the lambda. The engine must refuse before its first
  // insert, or a request could stay behind without the hold that belongs to it.
  auto result = db.pool().write(
      [&](storage::Connection& c) { return evaluate_approval_rules(c, "acme", number, t); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(requests(), 0);
  EXPECT_EQ(is_posted(number), 1);
}

}  // namespace
