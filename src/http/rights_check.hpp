// The checks behind the frame's head check and http/admit.hpp, shared by both so that a right is
// decided the same way wherever it is checked. Not for handlers: they use http/admit.hpp.
#pragma once

#include <string_view>

#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"
#include "http/rights.hpp"

namespace http {

// The declared rights for `company`, for the caller on the request (which must be there).
core::Result<void> check_rights(const AppState& state, Request& request, const Rights& rights,
                                std::string_view company);

// Whether the caller may reach the company: a key bound to a company that company only, an
// installation-wide key every company, a session user as user_may_address() says. Remembered on
// the caller. Storage on a database error.
core::Result<bool> may_reach(const AppState& state, Request& request, std::string_view company);

}  // namespace http
