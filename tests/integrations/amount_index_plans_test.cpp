// The index of debit lines by amount serves payment matching only. A query for the debit lines of
// one booking (the debit total shown in the approval inbox, the client's list and the duplicate
// check) must go through that booking's lines, also on a database without planner statistics:
// through the amount index it read every debit line of the company for each booking.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integrations/providers/payments.hpp"
#include "support/database.hpp"

namespace {

std::string query_plan(storage::Pool& pool, std::string_view sql) {
  auto plan = pool.with_connection([&](storage::Connection& c) -> core::Result<std::string> {
    auto explain = TRY(c.prepare("EXPLAIN QUERY PLAN " + std::string(sql)));
    std::string steps;
    while (TRY(explain.step())) steps += explain.text("detail").value_or("?") + "\n";
    return steps;
  });
  EXPECT_TRUE(plan.has_value()) << sql << ": " << (plan ? "" : plan.error().display());
  return plan.value_or("");
}

TEST(AmountIndexPlans, DebitLinesOfOneBookingGoThroughTheBooking) {
  testing_support::TestDatabase db;
  const std::vector<std::string_view> per_booking = {
      "SELECT amount FROM transaction_lines WHERE company_id = ?1 AND transaction_id = ?2 AND debit_credit = 'Debit'",
      "SELECT transaction_id, amount FROM transaction_lines WHERE company_id = ?1 AND debit_credit = 'Debit' "
      "AND transaction_id IN (?2, ?3, ?4)",
      "SELECT decimal_sum(tl.amount, 1) FROM transaction_lines tl WHERE tl.company_id = ?1 "
      "AND tl.transaction_id = ?2 AND tl.debit_credit = 'Debit'",
  };
  for (const auto sql : per_booking) {
    const std::string plan = query_plan(db.pool(), sql);
    EXPECT_NE(plan.find("company_id=? AND transaction_id=?"), std::string::npos) << sql << "\n" << plan;
    EXPECT_EQ(plan.find("idx_tl_debit"), std::string::npos) << sql << "\n" << plan;
  }
}

TEST(AmountIndexPlans, PaymentMatchingSeeksTheAmount) {
  testing_support::TestDatabase db;
  const std::string plan = query_plan(db.pool(), integrations::providers::kAmountDateMatchSql);
  EXPECT_NE(plan.find("COVERING INDEX idx_tl_debit_by_amount (<expr>>? AND <expr><?)"), std::string::npos) << plan;
}

}  // namespace
