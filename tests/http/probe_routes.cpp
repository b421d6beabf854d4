#include "probe_routes.hpp"

#include "core/decimal.hpp"
#include "core/json.hpp"
#include "http/admit.hpp"
#include "storage/db.hpp"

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
  if (kind == "rate_wait") return DomainError::rate_limited("error.export.rate_limited").with_retry_after(42);
  if (kind == "storage") return DomainError::storage("disk I/O error at /var/secret/path");
  if (kind == "import") return DomainError::import_error("bad file");
  if (kind == "export") return DomainError::export_error("too big");
  if (kind == "internal") return DomainError::internal("boom", {"inner cause"});
  // Everything else is a Validation text carried in the query's "text".
  return DomainError::validation(std::string(kind));
}

}  // namespace

void mount(http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
  using namespace http::rights;
  http::Router area;
  area.get("/error/:kind", signed_in(), [](http::Request& request) -> core::Result<http::Response> {
    const std::string kind(*request.param("kind"));
    // Validation texts travel in the body, as they may hold "|", "&" and "=".
    if (kind == "validation") return core::fail(core::DomainError::validation(request.body));
    return core::fail(error_named(kind));
  });
  area.get("/company", signed_in(), [](http::Request& request) -> core::Result<http::Response> {
    return http::Response::json(core::Json::object({{"company", http::target_company(request)}}));
  });
  area.post("/body-company", signed_in().from_body(), [state](http::Request& request) -> core::Result<http::Response> {
    auto body = core::Json::parse(request.body, 1 << 16);
    std::optional<std::string> wanted;
    if (body && body->find("company_id") && (*body)["company_id"].as_string()) {
      wanted = *(*body)["company_id"].as_string();
    }
    const std::string company = TRY(http::admit(*state, request, wanted));
    return http::Response::json(core::Json::object({{"company", company}}));
  });
  for (http::Method method : {http::Method::Post, http::Method::Put, http::Method::Patch, http::Method::Delete}) {
    area.route(method, "/items/:id", signed_in(), [](http::Request&) { return ok(); });
  }
  // Admits the body's company, stores a setting "probe_<id>" there the way the query's `mode`
  // says (in a shared transaction, in autocommit mode, an update that changes nothing, or two
  // transactions), then answers 200, or 400 when the query holds "then=refuse".
  area.post("/write/:id", signed_in().from_body(), [state](http::Request& request) -> core::Result<http::Response> {
    auto body = core::Json::parse(request.body, 1 << 16);
    std::optional<std::string> wanted;
    if (body && body->find("company_id") && (*body)["company_id"].as_string()) {
      wanted = *(*body)["company_id"].as_string();
    }
    const std::string company = TRY(http::admit(*state, request, wanted));
    const std::string key = "probe_" + std::string(*request.param("id"));
    auto store = [&](storage::Connection& c) -> core::Result<std::int64_t> {
      if (request.query.find("mode=nothing") != std::string::npos) {
        return c.execute("UPDATE settings SET value = value WHERE company_id = ?1 AND key = ?2", company, key);
      }
      return c.execute("INSERT INTO settings (company_id, key, value) VALUES (?1, ?2, 'x')", company, key);
    };
    if (request.query.find("mode=autocommit") != std::string::npos) {
      TRY(state->pool->write(store));
    } else {
      TRY(state->pool->transaction(store));
    }
    if (request.query.find("mode=twice") != std::string::npos) {
      TRY(state->pool->transaction([&](storage::Connection& c) {
        return c.execute("INSERT INTO settings (company_id, key, value) VALUES (?1, ?2, 'y')", company, key + "b");
      }));
    }
    if (request.query.find("then=refuse") != std::string::npos) {
      return core::fail(core::DomainError::validation("error.probe.refused"));
    }
    return ok();
  });
  area.post("/refuse", signed_in(), [](http::Request&) -> core::Result<http::Response> {
    return core::fail(core::DomainError::validation("error.probe.refused"));
  });
  area.get("/frame-options", signed_in(), [](http::Request&) -> core::Result<http::Response> {
    auto reply = http::Response::text(200, "framed");
    reply.headers.set("x-frame-options", "SAMEORIGIN");
    return reply;
  });
  area.get("/whoami", signed_in().no_company(), [](http::Request& request) -> core::Result<http::Response> {
    return http::Response::json(core::Json::object({{"user", http::session_user(request)}}));
  });
  routes.nest("/api/v1/probe", std::move(area));

  routes.post("/api/v1/auth/probe", signed_in().no_company(), [](http::Request&) { return ok(); });
  routes.get("/api/v1/auth/login", open(), [](http::Request&) { return ok(); });
  // Nothing may follow a public path: with a closing "/" it is another route.
  routes.get("/api/v1/auth/login/", signed_in(), [](http::Request&) { return ok(); });
  routes.get("/api/v1/oauth/callback/*rest", open(), [](http::Request&) { return ok(); });
  routes.get("/api/v1/companies/probe", signed_in().no_company(), [](http::Request&) { return ok(); });
  routes.get("/api/v1/reports/probe", signed_in(), [](http::Request&) { return ok(); });
}

}  // namespace probe
