/*
 * Creates a folder with a unique name for one test and deletes it when the object goes, and finds
 * deleted files still held open by reading this process's descriptor links.
 */
#include "support/temp_dir.hpp"

#include <stdexcept>
#include <system_error>

#include <cstdlib>

namespace testing_support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvane-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, so `pattern` holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::database_url(const std::string& name) const {
  return "sqlite:" + (path_ / name).string();
}

std::filesystem::path source_dir() { return QUORVANE_SOURCE_DIR; }

std::size_t unnamed_files_open_in(const std::filesystem::path& folder) {
  std::size_t open = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    // Linux ends the link of an unlinked file with " (deleted)"; the added slash keeps /tmp/ab
    // from matching /tmp/a.
    if (!link_ec && target.starts_with(folder.string() + "/") && target.ends_with(" (deleted)")) ++open;
  }
  return open;
}

}  // namespace testing_support
