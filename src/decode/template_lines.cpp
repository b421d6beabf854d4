#include "decode/template_lines.hpp"

#include <vector>

#include "core/json.hpp"
#include "decode/record.hpp"

namespace decode {

core::Decimal template_liquidity_effect(std::string_view lines_json) {
  auto lines = parse_json<std::vector<core::Json>>(lines_json);
  core::Decimal sum;
  if (!lines) return sum;
  for (const core::Json& line : *lines) {
    const core::Json* account = line.find("account_id");
    const std::string* account_id = account ? account->as_string() : nullptr;
    if (!account_id || !(account_id->starts_with("10") || account_id->starts_with("11"))) continue;

    core::Decimal amount;
    if (const core::Json* amount_value = line.find("amount")) {
      if (const std::string* text = amount_value->as_string()) {
        if (auto parsed = core::Decimal::parse(*text)) amount = *parsed;
      }
    }
    bool debit = true;
    if (const core::Json* side = line.find("debit_credit")) {
      if (const std::string* text = side->as_string()) debit = *text == "Debit";
    }
    // Lines a template keeps are not checked when it is saved. An effect a decimal cannot hold
    // exactly (it would have to be rounded) belongs to a template no booking can be made of: it
    // counts as damaged, whole, rather than as a figure short of one line.
    auto next = debit ? sum.checked_add(amount) : sum.checked_sub(amount);
    if (!next) return core::Decimal();
    sum = *next;
  }
  return sum;
}

}  // namespace decode
