// How the files of the VAT areas add their routes to the routers of vat/routes.hpp.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace vat {

void add_code_routes(http::Router& router, const std::shared_ptr<const http::AppState>& state);
void add_return_routes(http::Router& router, const std::shared_ptr<const http::AppState>& state);
void add_icp_routes(http::Router& router, const std::shared_ptr<const http::AppState>& state);

}  // namespace vat
