#include "portal/routes.hpp"

namespace portal {

void mount_routes(http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
  routes.nest("/api/v1/time-entries", time_entries_router(state));
}

}  // namespace portal
