// Booking a template, and the sweep that books a company's recurring templates on every due
// date up to today. Both go through the journal's rules: a template that does not balance, has
// no lines, names an account the company does not have or falls in a closed period is refused
// like any other booking. A template booking is a booking a user makes (by hand, or by the
// schedule they set), so it meets the approval rules too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "approvals/notify.hpp"
#include "core/date.hpp"
#include "core/domain_error.hpp"
#include "core/result.hpp"
#include "core/time.hpp"
#include "storage/db.hpp"

namespace templates {

// The description every template booking carries: "Vaste boeking — " and the template's id.
std::string template_booking_description(std::string_view template_id);

// Books the template whose `lines` column holds `lines_json` on `date` inside the caller's write
// transaction (validation, period and account checks of the journal service, then the approval
// rules with `requested_by` as requester, none for the recurring pass); the new booking's
// number. The approval engine's notices are added to `notices` for the caller to send after its
// commit. Refusals: Storage "template lines invalid: ...", Validation "invalid debit_credit
// '<side>' in template <id>" and "invalid amount in template <id>: <reason>", then the journal's
// own (NotBalanced, PeriodClosed, NotFound "LedgerAccount", ...).
core::Result<std::int64_t> book_template(storage::Connection& connection, std::string_view company_id,
                                         std::string_view template_id, std::string_view journal_id,
                                         std::string_view lines_json, const core::Date& date,
                                         std::optional<std::string_view> requested_by,
                                         std::vector<approvals::ApprovalNotice>& notices);

// At most this many due dates of one template are booked by one sweep; the rest wait for the
// next sweep, so a template due decades back cannot hold the writer for minutes.
inline constexpr std::size_t kDueDatesPerSweepMax = 100;

struct SweepItem {
  std::string template_id;
  std::vector<std::int64_t> created_transaction_ids;
  std::string next_run_date;  // empty when the calendar has no further run
};

// A due template the sweep could not book, with the reason.
struct SkippedTemplate {
  std::string template_id;
  core::DomainError error;
};

struct SweepResult {
  std::vector<SweepItem> items;
  std::vector<SkippedTemplate> skipped;
};

// Books every due date (up to today, at most kDueDatesPerSweepMax) of every recurring template
// of the company. Each template's bookings and the move of its dates commit together, and the
// move claims the old due date, so a sweep running at the same time books each date once: the
// one that loses the claim books nothing for that template and reports no item for it.
// A template that cannot be booked (a closed period, lines the journal refuses, an unreadable
// due date) is skipped: none of its bookings are stored, it stays due, the sweep books the
// others, and "Recurring template T of company C skipped: reason" is logged at ERROR once.
// Only a failure to read the due templates at all fails the sweep.
// `requested_by` is the user who asked for the sweep, none for the recurring loop.
core::Result<SweepResult> run_due_templates(storage::Pool& pool, std::string_view company_id,
                                            const core::Date& today,
                                            const std::optional<std::string>& requested_by = std::nullopt);

// The body of the recurring loop: sweeps every company that has recurring templates and logs
// "Recurring sweep: N template(s) processed for company C", or the failure of a company's sweep.
// Each company's sweep takes its own today: the clock's UTC date when that sweep starts.
// The number of templates processed over all companies, so the loop can say it had nothing to do.
std::size_t recurring_pass(storage::Pool& pool, const core::Clock& clock);

}  // namespace templates
