// Layers wrap the routes: each one sees the request on its way in and the reply on its way out,
// and may answer by itself without calling the next one (a CORS preflight, a refused login).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace http {

class Next;
using Layer = std::function<Response(Request&, const Next&)>;
using Terminal = std::function<Response(Request&)>;

// The rest of the chain as seen from one layer.
class Next {
 public:
  Response operator()(Request& request) const;

 private:
  friend class Pipeline;
  Next(const std::vector<Layer>* layers, std::size_t index, const Terminal* terminal)
      : layers_(layers), index_(index), terminal_(terminal) {}
  const std::vector<Layer>* layers_;
  std::size_t index_;
  const Terminal* terminal_;
};

// Layers outermost first; the terminal runs inside the innermost one.
class Pipeline {
 public:
  Pipeline() = default;
  explicit Pipeline(std::vector<Layer> layers) : layers_(std::move(layers)) {}
  Response run(Request& request, const Terminal& terminal) const;
  const std::vector<Layer>& layers() const { return layers_; }

 private:
  std::vector<Layer> layers_;
};

// ---- security headers ------------------------------------------------------------------------

// The five headers of every API reply, each added only when the reply lacks it.
void add_security_headers(Response& response);
Layer security_headers_layer();

// ---- request logging -------------------------------------------------------------------------

// Each request and its reply at DEBUG; a 5xx reply at ERROR, with the time taken. Query values
// are left out of the log: some routes carry invitation tokens or sign-in codes there.
Layer request_logging_layer();
// "/api/v1/x?company_id=…&page=…": the path with each query value replaced by an ellipsis.
std::string loggable_target(const Request& request);

// ---- CORS ------------------------------------------------------------------------------------

struct CorsPolicy {
  bool any_origin = false;
  std::vector<std::string> origins;  // in their configured order, compared byte for byte

  // From the value of QUORVANE_CORS_ORIGINS (nullopt: unset): "*" allows any origin, otherwise
  // a comma-separated list (blank and unusable entries skipped, a bare "*" entry among others
  // skipped too); unset or empty gives the four loopback origins of the development set-up.
  static CorsPolicy from_setting(std::optional<std::string_view> value);
  static CorsPolicy from_environment();

  bool allows(std::string_view origin) const;
};

// Any method and any header are allowed, credentials are not. A preflight (OPTIONS with
// access-control-request-method) is answered here and never reaches authentication.
Layer cors_layer(CorsPolicy policy);

}  // namespace http
