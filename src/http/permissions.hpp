// Permission keys and the five system groups every company gets. Routes declare the keys they
// need (http/rights.hpp); the frame checks them.
// A user holds a key in a company when one of the user's groups in that company holds it. A
// what-if scenario has no groups of its own: what a user may do in it, and whether the user may
// open it at all, is what the user may do in the company it was copied from.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/result.hpp"
#include "http/app_state.hpp"
#include "http/message.hpp"

namespace storage {
class Connection;
}

namespace http {

struct PermissionEntry {
  std::string_view key;
  std::string_view namespace_name;
  std::string_view description;
};

// The catalogue of 27 keys, in its fixed order.
std::span<const PermissionEntry> all_permissions();
// The keys of a system group by its exact name; empty for any other name.
std::vector<std::string_view> system_group_permissions(std::string_view group_name);
// False for the keys a bookkeeper does not get (user, group, company, API-key and settings
// administration, and deleting bookings); true for every other text.
bool is_bookkeeper_permission(std::string_view key);

// The company whose groups and company links decide what a caller may do in the company that the
// statement parameter `param` (such as "?2") names, as an SQL expression: that company itself,
// or for a what-if scenario its parent. A scenario whose parent is gone, or is itself a scenario,
// gives NULL, which matches no group and no link, so it grants nothing (an installation
// administrator still opens it). Every statement that reads a caller's keys or company links
// goes through this one expression.
std::string rights_company_sql(std::string_view param);

// Writes the catalogue and gives every ordinary company its system groups with their built-in keys, in
// one database transaction: either all of it is in place or none of it changed. Scenarios are
// passed over: their rights are their parents'.
core::Result<void> seed_permissions(storage::Pool& pool);
// The system groups of one company, for a company created while the server runs. The first form
// runs in its own transaction; the second inside the caller's (the one that creates the company).
core::Result<void> seed_system_groups(storage::Pool& pool, std::string_view company_id);
core::Result<void> seed_system_groups(storage::Connection& connection, std::string_view company_id);

// The user's keys in the company (for a scenario, in its parent); empty on a database error.
std::unordered_set<std::string> user_permission_keys(storage::Pool& pool, std::string_view company_id,
                                                     std::string_view user_id);
bool has_permission(storage::Pool& pool, std::string_view company_id, std::string_view user_id,
                    std::string_view key);

}  // namespace http
