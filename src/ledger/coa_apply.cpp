/*
 * Creates the journals and accounts of a template that a company lacks, in a single transaction.
 * Each entry passes up to three steps in fixed order: an existence test, the approval engine, then
 * the insert. An entry leaves at the first step that settles it and raises exactly one counter
 * there. Pending change ids gather in the result and notices in a separate list, which is mailed
 * after the transaction has succeeded.
 */
#include "ledger/coa_apply.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "approvals/engine.hpp"
#include "approvals/notify.hpp"
#include "decode/json_write.hpp"

namespace ledger {

namespace {

// The same payloads the journal and ledger-account routes store, so that the engine creates a
// held journal or account exactly as it would have been created here.
std::string journal_payload(std::string_view company_id, const TemplateJournal& journal) {
  return core::Json::object({{"company_id", company_id},
                             {"id", journal.id},
                             {"description", journal.description},
                             {"journal_type", journal.journal_type}})
      .dump();
}

// Only the Dutch description goes in, as in the direct INSERT below. The two must list the same
// columns and values, or an account would differ depending on whether it was held. The suggested
// VAT code is in neither.
std::string account_payload(std::string_view company_id, const TemplateAccount& account) {
  return core::Json::object({{"company_id", company_id},
                             {"id", account.id},
                             {"description", account.description.nl},
                             {"account_type", account.account_type},
                             {"category", account.category},
                             {"rgs_code", account.rgs_code}})
      .dump();
}

// One notice per approver group, rule and kind of entity is enough: every held creation of one
// apply has the same mail text, and a template of fifty accounts must not send fifty mails.
void add_notices(std::vector<approvals::ApprovalNotice>& into, std::vector<approvals::ApprovalNotice> notices) {
  // `into` grows while the loop runs, so duplicates within one batch are dropped as well as those
  // from earlier creations. Order is kept and the first of equal notices stays.
  for (auto& notice : notices) {
    const bool seen = std::any_of(into.begin(), into.end(), [&](const approvals::ApprovalNotice& other) {
      const auto* a = std::get_if<approvals::EntityChangeMailTarget>(&notice.target);
      const auto* b = std::get_if<approvals::EntityChangeMailTarget>(&other.target);
      // Both targets must be entity changes; a notice with another kind of target is never seen as
      // a duplicate and is always added.
      return a && b && a->entity_type == b->entity_type && a->operation == b->operation &&
             a->entity_id == b->entity_id && notice.company_id == other.company_id &&
             notice.approver_group_id == other.approver_group_id && notice.rule_name == other.rule_name &&
             notice.mode == other.mode;
    });
    if (!seen) into.push_back(std::move(notice));
  }
}

// The entity type is only a view and must outlive the call, which the string literals passed below
// do. The payload is owned here and moved on into the request.
struct Creation {
  std::string_view entity_type;
  std::string payload;
};

// Asks the engine; true when the creation may be made now. A held one adds its pending change.
core::Result<bool> may_create_now(storage::Connection& connection, std::string_view company_id,
                                  Creation creation, const std::optional<std::string>& requested_by,
                                  ApplyResult& result, std::vector<approvals::ApprovalNotice>& notices) {
  // The entity id stays empty because the record does not exist yet; the id it will get travels in
  // the payload.
  approvals::EntityChangeRequest request{std::string(company_id), std::string(creation.entity_type), "create",
                                         std::nullopt, std::move(creation.payload), requested_by};
  auto decision = TRY(approvals::request_entity_approval(connection, request));
  // Collected before the outcome is looked at, so notices that come with a creation that is not
  // held are sent too.
  add_notices(notices, std::move(decision.notices));
  if (!decision.outcome.is_held()) return true;
  result.pending_change_ids.push_back(decision.outcome.pending_change_id());
  return false;
}

}  // namespace

// In a successful result the three journal counters add up to the journals of the template, and
// the three account counters to the accounts that were selected.
core::Json to_json(const ApplyResult& result) {
  core::Json json = core::Json::object();
  json.set("accounts_created", result.accounts_created);
  json.set("accounts_skipped_existing", result.accounts_skipped_existing);
  json.set("journals_created", result.journals_created);
  json.set("journals_skipped_existing", result.journals_skipped_existing);
  json.set("default_widgets", decode::to_json(result.default_widgets));
  json.set("accounts_pending_approval", result.accounts_pending_approval);
  json.set("journals_pending_approval", result.journals_pending_approval);
  json.set("pending_change_ids", decode::to_json(result.pending_change_ids));
  return json;
}

core::Result<ApplyResult> apply_coa_template(storage::Pool& pool, std::string_view company_id,
                                             const Template& document,
                                             const std::optional<std::set<std::string>>& selected_account_ids,
                                             const std::optional<std::string>& requested_by) {
  // Lives outside the lambda because the notices are needed after the transaction has ended.
  std::vector<approvals::ApprovalNotice> notices;
  auto applied = pool.transaction_alone([&](storage::Connection& connection) -> core::Result<ApplyResult> {
    ApplyResult result;
    result.default_widgets = document.default_widgets;

    for (const TemplateJournal& journal : document.journals) {
      // Every existence test runs in this transaction, after the inserts before it.
      if (TRY(connection.query_text("SELECT id FROM journals WHERE company_id = ?1 AND id = ?2", company_id,
                                    journal.id))) {
        ++result.journals_skipped_existing;
        continue;
      }
      // TRY separates the two ways of not creating: an engine error leaves the lambda and ends the
      // whole apply, while a plain false means held, and the loop goes on with the next journal.
      if (!TRY(may_create_now(connection, company_id, {"journal", journal_payload(company_id, journal)},
                              requested_by, result, notices))) {
        ++result.journals_pending_approval;
        continue;
      }
      TRY(connection.execute(
          "INSERT INTO journals (company_id, id, description, journal_type) VALUES (?1, ?2, ?3, ?4)", company_id,
          journal.id, journal.description, journal.journal_type));
      ++result.journals_created;
    }

    for (const TemplateAccount& account : document.accounts) {
      // Deselected accounts touch no counter. With ten accounts in the template, four selected,
      // one of those present already and one held, the result says two created, one skipped and
      // one pending.
      if (selected_account_ids && !selected_account_ids->contains(account.id)) continue;
      if (TRY(connection.query_text("SELECT id FROM ledger_accounts WHERE company_id = ?1 AND id = ?2", company_id,
                                    account.id))) {
        ++result.accounts_skipped_existing;
        continue;
      }
      if (!TRY(may_create_now(connection, company_id, {"ledger_account", account_payload(company_id, account)},
                              requested_by, result, notices))) {
        ++result.accounts_pending_approval;
        continue;
      }
      // Keep this in step with account_payload: a column added to one has to be added to the
      // other.
      TRY(connection.execute(
          "INSERT INTO ledger_accounts (company_id, id, description, account_type, category, rgs_code) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
          company_id, account.id, account.description.nl, account.account_type, account.category,
          account.rgs_code));
      ++result.accounts_created;
    }
    return result;
  });
  // Leaving here on failure also drops the notices, so nobody is asked to approve a pending change
  // that was rolled back.
  if (!applied) return applied;
  // Mail waits for the commit and for the connection to go back to the pool.
  approvals::send_approval_notices(pool, notices);
  return applied;
}

}  // namespace ledger
