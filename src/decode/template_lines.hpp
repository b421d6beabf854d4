// Reading the stored lines of a booking template for the liquidity forecast.
#pragma once

#include <string_view>

#include "core/decimal.hpp"

namespace decode {

// The net amount by which booking the template whose `lines` column holds this JSON text would
// change the cash and bank accounts (account numbers starting "10" or "11"): a "Debit" line adds
// its amount, any other side subtracts it; a line without a side counts as "Debit". It never
// fails: text that is no JSON array gives zero, and a line whose amount is missing, not a string
// or no decimal adds nothing, so one damaged template cannot stop the forecast; lines whose sum a
// decimal cannot hold exactly give zero as a whole, never a rounded or partial sum.
core::Decimal template_liquidity_effect(std::string_view lines_json);

}  // namespace decode
