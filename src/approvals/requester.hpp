// Who asks for what an approval rule may hold: the user the authentication layer let in, by
// session or by API key (the key's user). Nobody for a request without one.
#pragma once

#include <optional>
#include <string>

#include "http/message.hpp"

namespace approvals {

inline std::optional<std::string> requester_of(const http::Request& request) {
  if (!request.principal || request.principal->user_id.empty()) return std::nullopt;
  return request.principal->user_id;
}

}  // namespace approvals
