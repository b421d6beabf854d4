/*
 * Checks the comparison of a company's total debit with its total credit, for one company and for
 * a pass over all of them. Tests store bookings directly, past the domain rules, so that
 * unbalanced or damaged books can exist at all. They then run the check and look at its outcome in
 * up to four places: the returned result, the settings rows it stores, the status read back from
 * those, and the warnings it logs. The order matters, since the status shows what the last check
 * stored and not the current lines. A fixed clock makes the stored timestamp exact.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "core/log.hpp"
#include "core/time.hpp"
#include "domain/integrity.hpp"
#include "fixture.hpp"
#include "storage/settings.hpp"
#include "support/books_invariant.hpp"

namespace {

using namespace domain_test;

// Collects the warnings logged while a test runs, so that a test can demand both the exact message
// and the absence of one.
class IntegrityCheck : public DomainDatabase {
 protected:
  // The listener captures this fixture, so it must be gone before the fixture is destroyed;
  // TearDown() sees to that, also after a failed assertion.
  void SetUp() override {
    core::log::set_listener([this](core::log::Level level, std::string_view message) {
      // Other levels are dropped, so that informational messages do not disturb the tests that
      // count warnings.
      if (level != core::log::Level::Warn) return;
      // Guards the vector in case a message is logged from another thread.
      std::lock_guard lock(mutex);
      warnings.emplace_back(message);
    });
  }
  void TearDown() override { core::log::set_listener(nullptr); }

  std::string own_setting(const std::string& company, const std::string& key) {
    auto value = db.pool().with_connection([&](storage::Connection& c) {
      return c.query_text("SELECT value FROM settings WHERE company_id = ?1 AND key = ?2", company, key);
    });
    return value && *value ? **value : "<none>";
  }

  // Two lines that balance.
  void book_balanced(const std::string& company, std::string_view amount = "100.00") {
    // Debit and credit carry the same text, so the booking adds nothing to the difference,
    // whatever the amount.
    store(booking(company, "2024-02-01", {debit(1, "4000", amount), credit(2, "1100", amount)}));
  }

  // The last argument is in nanoseconds: 120'000'000 is the .120 in the timestamps the tests
  // expect. The clock stands still, so repeated checks store the same moment.
  core::ManualClock clock{*core::Timestamp::from_utc(core::Date::parse("2024-05-01").value(), 10, 0, 0, 120'000'000)};
  std::mutex mutex;
  std::vector<std::string> warnings;
};

// A sum over no lines has no decimals, hence "0" here where balanced bookings give "0.00". The
// zero results are stored too, which sets a checked company apart from one never checked.
TEST_F(IntegrityCheck, ACompanyWithoutLinesIsBalancedAndItsResultIsStored) {
  db.add_company("empty");
  auto result = domain::run_integrity_check(db.pool(), "empty", clock);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->off_amount.to_string(), "0");
  EXPECT_TRUE(result->balanced());
  EXPECT_EQ(own_setting("empty", "integrity_last_check"), "2024-05-01T10:00:00.120+00:00");
  EXPECT_EQ(own_setting("empty", "integrity_off_amount"), "0");
  EXPECT_EQ(own_setting("empty", "integrity_invalid_amounts"), "0");
  EXPECT_TRUE(warnings.empty());
}

// The difference is debit minus credit and keeps the finer scale of the two: 100.00 - 99.50 gives
// 0.50, a lone credit of 10 gives 0 - 10 = -10, and 100.00 - 100 gives 0.00.
TEST_F(IntegrityCheck, ReportsTheDifferenceAtTheScaleOfTheSumsAndLogsIt) {
  struct Case {
    std::vector<storage::TransactionLine> lines;
    const char* off;
    const char* debit;
    const char* credit;
  };
  const std::vector<Case> cases = {
      {{debit(1, "4000", "100.00"), credit(2, "1100", "99.50")}, "0.50", "100.00", "99.50"},
      {{credit(1, "1100", "10")}, "-10", "0", "10"},
      {{debit(1, "4000", "100.00"), credit(2, "1100", "100")}, "0.00", "100.00", "100"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The check adds up all lines of a company, so each case gets a company of its own; otherwise
    // the first case's 0.50 would count in the second.
    const auto company = "c" + std::to_string(++n);
    db.add_company(company);
    store(booking(company, "2024-02-01", c.lines));
    // Drops what earlier cases logged, so the count below concerns this case alone.
    warnings.clear();
    auto result = domain::run_integrity_check(db.pool(), company, clock);
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->off_amount.to_string(), c.off);
    EXPECT_EQ(result->debit_total.to_string(), c.debit);
    EXPECT_EQ(result->credit_total.to_string(), c.credit);
    EXPECT_EQ(own_setting(company, "integrity_off_amount"), c.off);
    // Decided on the value and not the text, because "0.00" and "0" are both zero.
    const bool off = !result->off_amount.is_zero();
    EXPECT_EQ(result->balanced(), !off);
    if (off) {
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0], fmt::format("DB-integrity check: company '{}' off by {} (debit {} vs credit {})",
                                         company, c.off, c.debit, c.credit));
    } else {
      EXPECT_TRUE(warnings.empty());
    }
  }
}

// The base amounts differ on purpose, 90.00 against 91.00, while the booking amounts are equal. A
// check that summed base amounts would report -1.00 and fail this test.
TEST_F(IntegrityCheck, CountsTheAmountInTheBookingsCurrencyNotTheBaseAmount) {
  auto t = booking("default", "2024-02-01", {debit(1, "4000", "100.00"), credit(2, "1100", "100.00")});
  t.currency = "USD";
  t.exchange_rate = dec("0.9");
  t.lines[0].base_amount = dec("90.00");
  t.lines[1].base_amount = dec("91.00");
  store(t);
  auto result = domain::run_integrity_check(db.pool(), "default", clock);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->balanced());
}

TEST_F(IntegrityCheck, AnAmountThatIsNotADecimalIsAFindingNotAZero) {
  // Without the broken line the company would look balanced: 100.00 against 100.00.
  store(booking("default", "2024-02-01",
                {debit(1, "4000", "100.00"), credit(2, "1100", "100.00"), debit(3, "4100", "7")}));
  // The second 7 is a credit in another booking, so the valid books balance before the damage as
  // well, and one UPDATE breaks a line on each side.
  store(booking("default", "2024-02-02", {credit(1, "1100", "7")}));
  testing_support::exec_on_books(db.pool(), "default",
                                 "UPDATE transaction_lines SET amount = 'zeven' WHERE company_id = 'default' AND amount = '7'");

  auto result = domain::run_integrity_check(db.pool(), "default", clock);
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->invalid_amount_lines, 2);
  EXPECT_EQ(result->first_invalid_amount, "zeven");
  // With both broken lines left out, 100.00 stands against 100.00. The difference is therefore
  // zero, and only the count of invalid lines keeps balanced() false.
  EXPECT_TRUE(result->off_amount.is_zero());
  EXPECT_FALSE(result->balanced());
  EXPECT_EQ(result->reason(), "2 transaction line(s) with an amount that is not a decimal");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("company 'default' has 2 transaction line(s) whose amount is not a decimal"),
            std::string::npos)
      << warnings[0];

  // The finding must survive storage: the status is built from the settings, without looking at
  // the lines again.
  auto status = domain::get_integrity_status(db.pool(), "default");
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->balanced);
  EXPECT_EQ(status->invalid_amount_lines, 2);
  EXPECT_EQ(status->reason, "2 transaction line(s) with an amount that is not a decimal");

  // Once repaired, the next check clears the finding.
  testing_support::exec_on_books(db.pool(), "default",
                                 "UPDATE transaction_lines SET amount = '7' WHERE company_id = 'default' AND amount = 'zeven'");
  // The repair alone does not change the status; this run overwrites the stored count, after which
  // the reason is empty.
  ASSERT_TRUE(domain::run_integrity_check(db.pool(), "default", clock).has_value());
  status = domain::get_integrity_status(db.pool(), "default");
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->balanced);
  EXPECT_EQ(status->reason, "");
}

// The other company is checked first and is off by 0.50, so a lookup that ignored the company
// would show that figure. An unchecked company reads as balanced with "0"; its empty last_check is
// the sign that no check has run.
TEST_F(IntegrityCheck, TheStatusOfAnUncheckedCompanyNeverShowsAnotherCompanysFigures) {
  store(booking("default", "2024-02-01", {debit(1, "4000", "100.00"), credit(2, "1100", "99.50")}));
  ASSERT_TRUE(domain::run_integrity_check(db.pool(), "default", clock).has_value());
  db.add_company("fresh");

  auto fresh = domain::get_integrity_status(db.pool(), "fresh");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->company_id, "fresh");
  EXPECT_EQ(fresh->last_check, "");
  EXPECT_EQ(fresh->off_amount, "0");
  EXPECT_TRUE(fresh->balanced);

  auto checked = domain::get_integrity_status(db.pool(), "default");
  ASSERT_TRUE(checked.has_value());
  EXPECT_EQ(checked->last_check, "2024-05-01T10:00:00.120+00:00");
  EXPECT_EQ(checked->off_amount, "0.50");
  EXPECT_FALSE(checked->balanced);
  EXPECT_EQ(checked->reason, "debit and credit differ by 0.50");
}

// No check runs here; the setting is written by hand and replaced on each turn. The text is
// returned as stored, while balanced follows from its value: "0.00" is zero, -0.01 is not, and
// text that cannot be parsed yields no difference to report.
TEST_F(IntegrityCheck, TheStatusReadsTheStoredTextAsADecimal) {
  db.add_company("acme");
  struct Case {
    const char* stored;
    bool balanced;
  };
  for (const auto& c : std::vector<Case>{{"0.00", true}, {"-0.01", false}, {"not a number", true}}) {
    ASSERT_TRUE(storage::set_setting(db.pool(), "acme", "integrity_off_amount", c.stored).has_value());
    auto status = domain::get_integrity_status(db.pool(), "acme");
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->off_amount, c.stored);
    EXPECT_EQ(status->balanced, c.balanced) << c.stored;
  }
}

TEST_F(IntegrityCheck, ThePassFindsTheOneCompanyThatIsOffAndReportsTheOthersBalanced) {
  for (const auto* company : {"acme", "beta", "gamma"}) {
    db.add_company(company);
    book_balanced(company);
    book_balanced(company, "12.34");
  }
  // Damage one line of one company behind the application's back.
  testing_support::exec_on_books(db.pool(), "beta",
                                 "UPDATE transaction_lines SET amount = '12.43' WHERE company_id = 'beta' AND "
                                 "amount = '12.34' AND debit_credit = 'Credit'");

  auto entries = domain::run_integrity_pass(db.pool(), clock);
  // Keyed by company, so the comparison does not depend on the order in which the pass visits
  // them.
  std::map<std::string, std::string> off_by_company;
  for (const auto& entry : entries) {
    ASSERT_TRUE(entry.result.has_value()) << entry.company_id << ": " << entry.result.error().display();
    off_by_company[entry.company_id] = entry.result->off_amount.to_string();
  }
  // The companies default and system exist in the test database without being added here. They
  // have no lines, hence "0" and not "0.00".
  const std::map<std::string, std::string> expected = {
      {"acme", "0.00"}, {"beta", "-0.09"}, {"default", "0"}, {"gamma", "0.00"}, {"system", "0"}};
  EXPECT_EQ(off_by_company, expected);

  for (const auto& [company, off] : expected) {
    auto status = domain::get_integrity_status(db.pool(), company);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->off_amount, off);
    EXPECT_EQ(status->balanced, company != "beta") << company;
    EXPECT_EQ(status->last_check, "2024-05-01T10:00:00.120+00:00");
  }
  // One warning for the whole pass: the balanced companies must stay silent.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "DB-integrity check: company 'beta' off by -0.09 (debit 112.34 vs credit 112.43)");
}

}  // namespace
