// Group memberships across starts of the real server: what an administrator took away stays
// away at every later start, and a database written before groups existed gives each of its
// users the group of its former role at its first start.
#include <gtest/gtest.h>

#include <signal.h>

#include <sqlite3.h>

#include <map>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "startup_fixture.hpp"
#include "storage/db.hpp"
#include "storage/migration_scripts.hpp"
#include "storage/migrations.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::HeaderList;
using testing_support::HttpClient;
using testing_support::server_executable;
using testing_support::ServerProcess;

constexpr const char* kAdminPassword = "Geheim-Wachtwoord-1";
// The first script of the group model: groups, their permissions and their members.
constexpr int kGroupModelScript = 51;

HeaderList sign_in(std::uint16_t port, const std::string& username, const std::string& password) {
  auto login = HttpClient(port).post_json("/api/v1/auth/login",
                                          core::Json::object({{"username", username}, {"password", password}}));
  EXPECT_EQ(login.status, 200) << login.body;
  const core::Json reply = login.json();
  const auto* session = reply["session_id"].as_string();
  return {{"x-session-id", session ? *session : std::string()}};
}

// Each user's groups as "company:group" texts, by user name, as the user list reports them.
std::map<std::string, std::vector<std::string>> memberships(std::uint16_t port, const HeaderList& admin) {
  auto users = HttpClient(port).get("/api/v1/auth/users", admin);
  EXPECT_EQ(users.status, 200) << users.body;
  std::map<std::string, std::vector<std::string>> out;
  const core::Json list = users.json();
  const auto* items = list["items"].as_array();
  if (items == nullptr) return out;
  for (const auto& user : *items) {
    auto& groups = out[*user["username"].as_string()];
    for (const auto& group : *user["groups"].as_array()) {
      groups.push_back(*group["company_id"].as_string() + ":" + *group["name"].as_string());
    }
  }
  return out;
}

// The first column of the first row of a query on the database file, read while no server runs.
std::string stored_text(const fs::path& database, const char* sql) {
  std::string text = "(no row)";
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_open(database.c_str(), &db) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
    const auto* value = sqlite3_column_text(statement, 0);
    text = value ? reinterpret_cast<const char*>(value) : "(null)";
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return text;
}

// One start of the server in `dir`, the `n`-th in that folder's log, on a port the system chose.
class Start {
 public:
  Start(const fs::path& dir, std::size_t n)
      : server_(server_executable(), dir, {{"PORT", "0"}, {"ADMIN_PASSWORD", kAdminPassword}}) {
    port_ = server_.wait_port(dir / "quorvane.log", n);
  }
  ~Start() {
    server_.signal(SIGTERM);
    EXPECT_EQ(server_.wait_exit(), 0);
  }
  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  std::string stderr_text() const { return server_.stderr_text(); }

 private:
  ServerProcess server_;
  std::uint16_t port_ = 0;
};

// A new installation, its users made through the API: one taken out of every group, one taken
// out of every group and suspended (and let back in later). Neither gets a group back at any
// later start.
TEST(Memberships, ANewInstallationKeepsUsersWithoutGroupsAcrossRestarts) {
  testing_support::TempDir dir;
  std::map<std::string, std::string> ids;
  {
    Start first(dir.path(), 1);
    ASSERT_TRUE(first.started()) << first.stderr_text();
    const std::uint16_t port = first.port();
    const auto admin = sign_in(port, "admin", kAdminPassword);
    HttpClient client(port);
    ASSERT_EQ(client.post_json("/api/v1/companies", core::Json::object({{"id", "acme"}, {"name", "Acme BV"}}), admin).status,
              200);
    std::string readonly;
    const core::Json groups = client.get("/api/v1/groups/list?company_id=acme", admin).json();
    for (const auto& group : *groups["items"].as_array()) {
      if (*group["name"].as_string() == "Readonly") readonly = *group["id"].as_string();
    }
    ASSERT_FALSE(readonly.empty());
    for (const char* name : {"lezer", "oud"}) {
      auto made = client.post_json("/api/v1/auth/users",
                                   core::Json::object({{"username", name},
                                                       {"password", "Lang-Wachtwoord-1"},
                                                       {"display_name", name},
                                                       {"companies", core::Json::array({"acme"})},
                                                       {"groups", core::Json::array({readonly})}}),
                                   admin);
      ASSERT_EQ(made.status, 200) << made.body;
      ids[name] = *made.json()["id"].as_string();
      auto emptied = client.put("/api/v1/auth/users/groups",
                                core::Json::object({{"user_id", ids[name]}, {"company_id", "acme"},
                                                    {"groups", core::Json::array()}}).dump(),
                                {admin[0], {"content-type", "application/json"}});
      ASSERT_EQ(emptied.status, 200) << emptied.body;
    }
    auto suspended = client.put("/api/v1/auth/users/update",
                                core::Json::object({{"id", ids["oud"]}, {"active", false}}).dump(),
                                {admin[0], {"content-type", "application/json"}});
    ASSERT_EQ(suspended.status, 200) << suspended.body;
    EXPECT_EQ(memberships(port, admin)["lezer"], std::vector<std::string>{});
  }
  for (std::size_t start = 2; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    Start again(dir.path(), start);
    ASSERT_TRUE(again.started()) << again.stderr_text();
    const std::uint16_t port = again.port();
    const auto admin = sign_in(port, "admin", kAdminPassword);
    auto found = memberships(port, admin);
    EXPECT_EQ(found["lezer"], std::vector<std::string>{});
    EXPECT_EQ(found["oud"], std::vector<std::string>{});
    EXPECT_EQ(found["admin"], std::vector<std::string>{"default:Admin"});
    if (start == 2) {
      auto back = HttpClient(port).put("/api/v1/auth/users/update",
                                       core::Json::object({{"id", ids["oud"]}, {"active", true}}).dump(),
                                       {admin[0], {"content-type", "application/json"}});
      ASSERT_EQ(back.status, 200) << back.body;
    }
  }
}

