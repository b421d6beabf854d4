// The read-only report routes under /api/v1/reports.
#pragma once

#include <memory>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace reports {

http::Router report_router(std::shared_ptr<const http::AppState> state);

}  // namespace reports
