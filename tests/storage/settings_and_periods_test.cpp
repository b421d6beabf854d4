/*
 * Checks how stored settings are read with their fallbacks, how empty values are bound, how fiscal
 * periods are laid out, looked up and closed, and how the first company and administrator are set
 * up. The tests that need tables build their own TestDatabase, call the storage functions on its
 * pool, and then confirm the effect through raw SQL counts or by reading back. The two
 * table-driven parsing tests need no database. Fiscal tests store the start month as a setting
 * before creating periods, because the period dates are derived from it.
 */
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "storage/companies.hpp"
#include "storage/fiscal_periods.hpp"
#include "storage/settings.hpp"
#include "support/database.hpp"

namespace {

using storage::get_setting;

TEST(Settings, FallBackToCompanyDefaultThenToTheCallersDefault) {
  testing_support::TestDatabase db;
  db.add_company("acme");
  // The database arrives already seeded, so this count has to change along with the number of
  // seeded defaults. The next check shows that adding a company copies none of them, which is why
  // the reads below really go through the fallback.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM settings WHERE company_id = 'default'"), 82);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM settings WHERE company_id <> 'default'"), 0);

  // Company default's value, then the company's own row (even when empty or padded).
  EXPECT_EQ(get_setting(db.pool(), "acme", "smtp_port", "25"), "587");
  // An empty string is a stored value, not a missing one: from here the company's own row hides
  // 587, and neither the default nor the caller's 25 comes back.
  ASSERT_TRUE(storage::set_setting(db.pool(), "acme", "smtp_port", ""));
  EXPECT_EQ(get_setting(db.pool(), "acme", "smtp_port", "25"), "");
  ASSERT_TRUE(storage::set_setting(db.pool(), "acme", "smtp_port", " 465 "));
  EXPECT_EQ(get_setting(db.pool(), "acme", "smtp_port", "25"), " 465 ");
  EXPECT_EQ(get_setting(db.pool(), "acme", "no_such_key", "fallback"), "fallback");
  EXPECT_EQ(get_setting(db.pool(), "default", "no_such_key", "fallback"), "fallback");
  // The caller's default is the opposite of the seeded value, so "true" can only have come from
  // the stored row.
  EXPECT_EQ(get_setting(db.pool(), "acme", "approval.notify.email", "false"), "true");

  // Seeding again changes no existing row and restores a removed one.
  ASSERT_TRUE(storage::set_setting(db.pool(), "default", "smtp_port", "465"));
  // One default is altered and another removed, so a single seeding call has to show both
  // behaviours: 465 survives and ui_density returns.
  db.exec("DELETE FROM settings WHERE company_id = 'default' AND key = 'ui_density'");
  ASSERT_TRUE(storage::seed_settings(db.pool()));
  EXPECT_EQ(get_setting(db.pool(), "default", "smtp_port", ""), "465");
  EXPECT_EQ(get_setting(db.pool(), "default", "ui_density", ""), "comfortable");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM settings WHERE company_id = 'default' AND key = 'backup_path' "
                     "AND value = '' AND description IS NOT NULL"),
            1);
}

// An empty view binds empty text and an empty span an empty blob, not NULL, whatever their data
// pointer.
TEST(Statements, EmptyValuesBindAsEmptyNotNull) {
  testing_support::TestDatabase db;
  db.exec("CREATE TABLE values_bound (v)");
  ASSERT_TRUE(db.pool().write([](storage::Connection& c) -> core::Result<std::int64_t> {
    // The two views differ in their data pointer: the first is null, the second points at a real
    // character but has length 0. Both rows must come out the same.
    TRY(c.execute("INSERT INTO values_bound (v) VALUES (?1), (?2)", std::string_view{}, std::string_view("x", 0)));
    auto statement = TRY(c.prepare("INSERT INTO values_bound (v) VALUES (?1)"));
    statement.bind_blob(1, std::span<const std::uint8_t>{});
    return statement.run();
  }));
  // In SQL, NULL = '' is not true, and SQLite never treats a blob as equal to text, so this counts
  // the two text rows only. The blob row needs the typeof check that follows.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM values_bound WHERE v = ''"), 2);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM values_bound WHERE typeof(v) = 'blob' AND length(v) = 0"), 1);
}

TEST(Settings, ADatabaseErrorCountsAsAbsent) {
  testing_support::TestDatabase db;
  // With the table gone the query itself fails. The seeded 587 can't be reached, and get_setting
  // hands back the caller's 25 without reporting an error.
  db.exec("DROP TABLE settings");
  EXPECT_EQ(get_setting(db.pool(), "acme", "smtp_port", "25"), "25");
}

