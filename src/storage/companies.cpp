#include "storage/companies.hpp"

#include "core/uuid.hpp"

namespace storage {

core::Result<void> ensure_company(Pool& pool, std::string_view id, std::string_view name) {
  return pool.write([&](Connection& c) -> core::Result<void> {
    TRY(c.execute("INSERT OR IGNORE INTO companies (id, name) VALUES (?1, ?2)", id, name));
    return {};
  });
}

core::Result<void> ensure_admin_user(Pool& pool, std::string_view username, std::string_view password_hash) {
  // One transaction: an administrator without its company and group links could not reach
  // anything, and a half-written start would never be repaired because a user then exists.
  return pool.transaction([&](Connection& c) -> core::Result<void> {
    auto users = TRY(c.query_int("SELECT COUNT(*) FROM users")).value_or(0);
    if (users != 0) return {};
    std::string id = TRY(core::new_uuid_v4());
    auto has_role = c.query_int("SELECT COUNT(*) FROM pragma_table_info('users') WHERE name = 'role'");
    if (has_role && has_role->value_or(0) >= 1) {
      TRY(c.execute("INSERT INTO users (id, username, password_hash, display_name, role) "
                    "VALUES (?1, ?2, ?3, ?4, 'Admin')",
                    id, username, password_hash, "Administrator"));
    } else {
      TRY(c.execute("INSERT INTO users (id, username, password_hash, display_name) VALUES (?1, ?2, ?3, ?4)", id,
                    username, password_hash, "Administrator"));
    }
    TRY(c.execute("INSERT OR IGNORE INTO user_companies (user_id, company_id) VALUES (?1, 'default')", id));
    TRY(c.execute("INSERT OR IGNORE INTO user_groups (company_id, user_id, group_id) "
                  "SELECT 'default', ?1, id FROM groups WHERE company_id = 'default' AND name = 'Admin' "
                  "AND is_system = 1",
                  id));
    return {};
  });
}

}  // namespace storage
