// Reading the real statements in the shared test data in place.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace bank_test {

// QUORVANE_TESTDATA_DIR from the environment, else the build's; when that folder is missing (a
// worktree one level deeper than the main checkout), the nearest "shared/testdata" above the
// sources.
inline std::filesystem::path testdata_root() {
  if (const char* env = std::getenv("QUORVANE_TESTDATA_DIR"); env != nullptr && *env != '\0') return env;
  const std::filesystem::path built = QUORVANE_TESTDATA_DIR;
  if (std::filesystem::is_directory(built)) return built;
  for (auto dir = std::filesystem::path(QUORVANE_SOURCE_DIR); dir.has_parent_path() && dir != dir.parent_path();
       dir = dir.parent_path()) {
    if (std::filesystem::is_directory(dir / "shared" / "testdata")) return dir / "shared" / "testdata";
  }
  return built;
}

inline std::filesystem::path testdata(const std::string& relative) { return testdata_root() / relative; }

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string read_testdata(const std::string& relative) { return read_file(testdata(relative)); }

}  // namespace bank_test
