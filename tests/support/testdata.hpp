// The shared sample files (real bank statements, audit files, invoices) that many tests read in
// place. They live outside the checkout: QUORVANE_TESTDATA_DIR when set, else "shared/testdata"
// beside it (or above a worktree). A clone without them still builds and runs its tests: every
// test that reads them starts with QV_NEEDS_TESTDATA(), which skips it with one message naming
// the folder looked for. With QUORVANE_REQUIRE_TESTDATA=1 (as CI runs) such a test fails instead,
// so a run can never pass by skipping them.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace testing_support {

// The folder of the sample files; where none exists, the path it was looked for at.
const std::filesystem::path& testdata_root();
bool testdata_present();
// Whether a missing folder fails the test instead of skipping it (QUORVANE_REQUIRE_TESTDATA=1).
bool testdata_required();
// "shared test data not found at <folder> (set QUORVANE_TESTDATA_DIR)".
std::string testdata_missing_message();

// A file or folder inside it.
std::filesystem::path testdata(const std::string& relative);
// A file inside it, whole; a file that cannot be read fails the calling test and gives "".
std::string read_testdata(const std::string& relative);

}  // namespace testing_support

// At the top of a test (or a fixture's SetUp) that reads the sample files.
#define QV_NEEDS_TESTDATA()                                                          \
  do {                                                                              \
    if (!::testing_support::testdata_present()) {                                   \
      if (::testing_support::testdata_required()) {                                 \
        FAIL() << ::testing_support::testdata_missing_message();                    \
      }                                                                             \
      GTEST_SKIP() << ::testing_support::testdata_missing_message();                \
    }                                                                               \
  } while (false)
