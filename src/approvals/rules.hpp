// Approval rules: the stored rule, its trigger with the trigger's JSON form, the check a new rule
// must pass, and the matching of triggers against bookings and changes of master data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/decimal.hpp"
#include "core/result.hpp"
#include "storage/db.hpp"
#include "storage/records.hpp"

namespace approvals {

// What makes a rule apply. The alternatives keep this order: the array form of the JSON names
// the fields in declaration order.
struct RuleTrigger {
  struct Journal {
    std::string journal_id;
    friend bool operator==(const Journal&, const Journal&) = default;
  };
  struct AmountOver {
    core::Decimal amount;
    std::string side;  // "debit" means the debit side; every other text means credit
    friend bool operator==(const AmountOver&, const AmountOver&) = default;
  };
  struct JournalAndAmount {
    std::string journal_id;
    core::Decimal amount;
    std::string side;
    friend bool operator==(const JournalAndAmount&, const JournalAndAmount&) = default;
  };
  struct EntityChange {
    std::string entity_type;  // "ledger_account", "relation", "journal", "company"
    std::string operation;    // "create", "update", "delete" or "any"
    friend bool operator==(const EntityChange&, const EntityChange&) = default;
  };

  std::variant<Journal, AmountOver, JournalAndAmount, EntityChange> value;

  friend bool operator==(const RuleTrigger&, const RuleTrigger&) = default;
};

// One stored rule as the engine sees it.
struct ApprovalRule {
  std::string id;
  std::string company_id;
  std::string name;
  std::string approver_group_id;  // empty when the row has none
  RuleTrigger trigger;
  std::int64_t sort_order = 0;
  bool hard = false;
  bool enabled = false;

  // The word stored in `mode` columns: "hard" or "soft".
  std::string_view mode() const { return hard ? "hard" : "soft"; }
};

// The group whose members the frame refuses every write (unless they also belong to a group that
// writes): it can never decide an approval, and no rule may name it as its deciding group.
inline constexpr std::string_view kReadOnlyGroup = "Readonly";

// Stored trigger texts are small; anything larger than this is not a trigger.
inline constexpr std::size_t kTriggerJsonSizeMax = 64 * 1024;
// A company with more rules than this is refused as a whole rather than matched in part, since
// leaving out a hard rule would let a booking through that it should hold.
inline constexpr std::size_t kRulesPerCompanyMax = 1000;

// Reads a trigger from JSON text: an object tagged by "type" (anywhere among its members) with
// every field of its variant (other members ignored), or an array of the type name followed by
// exactly the variant's fields in order. Amounts are decimal texts in JSON strings (plain or
// with an exponent); a JSON number is refused. The error says what is wrong.
std::expected<RuleTrigger, std::string> parse_rule_trigger(std::string_view json_text);

// Compact JSON with "type" first and the fields in declaration order; the amount as a string
// with the scale it was read with and never an exponent.
std::string serialize_rule_trigger(const RuleTrigger& trigger);

// The error key of the first failing check of a rule about to be created, or nothing.
std::optional<std::string> validate_approval_rule(const ApprovalRule& rule);

// The largest of `start` and the amount of each line on `side`. Lines stand alone: they are not
// summed. A line booked in another currency counts with its base amount, so a rule's threshold in
// euros is not dodged by booking in a currency with a smaller unit value.
core::Decimal max_line_amount_on_side(const std::vector<storage::TransactionLine>& lines,
                                      storage::DebitCredit side, const core::Decimal& start);

// Whether the rule's trigger holds for the booking. Looks at neither `enabled` nor `hard`.
bool trigger_matches(const storage::Transaction& transaction, const ApprovalRule& rule);

// Copies of the enabled rules whose trigger matches the booking, in input order.
std::vector<ApprovalRule> matching_booking_rules(const std::vector<ApprovalRule>& rules,
                                                 const storage::Transaction& transaction);

// The enabled rules with an entity-change trigger for this entity type whose operation is "any"
// or this operation, in input order. The pointers point into `rules`.
std::vector<const ApprovalRule*> matching_entity_rules(const std::vector<ApprovalRule>& rules,
                                                       std::string_view entity_type,
                                                       std::string_view operation);

// The company's rules, disabled ones included, in rule order (sort_order, then name).
//
// A stored trigger that does not decode is read as a journal trigger with an empty journal id,
// which matches no real booking and no change of master data. For a soft rule that only loses a
// trail entry, and the load goes on with a warning in the log. An enabled hard rule that cannot
// be read fails the load: skipping it would let through exactly what the rule was made to hold,
// so the caller must refuse the change until the rule is repaired.
core::Result<std::vector<ApprovalRule>> load_approval_rules(storage::Connection& connection,
                                                            std::string_view company_id);
core::Result<std::vector<ApprovalRule>> load_approval_rules(storage::Pool& pool, std::string_view company_id);

// At start-up: a WARN line for every stored rule whose deciding group is kReadOnlyGroup, naming
// the rule and its company, and one for each company's requests that still wait for such a group
// (a request keeps the group it was made with, so changing the rule frees none of them), with what
// frees them. Gives the number of such rules; a failing query is logged and counts none.
std::size_t log_rules_no_one_can_decide(storage::Pool& pool);

}  // namespace approvals
