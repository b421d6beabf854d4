// The checks behind the frame's head check and http/admit.hpp, shared by both so that a right is
// decided the same way wherever it is checked. Not for handlers: they use http/admit.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"
#include "http/rights.hpp"

namespace http {

// The declared rights for `company`, for the caller on the request (which must be there).
core::Result<void> check_rights(const AppState& state, Request& request, const Rights& rights,
                                std::string_view company);

// Whether the caller may reach the company: a session user as user_may_address() says; an API key
// what its owner may address, and of that only its own company when it is bound to one.
// Remembered on the caller. Storage on a database error.
core::Result<bool> may_reach(const AppState& state, Request& request, std::string_view company);

// Whether the caller holds one of the keys in some company it may work in (the key's company for
// an API key bound to one): before the body names the company, the most that can be known of a
// route whose keys are checked after decoding. True in single-user mode. Storage on a database
// error.
core::Result<bool> holds_key_somewhere(const AppState& state, const Caller& caller,
                                       const std::vector<std::string_view>& keys);

// The companies the caller works in, whose shares a place of its counts against where its request
// names none: an API key bound to a company that one; else the companies its user is linked to,
// or "default" for a user linked to none (the one company such a user may address); none for a
// user whose access is pending. At most kCallerCompaniesMax of them, in the order of their ids.
// Storage on a database error.
inline constexpr std::int64_t kCallerCompaniesMax = 1'000;
core::Result<std::vector<std::string>> caller_companies(const AppState& state, const Caller& caller);

// Whether the caller is an administrator of the installation: a session whose user holds some
// "admin." key in company "default" (an API key alone never is, as for every such key). True in
// single-user mode. Storage on a database error.
core::Result<bool> holds_admin_key(const AppState& state, const Caller& caller);

}  // namespace http
