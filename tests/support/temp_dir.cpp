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

std::filesystem::path testdata_dir() { return QUORVANE_TESTDATA_DIR; }
std::filesystem::path source_dir() { return QUORVANE_SOURCE_DIR; }

}  // namespace testing_support
