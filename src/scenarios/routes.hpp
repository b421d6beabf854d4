// The scenario area (/api/v1/scenarios): what-if copies of a company, created, listed, compared
// with their parent and deleted.
#pragma once

#include <memory>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace scenarios {

// POST "/", GET "/", DELETE "/:id", GET "/:id/compare".
http::Router scenarios_router(std::shared_ptr<const http::AppState> state);

}  // namespace scenarios
