#include "core/currency_code.hpp"

#include <fmt/format.h>

namespace core {

std::optional<std::string> currency_code(std::string_view text) {
  if (text.size() != 3) return std::nullopt;
  std::string code(text);
  for (char& c : code) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  return code;
}

Result<std::string> require_currency_code(std::string_view text, std::string_view field) {
  if (auto code = currency_code(text)) return *code;
  return fail(DomainError::validation(fmt::format("error.validation|field={}&reason=not_a_currency_code", field)));
}

bool is_usable_rate(const Decimal& rate) { return rate.is_positive(); }

Result<void> require_usable_rate(const Decimal& rate, std::string_view field) {
  if (is_usable_rate(rate)) return {};
  return fail(DomainError::validation(fmt::format("error.validation|field={}&reason=not_positive", field)));
}

}  // namespace core
