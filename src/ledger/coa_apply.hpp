// Applying a chart-of-accounts template to a company: its journals and the selected accounts that
// the company lacks are created, existing ones are left exactly as they are.
//
// Each creation is put to the approval engine as the journal and ledger-account routes put theirs,
// inside the one transaction that makes the inserts: a hard rule holds that journal or account
// back as a pending change (which the engine creates once approved), and an engine failure rolls
// the whole apply back. Either every insert of an apply is committed or none is.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "ledger/coa_template.hpp"
#include "storage/db.hpp"

namespace ledger {

struct ApplyResult {
  std::uint64_t accounts_created = 0;
  std::uint64_t accounts_skipped_existing = 0;
  std::uint64_t journals_created = 0;
  std::uint64_t journals_skipped_existing = 0;
  std::vector<std::string> default_widgets;  // the template's, unchanged; nothing is stored for them
  // Held back by a hard approval rule: not created now, created by the engine once approved.
  std::uint64_t accounts_pending_approval = 0;
  std::uint64_t journals_pending_approval = 0;
  std::vector<std::string> pending_change_ids;
};

// {"accounts_created",…,"default_widgets",…,"accounts_pending_approval",…,"pending_change_ids"}
core::Json to_json(const ApplyResult& result);

// Journals first, then accounts, each in document order. `selected_account_ids`: absent means
// every account of the template; present means only accounts whose id is in the set. A template
// that lists an id twice creates it once and counts the second entry as skipped. Any database
// error (a CHECK on account_type or journal_type, an unknown company, a clash with a row created
// meanwhile) or engine error rolls everything back and is returned as the error. `requested_by` is
// the verified user applying the template, recorded on what it holds back.
core::Result<ApplyResult> apply_coa_template(storage::Pool& pool, std::string_view company_id,
                                             const Template& document,
                                             const std::optional<std::set<std::string>>& selected_account_ids,
                                             const std::optional<std::string>& requested_by);

}  // namespace ledger
