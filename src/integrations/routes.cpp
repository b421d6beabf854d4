/*
 * Builds the two routers of the integrations area by binding each path to a handler and to the
 * rights a caller needs. Reading asks for a signed-in user, while changing something asks for a
 * permission key limited to sessions; the PSD2 callback is the one open route. A request passes
 * from its route through a small lambda to the handler, which gets the shared application state by
 * reference.
 */
#include "integrations/routes.hpp"

#include "integrations/handlers.hpp"

namespace integrations {

using http::Request;

// Each lambda captures its own copy of the shared_ptr, so the state lives at least as long as the
// handlers that dereference it, even after the caller has dropped its pointer.
http::Router integrations_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  // Declared const, so from_body() and body_only() below yield variants and leave this value as it
  // is for the other routes. A change here reaches every manage route.
  const http::Rights manage = key("integration.manage").session_only();
  router.get("/", signed_in(), [state](Request& r) { return get_integrations(*state, r); });
  router.post("/", manage.from_body(), [state](Request& r) { return post_integration(*state, r); });
  // The catalogue and the providers are the program's, the same for every company.
  router.get("/providers", signed_in().no_company(),
             [state](Request& r) { return get_integration_providers(*state, r); });
  router.get("/catalog", signed_in().no_company(), [state](Request& r) { return get_integration_catalog(*state, r); });
  router.get("/get", signed_in(), [state](Request& r) { return get_integration(*state, r); });
  router.post("/update", manage, [state](Request& r) { return post_integration_update(*state, r); });
  router.post("/delete", manage, [state](Request& r) { return post_integration_delete(*state, r); });
  router.post("/test", manage, [state](Request& r) { return post_integration_test(*state, r); });
  // Needs manage and not just a signed-in user, because a sync writes run rows, moves the cursor
  // and may confirm drafts.
  router.post("/sync", manage, [state](Request& r) { return post_integration_sync(*state, r); });
  router.post("/match-payouts", manage, [state](Request& r) { return post_integration_match_payouts(*state, r); });
  router.get("/runs", signed_in(), [state](Request& r) { return get_integration_runs(*state, r); });
  // The bank sends its consent answer to this address without any session of ours.
  router.get("/psd2/callback", open(), [state](Request& r) { return get_psd2_callback(*state, r); });
  router.post("/psd2/start-consent", manage.body_only(),
              [state](Request& r) { return post_psd2_start_consent(*state, r); });
  return router;
}

http::Router integration_drafts_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  // A key separate from integration.manage: reviewing drafts and configuring integrations can be
  // granted to different people. It covers the three draft routes that change something.
  const http::Rights confirmer = key("integration.confirm").session_only();
  router.get("/", signed_in(), [state](Request& r) { return get_integration_drafts(*state, r); });
  router.get("/count", signed_in(), [state](Request& r) { return get_integration_drafts_count(*state, r); });
  router.get("/get", signed_in(), [state](Request& r) { return get_integration_draft(*state, r); });
  router.post("/confirm", confirmer, [state](Request& r) { return post_integration_draft_confirm(*state, r); });
  router.post("/reject", confirmer, [state](Request& r) { return post_integration_draft_reject(*state, r); });
  router.post("/update", confirmer, [state](Request& r) { return post_integration_draft_update(*state, r); });
  return router;
}

}  // namespace integrations
