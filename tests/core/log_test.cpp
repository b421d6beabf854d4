/*
 * Writes log lines to a file and reads them back through a separate stream, to pin the line
 * format, the level filter and the immediate write.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "core/log.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(Log, LinesCarryUtcTimeLevelAndComponentAndReachTheFileAtOnce) {
  testing_support::TempDir dir;
  const auto file = (dir / "quorvane.log").string();
  ASSERT_TRUE(core::log::configure_file(file, core::log::Level::Info));
  core::log::info("Quorvane v{} starting...", "0.95.17");
  core::log::warn("disk {}% full", 93);
  core::log::debug("not written at the info level");

  // Read without flushing: every line must already be in the file.
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Moves the logger off the file before the checks, because a failing ASSERT leaves the test at
  // once and later logging would still go there.
  core::log::configure_console(core::log::Level::Info);

  ASSERT_EQ(lines.size(), 2u);
  // Level names are padded to five characters, so " INFO" after the separating space gives the two
  // spaces looked for below.
  const std::regex form(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) quorvane: .*$)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, form)) << line;
  EXPECT_TRUE(lines[0].ends_with("  INFO quorvane: Quorvane v0.95.17 starting...")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("  WARN quorvane: disk 93% full")) << lines[1];
}

}  // namespace
