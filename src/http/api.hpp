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

  // Whether a route that takes a body past the default cap matches the head's path, whatever its
  // method: the server asks admit_head() only then. No database; cheap enough for an io thread.
  bool may_take_large_body(const Request& head) const { return routes_.may_take_large_body(head.path); }

  // The frame's check of a head whose body may pass the default cap, before any of it is read,
  // from one route match: a method the path does not serve is answered as handle() answers it
  // (the bare 401 without credentials, else 405); the route that takes a large body checks the
  // caller against its rights (the refusal as the layers give it) and gives its cap, the caller
  // then kept on the request so that the layers do not work it out again; any other route keeps
  // the default cap and its ordinary road. Runs on a worker thread: it reads the database.
  HeadAdmission admit_head(Request& head) const;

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
