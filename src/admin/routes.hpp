// The installation's own upkeep: settings, country profiles, backups and restores, restart,
// test mail, version and update check (nested at /api/v1/settings), and the system monitor
// (nested at /api/v1/monitor).
#pragma once

#include <memory>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace admin {

http::Router settings_router(std::shared_ptr<const http::AppState> state);
http::Router monitor_router(std::shared_ptr<const http::AppState> state);

// The largest request body the server accepts for a path: the backup upload may carry a whole
// database; every other path gets `fallback`.
std::size_t body_size_max_for_path(std::string_view path, std::size_t fallback);

}  // namespace admin
