// The single writer: writes queued while the writer is held share one transaction and one
// commit, each in a savepoint of its own. What a caller gets back, and what stays in the file,
// when closures of one batch fail in the different ways a booking can fail.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "storage/db.hpp"
#include "support/temp_dir.hpp"

namespace {

using storage::Connection;
using storage::Pool;
using Closure = std::function<core::Result<std::int64_t>(Connection&)>;

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override { open(); }

  void open() {
    auto url = storage::DatabaseUrl::parse(dir_.database_url());
    ASSERT_TRUE(url);
    auto pool = Pool::connect(*url);
    ASSERT_TRUE(pool) << pool.error().text();
    pool_ = *pool;
    ASSERT_TRUE(pool_->write([](Connection& c) {
      return c.exec(
          "CREATE TABLE IF NOT EXISTS rows (nr INTEGER PRIMARY KEY, name TEXT NOT NULL);"
          "CREATE TABLE IF NOT EXISTS parents (id INTEGER PRIMARY KEY);"
          "CREATE TABLE IF NOT EXISTS children (id INTEGER PRIMARY KEY, parent INTEGER "
          "  REFERENCES parents(id) DEFERRABLE INITIALLY DEFERRED);"
          "CREATE TABLE IF NOT EXISTS blobs (data BLOB)");
    }));
  }

  // Runs the closures as one batch: the writer is held until all of them are queued, in order.
  std::vector<core::Result<std::int64_t>> run_batch(const std::vector<Closure>& closures) {
    std::vector<core::Result<std::int64_t>> results(closures.size(), core::Result<std::int64_t>(0));
    std::vector<std::thread> callers;
    {
      auto paused = pool_->pause_writer();
      EXPECT_TRUE(paused);
      for (std::size_t i = 0; i < closures.size(); ++i) {
        callers.emplace_back([&, i] { results[i] = pool_->transaction(closures[i]); });
        while (pool_->queued_writes() < i + 1) std::this_thread::yield();
      }
    }
    for (auto& caller : callers) caller.join();
    return results;
  }

  std::int64_t count(const std::string& sql) {
    auto value = pool_->with_connection([&](Connection& c) { return c.query_int(sql); });
    EXPECT_TRUE(value);
    return value && *value ? **value : -1;
  }

  static Closure insert(std::int64_t nr, std::string name) {
    return [nr, name](Connection& c) -> core::Result<std::int64_t> {
      return c.execute("INSERT INTO rows (nr, name) VALUES (?1, ?2)", nr, name);
    };
  }

  testing_support::TempDir dir_;
  std::shared_ptr<Pool> pool_;
};

TEST_F(WriterTest, EachClosureOfABatchStandsOrFallsAlone) {
  auto refused = [](Connection& c) -> core::Result<std::int64_t> {
    TRY(c.execute("INSERT INTO rows (nr, name) VALUES (2, 'refused')"));
    return core::fail(core::DomainError::validation("refused by its own rule"));
  };
  // A good statement, then one the schema refuses: the good one must go with it.
  auto constraint = [](Connection& c) -> core::Result<std::int64_t> {
    TRY(c.execute("INSERT INTO rows (nr, name) VALUES (3, 'half')"));
    return c.execute("INSERT INTO rows (nr, name) VALUES (1, 'duplicate')");
  };
  // Reads inside a closure see the closures before it in the same batch.
  auto reader = [](Connection& c) -> core::Result<std::int64_t> {
    auto n = TRY(c.query_int("SELECT COUNT(*) FROM rows"));
    return n.value_or(-1);
  };
  auto results = run_batch({insert(1, "kept"), refused, constraint, reader, insert(4, "kept too")});

  ASSERT_TRUE(results[0]);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().text(), "refused by its own rule");
  ASSERT_FALSE(results[2]);
  EXPECT_TRUE(results[2].error().is(core::ErrorKind::AlreadyExists)) << results[2].error().display();
  ASSERT_TRUE(results[3]);
  EXPECT_EQ(*results[3], 1);
  ASSERT_TRUE(results[4]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rows"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rows WHERE name = 'kept' OR name = 'kept too'"), 2);
}

