// Builders for bookings and a migrated database, shared by the domain tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/date.hpp"
#include "core/decimal.hpp"
#include "storage/records.hpp"
#include "support/database.hpp"

namespace domain_test {

// The text must parse, because value() is called without a check; a typo in a test literal
// surfaces here and does not turn into a zero amount.
inline core::Decimal dec(std::string_view text) { return core::Decimal::parse(text).value(); }
inline core::Date day(std::string_view text) { return core::Date::parse(text).value(); }

// The date and description are fixed fillers. Relation and invoice stay unset unless given, and a
// test that needs a base amount sets it on the finished line.
inline storage::TransactionLine line(std::int64_t nr, std::string account, std::string_view amount,
                                     storage::DebitCredit side, std::optional<std::string> relation = std::nullopt,
                                     std::optional<std::string> invoice = std::nullopt) {
  storage::TransactionLine l;
  l.line_nr = nr;
  l.account_id = std::move(account);
  // Only a placeholder: booking() replaces it with the date of the booking.
  l.effective_date = day("2024-01-01");
  l.description = "line";
  l.amount = dec(amount);
  l.debit_credit = side;
  l.relation_id = std::move(relation);
  l.invoice_ref = std::move(invoice);
  return l;
}

inline storage::TransactionLine debit(std::int64_t nr, std::string account, std::string_view amount,
                                      std::optional<std::string> relation = std::nullopt,
                                      std::optional<std::string> invoice = std::nullopt) {
  return line(nr, std::move(account), amount, storage::DebitCredit::Debit, std::move(relation), std::move(invoice));
}

inline storage::TransactionLine credit(std::int64_t nr, std::string account, std::string_view amount,
                                       std::optional<std::string> relation = std::nullopt,
                                       std::optional<std::string> invoice = std::nullopt) {
  return line(nr, std::move(account), amount, storage::DebitCredit::Credit, std::move(relation), std::move(invoice));
}

// A booking dated `date`, naming the calendar month of that date as its period.
inline storage::Transaction booking(std::string company, std::string_view date,
                                    std::vector<storage::TransactionLine> lines,
                                    std::string description = "Booking") {
  storage::Transaction t;
  t.company_id = std::move(company);
  // JournalService refuses a journal the company lacks, so a company booked through it needs a
  // journal with this id first; store() bypasses that service.
  t.journal_id = "MEMO";
  t.description = std::move(description);
  t.date = day(date);
  // Year and period follow from the date, so "2024-03-15" gives 2024 and 3. A test that wants them
  // to disagree overwrites the fields afterwards.
  t.fiscal_year = t.date.year();
  t.period_number = static_cast<std::uint8_t>(t.date.month());
  // Lines take the booking's date here, once; changing t.date later leaves their effective dates
  // behind.
  for (auto& l : lines) l.effective_date = t.date;
  t.lines = std::move(lines);
  return t;
}

// GoogleTest builds a new fixture object for each test, so each test has its own database member
// and sees no bookings of another.
class DomainDatabase : public ::testing::Test {
 protected:
  // Stores a booking directly (no domain rules), as history for the checks.
  std::int64_t store(const storage::Transaction& t) {
    auto id = db.storage().insert_transaction(t);
    // An EXPECT and not an ASSERT, since ASSERT macros return void and this function returns a
    // number. After a failure the test goes on with id 0.
    EXPECT_TRUE(id.has_value()) << id.error().display();
    return id.value_or(0);
  }
  void add_account(const std::string& company, const std::string& id, const std::string& description,
                   storage::AccountType type) {
    auto added = db.storage().insert_ledger_account({company, id, description, type, std::nullopt, std::nullopt});
    // A failed ASSERT leaves only this helper; the calling test still continues.
    ASSERT_TRUE(added.has_value()) << added.error().display();
  }

  testing_support::TestDatabase db;
};

}  // namespace domain_test
