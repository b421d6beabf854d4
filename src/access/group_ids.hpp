// A group id names a group of one company: a membership or a key written under an id that names
// no group of its company grants nothing, so every write that takes a group id asks this first.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "storage/db.hpp"

namespace access_control {

// A what-if scenario has no groups of its own: who may do what in it is decided by its parent's
// groups. Groups that earlier versions gave a scenario are passed over as if they were not there.
inline core::Result<bool> is_scenario(storage::Connection& connection, std::string_view company) {
  return TRY(connection.query_int("SELECT 1 FROM companies WHERE id = ?1 AND is_scenario <> 0", company)).has_value();
}

// Validation "error.scenario.no_own_groups" for a scenario: a write of groups, members or keys
// there would seem to grant what it never grants, so it is refused rather than sent to the parent.
inline core::Result<void> require_own_groups(storage::Connection& connection, std::string_view company) {
  if (TRY(is_scenario(connection, company))) {
    return core::fail(core::DomainError::validation("error.scenario.no_own_groups"));
  }
  return {};
}

inline core::Result<bool> is_company_group(storage::Connection& connection, std::string_view company,
                                           std::string_view group_id) {
  return TRY(connection.query_int("SELECT 1 FROM groups WHERE company_id = ?1 AND id = ?2 AND NOT EXISTS "
                                  "(SELECT 1 FROM companies WHERE id = ?1 AND is_scenario <> 0)",
                                  company, group_id))
      .has_value();
}

// NotFound naming the id when it names no group of the company.
inline core::Result<void> require_company_group(storage::Connection& connection, std::string_view company,
                                                const std::string& group_id) {
  if (!TRY(is_company_group(connection, company, group_id))) {
    return core::fail(core::DomainError::not_found("Group", group_id));
  }
  return {};
}

// NotFound naming the id when no user has it: a membership of nobody grants nothing.
inline core::Result<void> require_user(storage::Connection& connection, const std::string& user_id) {
  if (!TRY(connection.query_int("SELECT 1 FROM users WHERE id = ?1", user_id))) {
    return core::fail(core::DomainError::not_found("User", user_id));
  }
  return {};
}

}  // namespace access_control
