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
  Api(Router routes, Pipeline pipeline, std::shared_ptr<AuditWriter> audit_writer = nullptr,
      std::shared_ptr<const AppState> state = nullptr);
  ~Api();

  // Nullopt when no route has this path; the application's fallback answers then (static
  // files, a 404). A path with routes for other methods only is answered 405 after the layers.
  std::optional<Response> handle(Request& request) const;

  // Whether the head goes to admit_head() before its body is read and it is handled
  // (Router::needs_admission). No database; cheap enough for an io thread.
  bool needs_admission(const Request& head, bool body_complete) const {
    return routes_.needs_admission(head.path, body_complete);
  }

  // The cap of the head's body unless its admission raises it (Router::body_size_max). No
  // database; cheap enough for an io thread.
  std::size_t body_size_max(const Request& head) const { return routes_.body_size_max(head.method, head.path); }

  // The frame's check of such a head, before any of its body is read and before it is handled,
  // from one route match: a method the path does not serve is answered as handle() answers it
  // (the bare 401 without credentials, else 405); the route that takes a large body or makes a
  // large reply checks the caller against its rights (the refusal as the layers give it), gives
  // its cap and whether it makes a large reply, and names whose shares its places count against
  // (the signed-in user, the company the head checked, whether the user is an administrator;
  // without a session the client's address key, forwarded by a trusted proxy); the caller is then
  // kept on the request so that the layers do not work it out again. Any other route keeps the
  // default cap and its ordinary road. Runs on a worker thread: it reads the database.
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
