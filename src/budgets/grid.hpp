// The handlers of the budget grid: read, set one cell, set or clear many, delete, copy a year.
#pragma once

#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"

namespace budgets {

core::Result<http::Response> get_budgets(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_budget(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_budgets_bulk(const http::AppState& state, http::Request& request);
core::Result<http::Response> delete_budget(const http::AppState& state, http::Request& request);
core::Result<http::Response> post_budgets_copy_from(const http::AppState& state, http::Request& request);

}  // namespace budgets
