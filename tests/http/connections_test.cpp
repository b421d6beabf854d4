// The connection table under clients that open connections and leave them idle: a new client
// takes the place of the oldest idle one instead of being refused, the idle time-out shortens as
// the table fills, and a connection whose request is being handled or answered is never closed
// for it (slow_reads_test.cpp: what a connection still reading a request gives way to).
// Sources 127.0.x.y stand in for clients on other machines.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/handler_gate.hpp"
#include "http/loopback_server.hpp"
#include "http/server.hpp"
#include "support/http_client.hpp"

namespace {

using http_test::Gate;
using http_test::served;
using testing_support::HttpConnection;
using std::chrono::milliseconds;

using http_test::start;

http::Response ok(http::Request&) { return http::Response::text(200, "ok"); }

// Whether the connection still answers a request.
bool still_answers(HttpConnection& connection) {
  if (!connection.write_raw("GET / HTTP/1.1\r\nhost: x\r\n\r\n")) return false;
  auto reply = connection.read_response();
  return reply && reply->status == 200;
}

// The connection was closed by the server (end of stream within its time-out).
bool closed(HttpConnection& connection) { return connection.closed_by_peer(true); }

// When one address holds its whole share in idle connections, its next connection is served and
// its oldest idle connection closed; the others stay, and another address keeps its own share.
TEST(Connections, ANewConnectionClosesThePeersOldestIdleOneWhenItsShareIsFull) {
  http::ServerOptions options;
  options.connections_per_peer_max = 3;
  auto server = start(options, ok);
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(served(server->port(), "127.0.3.1"));
  // The server counts a connection idle once it has written the reply out, which may come just
  // after the client has read it: the younger ones are asked again, so that the first is plainly
  // the oldest.
  for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_TRUE(still_answers(*idle[i])) << i;
  auto newest = served(server->port(), "127.0.3.1");
  EXPECT_TRUE(closed(*idle[0]));
  EXPECT_TRUE(still_answers(*idle[1]));
  EXPECT_TRUE(still_answers(*idle[2]));
  EXPECT_TRUE(still_answers(*newest));
  auto other = served(server->port(), "127.0.3.2");
  EXPECT_TRUE(still_answers(*idle[1]));
}

// When the table is full, a new client is served and the oldest idle connection of anyone closed.
TEST(Connections, ANewConnectionClosesTheOldestIdleOneWhenTheTableIsFull) {
  http::ServerOptions options;
  options.connections_max = 4;
  auto server = start(options, ok);
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 1; i <= 4; ++i) idle.push_back(served(server->port(), "127.0.4." + std::to_string(i)));
  for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_TRUE(still_answers(*idle[i])) << i;  // as above
  auto newcomer = served(server->port(), "127.0.4.9");
  EXPECT_TRUE(closed(*idle[0]));
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(still_answers(*idle[static_cast<std::size_t>(i)])) << i;
  EXPECT_TRUE(still_answers(*newcomer));
}

// Once more than half of the table is taken, a connection that goes idle gets the short idle
// time-out; before that, the long one.
TEST(Connections, TheIdleTimeOutShortensOnceMoreThanHalfTheTableIsTaken) {
  http::ServerOptions options;
  options.connections_max = 4;
  options.idle_timeout = milliseconds(30'000);
  options.busy_idle_timeout = milliseconds(300);
  auto server = start(options, ok);
  ASSERT_TRUE(server);
  auto early = served(server->port(), "127.0.7.1");
  std::this_thread::sleep_for(milliseconds(800));
  EXPECT_TRUE(still_answers(*early));

  auto second = served(server->port(), "127.0.7.2");
  auto third = served(server->port(), "127.0.7.3");  // three of four: past half
  const auto idle_since = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed(*third));
  // By the short time-out: long before the long one, whatever else the machine does.
  EXPECT_LT(std::chrono::steady_clock::now() - idle_since, milliseconds(15'000));
}

// A trusted reverse proxy's connections count against the table alone, not against one peer's
// share: all its visitors share its address. Another address keeps its share.
TEST(Connections, AReverseProxyCountsAgainstTheTableAlone) {
  http::ServerOptions options;
  options.connections_per_peer_max = 2;
  options.peer_is_proxy = [](std::string_view peer) { return peer == "127.0.6.1"; };
  auto server = start(options, ok);
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<HttpConnection>> proxied;
  for (int i = 0; i < 5; ++i) proxied.push_back(served(server->port(), "127.0.6.1"));
  for (auto& connection : proxied) EXPECT_TRUE(still_answers(*connection));

  auto first = served(server->port(), "127.0.6.2");
  auto second = served(server->port(), "127.0.6.2");
  auto third = served(server->port(), "127.0.6.2");
  EXPECT_TRUE(closed(*first));
}

// A connection whose request is being handled and one whose reply is being written are neither idle
// nor reading: a new connection to the full table gets a slot asked back from one of them at once,
// and both are answered whole, the one asked back with `Connection: close`.
TEST(Connections, AConnectionWhoseRequestIsHandledOrAnsweredIsNeverCutForANewOne) {
  Gate gate;
  http::ServerOptions options;
  options.connections_max = 2;
  auto server = start(options, [&](http::Request& request) {
    if (request.path == "/gate") gate.wait();
    if (request.path == "/large") return http::Response::text(200, std::string(16u << 20, 'x'));
    return http::Response::text(200, "ok");
  });
  ASSERT_TRUE(server);
  HttpConnection handled("127.0.0.1", server->port(), testing_support::kReplyTimeout, "127.0.5.2");
  ASSERT_TRUE(handled.write_raw("GET /gate HTTP/1.1\r\nhost: x\r\n\r\n"));
  ASSERT_TRUE(gate.wait_for_waiters(1));
  testing_support::UnreadConnection writing(server->port(), "GET /large HTTP/1.1\r\nhost: x\r\n\r\n", 2048,
                                            "127.0.5.3");
  ASSERT_TRUE(writing.sent());
  ASSERT_TRUE(writing.reply_begun());  // its reply is being written

  HttpConnection newcomer("127.0.0.1", server->port(), testing_support::kReplyTimeout, "127.0.5.4");
  ASSERT_TRUE(newcomer.write_raw("GET / HTTP/1.1\r\nhost: x\r\n\r\n"));
  const auto answered = newcomer.read_response();
  EXPECT_TRUE(answered && answered->status == 200) << "answered while the other two still hold their requests";

  gate.open();
  auto handled_reply = handled.read_response();
  ASSERT_TRUE(handled_reply);
  EXPECT_EQ(handled_reply->status, 200);
  EXPECT_EQ(handled_reply->header("connection"), "close") << "of the first address by name, asked back";
  EXPECT_TRUE(handled.closed_by_peer(true));
  const auto written = writing.read();
  EXPECT_EQ(written.status, 200);
  EXPECT_TRUE(written.whole);
}

}  // namespace
