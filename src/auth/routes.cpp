#include "auth/routes.hpp"

#include "auth/handlers.hpp"

namespace auth {

http::Router auth_router(std::shared_ptr<const http::AppState> state) {
  using Fn = core::Result<http::Response> (*)(const http::AppState&, http::Request&);
  auto bind = [&state](Fn handler) {
    return [state, handler](http::Request& request) { return handler(*state, request); };
  };
  prepare_login();
  http::Router router;
  router.post("/login", bind(login));
  router.post("/logout", bind(logout));
  router.get("/me", bind(get_me));
  // The same answer as /me, under the name clients use to test a stored session.
  router.get("/check", bind(get_me));
  router.get("/mode", bind(get_auth_mode));
  router.post("/auto-login", bind(auto_login));
  router.get("/needs-setup", bind(needs_setup));
  router.post("/setup", bind(setup_first_admin));
  router.put("/change-own-password", bind(change_own_password));
  router.put("/change-own-locale", bind(change_own_locale));
  router.post("/forgot-password", bind(forgot_password));
  router.post("/reset-password-token", bind(reset_password_with_token));
  router.post("/totp/setup", bind(totp_setup));
  router.post("/totp/verify", bind(totp_verify));
  router.post("/totp/disable", bind(totp_disable));
  router.post("/totp/login", bind(totp_login));
  return router;
}

}  // namespace auth
