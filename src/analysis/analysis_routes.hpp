// The analysis area (/api/v1/analysis): a company's own dimensions (cost centre, project, ...),
// their values, and the tags that put one value per dimension on a booking line.
#pragma once

#include <memory>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace analysis {

// The fourteen routes: dimensions, values, line tags and value usage.
http::Router analysis_router(std::shared_ptr<const http::AppState> state);

}  // namespace analysis
