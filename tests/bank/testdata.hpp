// Reading the real statements in the shared test data in place.
#pragma once

#include "support/testdata.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace bank_test {

// QUORVANE_TESTDATA_DIR from the environment, else the build's; when that folder is missing (a
// worktree one level deeper than the main checkout), the nearest "shared/testdata" above the
// sources.
inline std::filesystem::path testdata_root() { return testing_support::testdata_root(); }

inline std::filesystem::path testdata(const std::string& relative) { return testdata_root() / relative; }

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline std::string read_testdata(const std::string& relative) { return read_file(testdata(relative)); }

}  // namespace bank_test
