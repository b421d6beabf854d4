// Amounts that outside services send as bare JSON numbers, read exactly as written.
//
// The JSON value type keeps numbers as binary doubles, so -12.34 would come back as
// -12.339999999999999857891452843. Money must stay what the service wrote: these helpers walk the
// reply text once more and keep the literal text of every number, addressed by its JSON Pointer
// ("/data/3/transactionAmount/amount"), for the few places that read an amount.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/decimal.hpp"
#include "core/json.hpp"

namespace integrations::exact {

// JSON Pointer → the number's literal text ("-12.34", "1.5e3"). Built from a text that has already
// been parsed successfully; a text that does not read gives what was found before the fault.
class NumberTexts {
 public:
  static NumberTexts of(std::string_view json_text);
  const std::string* find(const std::string& pointer) const;

 private:
  std::unordered_map<std::string, std::string> texts_;
};

// A JSON number's literal as an exact decimal: sign, digits, fraction and exponent kept as written
// ("1.5e3" is 1500). Nullopt beyond what the decimal type holds (96 bits, 28 places).
std::optional<core::Decimal> decimal_from_number_text(std::string_view literal);

// Plain decimal text (optional sign, digits, an optional point and digits); nullopt otherwise.
std::optional<core::Decimal> decimal_from_plain_text(std::string_view text);

// A JSON Pointer step: "~" as "~0", "/" as "~1".
std::string pointer_step(std::string_view key);

// An amount under `key` of an object found at `pointer` ("" for the top level): a JSON string of
// plain decimal text, or a JSON number read from its literal; nullopt for anything else, for
// text that does not read and for a number beyond the decimal type.
std::optional<core::Decimal> amount_at(const core::Json& object, const std::string& pointer, std::string_view key,
                                       const NumberTexts& numbers);

}  // namespace integrations::exact
