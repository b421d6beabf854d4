// Routes by method and path. Each API area builds its own Router with paths relative to the area
// ("/", "/export", "/:id/lines"); the route table nests the areas at their paths under /api/v1.
// Nesting copies the routes with the prefix in front, so a request always goes to the route
// whose full path it matches, also where one area lies inside another's path.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "http/message.hpp"
#include "http/rights.hpp"

namespace http {

// A route's work. A DomainError is answered with the JSON error reply.
using Handler = std::function<core::Result<Response>(Request&)>;

// The route's work of a handler written as `handler(state, request)`, with the area's shared
// state bound to it.
template <class State, class F>
Handler handler_of(const std::shared_ptr<const State>& state, F handler) {
  return [state, handler = std::move(handler)](Request& request) { return handler(*state, request); };
}

class Router {
 public:
  // Pattern segments: literal text, ":name" (one segment, handed to the handler percent-decoded)
  // or, as the last segment only, "*name" (the rest of the path, possibly empty). Every route
  // states who may call it (http/rights.hpp); the frame checks that before the handler runs.
  // Registering the same method and pattern twice is a programming error and stops the process.
  Router& route(Method method, std::string_view pattern, Rights rights, Handler handler);
  // A route that takes a body past the server's default cap (an upload): `large` states its cap
  // and where such a body goes. The cap is declared here, with the method, so that the server
  // raises it for nothing but this route and a caller its rights let through (Api::admit_head).
  Router& route(Method method, std::string_view pattern, Rights rights, LargeBody large, Handler handler);
  // A route whose reply may be large (see LargeReply): the frame takes its place when the
  // request is admitted, before the body is read and the handler runs.
  Router& route(Method method, std::string_view pattern, Rights rights, LargeReply large, Handler handler);
  Router& route(Method method, std::string_view pattern, Rights rights, LargeBody large_body, LargeReply large_reply,
                Handler handler);
  Router& get(std::string_view pattern, Rights rights, Handler handler) {
    return route(Method::Get, pattern, std::move(rights), std::move(handler));
  }
  Router& get(std::string_view pattern, Rights rights, LargeReply large, Handler handler) {
    return route(Method::Get, pattern, std::move(rights), large, std::move(handler));
  }
  Router& post(std::string_view pattern, Rights rights, Handler handler) {
    return route(Method::Post, pattern, std::move(rights), std::move(handler));
  }
  Router& post(std::string_view pattern, Rights rights, LargeBody large, Handler handler) {
    return route(Method::Post, pattern, std::move(rights), std::move(large), std::move(handler));
  }
  Router& post(std::string_view pattern, Rights rights, LargeReply large, Handler handler) {
    return route(Method::Post, pattern, std::move(rights), large, std::move(handler));
  }
  Router& post(std::string_view pattern, Rights rights, LargeBody large_body, LargeReply large_reply,
               Handler handler) {
    return route(Method::Post, pattern, std::move(rights), std::move(large_body), large_reply, std::move(handler));
  }
  Router& put(std::string_view pattern, Rights rights, Handler handler) {
    return route(Method::Put, pattern, std::move(rights), std::move(handler));
  }
  Router& patch(std::string_view pattern, Rights rights, Handler handler) {
    return route(Method::Patch, pattern, std::move(rights), std::move(handler));
  }
  Router& del(std::string_view pattern, Rights rights, Handler handler) {
    return route(Method::Delete, pattern, std::move(rights), std::move(handler));
  }

  // Takes over every route of `area` with `prefix` ("/api/v1/audit") in front of its pattern.
  // A route "/" of the area answers at the prefix itself and at the prefix with a closing "/".
  Router& nest(std::string_view prefix, Router area);

