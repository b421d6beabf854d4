/*
 * Exercises booking, updating and deleting through the journal service against a real database,
 * mainly the refusals. A typical test books while all periods are open, closes one, then attempts
 * a change and checks both the error and that the stored rows are untouched. That order is needed
 * because the service itself refuses to book into a closed period. A period counts as touched by
 * the number a booking names as well as by its date, and for updates and deletions the stored
 * booking counts too.
 */
#include <gtest/gtest.h>

#include <functional>

#include "domain/journal_service.hpp"
#include "fixture.hpp"
#include "storage/fiscal_periods.hpp"

namespace {

using namespace domain_test;
using core::ErrorKind;

// Sets up the company "acme" with what a valid sale needs: the two accounts, the journal and the
// periods of 2024. A refusal in a test then comes from the one thing that test changes.
class JournalServiceTest : public DomainDatabase {
 protected:
  void SetUp() override {
    db.add_company("acme");
    // Only 2024 gets periods. Tests use 2031 as a year without them, where there is no period to
    // be closed.
    ASSERT_TRUE(storage::create_fiscal_periods(db.pool(), "acme", 2024).has_value());
    add_account("acme", "1300", "Debiteuren", storage::AccountType::Balance);
    add_account("acme", "8000", "Omzet", storage::AccountType::ProfitLoss);
    // booking() puts this journal id on its bookings; without the row the service would refuse
    // each of them.
    db.exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('acme', 'MEMO', 'Memo', "
            "'Memorial')");
  }
  void close(std::uint8_t period) { ASSERT_TRUE(db.storage().close_fiscal_period("acme", 2024, period)); }
  // Counts acme's stored bookings, so a test can show that a refusal wrote nothing.
  std::int64_t bookings() { return db.count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"); }

  // Balanced by construction, since both lines get the same amount, on the two accounts from
  // SetUp(). Year and period follow the date until a test overwrites them.
  static storage::Transaction sale(std::string_view date, std::string_view amount = "121.00") {
    return booking("acme", date, {debit(1, "1300", amount), credit(2, "8000", amount)});
  }

  // The kind is asserted before year and period are read, as those belong to a closed-period
  // error. The expected period is the closed one, which need not be the one the booking names.
  static void expect_period_closed(const core::Result<void>& result, std::int32_t year, std::uint8_t period) {
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error().kind(), ErrorKind::PeriodClosed) << result.error().display();
    EXPECT_EQ(result.error().year(), year);
    EXPECT_EQ(result.error().period(), period);
  }

  // Works on the storage of db, a base class member, which is built before the service and
  // destroyed after it.
  domain::JournalService service{db.storage()};
};

// 2024 has periods and 2031 has none; both accept a booking, so missing periods do not count as
// closed ones.
TEST_F(JournalServiceTest, BooksIntoOpenPeriodsAndYearsWithoutPeriods) {
  auto first = service.book_transaction(sale("2024-03-15"));
  ASSERT_TRUE(first.has_value()) << first.error().display();
  auto later = service.book_transaction(sale("2031-06-01"));
  ASSERT_TRUE(later.has_value()) << later.error().display();
  EXPECT_NE(*first, *later);
  auto stored = db.storage().find_transaction("acme", *first);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->lines.size(), 2u);
}

// Either route into the closed month is enough: 2024-03-31 naming period 4 is caught by its date,
// 2024-04-02 naming period 3 by its number. The error reports period 3 in each case, also where
// the booking names 4.
TEST_F(JournalServiceTest, RefusesABookingWhoseNamedOrDatedPeriodIsClosed) {
  close(3);
  struct Case {
    const char* name;
    const char* date;
    std::uint8_t named_period;
  };
  const std::vector<Case> cases = {
      {"named and dated in the closed period", "2024-03-15", 3},
      {"names an open period, dated in the closed one", "2024-03-31", 4},
      {"names the closed period, dated in an open one", "2024-04-02", 3},
  };
  for (const auto& c : cases) {
    auto t = sale(c.date);
    // Set after sale(), which has already derived the period from the date.
    t.period_number = c.named_period;
    auto result = service.book_transaction(t);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), ErrorKind::PeriodClosed) << c.name;
    EXPECT_EQ(result.error().year(), 2024) << c.name;
    EXPECT_EQ(result.error().period(), 3) << c.name;
  }
  EXPECT_EQ(bookings(), 0);
}

// One cent is missing on the credit side, 121.00 against 120.99, while account, journal and period
// are in order, so only the balance can be the reason.
TEST_F(JournalServiceTest, ValidationComesBeforeAnyWrite) {
  auto t = sale("2024-03-15");
  t.lines[1].amount = dec("120.99");
  auto result = service.book_transaction(t);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), ErrorKind::NotBalanced);
  EXPECT_EQ(bookings(), 0);
}

