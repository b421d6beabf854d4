// Backups over loopback HTTP: backup now (plain and encrypted), list, download, delete, and
// staging a restore, with the refusals that must leave no file behind and the live file as it was.
#include <sqlite3.h>

#include <set>

#include "admin_fixture.hpp"
#include "storage/settings.hpp"
#include "support/eventually.hpp"

namespace admin_test {
namespace {

// The trial balance of a database file, summed by the test from the stored lines.
TrialBalance trial_balance(const fs::path& file) {
  TrialBalance totals;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT company_id, account_id, debit_credit, amount FROM transaction_lines", -1, &statement, nullptr);
  std::map<std::pair<std::string, std::string>, std::pair<core::Decimal, core::Decimal>> sums;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    auto text = [&](int i) { return std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, i))); };
    auto& sum = sums[{text(0), text(1)}];
    const auto amount = *core::Decimal::parse(text(3));
    (text(2) == "Debit" ? sum.first : sum.second) = *(text(2) == "Debit" ? sum.first : sum.second).checked_add(amount);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  for (const auto& [key, sum] : sums) totals[key] = {sum.first.to_string(), sum.second.to_string()};
  return totals;
}

// A database file the test opened, with the side files SQLite made beside it.
void remove_database(const fs::path& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
}

std::string multipart(const std::vector<std::tuple<std::string, std::string, std::string>>& parts) {
  std::string body;
  for (const auto& [name, filename, data] : parts) {
    body += "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!filename.empty()) body += "; filename=\"" + filename + "\"";
    body += "\r\n\r\n" + data + "\r\n";
  }
  return body + "--XyZ--\r\n";
}

class BackupRoutes : public AdminRoutes {
 protected:
  void SetUp() override {
    AdminRoutes::SetUp();
    book("acme", 1, "100.00");
    book("acme", 2, "25.50", 2025);
    book("beta", 1, "7.25");
    ASSERT_TRUE(storage::set_setting(server.pool(), "default", "smtp_password", "mail-geheim").has_value());
  }

  fs::path backup_dir() { return server.db().dir() / "backups"; }
  fs::path pending() { return server.db().dir() / "pending_restore.db"; }

  core::Json post(const std::string& path, const core::Json& body, int status) {
    auto reply = client.post_json("/api/v1/settings" + path, body, as(admin));
    EXPECT_EQ(reply.status, status) << path << ": " << reply.body;
    return reply.body.empty() ? core::Json() : reply.json();
  }

  testing_support::HttpResponse upload(const std::string& body) {
    testing_support::HttpRequest request;
    request.method = "POST";
    request.target = "/api/v1/settings/backup/restore";
    request.headers = {{"x-session-id", admin}, {"content-type", "multipart/form-data; boundary=XyZ"}};
    request.body = body;
    return client.send(request);
  }
};

