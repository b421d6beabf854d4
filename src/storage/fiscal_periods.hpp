// Creation of the twelve monthly periods of a fiscal year.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.hpp"
#include "storage/db.hpp"

namespace storage {

// Reads "fiscal_year_start_month" as the month of period 1 (1 when unreadable, clamped to
// 1..12) and writes periods 1..12 of the year, keeping periods that already exist.
core::Result<void> create_fiscal_periods(Pool& pool, std::string_view company_id, std::int32_t fiscal_year);
core::Result<void> create_fiscal_periods(Connection& connection, std::string_view company_id,
                                         std::int32_t fiscal_year);

// The start month that a stored setting text gives.
std::uint32_t fiscal_start_month(std::string_view setting_text);

}  // namespace storage
