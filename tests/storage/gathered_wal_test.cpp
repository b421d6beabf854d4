// The log file layer keeps a commit's frames in memory until the commit frame is complete. A commit
// must be readable by another connection the moment it returns, and must be in the file when the
// process ends right after it without closing anything, whatever the commit's shape.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "storage/database_url.hpp"
#include "storage/db.hpp"
#include "support/temp_dir.hpp"

namespace {

struct Books {
  std::int64_t rows = 0;
  std::int64_t sum = 0;
};

// Exit codes of the child, so the parent can say what went wrong.
enum Code : int { kOk = 0, kOpenFailed = 10, kWriteFailed = 11, kReaderMissedACommit = 12 };

bool reader_sees(storage::Connection& reader, const Books& expected) {
  auto rows = reader.query_int("SELECT count(*) FROM t");
  auto sum = reader.query_int("SELECT coalesce(sum(v), 0) FROM t");
  return rows && sum && *rows == expected.rows && *sum == expected.sum;
}

// Commits every shape of write, twice over so the log also restarts from its start after the
// checkpoints, checks after each commit that a second connection reads it, and ends without closing
// right after the largest commit, whose last writes are the rewritten checksums.
[[noreturn]] void write_and_end_abruptly(const std::string& url, const char* synchronous) {
  auto parsed = storage::DatabaseUrl::parse(url);
  if (!parsed) _exit(kOpenFailed);
  auto writer = storage::Connection::open(*parsed, std::chrono::milliseconds(5000));
  auto reader = storage::Connection::open(*parsed, std::chrono::milliseconds(5000));
  if (!writer || !reader) _exit(kOpenFailed);
  storage::Connection& w = **writer;
  auto run = [&](const std::string& sql) {
    if (!w.exec(sql)) _exit(kWriteFailed);
  };
  run(std::string("PRAGMA synchronous = ") + synchronous);
  run("PRAGMA cache_size = 20");           // a large transaction spills frames before its commit
  run("PRAGMA wal_autocheckpoint = 200");  // and the log restarts from its start now and then
  run("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER NOT NULL, body BLOB NOT NULL)");
  Books books;
  auto insert = [&](int n, int body_bytes) {
    run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
        ") INSERT INTO t (v, body) SELECT i * 7, randomblob(" + std::to_string(body_bytes) + ") FROM n");
    books.rows += n;
    books.sum += 7LL * n * (n + 1) / 2;
  };
  auto committed = [&] {
    if (!reader_sees(**reader, books)) _exit(kReaderMissedACommit);
  };
  for (int round = 0; round < 2; ++round) {
    insert(1, 10);  // a commit of one or two frames
    committed();
    run("BEGIN");
    insert(40, 1000);  // a few dozen frames in one run
    run("COMMIT");
    committed();
    run("UPDATE t SET v = v + 1 WHERE id = (SELECT max(id) FROM t)");  // one page changed alone
    books.sum += 1;
    committed();
    // Megabytes in one transaction: spilled frames, pages written twice in the transaction (their
    // frames rewritten in place and the checksums after them written again at the commit), and runs
    // longer than one write call takes.
    if (round == 1) run("PRAGMA wal_autocheckpoint = 0");  // nothing reads the log after the last commit
    run("BEGIN");
    insert(3000, 1000);
    run("UPDATE t SET v = v + 1 WHERE id IN (SELECT id FROM t ORDER BY id LIMIT 50)");
    run("COMMIT");
    books.sum += 50;
    committed();
  }
  _exit(kOk);
}

TEST(GatheredLog, EveryCommitIsReadAtOnceByAnotherConnectionAndKeptWhenTheProcessEndsRightAfter) {
  for (const char* synchronous : {"FULL", "NORMAL"}) {
    SCOPED_TRACE(synchronous);
    testing_support::TempDir dir;
    const std::string url = dir.database_url();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) write_and_end_abruptly(url, synchronous);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), kOk);

    // A plain connection on the default file layer recovers the log the child left behind.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir / "test.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    auto text = [&](const char* sql) {
      sqlite3_stmt* statement = nullptr;
      std::string out;
      if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
        out = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      }
      sqlite3_finalize(statement);
      return out;
    };
    EXPECT_EQ(text("PRAGMA integrity_check"), "ok");
    // Two rounds of 1 + 40 + 3000 rows; v sums i * 7 per insert, plus the 50 + 1 increments per round.
    const std::int64_t sum = 2 * (7 * (1 + 40 * 41 / 2 + 3000LL * 3001 / 2) + 51);
    EXPECT_EQ(text("SELECT count(*) || ' ' || sum(v) FROM t"), "6082 " + std::to_string(sum));
    sqlite3_close(db);
  }
}

}  // namespace
