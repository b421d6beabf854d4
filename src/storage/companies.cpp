#include "storage/companies.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "storage/identifiers.hpp"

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

namespace {

// Companies are few (one per administration), but the walk over them still has a bound.
constexpr std::int64_t kCompaniesMax = 100'000;

// Every (table, column) of the schema that holds a company's id, read from the schema itself so
// that a table added later is never missed.
core::Result<std::vector<std::pair<std::string, std::string>>> company_id_columns(Connection& c) {
  auto statement = TRY(c.prepare(
      "SELECT m.name, p.name FROM sqlite_master m, pragma_table_info(m.name) p WHERE m.type = 'table' "
      "AND p.name IN ('company_id', 'parent_company_id') ORDER BY m.name, p.name"));
  std::vector<std::pair<std::string, std::string>> columns;
  while (TRY(statement.step())) columns.emplace_back(statement.text_at(0), statement.text_at(1));
  return columns;
}

// False when the new id is taken, the built-in "system" (in any letter case) counting as taken.
core::Result<bool> rename_company(Connection& c, const std::string& from, const std::string& to) {
  if (core::equals_ci_ascii(to, "system")) return false;
  if (TRY(c.query_int("SELECT 1 FROM companies WHERE id = ?1", to))) return false;
  // Rows refer to each other by (company_id, id): the references hold again once every table is
  // renamed, which the database checks at the commit.
  TRY(c.exec("PRAGMA defer_foreign_keys = ON"));
  // The company's count of bookings follows its bookings as they move (their triggers count them
  // under the new id), so the old count goes first rather than colliding with the new one.
  TRY(c.execute("DELETE FROM transaction_counts WHERE company_id = ?1", from));
  const auto columns = TRY(company_id_columns(c));
  for (const auto& [table, column] : columns) {
    // Names from the schema itself, quoted; the ids are bound.
    TRY(c.execute(fmt::format("UPDATE {} SET {} = ?2 WHERE {} = ?1", quote_identifier(table),
                              quote_identifier(column), quote_identifier(column)),
                  from, to));
  }
  // A change of the company itself that waits for approval names it by its id.
  TRY(c.execute("UPDATE pending_changes SET entity_id = ?2 WHERE entity_type = 'company' AND entity_id = ?1", from,
                to));
  TRY(c.execute("UPDATE companies SET id = ?2 WHERE id = ?1", from, to));
  return true;
}

}  // namespace

std::size_t trim_company_ids(Pool& pool) {
  auto ids = pool.with_connection([](Connection& c) -> core::Result<std::vector<std::string>> {
    auto statement = TRY(c.prepare("SELECT id FROM companies ORDER BY id LIMIT ?1"));
    statement.bind_all(kCompaniesMax);
    std::vector<std::string> found;
    while (TRY(statement.step())) found.push_back(statement.text_at(0));
    return found;
  });
  if (!ids) {
    core::log::warn("Company ids with blanks around them not looked for: {}", ids.error().display());
    return 0;
  }
  std::size_t renamed = 0;
  for (const auto& id : *ids) {
    const std::string trimmed(core::trim_unicode(id));
    if (trimmed == id) continue;
    if (trimmed.empty()) {
      core::log::warn("Company '{}' has an id of blanks only and keeps it; only the purge reaches it", id);
      continue;
    }
    // Alone in its transaction: the foreign keys it defers are checked at that transaction's
    // commit, which then holds this rename only.
    auto done = pool.transaction_alone([&](Connection& c) { return rename_company(c, id, trimmed); });
    if (!done) {
      core::log::warn("Company '{}' could not take the id '{}' and keeps its own: {}", id, trimmed,
                      done.error().display());
    } else if (!*done) {
      core::log::warn(
          "Company '{}' keeps its id with blanks around it: the id '{}' belongs to another company. Only the purge "
          "reaches it, by its id as stored.",
          id, trimmed);
    } else {
      core::log::info("Company '{}' now has the id '{}' in every table", id, trimmed);
      ++renamed;
    }
  }
  return renamed;
}

}  // namespace storage
