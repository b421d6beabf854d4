#include "core/json.hpp"
#include "decode/body.hpp"
#include "http/admit.hpp"
#include "http/company.hpp"
#include "templates/bulk_edit.hpp"
#include "templates/bulk_requests.hpp"
#include "templates/routes.hpp"

namespace templates {

namespace {

using core::Result;
using http::Request;
using http::Response;

// The largest attachment (25 MiB) as Base64 is 34,952,536 characters; the rest of the body is a
// small filter and the action's other members.
constexpr std::size_t kBulkBodyBytesMax = 35 * 1000 * 1000 + 64 * 1024;

decode::Decoded<BulkRequest> decode_bulk_request(const Request& request) {
  return decode::decode_body<BulkRequest>(request.header("content-type"), request.body, kBulkBodyBytesMax);
}

// What a request would change; it changes nothing, so company access is all it needs.
Result<Response> post_bulk_edit_preview(const http::AppState& state, Request& request) {
  auto body = decode_bulk_request(request);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  return Response::json(TRY(preview_bulk_edit(*state.pool, company, *body)));
}

Result<Response> post_bulk_edit_apply(const http::AppState& state, Request& request) {
  auto body = decode_bulk_request(request);
  if (!body) return http::rejection_response(body.error());
  const std::string company = TRY(http::admit(state, request, body->company_id));
  const auto user = http::session_user(request);
  return Response::json(TRY(apply_bulk_edit(*state.pool, company, user, *body)));
}

}  // namespace

http::Router bulk_edit_router(std::shared_ptr<const http::AppState> state) {
  http::Router router;
  using namespace http::rights;
  // The two carry an attachment of up to 25 MiB as Base64.
  const http::LargeBody attachment{.bytes_max = kBulkBodyBytesMax};
  router.post("/preview", signed_in().body_only(), attachment, http::handler_of(state, post_bulk_edit_preview));
  router.post("/apply", key("booking.update").body_only(), attachment, http::handler_of(state, post_bulk_edit_apply));
  return router;
}

}  // namespace templates
