/*
 * Serves a company's stored balance-check result to signed-in users and lets holders of the audit
 * permission run the check at once. Both handlers take the company from the request, call the
 * domain layer on the shared pool and turn its result into JSON. A step that fails returns its
 * error through TRY before a response is built.
 */
#include "integrity/routes.hpp"

#include "core/json.hpp"
#include "domain/integrity.hpp"
#include "http/admit.hpp"
#include "http/rate_limiter.hpp"

namespace integrity {

namespace {

// Running the check writes the company's settings and reads every line: an audit task.
constexpr std::string_view kCheckPermission = "admin.audit";
constexpr std::string_view kCheckScope = "integrity_check_now";

core::Result<http::Response> get_status(const http::AppState& state, http::Request& request) {
  const std::string company = http::target_company(request);
  const auto status = TRY(domain::get_integrity_status(*state.pool, company));
  return http::Response::json(core::Json::object({
      {"company_id", status.company_id},
      {"last_check", status.last_check},
      {"off_amount", status.off_amount},
      {"balanced", status.balanced},
      {"reason", status.reason},
  }));
}

core::Result<http::Response> check_now(const http::AppState& state, http::Request& request) {
  // The route's permission comes first, so a caller without it leaves no hit on the limiter.
  TRY(http::enforce_rate_limit(*state.heavy_op_limiter, *state.pool, request, kCheckScope, "error.rate_limited"));
  const std::string company = http::target_company(request);
  const auto result = TRY(domain::run_integrity_check(*state.pool, company));
  return http::Response::json(core::Json::object({
      {"company_id", company},
      {"off_amount", result.off_amount.to_string()},
      {"balanced", result.balanced()},
      {"reason", result.reason()},
  }));
}

}  // namespace

// Each handler's lambda holds its own copy of the shared_ptr, so the state stays alive for as long
// as the handler does.
http::Router integrity_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  router.get("/status", signed_in(), [state](http::Request& request) { return get_status(*state, request); });
  router.post("/check-now", global(kCheckPermission),
              [state](http::Request& request) { return check_now(*state, request); });
  return router;
}

}  // namespace integrity
