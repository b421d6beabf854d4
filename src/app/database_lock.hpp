// One server per database. Two processes on one file would both run the background loops (two
// backups, two recurring sweeps, two mail polls) and race each other through the schema scripts;
// SQLite's own locking keeps the file whole but not the work.
//
// A database is one file whatever names lead to it: a symbolic link, or a hard link in another
// folder, is the same database. The first server therefore holds two locks for the life of the
// process, and a later start stops before it touches the schema or binds a port when either is
// taken:
// - an exclusive lock on a lock file beside the database's canonical path
//   ("<canonical database>.lock", holding its process id). It covers every spelling that resolves
//   to that path, and it exists before the database does, so it also guards the creation of a new
//   database and the activation of a staged restore, which puts another file under the name;
// - an exclusive open-file-description lock on the database file itself, on a byte range far from
//   the bytes SQLite locks. It follows the file and so catches a hard link, whose canonical path is
//   a name of its own. It is not a classic POSIX record lock: those belong to the process and go
//   when any descriptor of the file is closed, which SQLite does now and then. The range's length
//   carries the holder's process id, so a start refused through a hard link can name it as well.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>

#include "app/stop.hpp"

namespace app {

class DatabaseLock {
 public:
  // Takes the lock file of `database_file` and, when the file exists, the lock on the file itself.
  // Held by another process: waits up to `wait` (the successor of a restart waits for its
  // predecessor to let go), then stops with a message that names the process holding it.
  static std::expected<DatabaseLock, StartupStop> acquire(const std::filesystem::path& database_file,
                                                         std::chrono::milliseconds wait);

  // Takes the lock on the file that now stands under the database's name when it is not the file
  // locked so far: a new database made after `acquire`, or a restore that put its file in place.
  // The file locked before is let go once the new one is held. Held by another process: stops at
  // once. Nothing happens while no file stands under the name.
  std::expected<void, StartupStop> cover(const std::filesystem::path& database_file);

  DatabaseLock(DatabaseLock&& other) noexcept;
  DatabaseLock& operator=(DatabaseLock&& other) noexcept;
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;
  // Closing the files lets go of the locks.
  ~DatabaseLock();

  // "<canonical database>.lock".
  static std::filesystem::path lock_file_of(const std::filesystem::path& database_file);

 private:
  explicit DatabaseLock(int lock_file_fd) : lock_file_fd_(lock_file_fd) {}
  void close_all();

  int lock_file_fd_ = -1;
  int database_fd_ = -1;
  dev_t database_device_ = 0;
  ino_t database_inode_ = 0;
};

}  // namespace app
