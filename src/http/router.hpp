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
  // or, as the last segment only, "*name" (the rest of the path, possibly empty).
  // Registering the same method and pattern twice is a programming error and stops the process.
  Router& route(Method method, std::string_view pattern, Handler handler);
  Router& get(std::string_view pattern, Handler handler) { return route(Method::Get, pattern, std::move(handler)); }
  Router& post(std::string_view pattern, Handler handler) { return route(Method::Post, pattern, std::move(handler)); }
  Router& put(std::string_view pattern, Handler handler) { return route(Method::Put, pattern, std::move(handler)); }
  Router& patch(std::string_view pattern, Handler handler) { return route(Method::Patch, pattern, std::move(handler)); }
  Router& del(std::string_view pattern, Handler handler) { return route(Method::Delete, pattern, std::move(handler)); }

  // Takes over every route of `area` with `prefix` ("/api/v1/audit") in front of its pattern.
  // A route "/" of the area answers at the prefix itself and at the prefix with a closing "/".
  Router& nest(std::string_view prefix, Router area);

  struct Match {
    enum class Outcome { Found, MethodNotAllowed, NotFound };
    Outcome outcome = Outcome::NotFound;
    const Handler* handler = nullptr;  // Found
    std::vector<std::pair<std::string, std::string>> params;  // Found
    std::string allow;  // MethodNotAllowed: the methods the path has, for the Allow header
  };
  // A GET route also answers HEAD unless the path has a HEAD route of its own. A path segment
  // whose escape is broken matches no ":name" segment.
  Match match(Method method, std::string_view path) const;

  std::size_t size() const { return routes_.size(); }
  // Every registered method and full pattern, in registration order: for tests that must cover
  // each route, including the ones added later.
  std::vector<std::pair<Method, std::string>> list() const;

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
    Handler handler;
  };

  static std::vector<Segment> parse_pattern(std::string_view pattern);
  // Score of a match: literal segments before parameters before the rest; nullopt: no match.
  static std::optional<std::vector<int>> match_route(const Route& route,
                                                     const std::vector<std::string_view>& parts,
                                                     std::vector<std::pair<std::string, std::string>>* params);

  std::vector<Route> routes_;
};

}  // namespace http
