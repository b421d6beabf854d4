// A database without the key file that its secrets were sealed with, started as a user starts the
// real server: no new key is made behind the administrator's back, and a backup whose password
// cannot be read is refused instead of being written in the clear.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <sqlite3.h>

#include <thread>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "startup_fixture.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::HeaderList;
using testing_support::HttpClient;
using testing_support::read_text_file;
using testing_support::server_executable;
using testing_support::ServerProcess;
using testing_support::write_text_file;

constexpr const char* kAdminPassword = "Geheim-Wachtwoord-1";

// Every start on a port the system chooses; the log names it.
std::vector<std::pair<std::string, std::string>> environment() {
  return {{"PORT", "0"}, {"ADMIN_PASSWORD", kAdminPassword}};
}

HeaderList sign_in(std::uint16_t port) {
  auto login = HttpClient(port).post_json("/api/v1/auth/login",
                                          core::Json::object({{"username", "admin"}, {"password", kAdminPassword}}));
  EXPECT_EQ(login.status, 200) << login.body;
  const core::Json reply = login.json();
  const auto* session = reply["session_id"].as_string();
  return {{"x-session-id", session ? *session : std::string()}};
}

void save_setting(std::uint16_t port, const HeaderList& admin, const char* key, const char* value) {
  auto saved = HttpClient(port).post_json("/api/v1/settings", core::Json::object({{"key", key}, {"value", value}}), admin);
  ASSERT_EQ(saved.status, 200) << key << ": " << saved.body;
}

bool change_stored(const fs::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  const bool changed = sqlite3_open(database.c_str(), &db) == SQLITE_OK &&
                       sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK && sqlite3_changes(db) > 0;
  sqlite3_close(db);
  return changed;
}

// The files in the backup folder (none when it does not exist).
std::size_t backup_files(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir / "data" / "backups", ec)) return 0;
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(dir / "data" / "backups")) count += entry.is_regular_file() ? 1 : 0;
  return count;
}

