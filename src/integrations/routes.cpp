#include "integrations/routes.hpp"

#include "integrations/handlers.hpp"

namespace integrations {

using http::Request;

http::Router integrations_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  router.get("/", [state](Request& r) { return get_integrations(*state, r); });
  router.post("/", [state](Request& r) { return post_integration(*state, r); });
  router.get("/providers", [state](Request& r) { return get_integration_providers(*state, r); });
  router.get("/catalog", [state](Request& r) { return get_integration_catalog(*state, r); });
  router.get("/get", [state](Request& r) { return get_integration(*state, r); });
  router.post("/update", [state](Request& r) { return post_integration_update(*state, r); });
  router.post("/delete", [state](Request& r) { return post_integration_delete(*state, r); });
  router.post("/test", [state](Request& r) { return post_integration_test(*state, r); });
  router.post("/sync", [state](Request& r) { return post_integration_sync(*state, r); });
  router.post("/match-payouts", [state](Request& r) { return post_integration_match_payouts(*state, r); });
  router.get("/runs", [state](Request& r) { return get_integration_runs(*state, r); });
  router.get("/psd2/callback", [state](Request& r) { return get_psd2_callback(*state, r); });
  router.post("/psd2/start-consent", [state](Request& r) { return post_psd2_start_consent(*state, r); });
  return router;
}

http::Router integration_drafts_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  router.get("/", [state](Request& r) { return get_integration_drafts(*state, r); });
  router.get("/count", [state](Request& r) { return get_integration_drafts_count(*state, r); });
  router.get("/get", [state](Request& r) { return get_integration_draft(*state, r); });
  router.post("/confirm", [state](Request& r) { return post_integration_draft_confirm(*state, r); });
  router.post("/reject", [state](Request& r) { return post_integration_draft_reject(*state, r); });
  router.post("/update", [state](Request& r) { return post_integration_draft_update(*state, r); });
  return router;
}

}  // namespace integrations