// Numbers drawn inside the batch stay gap-free when a closure that drew one is refused, and a
// second write of the same unique thing in one batch is refused as it would be across batches.
TEST_F(WriterTest, NumbersDrawnInABatchStayGapFree) {
  std::vector<Closure> closures;
  for (int i = 0; i < 12; ++i) {
    closures.push_back([i](Connection& c) -> core::Result<std::int64_t> {
      auto last = TRY(c.query_int("SELECT MAX(nr) FROM rows"));
      const std::int64_t next = last.value_or(0) + 1;
      TRY(c.execute("INSERT INTO rows (nr, name) VALUES (?1, 'drawn')", next));
      if (i % 4 == 3) return core::fail(core::DomainError::validation("refused after drawing"));
      return next;
    });
  }
  auto results = run_batch(closures);
  std::vector<std::int64_t> numbers;
  for (const auto& result : results) {
    if (result) numbers.push_back(*result);
  }
  ASSERT_EQ(numbers.size(), 9u);
  for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], static_cast<std::int64_t>(i + 1));
  EXPECT_EQ(count("SELECT MAX(nr) FROM rows"), 9);

  auto twice = run_batch({insert(100, "reversal"), insert(100, "reversal")});
  EXPECT_TRUE(twice[0]);
  EXPECT_FALSE(twice[1]);
}

