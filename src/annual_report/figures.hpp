// Net movements of accounts per fiscal year, from the lines in the base currency, summed exactly
// with the reports' fold (never as floating point in SQL). Every booking of the year counts,
// posted or held back for approval, so they equal the trial balance to the cent while nothing is
// held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/decimal.hpp"
#include "core/result.hpp"
#include "storage/db.hpp"

namespace annual_report {

// Debit minus credit per account for one fiscal year, every account of the company that has
// lines in it; without trailing fraction zeros (1550.50 gives 1550.5).
core::Result<std::unordered_map<std::string, core::Decimal>> year_net_balances(storage::Connection& c,
                                                                              std::string_view company_id,
                                                                              std::int32_t fiscal_year);

// Debit minus credit per placed account (an account under a section of the company) and year,
// one value per year of `years` (ascending, consecutive), zero where nothing was booked.
using YearValues = std::vector<core::Decimal>;
core::Result<std::unordered_map<std::string, YearValues>> multi_year_account_totals(
    storage::Connection& c, std::string_view company_id, const std::vector<std::int32_t>& years);

}  // namespace annual_report
