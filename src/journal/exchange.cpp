#include "journal/exchange.hpp"

#include <fmt/format.h>

#include "core/currency_code.hpp"
#include "domain/journal_service.hpp"
#include "storage/settings.hpp"

namespace journal {

namespace {

using core::Decimal;
using core::DomainError;
using core::Result;

constexpr std::uint32_t kInverseRateDecimals = 8;
constexpr std::uint32_t kBaseAmountDecimals = 2;

// The rate text of the latest row of the pair on or before the date.
Result<std::optional<std::string>> latest_rate(storage::Connection& c, std::string_view from, std::string_view to,
                                               const std::string& date) {
  return c.query_text(
      "SELECT rate FROM exchange_rates WHERE from_currency = ?1 AND to_currency = ?2 AND date <= ?3 "
      "ORDER BY date DESC LIMIT 1",
      from, to, date);
}

DomainError rate_not_found(std::string_view currency, const std::string& date) {
  return DomainError::validation(fmt::format("error.currency.rate_not_found|currency={}&date={}", currency, date));
}

DomainError conversion_out_of_range(std::string_view currency) {
  return DomainError::validation(fmt::format("error.currency.out_of_range|currency={}", currency));
}

// The rate that converts one unit of `currency` into the base currency, from the table.
Result<Decimal> stored_rate(storage::Pool& pool, std::string_view currency, std::string_view base,
                            const std::string& date) {
  auto [direct, reverse] = TRY(pool.with_connection(
      [&](storage::Connection& c) -> Result<std::pair<std::optional<std::string>, std::optional<std::string>>> {
        auto direct_text = TRY(latest_rate(c, currency, base, date));
        if (direct_text) return std::pair{std::move(direct_text), std::optional<std::string>{}};
        return std::pair{std::optional<std::string>{}, TRY(latest_rate(c, base, currency, date))};
      }));
  if (direct) {
    // A stored rate of zero or below (written before rates were checked) is no rate either.
    auto rate = Decimal::parse(*direct);
    if (!rate || !core::is_usable_rate(*rate)) return core::fail(rate_not_found(currency, date));
    return *rate;
  }
  if (!reverse) return core::fail(rate_not_found(currency, date));
  // A reverse rate that is unreadable, zero or below cannot be inverted; it converts one to one.
  auto reverse_rate = Decimal::parse(*reverse);
  if (!reverse_rate || !core::is_usable_rate(*reverse_rate)) return Decimal::from_int(1);
  auto inverse = Decimal::from_int(1).checked_div(*reverse_rate);
  if (!inverse) return core::fail(conversion_out_of_range(currency));
  return inverse->round_dp(kInverseRateDecimals);
}

}  // namespace

Result<void> resolve_exchange_rate(storage::Pool& pool, storage::Transaction& transaction) {
  // What the booking was sent with is checked before anything is read or dropped: a rate of 0 is
  // refused also on a booking in the base currency, which would lose it.
  TRY(domain::validate_currency(transaction));
  if (transaction.currency && !transaction.currency->empty()) {
    transaction.currency = core::currency_code(*transaction.currency);
  }
  // A booking without a currency is in the base currency whatever that is: nothing to read.
  const bool in_base = !transaction.currency || transaction.currency->empty();
  const std::string base =
      in_base ? std::string() : storage::get_setting(pool, "default", "base_currency", "EUR");
  if (in_base || *transaction.currency == base) {
    transaction.currency.reset();
    transaction.exchange_rate.reset();
    for (auto& line : transaction.lines) line.base_amount.reset();
    return {};
  }
  const std::string& currency = *transaction.currency;
  Decimal rate = transaction.exchange_rate
                     ? *transaction.exchange_rate
                     : TRY(stored_rate(pool, currency, base, transaction.date.to_string()));
  // Work on copies so that a refused booking is handed back as it came.
  std::vector<std::optional<Decimal>> base_amounts;
  base_amounts.reserve(transaction.lines.size());
  for (const auto& line : transaction.lines) {
    if (line.base_amount) {
      base_amounts.push_back(line.base_amount);
      continue;
    }
    auto converted = line.amount.checked_mul(rate);
    if (!converted) return core::fail(conversion_out_of_range(currency));
    base_amounts.push_back(converted->round_dp(kBaseAmountDecimals));
  }
  transaction.exchange_rate = rate;
  for (std::size_t i = 0; i < transaction.lines.size(); ++i) transaction.lines[i].base_amount = base_amounts[i];
  return {};
}

}  // namespace journal
