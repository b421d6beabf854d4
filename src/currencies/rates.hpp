// Exchange rates shared by every company: the lookup rule (the latest stored rate of a pair on or
// before a day) and what a stored rate text may be.
#pragma once

#include <optional>
#include <string_view>

#include "core/decimal.hpp"
#include "core/result.hpp"
#include "storage/db.hpp"

namespace currencies {

// A usable rate: a positive decimal. Anything else stored (an old hand edit, a damaged import)
// counts as no rate at all, never as 0, so a conversion is refused instead of answering zero.
std::optional<core::Decimal> usable_rate(std::string_view text);

// The rate of the pair on `date` ("%Y-%m-%d"): the stored row of the latest day on or before it,
// when that row holds a usable rate.
core::Result<std::optional<core::Decimal>> find_rate(storage::Connection& c, std::string_view from,
                                                     std::string_view to, std::string_view date);

// 1 / rate rounded half to even to `places`, with exactly that many decimals.
core::Result<core::Decimal> inverse_rate(const core::Decimal& rate, std::uint32_t places);

}  // namespace currencies
