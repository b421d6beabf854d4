/*
 * Looks for the sample files once per process and keeps both the folder and whether it exists, so
 * later changes to the environment or the disk do not alter the answer within a run.
 */
#include "support/testdata.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace testing_support {

namespace {

std::filesystem::path find_root() {
  // An empty variable counts as unset. A set one is taken unchecked, so a wrong path is reported
  // as missing instead of being replaced by another folder.
  if (const char* env = std::getenv("QUORVANE_TESTDATA_DIR"); env != nullptr && *env != '\0') return env;
  const std::filesystem::path built = QUORVANE_TESTDATA_DIR;
  if (std::filesystem::is_directory(built)) return built;
  // A worktree lies deeper than the main checkout: the nearest "shared/testdata" above the sources.
  for (auto dir = std::filesystem::path(QUORVANE_SOURCE_DIR); dir.has_parent_path() && dir != dir.parent_path();
       dir = dir.parent_path()) {
    if (std::filesystem::is_directory(dir / "shared" / "testdata")) return dir / "shared" / "testdata";
  }
  // Nothing was found: the built-in path goes back so that the message can name it.
  return built.lexically_normal();
}

}  // namespace

const std::filesystem::path& testdata_root() {
  static const std::filesystem::path root = find_root();
  return root;
}

bool testdata_present() {
  static const bool present = std::filesystem::is_directory(testdata_root());
  return present;
}

bool testdata_required() {
  const char* flag = std::getenv("QUORVANE_REQUIRE_TESTDATA");
  return flag != nullptr && std::string(flag) == "1";
}

std::string testdata_missing_message() {
  return "shared test data not found at " + testdata_root().string() + " (set QUORVANE_TESTDATA_DIR)";
}

std::filesystem::path testdata(const std::string& relative) { return testdata_root() / relative; }

std::string read_testdata(const std::string& relative) {
  std::ifstream in(testdata(relative), std::ios::binary);
  if (!in) {
    // This failure does not stop the test, which goes on with the empty string.
    ADD_FAILURE() << "cannot read " << testdata(relative).string();
    return {};
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace testing_support
