// The real quorvane executable, started as a user starts it: its exit statuses, its messages, its
// config.env, its first start in an empty folder, and its stop on a signal.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "startup_fixture.hpp"
#include "core/json.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_text_file;
using testing_support::write_text_file;

using testing_support::listening_port;
using testing_support::server_executable;
using testing_support::ServerProcess;

TEST(ProcessTest, AFirstStartInAnEmptyFolderServesAndStopsCleanlyOnSigint) {
  testing_support::TempDir dir;
  write_text_file(dir / "web" / "index.html", "<p>The API runs.</p>\n");
  const auto started = std::chrono::steady_clock::now();
  ServerProcess server(server_executable(), dir.path(), {{"PORT", "0"}});
  const auto port = server.wait_port(dir / "quorvane.log");
  ASSERT_NE(port, 0) << server.stderr_text();
  auto home = testing_support::HttpClient(port).get("/");
  const auto served = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.body, "<p>The API runs.</p>\n");
  std::printf("first served request after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(served).count()));

  server.signal(SIGINT);
  EXPECT_EQ(server.wait_exit(), 0);
  EXPECT_TRUE(fs::is_regular_file(dir / "data" / "quorvane.db"));
  EXPECT_TRUE(fs::is_regular_file(dir / "data" / "quorvane.db.key"));
  const std::string log = read_text_file(dir / "quorvane.log");
  EXPECT_NE(log.find("Quorvane v0.95.17 starting..."), std::string::npos);
  EXPECT_NE(log.find("Database initialized at sqlite:./data/quorvane.db"), std::string::npos);
  EXPECT_NE(log.find("Received SIGINT; stopping"), std::string::npos);
  EXPECT_NE(log.find("Stopped"), std::string::npos);
  EXPECT_EQ(server.stderr_text(), "");
}

TEST(ProcessTest, AStartUpStopExitsWith101AndItsMessageOnStandardError) {
  testing_support::TempDir dir;
  ServerProcess server(server_executable(), dir.path(), {{"PORT", "0"}, {"QUORVANE_BIND", "localhost"}});
  EXPECT_EQ(server.wait_exit(), 101);
  EXPECT_EQ(server.stderr_text(), "QUORVANE_BIND must be a valid IP address (e.g. 127.0.0.1 or 0.0.0.0)\n");
  EXPECT_EQ(read_text_file(dir / "quorvane.log").find("QUORVANE_BIND must"), std::string::npos);

  ServerProcess bad_url(server_executable(), dir.path(), {{"PORT", "0"}, {"DATABASE_URL", "mysql://x"}});
  EXPECT_EQ(bad_url.wait_exit(), 101);
  EXPECT_TRUE(bad_url.stderr_text().starts_with("Failed to connect to database: ")) << bad_url.stderr_text();
}

TEST(ProcessTest, ConfigEnvBesideTheExecutableWinsOverTheWorkingFolderAndTheEnvironment) {
  testing_support::TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "cwd");
  fs::copy_file(server_executable(), dir / "bin" / "quorvane");
  write_text_file(dir / "cwd" / "config.env", "QUORVANE_BIND = 127.0.0.1\nPORT=0\n");
  // Quotes are kept: the executable's file makes the address invalid, and it is the one applied.
  write_text_file(dir / "bin" / "config.env", "QUORVANE_BIND=\"127.0.0.1\"\nPORT=0\n");
  {
    ServerProcess server(dir / "bin" / "quorvane", dir / "cwd", {{"QUORVANE_BIND", "127.0.0.1"}});
    EXPECT_EQ(server.wait_exit(), 101);
    EXPECT_EQ(server.stderr_text(), "QUORVANE_BIND must be a valid IP address (e.g. 127.0.0.1 or 0.0.0.0)\n");
  }
  fs::remove(dir / "bin" / "config.env");
  {
    // The working folder's file now applies, over the environment's unusable value.
    ServerProcess server(dir / "bin" / "quorvane", dir / "cwd", {{"QUORVANE_BIND", "localhost"}, {"PORT", "1"}});
    ASSERT_NE(server.wait_port(dir / "cwd" / "quorvane.log"), 0) << server.stderr_text();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait_exit(), 0);
  }
}

