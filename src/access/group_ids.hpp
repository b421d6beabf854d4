// A group id names a group of one company: a membership or a key written under an id that names
// no group of its company grants nothing, so every write that takes a group id asks this first.
#pragma once

#include <string>
#include <string_view>

#include "core/result.hpp"
#include "storage/db.hpp"

namespace access_control {

inline core::Result<bool> is_company_group(storage::Connection& connection, std::string_view company,
                                           std::string_view group_id) {
  return TRY(connection.query_int("SELECT 1 FROM groups WHERE company_id = ?1 AND id = ?2", company, group_id))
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
