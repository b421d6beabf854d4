/*
 * Answers which companies a user may work with, from group membership and company links in the
 * database. is_global_admin gives the admin fact alone; user_may_address reads that fact with the
 * others in one statement and then applies the rules in order.
 */
#include "http/access.hpp"

#include "http/permissions.hpp"
#include "storage/db.hpp"

namespace http {

bool is_global_admin(storage::Pool& pool, std::string_view user_id) {
  auto found = pool.with_connection([&](storage::Connection& connection) {
    return connection.query_int(
        "SELECT 1 FROM user_groups ug JOIN groups g ON g.company_id = ug.company_id AND g.id = ug.group_id "
        "WHERE ug.user_id = ?1 AND ug.company_id = 'default' AND g.name = 'Admin' LIMIT 1",
        user_id);
  });
  // A failed query counts as not being an admin, so a database error never grants rights.
  return found && found->has_value();
}

core::Result<bool> user_may_address(storage::Pool& pool, std::string_view user_id, std::string_view company) {
  // One statement for the facts, so every request's company check costs one round trip. A
  // scenario is opened through its parent: the parent's link, or the parent being "default".
  static const std::string kSql =
      "SELECT EXISTS (SELECT 1 FROM user_groups ug JOIN groups g ON g.company_id = ug.company_id "
      "AND g.id = ug.group_id WHERE ug.user_id = ?1 AND ug.company_id = 'default' AND g.name = 'Admin') "
      "AS global_admin, "
      "EXISTS (SELECT 1 FROM user_companies WHERE user_id = ?1 AND company_id = " + rights_company_sql("?2") +
      ") AS linked, "
      "EXISTS (SELECT 1 FROM user_companies WHERE user_id = ?1) AS has_links, "
      "EXISTS (SELECT 1 FROM users WHERE id = ?1 AND access_pending = 1) AS access_pending, "
      "COALESCE(" + rights_company_sql("?2") + ", '') AS rights_company";
  return pool.with_connection([&](storage::Connection& connection) -> core::Result<bool> {
    auto statement = TRY(connection.prepare(kSql));
    statement.bind_all(user_id, company);
    if (!TRY(statement.step())) return false;
    // The order matters: pending access shuts out even a global admin, and an admin passes without
    // any link.
    if (TRY(statement.int64("access_pending")) != 0) return false;
    if (TRY(statement.int64("global_admin")) != 0) return true;
    const bool linked = TRY(statement.int64("linked")) != 0;
    const bool has_links = TRY(statement.int64("has_links")) != 0;
    // Once a user has a link to any company, only linked companies are open, and default needs a
    // link too. A user without links reaches only what resolves to default; a null there became an
    // empty text and is refused.
    if (has_links) return linked;
    return TRY(statement.text("rights_company")) == "default";
  });
}

}  // namespace http
