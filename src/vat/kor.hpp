// The small-business scheme's status of one company and year: the turnover on the revenue
// accounts (ids beginning with "8") of the fiscal year against the threshold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/decimal.hpp"
#include "core/result.hpp"
#include "storage/db.hpp"

namespace vat {

struct KorStatus {
  bool enabled = false;  // only the exact setting "true" switches it on
  std::string start_date;
  core::Decimal threshold;
  std::int32_t year = 0;
  core::Decimal ytd_revenue;       // credits minus debits of posted lines
  core::Decimal pct_of_threshold;  // rounded half to even to one decimal; 0 for a threshold <= 0
  core::Decimal remaining;         // 0 when the threshold is reached
  std::string warning_level;       // none, notice (50), warning (80), exceeded (100)
};

core::Result<KorStatus> kor_status(storage::Connection& connection, std::string_view company_id, std::int32_t year);

}  // namespace vat
