// The quarterly VAT-return (OB-aangifte) reminder of notification_loop: one mail to the
// installation's notification_email in the 31 days up to and including each quarter's deadline.
#pragma once

#include <cstdint>

#include "core/date.hpp"
#include "core/time.hpp"
#include "storage/db.hpp"

namespace app {

struct VatDeadline {
  std::uint32_t quarter = 0;  // 1..4
  std::int32_t year = 0;      // the quarter's own year (for Q4 the year before the deadline's)
  core::Date deadline;
  std::int64_t days_left = 0;  // 0 on the deadline day
};

// The first deadline on or after `today`: 31 January (Q4 of last year), 30 April (Q1),
// 31 July (Q2), 31 October (Q3), 31 January of next year (Q4).
VatDeadline next_vat_deadline(const core::Date& today);

// Today in the machine's local time zone.
core::Date local_today(const core::Clock& clock);

// One cycle: sends the reminder when notification_email and smtp_host are set, the deadline is
// at most 30 days away and the quarter's flag ob_deadline_notified_<year>_Q<n> is not "true";
// sets the flag after a successful mail.
void run_vat_deadline_cycle(storage::Pool& pool, const core::Clock& clock);

}  // namespace app
