// Where a company's debtors and creditors are, over a real database: which settings win, when the
// open-invoice roads keep their accounts beginning 13 and 16, and that a pattern said in code
// names the same accounts as the statement that binds it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "domain/account_patterns.hpp"
#include "support/database.hpp"

namespace {

using domain::AccountPattern;
using domain::AccountSide;

class AccountPatterns : public ::testing::Test {
 protected:
  AccountPatterns() { db.add_company("acme"); }

  void set(const std::string& company, const std::string& key, const std::optional<std::string>& value) {
    db.exec("DELETE FROM settings WHERE company_id = '" + company + "' AND key = '" + key + "'");
    if (value) {
      db.exec("INSERT INTO settings (company_id, key, value) VALUES ('" + company + "', '" + key + "', '" + *value +
              "')");
    }
  }

  template <class F>
  auto on_connection(F f) {
    auto result = db.pool().with_connection([&](storage::Connection& c) -> core::Result<decltype(f(c))> { return f(c); });
    EXPECT_TRUE(result.has_value());
    return *result;
  }

  testing_support::TestDatabase db;
};

TEST_F(AccountPatterns, TheCompanysValueElseDefaultsElseTheSeededAndTheSeededKeepsThePrefixes) {
  struct Case {
    const char* what;
    std::optional<std::string> own_debtors, default_debtors, own_creditors;
    std::string report_debtors, report_creditors, open_debtors, open_creditors;
  };
  const std::vector<Case> cases = {
      {"seeded everywhere", {}, "130%", {}, "130%", "160%", "13%", "16%"},
      {"no row at all", {}, {}, {}, "130%", "160%", "13%", "16%"},
      {"own debtors on one account", "1100", "130%", {}, "1100", "160%", "1100", "16%"},
      {"the installation's", {}, "110%", {}, "110%", "160%", "110%", "16%"},
      {"own seeded over another default", "130%", "110%", {}, "130%", "160%", "13%", "16%"},
      {"own empty: no account", "", "130%", {}, "", "160%", "", "16%"},
      {"own creditors on one account", {}, "130%", "1600", "130%", "1600", "13%", "1600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set("acme", "debtor_account_pattern", c.own_debtors);
    set("default", "debtor_account_pattern", c.default_debtors);
    set("acme", "creditor_account_pattern", c.own_creditors);
    const auto report =
        on_connection([](storage::Connection& conn) { return domain::report_accounts(conn, "acme").value(); });
    const auto open = domain::open_item_accounts(report);
    EXPECT_EQ(report.debtors.like(), c.report_debtors);
    EXPECT_EQ(report.creditors.like(), c.report_creditors);
    EXPECT_EQ(open.debtors.like(), c.open_debtors);
    EXPECT_EQ(open.creditors.like(), c.open_creditors);
  }
}

TEST_F(AccountPatterns, CodeAndStatementNameTheSameAccounts) {
  struct Case {
    const char* pattern;
    const char* account;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"1100", "1100", true},   {"1100", "11000", false}, {"1100", "1100 ", false}, {"110%", "1105", true},
      {"110%", "1010", false},  {"1_00", "1200", true},   {"1_00", "100", false},   {"13%", "1310", true},
      {"130%", "1310", false},  {"130%", "13000", true},  {"%00", "4400", true},    {"d%", "D100", true},
      {"", "", true},           {"", "1300", false},      {"1\xC3\xA9", "1\xC3\x89", false},
      {"1_", "1\xC3\xA9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + c.account);
    EXPECT_EQ(AccountPattern(c.pattern).matches(c.account), c.matches);
    const auto sql = on_connection([&](storage::Connection& conn) {
      return conn.query_int("SELECT ?1 LIKE ?2", std::string(c.account), std::string(c.pattern));
    });
    ASSERT_TRUE(sql.has_value());
    EXPECT_EQ(*sql == 1, c.matches);
  }
  // An account both patterns name is a debtors account.
  const domain::DebtorCreditorAccounts accounts{AccountPattern("1%"), AccountPattern("16%")};
  EXPECT_EQ(accounts.side_of("1600"), AccountSide::Debtors);
  EXPECT_EQ(accounts.side_of("2000"), AccountSide::Neither);
  const domain::DebtorCreditorAccounts seeded{AccountPattern("13%"), AccountPattern("16%")};
  EXPECT_EQ(seeded.side_of("16010"), AccountSide::Creditors);
}

}  // namespace
