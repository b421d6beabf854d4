// A calendar date from its three numbers, refused as a request fault (not a crash) when the day
// does not exist: the year-end close and the audit-file export both build dates from a year the
// caller chose.
#pragma once

#include <cstdint>

#include "core/date.hpp"
#include "core/result.hpp"

namespace core {

// Validation "error.invalid_date|year=Y&month=M&day=D" when the date does not exist or its year
// lies outside what Date holds.
Result<Date> date_from_ymd(std::int32_t year, std::uint32_t month, std::uint32_t day);

}  // namespace core
