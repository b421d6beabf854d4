// The permission catalogue and the system groups' seeding on a real migrated database. The checks
// of the keys are the frame's (rights_test.cpp).
#include <gtest/gtest.h>

#include "http/permissions.hpp"
#include "support/database.hpp"

namespace {

using testing_support::TestDatabase;

TEST(SystemGroups, HoldTheirBuiltInKeys) {
  EXPECT_EQ(http::all_permissions().size(), 27u);
  EXPECT_EQ(http::system_group_permissions("Admin").size(), 27u);
  const auto bookkeeper = http::system_group_permissions("Boekhouder");
  EXPECT_EQ(bookkeeper.size(), 21u);
  auto holds = [&](std::string_view key) { return std::find(bookkeeper.begin(), bookkeeper.end(), key) != bookkeeper.end(); };
  EXPECT_TRUE(holds("admin.audit"));
  EXPECT_TRUE(holds("booking.approve"));
  EXPECT_FALSE(holds("booking.delete"));
  EXPECT_FALSE(holds("admin.settings"));
  EXPECT_EQ(http::system_group_permissions("Readonly"), (std::vector<std::string_view>{"report.view", "report.export"}));
  EXPECT_TRUE(http::system_group_permissions("admin").empty());
  EXPECT_TRUE(http::is_bookkeeper_permission("not.a.key"));
}

TEST(SeedPermissions, GivesEveryCompanyItsGroupsAndRestoresThemAtTheNextStart) {
  TestDatabase db;
  ASSERT_TRUE(http::seed_permissions(db.pool()));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM permissions"), 27);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM groups WHERE is_system = 1 AND id LIKE 'grp_%' AND length(id) = 36"), 10);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM group_permissions WHERE company_id = 'default'"), 61);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM group_permissions WHERE company_id = 'system'"), 61);

  // Administrators' changes to a system group last until the next start; their own groups and
  // descriptions stay.
  db.exec("DELETE FROM group_permissions WHERE permission_key = 'report.view' AND group_id = "
          "(SELECT id FROM groups WHERE company_id = 'default' AND name = 'Readonly')");
  db.exec("UPDATE groups SET description = 'ours' WHERE company_id = 'default' AND name = 'Readonly'");
  db.exec("UPDATE permissions SET description = 'changed' WHERE key = 'booking.create'");
  db.exec("INSERT INTO groups (id, company_id, name) VALUES ('own', 'default', 'Own')");
  db.exec("INSERT INTO group_permissions (company_id, group_id, permission_key) VALUES ('default', 'own', 'report.view')");
  auto readonly_id = [&] {
    auto id = db.pool().with_connection([](storage::Connection& c) {
      return c.query_text("SELECT id FROM groups WHERE company_id = 'default' AND name = 'Readonly'");
    });
    return id && *id ? **id : std::string();
  };
  const auto readonly_before = readonly_id();
  ASSERT_TRUE(http::seed_permissions(db.pool()));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM groups"), 11);
  EXPECT_EQ(readonly_id(), readonly_before);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM group_permissions WHERE company_id = 'default'"), 62);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM groups WHERE description = 'ours'"), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM group_permissions WHERE permission_key = 'report.view' AND group_id = '" +
                     readonly_before + "'"),
            1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM permissions WHERE description = 'Nieuwe boekingen maken'"), 1);
}

TEST(SeedPermissions, GivesACompanyMadeAtRunTimeItsGroupsAtOnce) {
  TestDatabase db;
  ASSERT_TRUE(http::seed_permissions(db.pool()));
  db.add_company("late");
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM groups WHERE company_id = 'late'"), 0);
  ASSERT_TRUE(http::seed_system_groups(db.pool(), "late"));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM groups WHERE company_id = 'late'"), 5);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM group_permissions WHERE company_id = 'late'"), 61);
  // A company that does not exist gets nothing, and nothing half-done stays behind.
  EXPECT_FALSE(http::seed_system_groups(db.pool(), "ghost"));
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM groups WHERE company_id = 'ghost'"), 0);
}

TEST(UserKeys, AreTheUnionOfTheUsersGroupsInOneCompany) {
  TestDatabase db;
  ASSERT_TRUE(http::seed_permissions(db.pool()));
  db.add_company("acme");
  ASSERT_TRUE(http::seed_system_groups(db.pool(), "acme"));
  db.exec("INSERT INTO users (id, username, password_hash, display_name, role) "
          "VALUES ('u1', 'both', 'x', 'B', 'Readonly')");
  db.exec("INSERT INTO user_groups (company_id, user_id, group_id) SELECT 'acme', 'u1', id FROM groups "
          "WHERE company_id = 'acme' AND name IN ('Readonly', 'Klant')");
  EXPECT_EQ(http::user_permission_keys(db.pool(), "acme", "u1").size(), 5u);
  EXPECT_TRUE(http::has_permission(db.pool(), "acme", "u1", "client.upload"));
  EXPECT_FALSE(http::has_permission(db.pool(), "default", "u1", "report.view"));
  EXPECT_FALSE(http::has_permission(db.pool(), "acme", "no-such-user", "report.view"));
}

}  // namespace
