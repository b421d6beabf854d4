#include <gtest/gtest.h>

#include "domain/journal_service.hpp"
#include "fixture.hpp"

namespace {

using namespace domain_test;
using core::ErrorKind;
using storage::Transaction;

struct RefusalCase {
  const char* name;
  std::vector<storage::TransactionLine> lines;
  const char* expected;
};

TEST(ValidateTransaction, RefusesWithTheExactTextOfTheFirstFault) {
  const std::vector<RefusalCase> cases = {
      {"no lines", {}, "Transaction must have at least one line"},
      {"negative after a valid line",
       {debit(1, "4000", "10"), credit(2, "1100", "-5.00")},
       "Line 2 has negative amount -5.00"},
      {"account of three blanks", {debit(7, "   ", "1"), credit(8, "1100", "1")}, "Line 7 has empty account_id"},
      {"account of a tab", {debit(1, "4000", "1"), credit(3, "\t", "1")}, "Line 3 has empty account_id"},
      {"account of a no-break space", {debit(4, "\u00a0\u3000", "1")}, "Line 4 has empty account_id"},
      {"negative wins over blank account", {debit(5, " ", "-1")}, "Line 5 has negative amount -1"},
      {"the line's own number, not its place", {debit(9, "4000", "1"), credit(9, "", "1")},
       "Line 9 has empty account_id"},
      // A total that would need rounding is refused, not rounded into balance.
      {"a debit total beyond the last digit",
       {debit(1, "1000", "999999999999999.9999999999999"), debit(2, "1000", "0.0000000000000000000000000001"),
        credit(3, "8000", "999999999999999.9999999999999")},
       "Line 2 makes the debit total leave the decimal range"},
      {"a credit total beyond the last digit",
       {debit(1, "1000", "10"), credit(4, "8000", "1.9999999999999999999999999999"), credit(6, "8000", "8.5")},
       "Line 6 makes the credit total leave the decimal range"},
  };
  for (const auto& c : cases) {
    auto t = booking("default", "2024-03-15", c.lines);
    auto result = domain::validate_transaction(t);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), ErrorKind::Validation) << c.name;
    EXPECT_EQ(result.error().text(), c.expected) << c.name;
  }
}

// Every road into the books passes here: a currency is three letters A to Z in either case (or
// none), a rate is above zero, and anything else is refused naming the field.
TEST(ValidateTransaction, TakesACurrencyOfThreeLettersAndARateAboveZero) {
  struct Case {
    std::optional<std::string> currency;
    std::optional<std::string> rate;
    std::string refusal;  // empty: taken
  };
  const std::string code = "error.validation|field=currency&reason=not_a_currency_code";
  const std::string rate = "error.validation|field=exchange_rate&reason=not_positive";
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ""}, {"", std::nullopt, ""},        {"ZZZ", "1.5", ""},
      {"usd", std::nullopt, ""},        {"EUR", "0.0001", ""},         {"ZZ", std::nullopt, code},
      {"US$", "1", code},               {std::string(40, 'A'), "1", code}, {"<B>X", "1", code},
      {" USD", "1", code},              {"\xc3\x9cS", "1", code},     {"USD", "0", rate},
      {"USD", "-0.5", rate},            {std::nullopt, "0", rate},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.currency.value_or("<none>") + " at " + c.rate.value_or("<none>"));
    auto t = booking("default", "2024-03-15", {debit(1, "4000", "10"), credit(2, "1100", "10")});
    t.currency = c.currency;
    if (c.rate) t.exchange_rate = core::Decimal::parse_plain(*c.rate).value();
    auto result = domain::validate_transaction(t);
    if (c.refusal.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().display();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), c.refusal);
    }
  }
}

TEST(ValidateTransaction, ComparesTheTotalsExactlyAndReportsThemAtTheirScale) {
  struct Case {
    const char* debit_amount;
    const char* credit_a;
    const char* credit_b;
    bool balanced;
    const char* debit_total;
    const char* credit_total;
  };
  const std::vector<Case> cases = {
      {"100.00", "60", "40", true, "", ""},
      {"100.00", "60", "39.99", false, "100.00", "99.99"},
      {"100.00", "60.001", "40", false, "100.00", "100.001"},
      {"0", "0", "0", true, "", ""},
      {"90.5", "100.00", "0", false, "90.5", "100.00"},
  };
  for (const auto& c : cases) {
    auto t = booking("default", "2024-03-15",
                     {debit(1, "4000", c.debit_amount), credit(2, "1100", c.credit_a), credit(3, "1200", c.credit_b)});
    auto result = domain::validate_transaction(t);
    if (c.balanced) {
      EXPECT_TRUE(result.has_value()) << c.debit_amount;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.debit_amount;
    ASSERT_EQ(result.error().kind(), ErrorKind::NotBalanced);
    EXPECT_EQ(result.error().debit().to_string(), c.debit_total);
    EXPECT_EQ(result.error().credit().to_string(), c.credit_total);
  }
}

TEST(ValidateTransaction, AllDebitZeroLinesBalance) {
  auto t = booking("default", "2024-03-15", {debit(1, "4000", "0"), debit(2, "4100", "0.00")});
  EXPECT_TRUE(domain::validate_transaction(t).has_value());
}

TEST(ValidateTransaction, ATotalBeyondTheDecimalRangeFailsInsteadOfWrapping) {
  const auto max = core::Decimal::max_value().to_string();
  auto t = booking("default", "2024-03-15",
                   {debit(1, "4000", max), debit(2, "4000", max), credit(3, "1100", "1")});
  auto result = domain::validate_transaction(t);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().kind(), ErrorKind::NotBalanced);
}

}  // namespace
