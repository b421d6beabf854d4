#include "templates/booking.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "approvals/booking.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "storage/fiscal_periods.hpp"
#include "storage/records.hpp"
#include "templates/schedule.hpp"

namespace templates {

namespace {

using core::DomainError;
using core::Result;

constexpr std::string_view kDueTemplates =
    "SELECT id, journal_id, lines, recurrence_interval, recurring_day, next_run_date FROM booking_templates "
    "WHERE company_id = ?1 AND is_recurring = 1 AND next_run_date IS NOT NULL AND next_run_date <= ?2";
// The claim: only the sweep that still sees the old due date moves it, and with it books.
constexpr std::string_view kClaimDueDate =
    "UPDATE booking_templates SET last_run_date = ?1, next_run_date = ?2 "
    "WHERE id = ?3 AND company_id = ?4 AND next_run_date = ?5";
constexpr std::string_view kRecurringCompanies =
    "SELECT DISTINCT company_id FROM booking_templates WHERE is_recurring = 1";

struct DueTemplate {
  std::string id;
  std::string journal_id;
  std::string lines;
  std::string interval;
  std::optional<std::int32_t> recurring_day;
  std::string next_run_date;
};

Result<std::vector<DueTemplate>> due_templates(storage::Pool& pool, std::string_view company_id,
                                               const std::string& today) {
  return pool.with_connection([&](storage::Connection& c) -> Result<std::vector<DueTemplate>> {
    auto rows = TRY(c.prepare(kDueTemplates));
    rows.bind_all(company_id, today);
    std::vector<DueTemplate> due;
    while (TRY(rows.step())) {
      DueTemplate row;
      row.id = rows.text_at(0);
      row.journal_id = rows.text_at(1);
      row.lines = rows.text_at(2);
      row.interval = rows.is_null_at(3) || rows.text_at(3).empty() ? "monthly" : rows.text_at(3);
      if (!rows.is_null_at(4)) {
        // Only writes outside the API can leave a day beyond 32 bits; it is held to the range.
        const std::int64_t day = rows.int64_at(4);
        row.recurring_day = static_cast<std::int32_t>(std::clamp<std::int64_t>(
            day, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
      }
      row.next_run_date = rows.text_at(5);
      due.push_back(std::move(row));
    }
    return due;
  });
}

// The due dates a sweep books for the template (in date order, at most the sweep's cap) and the
// date it then rests on: the first date not booked, or nullopt when the calendar ends first.
struct Schedule {
  std::vector<core::Date> dates;
  std::optional<core::Date> rest;
};

Schedule schedule_up_to(const DueTemplate& row, const core::Date& first, const core::Date& today) {
  Schedule schedule;
  std::optional<core::Date> date = first;
  while (date && *date <= today && schedule.dates.size() < kDueDatesPerSweepMax) {
    schedule.dates.push_back(*date);
    date = next_recurrence_date(*date, row.interval, row.recurring_day);
  }
  schedule.rest = date;
  return schedule;
}

}  // namespace

std::string template_booking_description(std::string_view template_id) {
  return fmt::format("Vaste boeking \u2014 {}", template_id);
}

Result<std::int64_t> book_template(storage::Connection& connection, std::string_view company_id,
                                   std::string_view template_id, std::string_view journal_id,
                                   std::string_view lines_json, const core::Date& date,
                                   std::optional<std::string_view> requested_by,
                                   std::vector<approvals::ApprovalNotice>& notices) {
  const auto lines = TRY(read_template_lines(lines_json));
  storage::Transaction transaction;
  transaction.company_id = std::string(company_id);
  transaction.journal_id = std::string(journal_id);
  transaction.description = template_booking_description(template_id);
  transaction.date = date;
  std::int64_t line_nr = 0;
  for (const auto& line : lines) {
    const auto side = storage::parse_debit_credit(line.debit_credit);
    if (!side) {
      return core::fail(DomainError::validation(
          fmt::format("invalid debit_credit '{}' in template {}", line.debit_credit, template_id)));
    }
    auto amount = core::Decimal::parse(line.amount.value_or("0"));
    if (!amount) {
      return core::fail(
          DomainError::validation(fmt::format("invalid amount in template {}: {}", template_id, amount.error())));
    }
    storage::TransactionLine booked;
    booked.line_nr = ++line_nr;
    booked.account_id = line.account_id;
    booked.effective_date = date;
    booked.description = line.description;
    booked.amount = *amount;
    booked.debit_credit = *side;
    booked.relation_id = line.relation_id;
    transaction.lines.push_back(std::move(booked));
  }
  // Year and period as every other road derives them, so a fiscal year that does not start in
  // January books into the period that holds the date.
  const auto period = TRY(storage::fiscal_period_of_date(connection, company_id, date));
  transaction.fiscal_year = period.fiscal_year;
  transaction.period_number = static_cast<std::uint8_t>(period.period);
  return TRY(approvals::book_under_rules(connection, transaction, requested_by, notices)).id;
}

namespace {

// One due template: its bookings and the move of its dates in one write, or nothing of it.
// Nullopt when another sweep claimed the due date first.
Result<std::optional<SweepItem>> sweep_template(storage::Pool& pool, std::string_view company_id,
                                                const DueTemplate& row, const core::Date& today,
                                                const std::string& today_text,
                                                const std::optional<std::string>& requested_by) {
  auto first = core::Date::parse(row.next_run_date);
  if (!first) return core::fail(DomainError::storage("bad next_run_date: " + first.error()));
  const Schedule schedule = schedule_up_to(row, *first, today);
  const std::optional<std::string> rest_text =
      schedule.rest ? std::optional<std::string>(schedule.rest->to_string()) : std::nullopt;

  std::vector<approvals::ApprovalNotice> notices;
  auto booked = TRY(pool.transaction([&](storage::Connection& c) -> Result<std::optional<std::vector<std::int64_t>>> {
    notices.clear();
    const std::int64_t claimed =
        TRY(c.execute(kClaimDueDate, today_text, rest_text, row.id, company_id, row.next_run_date));
    if (claimed == 0) return std::optional<std::vector<std::int64_t>>();
    std::vector<std::int64_t> ids;
    ids.reserve(schedule.dates.size());
    for (const auto& date : schedule.dates) {
      ids.push_back(
          TRY(book_template(c, company_id, row.id, row.journal_id, row.lines, date, requested_by, notices)));
    }
    return std::optional<std::vector<std::int64_t>>(std::move(ids));
  }));
  approvals::send_approval_notices(pool, notices);
  if (!booked) return std::optional<SweepItem>();
  return std::optional<SweepItem>(SweepItem{row.id, std::move(*booked), rest_text.value_or("")});
}

}  // namespace

Result<SweepResult> run_due_templates(storage::Pool& pool, std::string_view company_id, const core::Date& today,
                                      const std::optional<std::string>& requested_by) {
  const std::string today_text = today.to_string();
  const auto due = TRY(due_templates(pool, company_id, today_text));
  SweepResult result;
  for (const auto& row : due) {
    auto swept = sweep_template(pool, company_id, row, today, today_text, requested_by);
    if (!swept) {
      // One template that cannot be booked (a closed period, say) must not hold back the
      // company's other templates hour after hour; it stays due and is named in the log.
      core::log::error("Recurring template {} of company {} skipped: {}", row.id, company_id,
                       swept.error().display());
      result.skipped.push_back(SkippedTemplate{row.id, std::move(swept).error()});
      continue;
    }
    if (*swept) result.items.push_back(std::move(**swept));
  }
  return result;
}

std::size_t recurring_pass(storage::Pool& pool, const core::Clock& clock) {
  auto companies = pool.with_connection([](storage::Connection& c) -> Result<std::vector<std::string>> {
    auto rows = TRY(c.prepare(kRecurringCompanies));
    std::vector<std::string> ids;
    while (TRY(rows.step())) ids.push_back(rows.text_at(0));
    return ids;
  });
  if (!companies) return 0;  // tried again at the next pass
  std::size_t processed = 0;
  for (const auto& company : *companies) {
    auto swept = run_due_templates(pool, company, clock.now().utc_date());
    if (!swept) {
      core::log::error("Recurring sweep failed for company {}: {}", company, swept.error().display());
      continue;
    }
    if (!swept->items.empty()) {
      core::log::info("Recurring sweep: {} template(s) processed for company {}", swept->items.size(), company);
    }
    processed += swept->items.size();
  }
  return processed;
}

}  // namespace templates
