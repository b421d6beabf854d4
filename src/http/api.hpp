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
class TrustedProxies;

class Api {
 public:
  // `head_refusals`: the layers a refusal given at admission goes out through (the security
  // headers, the request log, CORS), so that it reads as the layers' own refusal.
  Api(Router routes, Pipeline pipeline, std::shared_ptr<AuditWriter> audit_writer = nullptr,
      std::shared_ptr<const AppState> state = nullptr, Pipeline head_refusals = {});
  ~Api();

  // Nullopt when no route has this path and it needs no credentials (a path outside /api/v1/,
  // see unrouted_needs_credentials); the application's fallback answers then (static files, a
  // 404). A path with routes for other methods only is answered 405 after the layers, and a path
  // under /api/v1/ that no route has 404 after them, so that only a caller with credentials
  // learns which paths exist.
  std::optional<Response> handle(Request& request) const;

  // Whether the head goes to admit_head() before its body is read and it is handled
  // (Router::needs_admission). No database; cheap enough for an io thread.
  bool needs_admission(const Request& head, bool body_complete) const {
    return routes_.needs_admission(head.path, body_complete);
  }

  // Whether a head whose body is still to come waits for its caller, and goes to admit_head()
  // before any of that body is read (Router::waits_for_caller). No database; for an io thread.
  bool waits_for_caller(const Request& head) const;

  // The cap of the head's body unless its admission raises it (Router::body_size_max). No
  // database; cheap enough for an io thread.
  std::size_t body_size_max(const Request& head, bool body_to_come) const {
    return routes_.body_size_max(head.method, head.path, body_to_come);
  }

  // The frame's check of such a head, before any of its body is read and before it is handled,
  // from one route match: a method the path does not serve is answered as handle() answers it
  // (the bare 401 without credentials, else 405); a path under /api/v1/ that no route has checks
  // its caller as signed in (the bare 401 without credentials; with them its small body is read
  // and it is answered 404 as any other); a route that needs credentials checks the
  // caller against its rights (the refusal as the layers give it, through the layers outside
  // authentication); the route that takes a large body or makes a large reply also gives its cap
  // and whether it makes a large reply, and names whose shares its places count against (the
  // signed-in user, the company the head checked, whether the user is an administrator; without
  // a session the client's address key, forwarded by a trusted proxy). The caller is then kept on
  // the request so that the layers do not work it out again. A public route without either keeps
  // its cap and its ordinary road. Runs on a worker thread: it reads the database.
  HeadAdmission admit_head(Request& head) const;

  // Whether the peer address is a trusted reverse proxy (the setting `trusted_proxies`), from a
  // copy that the requests the frame handles read afresh at most once a second. No database;
  // cheap enough for an io thread.
  bool is_trusted_proxy(std::string_view peer) const;
  // The address key (address_key) of the client that a trusted proxy forwards in the head, by the
  // same copy of the trusted proxies. No database; cheap enough for an io thread.
  std::string forwarded_client_key(const Request& head) const;

  // Waits until the audit rows of the requests answered so far are written (tests, shutdown).
  void flush_audit() const;

  const Router& routes() const { return routes_; }

 private:
  void refresh_proxies() const;
  std::shared_ptr<const TrustedProxies> proxies() const;
  static std::string company_at_head(const Request& head);

  Router routes_;
  Pipeline pipeline_;
  Pipeline head_refusals_;
  std::shared_ptr<AuditWriter> audit_writer_;
  std::shared_ptr<const AppState> state_;
  struct Proxies;
  std::shared_ptr<Proxies> proxies_;
};

// Gives the server the frame's admission of heads and its view of trusted proxies, as the
// start-up and the tests' server do.
void admit_through(std::shared_ptr<const Api> api, ServerOptions& options);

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
