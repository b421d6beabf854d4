/*
 * Pins down the behaviour of approval rule triggers: their stored JSON text, the checks on a rule,
 * the matching against bookings and entity changes, and the loading of rules from the database.
 * Most tests are tables of cases run through one loop, with the case label or input text printed
 * on failure. The two helpers at the top build rules in memory for the validation and matching
 * tests, while the loading tests insert rows through a database fixture and read them back.
 * Loading goes through the same trigger format that the parsing tests cover, so a change to the
 * accepted JSON shows up in both places.
 */
#include <gtest/gtest.h>

#include "approvals/rules.hpp"
#include "fixture.hpp"

namespace {

using namespace approvals;
using namespace approvals_test;

// Supplies a non-blank name and group, so a test has to vary only the trigger. Every rule built
// here gets the same id, so tests that tell rules apart by id must overwrite it.
ApprovalRule rule_with(RuleTrigger trigger, bool enabled = true) {
  ApprovalRule rule;
  rule.id = "aprule_1";
  rule.name = "Regel";
  rule.approver_group_id = "grp_approvers";
  rule.trigger = std::move(trigger);
  rule.enabled = enabled;
  return rule;
}

// The side is passed on unchecked, which lets tests build triggers that validation refuses, such
// as "sideways" or "Debit".
RuleTrigger amount_over(std::string_view amount, std::string side) {
  return RuleTrigger{RuleTrigger::AmountOver{dec(amount), std::move(side)}};
}

TEST(RuleTriggerFormat, ReadsObjectAndArrayFormsAndWritesTheNormalForm) {
  struct Case {
    const char* stored;
    const char* written;
  };
  // In the object form the key order is free and keys the type does not use are dropped, as
  // "amount" and "other" are for a journal trigger. The array form is positional: the tag first,
  // then the values in the order of the written object. Amounts lose their exponent but keep their
  // trailing zeros, so "5e3" is written as "5000" while "5000.00" stays as it is.
  const std::vector<Case> cases = {
      {R"({"side":"debit","amount":"5000.00","type":"amount_over"})",
       R"({"type":"amount_over","amount":"5000.00","side":"debit"})"},
      {R"({"type":"amount_over","amount":"5e3","side":"credit"})",
       R"({"type":"amount_over","amount":"5000","side":"credit"})"},
      {R"({"type":"amount_over","amount":"-1.5e1","side":"credit"})",
       R"({"type":"amount_over","amount":"-15","side":"credit"})"},
      {R"(["amount_over","5000","debit"])", R"({"type":"amount_over","amount":"5000","side":"debit"})"},
      {R"(["journal_and_amount","BANK","1000.50","debit"])",
       R"({"type":"journal_and_amount","journal_id":"BANK","amount":"1000.50","side":"debit"})"},
      {R"({"journal_id":"MEMO","type":"journal","amount":"12","other":[1,2]})", R"({"type":"journal","journal_id":"MEMO"})"},
      {R"({"type":"journal","journal_id":"a\"b\n"})", R"({"type":"journal","journal_id":"a\"b\n"})"},
      {R"({"type":"entity_change","entity_type":"relation","operation":"any"})",
       R"({"type":"entity_change","entity_type":"relation","operation":"any"})"},
      {R"(["entity_change","ledger_account","update"])",
       R"({"type":"entity_change","entity_type":"ledger_account","operation":"update"})"},
  };
  for (const auto& c : cases) {
    auto trigger = parse_rule_trigger(c.stored);
    // A fatal assertion, because the next line dereferences the result and that needs a value.
    ASSERT_TRUE(trigger.has_value()) << c.stored << ": " << trigger.error();
    const std::string written = serialize_rule_trigger(*trigger);
    EXPECT_EQ(written, c.written) << c.stored;
    // The written form reads back as the same trigger.
    auto again = parse_rule_trigger(written);
    ASSERT_TRUE(again.has_value()) << written;
    EXPECT_EQ(*again, *trigger) << written;
  }
}

