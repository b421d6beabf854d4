// The read-only report routes under /api/v1/reports.
#pragma once

#include <memory>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace reports {

http::Router report_router(std::shared_ptr<const http::AppState> state);

// The dashboard's areas: /api/v1/anomalies (GET "/", POST "/dismiss"), /api/v1/action-items,
// /api/v1/search and /api/v1/recap (GET "/", GET "/changes", POST "/seen").
http::Router anomaly_router(std::shared_ptr<const http::AppState> state);
http::Router action_items_router(std::shared_ptr<const http::AppState> state);
http::Router search_router(std::shared_ptr<const http::AppState> state);
http::Router recap_router(std::shared_ptr<const http::AppState> state);

}  // namespace reports
