// The backup writer, the rotation and the backup loop's cycle on real files, with its mails going
// to a real SMTP server on loopback.
#include <gtest/gtest.h>

#include "app/backup_loop.hpp"
#include "mail/smtp_sink.hpp"
#include "startup_fixture.hpp"
#include "storage/backup.hpp"
#include "storage/settings.hpp"
#include "support/database.hpp"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using testing_support::LogCapture;
using testing_support::write_text_file;

// A fatal assertion needs a function returning void, and it leaves only this helper: after a
// failure the calling test is marked failed but runs on.
void set(storage::Pool& pool, std::string_view key, std::string_view value) {
  ASSERT_TRUE(storage::set_setting(pool, "default", key, value).has_value());
}

// Directory iteration has no guaranteed order, hence the sort. A folder that does not exist gives
// an empty list, so a test can check that nothing was written even when the folder was never made.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Opens the copy read-only and counts its companies. A failed connection or query gives -1, which
// cannot be mistaken for a readable database without companies.
std::int64_t companies_in(const fs::path& file) {
  auto pool = storage::Pool::connect(*storage::DatabaseUrl::parse("sqlite:" + file.string() + "?mode=ro"));
  if (!pool) return -1;
  auto n = (*pool)->with_connection([](storage::Connection& c) { return c.query_int("SELECT COUNT(*) FROM companies"); });
  return n ? n->value_or(-1) : -1;
}

// A fixed moment, so that file names and recorded times can be predicted exactly.
const core::Timestamp kAt = core::Timestamp::from_unix_seconds(1'743'426'300);  // 2025-03-31 13:05 UTC

// googletest builds a new fixture object for each test, so every test starts with its own database
// and without files from another.
class BackupTest : public ::testing::Test {
 protected:
  fs::path folder() const { return db.dir() / "backups"; }
  // File names carry local time. Formatting the expected stamp with the same function keeps these
  // tests independent of the machine's time zone.
  std::string stamp() const { return core::format_local(kAt, "%Y-%m-%d_%H-%M-%S"); }

  testing_support::TestDatabase db;
};

TEST_F(BackupTest, ABackupIsAWholeConsistentDatabaseUnderItsFinalNameOnly) {
  // Recent commits sit in the write-ahead log: a copy of the main file alone would miss them.
  for (int i = 0; i < 20; ++i) db.add_company("company-" + std::to_string(i));
  // The values are the folder, the number of backups to keep, the password, the encryptor and the
  // time of the backup.
  storage::BackupOptions options{folder(), 7, std::nullopt, {}, kAt};
  auto written = storage::write_backup(db.pool(), options);
  ASSERT_TRUE(written.has_value()) << written.error().text();
  EXPECT_EQ(written->file_name, "quorvane_" + stamp() + ".db");
  // The listing covers the whole folder, so a leftover temporary file would fail the test as well.
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{written->file_name});
  EXPECT_EQ(written->size_bytes, fs::file_size(folder() / written->file_name));
  EXPECT_TRUE(storage::check_database_file(folder() / written->file_name).has_value());
  // The 20 companies added above plus the 2 the test database starts with.
  EXPECT_EQ(companies_in(folder() / written->file_name), 22);
}

// Two backups in one second (the loop's and one by hand, or two by hand) are two files: a taken
// name is never replaced, and the names sort in the order the backups were made.
TEST_F(BackupTest, BackupsOfOneSecondAreKeptSideBySideInTheOrderMade) {
  // Ten may stay, so rotation cannot remove any of the three files made first.
  storage::BackupOptions options{folder(), 10, std::nullopt, {}, kAt};
  std::vector<std::string> made;
  // A company is added before each backup, so the copies can be told apart by their contents: they
  // hold 3, 4 and 5 companies.
  for (int i = 0; i < 3; ++i) {
    db.add_company("company-" + std::to_string(i));
    auto written = storage::write_backup(db.pool(), options);
    ASSERT_TRUE(written.has_value()) << written.error().text();
    made.push_back(written->file_name);
    EXPECT_TRUE(storage::is_backup_file_name(written->path)) << written->file_name;
  }
  // The second file of a second gets _2. A dot sorts before an underscore, so the name without a
  // suffix stays ahead of the numbered ones.
  EXPECT_EQ(made, (std::vector<std::string>{"quorvane_" + stamp() + ".db", "quorvane_" + stamp() + "_2.db",
                                            "quorvane_" + stamp() + "_3.db"}));
  EXPECT_EQ(names_in(folder()), made);
  // Each file is the database as it stood when it was made.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(companies_in(folder() / made[static_cast<std::size_t>(i)]), 3 + i);

  // The next second sorts after all of them, and rotation drops the oldest first.
  options.at = kAt.plus_seconds(1);
  // Four backups now exist and three may stay, so the first one made is dropped.
  options.keep_count = 3;
  auto later = storage::write_backup(db.pool(), options);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->file_name, "quorvane_" + core::format_local(options.at, "%Y-%m-%d_%H-%M-%S") + ".db");
  std::vector<std::string> kept;  // reading the files above left their -wal and -shm beside them
  for (const auto& name : names_in(folder())) {
    if (storage::is_backup_file_name(name)) kept.push_back(name);
  }
  EXPECT_EQ(kept, (std::vector<std::string>{made[1], made[2], later->file_name}));
}

