// A migrated database in a temporary folder, with companies "default" and "system", for tests
// that go through the real storage layer.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db.hpp"
#include "storage/sqlite_storage.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

class TestDatabase {
 public:
  // Migrates the schema and ensures the two built-in companies; seeds the default settings
  // when `seed_settings` is set.
  explicit TestDatabase(bool seed_settings = true);

  storage::Pool& pool() { return *pool_; }
  const std::shared_ptr<storage::Pool>& shared_pool() { return pool_; }
  storage::SqliteStorage& storage() { return *storage_; }
  const TempDir& dir() const { return dir_; }
  std::string url() const { return dir_.database_url(); }

  // Adds a company row (through the same call the start-up uses).
  void add_company(const std::string& id, const std::string& name = "Test BV");
  // Runs SQL text that the test wrote itself; fails the test on error.
  void exec(const std::string& sql);
  std::int64_t count(const std::string& sql);
  // The steps of EXPLAIN QUERY PLAN for `sql`, one detail text each; fails the test when the
  // statement does not prepare.
  std::vector<std::string> query_plan(std::string_view sql);

 private:
  TempDir dir_;
  std::shared_ptr<storage::Pool> pool_;
  std::unique_ptr<storage::SqliteStorage> storage_;
};

}  // namespace testing_support
