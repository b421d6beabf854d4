/*
 * Builds one router by letting the user, API-key and invitation areas each add their routes with
 * the shared state.
 */
#include "access/routes.hpp"

#include "access/accounts.hpp"

namespace access_control {

http::Router accounts_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  add_user_routes(router, state);
  add_api_key_routes(router, state);
  add_invitation_routes(router, state);
  return router;
}

}  // namespace access_control
