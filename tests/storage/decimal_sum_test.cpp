// decimal_sum and decimal_add, the exact sums every connection carries: a total is exact or the
// statement fails, never a rounded figure.
#include <gtest/gtest.h>

#include <string>

#include "storage/db.hpp"
#include "storage/decimal_sum.hpp"
#include "support/temp_dir.hpp"

namespace {

using storage::Connection;

// Runs SQL through a pool on a database file in a temporary folder, so the functions are reached
// the way any statement reaches them.
class DecimalSumSql : public ::testing::Test {
 protected:
  void SetUp() override {
    auto url = storage::DatabaseUrl::parse(dir_.database_url());
    ASSERT_TRUE(url);
    auto pool = storage::Pool::connect(*url);
    ASSERT_TRUE(pool) << pool.error().text();
    pool_ = *pool;
  }

  // The statement's text result, or "error: " and its failure.
  std::string query(const std::string& sql) {
    auto result = pool_->with_connection([&](Connection& c) { return c.query_text(sql); });
    if (!result) return "error: " + result.error().text();
    return result->value_or("NULL");
  }

  // Declared before the pool, so it is destroyed after it: the folder outlives the connections to
  // the file inside it.
  testing_support::TempDir dir_;
  std::shared_ptr<storage::Pool> pool_;
};

TEST_F(DecimalSumSql, SumsAreExactOrTheStatementFails) {
  const std::string lines = "WITH lines(amount, sign) AS (VALUES ";
  struct Case {
    const char* rows;
    std::string expected;
  };
  // The first case gives 100.00 + 0.5 - 20.25 = 80.25. In the other two the exact result needs 15
  // digits before the point and 28 after it, whether the tiny amount is added or subtracted, so
  // the statement must fail.
  const std::vector<Case> cases = {
      {"('100.00', 1), ('0.5', 1), ('20.25', -1)", "80.25"},
      {"('999999999999999.9999999999999', 1), ('0.0000000000000000000000000001', 1)",
       std::string("error: decimal_sum: ") + std::string(storage::kDecimalAddOutOfRange)},
      {"('999999999999999.9999999999999', 1), ('0.0000000000000000000000000001', -1)",
       std::string("error: decimal_sum: ") + std::string(storage::kDecimalAddOutOfRange)},
  };
  for (const auto& c : cases) {
    const std::string got = query(lines + c.rows + ") SELECT decimal_sum(amount, sign) FROM lines");
    EXPECT_NE(got.find(c.expected), std::string::npos) << c.rows << ": " << got;
  }
  // The result takes the longer scale: 121.00 + 0.5 gives 121.50. With 28 decimals, one digit
  // before the point still fits, but two, as in 10 plus the tiny amount, do not.
  EXPECT_EQ(query("SELECT decimal_add('121.00', '0.5')"), "121.50");
  EXPECT_EQ(query("SELECT decimal_add('1', '0.0000000000000000000000000001')"), "1.0000000000000000000000000001");
  EXPECT_NE(query("SELECT decimal_add('10', '0.0000000000000000000000000005')").find(storage::kDecimalAddOutOfRange),
            std::string::npos);
}

}  // namespace
