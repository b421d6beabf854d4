/*
 * Answers two read-only questions about the `Admin` group of company "default", one about a user
 * and one about a group id; remove_group_member asks both before it deletes a membership.
 */
#include "access/admins.hpp"

namespace access_control {

core::Result<bool> is_last_admin(storage::Connection& connection, std::string_view user_id) {
  // `member` ignores the user's own active flag, while `others` counts only active users. With
  // member 1 and others 0 the answer is true; with others 2 it is false.
  auto statement = TRY(connection.prepare(
      "SELECT EXISTS (SELECT 1 FROM user_groups ug JOIN groups g ON g.company_id = ug.company_id AND g.id = ug.group_id "
      "WHERE ug.user_id = ?1 AND ug.company_id = 'default' AND g.name = 'Admin') AS member, "
      "(SELECT COUNT(DISTINCT ug.user_id) FROM user_groups ug "
      "JOIN groups g ON g.company_id = ug.company_id AND g.id = ug.group_id JOIN users u ON u.id = ug.user_id "
      "WHERE ug.company_id = 'default' AND g.name = 'Admin' AND u.active = 1 AND ug.user_id <> ?1) AS others"));
  statement.bind_all(user_id);
  if (!TRY(statement.step())) return false;
  return TRY(statement.int64("member")) != 0 && TRY(statement.int64("others")) == 0;
}

core::Result<bool> is_installation_admin_group(storage::Connection& connection, std::string_view company_id,
                                               std::string_view group_id) {
  // An `Admin` group of another company is answered without a query.
  if (company_id != "default") return false;
  const auto found = TRY(connection.query_int(
      "SELECT 1 FROM groups WHERE company_id = 'default' AND id = ?1 AND name = 'Admin'", group_id));
  return found.has_value();
}

}  // namespace access_control
