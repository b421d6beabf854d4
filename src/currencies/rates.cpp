#include "currencies/rates.hpp"

#include "core/currency_code.hpp"

namespace currencies {

using core::Decimal;
using core::Result;

std::optional<Decimal> usable_rate(std::string_view text) {
  auto rate = Decimal::parse_plain(text);
  if (!rate || !core::is_usable_rate(*rate)) return std::nullopt;
  return *rate;
}

Result<std::optional<Decimal>> find_rate(storage::Connection& c, std::string_view from, std::string_view to,
                                         std::string_view date) {
  auto rate = TRY(c.query_text(
      "SELECT rate FROM exchange_rates WHERE from_currency = ?1 AND to_currency = ?2 AND date <= ?3 "
      "ORDER BY date DESC LIMIT 1",
      from, to, date));
  if (!rate) return std::optional<Decimal>();
  return usable_rate(*rate);
}

Result<Decimal> inverse_rate(const Decimal& rate, std::uint32_t places) {
  const Decimal quotient = TRY(Decimal::from_int(1).div(rate));
  auto rounded = quotient.rescaled(places);
  if (!rounded) return core::fail(core::DomainError::internal("decimal overflow in an inverse rate"));
  return *rounded;
}

}  // namespace currencies
