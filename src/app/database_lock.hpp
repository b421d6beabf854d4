// One server per database. Two processes on one file would both run the background loops (two
// backups, two recurring sweeps, two mail polls) and race each other through the schema scripts;
// SQLite's own locking keeps the file whole but not the work. The first server takes an exclusive
// lock on a file beside the database ("<database>.lock", holding its process id) and keeps it for
// the life of the process; a later start finds it taken and stops before it touches the schema or
// binds a port.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>

#include "app/stop.hpp"

namespace app {

class DatabaseLock {
 public:
  // Takes the lock of `database_file`. Held by another process: waits up to `wait` (the successor
  // of a restart waits for its predecessor to let go), then stops with a message that names the
  // process holding it.
  static std::expected<DatabaseLock, StartupStop> acquire(const std::filesystem::path& database_file,
                                                         std::chrono::milliseconds wait);

  DatabaseLock(DatabaseLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DatabaseLock& operator=(DatabaseLock&& other) noexcept;
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;
  // Closing the file lets go of the lock.
  ~DatabaseLock();

  // "<database>.lock".
  static std::filesystem::path lock_file_of(const std::filesystem::path& database_file);

 private:
  explicit DatabaseLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace app
