/*
 * Writes a SQLite database out as SQL text, one piece per call, driven by a small state machine.
 * next() moves through the phases: begin() opens the read transaction and loads the schema,
 * start_table() and write_rows() take turns for the tables, write_internal() adds SQLite's own
 * tables, and the last phase writes the remaining schema objects and COMMIT. Between calls the
 * position lives in phase_, table_index_ and the open statement rows_, so a table larger than one
 * piece carries on at its next row. rows_ belongs to the leased connection and must be finalized
 * before the lease ends.
 */
#include "storage/sql_dump.hpp"

#include <sqlite3.h>

#include <charconv>
#include <cmath>

#include "core/text.hpp"
#include "storage/identifiers.hpp"

namespace storage {

namespace {

// The automatic indexes behind PRIMARY KEY and UNIQUE have a NULL sql and are left out, because
// replaying CREATE TABLE makes them again. Sorting by name within a type keeps the order the same
// from one dump to the next.
constexpr std::string_view kSchemaQuery =
    "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND sql IS NOT NULL "
    "ORDER BY CASE type WHEN 'table' THEN 1 WHEN 'index' THEN 2 WHEN 'trigger' THEN 3 ELSE 4 END, name";

core::DomainError sqlite_error(sqlite3* db) { return core::DomainError::storage(sqlite3_errmsg(db)); }

// The loop variable is unsigned so that bytes from 0x80 up give a valid index: 0xAF gives 10 and
// 15, written as AF.
void append_hex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (unsigned char byte : bytes) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
}

// The data is fetched before its size, since fetching can convert the value and change its length.
// The view points into SQLite's memory and is good only until the statement steps, is finalized or
// converts that column.
std::string_view column_bytes(sqlite3_stmt* statement, int column, bool blob) {
  const void* data = blob ? sqlite3_column_blob(statement, column) : sqlite3_column_text(statement, column);
  const int size = sqlite3_column_bytes(statement, column);
  if (data == nullptr || size <= 0) return {};
  return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

// Goes by the type of the stored value, not the column's declared type, because SQLite can hold
// different types in one column.
void append_value(std::string& out, sqlite3_stmt* statement, int column) {
  switch (sqlite3_column_type(statement, column)) {
    case SQLITE_INTEGER: out += std::to_string(sqlite3_column_int64(statement, column)); break;
    case SQLITE_FLOAT: append_sql_real(out, sqlite3_column_double(statement, column)); break;
    case SQLITE_BLOB: append_sql_blob(out, column_bytes(statement, column, true)); break;
    case SQLITE_TEXT: append_sql_text(out, column_bytes(statement, column, false)); break;
    default: out += "NULL"; break;
  }
}

}  // namespace

void append_sql_real(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "NULL";
    return;
  }
  // Shortest round-trip digits in fixed notation: 5.0 gives "5", 0.1 "0.1", 1e300 all its digits.
  char buffer[400];
  // 400 characters hold any finite double: the longest, such as -5e-324, takes 327 (sign, "0." and
  // 324 decimals).
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (error != std::errc()) {
    out += "NULL";
    return;
  }
  // to_chars writes no closing NUL, so the length comes from `end`.
  out.append(buffer, end);
}

