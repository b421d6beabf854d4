#include "vat/route_parts.hpp"
#include "vat/routes.hpp"

namespace vat {

http::Router vat_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  add_code_routes(router, state);
  add_return_routes(router, state);
  add_icp_routes(router, state);
  return router;
}

}  // namespace vat
