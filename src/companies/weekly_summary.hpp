// Last week's figures of a company as a short Dutch mail: sent on request, and by the weekly
// pass on the company's chosen weekday.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "core/time.hpp"
#include "storage/db.hpp"

namespace companies {

struct WeeklySummary {
  std::string company_id;
  std::int64_t bookings = 0;      // bookings dated in the week, opening bookings left out
  core::Decimal total_debit;      // their debit lines
  std::int64_t received = 0;      // mailbox messages received in the week
  std::int64_t pending = 0;       // mailbox messages waiting, of any date
  core::Decimal revenue;          // credit lines on profit-and-loss accounts in the week
  core::Decimal costs;            // debit lines on profit-and-loss accounts in the week
  core::Decimal result;           // revenue - costs
  core::Date week_start;          // Monday
  core::Date week_end;            // Sunday
};

// Monday of the last full calendar week before the one that holds `today`.
core::Date previous_week_start(const core::Date& today);

// The figures of the week before `today`'s. A count or debit total that cannot be read counts as
// 0; a mailbox or profit-and-loss read that fails fails the whole (Storage).
core::Result<WeeklySummary> collect_weekly_summary(storage::Pool& pool, std::string_view company_id,
                                                   const core::Date& today);

// (subject, body).
std::pair<std::string, std::string> weekly_summary_body(std::string_view company_name, const WeeklySummary& summary);

// Stores the moment of a successful send in the company's own weekly_summary_last_sent_at; a
// failure is logged and otherwise ignored (the mail is out either way).
void store_weekly_summary_sent(storage::Pool& pool, std::string_view company_id, const core::Timestamp& at);

// One pass of the weekly loop over every company: mails the companies whose summary is switched
// on and due today (their weekday, and not mailed in the last 23 hours).
void weekly_summary_pass(storage::Pool& pool, const core::Clock& clock);

}  // namespace companies
