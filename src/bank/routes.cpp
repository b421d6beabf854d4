#include "bank/routes.hpp"

#include "bank/handlers.hpp"

namespace bank {

using http::Request;

http::Router bank_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  router.post("/parse", [state](Request& r) { return post_parse(*state, r); });
  router.post("/book", [state](Request& r) { return post_book(*state, r); });
  router.get("/profiles", [state](Request& r) { return get_profiles(*state, r); });
  router.post("/profiles", [state](Request& r) { return post_profile(*state, r); });
  router.del("/profiles/delete", [state](Request& r) { return delete_profile(*state, r); });
  router.get("/open-items", [state](Request& r) { return get_open_items(*state, r); });
  router.get("/open-items/summary", [state](Request& r) { return get_open_items_summary(*state, r); });
  router.get("/staging", [state](Request& r) { return get_staging(*state, r); });
  router.get("/staging/count", [state](Request& r) { return get_staging_count(*state, r); });
  router.post("/staging/dismiss", [state](Request& r) { return post_staging_dismiss(*state, r); });
  return router;
}

http::Router bank_rule_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  router.get("/", [state](Request& r) { return get_rules(*state, r); });
  router.post("/", [state](Request& r) { return post_rule(*state, r); });
  router.put("/:id", [state](Request& r) { return put_rule(*state, r); });
  router.del("/:id", [state](Request& r) { return delete_rule(*state, r); });
  router.post("/:id/toggle", [state](Request& r) { return post_rule_toggle(*state, r); });
  return router;
}

std::size_t body_size_max_for(const http::Request& head, std::size_t otherwise) {
  if (head.method == http::Method::Post && head.path == "/api/v1/bank/parse") return kUploadBodyMaxBytes;
  return otherwise;
}

}  // namespace bank