TEST(Settings, SwitchWords) {
  struct Case {
    const char* text;
    bool fallback;
    bool expected;
  };
  // Recognised words ignore case and surrounding whitespace, including the no-break and
  // ideographic spaces in the last case. Those rows use the opposite fallback to prove the word
  // was read; "", "2" and "ja" are not recognised and return the fallback as given.
  const Case cases[] = {{"true", false, true}, {" YES ", false, true}, {"On", false, true}, {"1", false, true},
                        {"FALSE", true, false}, {"no", true, false},  {"off", true, false}, {"0", true, false},
                        {"", true, true},       {"2", false, false},  {"ja", true, true},   {"\u00a0on\u3000", false, true}};
  for (const auto& c : cases) EXPECT_EQ(storage::parse_bool_setting(c.text, c.fallback), c.expected) << c.text;
}

TEST(FiscalPeriods, StartMonthReading) {
  struct Case {
    const char* text;
    std::uint32_t month;
  };
  // Text that can't be read as an unsigned 32-bit number gives month 1, while a readable number is
  // clamped to 1..12. So 4294967295 still fits and becomes 12, but 4294967296 doesn't fit and
  // becomes 1. Unlike the switch words, a leading space is not trimmed: " 4" gives 1.
  const Case cases[] = {{"4", 4},  {"0", 1},  {"13", 12}, {"99", 12}, {" 4", 1},          {"-3", 1},
                        {"april", 1}, {"", 1}, {"+4", 4},  {"04", 4},  {"4294967296", 1}, {"4294967295", 12}};
  for (const auto& c : cases) EXPECT_EQ(storage::fiscal_start_month(c.text), c.month) << c.text;
}

TEST(FiscalPeriods, TwelvePeriodsFromTheStartMonth) {
  testing_support::TestDatabase db;
  db.add_company("acme");
  ASSERT_TRUE(storage::set_setting(db.pool(), "acme", "fiscal_year_start_month", "4"));
  ASSERT_TRUE(storage::create_fiscal_periods(db.pool(), "acme", 2024));
  auto periods = db.storage().list_fiscal_periods("acme", 2024).value();
  // Must be an assertion that stops the test, since the code below indexes up to periods[11].
  ASSERT_EQ(periods.size(), 12u);
  struct Expected {
    int index;
    const char* start;
    const char* end;
  };
  // The fiscal year carries the calendar year it starts in. From month 4, index 8 is month 12 of
  // 2024; index 9 would be month 13 and so wraps to January 2025, still with fiscal_year 2024.
  const Expected expected[] = {{0, "2024-04-01", "2024-04-30"},
                               {8, "2024-12-01", "2024-12-31"},
                               {9, "2025-01-01", "2025-01-31"},
                               {10, "2025-02-01", "2025-02-28"},
                               {11, "2025-03-01", "2025-03-31"}};
  for (const auto& e : expected) {
    const auto& p = periods[static_cast<std::size_t>(e.index)];
    EXPECT_EQ(p.start_date.to_string(), e.start);
    EXPECT_EQ(p.end_date.to_string(), e.end);
    EXPECT_EQ(p.fiscal_year, 2024);
    EXPECT_EQ(p.status, storage::PeriodStatus::Open);
  }
  EXPECT_EQ(periods[0].description, "Periode 1");
  EXPECT_EQ(periods[11].description, "Periode 12");

  // Start month 3 of 2023 ends on a leap day; existing periods stay as they are.
  ASSERT_TRUE(storage::set_setting(db.pool(), "acme", "fiscal_year_start_month", "3"));
  // Marks period 1 by hand, so that creating 2024 again, now with start month 3, would show if it
  // overwrote the row.
  db.exec("UPDATE fiscal_periods SET status = 'Closed', description = 'eigen' WHERE fiscal_year = 2024 AND period_number = 1");
  ASSERT_TRUE(storage::create_fiscal_periods(db.pool(), "acme", 2024));
  EXPECT_EQ(db.storage().find_fiscal_period("acme", 2024, 1).value()->description, "eigen");
  ASSERT_TRUE(storage::create_fiscal_periods(db.pool(), "acme", 2023));
  EXPECT_EQ(db.storage().find_fiscal_period("acme", 2023, 12).value()->end_date.to_string(), "2024-02-29");

  // Creating periods for a company that doesn't exist must fail as a storage error and leave no
  // rows behind.
  auto unknown = storage::create_fiscal_periods(db.pool(), "ghost", 2024);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), core::ErrorKind::Storage);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'ghost'"), 0);
}

