#include "exchange/routes.hpp"

#include "exchange/handlers.hpp"

namespace exchange {

using http::Request;

http::Router exports_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  router.get("/accountant", [state](Request& request) { return get_accountant_export(*state, request); });
  router.post("/accountant/email", [state](Request& request) { return post_accountant_email(*state, request); });
  router.get("/full", [state](Request& request) { return get_full_export(*state, request); });
  add_csv_export_routes(router, state);
  return router;
}

http::Router imports_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  add_csv_import_routes(router, state);
  return router;
}

http::Router ubl_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  router.get("/", [state](Request& request) { return get_ubl_invoice(*state, request); });
  router.get("/preview", [state](Request& request) { return get_ubl_preview(*state, request); });
  return router;
}

http::Router peppol_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  router.post("/upload", [state](Request& request) { return post_peppol_upload(*state, request); });
  return router;
}

}  // namespace exchange
