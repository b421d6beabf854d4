// Revaluation of open foreign-currency receivables and payables (on the accounts where the company
// keeps its debtors and creditors, domain/account_patterns.hpp): what the items were booked at in
// the base currency against what they are worth at the rate of a day.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "core/result.hpp"
#include "storage/db.hpp"

namespace currencies {

struct RevaluationLine {
  std::string account_id;
  std::string currency;
  std::optional<std::string> relation_id;
  std::optional<std::string> invoice_ref;
  core::Decimal original_amount;
  core::Decimal historical_base;
  core::Decimal current_base;
  core::Decimal delta;
  bool payable = false;  // on a creditors account: the open amounts are credit minus debit
};

// The description every revaluation booking starts with; its lines count in the open base of
// their items, so a second revaluation books only what changed since.
inline constexpr std::string_view kRevaluationPrefix = "Herwaardering vreemde valuta — ";

// Items open up to period `period` (a calendar month, 1..12) of `year`, valued at the rates of
// `as_of`. Validation "error.invalid_period|period=N" outside 1..12.
core::Result<std::vector<RevaluationLine>> compute_revaluation(storage::Connection& c, std::string_view company_id,
                                                               std::string_view as_of, std::int32_t year,
                                                               std::uint8_t period);

}  // namespace currencies
