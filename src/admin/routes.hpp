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

// The largest request body the server accepts for a path: the backup upload may carry a whole
// database; every other path gets `fallback`.
std::size_t body_size_max_for_path(std::string_view path, std::size_t fallback);

// Where the server writes a request's body instead of memory: the restore upload (up to a GiB)
// goes to a private file in the database's folder; everything else (and an in-memory database)
// stays in memory.
std::optional<std::string> body_spool_folder_for(const storage::Pool& pool, const http::Request& head);
// That folder for the database at `url`; nullopt for an in-memory database.
std::optional<std::string> upload_spool_folder(const storage::DatabaseUrl& url);

}  // namespace admin
