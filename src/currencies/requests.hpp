// The request records of the currency area: rate and currency bodies, and the queries of the
// rate list, the conversion, the rate fetch and the revaluation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "decode/record.hpp"

namespace currencies {

struct RatesQuery {
  std::optional<std::string> from;
};
constexpr auto describe(decode::Tag<RatesQuery>) {
  using R = RatesQuery;
  return decode::record<R>("RatesQuery", decode::optional("from", &R::from));
}

struct SaveRateBody {
  std::string from_currency;
  std::optional<std::string> to_currency;
  std::string rate;
  std::string date;
};
constexpr auto describe(decode::Tag<SaveRateBody>) {
  using R = SaveRateBody;
  return decode::record<R>("SaveRateBody", decode::required("from_currency", &R::from_currency),
                           decode::optional("to_currency", &R::to_currency), decode::required("rate", &R::rate),
                           decode::required("date", &R::date));
}

struct ConvertQuery {
  std::string amount;
  std::string from;
  std::optional<std::string> to;
  std::optional<std::string> date;
};
constexpr auto describe(decode::Tag<ConvertQuery>) {
  using R = ConvertQuery;
  return decode::record<R>("ConvertQuery", decode::required("amount", &R::amount), decode::required("from", &R::from),
                           decode::optional("to", &R::to), decode::optional("date", &R::date));
}

struct FetchRatesQuery {
  std::optional<std::string> provider;
  std::optional<std::string> base;
  std::optional<std::string> date;
  std::optional<std::string> currencies;
};
constexpr auto describe(decode::Tag<FetchRatesQuery>) {
  using R = FetchRatesQuery;
  return decode::record<R>("FetchRatesQuery", decode::optional("provider", &R::provider),
                           decode::optional("base", &R::base), decode::optional("date", &R::date),
                           decode::optional("currencies", &R::currencies));
}

struct RevalueQuery {
  std::optional<std::string> company_id;
  std::int32_t year = 0;
  std::uint8_t period = 0;
  std::optional<std::string> as_of;
};
constexpr auto describe(decode::Tag<RevalueQuery>) {
  using R = RevalueQuery;
  return decode::record<R>("RevalueQuery", decode::optional("company_id", &R::company_id),
                           decode::required("year", &R::year), decode::required("period", &R::period),
                           decode::optional("as_of", &R::as_of));
}

struct SaveCurrencyBody {
  std::string code;
  std::string name;
  std::optional<std::string> symbol;
  std::optional<std::int32_t> decimals;
  std::optional<bool> active;
};
constexpr auto describe(decode::Tag<SaveCurrencyBody>) {
  using R = SaveCurrencyBody;
  return decode::record<R>("SaveCurrencyBody", decode::required("code", &R::code), decode::required("name", &R::name),
                           decode::defaulted("symbol", &R::symbol), decode::defaulted("decimals", &R::decimals),
                           decode::defaulted("active", &R::active));
}

struct ToggleCurrencyBody {
  std::string code;
  bool active = false;
};
constexpr auto describe(decode::Tag<ToggleCurrencyBody>) {
  using R = ToggleCurrencyBody;
  return decode::record<R>("ToggleCurrencyBody", decode::required("code", &R::code),
                           decode::required("active", &R::active));
}

struct CurrencyCodeQuery {
  std::optional<std::string> code;
};
constexpr auto describe(decode::Tag<CurrencyCodeQuery>) {
  using R = CurrencyCodeQuery;
  return decode::record<R>("CurrencyCodeQuery", decode::optional("code", &R::code));
}

}  // namespace currencies
