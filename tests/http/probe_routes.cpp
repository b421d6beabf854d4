#include "probe_routes.hpp"

#include "core/decimal.hpp"
#include "core/json.hpp"
#include "http/access.hpp"

namespace probe {

namespace {

core::Result<http::Response> ok() { return http::Response::json(core::Json::object({{"ok", true}})); }

core::DomainError error_named(std::string_view kind) {
  using core::DomainError;
  if (kind == "not_found") return DomainError::not_found("Relation", "R1");
  if (kind == "already_exists") return DomainError::already_exists("Journal", "MEM");
  if (kind == "period_closed") return DomainError::period_closed(2024, 3);
  if (kind == "not_balanced") {
    return DomainError::not_balanced(*core::Decimal::parse("100.00"), *core::Decimal::parse("90.5"));
  }
  if (kind == "auth_key") return DomainError::auth_failed("error.auth.no_session");
  if (kind == "auth_text") return DomainError::auth_failed("bad password");
  if (kind == "access") return DomainError::access_denied("error.access_denied.company");
  if (kind == "rate") return DomainError::rate_limited("error.export.rate_limited");
  if (kind == "storage") return DomainError::storage("disk I/O error at /var/secret/path");
  if (kind == "import") return DomainError::import_error("bad file");
  if (kind == "export") return DomainError::export_error("too big");
  if (kind == "internal") return DomainError::internal("boom", {"inner cause"});
  // Everything else is a Validation text carried in the query's "text".
  return DomainError::validation(std::string(kind));
}

}  // namespace

void mount(http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
  http::Router area;
  area.get("/error/:kind", [](http::Request& request) -> core::Result<http::Response> {
    const std::string kind(*request.param("kind"));
    // Validation texts travel in the body, as they may hold "|", "&" and "=".
    if (kind == "validation") return core::fail(core::DomainError::validation(request.body));
    return core::fail(error_named(kind));
  });
  area.get("/company", [state](http::Request& request) -> core::Result<http::Response> {
    const std::string company = TRY(http::require_company_access(*state, request));
    return http::Response::json(core::Json::object({{"company", company}}));
  });
  area.post("/body-company", [state](http::Request& request) -> core::Result<http::Response> {
    auto body = core::Json::parse(request.body, 1 << 16);
    std::optional<std::string> wanted;
    if (body && body->find("company_id") && (*body)["company_id"].as_string()) {
      wanted = *(*body)["company_id"].as_string();
    }
    const std::string company =
        TRY(http::require_company_access(*state, request, wanted ? std::optional<std::string_view>(*wanted) : std::nullopt));
    return http::Response::json(core::Json::object({{"company", company}}));
  });
  for (http::Method method : {http::Method::Post, http::Method::Put, http::Method::Patch, http::Method::Delete}) {
    area.route(method, "/items/:id", [](http::Request&) { return ok(); });
  }
  area.post("/refuse", [](http::Request&) -> core::Result<http::Response> {
    return core::fail(core::DomainError::validation("error.probe.refused"));
  });
  area.get("/frame-options", [](http::Request&) -> core::Result<http::Response> {
    auto reply = http::Response::text(200, "framed");
    reply.headers.set("x-frame-options", "SAMEORIGIN");
    return reply;
  });
  area.get("/whoami", [state](http::Request& request) -> core::Result<http::Response> {
    return http::Response::json(core::Json::object({{"user", http::current_user_id(*state->pool, request)}}));
  });
  routes.nest("/api/v1/probe", std::move(area));

  routes.post("/api/v1/auth/probe", [](http::Request&) { return ok(); });
  routes.get("/api/v1/auth/login", [](http::Request&) { return ok(); });
  routes.get("/api/v1/auth/login/", [](http::Request&) { return ok(); });
  routes.get("/api/v1/oauth/callback/*rest", [](http::Request&) { return ok(); });
  routes.get("/api/v1/companies/probe", [](http::Request&) { return ok(); });
  routes.get("/api/v1/reports/probe", [](http::Request&) { return ok(); });
}

}  // namespace probe
