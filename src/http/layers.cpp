#include "http/layers.hpp"

#include <cstdlib>

#include "core/log.hpp"
#include "core/text.hpp"

namespace http {

Response Next::operator()(Request& request) const {
  if (index_ >= layers_->size()) return (*terminal_)(request);
  const Next inner(layers_, index_ + 1, terminal_);
  return (*layers_)[index_](request, inner);
}

Response Pipeline::run(Request& request, const Terminal& terminal) const {
  const Next first(&layers_, 0, &terminal);
  return first(request);
}

// ---- security headers ------------------------------------------------------------------------

void add_security_headers(Response& response) {
  response.headers.set_if_absent("x-content-type-options", "nosniff");
  response.headers.set_if_absent("x-frame-options", "DENY");
  response.headers.set_if_absent("x-xss-protection", "1; mode=block");
  response.headers.set_if_absent("referrer-policy", "strict-origin-when-cross-origin");
  response.headers.set_if_absent("permissions-policy", "camera=(), microphone=(), geolocation=()");
}

Layer security_headers_layer() {
  return [](Request& request, const Next& next) {
    Response response = next(request);
    add_security_headers(response);
    return response;
  };
}

// ---- request logging -------------------------------------------------------------------------

std::string loggable_target(const Request& request) {
  std::string text = request.path;
  if (request.query.empty()) return text;
  text.push_back('?');
  std::string_view rest = request.query;
  bool first = true;
  for (;;) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    if (!first) text.push_back('&');
    first = false;
    const auto eq = pair.find('=');
    text += pair.substr(0, eq);
    if (eq != std::string_view::npos) text += "=\u2026";
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return text;
}

Layer request_logging_layer() {
  return [](Request& request, const Next& next) {
    const auto started = std::chrono::steady_clock::now();
    const bool debug = core::log::enabled(core::log::Level::Debug);
    std::string target;
    if (debug) {
      target = loggable_target(request);
      core::log::debug("request started: {} {} HTTP/{}.{}", request.method_text, target, request.version / 10,
                       request.version % 10);
    }
    Response response = next(request);
    const auto latency_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (response.status >= 500) {
      if (target.empty()) target = loggable_target(request);
      core::log::error("request failed: {} {} status={} latency={} ms", request.method_text, target,
                       response.status, latency_ms);
    } else if (debug) {
      core::log::debug("request finished: {} {} status={} latency={} ms", request.method_text, target,
                       response.status, latency_ms);
    }
    return response;
  };
}

// ---- CORS ------------------------------------------------------------------------------------

namespace {

bool is_header_value(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

}  // namespace

CorsPolicy CorsPolicy::from_setting(std::optional<std::string_view> value) {
  CorsPolicy policy;
  std::string_view text = value && core::is_valid_utf8(*value) ? core::trim_unicode(*value) : std::string_view();
  if (text == "*") {
    policy.any_origin = true;
    return policy;
  }
  if (text.empty()) {
    policy.origins = {"http://localhost", "http://localhost:8080", "http://127.0.0.1", "http://127.0.0.1:8080"};
    return policy;
  }
  for (std::string_view piece : core::split(text, ',')) {
    piece = core::trim_unicode(piece);
    // A bare "*" cannot stand in a list of origins; it is skipped like any unusable entry.
    if (piece.empty() || piece == "*" || !is_header_value(piece)) continue;
    policy.origins.emplace_back(piece);
  }
  return policy;
}

CorsPolicy CorsPolicy::from_environment() {
  const char* value = std::getenv("QUORVANE_CORS_ORIGINS");
  if (value == nullptr) return from_setting(std::nullopt);
  return from_setting(std::string_view(value));
}

bool CorsPolicy::allows(std::string_view origin) const {
  if (any_origin) return true;
  return std::find(origins.begin(), origins.end(), origin) != origins.end();
}

Layer cors_layer(CorsPolicy policy) {
  return [policy = std::move(policy)](Request& request, const Next& next) {
    const auto origin = request.header("origin");
    auto allow_origin = [&](Response& response) {
      if (policy.any_origin) {
        response.headers.set("access-control-allow-origin", "*");
      } else if (origin && policy.allows(*origin)) {
        response.headers.set("access-control-allow-origin", std::string(*origin));
      }
    };
    if (request.method == Method::Options && request.headers.contains("access-control-request-method")) {
      Response preflight = Response::empty(200);
      allow_origin(preflight);
      preflight.headers.set("access-control-allow-methods", "*");
      preflight.headers.set("access-control-allow-headers", "*");
      preflight.headers.add("vary", std::string(kVary));
      return preflight;
    }
    Response response = next(request);
    allow_origin(response);
    response.headers.add("vary", std::string(kVary));
    return response;
  };
}

}  // namespace http
