// The parts of the accounts router (routes.hpp), one file each.
#pragma once

#include <memory>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace access_control {

void add_user_routes(http::Router& router, const std::shared_ptr<const http::AppState>& state);
void add_api_key_routes(http::Router& router, const std::shared_ptr<const http::AppState>& state);
void add_invitation_routes(http::Router& router, const std::shared_ptr<const http::AppState>& state);

}  // namespace access_control
