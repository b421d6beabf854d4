// Who asks for what an approval rule may hold: the user the frame let in, by session or by API
// key (the key's user). Nobody for a request without one.
#pragma once

#include <optional>
#include <string>

#include "http/admit.hpp"

namespace approvals {

inline std::optional<std::string> requester_of(const http::Request& request) { return http::caller_user(request); }

}  // namespace approvals
