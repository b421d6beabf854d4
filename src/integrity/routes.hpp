// The integrity area: the last stored result of a company's balance check, and a check on
// request. The daily check of every company runs as a background loop of the start-up.
#pragma once

#include <memory>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace integrity {

// GET /status and POST /check-now, to be nested at /api/v1/integrity.
http::Router integrity_router(std::shared_ptr<const http::AppState> state);

}  // namespace integrity
