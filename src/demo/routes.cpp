#include "demo/routes.hpp"

#include "companies/companies.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "decode/body.hpp"
#include "demo/requests.hpp"
#include "demo/seed.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "http/error_reply.hpp"

namespace demo {

namespace {

using core::Json;
using http::Request;
using http::Response;

// Seeding writes master data and bookings into any company it names: administration of the
// installation.
constexpr std::string_view kSeedPermission = "admin.settings";

// The error reply of the step that refused, with that step named beside the usual fields.
Response refusal_response(const SeedRefusal& refusal) {
  Json body = http::error_body(refusal.error);
  body.set("step", refusal.step);
  return Response::json(body, http::error_status(refusal.error.kind()));
}

core::Result<Response> post_demo_seed(const http::AppState& state, Request& request) {
  auto body = decode::decode_body<SeedBody>(request.header("content-type"), request.body);
  if (!body) return http::rejection_response(body.error());
  // The permission is asked before the company, so a caller without it learns nothing about the
  // company named.
  const std::string company = TRY(http::admit(state, request, body->company_id));
  // The installation's own company holds audit events, never books.
  if (companies::is_system_company_id(company)) {
    return core::fail(core::DomainError::validation("error.company.reserved_system"));
  }
  auto seeded = seed_demo_data(*state.pool, {company, body->wipe_existing, core::today_utc()});
  if (!seeded) return refusal_response(seeded.error());
  const SeedCounts& counts = *seeded;
  return Response::json(Json::object({{"status", "seeded"},
                                      {"company_id", company},
                                      {"accounts", counts.accounts},
                                      {"journals", counts.journals},
                                      {"relations", counts.relations},
                                      {"transactions", counts.transactions},
                                      {"templates", counts.templates}}));
}

}  // namespace

http::Router demo_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  router.post("/seed", http::rights::global(kSeedPermission).body_only(),
              [state](Request& request) { return post_demo_seed(*state, request); });
  return router;
}

}  // namespace demo
