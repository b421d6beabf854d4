#include "app/database_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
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

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The process id the holder wrote into the lock file, or an empty text when it cannot be read.
std::string holder_of(int fd) {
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

}  // namespace

fs::path DatabaseLock::lock_file_of(const fs::path& database_file) { return fs::path(database_file.string() + ".lock"); }

std::expected<DatabaseLock, StartupStop> DatabaseLock::acquire(const fs::path& database_file,
                                                               std::chrono::milliseconds wait) {
  const fs::path path = lock_file_of(database_file);
  // Close-on-exec: an outside program started by the server must not keep the lock alive after
  // the server has gone.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    // A folder that cannot hold the lock file cannot hold the database either.
    return std::unexpected(StartupStop{
        "Failed to connect to database", fmt::format("the lock file {} cannot be opened: {}", path.string(), errno_text(errno))});
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK) {
      ::close(fd);
      return std::unexpected(StartupStop{
          "Failed to connect to database", fmt::format("the lock file {} cannot be locked: {}", path.string(), errno_text(error))});
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      const std::string holder = holder_of(fd);
      ::close(fd);
      return std::unexpected(StartupStop{
          fmt::format("Another Quorvane server ({}) is using the database {}; stopping",
                      holder.empty() ? std::string("process unknown") : "process " + holder, database_file.string()),
          {}});
    }
    std::this_thread::sleep_for(kRetryPause);
  }
  write_holder(fd);
  return DatabaseLock(fd);
}

DatabaseLock& DatabaseLock::operator=(DatabaseLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DatabaseLock::~DatabaseLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace app
