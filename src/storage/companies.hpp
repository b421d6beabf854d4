// The rows everything else depends on: companies and the first administrator.
#pragma once

#include <cstddef>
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

// At start-up: every company stored with blanks around its id (as an earlier version stored an id
// as sent), which no road that trims the id it is given could reach, takes its trimmed id in every
// table that holds company ids (each column company_id and parent_company_id, and the pending
// changes of the company itself), all in one transaction per company, when no company has that id
// yet; otherwise it keeps its id and a WARN line names it (the purge still reaches it by its id as
// stored). An INFO line names each company renamed. Gives the number renamed.
std::size_t trim_company_ids(Pool& pool);

}  // namespace storage
