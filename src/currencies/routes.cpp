#include "currencies/routes.hpp"

#include "currencies/handlers.hpp"

namespace currencies {

using http::Request;

http::Router currency_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  router.get("/rates", [state](Request& r) { return get_currency_rates(*state, r); });
  router.post("/rates", [state](Request& r) { return post_currency_rate(*state, r); });
  router.get("/convert", [state](Request& r) { return get_currency_convert(*state, r); });
  router.post("/fetch", [state](Request& r) { return post_currency_fetch(*state, r); });
  router.get("/providers", [state](Request& r) { return get_currency_providers(*state, r); });
  router.get("/currencies", [state](Request& r) { return get_currencies(*state, r); });
  router.post("/currencies", [state](Request& r) { return post_currency(*state, r); });
  router.del("/currencies/delete", [state](Request& r) { return delete_currency(*state, r); });
  router.post("/currencies/sync", [state](Request& r) { return post_currencies_sync(*state, r); });
  router.post("/currencies/toggle", [state](Request& r) { return post_currency_toggle(*state, r); });
  router.get("/revalue/preview", [state](Request& r) { return get_revalue_preview(*state, r); });
  router.post("/revalue/apply", [state](Request& r) { return post_revalue_apply(*state, r); });
  return router;
}

}  // namespace currencies
