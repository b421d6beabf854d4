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
  using namespace http::rights;
  // The caller's own account acts on the caller's session, which an API key does not have.
  const http::Rights own = signed_in().no_company().session_only(http::NoSessionAnswer::InvalidSession);
  router.post("/login", open(), bind(login));
  // A key finds no session to end: the handler answers it as it answers a session already gone.
  router.post("/logout", signed_in().no_company(), bind(logout));
  router.get("/me", own, bind(get_me));
  // The same answer as /me, under the name clients use to test a stored session.
  router.get("/check", own, bind(get_me));
  router.get("/mode", open(), bind(get_auth_mode));
  router.post("/auto-login", open(), bind(auto_login));
  router.get("/needs-setup", open(), bind(needs_setup));
  router.post("/setup", open(), bind(setup_first_admin));
  router.put("/change-own-password", own, bind(change_own_password));
  router.put("/change-own-locale", own, bind(change_own_locale));
  router.post("/forgot-password", open(), bind(forgot_password));
  router.post("/reset-password-token", open(), bind(reset_password_with_token));
  router.post("/totp/setup", own, bind(totp_setup));
  router.post("/totp/verify", own, bind(totp_verify));
  router.post("/totp/disable", own, bind(totp_disable));
  router.post("/totp/login", open(), bind(totp_login));
  return router;
}

}  // namespace auth
