// The demonstration area (/api/v1/demo): fills a company with small, fixed example books.
#pragma once

#include <memory>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace demo {

// POST "/seed".
http::Router demo_router(std::shared_ptr<const http::AppState> state);

}  // namespace demo
