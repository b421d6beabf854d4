// The API as one unit: every area's routes behind the frame's layers. The start-up builds it
// once (build_router) and wraps it into the application together with the static files.
#pragma once

#include <memory>
#include <optional>

#include "http/app_state.hpp"
#include "http/layers.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace http {

class AuditWriter;

class Api {
 public:
  Api(Router routes, Pipeline pipeline, std::shared_ptr<AuditWriter> audit_writer = nullptr,
      std::shared_ptr<const AppState> state = nullptr);
  ~Api();

  // Nullopt when no route has this path; the application's fallback answers then (static
  // files, a 404). A path with routes for other methods only is answered 405 after the layers.
  std::optional<Response> handle(Request& request) const;

  // The frame's check of an upload's head against its route's rights, before its body is read
  // (the server asks this for a request whose body may go past the default cap): the reply that
  // refuses it, or nullopt to go on, the caller then kept on the request so that the layers do not
  // work it out again. Runs on a worker thread: it reads the database.
  std::optional<Response> admit_head(Request& head) const;

  // Waits until the audit rows of the requests answered so far are written (tests, shutdown).
  void flush_audit() const;

  const Router& routes() const { return routes_; }

 private:
  Router routes_;
  Pipeline pipeline_;
  std::shared_ptr<AuditWriter> audit_writer_;
  std::shared_ptr<const AppState> state_;
};

// Runs a handler and turns its DomainError (or an escaping exception) into the error reply.
Response run_handler(const Handler& handler, Request& request);

// The layers around the areas, from the outside in: the five security headers, request logging,
// CORS, authentication, audit.
std::shared_ptr<Api> build_router(std::shared_ptr<const AppState> state, Router areas, CorsPolicy cors);
// The same with the CORS origins of QUORVANE_CORS_ORIGINS.
std::shared_ptr<Api> build_router(std::shared_ptr<const AppState> state, Router areas);

// The API with a bare 404 for every other path; the start-up adds the static files instead.
Application api_application(std::shared_ptr<const Api> api);

}  // namespace http
