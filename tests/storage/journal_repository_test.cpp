/*
 * Exercises the storage of bookings against a real database: inserting, finding, listing, updating
 * and removing them, and the account totals that go with them. Most tests take the balanced
 * two-line booking of the helpers, bend one aspect of it, pass it through the repository, and
 * check the outcome both through the repository and with plain SQL counts. The fixture gives every
 * test its own database, so numbering starts at 1 and expected numbers can be written out.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "storage/account_totals.hpp"
#include "support/database.hpp"

namespace {

using core::Date;
using core::Decimal;
using storage::DebitCredit;
using storage::Transaction;
using storage::TransactionLine;

// Both unwrap the parse result directly, so they are for literals that parse. The scale of the
// text is part of the value: dec("12.50") prints as 12.50 again.
Decimal dec(const char* text) { return Decimal::parse(text).value(); }
Date day(const char* text) { return Date::parse(text).value(); }

// The effective date is fixed, so a test that moves the date of its booking leaves the dates of
// the lines on 15 March 2024.
TransactionLine line(std::int64_t nr, const char* account, const char* amount, DebitCredit side) {
  TransactionLine l;
  l.line_nr = nr;
  l.account_id = account;
  l.effective_date = day("2024-03-15");
  l.description = "line";
  l.amount = dec(amount);
  l.debit_credit = side;
  return l;
}

// One amount serves both the debit on 4000 and the credit on 1100, so the booking balances until a
// test changes a line. The number and the currency stay unset: the insert draws the number, and an
// absent currency is a case of its own.
Transaction booking(const std::string& company, const char* amount = "12.50") {
  Transaction t;
  t.company_id = company;
  t.journal_id = "MEMO";
  t.description = "Kantoorartikelen";
  t.period_number = 3;
  t.fiscal_year = 2024;
  t.date = day("2024-03-15");
  t.lines = {line(1, "4000", amount, DebitCredit::Debit), line(2, "1100", amount, DebitCredit::Credit)};
  return t;
}

// Only acme gets the MEMO journal; the second company is there to show that bookings of one are
// not found under the other.
class JournalRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    db.add_company("acme");
    db.add_company("other");
    ASSERT_TRUE(db.storage().insert_journal({"acme", "MEMO", "Memoriaal", storage::JournalType::Memorial}));
  }
  testing_support::TestDatabase db;
};

TEST_F(JournalRepository, BookingsRoundTripWithTheirLinesAndScales) {
  auto t = booking("acme");
  t.lines[0].doc_ref = "F-1";
  t.lines[0].relation_id = "R1";
  t.lines[0].invoice_ref = "2024-001";
  // Set on the second line only, while the references are on the first, so a mix-up of lines would
  // show. The trailing zeros of 11.3000 and 0.904000 must survive, which a numeric column would
  // not allow.
  t.lines[1].base_amount = dec("11.3000");
  t.currency = "USD";
  t.exchange_rate = dec("0.904000");
  auto id = db.storage().insert_transaction(t);
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(*id, 1);

  auto found = db.storage().find_transaction("acme", *id).value();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, 1);
  EXPECT_EQ(found->currency, "USD");
  EXPECT_EQ(found->exchange_rate->to_string(), "0.904000");
  ASSERT_EQ(found->lines.size(), 2u);
  EXPECT_EQ(found->lines[0].amount.to_string(), "12.50");
  EXPECT_EQ(found->lines[0].doc_ref, "F-1");
  EXPECT_EQ(found->lines[0].invoice_ref, "2024-001");
  EXPECT_EQ(found->lines[1].base_amount->to_string(), "11.3000");
  EXPECT_EQ(found->lines[1].debit_credit, DebitCredit::Credit);
  EXPECT_EQ(found->date.to_string(), "2024-03-15");
  // The amount is stored as text with its scale, never as a float.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM transaction_lines WHERE amount = '12.50' AND typeof(amount) = 'text'"), 2);
  // Another company sees nothing and numbers independently.
  EXPECT_FALSE(db.storage().find_transaction("other", *id).value());
}

TEST_F(JournalRepository, CurrencyAbsentIsStoredAsEuroAndReadBackAbsent) {
  auto euro = db.storage().insert_transaction(booking("acme")).value();
  // Counted before the second insert, so the one row is the booking whose currency was absent.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM transactions WHERE currency = 'EUR'"), 1);
  EXPECT_FALSE(db.storage().find_transaction("acme", euro).value()->currency);
  // An empty currency is treated like an absent one when read back.
  auto t = booking("acme");
  t.currency = "";
  auto empty = db.storage().insert_transaction(t).value();
  EXPECT_FALSE(db.storage().find_transaction("acme", empty).value()->currency);
}

TEST_F(JournalRepository, ConcurrentInsertsGetDistinctConsecutiveNumbers) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 125;
  // One list per thread, all created up front: each thread appends only to its own, so no lock is
  // needed, and the lists are read after the joins.
  std::vector<std::vector<std::int64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < kPerThread; ++n) {
        auto id = db.storage().insert_transaction(booking("acme"));
        // A failed insert is not reported here; it shows below as fewer than 1000 numbers.
        if (id) drawn[i].push_back(*id);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::int64_t> all;
  for (const auto& ids : drawn) all.insert(ids.begin(), ids.end());
  // 8 threads of 125 inserts give 1000 numbers. As 1000 distinct values with 1 the smallest and
  // 1000 the largest, they can have neither gaps nor duplicates.
  ASSERT_EQ(all.size(), 1000u);
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), 1000);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'acme'"), 2000);
}

TEST_F(JournalRepository, AFailedInsertLeavesNothingAndConsumesNoNumber) {
  ASSERT_EQ(db.storage().insert_transaction(booking("acme")).value(), 1);
  auto broken = booking("acme");
  broken.lines[1].line_nr = 1;  // duplicate line number: the second line insert fails
  auto refused = db.storage().insert_transaction(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), core::ErrorKind::AlreadyExists);
  EXPECT_EQ(refused.error().entity(), "TransactionLine");
  // Only the first booking and its two lines remain, so nothing of the refused one was kept. The
  // next insert draws 2, which shows that the failed attempt used up no number.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM transactions"), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM transaction_lines"), 2);
  EXPECT_EQ(db.storage().insert_transaction(booking("acme")).value(), 2);
}

// A new booking adds its lines to the account totals from the booking as the insert stores it, and
// reads its rows back only for a date outside the four-digit years: either way every kind of cell
// holds what the lines give, scale included.
TEST_F(JournalRepository, ANewBookingLeavesTheTotalsAsItsLinesGiveThem) {
  struct Case {
    const char* name;
    std::function<void(Transaction&)> shape;
  };
  // Each shape changes a fresh booking in place. In the case of two lines on one account, 20 debit
  // stands against 12.50 + 7.50 credit, so both credits go to the totals of account 1100 and the
  // booking still balances.
  const std::vector<Case> cases = {
      {"two sides", [](Transaction&) {}},
      {"base amounts of another scale",
       [](Transaction& t) {
         t.currency = "USD";
         t.lines[0].base_amount = dec("11.3000");
         t.lines[1].base_amount = dec("11.3");
       }},
      {"two lines on one account",
       [](Transaction& t) {
         t.lines[0].amount = dec("20");
         t.lines.push_back(line(3, "1100", "7.50", DebitCredit::Credit));
       }},
      {"an opening dated outside its period",
       [](Transaction& t) {
         t.period_number = 0;
         t.date = day("2024-12-31");
       }},
      {"the year 0, a leap year", [](Transaction& t) { t.date = day("0000-02-29"); }},
      {"the year 10000", [](Transaction& t) { t.date = Date::from_ymd(10000, 1, 5).value(); }},
      {"a year before 0", [](Transaction& t) { t.date = Date::from_ymd(-1, 3, 15).value(); }},
  };
  // The bookings pile up in one company, so each comparison covers the new booking together with
  // all those before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transaction t = booking("acme", "12.50");
    c.shape(t);
    ASSERT_TRUE(db.storage().insert_transaction(t));
    auto difference = db.pool().with_connection(
        [](storage::Connection& connection) { return storage::compare_totals_with_lines(connection, "acme"); });
    ASSERT_TRUE(difference) << difference.error().display();
    // The comparison yields nothing when totals and lines agree, and a description when they
    // differ. The streamed text is evaluated only on failure, so an empty result is not
    // dereferenced.
    EXPECT_EQ(*difference, std::nullopt) << **difference;
  }
}

// The cells a booking adds to are written together; one whose total would leave the decimal range
// refuses the booking, naming that cell (the first in key order of those that cannot take it), and
// the booking leaves neither rows nor totals behind.
TEST_F(JournalRepository, ACellThatCannotTakeANewBookingRefusesItNamingTheCell) {
  // Each amount can be stored by itself, but their sum needs 15 digits before the point and 28
  // after it, more than a decimal holds.
  constexpr const char* kLong = "999999999999999.9999999999999";
  constexpr const char* kTiny = "0.0000000000000000000000000001";
  // Account 4000 comes after 1100, whose cells take the second booking.
  auto long_debit = booking("acme", "1.00");
  // Only the debit changes, so the credit on 1100 stays 1.00. The repository accepts such an
  // unbalanced booking; balance is not checked at this level.
  long_debit.lines[0].amount = dec(kLong);
  ASSERT_TRUE(db.storage().insert_transaction(long_debit));
  auto tiny_debit = booking("acme", "1.00");
  tiny_debit.lines[0].amount = dec(kTiny);
  auto refused = db.storage().insert_transaction(tiny_debit);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "The total of account 4000 year 2024 period 3 (posted) would leave the decimal range");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM transactions"), 1);
  // The totals of 1100 could take the second booking, so agreement here shows that they too are
  // without its 1.00.
  auto difference = db.pool().with_connection(
      [](storage::Connection& connection) { return storage::compare_totals_with_lines(connection, "acme"); });
  ASSERT_TRUE(difference) << difference.error().display();
  EXPECT_EQ(*difference, std::nullopt) << **difference;
}

TEST_F(JournalRepository, InsertForAnUnknownCompanyIsRefusedByTheTrigger) {
  auto refused = db.storage().insert_transaction(booking("nobody"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("company_id does not reference an existing company"), std::string::npos);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM transactions"), 0);
}

TEST_F(JournalRepository, UpdateReplacesTheLinesAndKeepsTheRest) {
  auto t = booking("acme");
  t.lines.push_back(line(3, "4010", "1.00", DebitCredit::Debit));
  auto id = db.storage().insert_transaction(t).value();
  // Set behind the repository's back to values that the changed booking below does not carry. If
  // the update wrote these columns as well, the checks on 99 and 0 would fail.
  db.exec("UPDATE transactions SET is_posted = 0, reverses_id = 99 WHERE id = " + std::to_string(id));

  auto changed = booking("acme", "20.00");
  changed.id = id;
  changed.description = "Gewijzigd";
  ASSERT_TRUE(db.storage().update_transaction(changed));
  auto found = db.storage().find_transaction("acme", id).value().value();
  EXPECT_EQ(found.description, "Gewijzigd");
  ASSERT_EQ(found.lines.size(), 2u);
  EXPECT_EQ(found.lines[0].amount.to_string(), "20.00");
  EXPECT_EQ(found.reverses_id, 99);
  EXPECT_EQ(db.count("SELECT is_posted FROM transactions WHERE id = " + std::to_string(id)), 0);

  // A number with no row: the first line fails on the foreign key and nothing changes.
  auto ghost = booking("acme");
  ghost.id = 777;
  EXPECT_FALSE(db.storage().update_transaction(ghost));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM transaction_lines"), 2);
}

TEST_F(JournalRepository, UnreadableStoredAmountFailsTheRead) {
  auto id = db.storage().insert_transaction(booking("acme")).value();
  // The amount is required and the base amount optional, so spoiling both first shows the required
  // one failing the whole read. Repairing only the amount then leaves the bad base amount to be
  // read by itself.
  db.exec("UPDATE transaction_lines SET amount = 'twelve' WHERE line_nr = 1");
  db.exec("UPDATE transaction_lines SET base_amount = 'n/a' WHERE line_nr = 2");
  auto read = db.storage().find_transaction("acme", id);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().text().starts_with("Invalid amount in DB: ")) << read.error().text();
  db.exec("UPDATE transaction_lines SET amount = '12.50' WHERE line_nr = 1");
  // An unreadable base amount reads as absent.
  EXPECT_FALSE(db.storage().find_transaction("acme", id).value()->lines[1].base_amount);
}

TEST_F(JournalRepository, JournalRemovalIsRefusedWhileBookingsUseIt) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db.storage().insert_transaction(booking("acme")));
  auto refused = db.storage().remove_journal("acme", "MEMO");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), core::ErrorKind::Validation);
  EXPECT_EQ(refused.error().text(), "Cannot delete journal 'MEMO': 3 transactions exist");
  // Removing a journal that does not exist succeeds.
  EXPECT_TRUE(db.storage().remove_journal("acme", "NONE"));
  ASSERT_TRUE(db.storage().remove_transaction("acme", 1));
  // Removing a booking takes its lines along.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM transaction_lines WHERE transaction_id = 1"), 0);
}

TEST_F(JournalRepository, ListFiltersSortsAndPages) {
  // Bookings 1 to 5 fall on the 10th of January to May, in periods 1 to 5, so number, date and
  // period all sort alike; only the descriptions sort differently.
  const char* descriptions[] = {"Huur maart", "Koffie", "huur april", "Telefoon", "Huur_mei"};
  for (int i = 0; i < 5; ++i) {
    auto t = booking("acme");
    t.description = descriptions[i];
    t.date = Date::from_ymd(2024, static_cast<std::uint32_t>(i + 1), 10).value();
    t.period_number = static_cast<std::uint8_t>(i + 1);
    ASSERT_TRUE(db.storage().insert_transaction(t));
  }
  // Booking 4 is the one that the posted filter must leave out.
  db.exec("UPDATE transactions SET is_posted = 0 WHERE id = 4");

  struct Case {
    const char* name;
    storage::TransactionFilter filter;
    storage::PageRequest page;
    std::int64_t total;
    std::vector<std::int64_t> ids;
  };
  auto filter = [](auto fill) {
    storage::TransactionFilter f;
    fill(f);
    return f;
  };
  // A page request lists sort column, direction, page and page size. Descriptions sort by byte, so
  // capitals precede small letters and a space precedes an underscore: 1, 5, 2, 4, 3. The pattern
  // r_m matches "r m" in booking 1 and "r_m" in booking 5. The date range includes its first day,
  // 10 February. For the huge page, 4294967294 * 4294967295 rows to skip is beyond a signed 64-bit
  // number; wrapped to a negative offset, SQLite would start at the first row.
  std::vector<Case> cases = {
      {"default order is newest first", {}, {}, 5, {5, 4, 3, 2, 1}},
      {"asc only for the exact word", {}, {std::nullopt, "asc"}, 5, {1, 2, 3, 4, 5}},
      {"ASC in capitals stays descending", {}, {std::nullopt, "ASC"}, 5, {5, 4, 3, 2, 1}},
      {"unknown sort column sorts by number", {}, {"amount; DROP TABLE x", "asc"}, 5, {1, 2, 3, 4, 5}},
      {"sort by description", {}, {"description", "asc"}, 5, {1, 5, 2, 4, 3}},
      {"search ignores ASCII case", filter([](auto& f) { f.search = "huur"; }), {}, 3, {5, 3, 1}},
      {"underscore is a wildcard", filter([](auto& f) { f.search = "r_m"; }), {}, 2, {5, 1}},
      {"date range", filter([](auto& f) { f.date_from = Date::from_ymd(2024, 2, 10); f.date_to = Date::from_ymd(2024, 3, 31); }), {}, 2, {3, 2}},
      {"period", filter([](auto& f) { f.period_number = 2; }), {}, 1, {2}},
      {"posted only", filter([](auto& f) { f.posted_only = true; }), {}, 4, {5, 3, 2, 1}},
      {"second page", {}, {std::nullopt, std::nullopt, 2, 2}, 5, {3, 2}},
      {"page beyond the end", {}, {std::nullopt, std::nullopt, 9, 2}, 5, {}},
      {"page zero", {}, {std::nullopt, std::nullopt, 0, 10}, 5, {}},
      {"per_page zero", {}, {std::nullopt, std::nullopt, 1, 0}, 5, {}},
      {"huge page does not wrap", {}, {std::nullopt, std::nullopt, 4294967295u, 4294967295u}, 5, {}},
  };
  for (const auto& c : cases) {
    auto list = db.storage().list_transactions("acme", c.filter, c.page);
    ASSERT_TRUE(list) << c.name << ": " << list.error().display();
    // The total counts every match whatever the page, so an empty page still reports 5.
    EXPECT_EQ(list->total, c.total) << c.name;
    std::vector<std::int64_t> ids;
    for (const auto& t : list->items) ids.push_back(t.id);
    EXPECT_EQ(ids, c.ids) << c.name;
    // The page number comes back as asked, even 0 or one beyond the end.
    EXPECT_EQ(list->page, c.page.page) << c.name;
  }
  auto listed = db.storage().list_transactions("acme", {}, {}).value();
  // Listed bookings carry their lines too, not just their own row.
  EXPECT_EQ(listed.items[0].lines.size(), 2u);
}

}  // namespace
