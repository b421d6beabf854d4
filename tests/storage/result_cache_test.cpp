// The pool's generation moves on with every commit of a write, whichever way it was written, and
// only once the commit can be read; texts kept for one generation are found for that one only.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage/db.hpp"
#include "storage/result_cache.hpp"
#include "support/temp_dir.hpp"

namespace {

using storage::Connection;

TEST(ResultCache, TheGenerationMovesOnWithEveryCommitOfAWrite) {
  testing_support::TempDir dir;
  auto url = storage::DatabaseUrl::parse(dir.database_url());
  ASSERT_TRUE(url);
  auto pool = storage::Pool::connect(*url);
  ASSERT_TRUE(pool) << pool.error().text();
  storage::Pool& p = **pool;
  ASSERT_TRUE(p.write([](Connection& c) { return c.exec("CREATE TABLE rows (nr INTEGER PRIMARY KEY)"); }));

  auto rows = [&] {
    auto n = p.with_connection([](Connection& c) { return c.query_int("SELECT COUNT(*) FROM rows"); });
    return n && *n ? **n : -1;
  };
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  const std::vector<Case> writes = {
      {"batched transaction",
       [&] { ASSERT_TRUE(p.transaction([](Connection& c) { return c.execute("INSERT INTO rows VALUES (1)"); })); }},
      {"autocommit write",
       [&] { ASSERT_TRUE(p.write([](Connection& c) { return c.execute("INSERT INTO rows VALUES (2)"); })); }},
      {"borrowed connection",
       [&] { ASSERT_TRUE(p.with_connection([](Connection& c) { return c.execute("INSERT INTO rows VALUES (3)"); })); }},
      {"deferred write", [&] {
         p.write_later([](Connection& c) { return c.exec("INSERT INTO rows VALUES (4)"); });
         p.flush_later();
       }}};
  std::int64_t expected_rows = 0;
  for (const auto& write : writes) {
    const auto before = p.data_generation();
    EXPECT_EQ(rows(), expected_rows) << write.name;
    EXPECT_EQ(p.data_generation(), before) << write.name << ": a read moved the generation";
    write.write();
    ++expected_rows;
    // Moved on by the time the writer learns its write is done: a read after it is never served
    // from before it.
    EXPECT_GT(p.data_generation(), before) << write.name;
    EXPECT_EQ(rows(), expected_rows) << write.name;
  }
}

TEST(ResultCache, KeepsATextForItsGenerationOnly) {
  storage::ResultCache cache(4000);
  auto text = [](std::size_t size) { return std::make_shared<const std::string>(size, 'x'); };
  cache.store("a", 7, text(10));
  ASSERT_NE(cache.find("a", 7), nullptr);
  EXPECT_EQ(*cache.find("a", 7), std::string(10, 'x'));
  EXPECT_EQ(cache.find("a", 8), nullptr);
  EXPECT_EQ(cache.find("b", 7), nullptr);

  // A newer generation retires the older texts; the same key is replaced.
  cache.store("b", 8, text(20));
  EXPECT_EQ(cache.find("a", 7), nullptr);
  cache.store("b", 8, text(30));
  EXPECT_EQ(cache.find("b", 8)->size(), 30u);

  // Larger than a quarter of the room: not kept. When the room is full, the rest goes.
  cache.store("big", 8, text(1001));
  EXPECT_EQ(cache.find("big", 8), nullptr);
  for (int i = 0; i < 4; ++i) cache.store("k" + std::to_string(i), 8, text(1000));
  EXPECT_EQ(cache.find("k3", 8)->size(), 1000u);
  EXPECT_EQ(cache.find("b", 8), nullptr);
}

}  // namespace