TEST(ProcessTest, ARestartComesBackAsANewProcessWithTheStagedRestoreLive) {
  testing_support::TempDir dir;
  ServerProcess server(server_executable(), dir.path(), {{"PORT", "0"}, {"ADMIN_PASSWORD", "Geheim-Wachtwoord-1"}});
  const std::uint16_t port = server.wait_port(dir / "quorvane.log");
  ASSERT_NE(port, 0) << server.stderr_text();
  testing_support::HttpClient client(port);
  auto login =
      client.post_json("/api/v1/auth/login", core::Json::object({{"username", "admin"}, {"password", "Geheim-Wachtwoord-1"}}));
  ASSERT_EQ(login.status, 200) << login.body;
  const testing_support::HeaderList session = {{"x-session-id", *login.json()["session_id"].as_string()}};

  // A backup with the currency EUR, then a change, then the backup staged for the next start.
  auto made = client.post("/api/v1/settings/backup-now", "", session);
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string name = std::filesystem::path(*made.json()["file"].as_string()).filename().string();
  ASSERT_EQ(client.post_json("/api/v1/settings", core::Json::object({{"key", "default_currency"}, {"value", "USD"}}), session).status, 200);
  ASSERT_EQ(client.post_json("/api/v1/settings/backup/restore-from-list", core::Json::object({{"filename", name}}), session).status, 200);
  const auto old_pid = client.get("/api/v1/monitor/status", session).json()["process"]["pid"].as_uint64();
  ASSERT_TRUE(old_pid.has_value());

  auto restart = client.post("/api/v1/settings/restart", "", session);
  ASSERT_EQ(restart.status, 200) << restart.body;
  EXPECT_EQ(restart.json()["status"], core::Json("restarting"));
  EXPECT_EQ(server.wait_exit(), 0);

  // A new process answers, on a port of its own choosing as the first did; sessions live in the
  // restored database, which was backed up after the login.
  const std::uint16_t again = listening_port(dir / "quorvane.log", 2);
  ASSERT_NE(again, 0) << read_text_file(dir / "quorvane.log");
  auto status = testing_support::HttpClient(again).get("/api/v1/monitor/status", session);
  ASSERT_EQ(status.status, 200) << status.body;
  const auto new_pid = status.json()["process"]["pid"].as_uint64();
  ASSERT_TRUE(new_pid.has_value());
  EXPECT_NE(*new_pid, *old_pid);
  auto currency = testing_support::HttpClient(again).get("/api/v1/settings/get?key=default_currency", session);
  EXPECT_EQ(currency.body, R"({"key":"default_currency","value":"EUR"})");
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "pending_restore.db"));
  ::kill(static_cast<pid_t>(*new_pid), SIGTERM);
  for (int i = 0; i < 100 && ::kill(static_cast<pid_t>(*new_pid), 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// Whatever the server creates holds the books or its secrets: its own user alone may read it,
// whatever mask the shell that started it had.
TEST(ProcessTest, AFreshStartCreatesItsFilesForItsOwnUserOnly) {
  testing_support::TempDir dir;
  const mode_t shell_mask = ::umask(022);
  ServerProcess server(server_executable(), dir.path(), {{"PORT", "0"}, {"ADMIN_PASSWORD", "Geheim-Wachtwoord-1"}});
  ::umask(shell_mask);
  const auto port = server.wait_port(dir / "quorvane.log");
  ASSERT_NE(port, 0) << server.stderr_text();
  // A write, so that the write-ahead log holds pages of its own.
  auto login = testing_support::HttpClient(port).post_json(
      "/api/v1/auth/login", core::Json::object({{"username", "admin"}, {"password", "Geheim-Wachtwoord-1"}}));
  ASSERT_EQ(login.status, 200) << login.body;
  for (const char* name : {"data/quorvane.db", "data/quorvane.db-wal", "data/quorvane.db-shm", "data/quorvane.db.key",
                           "data/quorvane.db.lock", "quorvane.log"}) {
    struct stat info {};
    ASSERT_EQ(::stat((dir / name).c_str(), &info), 0) << name;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << name;
  }
  struct stat folder {};
  ASSERT_EQ(::stat((dir / "data").c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0077, 0u);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
}

// A shell's limit of open files (1 024 on Debian) is below what the connection table of 1 024,
// the readers that gave way and are about to be answered, the database and the spool files take
// together: past it a new client waits in the kernel's queue while the table holds slow senders.
// The server raises its own soft limit to the hard one, as far as the system lets it.
TEST(ProcessTest, TheServerRaisesItsLimitOfOpenFilesToTheHardLimit) {
  rlimit shell{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &shell), 0);
  if (shell.rlim_max != RLIM_INFINITY && shell.rlim_max <= 256) GTEST_SKIP() << "the hard limit is 256 or less";
  rlimit low = shell;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  testing_support::TempDir dir;
  ServerProcess server(server_executable(), dir.path(), {{"PORT", "0"}});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &shell), 0);
  const auto port = server.wait_port(dir / "quorvane.log");
  ASSERT_NE(port, 0) << server.stderr_text();
  rlimit served{};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, nullptr, &served), 0);
  EXPECT_EQ(served.rlim_cur, served.rlim_max);
  EXPECT_EQ(served.rlim_max, shell.rlim_max);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
}