// A database of the time before groups: users with a role and company links, no groups. Its first
// start puts every active user into the system group named like its role (in each company it
// reaches, or in default when it reaches none), so the administrator signs in and administers at
// once; a membership taken away afterwards stays away.
TEST(Memberships, ADatabaseFromBeforeGroupsGivesEachUserTheGroupOfItsRoleAtItsFirstStart) {
  testing_support::TempDir dir;
  const fs::path database = dir / "data" / "quorvane.db";
  fs::create_directories(database.parent_path());
  {
    auto url = storage::DatabaseUrl::parse("sqlite:" + database.string());
    ASSERT_TRUE(url);
    auto pool = storage::Pool::connect(*url);
    ASSERT_TRUE(pool) << pool.error().display();
    for (const auto& script : storage::migration_scripts()) {
      if (script.number >= kGroupModelScript) break;
      for (const auto& statement : storage::plan_migration_script(script.sql)) {
        (void)(*pool)->transaction_alone([&](storage::Connection& c) { return c.exec(statement.sql); });
      }
    }
    const auto hash = core::hash_password(kAdminPassword);
    ASSERT_TRUE(hash);
    auto written = (*pool)->transaction([&](storage::Connection& c) -> core::Result<void> {
      TRY(c.exec("INSERT INTO companies (id, name) VALUES ('default', 'Mijn Administratie'), ('acme', 'Acme BV')"));
      TRY(c.execute("INSERT INTO users (id, username, password_hash, display_name, role, active, created_at) VALUES "
                    "('u1', 'baas', ?1, 'Baas', 'Admin', 1, '2023-05-01 09:00:00'), "
                    "('u2', 'boek', 'x', 'Boekhouder', 'Boekhouder', 1, '2023-05-02 09:00:00'), "
                    "('u3', 'kijk', 'x', 'Kijker', 'Readonly', 1, '2023-05-03 09:00:00'), "
                    "('u4', 'weg', 'x', 'Vertrokken', 'Boekhouder', 0, '2023-05-04 09:00:00')",
                    *hash));
      // Approval rules and requests of that time name their approver by role.
      TRY(c.exec("INSERT INTO approval_rules (id, company_id, name, approver_role) VALUES "
                 "('r1', 'acme', 'Grote uitgaven', 'Boekhouder')"));
      TRY(c.exec("INSERT INTO approval_requests (id, company_id, transaction_id, rule_id, required_role) VALUES "
                 "('q1', 'acme', 7, 'r1', 'Readonly')"));
      TRY(c.exec("INSERT INTO user_companies (user_id, company_id) VALUES ('u2', 'acme'), ('u3', 'acme'), "
                 "('u3', 'default'), ('u4', 'acme')"));
      return {};
    });
    ASSERT_TRUE(written) << written.error().display();
  }

  std::string kijk;
  {
    Start first(dir.path(), 1);
    ASSERT_TRUE(first.started()) << first.stderr_text();
    const std::uint16_t port = first.port();
    const auto admin = sign_in(port, "baas", kAdminPassword);
    auto found = memberships(port, admin);
    EXPECT_EQ(found["baas"], std::vector<std::string>{"default:Admin"});
    EXPECT_EQ(found["boek"], std::vector<std::string>{"acme:Boekhouder"});
    EXPECT_EQ(found["kijk"], (std::vector<std::string>{"acme:Readonly", "default:Readonly"}));
    EXPECT_EQ(found["weg"], std::vector<std::string>{});
    // No administrator is made beside the one the database holds.
    EXPECT_EQ(found.count("admin"), 0u);

    const core::Json users = HttpClient(port).get("/api/v1/auth/users", admin).json();
    for (const auto& user : *users["items"].as_array()) {
      if (*user["username"].as_string() == "kijk") kijk = *user["id"].as_string();
    }
    for (const char* company : {"acme", "default"}) {
      auto emptied = HttpClient(port).put(
          "/api/v1/auth/users/groups",
          core::Json::object({{"user_id", kijk}, {"company_id", company}, {"groups", core::Json::array()}}).dump(),
          {admin[0], {"content-type", "application/json"}});
      ASSERT_EQ(emptied.status, 200) << emptied.body;
    }
  }
  // The approvers named by role are the like-named system groups of their company now.
  EXPECT_EQ(stored_text(database, "SELECT r.approver_group_id = g.id FROM approval_rules r JOIN groups g ON "
                                  "g.company_id = r.company_id AND g.name = 'Boekhouder' WHERE r.id = 'r1'"),
            "1");
  EXPECT_EQ(stored_text(database, "SELECT q.required_group_id = g.id FROM approval_requests q JOIN groups g ON "
                                  "g.company_id = q.company_id AND g.name = 'Readonly' WHERE q.id = 'q1'"),
            "1");

  Start second(dir.path(), 2);
  ASSERT_TRUE(second.started()) << second.stderr_text();
  auto found = memberships(second.port(), sign_in(second.port(), "baas", kAdminPassword));
  EXPECT_EQ(found["kijk"], std::vector<std::string>{});
  EXPECT_EQ(found["boek"], std::vector<std::string>{"acme:Boekhouder"});
}

}  // namespace
