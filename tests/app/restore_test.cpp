// Activation of a staged restore on real database files, including a live database whose recent
// commits still sit in its write-ahead log.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include "app/restore.hpp"
#include "core/log.hpp"
#include "startup_fixture.hpp"
#include "storage/database_url.hpp"
#include "support/database.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;

// A database of this system (the migrated test template) at `path`, holding one marker row.
void make_database(const fs::path& path, const std::string& marker, bool leave_commits_in_wal = false) {
  testing_support::TestDatabase source(false);
  fs::copy_file(source.dir() / "test.db", path, fs::copy_options::overwrite_existing);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  if (leave_commits_in_wal) {
    // Closing without a checkpoint leaves the commit in path-wal only, as a crash would.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  const std::string sql = "INSERT INTO companies (id, name) VALUES ('marker', '" + marker + "')";
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

std::string marker_of(const fs::path& path) {
  sqlite3* db = nullptr;
  std::string marker = "<none>";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT name FROM companies WHERE id = 'marker'", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      marker = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return marker;
}

core::Timestamp at(std::int64_t unix_seconds) { return core::Timestamp::from_unix_seconds(unix_seconds); }

class RestoreTest : public ::testing::Test {
 protected:
  fs::path live() const { return dir / "quorvane.db"; }
  fs::path staged() const { return dir / "pending_restore.db"; }
  void activate(const core::Timestamp& when) {
    core::ManualClock clock(when);
    app::activate_pending_restore(*storage::DatabaseUrl::parse("sqlite:" + live().string()), clock);
  }
  fs::path aside(const core::Timestamp& when, const std::string& extra = "") const {
    return dir / ("pre_restore_" + core::format_local(when, "%Y-%m-%d_%H-%M-%S") + extra + ".db");
  }

  testing_support::TempDir dir;
};

TEST_F(RestoreTest, TheStagedFileBecomesLiveAndTheWholeOldDatabaseIsKeptAside) {
  make_database(live(), "old", /*leave_commits_in_wal=*/true);
  ASSERT_TRUE(fs::exists(live().string() + "-wal"));
  make_database(staged(), "restored");
  LogCapture log;
  activate(at(1'741'352'709));

  // The old log never lies beside the restored file, and the set-aside copy holds its commits.
  EXPECT_FALSE(fs::exists(live().string() + "-wal"));
  EXPECT_FALSE(fs::exists(live().string() + "-shm"));
  EXPECT_EQ(marker_of(live()), "restored");
  EXPECT_FALSE(fs::exists(staged()));
  EXPECT_EQ(marker_of(aside(at(1'741'352'709))), "old");
  EXPECT_TRUE(log.contains(core::log::Level::Info, "Huidige database bewaard als " + aside(at(1'741'352'709)).string()));
  EXPECT_TRUE(log.contains(core::log::Level::Info, "Pending restore geactiveerd — nieuwe live database: " + live().string()));
}

TEST_F(RestoreTest, WithoutALiveDatabaseTheStagedFileSimplyBecomesLive) {
  make_database(staged(), "restored");
  LogCapture log;
  activate(at(1'741'352'709));
  EXPECT_EQ(marker_of(live()), "restored");
  EXPECT_TRUE(log.messages(core::log::Level::Info).size() == 1);
}

TEST_F(RestoreTest, NothingStagedChangesNothing) {
  make_database(live(), "old");
  LogCapture log;
  activate(at(1'741'352'709));
  EXPECT_EQ(marker_of(live()), "old");
  EXPECT_TRUE(log.messages(core::log::Level::Info).empty());
  EXPECT_TRUE(log.messages(core::log::Level::Error).empty());
}

TEST_F(RestoreTest, AStagedFileThatIsNotASoundDatabaseOfOursIsRefused) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> write;
  };
  const std::vector<Case> cases = {
      {"random bytes", [](const fs::path& p) { testing_support::write_text_file(p, std::string(8192, 'z')); }},
      {"another program's database",
       [](const fs::path& p) {
         sqlite3* db = nullptr;
         sqlite3_open(p.c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE notes (x TEXT); INSERT INTO notes VALUES ('hi')", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }},
      {"a database with a damaged page",
       [](const fs::path& p) {
         make_database(p, "restored");
         // Overwrite the middle of the file: the b-tree pages no longer add up.
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(fs::file_size(p) / 2));
         const std::string junk(4096 * 4, '\x7f');
         f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir own;
    make_database(own / "quorvane.db", "old");
    c.write(own / "pending_restore.db");
    LogCapture log;
    core::ManualClock clock(at(1'741'352'709));
    app::activate_pending_restore(*storage::DatabaseUrl::parse("sqlite:" + (own / "quorvane.db").string()), clock);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(own.path())) ++files;
    EXPECT_EQ(files, 2u);  // nothing set aside, nothing moved
    EXPECT_EQ(marker_of(own / "quorvane.db"), "old");
    EXPECT_TRUE(fs::exists(own / "pending_restore.db"));
    EXPECT_TRUE(log.contains(core::log::Level::Error, "Restore activation failed: "));
  }
}

TEST_F(RestoreTest, TwoActivationsInOneSecondKeepBothSetAsideCopies) {
  make_database(live(), "first");
  make_database(staged(), "second");
  activate(at(1'741'352'709));
  make_database(staged(), "third");
  activate(at(1'741'352'709));
  EXPECT_EQ(marker_of(live()), "third");
  EXPECT_EQ(marker_of(aside(at(1'741'352'709))), "first");
  EXPECT_EQ(marker_of(aside(at(1'741'352'709), "_2")), "second");
}

}  // namespace
