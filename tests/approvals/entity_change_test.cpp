/*
 * Checks how a change to master data is judged: the engine either lets it proceed or holds it for
 * approval. When rules match, it records one pending change, marked applied if they are all soft
 * and pending if one is hard, plus one request per matching rule. The pool form runs its own
 * transaction and returns the outcome alone; the connection form works in the caller's transaction
 * and returns the notices too. The tests add rules, ask the engine and compare the stored rows.
 */
#include <gtest/gtest.h>

#include <regex>

#include "approvals/engine.hpp"
#include "fixture.hpp"

namespace {

using namespace approvals;
using namespace approvals_test;

// The doubled braces are fmt's escape for literal ones. Type and operation are inserted as they
// are, so they must not need JSON escaping.
std::string entity_trigger(std::string_view type, std::string_view operation) {
  return fmt::format(R"({{"type":"entity_change","entity_type":"{}","operation":"{}"}})", type, operation);
}

// The payload is the same for each call and no requester is set; a test that needs one fills in
// requested_by afterwards.
EntityChangeRequest change(std::string entity_type, std::string operation, std::optional<std::string> entity_id,
                           std::string company = "acme") {
  return {std::move(company), std::move(entity_type), std::move(operation), std::move(entity_id),
          R"({"id":"R1","name":"Jansen"})", std::nullopt};
}

class EntityChangeApproval : public ApprovalDatabase {
 protected:
  // The pending changes as "company:entity_type:operation:entity_id:status:payload", insertion order.
  std::vector<std::string> change_rows() {
    std::vector<std::string> rows;
    auto done = db.pool().with_connection([&](storage::Connection& c) -> core::Result<void> {
      // The test for a null requested_by reads as 1 or 0, so a row gets the suffix ":requested"
      // only when a requester was stored. COALESCE gives a missing entity id a visible marker
      // text.
      auto s = TRY(c.prepare("SELECT company_id, entity_type, operation, COALESCE(entity_id, '<null>'), status, "
                             "payload_json, requested_by IS NULL FROM pending_changes ORDER BY rowid"));
      while (TRY(s.step())) {
        rows.push_back(s.text_at(0) + ":" + s.text_at(1) + ":" + s.text_at(2) + ":" + s.text_at(3) + ":" +
                       s.text_at(4) + ":" + s.text_at(5) + (s.int64_at(6) ? "" : ":requested"));
      }
      return {};
    });
    EXPECT_TRUE(done.has_value()) << done.error().display();
    return rows;
  }
};

// The only rule that matches here is soft, so each case proceeds, recorded or not. Only the number
// of rows tells whether a rule applied.
TEST_F(EntityChangeApproval, RulesApplyByEntityTypeAndOperationOrAny) {
  add_rule({"r_any", "Relaties", entity_trigger("relation", "any"), "soft"});
  add_rule({"r_off", "Uit", entity_trigger("ledger_account", "any"), "hard", 0});
  add_rule({"r_booking", "Memo", R"({"type":"journal","journal_id":"MEMO"})", "hard"});
  struct Case {
    const char* entity_type;
    const char* operation;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"relation", "create", true},        {"relation", "update", true},   {"relation", "delete", true},
      {"ledger_account", "update", false},  // only a disabled rule
      {"journal", "create", false},         // a booking trigger never applies to master data
      {"company", "update", false},
  };
  for (const auto& c : cases) {
    // Rows pile up over the cases, so each case is measured by the difference it makes.
    const auto before = pending_changes();
    auto outcome = request_entity_approval(db.pool(), change(c.entity_type, c.operation, "R1"));
    ASSERT_TRUE(outcome.has_value()) << c.entity_type << "/" << c.operation << ": " << outcome.error().display();
    EXPECT_EQ(*outcome, EntityApprovalOutcome::proceed()) << c.entity_type << "/" << c.operation;
    EXPECT_EQ(pending_changes() - before, c.recorded ? 1 : 0) << c.entity_type << "/" << c.operation;
  }
  EXPECT_EQ(requests(), 3);
}

