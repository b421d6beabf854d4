// How the report's booking routes (depreciation, capital and stock corrections) write: the same
// checks as every booking a user makes (validation, open periods by period and by date, the
// journal, accounts and relations the company has, approval rules that fail closed), inside the
// caller's write transaction.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "approvals/booking.hpp"
#include "approvals/notify.hpp"
#include "core/result.hpp"
#include "domain/period_fit.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"
#include "storage/db.hpp"
#include "storage/records.hpp"

namespace annual_report {

// Validates, checks the periods and what the entry names, inserts and runs the approval rules with
// the user who asked for the entry as requester; the new number and what the rules did, which the
// reply shows as the journal's booking does (approvals::to_json). The notices of the approval
// engine are collected for the caller to send after its commit. The corrections keep the year and
// period they are given (domain::PeriodFit::AsGiven); the depreciation fits the year's periods.
core::Result<approvals::RuledBooking> book_entry(storage::Connection& c, const storage::Transaction& entry,
                                                 const std::optional<std::string>& requested_by,
                                                 std::vector<approvals::ApprovalNotice>& notices,
                                                 domain::PeriodFit fit = domain::PeriodFit::Required);

}  // namespace annual_report
