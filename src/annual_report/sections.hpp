// Report sections: named lines of the annual report under one of seven fixed parent areas.
#pragma once

#include <array>
#include <string_view>

#include "core/result.hpp"

namespace annual_report {

// In the order refusals list them.
inline constexpr std::array<std::string_view, 7> kSectionParents = {
    "balance_assets", "balance_liabilities", "pl_revenue", "pl_cost_of_sales", "pl_expenses", "pl_financial",
    "pl_tax"};

// Exact match (case and white space count), else Validation
// "Invalid parent '{parent}' (must be one of: balance_assets, ..., pl_tax)".
core::Result<void> validate_section_parent(std::string_view parent);

}  // namespace annual_report
