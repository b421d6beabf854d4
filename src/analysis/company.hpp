// The company a write of the analysis and custom-report areas acts on.
#pragma once

#include <optional>
#include <string>

#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"

namespace analysis {

// The body's company when it names one, else the query's, after the caller's access to that
// company is checked (a refusal is the frame's 403).
core::Result<std::string> acted_on_company(const http::AppState& state, const http::Request& request,
                                           const std::optional<std::string>& body_company);

}  // namespace analysis
