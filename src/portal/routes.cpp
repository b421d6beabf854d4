/*
 * Hands one shared application state to four routers and nests each under its prefix; the
 * questions router sits at the bare /api/v1 because its paths begin with both /transactions and
 * /questions.
 */
#include "portal/routes.hpp"

namespace portal {

void mount_routes(http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
  routes.nest("/api/v1/client", client_portal_router(state));
  routes.nest("/api/v1", questions_router(state));
  routes.nest("/api/v1/workbench", workbench_router(state));
  routes.nest("/api/v1/time-entries", time_entries_router(state));
}

}  // namespace portal
