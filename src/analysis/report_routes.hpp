// The custom-report area (/api/v1/custom-reports): saved report definitions of a company, run
// and previewed by the report engine, and the dashboard of pinned reports.
#pragma once

#include <memory>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace analysis {

// GET /list, POST /create, GET /get, POST /update, POST /delete, POST /run, POST /preview,
// GET /dashboard, GET /dashboard-data.
http::Router custom_report_router(std::shared_ptr<const http::AppState> state);

}  // namespace analysis
