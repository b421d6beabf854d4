// The Frankfurter service (the European Central Bank's daily reference rates): the provider list,
// a day's rates fetched into the shared rate table, and its currency list added as inactive
// currencies.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/currency_code.hpp"
#include "core/outbound.hpp"
#include "core/date.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "currencies/handlers.hpp"
#include "currencies/requests.hpp"
#include "decode/query.hpp"
#include "http/company.hpp"
#include "integrations/http_client.hpp"
#include "storage/settings.hpp"

namespace currencies {

using core::Decimal;
using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

namespace {

constexpr std::string_view kProvider = "frankfurter";
constexpr std::string_view kDefaultBaseUrl = "https://api.frankfurter.dev";
constexpr std::string_view kDefaultCurrencies = "USD,GBP,CHF,SEK,DKK,NOK,PLN,CZK,JPY,CNY";
constexpr std::size_t kReplyBytesMax = 4 * 1024 * 1024;
constexpr std::string_view kRatesFailure = "Could not fetch rates: ";
constexpr std::string_view kCurrenciesFailure = "Could not fetch currencies: ";
// Digits of a stored inverse: 6 decimals, or 6 significant digits for a currency worth far less
// than the base (IDR, say), where 6 decimals would be almost 1 % off.
constexpr std::uint32_t kRateDecimals = 6;
constexpr std::uint32_t kRateSignificantDigits = 6;

bool is_iso_date(std::string_view text) {
  auto date = core::Date::parse(text);
  return date && date->to_string() == text;
}

// The service's address: company default's "exchange_rate_api_url", else the public service.
// Held to the outbound rules of every outside client (https; loopback only for the tests); a
// refusal reads like a failed call of the route that asked.
Result<std::string> service_base(storage::Pool& pool, std::string_view failure_prefix) {
  std::string base = storage::get_setting(pool, "default", "exchange_rate_api_url", kDefaultBaseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto allowed = integrations::check_outbound_url(base);
  if (!allowed) return core::fail(DomainError::import_error(std::string(failure_prefix) + allowed.error().text()));
  return base;
}

Result<integrations::HttpReply> fetch(const std::string& url, std::string_view failure_prefix) {
  auto client = integrations::build_http_client(std::chrono::seconds(10));
  if (!client) return core::fail(DomainError::import_error(std::string(failure_prefix) + client.error().text()));
  auto reply = client->get(url, {});
  if (!reply) return core::fail(DomainError::import_error(std::string(failure_prefix) + reply.error().text()));
  return *reply;
}

// The service quotes units of the currency per unit of the base; the table stores the base per
// unit of the currency. The inverse is exact decimal arithmetic on the quoted number.
std::optional<Decimal> stored_inverse(const Json& value) {
  std::optional<Decimal> quoted;
  if (auto integer = value.as_int64()) {
    quoted = Decimal::from_int(*integer);
  } else if (value.is_number()) {
    quoted = Decimal::from_double(*value.as_double());
  }
  if (!quoted || !quoted->is_positive()) return std::nullopt;
  auto inverse = Decimal::from_int(1).checked_div(*quoted);
  if (!inverse) return std::nullopt;
  // Zeros between the point and the first significant digit.
  const std::string digits = inverse->to_string();
  std::uint32_t places = kRateDecimals;
  if (digits.starts_with("0.")) {
    const auto first = digits.find_first_not_of('0', 2);
    if (first != std::string::npos) {
      places = std::max<std::uint32_t>(places, static_cast<std::uint32_t>(first - 2) + kRateSignificantDigits);
    }
  }
  auto rounded = inverse->rescaled(std::min<std::uint32_t>(places, 28));
  if (!rounded || !rounded->is_positive()) return std::nullopt;
  return rounded;
}

}  // namespace

Result<Response> get_currency_providers(const http::AppState&, Request&) {
  Json provider = Json::object({{"id", std::string(kProvider)},
                                {"name", "ECB via Frankfurter"},
                                {"description", "Daily exchange rates from the European Central Bank. Free, no API key needed."},
                                {"url", "https://frankfurter.dev"},
                                {"requires_key", false}});
  Json list = Json::array();
  list.push(std::move(provider));
  return Response::json(Json::object({{"providers", std::move(list)}}));
}

Result<Response> post_currency_fetch(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<FetchRatesQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string provider = query->provider.value_or(std::string(kProvider));
  if (provider != kProvider) {
    return core::fail(DomainError::validation(fmt::format("Unknown provider: {}. Available: frankfurter", provider)));
  }
  // The base is asked for and stored in upper case, as the bookings and the revaluation look it
  // up; "eur" is EUR.
  const std::string named_base = query->base.value_or("EUR");
  const auto base_code = core::currency_code(named_base);
  const std::string date = query->date.value_or("latest");
  const std::string wanted = query->currencies.value_or(std::string(kDefaultCurrencies));
  if (!base_code) return core::fail(DomainError::validation("Invalid base currency: " + named_base));
  const std::string& base = *base_code;
  if (date != "latest" && !is_iso_date(date)) {
    return core::fail(DomainError::validation("Invalid date: " + date + " (expected latest or YYYY-MM-DD)"));
  }
  std::string symbols;
  for (const auto& code : core::split(wanted, ',')) {
    const auto symbol = core::currency_code(code);
    if (!symbol) return core::fail(DomainError::validation("Invalid currency code: " + std::string(code)));
    if (!symbols.empty()) symbols += ',';
    symbols += *symbol;
  }

  const std::string url = fmt::format("{}/v1/{}?base={}&symbols={}", TRY(service_base(*state.pool, kRatesFailure)),
                                      date == "latest" ? "latest" : date, integrations::url_encode_component(base), symbols);
  const auto reply = TRY(fetch(url, kRatesFailure));
  if (reply.status < 200 || reply.status > 299) {
    return core::fail(DomainError::import_error(fmt::format("Provider returned error {}: {}", core::http_status_or_number(reply.status), url)));
  }
  auto parsed = Json::parse(reply.body, kReplyBytesMax);
  if (!parsed) return core::fail(DomainError::import_error("Invalid JSON: " + parsed.error()));
  const std::string rate_date = (*parsed)["date"].is_string() ? *(*parsed)["date"].as_string() : date;

  std::int64_t saved = 0;
  if (const auto* rates = (*parsed)["rates"].as_object()) {
    TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
      for (const auto& member : *rates) {
        const auto inverse = stored_inverse(member.value);
        const auto code = core::currency_code(member.key);
        if (!inverse || !code) continue;
        TRY(c.execute("INSERT OR REPLACE INTO exchange_rates (from_currency, to_currency, rate, date) "
                      "VALUES (?1, ?2, ?3, ?4)",
                      *code, base, inverse->to_string(), rate_date));
        ++saved;
      }
      return {};
    }));
  }
  return Response::json(Json::object({{"status", "fetched"},
                                      {"provider", provider},
                                      {"source", "European Central Bank (ECB)"},
                                      {"date", rate_date},
                                      {"rates_saved", saved}}));
}

