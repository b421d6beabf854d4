/*
 * Holds the permission catalogue and the system groups, writes both to the database, and answers
 * which permissions a user has in a company. seed_permissions stores the catalogue and then runs
 * seed_system_groups for companies that are not scenarios. The lookups join a user's groups to the
 * permissions of those groups, so a right reaches a user through membership. Scenario companies
 * get no groups here; rights_company_sql points their lookups at the parent company. A lookup that
 * fails in the database counts as no permission.
 */
#include "http/permissions.hpp"

#include <array>

#include <fmt/format.h>

#include "core/uuid.hpp"
#include "storage/db.hpp"

namespace http {

namespace {

// Raise the array size along with a new entry: too small a size does not compile, but too large a
// one silently adds entries with empty texts. Admin takes every key listed here and Boekhouder
// takes those not excluded below, so a new row widens both groups at the next seeding.
constexpr std::array<PermissionEntry, 27> kPermissions = {{
    {"booking.create", "booking", "Nieuwe boekingen maken"},
    {"booking.update", "booking", "Bestaande boekingen wijzigen"},
    {"booking.delete", "booking", "Boekingen verwijderen"},
    {"booking.reverse", "booking", "Storno-boekingen aanmaken"},
    {"booking.review", "booking", "Boekingen reviewen / afvinken"},
    {"booking.approve", "booking", "Approval-requests beslissen"},
    {"report.view", "report", "Rapportages bekijken"},
    {"report.export", "report", "Rapporten exporteren (CSV/HTML/PDF)"},
    {"report.custom", "report", "Eigen rapporten ontwerpen (rapport-bouwer)"},
    {"ledger.manage", "data", "Grootboekrekeningen beheren"},
    {"journal.manage", "data", "Dagboeken beheren"},
    {"relations.manage", "data", "Relaties (debiteuren/crediteuren) beheren"},
    {"analysis.manage", "data", "Analyse-dimensies + waardes beheren"},
    {"integration.manage", "integration", "Koppelingen (Mollie/Stripe/PSD2/...) instellen"},
    {"integration.confirm", "integration", "Integratie-drafts bevestigen"},
    {"bank.import", "integration", "Bankafschriften importeren"},
    {"mailbox.read", "integration", "Mailbox-inbox lezen"},
    {"approval.manage_rules", "workflow", "Approval-regels aanmaken/wijzigen"},
    {"admin.users", "admin", "Gebruikers beheren"},
    {"admin.groups", "admin", "Groepen + permissions beheren"},
    {"admin.companies", "admin", "Companies beheren"},
    {"admin.api_keys", "admin", "API-keys beheren"},
    {"admin.settings", "admin", "Systeem-instellingen wijzigen"},
    {"admin.audit", "admin", "Audit-log inzien"},
    {"client.view", "client", "Eigen administratie bekijken (read-only)"},
    {"client.upload", "client", "Documenten uploaden naar de inbox"},
    {"client.tag_private", "client", "Boekingen als priv\u00e9 markeren"},
}};

// The name ties a group to its keys in system_group_permissions and to its row in the database.
// Renaming it here alone would create a second group, and one without keys.
struct SystemGroup {
  std::string_view name;
  std::string_view description;
};

// Admin, Boekhouder, Readonly, Api, Klant, in seeding order.
constexpr std::array<SystemGroup, 5> kSystemGroups = {{
    {"Admin", "Volledig systeembeheer en alle boekhoud-acties."},
    {"Boekhouder", "Boekingen, rapportages en stamdata \u2014 geen user-beheer."},
    {"Readonly", "Alleen lezen: rapportages bekijken en exporteren."},
    {"Api", "Machine-to-machine integraties (webshops, payment-providers)."},
    {"Klant",
     "End-klant van een accountantskantoor \u2014 read-only eigen administratie, documenten uploaden, "
     "priv\u00e9-tag."},
}};

// Lists what Boekhouder lacks, not what it has: 27 catalogue entries less these 6 leave 21.
// admin.audit is not among them, so bookkeepers can hold it.
constexpr std::array<std::string_view, 6> kBookkeeperExclusions = {
    "admin.users", "admin.groups", "admin.companies", "admin.api_keys", "admin.settings", "booking.delete",
};

// Companies are few (one per administration), but the seeding loop still has a bound.
constexpr std::int64_t kCompaniesMax = 100'000;

// Company and name together identify the group, so a repeated seeding gets the same id and
// memberships that refer to it still match. A group that exists is used as it stands; its
// description is not rewritten.
core::Result<std::string> find_or_create_group(storage::Connection& connection, std::string_view company_id,
                                               const SystemGroup& group) {
  auto existing = TRY(connection.query_text("SELECT id FROM groups WHERE company_id = ?1 AND name = ?2",
                                            company_id, group.name));
  if (existing) return *existing;
  std::string id = "grp_" + TRY(core::new_uuid_v4_simple());
  TRY(connection.execute(
      "INSERT INTO groups (id, company_id, name, description, is_system) VALUES (?1, ?2, ?3, ?4, 1)", id,
      company_id, group.name, group.description));
  return id;
}

}  // namespace

std::span<const PermissionEntry> all_permissions() { return kPermissions; }

// Builds an SQL expression for the company whose groups count. An ordinary or unknown id yields
// itself, while a scenario yields its parent, provided the parent is not a scenario too. Otherwise
// the inner SELECT gives NULL, which equals no company_id, so nobody has rights there. `param` is
// pasted into the SQL several times, so it must be a numbered placeholder such as "?1", which is
// bound once, and not a value.
std::string rights_company_sql(std::string_view param) {
  return fmt::format(
      "(CASE WHEN EXISTS (SELECT 1 FROM companies WHERE id = {0} AND is_scenario <> 0) "
      "THEN (SELECT parent.id FROM companies scenario JOIN companies parent ON parent.id = scenario.parent_company_id "
      "WHERE scenario.id = {0} AND parent.is_scenario = 0) ELSE {0} END)",
      param);
}

// Answers true for any key outside the exclusion list, even one the catalogue does not contain.
bool is_bookkeeper_permission(std::string_view key) {
  return std::find(kBookkeeperExclusions.begin(), kBookkeeperExclusions.end(), key) == kBookkeeperExclusions.end();
}

// An unknown group name gives an empty list, not an error.
std::vector<std::string_view> system_group_permissions(std::string_view group_name) {
  std::vector<std::string_view> keys;
  if (group_name == "Admin") {
    for (const auto& entry : kPermissions) keys.push_back(entry.key);
  } else if (group_name == "Boekhouder") {
    for (const auto& entry : kPermissions) {
      if (is_bookkeeper_permission(entry.key)) keys.push_back(entry.key);
    }
  } else if (group_name == "Readonly") {
    keys = {"report.view", "report.export"};
  } else if (group_name == "Api") {
    keys = {"booking.create", "booking.update", "report.view", "report.export", "relations.manage",
            "integration.confirm"};
  } else if (group_name == "Klant") {
    keys = {"client.view", "client.upload", "client.tag_private", "report.view", "report.export"};
  }
  return keys;
}

// Resets the system groups of one company to the keys defined here, so permissions added to or
// taken from those groups by other means are lost; groups with other names are not touched. Run it
// inside a transaction, as seed_permissions does, because a group has no permissions between its
// DELETE and the inserts.
core::Result<void> seed_system_groups(storage::Connection& connection, std::string_view company_id) {
  for (const auto& group : kSystemGroups) {
    const std::string group_id = TRY(find_or_create_group(connection, company_id, group));
    TRY(connection.execute("DELETE FROM group_permissions WHERE company_id = ?1 AND group_id = ?2", company_id,
                           group_id));
    for (std::string_view key : system_group_permissions(group.name)) {
      TRY(connection.execute(
          "INSERT INTO group_permissions (company_id, group_id, permission_key) VALUES (?1, ?2, ?3)", company_id,
          group_id, key));
    }
  }
  return {};
}

core::Result<void> seed_system_groups(storage::Pool& pool, std::string_view company_id) {
  return pool.transaction([&](storage::Connection& connection) { return seed_system_groups(connection, company_id); });
}

// The catalogue goes in before the groups, so the keys that group_permissions refers to are
// already there. Running it again is harmless to the catalogue: a known key gets its current
// namespace and description, and a key no longer listed keeps its old row.
core::Result<void> seed_permissions(storage::Pool& pool) {
  return pool.transaction([&](storage::Connection& connection) -> core::Result<void> {
    for (const auto& entry : kPermissions) {
      TRY(connection.execute("INSERT OR REPLACE INTO permissions (key, namespace, description) VALUES (?1, ?2, ?3)",
                             entry.key, entry.namespace_name, entry.description));
    }
    std::vector<std::string> companies;
    {
      // The ids are collected first and the inner block ends the statement, so no read of
      // companies is still open while the groups are written. Scenarios are left out because their
      // rights come from the parent.
      auto statement = TRY(connection.prepare("SELECT id FROM companies WHERE is_scenario = 0 LIMIT ?1"));
      statement.bind_all(kCompaniesMax);
      while (TRY(statement.step())) companies.push_back(statement.text_at(0));
    }
    for (const auto& company : companies) TRY(seed_system_groups(connection, company));
    return {};
  });
}

// Loads the whole set at once, for callers that test several keys. DISTINCT matters because two
// groups of a user may grant the same key, and repeats would use up the row limit.
std::unordered_set<std::string> user_permission_keys(storage::Pool& pool, std::string_view company_id,
                                                     std::string_view user_id) {
  static const std::string kSql =
      "SELECT DISTINCT gp.permission_key FROM user_groups ug JOIN group_permissions gp "
      "ON gp.company_id = ug.company_id AND gp.group_id = ug.group_id "
      "WHERE ug.company_id = " + rights_company_sql("?1") + " AND ug.user_id = ?2 LIMIT 10000";
  auto keys = pool.with_connection([&](storage::Connection& connection) -> core::Result<std::unordered_set<std::string>> {
    auto statement = TRY(connection.prepare(kSql));
    statement.bind_all(company_id, user_id);
    std::unordered_set<std::string> found;
    while (TRY(statement.step())) found.insert(statement.text_at(0));
    return found;
  });
  // A database error looks the same as a user without groups: the set is empty and access is
  // denied.
  if (!keys) return {};
  return std::move(keys).value();
}

// Asks for one key and stops at the first matching row, using the same joins and company rule as
// user_permission_keys so that both give the same answer.
bool has_permission(storage::Pool& pool, std::string_view company_id, std::string_view user_id,
                    std::string_view key) {
  static const std::string kSql =
      "SELECT 1 FROM user_groups ug JOIN group_permissions gp "
      "ON gp.company_id = ug.company_id AND gp.group_id = ug.group_id "
      "WHERE ug.company_id = " + rights_company_sql("?1") + " AND ug.user_id = ?2 AND gp.permission_key = ?3 LIMIT 1";
  auto found = pool.with_connection(
      [&](storage::Connection& connection) { return connection.query_int(kSql, company_id, user_id, key); });
  // The first test says that the query ran, the second that it found a row; both are needed for a
  // yes.
  return found && found->has_value();
}

}  // namespace http