TEST_F(BackupRoutes, AnEncryptedBackupIsMadeListedDownloadedRestoredAndDeleted) {
  post("", core::Json::object({{"key", "backup_encryption_password"}, {"value", "backup-wachtwoord"}}), 200);
  const TrialBalance before = trial_balance(server.db().dir() / "test.db");
  ASSERT_EQ(before.size(), 4u);

  auto made = post("/backup-now", core::Json(), 200);
  ASSERT_EQ(made["status"], core::Json("ok"));
  EXPECT_EQ(made["encrypted"], core::Json(true));
  const fs::path file = *made["file"].as_string();
  EXPECT_EQ(file.parent_path(), backup_dir());
  EXPECT_TRUE(file.filename().string().starts_with("quorvane_"));
  EXPECT_TRUE(file.filename().string().ends_with(".db.enc"));
  EXPECT_EQ(made["bytes"].as_uint64(), fs::file_size(file));
  EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(storage::get_setting(server.pool(), "default", "monitor.last_backup_status", ""), "ok");
  EXPECT_EQ(storage::get_setting(server.pool(), "default", "monitor.last_backup_encrypted", ""), "true");

  // The independent reader opens it and finds the same books.
  ASSERT_EQ(python_format("read " + file.string() + " backup-wachtwoord " + (scratch / "read.db").string()), 0);
  EXPECT_EQ(trial_balance(scratch / "read.db"), before);
  remove_database(scratch / "read.db");

  auto list = client.get("/api/v1/settings/backup/list", as(admin)).json();
  EXPECT_EQ(list["backup_dir"], core::Json(backup_dir().string()));
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["filename"], core::Json(file.filename().string()));
  EXPECT_EQ(list["items"][0]["bytes"].as_uint64(), fs::file_size(file));
  EXPECT_TRUE(list["items"][0]["modified"].as_string()->ends_with("+00:00"));

  // The stored file comes down unchanged; a live snapshot comes down encrypted.
  const std::string name = file.filename().string();
  auto download = client.get("/api/v1/settings/backup/download?filename=" + name, as(admin));
  ASSERT_EQ(download.status, 200);
  EXPECT_EQ(download.body, read_file(file));
  EXPECT_EQ(download.header("content-disposition"), "attachment; filename=\"" + name + "\"");
  auto snapshot = client.get("/api/v1/settings/backup/download", as(admin));
  ASSERT_EQ(snapshot.status, 200);
  EXPECT_TRUE(snapshot.body.starts_with("BKHBAK01"));
  EXPECT_TRUE(snapshot.header("content-disposition")->ends_with(".db.enc\""));
  write_file(scratch / "snap.enc", snapshot.body);
  ASSERT_EQ(python_format("read " + (scratch / "snap.enc").string() + " backup-wachtwoord " + (scratch / "snap.db").string()), 0);
  EXPECT_EQ(trial_balance(scratch / "snap.db"), before);
  fs::remove(scratch / "snap.enc");
  remove_database(scratch / "snap.db");

  // Refused names never show where the backups lie.
  for (const char* bad : {"..", "a/b", "a\\b", "c:x", "notes.txt"}) {
    auto refused = client.get(std::string("/api/v1/settings/backup/download?filename=") + bad, as(admin));
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.json()["error"], core::Json("Ongeldige bestandsnaam"));
  }
  auto missing = client.get("/api/v1/settings/backup/download?filename=quorvane_1999-01-01_00-00.db", as(admin));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body.find(backup_dir().string()), std::string::npos) << missing.body;

  // Staging: a wrong password leaves nothing; the setting's password stages the image.
  auto wrong = post("/backup/restore-from-list", core::Json::object({{"filename", name}, {"password", "fout"}}), 400);
  EXPECT_EQ(wrong["error_key"], core::Json("error.backup.wrong_password"));
  EXPECT_FALSE(fs::exists(pending()));
  auto staged = post("/backup/restore-from-list", core::Json::object({{"filename", name}}), 200);
  EXPECT_EQ(staged["status"], core::Json("pending"));
  EXPECT_EQ(staged["pending_path"], core::Json(pending().string()));
  EXPECT_EQ(staged["bytes"].as_uint64(), fs::file_size(file) - 64);
  EXPECT_EQ(trial_balance(pending()), before);
  EXPECT_EQ(trial_balance(server.db().dir() / "test.db"), before);

  EXPECT_EQ(post("/backup/delete", core::Json::object({{"filename", name}}), 200).dump(),
            R"({"status":"deleted","filename":")" + name + R"("})");
  EXPECT_EQ(client.get("/api/v1/settings/backup/list", as(admin)).json()["items"].size(), 0u);
  post("/backup/delete", core::Json::object({{"filename", name}}), 404);
  EXPECT_EQ(post("/backup/delete", core::Json::object({{"filename", "QUORVANE_x.db"}}), 400)["error_key"],
            core::Json("error.backup.invalid_filename"));
  EXPECT_TRUE(scratch_is_empty());
}

