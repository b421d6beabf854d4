#include "admin/file_times.hpp"

#include <sys/stat.h>

#include "core/time.hpp"

namespace admin {

std::optional<std::string> modified_rfc3339(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return core::Timestamp::from_unix_seconds(info.st_mtim.tv_sec, info.st_mtim.tv_nsec).to_rfc3339();
}

}  // namespace admin
