// Who may do what: groups and their permission keys per company, user accounts, API keys and the
// invitations of clients into their company's portal.
#pragma once

#include <memory>

#include "http/app_state.hpp"
#include "http/router.hpp"

namespace access_control {

// The ten group routes, to be nested at /api/v1/groups.
http::Router groups_router(std::shared_ptr<const http::AppState> state);

// The user, API-key and invitation routes, to be nested at /api/v1/auth beside the login area.
http::Router accounts_router(std::shared_ptr<const http::AppState> state);

}  // namespace access_control
