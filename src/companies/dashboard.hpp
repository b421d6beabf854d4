// The accountant's overview of the companies a caller may work in.
#pragma once

#include <cstdint>
#include <optional>

#include "core/date.hpp"

namespace companies {

// Days from `today` to the next quarterly VAT-return deadline on or after it: 30 April,
// 31 July, 31 October, 31 January. From 1 to 31 January that is 31 January of the same year
// (the return of the last quarter is due then). Always a value; optional for the reply's sake.
std::optional<std::int64_t> quarterly_vat_deadlines(const core::Date& today);

}  // namespace companies
