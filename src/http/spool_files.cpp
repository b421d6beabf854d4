/*
 * Opens nameless spool files and ties a route's large bodies to the folder of its database. The
 * sink made by spooled_body asks spool_folder for the place at each call and creates a SpooledBody
 * there, while open_unnamed_file hands a bare descriptor to its caller.
 */
#include "http/spool_files.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "storage/db.hpp"

namespace http {

core::Result<int> open_unnamed_file(const std::string& folder) {
  const std::string where = folder.empty() ? std::string(".") : folder;
  int fd = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Only these errors mean that O_TMPFILE is unsupported; others, such as a missing folder, go
  // straight to the failure below.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a name nobody can guess (mkstemp makes it 0600 with
    // O_EXCL), gone before anything is written to it.
    std::string pattern = where + "/.reply-XXXXXX";
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(pattern.c_str());
  }
  if (fd < 0) {
    return core::fail(core::DomainError::storage("cannot create a spool file in " + where + ": " +
                                                 std::error_code(errno, std::generic_category()).message()));
  }
  return fd;
}

std::optional<std::string> spool_folder(const storage::DatabaseUrl& url) {
  const auto file = url.file();
  if (!file) return std::nullopt;
  // A bare file name has no parent path, so it yields the working directory.
  return file->has_parent_path() ? file->parent_path().string() : std::string(".");
}

LargeBody spooled_body(std::size_t bytes_max, std::shared_ptr<const storage::Pool> pool) {
  LargeBody large;
  large.bytes_max = bytes_max;
  // The captured shared_ptr keeps the pool alive as long as the sink.
  large.sink = [pool = std::move(pool)](const Request&) -> core::Result<std::shared_ptr<BodySink>> {
    const auto folder = spool_folder(pool->url());
    if (!folder) return std::shared_ptr<BodySink>();
    return std::shared_ptr<BodySink>(TRY(SpooledBody::create(*folder)));
  };
  return large;
}

}  // namespace http
