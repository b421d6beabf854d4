// Permission keys, the five system groups every company gets, and the checks handlers call.
// A user holds a key in a company when one of the user's groups in that company holds it.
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

struct SystemGroup {
  std::string_view name;
  std::string_view description;
};

// The catalogue of 27 keys, in its fixed order.
std::span<const PermissionEntry> all_permissions();
// Admin, Boekhouder, Readonly, Api, Klant, in seeding order.
std::span<const SystemGroup> system_groups();
// The keys of a system group by its exact name; empty for any other name.
std::vector<std::string_view> system_group_permissions(std::string_view group_name);
// False for the keys a bookkeeper does not get (user, group, company, API-key and settings
// administration, and deleting bookings); true for every other text.
bool is_bookkeeper_permission(std::string_view key);

// Writes the catalogue and gives every company its system groups with their built-in keys, in
// one database transaction: either all of it is in place or none of it changed.
core::Result<void> seed_permissions(storage::Pool& pool);
// The system groups of one company, for a company created while the server runs. The first form
// runs in its own transaction; the second inside the caller's (the one that creates the company).
core::Result<void> seed_system_groups(storage::Pool& pool, std::string_view company_id);
core::Result<void> seed_system_groups(storage::Connection& connection, std::string_view company_id);

// The user's keys in the company; empty on a database error.
std::unordered_set<std::string> user_permission_keys(storage::Pool& pool, std::string_view company_id,
                                                     std::string_view user_id);
bool has_permission(storage::Pool& pool, std::string_view company_id, std::string_view user_id,
                    std::string_view key);

// Refuses with Validation "error.unauthorized" when the request has no verified session of an
// active user, and "error.permission_denied" when that user lacks the key in the company.
// Passes at once in single-user mode.
core::Result<void> require_permission(const AppState& state, const Request& request, std::string_view company_id,
                                      std::string_view key);
// Refuses with "error.unauthorized" as above, or "error.permission_denied" when the user may not
// address the company (the rule of user_may_address); Storage on a database error.
// The permission check of a change the system adds on top of the documented routes: a session user
// must hold `key` in the company (as require_permission), and an API key carries the rights of
// its user in that company, never more. The key's own company binding is checked before this by
// require_company_access.
core::Result<void> require_change_permission(const AppState& state, const Request& request,
                                             std::string_view company_id, std::string_view key);

// The caller may send a company's figures to an address of its own choosing: single-user mode, or
// a session user or installation-wide API key's user holding admin.settings in company "default".
// Everyone else mails only to the address the company has stored.
bool may_name_any_recipient(const AppState& state, const Request& request);

core::Result<void> require_company_member(const AppState& state, const Request& request,
                                          std::string_view company_id);

}  // namespace http
