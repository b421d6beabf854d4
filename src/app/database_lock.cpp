#include "app/database_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/text.hpp"

namespace app {

namespace fs = std::filesystem;

namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(100);
constexpr std::size_t kHolderTextBytesMax = 64;
// SQLite locks the bytes from 1 GiB to 1 GiB + 512 of the database file. The range of this lock
// starts far beyond them, where no page of a database ever lies, so the two never meet.
constexpr off_t kFileLockStart = off_t{1} << 40;
// Process ids stay below 2^22 (the kernel's highest pid_max); a longer range is no lock of ours.
constexpr off_t kProcessIdLimit = off_t{1} << 22;

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The process id the holder wrote into the lock file, or an empty text when it cannot be read.
std::string holder_of_lock_file(int fd) {
  char buffer[kHolderTextBytesMax];
  const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return {};
  return std::string(core::trim(std::string_view(buffer, static_cast<std::size_t>(n))));
}

void write_holder(int fd) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0) return;
  // The id is a courtesy for the message of a later start; the lock itself is what counts.
  (void)::pwrite(fd, pid.data(), pid.size(), 0);
}

// The range of the lock on the database file: its first byte is what excludes a second server
// (every holder's range begins there); its length is one more than the holder's process id.
struct flock file_lock_range(short type, off_t length) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = kFileLockStart;
  range.l_len = length;
  range.l_pid = 0;  // open-file-description locks require it
  return range;
}

// The process id carried by the lock another process holds on the database file, or an empty
// text when none can be read.
std::string holder_of_database_file(int fd) {
  struct flock probe = file_lock_range(F_WRLCK, 0);  // 0: up to the end of any file
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return {};
  if (probe.l_start != kFileLockStart || probe.l_len < 2 || probe.l_len > kProcessIdLimit) return {};
  return std::to_string(probe.l_len - 1);
}

enum class Attempt { taken, held_elsewhere, failed };

Attempt try_flock(int fd, int& error) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno;
    if (error == EINTR) continue;
    return error == EWOULDBLOCK ? Attempt::held_elsewhere : Attempt::failed;
  }
  return Attempt::taken;
}

Attempt try_lock_database_file(int fd, int& error) {
  struct flock range = file_lock_range(F_WRLCK, 1 + static_cast<off_t>(::getpid()));
  while (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
    error = errno;
    if (error == EINTR) continue;
    return (error == EAGAIN || error == EACCES) ? Attempt::held_elsewhere : Attempt::failed;
  }
  return Attempt::taken;
}

// Tries `attempt` until it is taken, fails, or the deadline has passed while another holds it.
template <class TryOnce>
Attempt take_until(std::chrono::steady_clock::time_point deadline, int& error, TryOnce try_once) {
  for (;;) {
    const Attempt attempt = try_once(error);
    if (attempt != Attempt::held_elsewhere || std::chrono::steady_clock::now() >= deadline) return attempt;
    std::this_thread::sleep_for(kRetryPause);
  }
}

StartupStop held_by_another(const std::string& holder, const fs::path& database_file) {
  return StartupStop{fmt::format("Another Quorvane server ({}) is using the database {}; stopping",
                                 holder.empty() ? std::string("process unknown") : "process " + holder,
                                 database_file.string()),
                     {}};
}

StartupStop cannot(std::string_view what, const fs::path& path, int error) {
  return StartupStop{"Failed to connect to database",
                     fmt::format("{} {} cannot be locked: {}", what, path.string(), errno_text(error))};
}

// The database file opened for its lock; nullopt when no file stands under the name yet.
std::expected<std::optional<int>, StartupStop> open_database_file(const fs::path& database_file) {
  // Close-on-exec, as the lock file: an outside program must not keep the lock alive.
  const int fd = ::open(database_file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd >= 0) return std::optional<int>(fd);
  if (errno == ENOENT) return std::optional<int>{};
  return std::unexpected(StartupStop{
      "Failed to connect to database",
      fmt::format("the database file {} cannot be opened: {}", database_file.string(), errno_text(errno))});
}

}  // namespace

fs::path DatabaseLock::lock_file_of(const fs::path& database_file) {
  // The folders that exist are resolved, links included; a database not made yet keeps the rest
  // of its path as written.
  std::error_code ec;
  fs::path canonical = fs::weakly_canonical(database_file, ec);
  if (ec || canonical.empty()) canonical = database_file;
  return fs::path(canonical.string() + ".lock");
}

