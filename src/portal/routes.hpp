// The collaboration between an accounting firm and its clients: the client portal
// (/api/v1/client), questions per booking (/api/v1/transactions/:id/questions and
// /api/v1/questions/threads), the accountant's workbench (/api/v1/workbench) and time records
// (/api/v1/time-entries).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace portal {

// GET "/", POST "/", GET "/summary", DELETE "/:id".
http::Router time_entries_router(std::shared_ptr<const http::AppState> state);

// Mounts the four areas at their full paths.
void mount_routes(http::Router& routes, const std::shared_ptr<const http::AppState>& state);

}  // namespace portal
