// The whole start-up in this process against a real database file, served over loopback HTTP.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "app/master_key.hpp"
#include "core/crypto.hpp"
#include "core/file_bytes.hpp"
#include "core/text.hpp"
#include "startup_fixture.hpp"
#include "storage/backup.hpp"
#include "storage/companies.hpp"
#include "storage/database_url.hpp"
#include "storage/settings.hpp"
#include "support/http_client.hpp"

namespace {

using testing_support::HttpClient;
using testing_support::LogCapture;
using testing_support::read_text_file;
using testing_support::StartupTest;
using testing_support::write_text_file;

std::int64_t count(storage::Pool& pool, const std::string& sql) {
  auto value = pool.with_connection([&](storage::Connection& c) { return c.query_int(sql); });
  EXPECT_TRUE(value.has_value()) << sql;
  return value ? value->value_or(-1) : -1;
}

// True only when the hash verifies; a malformed hash fails the test.
bool verifies(std::string_view password, const std::string& hash) {
  auto verified = core::verify_password(password, hash);
  EXPECT_TRUE(verified.has_value()) << hash;
  return verified.value_or(false);
}

std::string text(storage::Pool& pool, const std::string& sql) {
  auto value = pool.with_connection([&](storage::Connection& c) { return c.query_text(sql); });
  EXPECT_TRUE(value.has_value()) << sql;
  return value && *value ? **value : std::string("<none>");
}

TEST_F(StartupTest, AFirstStartSeedsTheDatabaseAndServes) {
  ::setenv("ADMIN_PASSWORD", "geheim wachtwoord ", 1);  // the trailing blank is part of it
  LogCapture log;
  start_server();

  HttpClient client(running->port());
  auto home = client.get("/");
  EXPECT_EQ(home.status, 200);
  EXPECT_NE(home.body.find("The API runs."), std::string::npos);
  EXPECT_EQ(home.header("cache-control"), "public, max-age=300, must-revalidate");
  EXPECT_EQ(home.header("x-frame-options"), "DENY");
  EXPECT_EQ(home.header("permissions-policy"), "camera=(self), microphone=(), geolocation=(), payment=()");
  EXPECT_EQ(home.header("content-security-policy")->size(), 237u);

  auto& pool = running->pool();
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"), 80);
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM settings WHERE company_id = 'default'"), 82);
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM settings WHERE company_id <> 'default'"), 0);
  EXPECT_EQ(text(pool, "SELECT group_concat(id || '=' || name, ';') FROM (SELECT id, name FROM companies ORDER BY id)"),
            "default=Mijn Administratie;system=System");
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM bank_profiles WHERE is_builtin = 1"), 10);
  EXPECT_EQ(text(pool, "SELECT hex(delimiter) FROM bank_profiles WHERE id = 'abn'"), "09");
  EXPECT_EQ(text(pool, "SELECT reference_column FROM bank_profiles WHERE id = 'knab'"), "14");
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM permissions"), 27);
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM group_permissions"), 122);
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM groups WHERE is_system = 1 AND id LIKE 'grp_%' AND length(id) = 36"), 10);

  const std::string hash = text(pool, "SELECT password_hash FROM users WHERE username = 'admin'");
  EXPECT_TRUE(verifies("geheim wachtwoord ", hash));
  EXPECT_FALSE(verifies("geheim wachtwoord", hash));
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM user_groups ug JOIN groups g ON g.id = ug.group_id AND g.company_id = "
                        "ug.company_id JOIN users u ON u.id = ug.user_id WHERE u.username = 'admin' AND g.name = "
                        "'Admin' AND g.company_id = 'default'"),
            1);

  // The master key lives in a key file beside the database, readable by the owner only.
  const auto key_file = testing_support::read_text_file(database_file().string() + ".key");
  EXPECT_EQ(key_file.size(), 45u);
  struct stat info {};
  ASSERT_EQ(::stat((database_file().string() + ".key").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(count(pool, "SELECT COUNT(*) FROM settings WHERE key = 'integrations_master_key'"), 0);

  // The log lies beside the database and never holds the password.
  running->stop();
  core::log::flush();
  const std::string logged = read_text_file(dir / "db" / "quorvane.log");
  EXPECT_NE(logged.find("Quorvane v0.95.17 starting..."), std::string::npos);
  EXPECT_NE(logged.find("Database initialized at " + database_url()), std::string::npos);
  EXPECT_NE(logged.find("Admin account aangemaakt met het opgegeven wachtwoord"), std::string::npos);
  EXPECT_EQ(logged.find("geheim"), std::string::npos);
  EXPECT_EQ(logged.find(key_file.substr(0, 20)), std::string::npos);
  EXPECT_TRUE(log.contains(core::log::Level::Info, "Server listening on http://127.0.0.1:0"));
}

TEST_F(StartupTest, ASecondStartKeepsWhatExistsAndRestoresTheBuiltInState) {
  ::setenv("ADMIN_PASSWORD", "eerste", 1);
  start_server();
  auto& pool = running->pool();
  const std::string groups_before = text(pool, "SELECT group_concat(id, ',') FROM (SELECT id FROM groups ORDER BY id)");
  const std::string key_before = read_text_file(database_file().string() + ".key");
  ASSERT_TRUE(pool.write([](storage::Connection& c) -> core::Result<void> {
    TRY(c.exec("UPDATE settings SET value = '465' WHERE company_id = 'default' AND key = 'smtp_port'"));
    TRY(c.exec("DELETE FROM settings WHERE company_id = 'default' AND key = 'ui_density'"));
    TRY(c.exec("UPDATE companies SET name = 'Bakkerij' WHERE id = 'default'"));
    TRY(c.exec("DELETE FROM bank_profiles WHERE id = 'rabo'"));
    TRY(c.exec("UPDATE bank_profiles SET delimiter = '|' WHERE id = 'ing'"));
    return {};
  }));
  running->stop();
  running.reset();

  ::setenv("ADMIN_PASSWORD", "tweede", 1);
  start_server();
  auto& again = running->pool();
  EXPECT_EQ(text(again, "SELECT group_concat(id, ',') FROM (SELECT id FROM groups ORDER BY id)"), groups_before);
  EXPECT_EQ(read_text_file(database_file().string() + ".key"), key_before);
  EXPECT_EQ(count(again, "SELECT COUNT(*) FROM users"), 1);
  EXPECT_TRUE(verifies("eerste", text(again, "SELECT password_hash FROM users")));
  EXPECT_EQ(text(again, "SELECT value FROM settings WHERE company_id = 'default' AND key = 'smtp_port'"), "465");
  EXPECT_EQ(text(again, "SELECT value FROM settings WHERE company_id = 'default' AND key = 'ui_density'"), "comfortable");
  EXPECT_EQ(text(again, "SELECT name FROM companies WHERE id = 'default'"), "Bakkerij");
  EXPECT_EQ(text(again, "SELECT date_column || ',' || description_column FROM bank_profiles WHERE id = 'rabo'"), "4,19");
  // A built-in row is the built-in profile: only a user's save under its id (which is no longer
  // built-in) keeps other values.
  EXPECT_EQ(text(again, "SELECT delimiter FROM bank_profiles WHERE id = 'ing'"), ";");
}

// A start names a value of the trusted proxies that believes every client's forwarding header,
// and says nothing of one that names proxies alone.
TEST_F(StartupTest, AStartWarnsOfTrustedProxiesThatCoverEveryAddress) {
  const auto starts_with = [&](const std::string& value) {
    start_server();
    EXPECT_TRUE(storage::set_setting(running->pool(), "default", "trusted_proxies", value).has_value());
    running->stop();
    running.reset();
    LogCapture log;
    start_server();
    const bool warned = log.contains(core::log::Level::Warn, "trusted_proxies holds");
    running->stop();
    running.reset();
    return warned;
  };
  EXPECT_TRUE(starts_with("10.0.0.2, 0.0.0.0/0"));
  EXPECT_TRUE(starts_with("::/0"));
  EXPECT_FALSE(starts_with("127.0.0.0/8, 10.0.0.0/8"));
}

// Every column of the bank profiles but the time of insertion, row by row in id order; NULL and
// the empty text apart.
std::string bank_profile_rows(storage::Pool& pool, const std::string& where) {
  return text(pool,
              "SELECT group_concat(line, char(10)) FROM (SELECT quote(id) || ' ' || quote(name) || ' ' || "
              "quote(description) || ' ' || quote(delimiter) || ' ' || quote(has_header) || ' ' || quote(date_column) "
              "|| ' ' || quote(date_format) || ' ' || quote(amount_column) || ' ' || quote(description_column) || ' ' "
              "|| quote(counterparty_name_column) || ' ' || quote(counterparty_iban_column) || ' ' || "
              "quote(reference_column) || ' ' || quote(amount_is_signed) || ' ' || quote(credit_debit_column) || ' ' "
              "|| quote(is_builtin) || ' ' || quote(skip_lines) || ' ' || quote(account_column) || ' ' || "
              "quote(balance_column) || ' ' || quote(balance_after_entry) AS line FROM bank_profiles WHERE " +
                  where + " ORDER BY id)");
}

// An installation of the previous release: its schema, the built-in profiles as the first releases
// seeded them, a profile a user saved under the id of a built-in one and one of the user's own.
// After a start the built-in rows equal a new installation's and the users' rows are as saved;
// a start on rows that hold the built-in values already writes none of them.
TEST_F(StartupTest, AStartBringsTheBuiltInBankProfilesUpToDateAndLeavesTheUsersOwn) {
  start_server();
  const std::string fresh = bank_profile_rows(running->pool(), "is_builtin = 1");
  EXPECT_EQ(count(running->pool(), "SELECT COUNT(*) FROM bank_profiles WHERE is_builtin = 1"), 10);
  running->stop();
  running.reset();

  const std::filesystem::path upgraded = dir / "upgraded" / "quorvane.db";
  std::filesystem::create_directories(upgraded.parent_path());
  {
    auto url = storage::DatabaseUrl::parse("sqlite:" + upgraded.string());
    ASSERT_TRUE(url.has_value());
    auto pool = storage::Pool::connect(*url);
    ASSERT_TRUE(pool.has_value());
    auto schema = core::read_file_bytes(
        std::filesystem::path(QUORVANE_SOURCE_DIR) / "tests/fixtures/storage/release_schema.sql", "schema");
    ASSERT_TRUE(schema.has_value());
    ASSERT_TRUE((*pool)->write([&](storage::Connection& c) -> core::Result<void> {
      TRY(c.exec(*schema));
      TRY(c.exec(
          "INSERT INTO bank_profiles (id, name, description, delimiter, has_header, date_column, date_format, "
          "amount_column, description_column, counterparty_name_column, counterparty_iban_column, reference_column, "
          "amount_is_signed, credit_debit_column, is_builtin) VALUES "
          "('camt053', 'CAMT.053 (XML)', 'Standard XML format, all Dutch banks', ',', 1, 0, '%Y-%m-%d', 1, 2, NULL, "
          "NULL, NULL, 1, NULL, 1), "
          "('ing', 'ING Bank', 'Semicolon-separated, date YYYYMMDD, Af/Bij column', ';', 1, 0, '%Y%m%d', 6, 8, 1, 3, "
          "NULL, 0, 5, 1), "
          "('rabo', 'Rabobank', 'Comma-separated, signed amounts, no header', ',', 0, 4, '%Y-%m-%d', 6, 18, 9, 8, "
          "NULL, 1, NULL, 1), "
          "('abn', 'ABN AMRO', 'Tab-separated, signed amounts', char(9), 1, 0, '%Y%m%d', 6, 7, NULL, 1, NULL, 1, NULL, "
          "1), "
          "('knab', 'KNAB', 'Semicolon-separated, date DD-MM-YYYY, CreditDebit column', ';', 1, 1, '%d-%m-%Y', 4, 9, "
          "6, 5, 14, 0, 3, 1), "
          "('sns', 'SNS Bank', 'Comma-separated, no header, signed amounts', ',', 0, 0, '%d-%m-%Y', 6, 15, 3, 2, NULL, "
          "1, NULL, 1), "
          "('asn', 'ASN Bank', 'Same format as SNS Bank (de Volksbank)', ',', 0, 0, '%d-%m-%Y', 6, 15, 3, 2, NULL, 1, "
          "NULL, 1), "
          "('bunq', 'bunq', 'Comma-separated, signed amounts', ',', 1, 0, '%Y-%m-%d', 5, 1, 3, NULL, NULL, 1, NULL, "
          "1), "
          "('regiobank', 'RegioBank', 'Same format as SNS Bank (de Volksbank)', ',', 0, 0, '%d-%m-%Y', 6, 15, 3, 2, "
          "NULL, 1, NULL, 1), "
          "('triodos', 'Mijn Triodos', NULL, ';', 1, 1, '%Y-%m-%d', 3, 4, NULL, NULL, NULL, 1, NULL, 0), "
          "('mijnbank', 'Mijn bank', 'Eigen export', '|', 0, 2, '%d/%m/%Y', 5, 6, 7, 8, 9, 0, 10, 0)"));
      return {};
    }));
  }
  ::setenv("DATABASE_URL", ("sqlite:" + upgraded.string()).c_str(), 1);
  start_server();
  auto& pool = running->pool();
  const std::string saved_triodos =
      "'triodos' 'Mijn Triodos' NULL ';' 1 1 '%Y-%m-%d' 3 4 NULL NULL NULL 1 NULL 0 0 NULL NULL 1";
  EXPECT_EQ(bank_profile_rows(pool, "is_builtin = 1"),
            [&] {
              // The user's triodos row stands where the built-in one would.
              std::string rows;
              std::istringstream lines(fresh);
              for (std::string line; std::getline(lines, line);) {
                if (line.starts_with("'triodos' ")) continue;
                rows += (rows.empty() ? "" : "\n") + line;
              }
              return rows;
            }());
  EXPECT_EQ(bank_profile_rows(pool, "is_builtin = 0"),
            "'mijnbank' 'Mijn bank' 'Eigen export' '|' 0 2 '%d/%m/%Y' 5 6 7 8 9 0 10 0 0 NULL NULL 1\n" + saved_triodos);

  // Once the user's row is gone, the built-in one comes back; a start on rows that hold the
  // built-in values writes none of them.
  ASSERT_TRUE(pool.write([](storage::Connection& c) -> core::Result<void> {
    TRY(c.exec("DELETE FROM bank_profiles WHERE id = 'triodos'"));
    TRY(c.exec("CREATE TABLE profile_writes (id TEXT)"));
    TRY(c.exec("CREATE TRIGGER profile_written AFTER UPDATE OF skip_lines ON bank_profiles "
               "BEGIN INSERT INTO profile_writes VALUES (NEW.id); END"));
    return {};
  }));
  running->stop();
  running.reset();
  start_server();
  EXPECT_EQ(bank_profile_rows(running->pool(), "is_builtin = 1"), fresh);
  EXPECT_EQ(count(running->pool(), "SELECT COUNT(*) FROM profile_writes"), 0);
}

TEST_F(StartupTest, AStagedRestoreIsLiveAtTheNextStart) {
  start_server();
  ASSERT_TRUE(storage::ensure_company(running->pool(), "restored", "Uit de backup").has_value());
  ASSERT_TRUE(storage::copy_database(running->pool(), dir / "db" / "pending_restore.db").has_value());
  ASSERT_TRUE(running->pool().write([](storage::Connection& c) { return c.exec("DELETE FROM companies WHERE id = 'restored'"); }));
  running->stop();
  running.reset();

  core::ManualClock clock(core::Timestamp::from_unix_seconds(1'741'352'709));
  auto start_options = options();
  start_options.clock = &clock;
  start_server(start_options);
  EXPECT_EQ(text(running->pool(), "SELECT name FROM companies WHERE id = 'restored'"), "Uit de backup");
  const auto aside = dir / "db" / ("pre_restore_" + core::format_local(clock.now(), "%Y-%m-%d_%H-%M-%S") + ".db");
  EXPECT_TRUE(std::filesystem::is_regular_file(aside));
  EXPECT_FALSE(std::filesystem::exists(dir / "db" / "pending_restore.db"));
}

TEST_F(StartupTest, SpoolFilesOfAnUploadCutOffByACrashAreRemovedAndNothingElse) {
  namespace fs = std::filesystem;
  const fs::path data = dir / "db";
  write_text_file(data / ".upload-Ab12Cd", "half a restore upload");
  write_text_file(data / ".upload-9zQ0xY", "");
  // Names that only look alike, a folder and a link under the pattern stay.
  const std::vector<std::string> kept = {".upload-Ab12Cd.db", ".upload-Ab1", "upload-Ab12Cd", ".upload-Ab_2Cd",
                                         ".Upload-Ab12Cd"};
  for (const auto& name : kept) write_text_file(data / name, "keep");
  fs::create_directories(data / ".upload-Folder");
  write_text_file(dir / "elsewhere.txt", "not ours");
  fs::create_symlink(dir / "elsewhere.txt", data / ".upload-Link12");

  start_server();
  EXPECT_FALSE(fs::exists(data / ".upload-Ab12Cd"));
  EXPECT_FALSE(fs::exists(data / ".upload-9zQ0xY"));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(data / name)) << name;
  EXPECT_TRUE(fs::is_directory(data / ".upload-Folder"));
  EXPECT_TRUE(fs::is_symlink(data / ".upload-Link12"));
  EXPECT_EQ(read_text_file(dir / "elsewhere.txt"), "not ours");
}

TEST_F(StartupTest, CopiesOfADatabaseDownloadCutOffByACrashAreRemovedAndNothingElse) {
  namespace fs = std::filesystem;
  const fs::path data = dir / "db";
  const std::string copy = ".quorvane-download-0123456789abcdef0123456789abcdef.db";
  write_text_file(data / copy, "half a copy");
  write_text_file(data / (copy + "-journal"), "its journal");
  const std::vector<std::string> kept = {".quorvane-download-0123456789abcdef.db",
                                         "quorvane-download-0123456789abcdef0123456789abcdef.db",
                                         copy + ".bak", copy + "-wal2", ".quorvane-download-0123456789abcdef0123456789abcdeg.db"};
  for (const auto& name : kept) write_text_file(data / name, "keep");
  fs::create_directories(data / ".quorvane-download-fedcba9876543210fedcba9876543210.db");

  start_server();
  EXPECT_FALSE(fs::exists(data / copy));
  EXPECT_FALSE(fs::exists(data / (copy + "-journal")));
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(data / name)) << name;
  EXPECT_TRUE(fs::is_directory(data / ".quorvane-download-fedcba9876543210fedcba9876543210.db"));
}

TEST_F(StartupTest, FilesAreServedFromTheirFoldersAndNeverFromOutside) {
  write_text_file(dir / "secret.txt", "not for the web");
  write_text_file(dir / "static" / "app.js", std::string(10'000, 'x') + "// script\n");
  write_text_file(dir / "static" / "tiny.css", "body{}\n");
  write_text_file(dir / "static" / "logo.png", std::string(4'000, 'p'));
  write_text_file(dir / "static" / "guide" / "index.html", "<p>guide</p>\n");
  write_text_file(dir / "docs" / "api.md", "# API\n");
  std::filesystem::create_symlink(dir / "secret.txt", dir / "static" / "link.txt");
  start_server();
  HttpClient client(running->port());

  for (const char* target : {"/../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E%2Fsecret.txt", "/static/../../secret.txt",
                             "/..%2f..%2fsecret.txt", "//etc/passwd", "/link.txt", "/docs-raw/../secret.txt",
                             "/docs-raw/%2e%2e/secret.txt", "/nothing-here.html", "/%zz"}) {
    auto reply = client.get(target);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(reply.body.find("not for the web"), std::string::npos) << target;
  }

  auto script = client.get("/app.js", {{"accept-encoding", "gzip"}});
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.header("content-encoding"), "gzip");
  EXPECT_LT(script.body.size(), 1'000u);
  EXPECT_EQ(client.get("/app.js", {{"accept-encoding", "br;q=1, gzip;q=0.5"}}).header("content-encoding"), "br");
  EXPECT_EQ(client.get("/app.js", {{"accept-encoding", "zstd"}}).header("content-encoding"), "zstd");
  EXPECT_EQ(client.get("/app.js", {{"accept-encoding", "gzip;q=0, identity"}}).header("content-encoding"), std::nullopt);
  EXPECT_EQ(client.get("/tiny.css", {{"accept-encoding", "gzip"}}).header("content-encoding"), std::nullopt);
  auto image = client.get("/logo.png", {{"accept-encoding", "gzip, br"}});
  EXPECT_EQ(image.header("content-encoding"), std::nullopt);
  EXPECT_EQ(image.header("content-type"), "image/png");

  auto folder = client.get("/guide");
  EXPECT_EQ(folder.status, 307);
  EXPECT_EQ(folder.header("location"), "/guide/");
  EXPECT_EQ(client.get("/guide/").body, "<p>guide</p>\n");
  EXPECT_EQ(client.post("/index.html", "").status, 405);

  auto docs = client.get("/docs-raw/api.md");
  EXPECT_EQ(docs.status, 200);
  EXPECT_EQ(docs.body, "# API\n");
  EXPECT_EQ(docs.header("cache-control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(client.get("/missing").header("cache-control"), "public, max-age=300, must-revalidate");

  // The route table mounts the areas: a public route answers without a session.
  auto needs_setup = client.get("/api/v1/auth/needs-setup");
  EXPECT_EQ(needs_setup.status, 200) << needs_setup.body;
  EXPECT_EQ(client.get("/api/v1/integrity/status").status, 401);
  // A path under /api/ that no route serves is not found whatever the method (under /api/v1/
  // once the caller has credentials, without them 401): the front end's files never answer there
  // (their 405 names only the methods a file has).
  for (const char* target : {"/api/v1/auth/totp", "/api/v1/auth/nonexistent", "/api/v2/companies", "/api/"}) {
    for (const char* method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"}) {
      auto reply = client.send({method, target, {{"content-type", "application/json"}}, "{}"});
      EXPECT_EQ(reply.status, std::string_view(target).starts_with("/api/v1/") ? 401 : 404) << method << " " << target;
      EXPECT_EQ(reply.header("allow"), std::nullopt) << method << " " << target;
      EXPECT_EQ(reply.header("cache-control"), "no-cache, no-store, must-revalidate") << method << " " << target;
    }
  }

  // API replies keep their own layers' headers, get the rest, and are never compressed.
  auto api = client.get("/api/v1/audit", {{"accept-encoding", "gzip"}});
  EXPECT_EQ(api.header("cache-control"), "no-cache, no-store, must-revalidate");
  EXPECT_TRUE(api.header("content-security-policy").has_value());
  EXPECT_EQ(api.header("permissions-policy"), "camera=(), microphone=(), geolocation=()");
  EXPECT_EQ(api.header("content-encoding"), std::nullopt);
}

TEST_F(StartupTest, StopsWithTheStepsMessage) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string message;
  };
  testing_support::TempDir other;
  write_text_file(other / "a-file", "x");
  const std::vector<Case> cases = {
      {"host name as bind address", {{"QUORVANE_BIND", "localhost"}},
       "QUORVANE_BIND must be a valid IP address (e.g. 127.0.0.1 or 0.0.0.0)"},
      {"empty bind address", {{"QUORVANE_BIND", ""}},
       "QUORVANE_BIND must be a valid IP address (e.g. 127.0.0.1 or 0.0.0.0)"},
      {"single-user mode on the network", {{"QUORVANE_SINGLE_USER", "on"}, {"QUORVANE_BIND", "0.0.0.0"}},
       "QUORVANE_SINGLE_USER requires a loopback QUORVANE_BIND address (127.0.0.0/8 or ::1): refusing to start on "
       "0.0.0.0:0"},
      {"not a database URL", {{"DATABASE_URL", "postgres://db/quorvane"}}, "Failed to connect to database: "},
      {"a folder that cannot exist", {{"DATABASE_URL", "sqlite:" + (other / "a-file" / "sub" / "x.db").string()}},
       "Failed to connect to database: "},
      {"an address of another machine", {{"QUORVANE_BIND", "192.0.2.1"}},
       "Failed to bind address: cannot listen on 192.0.2.1:0 (Cannot assign requested address); set PORT and "
       "QUORVANE_BIND to a port and an address of this machine"},
      {"a table that is no number", {{"QUORVANE_CONNECTIONS_MAX", "abc"}},
       "QUORVANE_CONNECTIONS_MAX must be a whole number from 1 to 1048576, not 'abc'"},
      {"an empty table", {{"QUORVANE_CONNECTIONS_MAX", "0"}},
       "QUORVANE_CONNECTIONS_MAX must be a whole number from 1 to 1048576, not '0'"},
      {"a share of none", {{"QUORVANE_CONNECTIONS_PER_ADDRESS", "0"}},
       "QUORVANE_CONNECTIONS_PER_ADDRESS must be a whole number from 1 to 1048576, not '0'"},
      {"a share with a fraction", {{"QUORVANE_CONNECTIONS_PER_ADDRESS", "12.5"}},
       "QUORVANE_CONNECTIONS_PER_ADDRESS must be a whole number from 1 to 1048576, not '12.5'"},
      {"a share above the default table", {{"QUORVANE_CONNECTIONS_PER_ADDRESS", "1048576"}},
       "QUORVANE_CONNECTIONS_PER_ADDRESS (1048576) must not be above QUORVANE_CONNECTIONS_MAX ("},
      {"a share above the table set", {{"QUORVANE_CONNECTIONS_MAX", "64"}, {"QUORVANE_CONNECTIONS_PER_ADDRESS", "128"}},
       "QUORVANE_CONNECTIONS_PER_ADDRESS (128) must not be above QUORVANE_CONNECTIONS_MAX (64)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    for (const auto& [key, value] : c.env) ::setenv(key.c_str(), value.c_str(), 1);
    auto started = app::start(options());
    ASSERT_FALSE(started.has_value());
    EXPECT_TRUE(started.error().text().starts_with(c.message)) << started.error().text();
  }
}

TEST_F(StartupTest, APortInUseStopsAfterTheLoopsStarted) {
  start_server();
  ::setenv("PORT", std::to_string(running->port()).c_str(), 1);
  ::setenv("DATABASE_URL", ("sqlite:" + (dir / "second" / "x.db").string()).c_str(), 1);
  std::filesystem::create_directories(dir / "second");
  auto second = app::start(options());
  ASSERT_FALSE(second.has_value());
  const std::string endpoint = "127.0.0.1:" + std::to_string(running->port());
  EXPECT_EQ(second.error().text(), "Failed to bind address: " + endpoint +
                                       " is already in use (another server listens there); set PORT to a free port "
                                       "or QUORVANE_BIND to another address");
}

// One server per database: a second start stops before it touches anything (a restore staged
// for the next start stays staged), and the first serves on. A start that may wait, as the
// successor of a restart does, takes over once the first has gone.
TEST_F(StartupTest, ASecondStartOnADatabaseInUseStopsBeforeTouchingIt) {
  start_server();
  const auto staged = dir / "db" / "pending_restore.db";
  write_text_file(staged, "not a database");
  auto second = app::start(options());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), "Another Quorvane server (process " + std::to_string(::getpid()) +
                                       ") is using the database " + database_file().string() + "; stopping");
  EXPECT_EQ(read_text_file(staged), "not a database");
  EXPECT_EQ(HttpClient(running->port()).get("/api/v1/auth/mode").status, 200);
  std::filesystem::remove(staged);

  auto waiting = options();
  waiting.database_lock_wait = std::chrono::seconds(60);
  std::thread first_goes([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    running.reset();
  });
  auto successor = app::start(waiting);
  first_goes.join();
  ASSERT_TRUE(successor.has_value()) << successor.error().text();
  running = std::move(*successor);
  EXPECT_EQ(HttpClient(running->port()).get("/api/v1/auth/mode").status, 200);
}

// A schema script that fails for another reason than its effect being in place stops the start
// with the script's name and the database's reason; the server never runs without it.
TEST_F(StartupTest, AMigrationThatCannotBeAppliedStopsTheStart) {
  start_server();
  ASSERT_TRUE(running->pool().write([](storage::Connection& c) -> core::Result<void> {
    TRY(c.exec("DROP INDEX idx_exchange_rates_unique_pair_date"));
    TRY(c.exec("INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES "
               "('USD', 'EUR', '0.91', '2024-03-01'), ('USD', 'EUR', '0.92', '2024-03-01')"));
    return {};
  }));
  running.reset();
  auto stopped = app::start(options());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().text().starts_with(
      "Migration 059_unique_keys could not be applied: UNIQUE constraint failed: exchange_rates."))
      << stopped.error().text();
}

TEST_F(StartupTest, AMasterKeyInTheSettingsMovesToTheKeyFileOnce) {
  start_server();
  running->stop();
  running.reset();
  std::filesystem::remove(database_file().string() + ".key");
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  {
    auto pool = storage::Pool::connect(*storage::DatabaseUrl::parse(database_url()));
    ASSERT_TRUE(pool.has_value());
    ASSERT_TRUE((*pool)->write([&](storage::Connection& c) -> core::Result<void> {
      TRY(c.execute("INSERT INTO settings (company_id, key, value) VALUES ('default', 'integrations_master_key', ?1)",
                    core::base64_encode(key)));
      return {};
    }));
  }
  LogCapture log;
  start_server();
  EXPECT_EQ(running->master_key(), key);
  EXPECT_EQ(core::trim(read_text_file(database_file().string() + ".key")), core::base64_encode(key));
  EXPECT_EQ(count(running->pool(), "SELECT COUNT(*) FROM settings WHERE key = 'integrations_master_key'"), 0);
  EXPECT_FALSE(log.contains(core::log::Level::Info, core::base64_encode(key)));
}

// One database, one key, whatever name leads to it: a symbolic link finds the key beside the file
// itself (and a key that lay only beside the link moves with it there), while a hard link, a
// name of its own, gets no second key while the file has other names.
TEST_F(StartupTest, TheKeyFileIsFoundBesideTheDatabaseFileWhateverNameLeadsToIt) {
  namespace fs = std::filesystem;
  start_server();
  const std::string key = std::string(core::trim(read_text_file(database_file().string() + ".key")));
  running.reset();
  auto start_through = [&](const fs::path& name) {
    ::setenv("DATABASE_URL", ("sqlite:" + name.string()).c_str(), 1);
    return app::start(options());
  };

  const fs::path symlink = dir / "elsewhere" / "books.db";
  fs::create_directories(symlink.parent_path());
  fs::create_symlink(database_file(), symlink);
  {
    auto started = start_through(symlink);
    ASSERT_TRUE(started.has_value()) << started.error().text();
    EXPECT_EQ(core::base64_encode((*started)->master_key()), key);
    EXPECT_FALSE(fs::exists(symlink.string() + ".key"));
  }
  fs::rename(database_file().string() + ".key", symlink.string() + ".key");
  {
    auto started = start_through(symlink);
    ASSERT_TRUE(started.has_value()) << started.error().text();
    EXPECT_EQ(core::base64_encode((*started)->master_key()), key);
    EXPECT_EQ(core::trim(read_text_file(database_file().string() + ".key")), key);
  }

  const fs::path hard_link = dir / "other" / "books.db";
  fs::create_directories(hard_link.parent_path());
  fs::create_hard_link(database_file(), hard_link);
  {
    auto started = start_through(hard_link);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().text(), "integraties: master-key initialisatie mislukt: the database file " +
                                          hard_link.string() + " has 2 names and its key file is not beside this one (" +
                                          hard_link.string() + ".key); start the server on the name whose key file "
                                          "lies beside it, or copy that key file to " + hard_link.string() + ".key");
    EXPECT_FALSE(fs::exists(hard_link.string() + ".key"));
  }
  fs::copy_file(database_file().string() + ".key", hard_link.string() + ".key");
  {
    auto started = start_through(hard_link);
    ASSERT_TRUE(started.has_value()) << started.error().text();
    EXPECT_EQ(core::base64_encode((*started)->master_key()), key);
  }
}

TEST_F(StartupTest, AStoredKeyOfTheWrongLengthStopsTheStart) {
  start_server();
  running->stop();
  running.reset();
  write_text_file(database_file().string() + ".key", core::base64_encode(std::string(16, 'k')) + "\n");
  auto started = app::start(options());
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().text(),
            "integraties: master-key initialisatie mislukt: master-key has wrong length 16 (expected 32)");
}

TEST_F(StartupTest, SingleUserModeOnLoopbackCreatesTheLocalAdministrator) {
  ::setenv("QUORVANE_SINGLE_USER", " yes ", 1);
  LogCapture log;
  start_server();
  EXPECT_EQ(count(running->pool(), "SELECT COUNT(*) FROM users WHERE username = 'admin'"), 1);
  EXPECT_TRUE(log.contains(core::log::Level::Info, "Single-user kiosk: lokale admin aangemaakt (willekeurig wachtwoord)"));
  EXPECT_TRUE(log.contains(core::log::Level::Info,
                           "Single-user mode enabled (QUORVANE_SINGLE_USER): login screen will be bypassed"));
}

// Bodies past their cap, as the whole start-up wires the server: a receipt photo past the
// documents' cap is the OCR route's own read refusal, an audit file the audit-file routes' 413;
// a JSON route keeps its 413 and 415.
TEST_F(StartupTest, ABodyPastItsCapIsRefusedAsItsRouteWould) {
  ::setenv("ADMIN_PASSWORD", "Geheim-Wachtwoord-1", 1);
  start_server();
  HttpClient client(running->port());
  auto login = client.post_json("/api/v1/auth/login",
                                core::Json::object({{"username", "admin"}, {"password", "Geheim-Wachtwoord-1"}}));
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string session = *login.json()["session_id"].as_string();
  const auto announce = [&](const std::string& target, const std::string& type, std::size_t length) {
    testing_support::HttpConnection connection("127.0.0.1", running->port());
    EXPECT_TRUE(connection.write_raw("POST " + target + " HTTP/1.1\r\nhost: x\r\nx-session-id: " + session +
                                     "\r\ncontent-type: " + type + "\r\ncontent-length: " +
                                     std::to_string(length) + "\r\n\r\n"));
    return connection.read_response().value_or(testing_support::HttpResponse{});
  };
  const std::size_t photo = 30u * 1024 * 1024;
  auto ocr = announce("/api/v1/ocr/extract", "multipart/form-data; boundary=b", photo);
  EXPECT_EQ(ocr.status, 400) << ocr.body;
  EXPECT_EQ(ocr.json()["error_key"], core::Json("error.import"));
  EXPECT_TRUE(ocr.json()["error"].as_string() && ocr.json()["error"].as_string()->starts_with("read error: "))
      << ocr.body;
  // An audit file past its cap is refused as the route refuses one, naming the cap.
  auto audit_file = announce("/api/v1/xaf/import", "multipart/form-data; boundary=b", 40u * 1024 * 1024);
  EXPECT_EQ(audit_file.status, 413) << audit_file.body;
  EXPECT_EQ(audit_file.json()["error"],
            core::Json("Failed to read upload: length limit exceeded (the audit file is larger than 32 MiB)"));
  auto json_route = announce("/api/v1/journals/book", "application/json", 3u * 1024 * 1024);
  EXPECT_EQ(json_route.status, 413);
  EXPECT_EQ(json_route.body, "Failed to buffer the request body: length limit exceeded");
  auto not_json = announce("/api/v1/journals/book", "image/png", 3u * 1024 * 1024);
  EXPECT_EQ(not_json.status, 415);
  EXPECT_EQ(not_json.body, "Expected request with `Content-Type: application/json`");
}

TEST_F(StartupTest, WithoutPasswordOrSingleUserNoUserIsCreated) {
  LogCapture log;
  start_server();
  EXPECT_EQ(count(running->pool(), "SELECT COUNT(*) FROM users"), 0);
  EXPECT_TRUE(log.contains(core::log::Level::Info, "Geen ADMIN_PASSWORD gezet en geen users"));
  // The line names the route that makes the first administrator, and that route is there.
  EXPECT_TRUE(log.contains(core::log::Level::Info, "POST /api/v1/auth/setup"));
  EXPECT_FALSE(log.contains(core::log::Level::Info, "loginpagina"));
  EXPECT_EQ(HttpClient(running->port()).get("/api/v1/auth/needs-setup").body, R"({"needs_setup":true})");
}

}  // namespace
