/*
 * Reads whole files and renames without overwriting, directly through system calls. Failures come
 * back as values built from errno, which is therefore taken before another call can change it.
 */
#include "core/file_bytes.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/domain_error.hpp"

namespace core {

Result<std::string> read_file_bytes(const std::filesystem::path& path, std::string_view failure_prefix) {
  auto failed = [&](int error) {
    return fail(DomainError::storage(std::string(failure_prefix) +
                                     std::error_code(error, std::generic_category()).message()));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  struct stat info {};
  std::string bytes;
  // The size is only a hint that saves reallocations; the loop reads until end of file, whatever
  // the size said.
  if (::fstat(fd, &info) == 0 && info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return failed(error);
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // These two codes mean that the file system or kernel lacks the flag; others, EEXIST included,
  // are the final answer.
  if (errno != EINVAL && errno != ENOSYS) return std::error_code(errno, std::generic_category());
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link at `to` counts as existing.
  if (std::filesystem::exists(std::filesystem::symlink_status(to, ec))) return std::make_error_code(std::errc::file_exists);
  std::filesystem::rename(from, to, ec);
  return ec;
}

}  // namespace core
