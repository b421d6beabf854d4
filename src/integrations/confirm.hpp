// Booking a draft into the journal: by a user (the confirm route) or by the integration's
// auto-confirm policy right after a sync.
//
// A draft is booked once. Its state test, the booking, the approval evaluation and the mark on
// the draft run in one BEGIN IMMEDIATE transaction, the state test being a conditional UPDATE
// that must change exactly one row; so two confirmations of one draft (a user and the auto-confirm
// pass, or two users) give one booking, and a failure anywhere leaves neither booking nor mark.
// The approval engine fails closed: when it cannot evaluate, nothing is booked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain_error.hpp"
#include "integrations/error.hpp"
#include "storage/db.hpp"

namespace integrations {

struct ConfirmedDraft {
  std::string draft_id;
  std::int64_t transaction_id = 0;
};

// `journal_id` overrides the integration's sync_journal_id; `automatic` writes "auto_booked"
// instead of "confirmed". The booking meets the approval rules with `requested_by` (the user who
// confirms; none for the auto-confirm pass) as requester. NotFound, Config or Storage.
IResult<ConfirmedDraft> confirm_draft(storage::Pool& pool, std::string_view company_id, std::string_view draft_id,
                                      const std::optional<std::string>& journal_id, bool automatic,
                                      const std::optional<std::string>& requested_by);

// Books the pending drafts of one integration that its policy allows, one after another; the
// number booked. Never fails: a failing draft is logged and the pass goes on.
std::int64_t auto_confirm_drafts(storage::Pool& pool, std::string_view integration_id, std::string_view company_id);

// A journal-service refusal as the integrations error (logged at WARN first).
IntegrationError map_journal_error(const core::DomainError& error);

}  // namespace integrations
