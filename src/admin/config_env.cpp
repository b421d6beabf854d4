#include "admin/config_env.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace admin {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kConfigBytesMax = 1024 * 1024;

// Two saves at the same moment must not interleave their read and write.
std::mutex& config_lock() {
  static std::mutex lock;
  return lock;
}

core::DomainError io_error(std::string_view what, int error) {
  return core::DomainError::storage(fmt::format("{}: {}", what, std::error_code(error, std::generic_category()).message()));
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

core::Result<void> replace_file(const fs::path& path, const std::string& content) {
  auto random = core::random_bytes(6);
  const std::string suffix = random ? core::hex_encode(*random) : std::to_string(::getpid());
  const fs::path temporary = path.parent_path() / fmt::format(".config.env.tmp-{}", suffix);
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(io_error("create", errno));
  std::size_t written = 0;
  while (written < content.size()) {
    const auto n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      ::unlink(temporary.c_str());
      return core::fail(io_error("write", error));
    }
    written += static_cast<std::size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  const int sync_error = errno;
  ::close(fd);
  if (!synced) {
    ::unlink(temporary.c_str());
    return core::fail(io_error("fsync", sync_error));
  }
  // The file keeps the permissions it had (the launcher may be another user's program).
  std::error_code ec;
  const auto permissions = fs::status(path, ec).permissions();
  if (!ec) fs::permissions(temporary, permissions, ec);
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return core::fail(io_error("rename", error));
  }
  return {};
}

}  // namespace

std::optional<fs::path> executable_folder() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

core::Result<void> upsert_config_env(const fs::path& folder, std::string_view key, std::string_view value) {
  if (value.find('\r') != std::string_view::npos || value.find('\n') != std::string_view::npos) {
    return core::fail(core::DomainError::validation("a config.env value holds no line break"));
  }
  const fs::path path = folder / "config.env";
  std::lock_guard guard(config_lock());
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return {};  // no launcher file here: nothing to keep in step
  if (size > kConfigBytesMax) return core::fail(core::DomainError::storage("config.env is too large"));
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::fail(io_error("read", errno));
  std::ostringstream read;
  read << in.rdbuf();
  const std::string text = read.str();
  if (!core::is_valid_utf8(text)) return core::fail(core::DomainError::storage("config.env is not UTF-8"));

  const std::string prefix = fmt::format("{}=", key);
  const std::string new_line = fmt::format("{}={}", key, value);
  auto lines = split_lines(text);
  bool replaced = false;
  for (auto& line : lines) {
    const std::size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos && std::string_view(line).substr(first).starts_with(prefix)) {
      line = new_line;
      replaced = true;
    }
  }
  std::string content;
  if (replaced) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) content += "\r\n";
      content += lines[i];
    }
  } else {
    std::string_view kept = text;
    while (!kept.empty() && (kept.back() == ' ' || kept.back() == '\t' || kept.back() == '\r' || kept.back() == '\n')) {
      kept.remove_suffix(1);
    }
    content = fmt::format("{}\r\n{}\r\n", kept, new_line);
  }
  return replace_file(path, content);
}

}  // namespace admin
