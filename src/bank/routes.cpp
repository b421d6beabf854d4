/*
 * Builds two route tables, one for statements, staging, open items and profiles, the other for
 * match rules. Each entry joins a path and the rights it asks to a lambda that hands the request
 * to its handler. The lambdas hold copies of the shared pointer, so the state lives as long as the
 * routes do. Reading asks for a signed-in user; each route that changes or uploads something asks
 * for the `bank.import` key.
 */
#include "bank/routes.hpp"

#include "bank/handlers.hpp"

namespace bank {

using http::Request;

http::Router bank_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  const http::Rights importer = key("bank.import").session_only();
  // The larger body bound, 64 * 1024 * 1024 = 67,108,864 bytes, is given to this route alone.
  router.post("/parse", importer, http::LargeBody{.bytes_max = kUploadBodyMaxBytes, .counted_whatever_size = true},
              http::LargeReply{}, [state](Request& r) { return post_parse(*state, r); });
  router.post("/book", importer.body_only(), [state](Request& r) { return post_book(*state, r); });
  // Profiles belong to the installation: every user reads the same list.
  router.get("/profiles", signed_in().no_company(), [state](Request& r) { return get_profiles(*state, r); });
  router.post("/profiles", importer, [state](Request& r) { return post_profile(*state, r); });
  router.del("/profiles/delete", importer, [state](Request& r) { return delete_profile(*state, r); });
  router.get("/open-items", signed_in(), [state](Request& r) { return get_open_items(*state, r); });
  router.get("/open-items/summary", signed_in(), [state](Request& r) { return get_open_items_summary(*state, r); });
  router.get("/staging", signed_in(), [state](Request& r) { return get_staging(*state, r); });
  router.get("/staging/count", signed_in(), [state](Request& r) { return get_staging_count(*state, r); });
  router.post("/staging/dismiss", importer.body_only(),
              [state](Request& r) { return post_staging_dismiss(*state, r); });
  return router;
}

http::Router bank_rule_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  const http::Rights importer = key("bank.import").session_only();
  router.get("/", signed_in(), [state](Request& r) { return get_rules(*state, r); });
  // The create and replace handlers settle the company from the decoded payload, through
  // http::admit; the delete and toggle handlers take it from http::target_company.
  router.post("/", importer.from_body(), [state](Request& r) { return post_rule(*state, r); });
  router.put("/:id", importer.from_body(), [state](Request& r) { return put_rule(*state, r); });
  router.del("/:id", importer, [state](Request& r) { return delete_rule(*state, r); });
  router.post("/:id/toggle", importer, [state](Request& r) { return post_rule_toggle(*state, r); });
  return router;
}

}  // namespace bank
