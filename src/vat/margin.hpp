// The margin scheme (margeregeling) for second-hand goods, art, antiques and collectors' items:
// VAT is owed on the margin of a sale (sale price minus purchase price) at the fixed 21 %, and
// the monthly totals of purchases, sales, margin and VAT that the VAT return needs.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/decimal.hpp"
#include "core/result.hpp"
#include "storage/db.hpp"

namespace vat {

struct MarginVat {
  core::Decimal margin;         // sale minus purchase, exactly, with the larger scale
  core::Decimal vat_on_margin;  // "0" when the margin is not positive
};

// VAT on margin = margin - margin / 1.21, each step rounded half to even to two decimals:
// 50.00 gives 8.68, 12.345 gives 2.14 (the tie 2.145 goes to the even neighbour).
core::Result<MarginVat> compute_margin_vat(const core::Decimal& purchase_price, const core::Decimal& sale_price);

// How a month's VAT on the margin is stored: rounded to cents as compute_margin_vat gives it (the
// margin goods, the sale and the period totals of the VAT pages), or the exact quotient
// margin × 21 / 121 that the bulk edit's recompute keeps (17.355371900826446280991735537 for a
// margin of 100).
enum class MarginVatPrecision { Cents, Exact };

// Rewrites the totals row of one calendar month (goods bought in it, whatever their status;
// goods sold in it). Returns the write's error; readers that must not fail on it ignore it.
core::Result<void> recompute_margin_period_totals(storage::Connection& connection, std::string_view company_id,
                                                  std::int32_t year, std::uint32_t month,
                                                  MarginVatPrecision precision = MarginVatPrecision::Cents);

}  // namespace vat