TEST_F(BackupTest, RotationKeepsTheNewestNAndNeverTheNewOneAway) {
  // Names in the shape rotation acts on: the quorvane_ prefix with .db or .db.enc at the end. What
  // stands between them need not be a date.
  const std::vector<std::string> old = {"quorvane_2025-01-01_10-00.db", "quorvane_2025-01-02_10-00.db.enc",
                                        "quorvane_2025-01-03_10-00.db", "quorvane_manual.db"};
  // Near misses that must survive: right prefix but wrong ending, right ending but wrong prefix,
  // and the bare prefix.
  const std::vector<std::string> foreign = {"quorvane_2025-01-01_10-00.txt", "quorvane_2025-01-01.db.bak",
                                            "other.db", "quorvane_"};
  // The contents are not databases, which shows that rotation goes by name and does not open the
  // files.
  for (const auto& name : old) write_text_file(folder() / name, "x");
  for (const auto& name : foreign) write_text_file(folder() / name, "x");
  LogCapture log;
  storage::BackupOptions options{folder(), 3, std::nullopt, {}, kAt};
  auto written = storage::write_backup(db.pool(), options);
  ASSERT_TRUE(written.has_value());
  // Five backups, three kept: the two whose names sort first go; the manual one sorts last of the old.
  auto expected = foreign;
  expected.insert(expected.end(), {"quorvane_2025-01-03_10-00.db", "quorvane_manual.db", written->file_name});
  std::sort(expected.begin(), expected.end());
  // In name order the new file falls between 2025-01-03 and "manual", because digits sort before
  // letters. The three kept are therefore not simply the last three written.
  EXPECT_EQ(names_in(folder()), expected);
  EXPECT_EQ(log.messages(core::log::Level::Info).size(), 3u);  // created, and two removals
  EXPECT_TRUE(log.contains(core::log::Level::Info, "Removed old backup: " + (folder() / old[0]).string()));

  // A keep count of 0 still keeps the backup just written.
  options.keep_count = 0;
  // A minute later gives the next backup a name of its own. "manual" still sorts after it, yet it
  // is the new file that stays, so the file just written is exempt from removal rather than
  // protected by its place in the order.
  options.at = kAt.plus_seconds(60);
  auto next = storage::write_backup(db.pool(), options);
  ASSERT_TRUE(next.has_value());
  expected = foreign;
  expected.push_back(next->file_name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(folder()), expected);
}

// A password without an encryptor must fail. Falling back to a plain file would leave readable
// data where the user asked for encryption.
TEST_F(BackupTest, APasswordWithoutTheEncryptedFormatNeverWritesThePlainImage) {
  storage::BackupOptions options{folder(), 7, std::string("geheim"), {}, kAt};
  auto written = storage::write_backup(db.pool(), options);
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().text().starts_with("Failed to encrypt backup: ")) << written.error().text();
  // Also rules out a plain file left behind by the failed attempt.
  EXPECT_TRUE(names_in(folder()).empty());

  // With the format given, the file holds exactly what the encryptor made of the image.
  options.encryptor = [](std::span<const std::uint8_t> image, std::string_view password)
      -> std::expected<std::vector<std::uint8_t>, std::string> {
    std::vector<std::uint8_t> sealed(password.begin(), password.end());
    sealed.insert(sealed.end(), image.begin(), image.end());
    return sealed;
  };
  auto sealed = storage::write_backup(db.pool(), options);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().text();
  EXPECT_EQ(sealed->file_name, "quorvane_" + stamp() + ".db.enc");
  const auto content = testing_support::read_text_file(folder() / sealed->file_name);
  // "geheim" comes from the encryptor above; "SQLite format 3" is the text every SQLite database
  // file begins with.
  EXPECT_TRUE(content.starts_with("geheimSQLite format 3"));
  // The plain .db must not remain next to the sealed file.
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{sealed->file_name});
}

