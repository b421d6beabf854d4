// The report statements must reach the lines of one company through an index, also on a new
// database without planner statistics: a full scan would read every company's books.
#include <gtest/gtest.h>

#include <iostream>

#include "reports/queries.hpp"
#include "storage/account_totals_queries.hpp"
#include "support/database.hpp"

namespace {

namespace queries = reports::queries;

TEST(ReportQueryPlans, NoStatementScansBookingsOrLines) {
  testing_support::TestDatabase db;
  const std::vector<std::pair<const char*, std::string_view>> cases = {
      {"year lines", queries::kYearLines},
      {"range lines", queries::kRangeLines},
      {"relation lines", queries::kRelationLines},
      {"trend revenue", queries::kTrendRevenueLines},
      {"trend costs", queries::kTrendCostLines},
      {"liquid opening", queries::kLiquidOpeningLines},
      {"liquid periods", queries::kLiquidPeriodLines},
      {"liquid until", queries::kLiquidLinesUntil},
      {"open invoices", queries::kOpenInvoiceLines},
      {"recurring templates", queries::kRecurringTemplates},
      {"journal period counts", queries::kJournalPeriodCounts},
      {"pending mailbox", queries::kPendingMailboxMessages},
      {"account totals of a year", storage::account_totals_queries::kPostedYearCells},
      {"lines of a booking into totals", storage::account_totals_queries::kBookingLines},
      {"lines of a company into totals", storage::account_totals_queries::kCompanyLines},
      {"lines of one total", storage::account_totals_queries::kCellLines},
      {"lines of one day's total", storage::account_totals_queries::kDayCellLines},
      {"day totals within", storage::account_totals_queries::kPostedDayCellsWithin},
      {"day totals outside", storage::account_totals_queries::kPostedDayCellsOutside},
      {"day totals of a period", storage::account_totals_queries::kPostedDayCellsAll},
  };
  for (const auto& [name, sql] : cases) {
    const auto plan = db.query_plan(sql);
    std::cout << name << ":\n";
    for (const auto& step : plan) std::cout << "  " << step << "\n";
    ASSERT_FALSE(plan.empty()) << name;
    for (const auto& step : plan) EXPECT_NE(step.rfind("SCAN ", 0), 0u) << name << ": " << step;
  }
}

}  // namespace
