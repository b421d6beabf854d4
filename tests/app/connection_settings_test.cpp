// The connection table's size and an address's share as the operator sets them at start
// (QUORVANE_CONNECTIONS_MAX, QUORVANE_CONNECTIONS_PER_ADDRESS): unset, the table is what the hard
// limit of open files holds, up to 16 384, and the share 128 or the table where that is smaller;
// an office behind one NAT address keeps all its keep-alive connections once the share is raised,
// and by default an address's 129th connection still takes the place of its oldest idle one. The
// values a start refuses are among the start-up's stops (startup_test.cpp).
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "startup_fixture.hpp"
#include "support/http_client.hpp"

namespace {

using testing_support::HttpConnection;
using testing_support::LogCapture;
using testing_support::StartupTest;

// The table a start takes unset, on this machine.
std::size_t default_table() {
  rlimit limit{};
  std::optional<std::uint64_t> hard;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max != RLIM_INFINITY) hard = limit.rlim_max;
  return static_cast<std::size_t>(app::default_connections_max(hard));
}

std::string table_line(std::size_t table, std::size_t share) {
  return "Connection table: " + std::to_string(table) + " connections, " + std::to_string(share) + " of one address";
}

// Whether the connection answers the public sign-in mode.
bool answers(HttpConnection& connection) {
  if (!connection.write_raw("GET /api/v1/auth/mode HTTP/1.1\r\nhost: x\r\n\r\n")) return false;
  auto reply = connection.read_response();
  return reply && reply->status == 200;
}

// A keep-alive connection from `source` that has been answered once.
std::unique_ptr<HttpConnection> served(std::uint16_t port, const std::string& source) {
  auto connection = std::make_unique<HttpConnection>("127.0.0.1", port, testing_support::kReplyTimeout, source);
  EXPECT_TRUE(answers(*connection));
  return connection;
}

// With the share raised to 512, 256 keep-alive connections of one address, each asking the
// signed-in user's profile in turn, five times over, keep their connections and get every answer.
TEST_F(StartupTest, AnAddressHoldsTheShareOfConnectionsTheOperatorSets) {
  ::setenv("ADMIN_PASSWORD", "geheim wachtwoord", 1);
  ::setenv("QUORVANE_CONNECTIONS_PER_ADDRESS", "512", 1);
  LogCapture log;
  start_server();
  EXPECT_TRUE(log.contains(core::log::Level::Info, table_line(default_table(), 512)));
  testing_support::HttpClient client(running->port());
  const auto login = client.post_json("/api/v1/auth/login",
                                      core::Json::object({{"username", "admin"}, {"password", "geheim wachtwoord"}}));
  ASSERT_EQ(login.status, 200) << login.body;
  const auto reply = login.json();
  ASSERT_NE(reply["session_id"].as_string(), nullptr) << login.body;
  const std::string session = *reply["session_id"].as_string();

  std::vector<std::unique_ptr<HttpConnection>> office;
  for (int i = 0; i < 256; ++i) office.push_back(served(running->port(), "127.0.60.1"));
  int answered = 0;
  for (int round = 0; round < 5; ++round) {
    for (auto& connection : office) {
      if (!connection->write_raw("GET /api/v1/auth/me HTTP/1.1\r\nhost: x\r\nx-session-id: " + session + "\r\n\r\n")) {
        continue;
      }
      auto reply = connection->read_response();
      if (reply && reply->status == 200) ++answered;
    }
  }
  EXPECT_EQ(answered, 5 * 256);
}

// By default an address holds 128 connections: its 129th takes the place of its oldest idle one,
// and the others go on. The server counts a connection idle from the moment it has written the
// reply out, which may come just after the client has read it; so every connection but the first
// is asked once more, to be plainly younger than the first when the 129th comes.
TEST_F(StartupTest, ByDefaultAnAddresssNextConnectionTakesThePlaceOfItsOldestIdleOne) {
  LogCapture log;
  start_server();
  EXPECT_TRUE(log.contains(core::log::Level::Info, table_line(default_table(), 128)));
  std::vector<std::unique_ptr<HttpConnection>> connections;
  for (int i = 0; i < 128; ++i) connections.push_back(served(running->port(), "127.0.61.1"));
  for (std::size_t i = 1; i < connections.size(); ++i) EXPECT_TRUE(answers(*connections[i])) << i;
  connections.push_back(served(running->port(), "127.0.61.1"));
  EXPECT_TRUE(connections.front()->closed_by_peer(true));
  for (std::size_t i = 1; i < connections.size(); ++i) EXPECT_TRUE(answers(*connections[i])) << i;
}

// The limit of open files that the start asks for follows the table: four a connection. Below
// that the log says so, naming the table.
TEST_F(StartupTest, TheLimitOfOpenFilesFollowsTheTable) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur / 4 + 1 > 1'048'576) GTEST_SKIP() << "no limit to pass";
  const std::string table = std::to_string(limit.rlim_cur / 4 + 1);
  ::setenv("QUORVANE_CONNECTIONS_MAX", table.c_str(), 1);
  LogCapture log;
  start_server();
  EXPECT_TRUE(log.contains(core::log::Level::Warn, "a full connection table of " + table + " may take"));
  running.reset();  // its database lock with it

  ::setenv("QUORVANE_CONNECTIONS_MAX", std::to_string(limit.rlim_cur / 4).c_str(), 1);
  LogCapture quiet;
  start_server();
  EXPECT_FALSE(quiet.contains(core::log::Level::Warn, "limit of open files"));
}

// Unset, the table is 16 384 connections where the hard limit of open files holds four each, else
// what it holds, and the log says so; a table set smaller than 128 alone takes the share with it,
// and only a share set above the table stops the start (startup_test.cpp).
TEST_F(StartupTest, TheDefaultsFollowTheOpenFilesAndASmallerTable) {
  {
    LogCapture log;
    start_server();
    const std::size_t table = default_table();
    EXPECT_TRUE(log.contains(core::log::Level::Info, table_line(table, 128)));
    EXPECT_EQ(log.contains(core::log::Level::Warn, "the table holds " + std::to_string(table) + " connections"),
              table < 16'384);
    running.reset();  // its database lock with it
  }
  ::setenv("QUORVANE_CONNECTIONS_MAX", "64", 1);
  LogCapture log;
  start_server();
  EXPECT_TRUE(log.contains(core::log::Level::Info, table_line(64, 64)));
  EXPECT_FALSE(log.contains(core::log::Level::Warn, "the table holds"));
  EXPECT_TRUE(answers(*served(running->port(), "127.0.62.1")));
}

}  // namespace