// One cycle reads the settings, makes a backup if enabled, records the outcome under monitor.* and
// returns how long to wait. The settings are read anew in each cycle, so a change takes effect
// without a restart.
TEST_F(BackupTest, TheCycleFollowsTheSettingsAndRecordsItsOutcome) {
  core::ManualClock clock(kAt);
  const fs::path database = db.dir() / "test.db";
  // The length of an hour is passed in; with 1000 ms, a wait of 24 hours is returned as 24'000 ms.
  const milliseconds hour(1000);

  // Off unless exactly "true"; the wait is still the interval.
  for (const char* off : {"false", "True", " true", "TRUE"}) {
    set(db.pool(), "backup_enabled", off);
    // No interval has been set yet, so the default of 24 hours applies.
    EXPECT_EQ(app::run_backup_cycle(db.pool(), database, clock, hour, {}), milliseconds(24'000));
  }
  EXPECT_TRUE(names_in(folder()).empty());

  set(db.pool(), "backup_enabled", "true");
  set(db.pool(), "backup_interval_hours", "+12");
  EXPECT_EQ(app::run_backup_cycle(db.pool(), database, clock, hour, {}), milliseconds(12'000));
  // Without a backup_path setting, the files go to a backups folder beside the database.
  EXPECT_EQ(names_in(folder()), std::vector<std::string>{"quorvane_" + stamp() + ".db"});
  EXPECT_EQ(storage::get_setting(db.pool(), "default", "monitor.last_backup_status", ""), "ok");
  EXPECT_EQ(storage::get_setting(db.pool(), "default", "monitor.last_backup_encrypted", ""), "false");
  EXPECT_EQ(storage::get_setting(db.pool(), "default", "monitor.last_backup_bytes", ""),
            std::to_string(fs::file_size(folder() / ("quorvane_" + stamp() + ".db"))));
  EXPECT_EQ(storage::get_setting(db.pool(), "default", "monitor.last_backup_at", ""), kAt.to_rfc3339());
}

// Text that is not a plain whole number gives 24, including "-1" and "1.5". 0 is raised to 1.
// 999999999 parses and is capped at 24 * 366 * 10 = 87840 hours, but the 23-digit number overflows
// and counts as unreadable, so it gives 24.
TEST(BackupIntervalTest, HoursReadAsWrittenWithAFloorOfOneHour) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"24", 24}, {"+12", 12}, {"0", 1},  {"1", 1},  {"-1", 24}, {"", 24}, {"1.5", 24},
      {"abc", 24}, {" 24", 24}, {"+", 24}, {"99999999999999999999999", 24}, {"999999999", 24 * 366 * 10}};
  for (const auto& [text, hours] : cases) EXPECT_EQ(app::backup_interval_hours(text), hours) << text;
}

TEST_F(BackupTest, TheOutcomeIsMailedWhenAsked) {
  testing_support::SmtpSink sink;
  core::ManualClock clock(kAt);
  set(db.pool(), "smtp_host", "127.0.0.1");
  set(db.pool(), "smtp_port", std::to_string(sink.port()));
  set(db.pool(), "smtp_tls", "none");
  set(db.pool(), "notification_email", "beheer@example.nl");
  set(db.pool(), "backup_enabled", "true");
  set(db.pool(), "backup_notify_success", "true");
  // The wait is returned, not slept, so the cycle can be run directly here and its result dropped.
  app::run_backup_cycle(db.pool(), db.dir() / "test.db", clock, milliseconds(1), {});

  // A backup folder that cannot be made: the failure is recorded and mailed.
  write_text_file(db.dir() / "a-file", "x");
  set(db.pool(), "backup_path", (db.dir() / "a-file" / "backups").string());
  // Capturing starts after the successful cycle, so the error found below can only come from the
  // failing one.
  LogCapture log;
  app::run_backup_cycle(db.pool(), db.dir() / "test.db", clock, milliseconds(1), {});
  EXPECT_TRUE(log.contains(core::log::Level::Error, "Failed to create backup directory: "));
  EXPECT_EQ(storage::get_setting(db.pool(), "default", "monitor.last_backup_status", ""), "failed");
  // The size from the earlier success is overwritten with 0, so a failed run does not show stale
  // figures.
  EXPECT_EQ(storage::get_setting(db.pool(), "default", "monitor.last_backup_bytes", ""), "0");

  // Waits for both mails to reach the sink. The size check is fatal because the lines below index
  // into the list.
  auto mails = sink.wait_for(2);
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].header("Subject"), "Quorvane - Backup geslaagd");
  const std::string name = "quorvane_" + core::format_local(kAt, "%Y-%m-%d_%H-%M-%S") + ".db";
  // The first backup is looked up in the default folder, since backup_path was changed only
  // afterwards.
  EXPECT_EQ(mails[0].body(), "Backup aangemaakt: " + name + " (" +
                                 std::to_string(fs::file_size(db.dir() / "backups" / name)) + " bytes)\r\n");
  EXPECT_EQ(mails[1].header("Subject"), "Quorvane - Backup mislukt");
  // The part between this start and the ending checked below depends on the path and the system's
  // error text, so it is left unchecked.
  EXPECT_TRUE(mails[1].body().starts_with("De automatische backup is mislukt: Failed to create backup directory: "));
  EXPECT_TRUE(mails[1].body().ends_with("\r\n\r\nControleer de backup instellingen.\r\n"));
}

}  // namespace
