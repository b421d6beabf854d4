// What the books take for a currency and for an exchange rate, on every road that stores one: a
// booking of any kind, an imported audit file, a saved or imported rate, the managed currency list.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/decimal.hpp"
#include "core/result.hpp"

namespace core {

// The code as the books store it: three letters A to Z, a letter in lower case taken as the same
// letter in upper case ("usd" is USD). Nothing else is a code: no blank, digit, sign or letter
// outside A to Z, and no other length.
std::optional<std::string> currency_code(std::string_view text);

// The same, or Validation "error.validation|field={field}&reason=not_a_currency_code".
Result<std::string> require_currency_code(std::string_view text, std::string_view field);

// A rate converts a positive amount into a positive amount: it is above zero.
bool is_usable_rate(const Decimal& rate);

// Nothing, or Validation "error.validation|field={field}&reason=not_positive".
Result<void> require_usable_rate(const Decimal& rate, std::string_view field);

}  // namespace core
