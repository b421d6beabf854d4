#include "support/temp_dir.hpp"

#include <stdexcept>
#include <system_error>

#include <cstdlib>

namespace testing_support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::database_url(const std::string& name) const {
  return "sqlite:" + (path_ / name).string();
}

std::filesystem::path testdata_dir() {
  if (const char* env = std::getenv("QUORVANE_TESTDATA_DIR"); env != nullptr && *env != '\0') return env;
  const std::filesystem::path built = QUORVANE_TESTDATA_DIR;
  if (std::filesystem::is_directory(built)) return built;
  // A worktree lies deeper than the main checkout: the nearest "shared/testdata" above the sources.
  for (auto dir = std::filesystem::path(QUORVANE_SOURCE_DIR); dir.has_parent_path() && dir != dir.parent_path();
       dir = dir.parent_path()) {
    if (std::filesystem::is_directory(dir / "shared" / "testdata")) return dir / "shared" / "testdata";
  }
  return built;
}
std::filesystem::path source_dir() { return QUORVANE_SOURCE_DIR; }

std::size_t unnamed_files_open_in(const std::filesystem::path& folder) {
  std::size_t open = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (!link_ec && target.starts_with(folder.string() + "/") && target.ends_with(" (deleted)")) ++open;
  }
  return open;
}

}  // namespace testing_support