TEST(FiscalPeriods, PeriodOfADateFollowsTheCompanysPeriods) {
  testing_support::TestDatabase db;
  db.add_company("acme");
  ASSERT_TRUE(storage::set_setting(db.pool(), "acme", "fiscal_year_start_month", "4"));
  ASSERT_TRUE(storage::create_fiscal_periods(db.pool(), "acme", 2025));
  struct Case {
    const char* date;
    std::int32_t year;
    std::uint32_t period;
  };
  // April 2025 opens fiscal year 2025; March 2026 is its twelfth period; outside the stored
  // periods the start month counts on: April 2026 opens year 2026, March 2025 closes year 2024.
  const Case cases[] = {{"2025-04-01", 2025, 1}, {"2025-12-31", 2025, 9},  {"2026-02-28", 2025, 11},
                        {"2026-03-31", 2025, 12}, {"2026-04-01", 2026, 1}, {"2025-03-31", 2024, 12}};
  for (const auto& c : cases) {
    auto found = storage::fiscal_period_of_date(db.pool(), "acme", core::Date::parse(c.date).value());
    ASSERT_TRUE(found) << c.date;
    // The extra parentheses keep the comma inside the braces from being taken as a macro argument
    // separator.
    EXPECT_EQ(*found, (storage::FiscalPeriodRef{c.year, c.period})) << c.date;
  }
  // Another company's periods never count.
  auto other = storage::fiscal_period_of_date(db.pool(), "default", core::Date::parse("2026-02-28").value());
  ASSERT_TRUE(other);
  // The same date is year 2025, period 11 for acme. This company has no periods created here and
  // counts from January, so February 2026 is period 2 of 2026.
  EXPECT_EQ(*other, (storage::FiscalPeriodRef{2026, 2}));
}

TEST(FiscalPeriods, ClosingAndCounting) {
  testing_support::TestDatabase db;
  db.add_company("acme");
  ASSERT_TRUE(storage::create_fiscal_periods(db.pool(), "acme", 2024));
  ASSERT_TRUE(storage::create_fiscal_periods(db.pool(), "acme", 2025));
  for (std::uint8_t p : {1, 2, 3}) ASSERT_TRUE(db.storage().close_fiscal_period("acme", 2024, p));
  // Closing period 3 a second time succeeds and is not counted twice: the pair below is open then
  // closed, 12 - 3 = 9 and 3.
  ASSERT_TRUE(db.storage().close_fiscal_period("acme", 2024, 3));
  EXPECT_EQ(db.storage().count_periods_by_status("acme", 2024).value(), (std::pair<std::int64_t, std::int64_t>{9, 3}));
  // A year without periods gives two zeros, not an error.
  EXPECT_EQ(db.storage().count_periods_by_status("acme", 2030).value(), (std::pair<std::int64_t, std::int64_t>{0, 0}));
  ASSERT_TRUE(db.storage().close_fiscal_year("acme", 2025));
  // Counts across fiscal years: 3 closed in 2024 plus all 12 of 2025.
  EXPECT_EQ(db.storage().count_closed_periods("acme").value(), 15);
  db.exec("PRAGMA ignore_check_constraints = ON; UPDATE fiscal_periods SET status = 'Frozen' WHERE fiscal_year = 2024 AND period_number = 5");
  // One row with an unknown status fails the whole list instead of being skipped.
  auto broken = db.storage().list_fiscal_periods("acme", 2024);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "Invalid period status: Frozen");
}

TEST(Companies, EnsureCompanyKeepsAnExistingName) {
  testing_support::TestDatabase db;
  // The company is already there in a new test database, so the call succeeds but the name passed
  // in is ignored.
  ASSERT_TRUE(storage::ensure_company(db.pool(), "default", "Andere naam"));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM companies WHERE id = 'default' AND name = 'Mijn Administratie'"), 1);
}

TEST(Companies, FirstAdministratorOnlyWhenThereAreNoUsers) {
  testing_support::TestDatabase db;
  // The group has to exist beforehand for the new administrator's membership in it to be checked
  // below.
  db.exec("INSERT INTO groups (id, company_id, name, is_system) VALUES ('grp_admin', 'default', 'Admin', 1)");
  // The spaces are part of the password: verification further down uses the same padded text.
  auto hash = core::hash_password(" geheim ").value();
  ASSERT_TRUE(storage::ensure_admin_user(db.pool(), "admin", hash));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM users WHERE username = 'admin' AND display_name = 'Administrator' "
                     "AND role = 'Admin' AND active = 1"),
            1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM user_companies WHERE company_id = 'default'"), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM user_groups WHERE company_id = 'default' AND group_id = 'grp_admin'"), 1);
  auto stored = db.pool().with_connection([](storage::Connection& c) {
    return c.query_text("SELECT password_hash FROM users WHERE username = 'admin'");
  });
  // The outer value() unwraps the query result, the next the text, which is absent when no row
  // matches; the last unwraps the verification result.
  EXPECT_TRUE(core::verify_password(" geheim ", stored.value().value()).value());
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM users WHERE length(id) = 36 AND id = lower(id)"), 1);

  // A second call with another password changes nothing.
  ASSERT_TRUE(storage::ensure_admin_user(db.pool(), "admin", core::hash_password("other").value()));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM users"), 1);
}

}  // namespace