TEST(RuleTriggerFormat, RefusesWhatIsNoTrigger) {
  // The array form needs the exact number of elements: "amount_over" is accepted with three and
  // refused here with two or four. This is stricter than the object form, where surplus keys are
  // ignored.
  const std::vector<const char*> refused = {
      "",
      "{}",
      "not json",
      "null",
      "5",
      R"("journal")",
      R"({"type":"amount_over","amount":5000,"side":"debit"})",  // amount as a JSON number
      R"({"type":"amount_over","amount":"abc","side":"debit"})",
      R"({"type":"amount_over","amount":"5000"})",  // side missing
      R"({"type":"Journal","journal_id":"MEMO"})",  // tags are case-sensitive
      R"({"type":"journal","journal_id":5})",
      R"({"type":null,"journal_id":"MEMO"})",
      R"({"journal_id":"MEMO"})",
      R"(["amount_over","5000"])",
      R"(["amount_over","5000","debit","extra"])",
      R"(["journal"])",
      R"([])",
      R"([7,"MEMO"])",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(parse_rule_trigger(text).has_value()) << text;
  }
}

TEST(RuleValidation, ReportsTheFirstFailingCheckInOrder) {
  struct Case {
    const char* what;
    std::string name;
    std::string group;
    RuleTrigger trigger;
    // The expected message key of the first failing check, or nullopt when the rule is valid.
    std::optional<std::string> key;
  };
  const RuleTrigger journal{RuleTrigger::Journal{"MEMO"}};
  const std::vector<Case> cases = {
      {"valid journal rule", "Memo", "grp", journal, std::nullopt},
      {"name and group blank", "", " ", journal, "error.approval.name_required"},
      {"name of spaces", " \u00a0 ", "grp", journal, "error.approval.name_required"},
      {"group blank", "Memo", "\t", journal, "error.approval.group_required"},
      {"journal blank", "Memo", "grp", RuleTrigger{RuleTrigger::Journal{"  "}}, "error.approval.journal_required"},
      {"amount zero before the side", "A", "grp", amount_over("0", "sideways"), "error.approval.amount_positive"},
      {"negative amount", "A", "grp", amount_over("-1", "debit"), "error.approval.amount_positive"},
      {"upper-case side", "A", "grp", amount_over("1", "Debit"), "error.approval.side_invalid"},
      {"valid amount rule", "A", "grp", amount_over("0.01", "credit"), std::nullopt},
      {"combined: journal first", "A", "grp", RuleTrigger{RuleTrigger::JournalAndAmount{"", dec("0"), "x"}},
       "error.approval.journal_required"},
      {"combined: then the amount", "A", "grp", RuleTrigger{RuleTrigger::JournalAndAmount{"BANK", dec("0"), "x"}},
       "error.approval.amount_positive"},
      {"combined: then the side", "A", "grp", RuleTrigger{RuleTrigger::JournalAndAmount{"BANK", dec("5"), "x"}},
       "error.approval.side_invalid"},
      {"unknown entity type", "E", "grp", RuleTrigger{RuleTrigger::EntityChange{"user", "any"}},
       "error.approval.entity_type_invalid"},
      {"capital operation", "E", "grp", RuleTrigger{RuleTrigger::EntityChange{"relation", "Create"}},
       "error.approval.operation_invalid"},
      {"valid entity rule", "E", "grp", RuleTrigger{RuleTrigger::EntityChange{"company", "delete"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    ApprovalRule rule = rule_with(c.trigger);
    rule.name = c.name;
    rule.approver_group_id = c.group;
    EXPECT_EQ(validate_approval_rule(rule), c.key) << c.what;
  }
}

TEST(TriggerMatching, BookingTriggersLookAtJournalAndLargestLineOnTheSide) {
  struct Case {
    const char* what;
    RuleTrigger trigger;
    storage::Transaction booking;
    bool matches;
  };
  const RuleTrigger over_5000_debit = amount_over("5000", "debit");
  // The largest single line on the chosen side is compared with the amount, and reaching it is
  // enough. Debits of 3000 and 5000.00 match a limit of 5000, but two debits of 3000 do not,
  // although they add up to 6000. Matching does not validate the rule first, so a side that
  // validation would refuse still takes part. Journal ids are compared exactly, without trimming
  // or case folding.
  const std::vector<Case> cases = {
      {"a debit line at the amount", over_5000_debit, booking("MEMO", {debit(1, "3000"), debit(2, "5000.00"), credit(3, "8000")}), true},
      {"lines are not summed", over_5000_debit, booking("MEMO", {debit(1, "3000"), debit(2, "3000"), credit(3, "6000")}), false},
      {"just under the amount", over_5000_debit, simple_booking("MEMO", "4999.99"), false},
      {"credit lines do not count for debit", over_5000_debit, booking("MEMO", {debit(1, "10"), credit(2, "9000")}), false},
      {"credit side", amount_over("5000", "credit"), booking("MEMO", {debit(1, "10"), credit(2, "9000")}), true},
      {"a stored side Debit means credit", amount_over("5000", "Debit"), booking("MEMO", {debit(1, "9000")}), false},
      {"a stored side Debit means credit (credit line)", amount_over("5000", "Debit"), booking("MEMO", {credit(1, "9000")}), true},
      {"no line on the side matches only a zero amount", amount_over("0", "debit"), booking("MEMO", {credit(1, "1")}), true},
      {"journal equal", RuleTrigger{RuleTrigger::Journal{"MEMO"}}, simple_booking("MEMO", "1"), true},
      {"journal case differs", RuleTrigger{RuleTrigger::Journal{"MEMO"}}, simple_booking("memo", "1"), false},
      {"journal with a leading space", RuleTrigger{RuleTrigger::Journal{"MEMO"}}, simple_booking(" MEMO", "1"), false},
      {"combined: both hold", RuleTrigger{RuleTrigger::JournalAndAmount{"BANK", dec("1000"), "debit"}},
       simple_booking("BANK", "1000.00"), true},
      {"combined: amount under", RuleTrigger{RuleTrigger::JournalAndAmount{"BANK", dec("1000"), "debit"}},
       simple_booking("BANK", "999.99"), false},
      {"combined: other journal", RuleTrigger{RuleTrigger::JournalAndAmount{"BANK", dec("1000"), "debit"}},
       simple_booking("MEMO", "99999"), false},
      {"entity change never matches a booking", RuleTrigger{RuleTrigger::EntityChange{"journal", "any"}},
       simple_booking("MEMO", "1"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trigger_matches(c.booking, rule_with(c.trigger)), c.matches) << c.what;
  }
}

TEST(TriggerMatching, SelectsEnabledBookingRulesInInputOrder) {
  // Only the first and last rules can be selected for a MEMO booking of 150: the second would
  // match but is disabled, and the third is for entity changes.
  std::vector<ApprovalRule> rules = {rule_with(amount_over("100", "debit")),
                                     rule_with(RuleTrigger{RuleTrigger::Journal{"MEMO"}}, false),
                                     rule_with(RuleTrigger{RuleTrigger::EntityChange{"journal", "any"}}),
                                     rule_with(RuleTrigger{RuleTrigger::Journal{"MEMO"}})};
  rules[0].id = "first";
  rules[3].id = "last";
  auto matching = matching_booking_rules(rules, simple_booking("MEMO", "150"));
  // Stops the test before the indexing below could run past the end.
  ASSERT_EQ(matching.size(), 2u);
  EXPECT_EQ(matching[0].id, "first");
  EXPECT_EQ(matching[1].id, "last");
}

TEST(TriggerMatching, EntityRulesMatchTypeAndOperationOrAny) {
  std::vector<ApprovalRule> rules = {
      rule_with(RuleTrigger{RuleTrigger::EntityChange{"relation", "any"}}),
      rule_with(RuleTrigger{RuleTrigger::EntityChange{"relation", "update"}}),
      rule_with(RuleTrigger{RuleTrigger::EntityChange{"relation", "delete"}}, false),
      rule_with(RuleTrigger{RuleTrigger::EntityChange{"ledger_account", "any"}}),
      rule_with(RuleTrigger{RuleTrigger::Journal{""}}),
  };
  // Each id is the rule's index, a single digit, so the joined string shows which rules matched
  // and in what order: "01" means rule 0, then rule 1.
  for (std::size_t i = 0; i < rules.size(); ++i) rules[i].id = std::to_string(i);
  auto ids = [&](std::string_view type, std::string_view operation) {
    std::string out;
    for (const ApprovalRule* rule : matching_entity_rules(rules, type, operation)) out += rule->id;
    return out;
  };
  EXPECT_EQ(ids("relation", "create"), "0");
  EXPECT_EQ(ids("relation", "update"), "01");
  EXPECT_EQ(ids("relation", "delete"), "0");  // the delete rule is disabled
  EXPECT_EQ(ids("ledger_account", "delete"), "3");
  // The last rule has a journal trigger, which concerns bookings, so it is not selected for a
  // change to an entity of type "journal".
  EXPECT_EQ(ids("journal", "create"), "");
  EXPECT_EQ(ids("Relation", "update"), "");
}

// Gives these tests their own suite name while inheriting the database and the row helper from the
// fixture.
class LoadRules : public ApprovalDatabase {};

TEST_F(LoadRules, ReadsRowsInRuleOrderWithTheirDefaults) {
  // Inserted out of order on purpose. The sort order decides first, so -1 puts "r_first" ahead
  // despite its name "Zulu"; the two rows at 0 then come back as "r_a", "r_b", the reverse of
  // their insertion.
  add_rule({"r_b", "Beta", R"({"type":"journal","journal_id":"MEMO"})", "hard", 1, 0});
  add_rule({"r_a", "Alpha", R"(["amount_over","10.50","credit"])", "soft", 0, 0, std::nullopt});
  add_rule({"r_first", "Zulu", R"({"type":"entity_change","entity_type":"relation","operation":"any"})", "soft", 1, -1});
  // Belongs to the company "default", so loading for "acme" must leave it out and return three
  // rules, not four.
  add_rule({"r_other", "Other company", R"({"type":"journal","journal_id":"MEMO"})", "soft", 1, 0, "g", "default"});
  auto rules = load_approval_rules(db.pool(), "acme");
  ASSERT_TRUE(rules.has_value()) << rules.error().display();
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ((*rules)[0].id, "r_first");
  EXPECT_EQ((*rules)[0].sort_order, -1);
  EXPECT_EQ((*rules)[1].id, "r_a");
  EXPECT_FALSE((*rules)[1].enabled);
  EXPECT_EQ((*rules)[1].approver_group_id, "");
  EXPECT_EQ((*rules)[1].trigger, amount_over("10.50", "credit"));
  EXPECT_EQ((*rules)[2].id, "r_b");
  EXPECT_TRUE((*rules)[2].hard);
  EXPECT_EQ((*rules)[2].company_id, "acme");
}

TEST_F(LoadRules, AnUnreadableTriggerFailsTheLoadOnlyForAnEnabledHardRule) {
  // Soft or disabled: read as the empty journal trigger, which matches no real booking.
  add_rule({"r_soft", "Soft broken", "{}", "soft"});
  // The amount is a JSON number, which the parser refuses. The same text is used for "r_hard"
  // below, where being enabled is what turns it into a failed load.
  add_rule({"r_off", "Disabled broken", R"({"type":"amount_over","amount":5000,"side":"debit"})", "hard", 0});
  auto rules = load_approval_rules(db.pool(), "acme");
  ASSERT_TRUE(rules.has_value()) << rules.error().display();
  ASSERT_EQ(rules->size(), 2u);
  for (const auto& rule : *rules) EXPECT_EQ(rule.trigger, RuleTrigger{RuleTrigger::Journal{""}}) << rule.id;

  // The two earlier broken rows are still present and loaded without error a moment ago, so this
  // row alone causes the failure. One such rule fails the whole load instead of being skipped, so
  // a blocking rule cannot silently drop out.
  add_rule({"r_hard", "Hard broken", R"({"type":"amount_over","amount":5000,"side":"debit"})", "hard"});
  auto refused = load_approval_rules(db.pool(), "acme");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), core::ErrorKind::Internal);
  // The error text has to carry the rule's id, so that the broken row can be found.
  EXPECT_NE(refused.error().text().find("r_hard"), std::string::npos) << refused.error().text();
}

}  // namespace
