/*
 * Gathers one company's booking, mailbox and profit-and-loss figures for the previous
 * Monday-to-Sunday week, renders them as a Dutch plain-text mail and sends it on the weekday the
 * company chose. weekly_summary_pass drives this: it filters the companies by their settings,
 * mail_company collects, formats and sends, and a success is stamped in the settings table. The
 * next pass reads that stamp back to hold off a second mail, so it must be written after the send
 * and not before.
 */
#include "companies/weekly_summary.hpp"

#include <vector>

#include "companies/companies.hpp"
#include "companies/monthly_pl.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "mail/send_email.hpp"
#include "reports/totals.hpp"
#include "storage/settings.hpp"

namespace companies {

using core::Date;
using core::Result;

namespace {

// The guard against a second mail on the same weekday, whatever the loop's rhythm or restarts.
constexpr std::int64_t kResendGuardSeconds = 23 * 3600;

// The journal is LEFT JOINed, so a booking without one has a NULL type; a bare <> would be NULL
// for it and drop the booking. Queries that use this must name the journals table j.
constexpr std::string_view kOpeningExcluded = "(j.journal_type IS NULL OR j.journal_type <> 'Opening')";

std::string day_month(const Date& date) { return fmt::format("{:02}-{:02}", date.day(), date.month()); }
std::string day_month_year(const Date& date) {
  return fmt::format("{:02}-{:02}-{:04}", date.day(), date.month(), date.year());
}

// Gives 0 for Monday up to 6 for Sunday, ignoring ASCII case. An unknown name falls through to 0,
// so a mistyped setting means Monday.
std::uint32_t weekday_number(std::string_view name) {
  static constexpr std::string_view kDays[] = {"monday", "tuesday", "wednesday", "thursday",
                                               "friday", "saturday", "sunday"};
  const std::string lower = core::to_lower_ascii(name);
  for (std::uint32_t i = 0; i < 7; ++i) {
    if (lower == kDays[i]) return i;
  }
  return 0;
}

}  // namespace

Date previous_week_start(const Date& today) {
  // ISO weekdays run from 1 (Monday) to 7 (Sunday). On Wednesday 14 May 2025 this gives 2, and 2 +
  // 7 = 9 days back is Monday 5 May. On a Sunday it is 13 days back, so the week still running is
  // not picked.
  const std::int64_t days_since_monday = static_cast<std::int64_t>(today.iso_weekday()) - 1;
  return today.add_days(-(days_since_monday + 7));
}

Result<WeeklySummary> collect_weekly_summary(storage::Pool& pool, std::string_view company_id, const Date& today) {
  WeeklySummary summary;
  summary.company_id = std::string(company_id);
  summary.week_start = previous_week_start(today);
  summary.week_end = summary.week_start.add_days(6);
  const std::string from = summary.week_start.to_string();
  const std::string to = summary.week_end.to_string();
  // Received stamps are compared as text up to the next day, so a stamp with a fraction in the
  // week's last second still counts.
  const std::string day_after = summary.week_end.add_days(1).to_string();

  TRY(pool.with_connection([&](storage::Connection& connection) -> Result<void> {
    auto count = connection.query_int(
        std::string("SELECT COUNT(DISTINCT t.id) FROM transactions t LEFT JOIN journals j "
                    "ON j.company_id = t.company_id AND j.id = t.journal_id "
                    "WHERE t.company_id = ?1 AND t.date >= ?2 AND t.date <= ?3 AND ") +
            std::string(kOpeningExcluded),
        company_id, from, to);
    summary.bookings = count ? count->value_or(0) : 0;

    core::DecimalSum debit;
    auto lines = connection.prepare(
        std::string("SELECT COALESCE(tl.base_amount, tl.amount) FROM transactions t JOIN transaction_lines tl "
                    "ON tl.company_id = t.company_id AND tl.transaction_id = t.id LEFT JOIN journals j "
                    "ON j.company_id = t.company_id AND j.id = t.journal_id WHERE t.company_id = ?1 "
                    "AND t.date >= ?2 AND t.date <= ?3 AND tl.debit_credit = 'Debit' AND ") +
        std::string(kOpeningExcluded));
    if (lines) {
      lines->bind_all(company_id, from, to);
      while (true) {
        auto row = lines->step();
        if (!row || !*row) break;
        debit.add(reports::line_amount(lines->text_at(0)));
      }
    }
    summary.total_debit = TRY(debit.result());

    {
      // Two scalar subqueries in a SELECT without a FROM give exactly one row, even when both
      // counts are zero. The pending count has no date bounds, so a message from months ago still
      // shows as waiting.
      auto mailbox = TRY(connection.prepare(
          "SELECT (SELECT COUNT(*) FROM mailbox_messages WHERE company_id = ?1 AND received_at >= ?2 "
          "AND received_at < ?3) AS received, "
          "(SELECT COUNT(*) FROM mailbox_messages WHERE company_id = ?1 AND status = 'pending') AS pending"));
      mailbox.bind_all(company_id, from, day_after);
      if (TRY(mailbox.step())) {
        summary.received = mailbox.optional_int64("received").value_or(0);
        summary.pending = mailbox.optional_int64("pending").value_or(0);
      }
    }

    // Credits become revenue and debits become costs, whichever profit-and-loss account they are
    // on: 1000 credit and 400 debit give a result of 600. A 50 debit that corrects a sale raises
    // costs to 450 rather than lowering revenue to 950; the result is 550 either way.
    reports::DebitCreditSum profit_and_loss;
    auto rows = TRY(connection.prepare(
        std::string("SELECT tl.debit_credit, COALESCE(tl.base_amount, tl.amount) FROM transaction_lines tl "
                    "JOIN transactions t ON t.company_id = tl.company_id AND t.id = tl.transaction_id "
                    "JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
                    "LEFT JOIN journals j ON j.company_id = tl.company_id AND j.id = t.journal_id "
                    "WHERE tl.company_id = ?1 AND t.date >= ?2 AND t.date <= ?3 "
                    "AND la.account_type = 'ProfitLoss' AND ") +
        std::string(kOpeningExcluded)));
    rows.bind_all(company_id, from, to);
    while (TRY(rows.step())) profit_and_loss.add(rows.text_at(0), rows.text_at(1));
    const auto totals = TRY(profit_and_loss.result());
    summary.revenue = totals.credit;
    summary.costs = totals.debit;
    summary.result = TRY(totals.credit.sub(totals.debit));
    return {};
  }));
  return summary;
}

// The subject leaves out the year, the body has it. Labels are padded by hand so that the colons
// line up; a changed label must keep its width.
std::pair<std::string, std::string> weekly_summary_body(std::string_view company_name, const WeeklySummary& summary) {
  std::string subject = fmt::format("Weekoverzicht {} t/m {} \u2014 {}", day_month(summary.week_start),
                                    day_month(summary.week_end), company_name);
  std::string body = fmt::format("Beste,\n\nKort weekoverzicht voor {} ({} t/m {}):\n\n", company_name,
                                 day_month_year(summary.week_start), day_month_year(summary.week_end));
  body += "BOEKINGEN\n---------\n";
  body += fmt::format("  Aantal boekingen        : {}\n", summary.bookings);
  body += fmt::format("  Totaal debet            : \u20ac {}\n\n", format_dutch_amount(summary.total_debit));
  body += "MAILBOX (BONNEN)\n----------------\n";
  body += fmt::format("  Ontvangen deze week     : {}\n", summary.received);
  body += fmt::format("  Wachtend op verwerking  : {}\n\n", summary.pending);
  body += "WINST & VERLIES (week)\n----------------------\n";
  body += fmt::format("  Opbrengsten             : \u20ac {}\n", format_dutch_amount(summary.revenue));
  body += fmt::format("  Kosten                  : \u20ac {}\n", format_dutch_amount(summary.costs));
  // A result of exactly zero is labelled as profit, since it is not negative.
  const std::string_view label =
      summary.result.is_negative() ? "Resultaat (verlies)     :" : "Resultaat (winst)       :";
  body += fmt::format("  {} \u20ac {}\n", label, format_dutch_amount(summary.result));
  body += "\nAutomatisch verzonden door Quorvane.\n";
  return {std::move(subject), std::move(body)};
}

void store_weekly_summary_sent(storage::Pool& pool, std::string_view company_id, const core::Timestamp& at) {
  // The first send inserts the row with its description; later sends replace just the value.
  auto stored = pool.write([&](storage::Connection& connection) {
    return connection.execute(
        "INSERT INTO settings (company_id, key, value, description) VALUES (?1, 'weekly_summary_last_sent_at', ?2, "
        "'Last weekly summary send (ISO timestamp)') ON CONFLICT(company_id, key) DO UPDATE SET value = excluded.value",
        company_id, at.to_rfc3339());
  });
  if (!stored) {
    core::log::warn("weekly_summary: company={} send time not stored: {}", company_id, stored.error().display());
  }
}

namespace {

// The company's own last send: another company's (that of "default") says nothing about
// whether this company got its mail.
std::string own_last_sent(storage::Pool& pool, std::string_view company_id) {
  // A failed read and a company never mailed both come back as empty text, which sent_recently
  // takes as not sent.
  auto value = pool.with_connection([&](storage::Connection& connection) {
    return connection.query_text(
        "SELECT value FROM settings WHERE company_id = ?1 AND key = 'weekly_summary_last_sent_at'", company_id);
  });
  return value && *value ? **value : std::string();
}

// Answers no for empty or unparseable text, so a damaged stamp cannot block the mail for good.
// With a stamp of Monday 09:00, a pass at 15:00 is 6 hours later and is held back; the next Monday
// is 168 hours later and goes through.
bool sent_recently(std::string_view last_sent, const core::Timestamp& now) {
  if (last_sent.empty()) return false;
  auto at = core::Timestamp::parse_rfc3339(last_sent);
  if (!at) return false;
  return at->seconds_until(now) < kResendGuardSeconds;
}

// Empty on success, else the failure text for the log.
std::string mail_company(storage::Pool& pool, const std::string& company, const Date& today, std::string& recipient) {
  // recipient is also handed back to the caller for its log line. weekly_summary_recipient wins,
  // then accountant_email; with neither, no figures are collected and no mail is tried.
  recipient = storage::get_setting(pool, company, "weekly_summary_recipient", "");
  if (recipient.empty()) recipient = storage::get_setting(pool, company, "accountant_email", "");
  if (recipient.empty()) return "error.weekly_summary.no_recipient";
  // Without a company_name setting the mail names the company by its id.
  const std::string name = storage::get_setting(pool, company, "company_name", company);
  auto summary = collect_weekly_summary(pool, company, today);
  if (!summary) return summary.error().display();
  const auto [subject, body] = weekly_summary_body(name, *summary);
  if (auto sent = mail::send_email(pool, recipient, subject, body); !sent) return sent.error().text();
  return {};
}

}  // namespace

void weekly_summary_pass(storage::Pool& pool, const core::Clock& clock) {
  if (storage::get_setting(pool, "default", "smtp_host", "").empty()) return;
  // The ids are collected first, so the reads and mails below do not run inside this connection
  // callback.
  auto listed = pool.with_connection([&](storage::Connection& connection) -> Result<std::vector<std::string>> {
    std::vector<std::string> ids;
    // Every company of books, what-if scenarios included: a scenario that keeps the summary switched
    // on gets its own mail about its own books. "system" holds no books, only the audit events of
    // no company; through default's settings it would get an empty summary every week.
    auto statement = TRY(connection.prepare("SELECT id FROM companies WHERE id <> 'system'"));
    while (TRY(statement.step())) ids.push_back(statement.text_at(0));
    return ids;
  });
  if (!listed) {
    core::log::warn("weekly_summary_loop: failed to list companies: {}", listed.error().display());
    return;
  }
  // Taken once, so a pass that runs across midnight uses the same day and week for every company
  // in it.
  const Date today = local_today(clock);
  // Shifted from 1..7 to the 0..6 of weekday_number.
  const std::uint32_t weekday = today.iso_weekday() - 1;
  for (const auto& company : *listed) {
    if (storage::get_setting(pool, company, "weekly_summary_enabled", "false") != "true") continue;
    if (weekday_number(storage::get_setting(pool, company, "weekly_summary_day", "monday")) != weekday) continue;
    // The weekday matches all day long, so without this check a later pass on the same day would
    // mail again.
    if (sent_recently(own_last_sent(pool, company), clock.now())) continue;
    std::string recipient;
    const std::string failure = mail_company(pool, company, today, recipient);
    // A failure leaves the stamp as it was, so a later pass on the same weekday tries again; the
    // loop goes on with the next company.
    if (!failure.empty()) {
      core::log::warn("weekly_summary_loop: company={} send failed: {}", company, failure);
      continue;
    }
    // The clock is read again because the stamp marks the end of the send, not the start of the
    // pass.
    store_weekly_summary_sent(pool, company, clock.now());
    core::log::info("weekly_summary_loop: company={} sent to {}", company, recipient);
  }
}

}  // namespace companies
