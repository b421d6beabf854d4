#include "http/router.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace http {

namespace {

// "/api/v1/x" -> {"api", "v1", "x"}; "/" -> {""}; a closing "/" gives a last empty part.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  for (;;) {
    auto slash = path.find('/');
    if (slash == std::string_view::npos) {
      parts.push_back(path);
      return parts;
    }
    parts.push_back(path.substr(0, slash));
    path.remove_prefix(slash + 1);
  }
}

std::string join_pattern(std::string_view prefix, std::string_view pattern) {
  std::string joined(prefix);
  while (!joined.empty() && joined.back() == '/') joined.pop_back();
  if (pattern.empty() || pattern.front() != '/') joined.push_back('/');
  joined += pattern;
  return joined;
}

}  // namespace

std::vector<Router::Segment> Router::parse_pattern(std::string_view pattern) {
  std::vector<Segment> segments;
  auto parts = split_path(pattern);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    if (!part.empty() && part.front() == ':') {
      segments.push_back({Segment::Kind::Param, std::string(part.substr(1))});
    } else if (!part.empty() && part.front() == '*' && i + 1 == parts.size()) {
      segments.push_back({Segment::Kind::Rest, std::string(part.substr(1))});
    } else {
      segments.push_back({Segment::Kind::Literal, std::string(part)});
    }
  }
  return segments;
}

Router& Router::route(Method method, std::string_view pattern, Rights rights, Handler handler) {
  return add(method, pattern, std::move(rights), nullptr, false, std::move(handler));
}

Router& Router::route(Method method, std::string_view pattern, Rights rights, LargeBody large, Handler handler) {
  return add(method, pattern, std::move(rights), std::make_shared<const LargeBody>(std::move(large)), false,
             std::move(handler));
}

Router& Router::route(Method method, std::string_view pattern, Rights rights, LargeReply, Handler handler) {
  return add(method, pattern, std::move(rights), nullptr, true, std::move(handler));
}

Router& Router::route(Method method, std::string_view pattern, Rights rights, LargeBody large_body, LargeReply,
                      Handler handler) {
  return add(method, pattern, std::move(rights), std::make_shared<const LargeBody>(std::move(large_body)), true,
             std::move(handler));
}

Router& Router::add(Method method, std::string_view pattern, Rights rights, std::shared_ptr<const LargeBody> large,
                    bool large_reply, Handler handler) {
  std::size_t group = routes_.size();
  for (const auto& existing : routes_) {
    if (existing.pattern == pattern) group = existing.pattern_group;
    if (existing.method == method && existing.pattern == pattern) {
      std::fprintf(stderr, "Route registered twice: %.*s %.*s\n", static_cast<int>(method_name(method).size()),
                   method_name(method).data(), static_cast<int>(pattern.size()), pattern.data());
      std::abort();
    }
  }
  if (rights.company() == CompanySource::Path && pattern.find("/:id") == std::string_view::npos) {
    std::fprintf(stderr, "Route takes its company from a path without :id: %.*s\n", static_cast<int>(pattern.size()),
                 pattern.data());
    std::abort();
  }
  if (large) large_routes_.push_back(routes_.size());
  if (large_reply || (large && large->counted_whatever_size)) admitted_routes_.push_back(routes_.size());
  if (rights.kind() == Rights::Kind::Public) public_routes_.push_back(routes_.size());
  // A pattern matches a path the same with or without the leading "/": the literal text has one.
  std::string literal = pattern.starts_with('/') ? std::string() : std::string("/");
  literal += pattern.substr(0, std::min(pattern.find(':'), pattern.find('*')));
  routes_.push_back({method, std::string(pattern), parse_pattern(pattern), std::move(rights), std::move(handler),
                     std::move(large), large_reply, std::move(literal), group});
  return *this;
}

Router& Router::nest(std::string_view prefix, Router area) {
  for (auto& route_entry : area.routes_) {
    if (route_entry.pattern == "/") {
      std::string bare(prefix);
      while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
      add(route_entry.method, bare, route_entry.rights, route_entry.large_body, route_entry.large_reply,
          route_entry.handler);
      add(route_entry.method, bare + "/", route_entry.rights, route_entry.large_body, route_entry.large_reply,
          std::move(route_entry.handler));
    } else {
      add(route_entry.method, join_pattern(prefix, route_entry.pattern), route_entry.rights, route_entry.large_body,
          route_entry.large_reply, std::move(route_entry.handler));
    }
  }
  return *this;
}

std::optional<std::string> Router::match_route(const Route& route, const std::vector<std::string_view>& parts,
                                               std::vector<std::pair<std::string, std::string>>* params) {
  // One character a segment, compared as text: a route's score fits the string's own buffer.
  std::string score;
  const auto& segments = route.segments;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& segment = segments[i];
    if (segment.kind == Segment::Kind::Rest) {
      std::string rest;
      for (std::size_t j = i; j < parts.size(); ++j) {
        if (j > i) rest.push_back('/');
        rest += parts[j];
      }
      auto decoded = percent_decode_path(rest);
      if (!decoded) return std::nullopt;
      if (params) params->emplace_back(segment.text, std::move(*decoded));
      score.push_back('1');
      return score;
    }
    if (i >= parts.size()) return std::nullopt;
    if (segment.kind == Segment::Kind::Literal) {
      if (parts[i] != segment.text) return std::nullopt;
      score.push_back('3');
    } else {
      if (parts[i].empty()) return std::nullopt;
      auto decoded = percent_decode_path(parts[i]);
      if (!decoded) return std::nullopt;
      if (params) params->emplace_back(segment.text, std::move(*decoded));
      score.push_back('2');
    }
  }
  if (parts.size() != segments.size()) return std::nullopt;
  return score;
}