TEST_F(EntityChangeApproval, OnlySoftRulesRecordAnAppliedChangeAndProceed) {
  add_rule({"r_soft", "Relaties", entity_trigger("relation", "update"), "soft"});
  auto outcome = request_entity_approval(db.pool(), change("relation", "update", "R1"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_FALSE(outcome->is_held());
  EXPECT_EQ(change_rows(), (std::vector<std::string>{R"(acme:relation:update:R1:applied:{"id":"R1","name":"Jansen"})"}));
  // The trailing 0 stands where the request of a booking shows its number. This one belongs to a
  // pending change instead, which the join below confirms by company and id.
  EXPECT_EQ(request_rows(), (std::vector<std::string>{"r_soft:soft:grp_approvers:pending:0"}));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM approval_requests r JOIN pending_changes p "
                     "ON p.company_id = r.company_id AND p.id = r.pending_change_id"),
            1);
}

TEST_F(EntityChangeApproval, AHardRuleHoldsTheChangeWithRequestsInRuleOrder) {
  // r_hard is added first but ranks 2, so its request comes after that of r_soft, which ranks 1.
  // It has no group, which shows as empty text between two colons.
  add_rule({"r_hard", "Hard", entity_trigger("ledger_account", "any"), "hard", 1, 2, std::nullopt});
  add_rule({"r_soft", "Zacht", entity_trigger("ledger_account", "create"), "soft", 1, 1});
  auto create = change("ledger_account", "create", std::nullopt);
  create.requested_by = "user_1";
  auto outcome = request_entity_approval(db.pool(), create);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  ASSERT_TRUE(outcome->is_held());
  EXPECT_TRUE(std::regex_match(outcome->pending_change_id(), std::regex("pc_[0-9a-f]{32}")))
      << outcome->pending_change_id();
  // The reply is compared as text, so the order of its keys is fixed by this check as well.
  EXPECT_EQ(pending_approval_reply(*outcome).dump(),
            R"({"status":"pending_approval","pending_change_id":")" + outcome->pending_change_id() + R"("})");
  EXPECT_EQ(change_rows(), (std::vector<std::string>{
                               R"(acme:ledger_account:create:<null>:pending:{"id":"R1","name":"Jansen"}:requested)"}));
  EXPECT_EQ(request_rows(), (std::vector<std::string>{"r_soft:soft:grp_approvers:pending:0", "r_hard:hard::pending:0"}));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM approval_requests WHERE pending_change_id = '" +
                     outcome->pending_change_id() + "'"),
            2);

  // A second change of the same kind is judged on its own.
  auto second = request_entity_approval(db.pool(), change("ledger_account", "update", "8000"));
  // An update misses r_soft, which covers create only, and is held by r_hard through "any".
  ASSERT_TRUE(second.has_value()) << second.error().display();
  ASSERT_TRUE(second->is_held());
  EXPECT_NE(second->pending_change_id(), outcome->pending_change_id());
  EXPECT_EQ(pending_changes(), 2);
}

// Both calls name acme as the company, yet only the rule stored under default holds a change. The
// pending change and its request are then filed under default too, and acme remains only as the
// entity id.
TEST_F(EntityChangeApproval, CompanyChangesFollowTheRulesOfCompanyDefault) {
  add_rule({"r_acme", "Acme", entity_trigger("company", "any"), "hard"});
  auto ignored = request_entity_approval(db.pool(), change("company", "update", "acme", "acme"));
  ASSERT_TRUE(ignored.has_value()) << ignored.error().display();
  EXPECT_FALSE(ignored->is_held());  // acme's own rule does not govern companies
  EXPECT_EQ(pending_changes(), 0);

  add_rule({"r_default", "Bedrijven", entity_trigger("company", "update"), "hard", 1, 0, "grp", "default"});
  auto held = request_entity_approval(db.pool(), change("company", "update", "acme", "acme"));
  ASSERT_TRUE(held.has_value()) << held.error().display();
  EXPECT_TRUE(held->is_held());
  EXPECT_EQ(change_rows(), (std::vector<std::string>{R"(default:company:update:acme:pending:{"id":"R1","name":"Jansen"})"}));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM approval_requests WHERE company_id = 'default'"), 1);
}

