// Which companies a user may address. The frame asks this for every request (http/auth.hpp,
// http/admit.hpp); it reads the database afresh, so a change of groups or company links applies
// to the next request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "http/app_state.hpp"

namespace http {

// Membership of the group "Admin" in company "default": the one right that opens every company.
// A database error counts as no.
bool is_global_admin(storage::Pool& pool, std::string_view user_id);

// Whether the user may address the company: a global admin may address any; a user linked to
// companies may address those; a user with no company links may address "default" only. A
// what-if scenario is addressed as its parent is (http/permissions.hpp).
core::Result<bool> user_may_address(storage::Pool& pool, std::string_view user_id, std::string_view company);

}  // namespace http
