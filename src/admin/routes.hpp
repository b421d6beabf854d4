// The installation's own upkeep: settings, country profiles, backups and restores, restart,
// test mail, version and update check (nested at /api/v1/settings), and the system monitor
// (nested at /api/v1/monitor).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "http/app_state.hpp"
#include "http/router.hpp"
#include "storage/db.hpp"

namespace admin {

http::Router settings_router(std::shared_ptr<const http::AppState> state);
http::Router monitor_router(std::shared_ptr<const http::AppState> state);

}  // namespace admin