Result<Response> post_currencies_sync(const http::AppState& state, Request&) {
  const std::string url = TRY(service_base(*state.pool, kCurrenciesFailure)) + "/v1/currencies";
  const auto reply = TRY(fetch(url, kCurrenciesFailure));
  if (reply.status < 200 || reply.status > 299) {
    return core::fail(DomainError::import_error(fmt::format("Provider returned error {}: {}", core::http_status_or_number(reply.status), url)));
  }
  auto parsed = Json::parse(reply.body, kReplyBytesMax);
  if (!parsed) return core::fail(DomainError::import_error("Invalid JSON: " + parsed.error()));
  const auto* members = parsed->as_object();
  if (!members) return core::fail(DomainError::import_error("Invalid JSON: expected an object of currency names"));
  for (const auto& member : *members) {
    if (!member.value.is_string()) {
      return core::fail(DomainError::import_error("Invalid JSON: the name of " + member.key + " is not a text"));
    }
  }
  std::int64_t added = 0;
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    for (const auto& member : *members) {
      const auto code = core::currency_code(member.key);
      if (!code) continue;
      added += TRY(c.execute("INSERT OR IGNORE INTO currencies (code, name, symbol, decimals, active) "
                             "VALUES (?1, ?2, ?3, 2, 0)",
                             *code, *member.value.as_string(), *code));
    }
    return {};
  }));
  return Response::json(Json::object(
      {{"status", "synced"}, {"total_available", static_cast<std::int64_t>(members->size())}, {"added", added}}));
}

}  // namespace currencies