void append_sql_text(std::string& out, std::string_view bytes) {
  if (!core::is_valid_utf8(bytes) || bytes.find('\0') != std::string_view::npos) {
    out += "CAST(X'";
    append_hex(out, bytes);
    out += "' AS TEXT)";
    return;
  }
  out.push_back('\'');
  for (char c : bytes) {
    // A quote inside the text is written twice: it's becomes 'it''s'.
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
}

// An empty blob comes out as X'', which stays distinct from NULL.
void append_sql_blob(std::string& out, std::string_view bytes) {
  out += "X'";
  append_hex(out, bytes);
  out.push_back('\'');
}

SqlDump::SqlDump(Pool& pool, std::string generated_at) : pool_(pool), generated_at_(std::move(generated_at)) {}

// Also covers a dump dropped halfway: the statement goes first, then the transaction and the
// connection.
SqlDump::~SqlDump() {
  finish_statement();
  end_transaction();
}

// Can be called repeatedly. The null it leaves in rows_ is also how next() learns that a table is
// finished.
void SqlDump::finish_statement() {
  if (rows_ != nullptr) sqlite3_finalize(rows_);
  rows_ = nullptr;
}

// The dump only reads, so ROLLBACK loses nothing; it keeps the connection from going back to the
// pool with a transaction open. A second call finds no lease and does nothing.
void SqlDump::end_transaction() {
  if (lease_ && (*lease_)->in_transaction()) (void)(*lease_)->exec("ROLLBACK");
  lease_.reset();
}

core::Result<void> SqlDump::begin(std::string& out) {
  lease_.emplace(TRY(pool_.acquire()));
  Connection& connection = **lease_;
  // A deferred transaction whose first read fixes the snapshot for the whole dump.
  TRY(connection.exec("BEGIN"));
  {
    auto statement = TRY(connection.prepare(kSchemaQuery));
    while (TRY(statement.step())) {
      SchemaObject object{statement.text_at(0), statement.text_at(1), statement.text_at(2)};
      // The name is copied here because the next line moves the object away.
      if (object.type == "table") tables_.push_back(object.name);
      objects_.push_back(std::move(object));
    }
  }
  out += "-- Quorvane database SQL dump\n";
  out += "-- Gegenereerd: " + generated_at_ + "\n";
  out += "-- Compatible: SQLite 3 (round-trip). Andere engines (Postgres/MySQL) na lichte schema-aanpassingen.\n\n";
  out += "PRAGMA foreign_keys=OFF;\n";
  out += "BEGIN TRANSACTION;\n\n";
  for (const auto& object : objects_) {
    if (object.type == "table") out += object.sql + ";\n";
  }
  out += "\n";
  return {};
}

// Leaves rows_ open when the table has rows to write, and null when it is empty or cannot be read.
// In the latter case a "(skip)" comment goes into the dump, and the dump continues with the next
// table.
core::Result<void> SqlDump::start_table(std::string& out) {
  Connection& connection = **lease_;
  const std::string& table = tables_[table_index_];
  const std::string quoted = quote_identifier(table);
  auto count = connection.query_int("SELECT COUNT(*) FROM " + quoted);
  if (!count) {
    out += "-- (skip) " + table + ": " + count.error().text() + "\n";
    return {};
  }
  if (count->value_or(0) == 0) return {};
  const std::string select = "SELECT * FROM " + quoted;
  if (sqlite3_prepare_v2(connection.handle(), select.c_str(), static_cast<int>(select.size()), &rows_, nullptr) !=
      SQLITE_OK) {
    out += "-- (skip) " + table + ": " + sqlite3_errmsg(connection.handle()) + "\n";
    finish_statement();
    return {};
  }
  out += fmt::format("-- Data: {} ({} rijen)\n", table, count->value_or(0));
  std::vector<std::string> names;
  for (int column = 0; column < sqlite3_column_count(rows_); ++column) {
    names.emplace_back(sqlite3_column_name(rows_, column));
  }
  insert_prefix_ = "INSERT INTO " + quoted + " (" + core::join(quote_identifiers(names), ", ") + ") VALUES (";
  return {};
}

// Stops between rows, never inside one, so a piece can exceed `piece_bytes` by the length of its
// last row. When the piece is full, rows_ stays open for the next call.
core::Result<void> SqlDump::write_rows(std::string& out, std::size_t piece_bytes) {
  const int columns = sqlite3_column_count(rows_);
  while (out.size() < piece_bytes) {
    const int rc = sqlite3_step(rows_);
    if (rc == SQLITE_DONE) {
      out += "\n";
      finish_statement();
      return {};
    }
    if (rc != SQLITE_ROW) {
      // The message is copied before the statement is finalized, as it belongs to the connection
      // and later calls can replace it.
      auto error = sqlite_error((**lease_).handle());
      finish_statement();
      return core::fail(std::move(error));
    }
    out += insert_prefix_;
    for (int column = 0; column < columns; ++column) {
      if (column > 0) out += ", ";
      append_value(out, rows_, column);
    }
    out += ");\n";
  }
  return {};
}

// SQLite's own tables that hold data: the AUTOINCREMENT counters (the inserts above set them to
// the largest ids restored, which can be below what was handed out before) and the planner's
// statistics. Their stored rows are put back as they were.
core::Result<void> SqlDump::write_internal(std::string& out, std::string_view table) {
  Connection& connection = **lease_;
  auto exists = TRY(connection.query_int("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", table));
  if (!exists) return {};
  const std::string quoted = quote_identifier(table);
  sqlite3_stmt* rows = nullptr;
  const std::string select = "SELECT * FROM " + quoted;
  if (sqlite3_prepare_v2(connection.handle(), select.c_str(), static_cast<int>(select.size()), &rows, nullptr) !=
      SQLITE_OK) {
    return core::fail(sqlite_error(connection.handle()));
  }
  // Rows are gathered apart from `out` because the heading needs their count, and a failure or an
  // empty table must add nothing.
  std::string lines;
  std::int64_t count = 0;
  int rc;
  while ((rc = sqlite3_step(rows)) == SQLITE_ROW) {
    lines += "INSERT INTO " + quoted + " VALUES (";
    for (int column = 0; column < sqlite3_column_count(rows); ++column) {
      if (column > 0) lines += ", ";
      append_value(lines, rows, column);
    }
    lines += ");\n";
    ++count;
  }
  sqlite3_finalize(rows);
  if (rc != SQLITE_DONE) return core::fail(sqlite_error(connection.handle()));
  if (count == 0) return {};
  out += fmt::format("-- Data: {} ({} rijen)\n", table, count);
  // The statistics table exists only after an ANALYZE; this one creates it empty.
  if (table == "sqlite_stat1") out += "ANALYZE sqlite_schema;\n";
  // The replayed inserts have already created counter rows. With ids restored up to 40 and a
  // stored counter of 57, the fresh row saying 40 is removed and the one saying 57 put in.
  out += "DELETE FROM " + quoted + ";\n";
  out += lines;
  out += "\n";
  return {};
}

// The limit counts everything in `out`, so the caller must empty it between calls; a full `out`
// returns true without progress. On false, `out` can still hold the last piece.
core::Result<bool> SqlDump::next(std::string& out, std::size_t piece_bytes) {
  while (out.size() < piece_bytes) {
    switch (phase_) {
      case Phase::Start:
        TRY(begin(out));
        phase_ = Phase::TableStart;
        break;
      case Phase::TableStart:
        if (table_index_ >= tables_.size()) {
          phase_ = Phase::Sequence;
          break;
        }
        TRY(start_table(out));
        if (rows_ != nullptr) {
          phase_ = Phase::TableRows;
        } else {
          ++table_index_;
        }
        break;
      case Phase::TableRows:
        TRY(write_rows(out, piece_bytes));
        if (rows_ == nullptr) {
          ++table_index_;
          phase_ = Phase::TableStart;
        }
        break;
      case Phase::Sequence:
        TRY(write_internal(out, "sqlite_sequence"));
        phase_ = Phase::Rest;
        break;
      case Phase::Rest:
        for (const auto& object : objects_) {
          if (object.type != "table") out += object.sql + ";\n";
        }
        TRY(write_internal(out, "sqlite_stat1"));
        out += "COMMIT;\n";
        // The connection goes back to the pool here, before the caller has sent the last piece.
        end_transaction();
        phase_ = Phase::Done;
        return false;
      case Phase::Done:
        return false;
    }
  }
  return true;
}

}  // namespace storage