// Waits until the log holds the text (a minute at most, for a busy machine).
bool wait_for_log(const fs::path& log, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (read_text_file(log).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A copy of the database of `from` into the data folder of `to`, without its key file.
void copy_database_alone(const fs::path& from, const fs::path& to) {
  fs::create_directories(to / "data");
  for (const char* name : {"quorvane.db", "quorvane.db-wal"}) {
    if (fs::exists(from / "data" / name)) fs::copy_file(from / "data" / name, to / "data" / name);
  }
}

// Whatever kind of sealed value the database holds, a start without its key file stops, naming
// the file, and makes no key; a database that holds no sealed value gets its new key as ever.
TEST(KeyFile, AStartWithoutTheKeyFileOfSealedValuesStopsAndMakesNoKey) {
  testing_support::TempDir dir;
  {
    ServerProcess server(server_executable(), dir.path(), environment());
    ASSERT_NE(server.wait_port(dir / "quorvane.log"), 0) << server.stderr_text();
    server.signal(SIGTERM);
    ASSERT_EQ(server.wait_exit(), 0);
  }
  struct Case {
    const char* name;
    const char* sql;  // empty: the database as it is, with no sealed value
  };
  const Case cases[] = {
      {"no sealed value", ""},
      {"second factor", "UPDATE users SET totp_secret = 'sealed:v1:AAAA' WHERE username = 'admin'"},
      {"sign-on provider", "INSERT INTO oauth_providers (id, name, issuer_url, client_id, client_secret) VALUES "
                           "('p1', 'Id', 'https://id.example', 'c', 'sealed:v1:AAAA')"},
      {"integration", "INSERT INTO integrations (id, company_id, provider, name, credentials_encrypted, created_at, "
                      "updated_at) VALUES ('i1', 'default', 'stripe', 'Stripe', x'0102', 'x', 'x')"},
      {"bank consent", "INSERT INTO psd2_consents (id, company_id, integration_id, provider, bank_id, state, "
                       "external_consent_id) VALUES ('c1', 'default', 'i1', 'gocardless', 'b', 's', 'sealed:v1:AAAA')"},
      {"mail password", "INSERT INTO settings (company_id, key, value) VALUES ('default', 'mailbox_imap_password', "
                        "'sealed:v1:AAAA') ON CONFLICT (company_id, key) DO UPDATE SET value = excluded.value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = dir / "copies" / c.name;
    copy_database_alone(dir.path(), copy);
    const fs::path key_file = copy / "data" / "quorvane.db.key";
    if (*c.sql != '\0') {
      ASSERT_TRUE(change_stored(copy / "data" / "quorvane.db", c.sql));
    }
    ServerProcess server(server_executable(), copy, environment());
    if (*c.sql == '\0') {
      ASSERT_NE(server.wait_port(copy / "quorvane.log"), 0) << server.stderr_text();
      EXPECT_TRUE(fs::is_regular_file(key_file));
      server.signal(SIGTERM);
      EXPECT_EQ(server.wait_exit(), 0);
      continue;
    }
    EXPECT_EQ(server.wait_exit(), 101);
    const std::string said = server.stderr_text();
    EXPECT_TRUE(said.starts_with("integraties: master-key initialisatie mislukt: ")) << said;
    EXPECT_NE(said.find(fs::weakly_canonical(key_file).string() + ", which is missing"), std::string::npos) << said;
    EXPECT_NE(read_text_file(copy / "quorvane.log").find("ERROR quorvane: Not starting: the database holds values sealed"), std::string::npos);
    EXPECT_FALSE(fs::exists(key_file));
    EXPECT_EQ(read_text_file(copy / "quorvane.log").find("Server listening"), std::string::npos);
  }
}

// The backup password sealed under a key that is gone: after the key file is replaced by a new
// one (what the stop tells an administrator whose key is lost for good), the scheduled pass and
// the backup by hand both refuse, write nothing and say why; the download of a backup refuses too,
// since it would leave in the clear. The password set again makes encrypted backups again.
TEST(KeyFile, ABackupWhosePasswordCannotBeReadIsRefusedAndNothingIsWritten) {
  testing_support::TempDir dir;
  const fs::path log = dir / "quorvane.log";
  const fs::path key_file = dir / "data" / "quorvane.db.key";
  {
    ServerProcess server(server_executable(), dir.path(), environment());
    const std::uint16_t port = server.wait_port(log);
    ASSERT_NE(port, 0) << server.stderr_text();
    const auto admin = sign_in(port);
    save_setting(port, admin, "backup_encryption_password", "Backup-Wachtwoord-1");
    server.signal(SIGTERM);
    ASSERT_EQ(server.wait_exit(), 0);
  }
  fs::remove(key_file);
  {
    ServerProcess refused(server_executable(), dir.path(), environment());
    EXPECT_EQ(refused.wait_exit(), 101);
    EXPECT_NE(refused.stderr_text().find(fs::weakly_canonical(key_file).string()), std::string::npos)
        << refused.stderr_text();
    EXPECT_FALSE(fs::exists(key_file));
  }

  // A new key of the administrator's own; the scheduled pass runs at the start.
  auto fresh = core::random_bytes(32);
  ASSERT_TRUE(fresh);
  write_text_file(key_file, core::base64_encode(*fresh) + "\n");
  ::chmod(key_file.c_str(), 0600);
  ASSERT_TRUE(change_stored(dir / "data" / "quorvane.db",
                            "UPDATE settings SET value = 'true' WHERE company_id = 'default' AND key = 'backup_enabled'"));
  ServerProcess server(server_executable(), dir.path(), environment());
  const std::uint16_t port = server.wait_port(log, 2);  // the refused start logged no port
  ASSERT_NE(port, 0) << server.stderr_text();
  EXPECT_TRUE(wait_for_log(log, "ERROR quorvane: Scheduled backup refused: the backup encryption password is set but "
                                "cannot be read"))
      << read_text_file(log);
  EXPECT_EQ(backup_files(dir.path()), 0u);

  const auto admin = sign_in(port);
  HttpClient client(port);
  const testing_support::HttpResponse replies[] = {client.post("/api/v1/settings/backup-now", "", admin),
                                                    client.get("/api/v1/settings/backup/download", admin)};
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.status, 409) << reply.body.substr(0, 200);
    EXPECT_EQ(reply.json()["error_key"], core::Json("error.backup.password_unreadable"));
  }
  EXPECT_EQ(backup_files(dir.path()), 0u);
  // The monitor shows the pass as failed.
  auto status = client.get("/api/v1/settings/get?key=monitor.last_backup_status", admin);
  EXPECT_EQ(status.json()["value"], core::Json("failed")) << status.body;

  save_setting(port, admin, "backup_encryption_password", "Nieuw-Wachtwoord-2");
  auto made = client.post("/api/v1/settings/backup-now", "", admin);
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json()["encrypted"], core::Json(true));
  EXPECT_EQ(backup_files(dir.path()), 1u);
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait_exit(), 0);
}

}  // namespace
