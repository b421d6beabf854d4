#include <gtest/gtest.h>

#include "domain/journal_service.hpp"
#include "fixture.hpp"
#include "storage/fiscal_periods.hpp"

namespace {

using namespace domain_test;
using core::ErrorKind;

class JournalServiceTest : public DomainDatabase {
 protected:
  void SetUp() override {
    db.add_company("acme");
    ASSERT_TRUE(storage::create_fiscal_periods(db.pool(), "acme", 2024).has_value());
    add_account("acme", "1300", "Debiteuren", storage::AccountType::Balance);
    add_account("acme", "8000", "Omzet", storage::AccountType::ProfitLoss);
  }
  void close(std::uint8_t period) { ASSERT_TRUE(db.storage().close_fiscal_period("acme", 2024, period)); }
  std::int64_t bookings() { return db.count("SELECT COUNT(*) FROM transactions WHERE company_id = 'acme'"); }

  static storage::Transaction sale(std::string_view date, std::string_view amount = "121.00") {
    return booking("acme", date, {debit(1, "1300", amount), credit(2, "8000", amount)});
  }

  static void expect_period_closed(const core::Result<void>& result, std::int32_t year, std::uint8_t period) {
    ASSERT_FALSE(result.has_value());
    ASSERT_EQ(result.error().kind(), ErrorKind::PeriodClosed) << result.error().display();
    EXPECT_EQ(result.error().year(), year);
    EXPECT_EQ(result.error().period(), period);
  }

  domain::JournalService service{db.storage()};
};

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
    t.period_number = c.named_period;
    auto result = service.book_transaction(t);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), ErrorKind::PeriodClosed) << c.name;
    EXPECT_EQ(result.error().year(), 2024) << c.name;
    EXPECT_EQ(result.error().period(), 3) << c.name;
  }
  EXPECT_EQ(bookings(), 0);
}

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
  auto unknown = booking("acme", "2024-05-15", {debit(1, "1300", "10.00"), credit(2, "4000", "4.00"),
                                                 credit(3, "4100", "6.00")});

  // The first missing account in line order is named; nothing is stored or changed.
  auto booked = service.book_transaction(unknown);
  ASSERT_FALSE(booked.has_value());
  EXPECT_EQ(booked.error().display(), "Not found: LedgerAccount with id '4000'");
  unknown.id = *stored;
  auto updated = service.update_booked_transaction(unknown);
  ASSERT_FALSE(updated.has_value());
  EXPECT_EQ(updated.error().display(), "Not found: LedgerAccount with id '4000'");
  EXPECT_EQ(bookings(), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'acme' AND account_id = '8000'"), 1);
}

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
  EXPECT_EQ((*stored)->lines[1].amount.to_string(), "80.00");
}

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
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'acme'"), 2);

  EXPECT_TRUE(service.delete_booked_transaction("acme", 999'999).has_value());
  EXPECT_EQ(bookings(), 1);
}

TEST_F(JournalServiceTest, DeletingIsRefusedWhenOnlyTheStoredDateLiesInAClosedPeriod) {
  // A booking stored earlier that names April but is dated in March.
  auto t = sale("2024-03-31");
  t.period_number = 4;
  auto id = service.book_transaction(t);
  ASSERT_TRUE(id.has_value());
  close(3);
  expect_period_closed(service.delete_booked_transaction("acme", *id), 2024, 3);
  EXPECT_EQ(bookings(), 1);
}

}  // namespace
