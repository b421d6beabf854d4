// Every query of the booking checks must find its rows through an index, also on a database
// without planner statistics (a new installation): the checks run on every booking, and one
// full scan per line would grow with the whole history of the company.
#include <gtest/gtest.h>

#include <iostream>

#include "domain/check_queries.hpp"
#include "support/database.hpp"

namespace {

namespace queries = domain::check_queries;

TEST(CheckQueryPlans, EveryCheckQuerySearchesThroughAnIndexStartingFromTheLines) {
  testing_support::TestDatabase db;
  struct Case {
    const char* name;
    std::string sql;
    const char* first_search;  // the table the plan must start from
  };
  const std::vector<Case> cases = {
      {"duplicate invoice", std::string(queries::kDuplicateInvoice), "SEARCH l USING INDEX idx_tl_relation_invoice"},
      {"VAT accounts", std::string(queries::kVatAccounts), "SEARCH vat_codes USING"},
      {"revenue accounts", std::string(queries::kRevenueAccounts), "SEARCH ledger_accounts USING"},
      {"relation bookings", std::string(queries::kRelationBookings), "SEARCH l USING"},
      {"relation VAT and revenue", std::string(queries::kRelationVatAndRevenue), "SEARCH l USING"},
      {"outlier history", std::string(queries::kOutlierHistory), "SEARCH l USING"},
      {"private accounts", queries::private_accounts(3), "SEARCH ledger_accounts USING"},
  };
  for (const auto& c : cases) {
    const auto plan = db.query_plan(c.sql);
    std::cout << c.name << ":\n";
    for (const auto& step : plan) std::cout << "  " << step << "\n";
    ASSERT_FALSE(plan.empty()) << c.name;
    std::vector<std::string> searches;
    for (const auto& step : plan) {
      EXPECT_NE(step.rfind("SCAN ", 0), 0u) << c.name << ": " << step;
      if (step.rfind("SEARCH ", 0) == 0) searches.push_back(step);
    }
    ASSERT_FALSE(searches.empty()) << c.name;
    EXPECT_EQ(searches.front().rfind(c.first_search, 0), 0u) << c.name << ": " << searches.front();
    // The bookings of a join are looked up by their key, never by a range of dates.
    for (const auto& step : searches) {
      if (step.rfind("SEARCH t ", 0) == 0) {
        EXPECT_NE(step.find("(company_id=? AND id=?)"), std::string::npos) << step;
      }
    }
  }
}

}  // namespace