  struct Match {
    enum class Outcome { Found, MethodNotAllowed, NotFound };
    Outcome outcome = Outcome::NotFound;
    const Handler* handler = nullptr;  // Found
    // Found: the route's. MethodNotAllowed: the public rights when every route of the path is
    // public (a path open to anyone is refused a wrong method without credentials), else null.
    const Rights* rights = nullptr;
    std::vector<std::pair<std::string, std::string>> params;  // Found
    const LargeBody* large_body = nullptr;  // Found: the route's, when it takes one
    bool large_reply = false;               // Found: the route declares a LargeReply
    std::string allow;  // MethodNotAllowed: the methods the path has, for the Allow header
  };
  // A GET route also answers HEAD unless the path has a HEAD route of its own. A path segment
  // whose escape is broken matches no ":name" segment.
  Match match(Method method, std::string_view path) const;
  // Whether a route that takes a large body matches the path, whatever the method: cheap enough
  // for the server's io thread, and never false where match() could find such a route.
  bool may_take_large_body(std::string_view path) const;
  // Whether the head of a request to the path goes to admission (Api::admit_head) before its body
  // is read and it is handled, whatever the method: a route of the path takes a large body and
  // some of the body is still to come, or a route of the path makes a large reply or counts its
  // body whatever its size. As cheap as may_take_large_body, and never false where match() could
  // find such a route.
  bool needs_admission(std::string_view path, bool body_complete) const;
  // Whether a head whose body is still to come (not all of it arrived with the head) waits for
  // its caller before any of that body is read: the route its method and path reach needs
  // credentials (its rights are not public), or the path does not serve the method (answered as
  // the layers answer it), or no route has the path and `unrouted_waits` (the frame's rule for
  // such a path, see unrouted_needs_credentials). The rule goes by the rights each route
  // declares, so a route added later follows it. One route match: for the io thread, but only
  // for such heads.
  bool waits_for_caller(Method method, std::string_view path, bool unrouted_waits = false) const;
  // The cap of a body that the route of these rights takes unless it declares a LargeBody: the
  // small kPublicBodySizeMaxBytes for a public route, else the default.
  static std::size_t body_size_max_of(const Rights& rights);
  // That cap for a request's head: a path that no public route matches is passed over with a
  // look at those few routes alone, cheap enough for the server's io thread. A body still to
  // come on a path that no route has gets the small cap too: nothing reads it, and its caller is
  // not known (one route match, only for such heads).
  std::size_t body_size_max(Method method, std::string_view path, bool body_to_come = false) const;

  std::size_t size() const { return routes_.size(); }
  // Every route with its rights, in registration order: the one list of who may call what (the
  // table test compares it with the rights written down by hand for each route,
  // and walks it so that a route added later is covered too).
  struct Listed {
    Method method;
    std::string pattern;
    Rights rights;
  };
  std::vector<Listed> list() const;
  // The route of this method and exact pattern, or null.
  const Rights* rights_of(Method method, std::string_view pattern) const;
  // The large body that route takes, or null (no such route, or one held to the default cap).
  const LargeBody* large_body_of(Method method, std::string_view pattern) const;
  // Whether that route declares a LargeReply.
  bool large_reply_of(Method method, std::string_view pattern) const;

 private:
  struct Segment {
    enum class Kind { Literal, Param, Rest };
    Kind kind;
    std::string text;  // literal text, or the parameter's name
  };
  struct Route {
    Method method;
    std::string pattern;
    std::vector<Segment> segments;
    Rights rights;
    Handler handler;
    std::shared_ptr<const LargeBody> large_body;  // null: the default cap
    bool large_reply = false;
    // The pattern's literal text up to its first ":name" or "*name", with a leading "/" whether
    // the pattern has one or not: a path that starts with "/" and not with this cannot match,
    // which the io thread's checks see without splitting the path.
    std::string literal_prefix;
    // The same for every route of one pattern (the position of its first): the methods of a
    // path are found without comparing patterns.
    std::size_t pattern_group = 0;
  };

  Router& add(Method method, std::string_view pattern, Rights rights, std::shared_ptr<const LargeBody> large,
              bool large_reply, Handler handler);
  bool any_matches(const std::vector<std::size_t>& positions, std::string_view path) const;
  static std::vector<Segment> parse_pattern(std::string_view pattern);
  // Score of a match, compared as text: literal segments before parameters before the rest;
  // nullopt: no match.
  static std::optional<std::string> match_route(const Route& route, const std::vector<std::string_view>& parts,
                                                std::vector<std::pair<std::string, std::string>>* params);

  std::vector<Route> routes_;
  // The positions in routes_ of the routes that take a large body: the io thread looks at these
  // few alone.
  std::vector<std::size_t> large_routes_;
  // Those of the routes whose every head goes to admission: a large reply, or a body counted
  // whatever its size.
  std::vector<std::size_t> admitted_routes_;
  // Those of the public routes, whose bodies have the small cap.
  std::vector<std::size_t> public_routes_;
};

}  // namespace http
