// The one reader of DATABASE_URL: the pool, the log folder, backups and restore all use it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace storage {

struct DatabaseUrl {
  std::string path;                  // the file path as written, relative to the working folder
  std::optional<std::string> mode;   // ro, rw, rwc, memory
  std::optional<std::string> cache;  // shared, private
  std::optional<std::string> immutable;  // true, false, 1, 0

  // "sqlite://path" or "sqlite:path", optionally "?mode=..&cache=..&immutable=..".
  static core::Result<DatabaseUrl> parse(std::string_view url);

  // The URI handed to sqlite3_open_v2 with SQLITE_OPEN_URI.
  std::string sqlite_uri() const;
  bool read_only() const { return mode && *mode == "ro"; }
  bool in_memory() const;
  // The database file, or nullopt for an in-memory database.
  std::optional<std::filesystem::path> file() const;
  // The folder that holds the database file ("." when the path names no folder).
  std::filesystem::path folder() const;
};

}  // namespace storage
