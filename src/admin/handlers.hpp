// The handlers of the settings router, by file. Private to the module.
#pragma once

#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"

namespace admin {

using Handler = core::Result<http::Response> (*)(const http::AppState&, http::Request&);

// settings_routes.cpp
core::Result<http::Response> list_settings(const http::AppState& state, http::Request& request);
core::Result<http::Response> read_setting(const http::AppState& state, http::Request& request);
core::Result<http::Response> save_setting(const http::AppState& state, http::Request& request);
core::Result<http::Response> get_country_profile(const http::AppState& state, http::Request& request);

// backup_routes.cpp
core::Result<http::Response> backup_now(const http::AppState& state, http::Request& request);
core::Result<http::Response> list_backups(const http::AppState& state, http::Request& request);
core::Result<http::Response> download_backup(const http::AppState& state, http::Request& request);
core::Result<http::Response> delete_backup(const http::AppState& state, http::Request& request);

// restore_routes.cpp
core::Result<http::Response> restore_backup_upload(const http::AppState& state, http::Request& request);
core::Result<http::Response> restore_backup_from_list(const http::AppState& state, http::Request& request);
core::Result<http::Response> preview_backup(const http::AppState& state, http::Request& request);
core::Result<http::Response> restore_backup_as_scenario(const http::AppState& state, http::Request& request);

// system_routes.cpp
core::Result<http::Response> restart_app(const http::AppState& state, http::Request& request);
core::Result<http::Response> send_test_email(const http::AppState& state, http::Request& request);
core::Result<http::Response> get_version(const http::AppState& state, http::Request& request);
core::Result<http::Response> version_check(const http::AppState& state, http::Request& request);
core::Result<http::Response> monitor_status(const http::AppState& state, http::Request& request);

}  // namespace admin
