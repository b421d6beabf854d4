// The approval engine: records approval requests for a stored booking (and holds it back when a
// hard rule matches), and records a change of master data as a pending change before it is made.
//
// The engine fails closed. When it cannot load the rules or write what it must write, it returns
// the error and the caller must not go on with the booking or the change: a hold that was never
// written would otherwise let through what a hard rule exists to stop.
//
// Each operation comes in two forms:
// - on a Connection inside the caller's own transaction, so that the booking or change and its
//   approval records commit or roll back together. It does not send mail: it returns the notices,
//   which the caller sends with send_approval_notices() after its commit;
// - on the Pool, in a transaction of its own, sending the notices itself after its commit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/notify.hpp"
#include "approvals/rules.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "storage/db.hpp"
#include "storage/records.hpp"

namespace approvals {

// The outcome of evaluating one booking.
struct CreateResult {
  std::size_t count = 0;     // approval requests written, one per matching rule
  bool hard_locked = false;  // a matching rule is hard: the booking was set to is_posted = 0

  friend bool operator==(const CreateResult&, const CreateResult&) = default;
};

// {"count":…,"hard_locked":…}
core::Json to_json(const CreateResult& result);

struct BookingEvaluation {
  CreateResult result;
  std::vector<ApprovalNotice> notices;  // to send after the caller's commit
};

// The approval rules of the companies that one write transaction books for, each read on its
// first booking there (load_approval_rules) and kept with what the read gave, a failure included:
// for a caller that stores many bookings in one transaction (an import, a batch), since no
// booking changes the rules. Used within that one transaction only.
class TransactionRules {
 public:
  const core::Result<std::vector<ApprovalRule>>& of(storage::Connection& connection, std::string_view company_id);

 private:
  std::map<std::string, core::Result<std::vector<ApprovalRule>>, std::less<>> read_;
};

// Evaluates a stored booking inside the caller's open write transaction on `connection`: loads
// the company's rules on that connection (or takes them from `rules`, read in this transaction),
// writes one pending request per matching rule and sets is_posted = 0 when one of them is hard.
// The booking number is `transaction_id`; the record's own id is not looked at. `requested_by` is
// the verified user who stored the booking (none for a background pass), recorded on the
// requests. A new booking comes here through book_under_rules (approvals/booking.hpp), which
// stores and evaluates in one step. Errors name their step ("load rules: ", "insert request: ",
// "lock tx: "); on an error the caller rolls back its transaction, booking included.
[[nodiscard]] core::Result<BookingEvaluation> evaluate_approval_rules(
    storage::Connection& connection, std::string_view company_id, std::int64_t transaction_id,
    const storage::Transaction& transaction, std::optional<std::string_view> requested_by = std::nullopt,
    TransactionRules* rules = nullptr);

// The same in a transaction of its own, for a booking committed earlier, then the notices.
// Errors also name "begin tx: " and "commit: "; nothing of the evaluation is kept then. The
// booking itself was committed by the caller and stays posted: prefer the form above.
[[nodiscard]] core::Result<CreateResult> evaluate_approval_rules(storage::Pool& pool, std::string_view company_id,
                                                                 std::int64_t transaction_id,
                                                                 const storage::Transaction& transaction);

// A change of master data that a route is about to make.
struct EntityChangeRequest {
  std::string company_id;   // whose rules apply; changes of a company always use company "default"
  std::string entity_type;  // "ledger_account", "relation", "journal" or "company"
  std::string operation;    // "create", "update" or "delete"
  std::optional<std::string> entity_id;  // the entity changed; absent for a create
  std::string payload_json;              // the change as compact JSON, stored unread
  std::optional<std::string> requested_by;  // the verified user asking
};

// Whether the route may make the change now.
class EntityApprovalOutcome {
 public:
  // No rule applies, or only soft ones: make the change now.
  static EntityApprovalOutcome proceed() { return EntityApprovalOutcome(std::nullopt); }
  // A hard rule applies: do not make the change; answer that it awaits approval.
  static EntityApprovalOutcome held(std::string pending_change_id) {
    return EntityApprovalOutcome(std::move(pending_change_id));
  }

  bool is_held() const { return pending_change_id_.has_value(); }
  // The pending change that holds the change; empty unless held.
  const std::string& pending_change_id() const {
    static const std::string none;
    return pending_change_id_ ? *pending_change_id_ : none;
  }

  friend bool operator==(const EntityApprovalOutcome&, const EntityApprovalOutcome&) = default;

 private:
  explicit EntityApprovalOutcome(std::optional<std::string> id) : pending_change_id_(std::move(id)) {}
  std::optional<std::string> pending_change_id_;
};

// {"status":"pending_approval","pending_change_id":…}: the reply of a route whose change is held.
core::Json pending_approval_reply(const EntityApprovalOutcome& outcome);

struct EntityApprovalDecision {
  EntityApprovalOutcome outcome = EntityApprovalOutcome::proceed();
  std::vector<ApprovalNotice> notices;  // to send after the caller's commit
};

// Asks inside the caller's open write transaction on `connection`. When rules apply it writes
// the pending change ('pending' when one is hard, else 'applied') and one request per rule.
// Errors name their step ("load rules: ", "insert pending_change: ", "insert request: "); an
// unknown entity type or operation is refused before anything is read, so a caller's typo cannot
// slip past the rules.
[[nodiscard]] core::Result<EntityApprovalDecision> request_entity_approval(storage::Connection& connection,
                                                                           const EntityChangeRequest& request);

// The same in a transaction of its own ("begin tx: ", "commit: " as well), then the notices.
[[nodiscard]] core::Result<EntityApprovalOutcome> request_entity_approval(storage::Pool& pool,
                                                                          const EntityChangeRequest& request);

}  // namespace approvals
