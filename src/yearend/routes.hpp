// The year-end area (/api/v1/yearend): closing a fiscal year, which years are closed, and the
// checklist that prepares a close.
#pragma once

#include <memory>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace yearend {

// POST "/:year/close", GET "/status", GET "/:year/checklist", PUT "/:year/checklist/:step_key".
http::Router yearend_router(std::shared_ptr<const http::AppState> state);

}  // namespace yearend
