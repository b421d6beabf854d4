// Payment matching looks for a debit line by its amount first, through the index built for it.
#include <gtest/gtest.h>

#include <string>

#include "integrations/providers/payments.hpp"
#include "support/database.hpp"

namespace {

TEST(AmountIndexPlans, PaymentMatchingSeeksTheAmount) {
  testing_support::TestDatabase db;
  const auto plan = db.query_plan(integrations::providers::kAmountDateMatchSql);
  ASSERT_FALSE(plan.empty());
  EXPECT_EQ(plan.front(), "SEARCH l USING COVERING INDEX idx_tl_debit_by_amount (<expr>>? AND <expr><?)");
}

}  // namespace
