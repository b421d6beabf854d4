// The rows everything else depends on: companies and the first administrator.
#pragma once

#include <string_view>

#include "core/result.hpp"
#include "storage/db.hpp"

namespace storage {

// Inserts the company unless it exists; an existing company keeps its name.
core::Result<void> ensure_company(Pool& pool, std::string_view id, std::string_view name);

// Creates the first administrator when the installation has no user at all: the account, its
// membership of company "default" and of that company's system group "Admin", written together
// or not at all. Does nothing when any user exists.
core::Result<void> ensure_admin_user(Pool& pool, std::string_view username, std::string_view password_hash);

}  // namespace storage
