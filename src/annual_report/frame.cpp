#include "annual_report/frame.hpp"

#include <fmt/format.h>

#include "core/decimal.hpp"
#include "core/text.hpp"

namespace annual_report {

core::Result<void> parse_decimal_field(std::string_view value, std::string_view field) {
  // Plain notation only: the money reader also takes "1_000" and ".5", which a stored
  // percentage must not hold, so the shape is checked here before the value is read.
  std::size_t pos = 0;
  if (pos < value.size() && (value[pos] == '-' || value[pos] == '+')) ++pos;
  std::size_t int_digits = 0;
  while (pos < value.size() && value[pos] >= '0' && value[pos] <= '9') ++pos, ++int_digits;
  bool shaped = int_digits > 0;
  if (shaped && pos < value.size() && value[pos] == '.') {
    ++pos;
    std::size_t fraction_digits = 0;
    while (pos < value.size() && value[pos] >= '0' && value[pos] <= '9') ++pos, ++fraction_digits;
    shaped = fraction_digits > 0;
  }
  shaped = shaped && pos == value.size();
  if (!shaped || !core::Decimal::parse_plain(value)) {
    return core::fail(core::DomainError::validation(fmt::format("Invalid decimal for '{}': {}", field, value)));
  }
  return {};
}

bool is_blank_text(std::string_view text) { return core::trim_unicode(text).empty(); }

}  // namespace annual_report
