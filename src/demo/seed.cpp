#include "demo/seed.hpp"

#include <fmt/format.h>

#include <array>

#include "companies/companies.hpp"
#include "core/log.hpp"
#include "domain/journal_service.hpp"
#include "storage/account_totals.hpp"
#include "storage/fiscal_periods.hpp"
#include "storage/repositories.hpp"

namespace demo {

namespace {

using core::DomainError;
using core::Result;

// The tables a wipe empties, lines before the bookings and everything before the accounts and
// journals they name. Rows of other tables that hang on bookings or relations go with them by
// their ON DELETE CASCADE; fiscal periods, VAT codes, documents, settings and the booking number
// sequence stay.
constexpr std::array<std::string_view, 6> kWipeStatements{
    "DELETE FROM transaction_lines WHERE company_id = ?1", "DELETE FROM transactions WHERE company_id = ?1",
    "DELETE FROM booking_templates WHERE company_id = ?1", "DELETE FROM relations WHERE company_id = ?1",
    "DELETE FROM journals WHERE company_id = ?1",          "DELETE FROM ledger_accounts WHERE company_id = ?1",
};

// The first closed period (by year, then number) that holds a booking of the company, by the
// period the booking names or by its date.
constexpr std::string_view kFirstClosedPeriodWithBooking =
    "SELECT p.fiscal_year, p.period_number FROM fiscal_periods p WHERE p.company_id = ?1 AND p.status = 'Closed' "
    "AND EXISTS (SELECT 1 FROM transactions t WHERE t.company_id = ?1 AND ((t.fiscal_year = p.fiscal_year "
    "AND t.period_number = p.period_number) OR (t.date >= p.start_date AND t.date <= p.end_date))) "
    "ORDER BY p.fiscal_year, p.period_number LIMIT 1";

Result<void> wipe(storage::Connection& c, std::string_view company_id) {
  auto closed = TRY(c.prepare(kFirstClosedPeriodWithBooking));
  closed.bind_all(company_id);
  if (TRY(closed.step())) {
    return core::fail(DomainError::validation(
        fmt::format("error.demo.wipe_closed_period|year={}&period={}", closed.int64_at(0), closed.int64_at(1))));
  }
  // The account totals follow the lines in the same transaction, as for every writer of lines.
  return storage::write_booking_lines(c, company_id, storage::LinesChange::Company, {}, [&]() -> Result<void> {
    for (const auto statement : kWipeStatements) TRY(c.execute(statement, company_id));
    return {};
  });
}

Result<void> ensure_demo_company(storage::Connection& c, std::string_view company_id, std::int32_t year) {
  if (TRY(companies::company_exists(c, company_id))) return {};
  return companies::insert_company(c, company_id, kDemoCompanyName, year);
}

Result<std::uint32_t> add_accounts(storage::Connection& c, std::string_view company_id) {
  std::uint32_t added = 0;
  for (const auto& account : demo_accounts()) {
    if (TRY(storage::ledger_account_exists(c, company_id, account.id))) continue;
    TRY(storage::insert_ledger_account(c, {std::string(company_id), std::string(account.id),
                                           std::string(account.description), account.account_type, {}, {}}));
    ++added;
  }
  return added;
}

Result<std::uint32_t> add_journals(storage::Connection& c, std::string_view company_id) {
  std::uint32_t added = 0;
  for (const auto& journal : demo_journals()) {
    if (TRY(storage::find_journal(c, company_id, journal.id))) continue;
    TRY(storage::insert_journal(c, {std::string(company_id), std::string(journal.id),
                                    std::string(journal.description), journal.journal_type}));
    ++added;
  }
  return added;
}

Result<std::uint32_t> add_relations(storage::Connection& c, std::string_view company_id) {
  std::uint32_t added = 0;
  for (const auto& demo : demo_relations()) {
    if (TRY(storage::relation_exists(c, company_id, demo.id))) continue;
    storage::Relation relation;
    relation.company_id = std::string(company_id);
    relation.id = std::string(demo.id);
    relation.name = std::string(demo.name);
    relation.tax_registration_country = std::string(demo.country);
    relation.tax_ident = std::string(demo.vat_number);
    relation.street_address.country = std::string(demo.country);
    TRY(storage::insert_relation(c, relation));
    ++added;
  }
  return added;
}

// The template's id is unique across companies: held by any company, it is not created again.
Result<std::uint32_t> add_template(storage::Connection& c, std::string_view company_id, const core::Date& today) {
  if (TRY(c.query_text("SELECT id FROM booking_templates WHERE id = ?1", kTemplateId))) return 0u;
  const core::Date first_run = today.checked_add_days(kTemplateFirstRunDays).value_or(today);
  TRY(c.execute(
      "INSERT INTO booking_templates (id, company_id, name, description, journal_id, lines, relation_id, "
      "is_recurring, recurrence_interval, recurring_day, next_run_date) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, 'monthly', 1, ?8)",
      kTemplateId, company_id, kTemplateName, kTemplateDescription, kTemplateJournal, demo_template_lines(),
      kTemplateRelation, first_run));
  return 1u;
}

// One booking of the data set in the caller's write transaction: dated year-month-day, its year
// and period those of the company's period holding the date, validated and checked against closed
// periods and the chart.
Result<std::int64_t> insert_demo_booking(storage::Connection& connection, std::string_view company_id,
                                         const DemoBooking& booking, std::int32_t year) {
  const auto date = core::Date::from_ymd(year, booking.month, booking.day);
  if (!date) {
    return core::fail(DomainError::validation(fmt::format("invalid demo date {}-{}-{}", year, booking.month, booking.day)));
  }
  const auto period = TRY(storage::fiscal_period_of_date(connection, company_id, *date));
  storage::Transaction transaction;
  transaction.company_id = std::string(company_id);
  transaction.journal_id = booking.journal_id;
  transaction.description = booking.description;
  transaction.fiscal_year = period.fiscal_year;
  transaction.period_number = static_cast<std::uint8_t>(period.period);
  transaction.date = *date;
  std::int64_t line_nr = 0;
  for (const auto& row : booking.lines) {
    storage::TransactionLine line;
    line.line_nr = ++line_nr;
    line.account_id = row.account_id;
    line.doc_ref = row.invoice_ref;
    line.invoice_ref = row.invoice_ref;
    line.effective_date = *date;
    line.description = booking.description;
    auto amount = core::Decimal::parse(row.amount);
    if (!amount) return core::fail(DomainError::validation("invalid demo amount: " + amount.error()));
    line.amount = *amount;
    line.debit_credit = row.side;
    line.relation_id = row.relation_id;
    transaction.lines.push_back(std::move(line));
  }
  // Validation, the closed-period checks of the named period and of the date's, the accounts and
  // the insert. The approval rules do not see it: demonstration data is no booking anyone asks
  // for, and a rule holding part of it back would leave the example books incomplete.
  return domain::book_transaction(connection, transaction);
}

}  // namespace

std::expected<SeedCounts, SeedRefusal> seed_demo_data(storage::Pool& pool, const SeedRequest& request) {
  const std::string& company = request.company_id;
  const std::int32_t year = request.today.year();
  std::string step;
  auto seeded = pool.transaction_alone([&](storage::Connection& c) -> Result<SeedCounts> {
    SeedCounts counts;
    if (request.wipe_existing) {
      step = "wipe";
      TRY(wipe(c, company));
    }
    step = "company";
    TRY(ensure_demo_company(c, company, year));
    step = "accounts";
    counts.accounts = TRY(add_accounts(c, company));
    step = "journals";
    counts.journals = TRY(add_journals(c, company));
    step = "relations";
    counts.relations = TRY(add_relations(c, company));
    std::size_t number = 0;
    for (const auto& booking : demo_bookings()) {
      step = fmt::format("booking {}", ++number);
      TRY(insert_demo_booking(c, company, booking, year));
      ++counts.transactions;
    }
    step = "template";
    counts.templates = TRY(add_template(c, company, request.today));
    step = "commit";
    return counts;
  });
  if (!seeded) return std::unexpected(SeedRefusal{step, std::move(seeded).error()});
  return *seeded;
}

}  // namespace demo
