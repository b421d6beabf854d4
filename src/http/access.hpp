// Who sent a request and which company it may address, for handlers. The authentication layer
// has let the request in; these checks read the database afresh, so a change of sessions,
// groups or company links applies to the next request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"

namespace http {

// The user of the request's session when the session is verified (no second factor pending),
// not expired and its user active; nullopt otherwise, also on a database error.
std::optional<std::string> verified_session_user_id(storage::Pool& pool, const Request& request);

// The user the permission checks act for. Only a verified session of an active user counts, so
// a password-only session still waiting for its second factor holds no permission anywhere.
std::optional<std::string> current_user_id(storage::Pool& pool, const Request& request);

// Membership of the group "Admin" in company "default": the one right that opens every company.
// A database error counts as no.
bool is_global_admin(storage::Pool& pool, std::string_view user_id);

// Whether the user may address the company: a global admin may address any; a user linked to
// companies may address those; a user with no company links may address "default" only.
core::Result<bool> user_may_address(storage::Pool& pool, std::string_view user_id, std::string_view company);

// The company a handler works on, after checking that the caller may address it. `company_id`
// is the value the handler read (from the query through addressed_company(), or from its body);
// it is trimmed, and absent or blank means "default". An API key bound to a company passes for
// that company only; a session user passes as user_may_address() says.
// A caller without a key or a verified session of an active user is refused too: the check fails
// closed. AccessDenied "error.access_denied.company" or Storage otherwise.
core::Result<std::string> require_company_access(const AppState& state, const Request& request,
                                                 std::optional<std::string_view> company_id);
// The same for the company the query addresses.
core::Result<std::string> require_company_access(const AppState& state, const Request& request);

}  // namespace http