// Backups by hand in quick succession (within one second, as a double click makes them) are
// separate files: neither replaces the other.
TEST_F(BackupRoutes, BackupsMadeInQuickSuccessionAreSeparateFiles) {
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    names.insert(fs::path(*post("/backup-now", core::Json(), 200)["file"].as_string()).filename().string());
  }
  EXPECT_EQ(names.size(), 3u);
  auto list = client.get("/api/v1/settings/backup/list", as(admin)).json();
  ASSERT_EQ(list["items"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(names.contains(*list["items"][i]["filename"].as_string()));
}

// The encrypted backup reads the live file once the log is folded into it; a reader that holds
// an older state keeps the log from being folded, and the backup must still hold the newest books.
TEST_F(BackupRoutes, AnEncryptedBackupHoldsTheNewestBooksWhetherOrNotTheLogCanBeFolded) {
  post("", core::Json::object({{"key", "backup_encryption_password"}, {"value", "backup-wachtwoord"}}), 200);
  const fs::path live = server.db().dir() / "test.db";
  auto backup_books = [&](const std::string& label) {
    const fs::path file = *post("/backup-now", core::Json(), 200)["file"].as_string();
    const fs::path read = scratch / (label + ".db");
    EXPECT_EQ(python_format("read " + file.string() + " backup-wachtwoord " + read.string()), 0) << label;
    TrialBalance books = trial_balance(read);
    remove_database(read);
    fs::remove(file);
    return books;
  };

  const TrialBalance initial = trial_balance(live);
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open_v2(live.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM transaction_lines;", nullptr, nullptr, nullptr), SQLITE_OK);
  book("beta", 2, "3.10");
  const TrialBalance held = trial_balance(live);
  ASSERT_NE(held, initial);
  EXPECT_EQ(backup_books("held"), held);
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);

  book("acme", 3, "1.05");
  const TrialBalance folded = trial_balance(live);
  ASSERT_NE(folded, held);
  EXPECT_EQ(backup_books("folded"), folded);
  // Bookings after the backups go on as before: the writer was let go.
  book("acme", 4, "2.00");
  EXPECT_NE(trial_balance(live), folded);
  EXPECT_TRUE(scratch_is_empty());
}

TEST_F(BackupRoutes, RefusedRestoresLeaveNoPendingOrTemporaryFile) {
  auto plain = post("/backup-now", core::Json(), 200);
  EXPECT_EQ(plain["encrypted"], core::Json(false));
  const std::string image = read_file(*plain["file"].as_string());
  ASSERT_TRUE(image.starts_with(std::string("SQLite format 3\0", 16)));

  auto encrypted_reply = [&](const std::string& password) {
    write_file(scratch / "image.db", image);
    EXPECT_EQ(python_format("write " + (scratch / "image.db").string() + " " + (scratch / "x.enc").string() + " " +
                            password + " 64 1 1"),
              0);
    std::string bytes = read_file(scratch / "x.enc");
    fs::remove(scratch / "image.db");
    fs::remove(scratch / "x.enc");
    return bytes;
  };
  const std::string sealed = encrypted_reply("pw");
  std::string flipped = sealed;
  flipped[100] = static_cast<char>(flipped[100] ^ 1);
  std::string hostile = sealed;
  hostile[12] = '\x3B', hostile[13] = '\x9A', hostile[14] = '\xCA', hostile[15] = '\x00';

  // An image from a newer installation: its schema level is above this build's.
  std::string newer;
  {
    write_file(scratch / "newer.db", image);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((scratch / "newer.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE schema_level SET level = 9999", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    newer = read_file(scratch / "newer.db");
    fs::remove(scratch / "newer.db");
  }

  struct Case {
    const char* what;
    std::string body;
    std::string error;  // error_key, or the error text when it is no key
  };
  const std::vector<Case> cases = {
      {"flipped byte", multipart({{"password", "", "pw"}, {"file", "b.db.enc", flipped}}), "error.backup.wrong_password"},
      {"wrong password", multipart({{"password", "", "nee"}, {"file", "b.db.enc", sealed}}), "error.backup.wrong_password"},
      {"63 bytes", multipart({{"password", "", "pw"}, {"file", "b.db.enc", sealed.substr(0, 63)}}),
       "error.backup.decrypt_failed"},
      {"no password", multipart({{"file", "b.db.enc", sealed}}), "error.backup.password_required"},
      {"half a plain backup", multipart({{"file", "b.db", image.substr(0, image.size() / 2)}}),
       "Dit is geen geldig SQLite backup-bestand"},
      {"a text file", multipart({{"file", "notes.txt", "hello, this is no database"}}),
       "Dit is geen geldig SQLite backup-bestand"},
      {"stored t 10^9", multipart({{"password", "", "pw"}, {"file", "b.db.enc", hostile}}), "error.backup.decrypt_failed"},
      {"only a password", multipart({{"password", "", "pw"}}), "Geen bestand ontvangen"},
      {"a newer schema", multipart({{"file", "new.db", newer}}), "Dit is geen geldig SQLite backup-bestand"},
  };
  const std::string live_before = read_file(server.db().dir() / "test.db");
  for (const auto& c : cases) {
    auto reply = upload(c.body);
    EXPECT_EQ(reply.status, 400) << c.what << ": " << reply.body;
    const auto json = reply.json();
    EXPECT_TRUE(json["error_key"] == core::Json(c.error) || json["error"] == core::Json(c.error)) << c.what << ": " << reply.body;
    EXPECT_FALSE(fs::exists(pending())) << c.what;
    EXPECT_TRUE(scratch_is_empty()) << c.what;
  }
  EXPECT_EQ(upload(multipart({{"password", "", "pw"}, {"file", "b.db.enc", sealed.substr(0, 63)}})).json()["error_params"]["msg"],
            core::Json("Backup-bestand is te kort om geldig te zijn"));
  EXPECT_EQ(read_file(server.db().dir() / "test.db"), live_before);
  // Neither a partial pending image nor a spooled upload body stays in the data folder.
  const auto leftovers = [&] {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(server.db().dir().path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".pending") || name.starts_with(".upload-")) found.push_back(entry.path());
    }
    return found;
  };
  testing_support::eventually([&] { return leftovers().empty(); });
  EXPECT_EQ(leftovers(), std::vector<fs::path>{});

  // The good upload stages the image, under the uploaded file's name.
  auto good = upload(multipart({{"password", "", "pw"}, {"file", "mijn-backup.db.enc", sealed}}));
  ASSERT_EQ(good.status, 200) << good.body;
  EXPECT_EQ(good.json()["filename"], core::Json("mijn-backup.db.enc"));
  EXPECT_EQ(good.json()["bytes"].as_uint64(), image.size());
  EXPECT_EQ(read_file(pending()), image);
  EXPECT_EQ((fs::status(pending()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(scratch_is_empty());
  EXPECT_EQ(leftovers(), std::vector<fs::path>{});
  // A body cut off half-way leaves no spooled part of it behind either.
  {
    testing_support::HttpConnection cut("127.0.0.1", server.port());
    ASSERT_TRUE(cut.write_raw("POST /api/v1/settings/backup/restore HTTP/1.1\r\nhost: x\r\nx-session-id: " + admin +
                              "\r\ncontent-type: multipart/form-data; boundary=XyZ\r\ncontent-length: 100000\r\n\r\n" +
                              std::string(5000, 'x')));
    testing_support::eventually([&] { return !leftovers().empty(); });
    EXPECT_EQ(leftovers().size(), 1u);  // the body is on its way to the data folder, not to memory
  }
  testing_support::eventually([&] { return leftovers().empty(); });
  EXPECT_EQ(leftovers(), std::vector<fs::path>{});

  // Only signed-in holders of admin.settings reach backups.
  EXPECT_EQ(client.post("/api/v1/settings/backup-now", "", as(bookkeeper)).status, 403);
  EXPECT_EQ(client.post("/api/v1/settings/backup-now", "", as_key()).status, 401);
  EXPECT_EQ(client.get("/api/v1/settings/backup/list", as(bookkeeper)).status, 403);
}

// The yearly debit totals are amounts like any other of a reply: decimal texts of at least two
// decimals, never floating-point numbers. A total that a decimal cannot hold exactly (the years
// add up every company's lines) is refused, not rounded.
TEST_F(BackupRoutes, PreviewTotalsAreExactDecimalTexts) {
  book("beta", 2, "300", 2026);
  book("acme", 3, "4672.5", 2027);
  book("acme", 4, "0.125", 2027);
  const std::string name = fs::path(*post("/backup-now", core::Json(), 200)["file"].as_string()).filename().string();
  auto preview = post("/backup/preview", core::Json::object({{"filename", name}}), 200);
  EXPECT_EQ(preview["fiscal_years_backup"].dump(),
            R"([[2024,"107.25"],[2025,"25.50"],[2026,"300.00"],[2027,"4672.625"]])");
  EXPECT_EQ(preview["fiscal_years_current"], preview["fiscal_years_backup"]);

  book("acme", 5, "999999999999999.9999999999999", 2030);
  book("beta", 3, "0.0000000000000000000000000001", 2030);
  auto inexact = post("/backup/preview", core::Json::object({{"filename", name}}), 400);
  EXPECT_EQ(inexact["error"], core::Json("The debit total of fiscal year 2030 in the live database leaves the decimal range"));
}

TEST_F(BackupRoutes, PreviewAndRestoreAsScenarioCopyOneCompanyInOneStep) {
  server.db().exec("INSERT INTO settings (company_id, key, value) VALUES ('acme', 'mailbox_imap_host', 'imap.acme.nl'), "
                   "('acme', 'mailbox_imap_password', 'x'), ('acme', 'default_currency', 'USD')");
  const std::string name = fs::path(*post("/backup-now", core::Json(), 200)["file"].as_string()).filename().string();
  book("acme", 3, "1.00");

  auto preview = post("/backup/preview", core::Json::object({{"filename", name}}), 200);
  EXPECT_EQ(preview["filename"], core::Json(name));
  ASSERT_EQ(preview["tables"].size(), 10u);
  EXPECT_EQ(preview["tables"][0].dump(), R"({"table":"transactions","backup":3,"current":4,"delta":1})");
  EXPECT_EQ(preview["fiscal_years_backup"].dump(), R"([[2024,"107.25"],[2025,"25.50"]])");
  EXPECT_EQ(preview["fiscal_years_current"].dump(), R"([[2024,"108.25"],[2025,"25.50"]])");

  auto unknown = post("/backup/restore-as-scenario", core::Json::object({{"filename", name}, {"source_company_id", "nope"}}), 400);
  EXPECT_EQ(unknown["error_key"], core::Json("error.backup.source_company_not_in_backup"));
  EXPECT_EQ(unknown["error_params"]["company"], core::Json("nope"));
  EXPECT_EQ(server.db().count("SELECT COUNT(*) FROM companies WHERE id LIKE 'nope%'"), 0);
  // A source company given as null is refused by the decoding, not read as "default".
  auto null_source = client.post_json("/api/v1/settings/backup/restore-as-scenario",
                                      core::Json::object({{"filename", name}, {"source_company_id", core::Json()}}),
                                      as(admin));
  EXPECT_EQ(null_source.status, 422) << null_source.body;
  EXPECT_EQ(server.db().count("SELECT COUNT(*) FROM companies WHERE is_scenario = 1"), 0);

  auto created = post("/backup/restore-as-scenario", core::Json::object({{"filename", name}, {"source_company_id", "acme"}}), 200);
  const std::string scenario = *created["scenario_id"].as_string();
  EXPECT_TRUE(scenario.starts_with("acme__bak_"));
  EXPECT_EQ(created["parent_company_id"], core::Json("acme"));
  EXPECT_EQ(created["label"], core::Json("Backup " + name));
  ASSERT_EQ(created["rows_copied"].size(), 15u);
  EXPECT_EQ(created["rows_copied"]["transactions"], core::Json(2));
  EXPECT_EQ(created["rows_copied"]["transaction_lines"], core::Json(4));
  EXPECT_EQ(server.db().count("SELECT COUNT(*) FROM companies WHERE id = '" + scenario +
                              "' AND is_scenario = 1 AND parent_company_id = 'acme' AND scenario_created_by = '" +
                              admin_user + "'"),
            1);
  // The scenario's account totals are built from its copied lines.
  EXPECT_TRUE(testing_support::books_balance(server.pool(), scenario));
  EXPECT_TRUE(testing_support::books_balance(server.pool(), "acme"));
  // The scenario balances, holds the company's ordinary settings, and no secret or mailbox.
  const auto books = trial_balance(server.db().dir() / "test.db");
  core::Decimal debit, credit;
  for (const auto& [key, sums] : books) {
    if (key.first != scenario) continue;
    debit = *debit.checked_add(*core::Decimal::parse(sums.first));
    credit = *credit.checked_add(*core::Decimal::parse(sums.second));
  }
  EXPECT_EQ(debit.to_string(), "125.50");
  EXPECT_EQ(debit, credit);
  EXPECT_EQ(server.db().count("SELECT COUNT(*) FROM settings WHERE company_id = '" + scenario + "' AND key = 'default_currency'"), 1);
  EXPECT_EQ(server.db().count("SELECT COUNT(*) FROM settings WHERE company_id = '" + scenario +
                              "' AND (key LIKE 'mailbox_imap_%' OR key IN ('smtp_password', 'kvk_api_key'))"),
            0);
  // No pooled connection keeps the image attached, and nothing is left in the temporary folder.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(server.db().count("SELECT COUNT(*) FROM pragma_database_list WHERE name = 'bak'"), 0);
  }
  EXPECT_TRUE(scratch_is_empty());
}

// A backup of an earlier version may hold a company stored with blanks around its id: the backup
// is read under that id, and the company lands in the live books under its id trimmed.
TEST_F(BackupRoutes, ACompanyWithBlanksAroundItsIdLandsUnderItsIdTrimmed) {
  server.db().exec("INSERT INTO companies (id, name) VALUES (' gamma ', 'Gamma BV')");
  server.db().exec("INSERT INTO journals (company_id, id, description, journal_type) VALUES "
                   "(' gamma ', 'MEMO', 'Memoriaal', 'Memorial')");
  const std::string name = fs::path(*post("/backup-now", core::Json(), 200)["file"].as_string()).filename().string();
  server.db().exec("DELETE FROM journals WHERE company_id = ' gamma '");
  server.db().exec("DELETE FROM companies WHERE id = ' gamma '");

  auto created = post("/backup/restore-as-scenario",
                      core::Json::object({{"filename", name}, {"source_company_id", " gamma "}}), 200);
  EXPECT_EQ(created["parent_company_id"], core::Json("gamma"));
  EXPECT_EQ(created["source_company_in_backup"], core::Json(" gamma "));
  EXPECT_EQ(created["rows_copied"]["journals"], core::Json(1));
  const std::string scenario = *created["scenario_id"].as_string();
  EXPECT_TRUE(scenario.starts_with("gamma__bak_")) << scenario;
  EXPECT_EQ(server.db().count("SELECT COUNT(*) FROM companies WHERE id = 'gamma' AND name = 'Gamma BV'"), 1);
  EXPECT_EQ(server.db().count("SELECT COUNT(*) FROM companies WHERE id LIKE ' %'"), 0);
  EXPECT_TRUE(scratch_is_empty());
}

// A backup's body may come as an array of its fields in order, the password left off the end:
// every route that takes a file of the backup folder reads ["name"] as it reads {"filename": ...}.
TEST_F(BackupRoutes, AFileNamedByAnArrayOfOneElementIsReadLikeTheObject) {
  const std::string name = fs::path(*post("/backup-now", core::Json(), 200)["file"].as_string()).filename().string();
  const core::Json one = core::Json::array({name});
  const core::Json two = core::Json::array({name, core::Json()});

  EXPECT_EQ(post("/backup/preview", one, 200)["filename"], core::Json(name));
  EXPECT_EQ(post("/backup/preview", two, 200)["filename"], core::Json(name));
  EXPECT_EQ(post("/backup/restore-from-list", one, 200)["status"], core::Json("pending"));
  EXPECT_TRUE(fs::exists(pending()));
  // The scenario's source company may be left off too, after the password or with it.
  auto scenario = post("/backup/restore-as-scenario", core::Json::array({name, core::Json(), "acme"}), 200);
  EXPECT_EQ(scenario["parent_company_id"], core::Json("acme"));
  EXPECT_EQ(post("/backup/restore-as-scenario", one, 200)["source_company_in_backup"], core::Json("default"));
  EXPECT_EQ(post("/backup/delete", one, 200).dump(), R"({"status":"deleted","filename":")" + name + R"("})");

  // The name itself is never left out.
  for (const char* path : {"/backup/preview", "/backup/restore-from-list", "/backup/delete", "/backup/restore-as-scenario"}) {
    auto refused = client.post_json(std::string("/api/v1/settings") + path, core::Json::array(), as(admin));
    EXPECT_EQ(refused.status, 422) << path << ": " << refused.body;
  }
  EXPECT_TRUE(scratch_is_empty());
}

}  // namespace
}  // namespace admin_test
