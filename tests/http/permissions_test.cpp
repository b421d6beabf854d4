// The permission catalogue, the system groups' seeding, and the checks handlers call, on a real
// migrated database.
#include <gtest/gtest.h>

#include "fixtures/api_server.hpp"
#include "http/access.hpp"
#include "http/permissions.hpp"
#include "support/database.hpp"

namespace {

using testing_support::ApiServer;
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

class Checks : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.add_company("acme");
    server_.add_company("beta");
    reader_ = server_.add_user({"reader", {{"acme", "Readonly"}}, {"acme"}});
    both_ = server_.add_user({"both", {{"acme", "Readonly"}, {"acme", "Klant"}}, {"acme"}});
    admin_ = server_.add_user({"admin", {{"default", "Admin"}}, {}});
    loose_ = server_.add_user({"loose", {}, {}});
  }

  http::Request with_session(const std::string& session_id) {
    http::Request request;
    request.headers.add("x-session-id", session_id);
    return request;
  }

  ApiServer server_;
  std::string reader_, both_, admin_, loose_;
};

TEST_F(Checks, RequirePermissionAsksTheUsersGroupsInThatCompany) {
  const auto& state = *server_.state();
  auto reader = with_session(server_.add_session(reader_));
  EXPECT_TRUE(http::require_permission(state, reader, "acme", "report.view"));
  auto denied = http::require_permission(state, reader, "acme", "booking.create");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "error.permission_denied");
  EXPECT_FALSE(http::require_permission(state, reader, "beta", "report.view"));
  // Two groups give the union of their keys.
  EXPECT_TRUE(http::require_permission(state, with_session(server_.add_session(both_)), "acme", "client.upload"));
  // Admin of default holds no key in a company where it is in no group.
  EXPECT_FALSE(http::require_permission(state, with_session(server_.add_session(admin_)), "acme", "report.view"));
  EXPECT_TRUE(http::require_permission(state, with_session(server_.add_session(admin_)), "default", "admin.audit"));

  // Without a verified session of an active user there is nobody to hold a key.
  for (const auto& request : {http::Request{}, with_session(server_.add_session(reader_, /*verified=*/false)),
                              with_session(server_.add_session(reader_, true, -5))}) {
    auto refused = http::require_permission(state, request, "acme", "report.view");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "error.unauthorized");
  }
  http::Request key_only;
  key_only.headers.add("authorization", "Bearer " + server_.add_api_key(reader_, "acme"));
  EXPECT_EQ(http::require_permission(state, key_only, "acme", "report.view").error().text(), "error.unauthorized");

  EXPECT_FALSE(http::has_permission(server_.pool(), "acme", "no-such-user", "report.view"));
  EXPECT_EQ(http::user_permission_keys(server_.pool(), "acme", both_).size(), 5u);
}

TEST_F(Checks, CurrentUserNeedsAVerifiedSessionOfAnActiveUser) {
  auto& pool = server_.pool();
  EXPECT_EQ(http::current_user_id(pool, with_session(server_.add_session(reader_))), reader_);
  EXPECT_FALSE(http::current_user_id(pool, with_session(server_.add_session(reader_, false))));
  server_.db().exec("UPDATE users SET active = 0 WHERE id = '" + loose_ + "'");
  EXPECT_FALSE(http::current_user_id(pool, with_session(server_.add_session(loose_))));
  EXPECT_FALSE(http::current_user_id(pool, with_session("")));
}

TEST_F(Checks, RequireCompanyMemberFollowsTheAccessRule) {
  const auto& state = *server_.state();
  EXPECT_TRUE(http::require_company_member(state, with_session(server_.add_session(reader_)), "acme"));
  EXPECT_EQ(http::require_company_member(state, with_session(server_.add_session(reader_)), "beta").error().text(),
            "error.permission_denied");
  EXPECT_TRUE(http::require_company_member(state, with_session(server_.add_session(admin_)), "beta"));
  // No company links: company default only.
  const auto loose = with_session(server_.add_session(loose_));
  EXPECT_TRUE(http::require_company_member(state, loose, "default"));
  EXPECT_FALSE(http::require_company_member(state, loose, "acme"));
  EXPECT_EQ(http::require_company_member(state, http::Request{}, "acme").error().text(), "error.unauthorized");
}

TEST(SingleUserMode, PassesThePermissionChecksWithoutHeaders) {
  ApiServer::Options options;
  options.single_user = true;
  ApiServer server(options);
  EXPECT_TRUE(http::require_permission(*server.state(), http::Request{}, "default", "admin.settings"));
  EXPECT_TRUE(http::require_company_member(*server.state(), http::Request{}, "default"));
}

}  // namespace
