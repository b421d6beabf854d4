/*
 * Reminds the installation by mail that a quarterly VAT return is due. run_vat_deadline_cycle
 * takes today's local date, lets next_vat_deadline pick the nearest deadline and mails when that
 * lies inside the window. A settings flag named after the year and quarter carries the memory
 * between cycles: it is read before the mail and written after it.
 */
#include "app/vat_deadline.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "mail/send_email.hpp"
#include "storage/settings.hpp"

namespace app {

namespace {

constexpr std::int64_t kReminderWindowDays = 30;

core::Date ymd(std::int32_t year, std::uint32_t month, std::uint32_t day) {
  return core::Date::from_ymd(year, month, day).value_or(core::Date{});
}

}  // namespace

VatDeadline next_vat_deadline(const core::Date& today) {
  const std::int32_t y = today.year();
  // Ascending order matters, as the loop takes the first deadline not yet past. Last year's Q4
  // leads because it falls due this January: on 15 January 2025 it wins with days_left 16, on 1
  // February Q1 wins with 88.
  const std::array<VatDeadline, 5> candidates = {{
      {4, y - 1, ymd(y, 1, 31)},
      {1, y, ymd(y, 4, 30)},
      {2, y, ymd(y, 7, 31)},
      {3, y, ymd(y, 10, 31)},
      {4, y, ymd(y + 1, 1, 31)},
  }};
  for (auto candidate : candidates) {
    if (candidate.deadline >= today) {
      candidate.days_left = today.days_until(candidate.deadline);
      return candidate;
    }
  }
  return candidates.back();  // unreachable: 31 January of next year always lies ahead
}

core::Date local_today(const core::Clock& clock) {
  // The clock's UTC date steps in when the formatted text does not parse; around midnight it can
  // differ from the local one.
  auto date = core::Date::parse(core::format_local(clock.now(), "%Y-%m-%d"));
  return date ? *date : clock.now().utc_date();
}

void run_vat_deadline_cycle(storage::Pool& pool, const core::Clock& clock) {
  const std::string to = storage::get_setting(pool, "default", "notification_email", "");
  if (to.empty()) return;
  if (storage::get_setting(pool, "default", "smtp_host", "").empty()) return;

  const auto next = next_vat_deadline(local_today(clock));
  if (next.days_left > kReminderWindowDays) return;
  const std::string flag = fmt::format("ob_deadline_notified_{}_Q{}", next.year, next.quarter);
  if (storage::get_setting(pool, "default", flag, "false") == "true") return;

  const std::string subject = fmt::format("Quorvane - OB-aangifte deadline Q{} {}", next.quarter, next.year);
  const std::string body = fmt::format(
      "De deadline voor de OB-aangifte Q{} {} is over {} dagen ({:02}-{:02}-{:04}).\n\nLog in om de aangifte te "
      "controleren.",
      next.quarter, next.year, next.days_left, next.deadline.day(), next.deadline.month(), next.deadline.year());
  auto sent = mail::send_email(pool, to, subject, body);
  // The flag stays unset after a failed mail, so the next cycle tries again.
  if (!sent) {
    core::log::error("Failed to send OB deadline email: {}", sent.error().text());
    return;
  }
  core::log::info("OB deadline reminder sent to {}", to);
  // A failure here means the next cycle mails again: a second mail rather than a lost one.
  (void)pool.write([&](storage::Connection& c) -> core::Result<void> {
    TRY(c.execute("INSERT OR REPLACE INTO settings (company_id, key, value, description) "
                  "VALUES ('default', ?1, 'true', 'Auto-set by notification')",
                  flag));
    return {};
  });
}

}  // namespace app
