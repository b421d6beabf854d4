/*
 * Binds the paths of the four exchange areas to their handlers and states the right that each path
 * asks for. Each lambda holds its own copy of the shared pointer, so the state outlives the call
 * that built the router, and hands the handler a plain reference. The CSV routes are added by
 * helpers that receive the same router and state.
 */
#include "exchange/routes.hpp"

#include "exchange/handlers.hpp"

namespace exchange {

using http::Request;

http::Router exports_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  // Downloads are reads, open to every user of the company; mailing the books takes report.export.
  router.get("/accountant", signed_in(), http::LargeReply{},
             [state](Request& request) { return get_accountant_export(*state, request); });
  // The handler takes the company from the decoded body and admits it itself, before it reads any
  // setting.
  router.post("/accountant/email", key("report.export").body_only(),
              [state](Request& request) { return post_accountant_email(*state, request); });
  router.get("/full", signed_in(), http::LargeReply{},
             [state](Request& request) { return get_full_export(*state, request); });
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
  router.get("/", http::rights::signed_in(), [state](Request& request) { return get_ubl_invoice(*state, request); });
  router.get("/preview", http::rights::signed_in(),
             [state](Request& request) { return get_ubl_preview(*state, request); });
  return router;
}

http::Router peppol_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  router.post("/upload", http::rights::key("mailbox.read").session_only(),
              [state](Request& request) { return post_peppol_upload(*state, request); });
  return router;
}

}  // namespace exchange
