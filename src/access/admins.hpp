// The installation's administrators are the active members of the group `Admin` of company
// "default": that membership alone opens every company. These guards keep the installation from
// losing its last one, by deactivation, deletion, a change of groups or a removal from the group.
#pragma once

#include <string_view>

#include "core/result.hpp"
#include "storage/db.hpp"

namespace access_control {

// True when the user is a member of `Admin` in "default" and no other active user is. Callers
// ask inside the transaction that makes the change, so the answer still holds at its commit.
core::Result<bool> is_last_admin(storage::Connection& connection, std::string_view user_id);

// True when `group_id` in `company_id` is the group `Admin` of company "default".
core::Result<bool> is_installation_admin_group(storage::Connection& connection, std::string_view company_id,
                                               std::string_view group_id);

}  // namespace access_control
