/*
 * Turns the :id segment of a path into a number for the handlers and carries a failure as a
 * finished 400 response, which the caller can return as it is.
 */
#include "portal/shared.hpp"

#include <limits>

#include "decode/query.hpp"

namespace portal {

std::expected<std::int64_t, http::Response> path_id(const http::Request& request) {
  // A missing parameter becomes empty text and takes the same way through the parser.
  const std::string_view text = request.param("id").value_or("");
  std::int64_t id = 0;
  std::string message;
  if (!decode::detail::parse_query_signed(text, std::numeric_limits<std::int64_t>::min(),
                                          std::numeric_limits<std::int64_t>::max(), id, message)) {
    return std::unexpected(http::Response::text(400, "Invalid URL: Cannot parse `id` from the path: " + message));
  }
  return id;
}

}  // namespace portal
