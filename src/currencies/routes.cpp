#include "currencies/routes.hpp"

#include "currencies/handlers.hpp"

namespace currencies {

using http::Request;

http::Router currency_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  // Rates and currencies are read by every company's books: only the firm's own bookkeepers
  // (ledger.manage in company default) change them, never a client company's users.
  const http::Rights shared = global("ledger.manage").no_company();
  const http::Rights reader = signed_in().no_company();
  router.get("/rates", reader, [state](Request& r) { return get_currency_rates(*state, r); });
  router.post("/rates", shared, [state](Request& r) { return post_currency_rate(*state, r); });
  router.get("/convert", reader, [state](Request& r) { return get_currency_convert(*state, r); });
  router.post("/fetch", shared, [state](Request& r) { return post_currency_fetch(*state, r); });
  router.get("/providers", reader, [state](Request& r) { return get_currency_providers(*state, r); });
  router.get("/currencies", reader, [state](Request& r) { return get_currencies(*state, r); });
  router.post("/currencies", shared, [state](Request& r) { return post_currency(*state, r); });
  router.del("/currencies/delete", shared, [state](Request& r) { return delete_currency(*state, r); });
  router.post("/currencies/sync", shared, [state](Request& r) { return post_currencies_sync(*state, r); });
  router.post("/currencies/toggle", shared, [state](Request& r) { return post_currency_toggle(*state, r); });
  router.get("/revalue/preview", signed_in(), [state](Request& r) { return get_revalue_preview(*state, r); });
  router.post("/revalue/apply", key("booking.create"), [state](Request& r) { return post_revalue_apply(*state, r); });
  return router;
}

}  // namespace currencies