std::vector<Router::Listed> Router::list() const {
  std::vector<Listed> all;
  all.reserve(routes_.size());
  for (const auto& entry : routes_) all.push_back({entry.method, entry.pattern, entry.rights});
  return all;
}

const Rights* Router::rights_of(Method method, std::string_view pattern) const {
  for (const auto& entry : routes_) {
    if (entry.method == method && entry.pattern == pattern) return &entry.rights;
  }
  return nullptr;
}

const LargeBody* Router::large_body_of(Method method, std::string_view pattern) const {
  for (const auto& entry : routes_) {
    if (entry.method == method && entry.pattern == pattern) return entry.large_body.get();
  }
  return nullptr;
}

bool Router::large_reply_of(Method method, std::string_view pattern) const {
  for (const auto& entry : routes_) {
    if (entry.method == method && entry.pattern == pattern) return entry.large_reply;
  }
  return false;
}

bool Router::any_matches(const std::vector<std::size_t>& positions, std::string_view path) const {
  std::optional<std::vector<std::string_view>> parts;
  for (const std::size_t at : positions) {
    const Route& candidate = routes_[at];
    if (path.starts_with('/') && !path.starts_with(candidate.literal_prefix)) continue;
    if (!parts) parts = split_path(path);
    if (match_route(candidate, *parts, nullptr)) return true;
  }
  return false;
}

bool Router::may_take_large_body(std::string_view path) const { return any_matches(large_routes_, path); }

bool Router::needs_admission(std::string_view path, bool body_complete) const {
  return any_matches(admitted_routes_, path) || (!body_complete && any_matches(large_routes_, path));
}

std::size_t Router::body_size_max_of(const Rights& rights) {
  return rights.kind() == Rights::Kind::Public ? kPublicBodySizeMaxBytes : kDefaultBodySizeMaxBytes;
}

bool Router::waits_for_caller(Method method, std::string_view path, bool unrouted_waits) const {
  const Match found = match(method, path);
  switch (found.outcome) {
    case Match::Outcome::Found: return found.rights->kind() != Rights::Kind::Public;
    case Match::Outcome::MethodNotAllowed: return true;
    case Match::Outcome::NotFound: break;
  }
  return unrouted_waits;
}

std::size_t Router::body_size_max(Method method, std::string_view path, bool body_to_come) const {
  if (!any_matches(public_routes_, path)) {
    if (body_to_come && match(method, path).outcome == Match::Outcome::NotFound) return kPublicBodySizeMaxBytes;
    return kDefaultBodySizeMaxBytes;
  }
  // A public route matches the path: the route the method reaches decides, as it would later (a
  // more specific route of the path, or a method the path's public routes do not serve, may
  // have other rights). A route of its own cap is raised at its admission.
  const Match found = match(method, path);
  if (found.rights == nullptr || found.large_body != nullptr) return kDefaultBodySizeMaxBytes;
  return body_size_max_of(*found.rights);
}

Router::Match Router::match(Method method, std::string_view path) const {
  Match result;
  const auto parts = split_path(path);

  // First the most specific pattern that the path matches, whatever the method. A path that
  // does not start with a route's literal text cannot match it: that one comparison passes over
  // nearly every route of the table.
  const bool rooted = path.starts_with('/');
  const Route* best = nullptr;
  std::string best_score;
  for (const auto& candidate : routes_) {
    if (rooted && !path.starts_with(candidate.literal_prefix)) continue;
    auto score = match_route(candidate, parts, nullptr);
    if (!score) continue;
    if (best == nullptr || *score > best_score) {
      best = &candidate;
      best_score = std::move(*score);
    }
  }
  if (best == nullptr) return result;

  // Then the method among the routes of that pattern.
  const Route* chosen = nullptr;
  const Route* get_route = nullptr;
  bool all_public = true;
  for (const auto& candidate : routes_) {
    if (candidate.pattern_group != best->pattern_group) continue;
    if (candidate.rights.kind() != Rights::Kind::Public) all_public = false;
    if (candidate.method == method) chosen = &candidate;
    if (candidate.method == Method::Get) get_route = &candidate;
    if (!result.allow.empty()) result.allow += ",";
    result.allow += method_name(candidate.method);
  }
  if (chosen == nullptr && method == Method::Head) chosen = get_route;
  if (chosen == nullptr) {
    result.outcome = Match::Outcome::MethodNotAllowed;
    if (all_public) result.rights = &best->rights;
    return result;
  }
  result.outcome = Match::Outcome::Found;
  result.handler = &chosen->handler;
  result.rights = &chosen->rights;
  result.large_body = chosen->large_body.get();
  result.large_reply = chosen->large_reply;
  result.allow.clear();
  match_route(*chosen, parts, &result.params);
  return result;
}

}  // namespace http
