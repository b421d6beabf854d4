// The managed currencies (shared by all companies) and the exchange-rate routes of the currency
// area: list and save rates, convert an amount.
#include "currencies/handlers.hpp"

#include "core/currency_code.hpp"
#include "core/date.hpp"
#include "core/text.hpp"
#include "currencies/rates.hpp"
#include "currencies/requests.hpp"
#include "decode/body.hpp"
#include "core/json.hpp"
#include "decode/query.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "storage/settings.hpp"

namespace currencies {

using core::Decimal;
using core::DomainError;
using core::Json;
using core::Result;
using http::Request;
using http::Response;

Result<Response> get_currency_rates(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<RatesQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  return state.pool->with_connection([&](storage::Connection& c) -> Result<Response> {
    auto rows = TRY(c.prepare(
        "SELECT id, from_currency, to_currency, rate, date FROM exchange_rates WHERE (?1 = 0 OR from_currency = ?2) "
        "ORDER BY date DESC, from_currency LIMIT 100"));
    rows.bind_all(query->from ? 1 : 0, query->from.value_or(""));
    Json items = Json::array();
    while (TRY(rows.step())) {
      items.push(Json::object({{"id", rows.int64_at(0)},
                               {"from_currency", rows.text_at(1)},
                               {"to_currency", rows.text_at(2)},
                               {"rate", rows.text_at(3)},
                               {"date", rows.text_at(4)}}));
    }
    return Response::json(Json::object({{"items", std::move(items)}}));
  });
}

Result<Response> post_currency_rate(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<SaveRateBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  // Both codes as the bookings and the revaluation look them up: three letters, in upper case.
  const std::string from = TRY(core::require_currency_code(body->from_currency, "from_currency"));
  const std::string to = TRY(core::require_currency_code(body->to_currency.value_or("EUR"), "to_currency"));
  if (!usable_rate(body->rate)) {
    return core::fail(DomainError::validation("error.validation|field=rate&reason=not_positive"));
  }
  auto date = core::Date::parse(body->date);
  if (!date || date->to_string() != body->date) {
    return core::fail(DomainError::validation("Invalid date: " + body->date + " (expected YYYY-MM-DD)"));
  }
  TRY(state.pool->write([&](storage::Connection& c) -> Result<void> {
    TRY(c.execute("INSERT OR REPLACE INTO exchange_rates (from_currency, to_currency, rate, date) VALUES (?1, ?2, ?3, ?4)",
                  from, to, body->rate, body->date));
    return {};
  }));
  return Response::json(Json::object({{"status", "saved"}}));
}

Result<Response> get_currency_convert(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<ConvertQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  auto amount = Decimal::parse(query->amount);
  if (!amount) return core::fail(DomainError::validation("Invalid amount: " + amount.error()));
  const std::string to = query->to.value_or("EUR");
  const std::string date = query->date.value_or("9999-12-31");
  if (query->from == to) {
    return Response::json(Json::object({{"amount", amount->to_string()}, {"rate", "1"}, {"converted", amount->to_string()}}));
  }
  return state.pool->with_connection([&](storage::Connection& c) -> Result<Response> {
    if (auto direct = TRY(find_rate(c, query->from, to, date))) {
      const Decimal converted = TRY(amount->mul(*direct));
      return Response::json(Json::object(
          {{"amount", amount->to_string()}, {"rate", direct->to_string()}, {"converted", converted.to_string()}}));
    }
    if (auto reverse = TRY(find_rate(c, to, query->from, date))) {
      const Decimal quotient = TRY(Decimal::from_int(1).div(*reverse));
      const Decimal converted = TRY(amount->mul(quotient));
      auto rate = quotient.rescaled(6);
      auto value = converted.rescaled(6);
      if (!rate || !value) return core::fail(DomainError::internal("decimal overflow in a conversion"));
      return Response::json(
          Json::object({{"amount", amount->to_string()}, {"rate", rate->to_string()}, {"converted", value->to_string()}}));
    }
    return core::fail(DomainError::not_found("Exchange rate", query->from + " -> " + to));
  });
}

Result<Response> get_currencies(const http::AppState& state, Request&) {
  return state.pool->with_connection([&](storage::Connection& c) -> Result<Response> {
    auto rows = TRY(c.prepare("SELECT code, name, symbol, decimals, active FROM currencies ORDER BY code"));
    Json items = Json::array();
    while (TRY(rows.step())) {
      items.push(Json::object({{"code", rows.text_at(0)},
                               {"name", rows.text_at(1)},
                               {"symbol", rows.text_at(2)},
                               {"decimals", rows.int64_at(3)},
                               {"active", rows.int64_at(4) != 0}}));
    }
    return Response::json(Json::object({{"items", std::move(items)}}));
  });
}

Result<Response> post_currency(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<SaveCurrencyBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  const auto named = core::currency_code(core::trim_unicode(body->code));
  if (!named) return core::fail(DomainError::validation("error.currency.invalid_code"));
  const std::string& code = *named;
  TRY(state.pool->write([&](storage::Connection& c) -> Result<void> {
    TRY(c.execute("INSERT OR REPLACE INTO currencies (code, name, symbol, decimals, active) VALUES (?1, ?2, ?3, ?4, ?5)",
                  code, body->name, body->symbol.value_or(""), body->decimals.value_or(2),
                  body->active.value_or(true) ? 1 : 0));
    return {};
  }));
  return Response::json(Json::object({{"status", "saved"}, {"code", code}}));
}

Result<Response> delete_currency(const http::AppState& state, Request& request) {
  auto query = decode::decode_query<CurrencyCodeQuery>(request.query);
  if (!query) return http::rejection_response(query.error());
  const std::string code = query->code.value_or("");
  TRY(state.pool->transaction([&](storage::Connection& c) -> Result<void> {
    // A currency some company keeps its books in stays: its rates and bookings refer to it.
    const bool base_somewhere =
        code == "EUR" || code == storage::get_setting(c, "default", "base_currency", "EUR") ||
        TRY(c.query_int("SELECT 1 FROM settings WHERE key = 'base_currency' AND value = ?1 LIMIT 1", code))
            .has_value();
    if (base_somewhere) return core::fail(DomainError::validation("error.currency.cannot_delete_base"));
    TRY(c.execute("DELETE FROM currencies WHERE code = ?1", code));
    return {};
  }));
  return Response::json(Json::object({{"status", "deleted"}}));
}

Result<Response> post_currency_toggle(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<ToggleCurrencyBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  TRY(state.pool->write([&](storage::Connection& c) -> Result<void> {
    TRY(c.execute("UPDATE currencies SET active = ?1 WHERE code = ?2", body->active ? 1 : 0, body->code));
    return {};
  }));
  return Response::json(Json::object({{"status", "updated"}, {"code", body->code}, {"active", body->active}}));
}

}  // namespace currencies
