// config.env and the environment variables of the start-up.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "app/config.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ConfigEnvTest, LinesAreTrimmedCutAtTheFirstEqualsSignAndKeepTheirQuotes) {
  const std::string text =
      "\xEF\xBB\xBF# comment\r\n"
      "   PORT   =   8090   \r\n"
      "\n"
      "PORT_WITHOUT_VALUE\n"
      "  # indented comment = no\n"
      "DATABASE_URL=sqlite:./x.db?mode=rwc\n"
      "QUORVANE_BIND=\"0.0.0.0\"\n"
      "EMPTY=\n"
      "=no key\n"
      "PATH_LIKE = C:\\data\\$HOME\n"
      "LAST=no newline";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"PORT", "8090"},
      {"DATABASE_URL", "sqlite:./x.db?mode=rwc"},
      {"QUORVANE_BIND", "\"0.0.0.0\""},
      {"EMPTY", ""},
      {"PATH_LIKE", "C:\\data\\$HOME"},
      {"LAST", "no newline"},
  };
  EXPECT_EQ(app::parse_config_env(text), expected);
  EXPECT_EQ(app::parse_config_env("\xEF\xBB\xBFPORT=1\n"), (std::vector<std::pair<std::string, std::string>>{{"PORT", "1"}}));
}

TEST(ConfigEnvTest, TheFirstFileFoundWinsOverTheEnvironmentAndOverTheNextFolder) {
  testing_support::TempDir dir;
  write_file(dir / "exe" / "config.env", "QV_TEST_A=from-exe\n");
  write_file(dir / "cwd" / "config.env", "QV_TEST_A=from-cwd\nQV_TEST_B=from-cwd\n");
  ::setenv("QV_TEST_A", "from-environment", 1);
  ::unsetenv("QV_TEST_B");

  auto applied = app::load_config_env({dir / "exe", dir / "cwd"});
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(*applied, dir / "exe" / "config.env");
  EXPECT_STREQ(std::getenv("QV_TEST_A"), "from-exe");
  EXPECT_EQ(std::getenv("QV_TEST_B"), nullptr);

  // Without a file beside the executable the working folder's file applies.
  EXPECT_TRUE(app::load_config_env({dir / "nowhere", dir / "cwd"}).has_value());
  EXPECT_STREQ(std::getenv("QV_TEST_A"), "from-cwd");
  EXPECT_STREQ(std::getenv("QV_TEST_B"), "from-cwd");
}

TEST(ConfigEnvTest, AnUnreadableFirstFileAppliesNothingAndStopsTheSearch) {
  testing_support::TempDir dir;
  write_file(dir / "exe" / "config.env", "QV_TEST_C=bad\xff\xfe\n");
  write_file(dir / "cwd" / "config.env", "QV_TEST_C=good\n");
  fs::create_directories(dir / "folder" / "config.env");  // a folder of that name
  ::unsetenv("QV_TEST_C");
  EXPECT_FALSE(app::load_config_env({dir / "exe", dir / "cwd"}).has_value());
  EXPECT_EQ(std::getenv("QV_TEST_C"), nullptr);
  EXPECT_FALSE(app::load_config_env({dir / "folder", dir / "cwd"}).has_value());
  EXPECT_EQ(std::getenv("QV_TEST_C"), nullptr);
}

TEST(EnvironmentParsingTest, PortSingleUserBindAndLoopback) {
  const std::vector<std::pair<std::optional<std::string>, std::uint16_t>> ports = {
      {std::nullopt, 8080}, {"8081", 8081}, {"+8081", 8081}, {"0", 0},       {"65535", 65535}, {"70000", 8080},
      {"abc", 8080},        {"", 8080},     {" 8081", 8080}, {"8081 ", 8080}, {"-1", 8080},     {"+", 8080}};
  for (const auto& [text, port] : ports) EXPECT_EQ(app::parse_port(text), port) << text.value_or("<unset>");

  for (const char* on : {"1", "true", "yes", "on", "  yes  ", "\ton\n"}) EXPECT_TRUE(app::parse_single_user(on)) << on;
  for (const char* off : {"", "0", "YES", "True", "y", "enabled"}) EXPECT_FALSE(app::parse_single_user(off)) << off;
  EXPECT_FALSE(app::parse_single_user(std::nullopt));

  for (const char* address : {"localhost", "", "127.1", "0.0.0.0:80", "[::1]", "\"0.0.0.0\"", " 127.0.0.1"}) {
    EXPECT_FALSE(app::parse_bind_address(address).has_value()) << address;
  }
  EXPECT_EQ(app::parse_bind_address("0:0::1"), "::1");
  EXPECT_EQ(app::parse_bind_address("127.0.0.1"), "127.0.0.1");

  for (const char* loopback : {"127.0.0.1", "127.1.2.3", "::1"}) EXPECT_TRUE(app::is_loopback(loopback)) << loopback;
  for (const char* other : {"0.0.0.0", "10.0.0.1", "::", "::ffff:127.0.0.1", "128.0.0.1"}) {
    EXPECT_FALSE(app::is_loopback(other)) << other;
  }
  EXPECT_EQ(app::endpoint_text("127.0.0.1", 8080), "127.0.0.1:8080");
  EXPECT_EQ(app::endpoint_text("::1", 8080), "[::1]:8080");
}

// A start that cannot listen says where, why, and which two variables choose another place.
TEST(EnvironmentParsingTest, ABindFailureNamesTheAddressItsReasonAndTheVariables) {
  const std::string in_use = std::system_category().message(EADDRINUSE);
  EXPECT_EQ(app::bind_failure_text("127.0.0.1:8080", in_use),
            "127.0.0.1:8080 is already in use (another server listens there); set PORT to a free port or "
            "QUORVANE_BIND to another address");
  const std::string denied = std::system_category().message(EACCES);
  EXPECT_EQ(app::bind_failure_text("[::1]:80", denied),
            "cannot listen on [::1]:80 (" + denied + "); set PORT and QUORVANE_BIND to a port and an address of "
            "this machine");
  EXPECT_EQ(app::bind_failure_text("10.0.0.1:8080", ""),
            "cannot listen on 10.0.0.1:8080 (no reason given); set PORT and QUORVANE_BIND to a port and an address "
            "of this machine");
}

// Unset, the table holds 16 384 connections, or what the hard limit of open files holds at four a
// connection where that is fewer, and at least one.
TEST(EnvironmentParsingTest, TheDefaultTableIsWhatTheHardLimitOfOpenFilesHolds) {
  const std::pair<std::optional<std::uint64_t>, std::uint64_t> cases[] = {
      {std::nullopt, 16'384}, {1'048'576, 16'384}, {65'536, 16'384}, {65'535, 16'383},
      {20'000, 5'000},        {1'024, 256},        {3, 1},
  };
  for (const auto& [hard, table] : cases) {
    EXPECT_EQ(app::default_connections_max(hard), table) << (hard ? std::to_string(*hard) : "unlimited");
  }
}

}  // namespace