// Each case plants a fault, asks, checks, and only then undoes the fault. The tables must be empty
// after each failure, so a leftover of one case would fail the next as well. The fault on requests
// spares r_soft, which ranks first, so its request is already written when the insert for r_hard
// aborts.
TEST_F(EntityChangeApproval, FailuresNameTheirStepLeaveNothingAndNeverProceed) {
  add_rule({"r_soft", "Zacht", entity_trigger("relation", "any"), "soft", 1, 1});
  add_rule({"r_hard", "Hard", entity_trigger("relation", "any"), "hard", 1, 2});
  struct Case {
    const char* fault;
    const char* undo;
    const char* step;
  };
  // In the last case the array of two leaves out the operation, which makes the hard rule
  // unreadable; its undo writes the complete form with three elements.
  const std::vector<Case> cases = {
      {"CREATE TRIGGER t_fail BEFORE INSERT ON pending_changes BEGIN SELECT RAISE(ABORT, 'no'); END",
       "DROP TRIGGER t_fail", "insert pending_change: "},
      {"CREATE TRIGGER t_fail BEFORE INSERT ON approval_requests WHEN NEW.rule_id = 'r_hard' "
       "BEGIN SELECT RAISE(ABORT, 'no'); END",
       "DROP TRIGGER t_fail", "insert request: "},
      {"ALTER TABLE approval_rules RENAME TO rules_gone", "ALTER TABLE rules_gone RENAME TO approval_rules",
       "load rules: "},
      {"UPDATE approval_rules SET trigger_json = '[\"entity_change\",\"relation\"]' WHERE id = 'r_hard'",
       "UPDATE approval_rules SET trigger_json = '[\"entity_change\",\"relation\",\"any\"]' WHERE id = 'r_hard'",
       "load rules: "},
  };
  for (const auto& c : cases) {
    db.exec(c.fault);
    auto outcome = request_entity_approval(db.pool(), change("relation", "delete", "R1"));
    ASSERT_FALSE(outcome.has_value()) << c.step;
    EXPECT_TRUE(outcome.error().text().starts_with(c.step)) << outcome.error().display();
    EXPECT_EQ(pending_changes(), 0) << c.step;
    EXPECT_EQ(requests(), 0) << c.step;
    db.exec(c.undo);
  }
}

TEST_F(EntityChangeApproval, RefusesUnknownEntityTypesAndOperationsBeforeReadingRules) {
  add_rule({"r_any", "Relaties", entity_trigger("relation", "any"), "hard"});
  // The word "any" is a wildcard in a rule, not an operation a change can have, and names must
  // match exactly, including case. The hard rule covers relation, so a request let through by
  // mistake could leave a pending change for the count below.
  for (auto request : {change("relation", "any", "R1"), change("relation", "Update", "R1"),
                       change("relations", "update", "R1"), change("", "create", std::nullopt)}) {
    auto outcome = request_entity_approval(db.pool(), request);
    ASSERT_FALSE(outcome.has_value()) << request.entity_type << "/" << request.operation;
    EXPECT_EQ(outcome.error().kind(), core::ErrorKind::Internal);
  }
  EXPECT_EQ(pending_changes(), 0);
}

TEST_F(EntityChangeApproval, InsideTheCallersTransactionTheRecordCommitsWithTheChange) {
  add_rule({"r_hard", "Hard", entity_trigger("journal", "create"), "hard"});
  // The lambda returns a successful decision, so the transaction commits and the record stays,
  // even though the change itself is held.
  auto decision = db.pool().transaction([&](storage::Connection& c) {
    return request_entity_approval(c, change("journal", "create", std::nullopt));
  });
  ASSERT_TRUE(decision.has_value()) << decision.error().display();
  EXPECT_TRUE(decision->outcome.is_held());
  ASSERT_EQ(decision->notices.size(), 1u);
  const auto* target = std::get_if<EntityChangeMailTarget>(&decision->notices[0].target);
  ASSERT_NE(target, nullptr);
  EXPECT_EQ(target->entity_type, "journal");
  EXPECT_EQ(target->operation, "create");
  EXPECT_FALSE(target->entity_id.has_value());
  EXPECT_EQ(pending_changes(), 1);

  // The route's own write fails after asking: the record goes with it.
  auto failed = db.pool().transaction([&](storage::Connection& c) -> core::Result<void> {
    // TRY drops the decision but would pass on an error. The validation error returned next rolls
    // the transaction back, and the record just written goes with it.
    TRY(request_entity_approval(c, change("journal", "create", std::nullopt)));
    return core::fail(core::DomainError::validation("error.journal.id_required"));
  });
  ASSERT_FALSE(failed.has_value());
  // The one row left is the record committed in the first half of the test.
  EXPECT_EQ(pending_changes(), 1);
  EXPECT_EQ(requests(), 1);
}

}  // namespace
