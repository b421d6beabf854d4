/*
 * Pins how DebitCreditSum adds up amounts given as text: add() takes each line without reporting a
 * problem, and result() hands out both totals or the error.
 */
#include "reports/totals.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DebitCreditSum, FoldsStoredLinesAsTheReportsCountThem) {
  reports::DebitCreditSum empty;
  auto zero = empty.result();
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->debit.to_string(), "0");
  EXPECT_EQ(zero->credit.to_string(), "0");

  reports::DebitCreditSum sum;
  sum.add("Debit", " 12.50\u00a0");  // padded, also with Unicode white space
  sum.add("Credit", "2.5");
  sum.add("Debit", "abc");           // unreadable: zero
  sum.add("Debit", "");              // empty: zero
  sum.add("debit", "99");            // not exactly "Debit": neither side
  auto totals = sum.result();
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->debit.to_string(), "12.50");
  EXPECT_EQ(totals->credit.to_string(), "2.5");
  // 12.50 - 2.5 keeps the two decimals of the longer scale.
  EXPECT_EQ(totals->balance()->to_string(), "10.00");
}

TEST(DebitCreditSum, AnOverflowIsAnErrorNotAFigure) {
  reports::DebitCreditSum sum;
  // Already the largest value the decimal holds, so adding 1 must overflow.
  sum.add("Debit", "79228162514264337593543950335");
  sum.add("Debit", "1");
  auto totals = sum.result();
  ASSERT_FALSE(totals);
  EXPECT_EQ(totals.error().kind(), core::ErrorKind::Internal);
}

}  // namespace
