// The handlers of the two areas, one file each, gathered by routes.cpp.
#pragma once

#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"

namespace companies {

core::Result<http::Response> list_companies(const http::AppState& state, http::Request& request);
core::Result<http::Response> get_company(const http::AppState& state, http::Request& request);
core::Result<http::Response> create_company(const http::AppState& state, http::Request& request);
core::Result<http::Response> update_company(const http::AppState& state, http::Request& request);
core::Result<http::Response> purge_company(const http::AppState& state, http::Request& request);
core::Result<http::Response> download_database(const http::AppState& state, http::Request& request);
core::Result<http::Response> download_sql_dump(const http::AppState& state, http::Request& request);
core::Result<http::Response> accountant_dashboard(const http::AppState& state, http::Request& request);
core::Result<http::Response> set_workflow_status(const http::AppState& state, http::Request& request);
core::Result<http::Response> send_monthly_pl(const http::AppState& state, http::Request& request);
core::Result<http::Response> send_weekly_summary(const http::AppState& state, http::Request& request);

}  // namespace companies