TEST_F(JournalServiceTest, ALineOnAnAccountTheCompanyLacksIsRefusedByName) {
  // An account of another company is no account of acme's.
  db.add_company("beta");
  add_account("beta", "4000", "Kosten", storage::AccountType::ProfitLoss);
  auto stored = service.book_transaction(sale("2024-05-15"));
  ASSERT_TRUE(stored.has_value());
  // The credits of 4.00 and 6.00 match the debit of 10.00, so the booking gets past the balance
  // check and reaches the accounts. Both credit accounts are missing for acme, and 4000 comes
  // first.
  auto unknown = booking("acme", "2024-05-15", {debit(1, "1300", "10.00"), credit(2, "4000", "4.00"),
                                                 credit(3, "4100", "6.00")});

  // The first missing account in line order is named; nothing is stored or changed.
  auto booked = service.book_transaction(unknown);
  ASSERT_FALSE(booked.has_value());
  EXPECT_EQ(booked.error().display(), "Not found: LedgerAccount with id '4000'");
  // The same content as an update of the stored sale, which must be refused in the same words.
  unknown.id = *stored;
  auto updated = service.update_booked_transaction(unknown);
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().display(), "Not found: LedgerAccount with id '4000'");
  EXPECT_EQ(bookings(), 1);
  // The sale's line on 8000 is still there. The refused update has no such line, so a partly
  // applied one would show here.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'acme' AND account_id = '8000'"), 1);
}

// A booking names a journal and relations of its company, and where its year has periods, one of
// them (or 0, the opening); its date lies within the year, which without periods runs as its
// months give it (a calendar year here), whatever period it names.
// Booking and update refuse alike; only PeriodFit::AsGiven keeps a year and period that do not fit.
TEST_F(JournalServiceTest, ABookingNamesWhatItsCompanyHas) {
  db.add_company("beta");
  db.exec("INSERT INTO relations (company_id, id, name) VALUES ('acme', 'K1', 'Klant'), ('beta', 'B1', 'Ander')");
  db.exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES ('beta', 'VERK', 'Verkoop', "
          "'Sales')");
  auto stored = service.book_transaction(sale("2024-05-15"));
  ASSERT_TRUE(stored.has_value()) << stored.error().display();
  struct Case {
    const char* name;
    // Turns a valid booking into the case. Each case changes just the fields it is about.
    std::function<void(storage::Transaction&)> change;
    std::string refusal;  // empty: booked
    // Set where the refusal concerns year, period or date, and not for a missing journal or
    // relation.
    bool fits_as_given = false;  // booked under PeriodFit::AsGiven
  };
  const std::vector<Case> cases = {
      {"relations of its company", [](auto& t) { t.lines[0].relation_id = "K1"; }, ""},
      {"the opening period", [](auto& t) { t.period_number = 0; }, ""},
      {"a year without periods, any period and a date of that year",
       [](auto& t) {
         // Without periods there is nothing to compare 40 with; only the date has to lie in 2031.
         t.fiscal_year = 2031;
         t.period_number = 40;
         t.date = day("2031-12-31");
       },
       ""},
      {"a year without periods and a date outside it",
       [](auto& t) {
         t.fiscal_year = 2031;
         t.period_number = 40;
       },
       "Validation error: date 2024-06-10 lies outside fiscal year 2031 (2031-01-01 to 2031-12-31)", true},
      {"another company's journal", [](auto& t) { t.journal_id = "VERK"; }, "Not found: Journal with id 'VERK'"},
      {"a journal of no company", [](auto& t) { t.journal_id = "NOJ"; }, "Not found: Journal with id 'NOJ'"},
      {"another company's relation, on the second line",
       [](auto& t) {
         t.lines[0].relation_id = "K1";
         t.lines[1].relation_id = "B1";
       },
       "Not found: Relation with id 'B1'"},
      {"period 13 of twelve", [](auto& t) { t.period_number = 13; },
       "Validation error: period_number 13 names no period of fiscal year 2024", true},
      {"a date after the year", [](auto& t) { t.date = day("2025-01-01"); },
       "Validation error: date 2025-01-01 lies outside fiscal year 2024 (2024-01-01 to 2024-12-31)", true},
      {"a date before the year", [](auto& t) { t.date = day("2023-12-31"); },
       "Validation error: date 2023-12-31 lies outside fiscal year 2024 (2024-01-01 to 2024-12-31)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh valid booking for each case, so changes do not pile up. Its date is the 2024-06-10
    // in the refusal about fiscal year 2031.
    auto t = sale("2024-06-10", "10.00");
    c.change(t);
    // Taken anew for each case, because accepted bookings, including those kept as given below,
    // stay in the database.
    const std::int64_t before = bookings();
    auto booked = service.book_transaction(t);
    // Success is mapped to empty text, so one comparison covers both outcomes and a failure prints
    // the unexpected message.
    EXPECT_EQ(booked ? std::string() : booked.error().display(), c.refusal);
    // The update goes against the same stored booking in each case; where it is accepted, it
    // replaces what an earlier case left.
    auto replaced = t;
    replaced.id = *stored;
    auto updated = service.update_booked_transaction(replaced);
    EXPECT_EQ(updated ? std::string() : updated.error().display(), c.refusal);
    // An accepted case adds one booking and not two, as the update replaces a row.
    EXPECT_EQ(bookings(), before + (c.refusal.empty() ? 1 : 0));
    if (!c.fits_as_given) continue;
    // Calls the function that works on an open connection, inside a transaction, since this choice
    // is passed there. It runs after the count above, so the extra booking does not disturb it.
    auto kept = db.pool().transaction(
        [&](storage::Connection& conn) { return domain::book_transaction(conn, t, domain::PeriodFit::AsGiven); });
    EXPECT_TRUE(kept.has_value()) << kept.error().display();
  }
  // The refused updates left the stored booking as the last one that passed made it.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme' AND id = " +
                     std::to_string(*stored) + " AND fiscal_year = 2031 AND period_number = 40"),
            1);
}

