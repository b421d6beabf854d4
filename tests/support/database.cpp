/*
 * Gives each test its own migrated database by copying a template that is built on first use, one
 * with default settings and one without. A test database opens a pool on its copy, sets a random
 * key on it and puts the storage object on top of that pool. Setup errors are thrown, since a
 * constructor has no result to return, while SQL run later for a test mostly reports through the
 * test framework.
 */
#include "support/database.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "core/crypto.hpp"
#include "storage/companies.hpp"
#include "storage/migrations.hpp"
#include "storage/settings.hpp"

namespace testing_support {

namespace {

// Unwraps a result or throws with the name of the failed step in front, so a broken setup shows
// where it stopped.
template <class T>
T value_or_throw(core::Result<T> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().display());
  return std::move(result).value();
}

void ok_or_throw(core::Result<void> result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().display());
}

// The schema comes first because the companies and settings are written into its tables. The pool
// is local, so this function's hold on the template ends on return, before a copy is taken.
void build_database(const std::string& url_text, bool seed) {
  auto url = value_or_throw(storage::DatabaseUrl::parse(url_text), "database url");
  auto pool = value_or_throw(storage::Pool::connect(url), "connect");
  if (const auto migrated = storage::run_migrations(*pool); migrated.failure) {
    throw std::runtime_error("migration " + migrated.failure->script + ": " + migrated.failure->reason);
  }
  ok_or_throw(storage::ensure_company(*pool, "default", "Mijn Administratie"), "default company");
  ok_or_throw(storage::ensure_company(*pool, "system", "System"), "system company");
  if (seed) ok_or_throw(storage::seed_settings(*pool), "seed settings");
  // Moves the commits from the write-ahead log into the main file. Tests copy that file alone, so
  // whatever stayed in the log would be missing from their copies.
  ok_or_throw(pool->with_connection([](storage::Connection& c) { return c.exec("PRAGMA wal_checkpoint(TRUNCATE)"); }),
              "checkpoint");
}

// Migrating a new file costs a few hundred durable commits; tests copy a file migrated once per
// process instead. The copy is byte for byte what the start-up would have made.
const std::filesystem::path& template_file(bool seed) {
  // Static, so the folder outlives the single test and later copies still find the templates. It
  // stands before the paths, which are built from it.
  static TempDir dir;
  static std::once_flag once[2];
  static std::filesystem::path files[2] = {dir / "plain.db", dir / "seeded.db"};
  // Each variant has its own flag and path, index 1 for seeded and 0 for plain, so a variant that
  // no test asks for is never built. Threads arriving together wait until the file is complete.
  std::call_once(once[seed ? 1 : 0], [&] { build_database("sqlite:" + files[seed ? 1 : 0].string(), seed); });
  return files[seed ? 1 : 0];
}

}  // namespace

TestDatabase::TestDatabase(bool seed) {
  // The copy must be in place before the pool connects, or the connection would not find the
  // migrated schema.
  std::filesystem::copy_file(template_file(seed), dir_ / "test.db");
  auto url = value_or_throw(storage::DatabaseUrl::parse(dir_.database_url()), "database url");
  pool_ = value_or_throw(storage::Pool::connect(url), "connect");
  // A fresh master key per database, as the start-up would load from the key file.
  core::SealKey key{};
  ok_or_throw(core::fill_random(key), "master key");
  pool_->set_seal_key(key);
  storage_ = std::make_unique<storage::SqliteStorage>(pool_);
}

void TestDatabase::add_company(const std::string& id, const std::string& name) {
  ok_or_throw(storage::ensure_company(*pool_, id, name), "add company");
}

void TestDatabase::exec(const std::string& sql) {
  auto done = pool_->write([&](storage::Connection& c) { return c.exec(sql); });
  // ASSERT returns from this helper only; the calling test continues with its next line, already
  // marked as failed.
  ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().display();
}

std::int64_t TestDatabase::count(const std::string& sql) {
  auto value = pool_->with_connection([&](storage::Connection& c) { return c.query_int(sql); });
  // Throws instead of asserting, because the fatal assertions need a function that returns void.
  // An empty answer counts as 0.
  if (!value) throw std::runtime_error(sql + ": " + value.error().display());
  return value->value_or(0);
}

std::vector<std::string> TestDatabase::query_plan(std::string_view sql) {
  auto plan = pool_->with_connection([&](storage::Connection& c) -> core::Result<std::vector<std::string>> {
    // SQLite describes how it would run the statement without running it, so even a write passed
    // here changes no rows.
    auto explain = TRY(c.prepare("EXPLAIN QUERY PLAN " + std::string(sql)));
    std::vector<std::string> steps;
    while (TRY(explain.step())) steps.push_back(explain.text("detail").value_or("?"));
    return steps;
  });
  // The error is read only when there is one. After a failure the caller gets an empty list, not a
  // partial plan.
  EXPECT_TRUE(plan.has_value()) << sql << ": " << (plan ? "" : plan.error().display());
  return plan.value_or(std::vector<std::string>{});
}

}  // namespace testing_support
