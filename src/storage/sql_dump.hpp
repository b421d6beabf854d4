// An SQL text dump of the whole database that replays into an empty SQLite database: made piece
// by piece for a streamed download, from one read transaction, so every table shows the same
// moment however long the client takes, and memory holds one piece whatever the size.
//
// Layout: three comment lines, PRAGMA foreign_keys=OFF, BEGIN TRANSACTION, the CREATE TABLE
// statements, the rows of each table (with sqlite_sequence restored after them), then the
// indexes, triggers and any other objects, the planner's statistics, and COMMIT. Rows go in before the triggers exist, so
// the company triggers never judge restored rows, and before the indexes, which is faster.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "storage/db.hpp"

struct sqlite3_stmt;

namespace storage {

class SqlDump {
 public:
  // `generated_at` is the text of the "-- Gegenereerd: " line. The connection is borrowed from
  // the pool at the first next() and held until the dump ends or the object goes.
  SqlDump(Pool& pool, std::string generated_at);
  ~SqlDump();
  SqlDump(const SqlDump&) = delete;
  SqlDump& operator=(const SqlDump&) = delete;

  // Appends the next piece (about `piece_bytes`) to `out`; true while more follows.
  core::Result<bool> next(std::string& out, std::size_t piece_bytes = 64 * 1024);

 private:
  struct SchemaObject {
    std::string type;
    std::string name;
    std::string sql;
  };
  enum class Phase { Start, TableStart, TableRows, Sequence, Rest, Done };

  core::Result<void> begin(std::string& out);
  core::Result<void> start_table(std::string& out);
  core::Result<void> write_rows(std::string& out, std::size_t piece_bytes);
  core::Result<void> write_internal(std::string& out, std::string_view table);
  void finish_statement();
  void end_transaction();

  Pool& pool_;
  std::string generated_at_;
  std::optional<Pool::Lease> lease_;
  std::vector<SchemaObject> objects_;
  std::vector<std::string> tables_;
  std::size_t table_index_ = 0;
  sqlite3_stmt* rows_ = nullptr;
  std::string insert_prefix_;  // INSERT INTO "t" ("a", "b") VALUES (
  Phase phase_ = Phase::Start;
};

// How the dump writes one stored value (exposed for tests): NULL; integers as digits; finite
// reals in plain notation with the fewest digits that read back the same (5.0 as 5); NaN and
// infinities as NULL; blobs as X'0AFF'; text quoted with ' doubled, or, when it is not valid
// UTF-8 or holds a NUL byte, as CAST(X'…' AS TEXT) so its bytes survive the replay.
void append_sql_real(std::string& out, double value);
void append_sql_text(std::string& out, std::string_view bytes);
void append_sql_blob(std::string& out, std::string_view bytes);

}  // namespace storage
