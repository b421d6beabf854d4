#include "integrity/routes.hpp"

#include "core/json.hpp"
#include "domain/integrity.hpp"
#include "http/access.hpp"
#include "http/global_permission.hpp"
#include "http/permissions.hpp"
#include "http/rate_limiter.hpp"

namespace integrity {

namespace {

// Whether a company's books balance tells an outsider something about the company, so reading
// the status takes the same right as reading its reports.
constexpr std::string_view kStatusPermission = "report.view";
// Running the check writes the company's settings and reads every line: an audit task.
constexpr std::string_view kCheckPermission = "admin.audit";
constexpr std::string_view kCheckScope = "integrity_check_now";

// Readers of a company's reports may see its status; so may the installation's auditors (the
// audit key in company "default"), who run the check for every company and hold no group in most.
core::Result<void> require_status_reader(const http::AppState& state, const http::Request& request,
                                         std::string_view company) {
  auto reader = http::require_permission(state, request, company, kStatusPermission);
  if (reader) return {};
  if (const auto user = http::current_user_id(*state.pool, request);
      user && http::has_permission(*state.pool, "default", *user, kCheckPermission)) {
    return {};
  }
  return reader;
}

core::Result<http::Response> get_status(const http::AppState& state, http::Request& request) {
  const std::string company = TRY(http::require_company_access(state, request));
  TRY(require_status_reader(state, request, company));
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
  // The permission comes first, so a caller without it leaves no hit on the limiter.
  TRY(http::require_global_permission(state, request, kCheckPermission));
  TRY(http::enforce_rate_limit(*state.heavy_op_limiter, *state.pool, request, kCheckScope, "error.rate_limited"));
  const std::string company = TRY(http::require_company_access(state, request));
  const auto result = TRY(domain::run_integrity_check(*state.pool, company));
  return http::Response::json(core::Json::object({
      {"company_id", company},
      {"off_amount", result.off_amount.to_string()},
      {"balanced", result.balanced()},
      {"reason", result.reason()},
  }));
}

}  // namespace

http::Router integrity_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  router.get("/status", [state](http::Request& request) { return get_status(*state, request); });
  router.post("/check-now", [state](http::Request& request) { return check_now(*state, request); });
  return router;
}

}  // namespace integrity