// Both bookings are made before March is closed; afterwards the first could no longer be stored.
TEST_F(JournalServiceTest, AnUpdateNeedsBothItsOldAndItsNewPeriodOpen) {
  auto march = service.book_transaction(sale("2024-03-15"));
  auto may = service.book_transaction(sale("2024-05-15"));
  ASSERT_TRUE(march && may);
  close(3);

  // Moving the March booking out of its closed period is refused, and it stays as it was.
  auto moved = sale("2024-04-10", "50.00");
  moved.id = *march;
  expect_period_closed(service.update_booked_transaction(moved), 2024, 3);
  auto stored = db.storage().find_transaction("acme", *march);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->date.to_string(), "2024-03-15");
  EXPECT_EQ((*stored)->lines[0].amount.to_string(), "121.00");

  // Moving an open booking into the closed period is refused as well, by name or by date.
  auto into_closed = sale("2024-03-20");
  into_closed.id = *may;
  expect_period_closed(service.update_booked_transaction(into_closed), 2024, 3);

  // Within open periods an update goes through.
  auto within_open = sale("2024-06-01", "80.00");
  within_open.id = *may;
  ASSERT_TRUE(service.update_booked_transaction(within_open).has_value());
  stored = db.storage().find_transaction("acme", *may);
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->date.to_string(), "2024-06-01");
  // Checks the second line as well, to show that the lines were replaced along with the header.
  EXPECT_EQ((*stored)->lines[1].amount.to_string(), "80.00");
}

// The id exists and May is open, so the empty list of lines is the only reason left to refuse.
TEST_F(JournalServiceTest, AnUpdateIsValidatedFirst) {
  auto id = service.book_transaction(sale("2024-05-15"));
  ASSERT_TRUE(id.has_value());
  auto changed = sale("2024-05-15");
  changed.id = *id;
  changed.lines.clear();
  auto result = service.update_booked_transaction(changed);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Transaction must have at least one line");
}

TEST_F(JournalServiceTest, DeletingInAClosedPeriodIsRefusedAndAnUnknownNumberIsNoError) {
  auto march = service.book_transaction(sale("2024-03-15"));
  auto may = service.book_transaction(sale("2024-05-15"));
  ASSERT_TRUE(march && may);
  close(3);

  expect_period_closed(service.delete_booked_transaction("acme", *march), 2024, 3);
  EXPECT_EQ(bookings(), 2);

  ASSERT_TRUE(service.delete_booked_transaction("acme", *may).has_value());
  EXPECT_EQ(bookings(), 1);
  // Two lines remain, those of the March booking: deleting the May booking took its own two lines
  // along.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'acme'"), 2);

  // Deleting what does not exist succeeds and changes nothing, so repeating a deletion does no
  // harm.
  EXPECT_TRUE(service.delete_booked_transaction("acme", 999'999).has_value());
  EXPECT_EQ(bookings(), 1);
}

TEST_F(JournalServiceTest, DeletingIsRefusedWhenOnlyTheStoredDateLiesInAClosedPeriod) {
  // A booking stored earlier that names April but is dated in March.
  auto t = sale("2024-03-31");
  // Period 4 is named for a date in period 3. Both are still open at this point, so the service
  // accepts it.
  t.period_number = 4;
  auto id = service.book_transaction(t);
  ASSERT_TRUE(id.has_value());
  close(3);
  // The named period 4 is open, so a check on the number alone would let the deletion through; the
  // error must name 3, from the stored date.
  expect_period_closed(service.delete_booked_transaction("acme", *id), 2024, 3);
  EXPECT_EQ(bookings(), 1);
}

}  // namespace
