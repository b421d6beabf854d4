// Queries of one booking's lines and of the newest bookings must be served by the index meant for
// them, also on a database without planner statistics (a new installation), where SQLite guesses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/database.hpp"

namespace {

std::string joined(const std::vector<std::string>& steps) {
  std::string text;
  for (const auto& step : steps) text += step + "\n";
  return text;
}

// The debit lines of one booking (the debit total of the approval inbox, the client's list and the
// duplicate check): from the index alone. Through the index of debit amounts, which also covers
// them, they read every debit line of the company.
TEST(IndexPlans, DebitLinesOfOneBookingGoThroughTheBooking) {
  testing_support::TestDatabase db;
  const std::vector<std::string_view> per_booking = {
      "SELECT amount FROM transaction_lines WHERE company_id = ?1 AND transaction_id = ?2 AND debit_credit = 'Debit'",
      "SELECT transaction_id, amount FROM transaction_lines WHERE company_id = ?1 AND debit_credit = 'Debit' "
      "AND transaction_id IN (?2, ?3, ?4)",
      "SELECT decimal_sum(tl.amount, 1) FROM transaction_lines tl WHERE tl.company_id = ?1 "
      "AND tl.transaction_id = ?2 AND tl.debit_credit = 'Debit'",
  };
  for (const auto sql : per_booking) {
    const std::string plan = joined(db.query_plan(sql));
    EXPECT_NE(plan.find("COVERING INDEX idx_tl_booking_side_amount (company_id=? AND transaction_id=?"),
              std::string::npos)
        << sql << "\n"
        << plan;
  }
}

// A page of bookings newest first, with and without the private filter: read in index order, no
// sort of all the bookings of the newest days.
TEST(IndexPlans, NewestBookingsFirstNeedNoSort) {
  testing_support::TestDatabase db;
  for (const std::string_view condition : {"", " AND is_private = 0", " AND is_private = 1"}) {
    const std::string sql = "SELECT id, date, journal_id, description, is_private FROM transactions WHERE company_id = ?1" +
                            std::string(condition) + " ORDER BY date DESC, id DESC LIMIT ?2 OFFSET ?3";
    const std::string plan = joined(db.query_plan(sql));
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << sql << "\n" << plan;
  }
}

}  // namespace