// A COMMIT that fails, or a closure after which SQLite gave up the whole transaction, reaches
// every caller of the batch, and nothing of the batch is kept.
TEST_F(WriterTest, AFailedBatchFailsEveryCallerAndKeepsNothing) {
  struct Case {
    const char* name;
    Closure breaker;
  };
  const std::vector<Case> cases = {
      {"a deferred foreign key fails the COMMIT",
       [](Connection& c) { return c.execute("INSERT INTO children (id, parent) VALUES (1, 42)"); }},
      {"a full disk ends the transaction",
       [](Connection& c) -> core::Result<std::int64_t> {
         TRY(c.exec("PRAGMA max_page_count = 1"));
         return c.execute("INSERT INTO blobs (data) VALUES (zeroblob(1000000))");
       }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto results = run_batch({insert(1, "first"), test.breaker, insert(2, "after")});
    for (const auto& result : results) EXPECT_FALSE(result);
    EXPECT_EQ(count("SELECT COUNT(*) FROM rows"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM children"), 0);
    ASSERT_TRUE(pool_->write([](Connection& c) { return c.exec("PRAGMA max_page_count = 1073741823"); }));
    // The writer goes on after a failed batch.
    EXPECT_TRUE(pool_->write(insert(7, "next")));
    ASSERT_TRUE(pool_->write([](Connection& c) { return c.execute("DELETE FROM rows"); }));
  }
}

// A write closure runs on the writer thread, which holds its connection: asking for another
// connection, or queueing a write that would wait for itself, is refused instead of deadlocking.
TEST_F(WriterTest, AWriteClosureCannotAcquireOrWriteAgain) {
  auto nested = pool_->write([&](Connection&) -> core::Result<int> {
    auto lease = pool_->acquire();
    EXPECT_FALSE(lease);
    auto inner = pool_->write([](Connection& c) { return c.exec("SELECT 1"); });
    EXPECT_FALSE(inner);
    EXPECT_FALSE(pool_->pause_writer());
    return 1;
  });
  EXPECT_TRUE(nested);
  // The same for a caller that already holds a read connection.
  auto lease = pool_->acquire();
  ASSERT_TRUE(lease);
  EXPECT_FALSE(pool_->write([](Connection& c) { return c.exec("SELECT 1"); }));
}

// Writes that need no answer are written once flushed, and those still queued when the pool
// stops are written before it is gone.
TEST_F(WriterTest, LaterWritesAreFlushedAndDrainedOnStop) {
  for (int i = 1; i <= 300; ++i) {
    pool_->write_later([i](Connection& c) -> core::Result<void> {
      TRY(c.execute("INSERT INTO rows (nr, name) VALUES (?1, 'later')", i % 100 == 0 ? 1 : i));
      return {};
    });
  }
  pool_->flush_later();
  // Rows 100, 200 and 300 collide with row 1: each costs only itself.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rows"), 297);

  for (int i = 1000; i < 1500; ++i) {
    pool_->write_later([i](Connection& c) -> core::Result<void> {
      TRY(c.execute("INSERT INTO rows (nr, name) VALUES (?1, 'at stop')", i));
      return {};
    });
  }
  pool_.reset();
  open();
  EXPECT_EQ(count("SELECT COUNT(*) FROM rows WHERE name = 'at stop'"), 500);
}

// A read right after a write runs on the writer's connection when it is free, and on a pooled one
// while a write (here a pause) holds it; either way it sees the write, and inside it neither a
// write nor a second connection can be started.
TEST_F(WriterTest, AReadAfterAWriteSeesItWhetherOrNotTheWriterIsFree) {
  ASSERT_TRUE(pool_->write(insert(1, "first")));
  auto rows = [](Connection& c) { return c.query_int("SELECT COUNT(*) FROM rows"); };
  auto read = pool_->read_after_write(rows);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->value_or(-1), 1);

  auto nested = pool_->read_after_write([&](Connection&) -> core::Result<int> {
    EXPECT_FALSE(pool_->acquire());
    EXPECT_FALSE(pool_->write(insert(2, "inside")));
    return 0;
  });
  EXPECT_TRUE(nested);

  ASSERT_TRUE(pool_->write(insert(3, "second")));
  {
    auto paused = pool_->pause_writer();
    ASSERT_TRUE(paused);
    std::optional<std::int64_t> seen;
    std::thread reader([&] {
      auto counted = pool_->read_after_write(rows);
      if (counted && *counted) seen = **counted;
    });
    reader.join();
    EXPECT_EQ(seen, 2);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM rows"), 2);
}

// A read that throws on the writer's lent connection, or a write closure that leaves its own
// transaction open, leaves the connection outside any transaction: the writes after it are
// either stored or reported as failed, never lost behind a success.
TEST_F(WriterTest, NoTransactionOutlivesAThrowingReadOrAnUnfinishedWrite) {
  auto stored = [&](std::int64_t nr, const core::Result<std::int64_t>& written) {
    if (!written) return true;  // reported: the caller knows
    return count("SELECT COUNT(*) FROM rows WHERE nr = " + std::to_string(nr)) == 1;
  };
  auto outside_transaction = [&] {
    auto seen = pool_->write([](Connection& c) -> core::Result<bool> { return !c.in_transaction(); });
    return seen && *seen;
  };

  ASSERT_TRUE(pool_->write(insert(1, "before")));
  EXPECT_THROW((void)pool_->read_after_write([](Connection&) -> core::Result<int> {
    throw std::runtime_error("a reader failed midway");
  }),
               std::runtime_error);
  EXPECT_TRUE(outside_transaction());
  const auto after_read = pool_->write(insert(2, "after a throwing read"));
  EXPECT_TRUE(stored(2, after_read));
  EXPECT_TRUE(after_read);

  // A write closure that begins a transaction of its own and forgets to end it: its work cannot
  // stay, so its caller hears of it, and the next write is not swallowed.
  const auto unfinished = pool_->write([](Connection& c) -> core::Result<std::int64_t> {
    TRY(c.exec("BEGIN IMMEDIATE"));
    return c.execute("INSERT INTO rows (nr, name) VALUES (3, 'left open')");
  });
  EXPECT_FALSE(unfinished);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rows WHERE nr = 3"), 0);
  const auto next = pool_->write(insert(4, "after an unfinished write"));
  EXPECT_TRUE(next);
  EXPECT_TRUE(stored(4, next));
  EXPECT_TRUE(outside_transaction());
}

// Rows that need no answer reach the file without a flush: on their own when no other write
// comes, and while other writes keep coming (they gather for a moment and then ride along with
// one of them), each exactly once.
TEST_F(WriterTest, LaterWritesAreWrittenWithoutAFlushAloneAndAmidOtherWrites) {
  auto later_row = [](std::int64_t nr) {
    return [nr](Connection& c) -> core::Result<void> {
      TRY(c.execute("INSERT INTO rows (nr, name) VALUES (?1, 'later')", nr));
      return {};
    };
  };
  auto written_within = [&](std::int64_t expected, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (count("SELECT COUNT(*) FROM rows WHERE name = 'later'") != expected) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  };

  pool_->write_later(later_row(1));
  EXPECT_TRUE(written_within(1, std::chrono::seconds(60)));

  std::atomic<bool> streaming{true};
  std::atomic<std::int64_t> stream_rows{0};
  std::thread stream([&] {
    for (std::int64_t nr = 1000; streaming.load(); ++nr) {
      if (pool_->write(insert(nr, "stream"))) ++stream_rows;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  while (stream_rows.load() < 5) std::this_thread::yield();
  for (std::int64_t nr = 2; nr <= 4; ++nr) pool_->write_later(later_row(nr));
  // Looked for while the stream still goes on: the rows may not wait for the writes to stop.
  const bool written = written_within(4, std::chrono::seconds(60));
  streaming = false;
  stream.join();
  EXPECT_TRUE(written);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rows WHERE name = 'later'"), 4);
}

}  // namespace
