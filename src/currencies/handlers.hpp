// The handlers of the currency area, registered by currency_router.
#pragma once

#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"

namespace currencies {

core::Result<http::Response> get_currency_rates(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_currency_rate(const http::AppState& state, http::Request& request);
core::Result<http::Response> get_currency_convert(const http::AppState& state, http::Request& request);
core::Result<http::Response> get_currencies(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_currency(const http::AppState& state, http::Request& request);
core::Result<http::Response> delete_currency(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_currency_toggle(const http::AppState& state, http::Request& request);
core::Result<http::Response> get_currency_providers(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_currency_fetch(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_currencies_sync(const http::AppState& state, http::Request& request);
core::Result<http::Response> get_revalue_preview(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_revalue_apply(const http::AppState& state, http::Request& request);

}  // namespace currencies
