// The route table: every API area mounted at its path under /api/v1.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace app {

http::Router build_api_routes(const std::shared_ptr<const http::AppState>& state);

}  // namespace app