std::expected<DatabaseLock, StartupStop> DatabaseLock::acquire(const fs::path& database_file,
                                                               std::chrono::milliseconds wait) {
  const fs::path path = lock_file_of(database_file);
  // Close-on-exec: an outside program started by the server must not keep the lock alive after
  // the server has gone.
  const int lock_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) {
    // A folder that cannot hold the lock file cannot hold the database either.
    return std::unexpected(StartupStop{
        "Failed to connect to database", fmt::format("the lock file {} cannot be opened: {}", path.string(), errno_text(errno))});
  }
  DatabaseLock lock(lock_fd);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  int error = 0;
  switch (take_until(deadline, error, [&](int& e) { return try_flock(lock_fd, e); })) {
    case Attempt::taken:
      break;
    case Attempt::held_elsewhere:
      return std::unexpected(held_by_another(holder_of_lock_file(lock_fd), database_file));
    case Attempt::failed:
      return std::unexpected(cannot("the lock file", path, error));
  }

  auto opened = open_database_file(database_file);
  if (!opened) return std::unexpected(opened.error());
  if (*opened) {
    const int fd = **opened;
    lock.database_fd_ = fd;
    switch (take_until(deadline, error, [&](int& e) { return try_lock_database_file(fd, e); })) {
      case Attempt::taken:
        break;
      case Attempt::held_elsewhere:
        return std::unexpected(held_by_another(holder_of_database_file(fd), database_file));
      case Attempt::failed:
        return std::unexpected(cannot("the database file", database_file, error));
    }
    struct stat info {};
    if (::fstat(fd, &info) == 0) {
      lock.database_device_ = info.st_dev;
      lock.database_inode_ = info.st_ino;
    }
  }
  write_holder(lock_fd);
  return lock;
}

std::expected<void, StartupStop> DatabaseLock::cover(const fs::path& database_file) {
  // Checked by name, not by opening the file: closing a descriptor of the live database would let
  // go of the record locks SQLite holds on it in this process.
  struct stat named {};
  if (::stat(database_file.c_str(), &named) != 0) return {};
  if (database_fd_ >= 0 && named.st_dev == database_device_ && named.st_ino == database_inode_) return {};

  auto opened = open_database_file(database_file);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return {};
  const int fd = **opened;
  int error = 0;
  const Attempt attempt = try_lock_database_file(fd, error);
  if (attempt != Attempt::taken) {
    const std::string holder = attempt == Attempt::held_elsewhere ? holder_of_database_file(fd) : std::string();
    ::close(fd);
    if (attempt == Attempt::held_elsewhere) return std::unexpected(held_by_another(holder, database_file));
    return std::unexpected(cannot("the database file", database_file, error));
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) info = named;
  // The file locked before is no longer the database (a restore set it aside); nothing of SQLite
  // has it open any more.
  if (database_fd_ >= 0) ::close(database_fd_);
  database_fd_ = fd;
  database_device_ = info.st_dev;
  database_inode_ = info.st_ino;
  return {};
}

DatabaseLock::DatabaseLock(DatabaseLock&& other) noexcept
    : lock_file_fd_(other.lock_file_fd_),
      database_fd_(other.database_fd_),
      database_device_(other.database_device_),
      database_inode_(other.database_inode_) {
  other.lock_file_fd_ = -1;
  other.database_fd_ = -1;
}

DatabaseLock& DatabaseLock::operator=(DatabaseLock&& other) noexcept {
  if (this != &other) {
    close_all();
    lock_file_fd_ = other.lock_file_fd_;
    database_fd_ = other.database_fd_;
    database_device_ = other.database_device_;
    database_inode_ = other.database_inode_;
    other.lock_file_fd_ = -1;
    other.database_fd_ = -1;
  }
  return *this;
}

DatabaseLock::~DatabaseLock() { close_all(); }

void DatabaseLock::close_all() {
  if (database_fd_ >= 0) ::close(database_fd_);
  if (lock_file_fd_ >= 0) ::close(lock_file_fd_);
  database_fd_ = -1;
  lock_file_fd_ = -1;
}

}  // namespace app
