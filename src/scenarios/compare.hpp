// The four key figures set side by side when a scenario is compared with its parent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/decimal.hpp"
#include "core/result.hpp"
#include "storage/db.hpp"

namespace scenarios {

struct CompareTotals {
  std::string company_id;
  std::string name;
  core::Decimal net_result;         // credit minus debit on profit-and-loss accounts
  core::Decimal total_assets;       // debit balances of balance-sheet accounts
  core::Decimal total_liabilities;  // credit balances of balance-sheet accounts, as positive amounts
  std::int64_t transaction_count = 0;
};

// Every line of the company, any year or state, summed exactly; a company without bookings
// gives zeros.
core::Result<CompareTotals> compare_scenario(storage::Connection& c, std::string_view company_id,
                                             std::string_view name);

}  // namespace scenarios