// A second server that stops "at once" does so within this, even on a busy machine: far less
// than the 30 s a restart's successor waits for the database.
constexpr std::chrono::milliseconds kAtOnce{20'000};

// How often the log holds a text.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// A second server on a database in use stops at once, naming the first, before it reads the
// schema or binds a port; the first serves on.
TEST(ProcessTest, ASecondServerOnADatabaseInUseStopsAtOnce) {
  testing_support::TempDir dir;
  ServerProcess first(server_executable(), dir.path(), {{"PORT", "0"}});
  const auto port = first.wait_port(dir / "quorvane.log");
  ASSERT_NE(port, 0) << first.stderr_text();

  ServerProcess second(server_executable(), dir.path(), {{"PORT", "0"}});
  EXPECT_EQ(second.wait_exit(kAtOnce), 101);
  EXPECT_EQ(second.stderr_text(), "Another Quorvane server (process " + std::to_string(first.pid()) +
                                      ") is using the database ./data/quorvane.db; stopping\n");
  const std::string log = read_text_file(dir / "quorvane.log");
  EXPECT_EQ(occurrences(log, "Database initialized at "), 1u);
  EXPECT_EQ(occurrences(log, "Server listening on "), 1u);
  EXPECT_EQ(testing_support::HttpClient(port).get("/api/v1/auth/mode").status, 200);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
}

// A second server on the port of a running one, with a database of its own: it stops with the
// address, the reason and the two variables that choose another place, and the first serves on.
TEST(ProcessTest, ASecondServerOnATakenPortSaysSoAndNamesPortAndBind) {
  testing_support::TempDir dir;
  ServerProcess first(server_executable(), dir.path(), {{"PORT", "0"}});
  const auto port = first.wait_port(dir / "quorvane.log");
  ASSERT_NE(port, 0) << first.stderr_text();

  fs::create_directories(dir / "second");
  ServerProcess second(server_executable(), dir / "second", {{"PORT", std::to_string(port)}});
  EXPECT_EQ(second.wait_exit(), 101);
  const std::string said = second.stderr_text();
  EXPECT_EQ(said, "Failed to bind address: 127.0.0.1:" + std::to_string(port) +
                      " is already in use (another server listens there); set PORT to a free port or QUORVANE_BIND "
                      "to another address\n");
  EXPECT_EQ(testing_support::HttpClient(port).get("/api/v1/auth/mode").status, 200);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
}

std::int64_t stored_count(const fs::path& database, const char* sql);
bool change_stored(const fs::path& database, const char* sql);

// A database reached through another name is the same database: a symbolic link or a hard link
// to one in use is refused at once, before the schema scripts run or a key file is made beside
// the link, and the successor of a restart started through the link waits for it instead.
TEST(ProcessTest, ASecondServerThroughALinkToADatabaseInUseStopsAtOnce) {
  struct Case {
    const char* name;
    void (*make_link)(const fs::path& target, const fs::path& link);
    bool own_key;
  };
  const Case cases[] = {
      {"symbolic link", [](const fs::path& target, const fs::path& link) { fs::create_symlink(target, link); }, false},
      {"hard link", [](const fs::path& target, const fs::path& link) { fs::create_hard_link(target, link); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    ServerProcess first(server_executable(), dir.path(), {{"PORT", "0"}});
    const auto port = first.wait_port(dir / "quorvane.log");
    ASSERT_NE(port, 0) << first.stderr_text();
    const fs::path database = dir / "data" / "quorvane.db";
    const std::string key = read_text_file(database.string() + ".key");
    ASSERT_FALSE(key.empty());
    // Every run of the schema scripts puts a deleted built-in currency back.
    ASSERT_TRUE(change_stored(database, "DELETE FROM currencies WHERE code = 'USD'"));

    fs::create_directories(dir / "other");
    const fs::path link = dir / "other" / "books.db";
    c.make_link(database, link);
    const std::vector<std::pair<std::string, std::string>> env = {{"PORT", "0"}, {"DATABASE_URL", "sqlite:" + link.string()}};
    ServerProcess second(server_executable(), dir / "other", env);
    EXPECT_EQ(second.wait_exit(kAtOnce), 101);
    EXPECT_EQ(second.stderr_text(), "Another Quorvane server (process " + std::to_string(first.pid()) +
                                        ") is using the database " + link.string() + "; stopping\n");
    EXPECT_EQ(stored_count(database, "SELECT COUNT(*) FROM currencies WHERE code = 'USD'"), 0);
    EXPECT_FALSE(fs::exists(link.string() + ".key"));
    EXPECT_EQ(read_text_file(database.string() + ".key"), key);
    EXPECT_EQ(read_text_file(dir / "other" / "quorvane.log").find("Database initialized at "), std::string::npos);
    EXPECT_EQ(testing_support::HttpClient(port).get("/api/v1/auth/mode").status, 200);

    // A hard link is a name of its own, with a key file of its own.
    if (c.own_key) fs::copy_file(database.string() + ".key", link.string() + ".key");
    ServerProcess successor(server_executable(), dir / "other", env, {"--after-restart"});
    EXPECT_FALSE(successor.wait_exit(std::chrono::milliseconds(1'500)).has_value()) << successor.stderr_text();
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait_exit(), 0);
    ASSERT_NE(successor.wait_port(dir / "other" / "quorvane.log"), 0) << successor.stderr_text();
    successor.signal(SIGTERM);
    EXPECT_EQ(successor.wait_exit(), 0);
    EXPECT_EQ(stored_count(database, "SELECT COUNT(*) FROM currencies WHERE code = 'USD'"), 1);
  }
}

// A staged restore puts another file under the database's name at the start: the lock moves
// with it, so a hard link made to the restored file afterwards is refused as well.
TEST(ProcessTest, AHardLinkToARestoredDatabaseInUseIsRefused) {
  testing_support::TempDir dir;
  {
    ServerProcess once(server_executable(), dir.path(), {{"PORT", "0"}});
    ASSERT_NE(once.wait_port(dir / "quorvane.log"), 0) << once.stderr_text();
    once.signal(SIGTERM);
    ASSERT_EQ(once.wait_exit(), 0);
  }
  const fs::path database = dir / "data" / "quorvane.db";
  fs::copy_file(database, dir / "data" / "pending_restore.db");
  ServerProcess first(server_executable(), dir.path(), {{"PORT", "0"}});
  ASSERT_NE(first.wait_port(dir / "quorvane.log", 2), 0) << first.stderr_text();
  ASSERT_FALSE(fs::exists(dir / "data" / "pending_restore.db")) << read_text_file(dir / "quorvane.log");

  fs::create_directories(dir / "other");
  const fs::path link = dir / "other" / "books.db";
  fs::create_hard_link(database, link);
  ServerProcess second(server_executable(), dir / "other", {{"PORT", "0"}, {"DATABASE_URL", "sqlite:" + link.string()}});
  EXPECT_EQ(second.wait_exit(kAtOnce), 101);
  EXPECT_EQ(second.stderr_text(), "Another Quorvane server (process " + std::to_string(first.pid()) +
                                      ") is using the database " + link.string() + "; stopping\n");
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
}

// The successor of a restart may find its predecessor still finishing: it waits for the database
// where any other start stops, and serves once the predecessor has gone.
TEST(ProcessTest, TheSuccessorOfARestartWaitsForTheDatabase) {
  testing_support::TempDir dir;
  ServerProcess first(server_executable(), dir.path(), {{"PORT", "0"}});
  ASSERT_NE(first.wait_port(dir / "quorvane.log"), 0) << first.stderr_text();
  ServerProcess successor(server_executable(), dir.path(), {{"PORT", "0"}}, {"--after-restart"});
  EXPECT_FALSE(successor.wait_exit(std::chrono::milliseconds(1'500)).has_value()) << successor.stderr_text();
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
  ASSERT_NE(successor.wait_port(dir / "quorvane.log", 2), 0) << successor.stderr_text();
  successor.signal(SIGTERM);
  EXPECT_EQ(successor.wait_exit(), 0);
}

// The mailbox filter mode chosen for company default governs a company made afterwards, which
// has no mode of its own, and goes on doing so restart after restart: no start gives the later
// company a mode of its own.
TEST(ProcessTest, TheFilterModeOfDefaultGovernsALaterCompanyThroughRestarts) {
  testing_support::TempDir dir;
  // Each start takes a port the system chooses, and the log names it.
  const std::vector<std::pair<std::string, std::string>> env = {{"PORT", "0"}, {"ADMIN_PASSWORD", "Geheim-Wachtwoord-1"}};
  auto server = std::make_unique<ServerProcess>(server_executable(), dir.path(), env);
  std::uint16_t port = server->wait_port(dir / "quorvane.log");
  ASSERT_NE(port, 0) << server->stderr_text();
  testing_support::HttpClient client(port);
  auto login =
      client.post_json("/api/v1/auth/login", core::Json::object({{"username", "admin"}, {"password", "Geheim-Wachtwoord-1"}}));
  ASSERT_EQ(login.status, 200) << login.body;
  const testing_support::HeaderList session = {{"x-session-id", *login.json()["session_id"].as_string()}};
  auto chosen = client.post_json(
      "/api/v1/settings",
      core::Json::object({{"company_id", "default"}, {"key", "mailbox_filter_mode"}, {"value", "whitelist"}}), session);
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  auto created = client.post_json("/api/v1/companies", core::Json::object({{"id", "acme"}, {"name", "Acme BV"}}), session);
  ASSERT_LT(created.status, 300) << created.body;
  auto mode_of_acme = [&] {
    return testing_support::HttpClient(port)
        .get("/api/v1/settings/get?key=mailbox_filter_mode&company_id=acme", session)
        .body;
  };
  const std::string whitelist = R"({"key":"mailbox_filter_mode","value":"whitelist"})";
  EXPECT_EQ(mode_of_acme(), whitelist);

  for (std::size_t start = 2; start <= 3; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    server->signal(SIGTERM);
    ASSERT_EQ(server->wait_exit(), 0);
    server = std::make_unique<ServerProcess>(server_executable(), dir.path(), env);
    port = server->wait_port(dir / "quorvane.log", start);
    ASSERT_NE(port, 0) << server->stderr_text();
    EXPECT_EQ(mode_of_acme(), whitelist);
  }
  EXPECT_EQ(stored_count(dir / "data" / "quorvane.db",
                         "SELECT COUNT(*) FROM settings WHERE company_id = 'acme' AND key = 'mailbox_filter_mode'"),
            0);
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait_exit(), 0);
}

// The processes of this executable whose working folder is `folder`.
std::vector<pid_t> servers_in(const fs::path& folder) {
  std::vector<pid_t> found;
  std::error_code ec;
  const fs::path executable = fs::canonical(server_executable(), ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    if (fs::read_symlink(entry.path() / "exe", gone) != executable || gone) continue;
    if (fs::read_symlink(entry.path() / "cwd", gone) != fs::canonical(folder, ec) || gone) continue;
    found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

TEST(ProcessTest, TenRestartRequestsAtOnceLeaveOneServer) {
  testing_support::TempDir dir;
  ServerProcess server(server_executable(), dir.path(), {{"PORT", "0"}, {"ADMIN_PASSWORD", "Geheim-Wachtwoord-1"}});
  const std::uint16_t port = server.wait_port(dir / "quorvane.log");
  ASSERT_NE(port, 0) << server.stderr_text();
  auto login = testing_support::HttpClient(port).post_json(
      "/api/v1/auth/login", core::Json::object({{"username", "admin"}, {"password", "Geheim-Wachtwoord-1"}}));
  ASSERT_EQ(login.status, 200) << login.body;
  const testing_support::HeaderList session = {{"x-session-id", *login.json()["session_id"].as_string()}};

  std::vector<std::thread> clients;
  std::atomic<int> restarting{0};
  for (int i = 0; i < 10; ++i) {
    clients.emplace_back([&] {
      auto reply = testing_support::HttpClient(port).post("/api/v1/settings/restart", "", session);
      if (reply.status == 200 && reply.json()["status"] == core::Json("restarting")) ++restarting;
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(restarting, 10);
  EXPECT_EQ(server.wait_exit(), 0);
  const std::uint16_t again = listening_port(dir / "quorvane.log", 2);
  ASSERT_NE(again, 0) << read_text_file(dir / "quorvane.log");
  // A second successor, had one been started, would be on its way by now.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string log = read_text_file(dir / "quorvane.log");
  EXPECT_EQ(occurrences(log, "restart helper spawned"), 1u) << log;
  EXPECT_EQ(occurrences(log, "Server listening on "), 2u) << log;
  const auto servers = servers_in(dir.path());
  EXPECT_EQ(servers.size(), 1u);
  EXPECT_EQ(testing_support::HttpClient(again).get("/api/v1/auth/mode").status, 200);
  for (const pid_t pid : servers) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

namespace {

// Descriptions of the bookings in the database file, read after the server is gone.
// The rows of a table in the database file, read after the server is gone.
std::int64_t stored_count(const fs::path& database, const char* sql) {
  std::int64_t count = -1;
  sqlite3* db = nullptr;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_open(database.c_str(), &db) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
    count = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return count;
}

bool change_stored(const fs::path& database, const char* sql) {
  sqlite3* db = nullptr;
  const bool changed = sqlite3_open(database.c_str(), &db) == SQLITE_OK &&
                       sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK && sqlite3_changes(db) > 0;
  sqlite3_close(db);
  return changed;
}

std::set<std::string> stored_descriptions(const fs::path& database) {
  std::set<std::string> found;
  sqlite3* db = nullptr;
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return found;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT description FROM transactions", -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      found.insert(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return found;
}

core::Json crash_booking(const std::string& description) {
  auto line = [&](int nr, const char* account, const char* side) {
    return core::Json::object({{"line_nr", nr},
                               {"account_id", account},
                               {"effective_date", "2024-03-15"},
                               {"description", description},
                               {"amount", "12.50"},
                               {"debit_credit", side}});
  };
  return core::Json::object({{"company_id", "default"},
                             {"id", 0},
                             {"journal_id", "MEMO"},
                             {"description", description},
                             {"period_number", 3},
                             {"fiscal_year", 2024},
                             {"date", "2024-03-15"},
                             {"lines", core::Json::array({line(1, "4000", "Debit"), line(2, "1100", "Credit")})}});
}

// The two accounts every booking of crash_booking names.
void add_crash_accounts_and_journal(std::uint16_t port, const testing_support::HeaderList& headers) {
  for (const auto& [id, type] : {std::pair{"4000", "ProfitLoss"}, std::pair{"1100", "Balance"}}) {
    auto account = testing_support::HttpClient(port).post_json(
        "/api/v1/ledger?company_id=default",
        core::Json::object({{"company_id", "default"}, {"id", id}, {"description", id}, {"account_type", type}}),
        headers);
    ASSERT_EQ(account.status, 200) << account.body;
  }
  auto journal = testing_support::HttpClient(port).post_json(
      "/api/v1/journals?company_id=default",
      core::Json::object(
          {{"company_id", "default"}, {"id", "MEMO"}, {"description", "Memoriaal"}, {"journal_type", "Memorial"}}),
      headers);
  ASSERT_EQ(journal.status, 200) << journal.body;
}

}  // namespace

// A booking is acknowledged only once it is durable: the server is killed (SIGKILL, no clean stop)
// while eight clients book at once, and every booking it answered 200 to is in the file after a
// restart.
TEST(ProcessTest, EveryAcknowledgedBookingSurvivesAKillDuringConcurrentBookings) {
  testing_support::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> env = {{"PORT", "0"}, {"QUORVANE_SINGLE_USER", "1"}};
  const fs::path database = dir / "data" / "quorvane.db";
  static constexpr const char* kBookingAuditRows =
      "SELECT COUNT(*) FROM audit_log WHERE details LIKE 'POST /api/v1/journals/book?%'";
  std::set<std::string> acknowledged;
  std::string session;
  std::int64_t audit_rows_before = -1;
  {
    ServerProcess server(server_executable(), dir.path(), env);
    const auto port = server.wait_port(dir / "quorvane.log");
    ASSERT_NE(port, 0) << server.stderr_text();
    // Single-user mode: the person at this machine signs in without a password.
    auto login = testing_support::HttpClient(port).post("/api/v1/auth/auto-login", "");
    ASSERT_EQ(login.status, 200) << login.body;
    const core::Json signed_in = login.json();
    ASSERT_NE(signed_in["session_id"].as_string(), nullptr) << login.body;
    session = *signed_in["session_id"].as_string();
    const testing_support::HeaderList headers = {{"x-session-id", session}};
    add_crash_accounts_and_journal(port, headers);
    auto first = testing_support::HttpClient(port).post_json("/api/v1/journals/book?company_id=default&force=true",
                                                             crash_booking("probe"), headers);
    ASSERT_EQ(first.status, 200) << first.body;

    std::mutex mutex;
    std::atomic<int> answered{0};
    std::atomic<bool> killed{false};
    std::atomic<int> finished{0};
    std::vector<std::thread> clients;
    for (int client = 0; client < 8; ++client) {
      clients.emplace_back([&, client] {
        // A raw connection: after the kill a missing reply is expected, not a failure.
        testing_support::HttpConnection connection("127.0.0.1", port);
        testing_support::HttpRequest request;
        request.method = "POST";
        request.target = "/api/v1/journals/book?company_id=default&force=true";
        for (int n = 0; n < 100'000 && !killed; ++n) {
          const std::string description = "crash " + std::to_string(client) + "-" + std::to_string(n);
          request.headers = {{"x-session-id", session}, {"content-type", "application/json"}};
          request.body = crash_booking(description).dump();
          auto reply = connection.write_request(request) ? connection.read_response() : std::nullopt;
          if (!reply || reply->status != 200) break;
          std::lock_guard lock(mutex);
          acknowledged.insert(description);
          ++answered;
        }
        ++finished;
      });
    }
    while (answered < 400 && finished < 8) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server.signal(SIGKILL);
    killed = true;
    for (auto& client : clients) client.join();
    EXPECT_EQ(server.wait_exit(), 128 + SIGKILL);
    // Each booking stored, acknowledged or not, has its audit row: they commit together.
    EXPECT_EQ(stored_count(database, kBookingAuditRows), stored_count(database, "SELECT COUNT(*) FROM transactions"));
  }
  {
    // The restart recovers the write-ahead log; a clean stop leaves the file whole. (The log of
    // the first run goes, so that its port line is not read again.)
    fs::remove(dir / "quorvane.log");
    audit_rows_before = stored_count(database, kBookingAuditRows);
    ServerProcess server(server_executable(), dir.path(), env);
    const auto port = server.wait_port(dir / "quorvane.log");
    ASSERT_NE(port, 0) << server.stderr_text();
    // A burst of bookings right before a clean stop: the stop writes every audit row still queued.
    std::vector<std::thread> clients;
    std::atomic<int> booked{0};
    for (int client = 0; client < 4; ++client) {
      clients.emplace_back([&, client] {
        testing_support::HttpClient http(port);
        for (int n = 0; n < 25; ++n) {
          const auto description = "after restart " + std::to_string(client) + "-" + std::to_string(n);
          auto reply = http.post_json("/api/v1/journals/book?company_id=default&force=true",
                                      crash_booking(description), {{"x-session-id", session}});
          if (reply.status == 200) ++booked;
        }
      });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(booked, 100);
    server.signal(SIGINT);
    EXPECT_EQ(server.wait_exit(), 0);
  }
  EXPECT_EQ(stored_count(database, kBookingAuditRows), audit_rows_before + 100);
  const auto stored = stored_descriptions(database);
  std::size_t missing = 0;
  for (const auto& description : acknowledged) missing += stored.count(description) == 0 ? 1 : 0;
  EXPECT_GE(acknowledged.size(), 400u);
  EXPECT_EQ(missing, 0u) << "of " << acknowledged.size() << " acknowledged bookings";
}

// The audit row of a booking commits with the booking: a kill right after the answer, when a row
// written later would still be waiting, leaves every booking with its row. A lone booking each
// time, the server killed as soon as its 200 arrives, twelve times over.
TEST(ProcessTest, AKillRightAfterABookingsAnswerKeepsItsAuditRow) {
  testing_support::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> env = {{"PORT", "0"}, {"QUORVANE_SINGLE_USER", "1"}};
  const fs::path database = dir / "data" / "quorvane.db";
  constexpr int kRounds = 12;
  int acknowledged = 0;
  for (int round = 0; round < kRounds; ++round) {
    fs::remove(dir / "quorvane.log");
    ServerProcess server(server_executable(), dir.path(), env);
    const auto port = server.wait_port(dir / "quorvane.log");
    ASSERT_NE(port, 0) << server.stderr_text();
    auto login = testing_support::HttpClient(port).post("/api/v1/auth/auto-login", "");
    ASSERT_EQ(login.status, 200) << login.body;
    const testing_support::HeaderList headers = {{"x-session-id", *login.json()["session_id"].as_string()}};
    if (round == 0) add_crash_accounts_and_journal(port, headers);
    auto booked = testing_support::HttpClient(port).post_json("/api/v1/journals/book?company_id=default&force=true",
                                                              crash_booking("lone " + std::to_string(round)), headers);
    server.signal(SIGKILL);
    ASSERT_EQ(booked.status, 200) << booked.body;
    ++acknowledged;
    EXPECT_EQ(server.wait_exit(), 128 + SIGKILL);
  }
  EXPECT_EQ(stored_count(database, "SELECT COUNT(*) FROM transactions WHERE description LIKE 'lone %'"), acknowledged);
  EXPECT_EQ(stored_count(database, "SELECT COUNT(*) FROM audit_log WHERE details LIKE 'POST /api/v1/journals/book?%'"),
            acknowledged);
  // The accounts' rows too: each answer came well before a later kill, yet nothing else was written
  // in between that they could have ridden along with.
  EXPECT_EQ(stored_count(database, "SELECT COUNT(*) FROM audit_log WHERE details LIKE 'POST /api/v1/ledger?%'"), 2);
}

namespace {

// The files a database download makes beside the database while it copies it.
std::vector<std::string> download_copies(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(".quorvane-download-")) found.push_back(name);
  }
  return found;
}

}  // namespace

// The copy a database download makes (and its journal) is left half written by a kill during the
// download; the next start removes it, as it removes an unfinished upload.
TEST(ProcessTest, TheCopyOfADatabaseDownloadCutOffByAKillIsGoneAfterTheNextStart) {
  testing_support::TempDir dir;
  const std::vector<std::pair<std::string, std::string>> env = {{"PORT", "0"}, {"QUORVANE_SINGLE_USER", "1"}};
  const fs::path data = dir / "data";
  const auto start = [&] {
    fs::remove(dir / "quorvane.log");
    return std::make_unique<ServerProcess>(server_executable(), dir.path(), env);
  };
  {
    auto server = start();
    ASSERT_NE(server->wait_port(dir / "quorvane.log"), 0) << server->stderr_text();
    server->signal(SIGINT);
    ASSERT_EQ(server->wait_exit(), 0);
  }
  // 64 MiB of ballast, so that the copy takes long enough to be caught in the middle.
  ASSERT_TRUE(change_stored(data / "quorvane.db",
                            "CREATE TABLE ballast (b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                            "FROM n WHERE i < 128) INSERT INTO ballast SELECT randomblob(512 * 1024) FROM n"));

  std::vector<std::string> left;
  for (int attempt = 0; attempt < 5 && left.empty(); ++attempt) {
    auto server = start();
    const auto port = server->wait_port(dir / "quorvane.log");
    ASSERT_NE(port, 0) << server->stderr_text();
    auto login = testing_support::HttpClient(port).post("/api/v1/auth/auto-login", "");
    ASSERT_EQ(login.status, 200) << login.body;
    const std::string session = *login.json()["session_id"].as_string();
    std::thread download([&] {
      testing_support::HttpConnection connection("127.0.0.1", port);
      testing_support::HttpRequest request;
      request.target = "/api/v1/companies/backup";
      request.headers = {{"x-session-id", session}};
      if (connection.write_request(request)) (void)connection.read_response();  // none after the kill
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (download_copies(data).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    server->signal(SIGKILL);
    EXPECT_EQ(server->wait_exit(), 128 + SIGKILL);
    download.join();
    left = download_copies(data);  // empty when the copy was done and let go just before the kill
  }
  ASSERT_FALSE(left.empty()) << "no download was caught while it copied";
  for (const auto& name : left) std::printf("left by the kill: %s\n", name.c_str());

  auto server = start();
  ASSERT_NE(server->wait_port(dir / "quorvane.log"), 0) << server->stderr_text();
  EXPECT_EQ(download_copies(data), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_regular_file(data / "quorvane.db"));
  server->signal(SIGINT);
  EXPECT_EQ(server->wait_exit(), 0);
}
