// Requests that arrive too slowly: once more than half of the connection table is taken, a head
// or a body that comes slower than the least pace is answered 408 and closed, while one that
// comes at an ordinary pace is read; below half only the time-outs apply. A new connection that
// finds no idle one to take the place of takes that of a reader below the pace, never of a
// request being handled or answered; and one address holds only so many readers below the pace
// (a trusted proxy's requests by the client they are forwarded for). Sources 127.0.x.y stand in
// for clients on other machines; the windows are shortened through the options.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "fixtures/api_server.hpp"
#include "fixtures/whole_table.hpp"
#include "http/handler_gate.hpp"
#include "http/loopback_server.hpp"
#include "http/raw_connection.hpp"
#include "http/rate_limiter.hpp"
#include "http/server.hpp"
#include "storage/settings.hpp"
#include "support/http_client.hpp"

namespace {

using http_test::Gate;
using http_test::raise_open_files;
using http_test::sized;
using http_test::served;
using std::chrono::milliseconds;
using testing_support::HttpConnection;
using Clock = std::chrono::steady_clock;

using http_test::Raw;
using http_test::start;


std::string post_head(std::size_t length, const std::string& path = "/x", const std::string& extra = {}) {
  return "POST " + path + " HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n" + extra +
         "content-length: " + std::to_string(length) + "\r\n\r\n";
}

// A connection from `source` that has sent the head of a body of `length` bytes and its first
// `first` bytes: a reader of a request that is not admitted.
std::unique_ptr<Raw> reader(std::uint16_t port, const std::string& source, const std::string& first = "{",
                            std::size_t length = 100, const std::string& extra = {}) {
  auto raw = std::make_unique<Raw>(port, source);
  EXPECT_TRUE(raw->send(post_head(length, "/x", extra) + first));
  return raw;
}

bool is_408(const std::string& reply) { return reply.starts_with("HTTP/1.1 408 "); }

// Past half of the table a head and a body sent a few bytes a second are answered 408 and closed
// once a window has passed, while a body sent at 800 KB/s beside them, over more than two windows,
// is read whole and answered.
TEST(SlowReads, PastHalfTheTableASlowHeadAndASlowBodyAreAnswered408WhileAFastBodyIsRead) {
  http::ServerOptions options;
  options.connections_max = 8;
  options.idle_timeout = options.busy_idle_timeout = milliseconds(60'000);
  options.read_pace_window = milliseconds(1'000);
  options.read_bytes_per_second_min = 16 * 1024;
  auto server = start(options, sized);
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<HttpConnection>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(served(server->port(), "127.0.30.1"));

  Raw slow_head(server->port(), "127.0.30.2");
  ASSERT_TRUE(slow_head.send("GET /slow HTTP/1.1\r\nhost: x\r\nx-pad: "));
  auto slow_body = reader(server->port(), "127.0.30.3");
  Raw fast(server->port(), "127.0.30.4");
  constexpr std::size_t kFastBytes = 2'000'000;
  ASSERT_TRUE(fast.send(post_head(kFastBytes, "/x", "connection: close\r\n")));

  const std::string piece(16 * 1024, ' ');
  std::size_t fast_sent = 0;
  std::string head_reply;
  std::string body_reply;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (int step = 0; Clock::now() < deadline && (head_reply.empty() || body_reply.empty() || fast_sent < kFastBytes);
       ++step) {
    if (fast_sent < kFastBytes) {
      const std::size_t n = std::min(piece.size(), kFastBytes - fast_sent);
      ASSERT_TRUE(fast.send(std::string_view(piece).substr(0, n))) << "the fast body was cut after " << fast_sent;
      fast_sent += n;
    }
    if (step % 5 == 0) {
      if (head_reply.empty()) slow_head.send("a");
      if (body_reply.empty()) slow_body->send(" ");
    }
    if (head_reply.empty() && slow_head.answered()) head_reply = slow_head.until_closed();
    if (body_reply.empty() && slow_body->answered()) body_reply = slow_body->until_closed();
    std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(is_408(head_reply)) << head_reply;
  EXPECT_TRUE(is_408(body_reply)) << body_reply;
  const std::string fast_reply = fast.until_closed();
  EXPECT_TRUE(fast_reply.starts_with("HTTP/1.1 200 ")) << fast_reply;
  EXPECT_NE(fast_reply.find("\r\n\r\n2000000"), std::string::npos) << fast_reply;
}

// Past half of the table a head that stops coming is answered 408 at its time-out too, where
// below half that time-out closes the connection without a word, as ever.
TEST(SlowReads, PastHalfTheTableAHeadThatStopsIsAnswered408AtItsTimeOut) {
  http::ServerOptions options;
  options.connections_max = 4;
  options.busy_idle_timeout = milliseconds(300);
  options.first_head_timeout = milliseconds(300);
  options.read_pace_window = milliseconds(60'000);
  auto server = start(options, sized);
  ASSERT_TRUE(server);
  Raw quiet(server->port(), "127.0.37.1");
  ASSERT_TRUE(quiet.send("GET / HTTP/1.1\r\nhost"));
  EXPECT_EQ(quiet.until_closed(), "");

  std::vector<std::unique_ptr<Raw>> fill;
  for (int i = 0; i < 2; ++i) fill.push_back(reader(server->port(), "127.0.37.2"));
  Raw stalled(server->port(), "127.0.37.3");
  ASSERT_TRUE(stalled.send("GET / HTTP/1.1\r\nhost"));
  EXPECT_TRUE(is_408(stalled.until_closed()));
}

// While the table is under half, a body sent a byte every 100 ms is read on, whatever the least
// pace, until the body's read time-out closes it.
TEST(SlowReads, BelowHalfTheTableASlowBodyIsKeptUntilTheBodyTimeOut) {
  http::ServerOptions options;
  options.connections_max = 64;
  options.read_timeout = milliseconds(2'000);
  options.read_pace_window = milliseconds(200);
  options.read_bytes_per_second_min = 1024 * 1024;
  auto server = start(options, sized);
  ASSERT_TRUE(server);
  auto slow = reader(server->port(), "127.0.31.1");
  const auto sent = Clock::now();
  while (!slow->answered() && Clock::now() < sent + std::chrono::seconds(20)) {
    slow->send(" ");
    std::this_thread::sleep_for(milliseconds(100));
  }
  const auto closed_after = Clock::now() - sent;
  EXPECT_TRUE(slow->answered());
  EXPECT_GE(closed_after, options.read_timeout - milliseconds(20));
  EXPECT_EQ(slow->until_closed(), "") << "closed at the read time-out, as ever";
}

// With the table full and nothing idle, a new connection takes the place of the reader with the
// lowest rate: the one that sent a few bytes goes (408), the one that sent half its body at once
// stays and is answered, and the request being handled and the reply being written are answered
// whole. Once the newcomer waits idle, it is the next to give way, before any reader.
TEST(SlowReads, ANewConnectionTakesThePlaceOfTheSlowestReaderNeverOfARequestBeingHandledOrAnswered) {
  Gate gate;
  http::ServerOptions options;
  options.connections_max = 4;
  auto server = start(options, [&](http::Request& request) {
    if (request.path == "/gate") gate.wait();
    if (request.path == "/large") return http::Response::text(200, std::string(16u << 20, 'x'));
    return sized(request);
  });
  ASSERT_TRUE(server);
  constexpr std::size_t kLength = 1'000'000;
  auto fast = reader(server->port(), "127.0.32.1", std::string(kLength / 2, ' '), kLength, "connection: close\r\n");
  auto slow = reader(server->port(), "127.0.32.2", "{", kLength);
  HttpConnection handled("127.0.0.1", server->port(), milliseconds(10'000), "127.0.32.3");
  ASSERT_TRUE(handled.write_raw("GET /gate HTTP/1.1\r\nhost: x\r\n\r\n"));
  ASSERT_TRUE(gate.wait_for_waiters(1));
  testing_support::UnreadConnection writing(server->port(), "GET /large HTTP/1.1\r\nhost: x\r\n\r\n", 2048,
                                            "127.0.32.4");
  ASSERT_TRUE(writing.sent());
  std::this_thread::sleep_for(milliseconds(200));

  auto newcomer = served(server->port(), "127.0.32.9");
  EXPECT_TRUE(is_408(slow->until_closed()));
  EXPECT_FALSE(fast->answered());
  std::this_thread::sleep_for(milliseconds(200));  // the newcomer waits for its next request

  auto next = served(server->port(), "127.0.32.10");
  EXPECT_TRUE(newcomer->closed_by_peer(true)) << "the idle newcomer gives way first";
  EXPECT_FALSE(fast->answered());

  ASSERT_TRUE(fast->send(std::string(kLength / 2, ' ')));
  const std::string fast_reply = fast->until_closed();
  EXPECT_NE(fast_reply.find("\r\n\r\n1000000"), std::string::npos) << fast_reply;
  gate.open();
  auto handled_reply = handled.read_response();
  EXPECT_TRUE(handled_reply && handled_reply->status == 200);
  const auto written = writing.read();
  EXPECT_EQ(written.status, 200);
  EXPECT_TRUE(written.whole);
}

// When it is the peer's share that is full, its own slowest reader gives way, once it is below
// the least pace (past its first pace step), not a slower one of another address.
TEST(SlowReads, WhenThePeersShareIsFullItsOwnSlowestReaderGivesWay) {
  http::ServerOptions options;
  options.connections_per_peer_max = 2;
  options.read_pace_window = milliseconds(1'000);
  auto server = start(options, sized);
  ASSERT_TRUE(server);
  auto slowest = reader(server->port(), "127.0.33.2", "");
  std::this_thread::sleep_for(milliseconds(100));
  auto quicker = reader(server->port(), "127.0.33.1", std::string(20'000, ' '), 100'000);
  auto slower = reader(server->port(), "127.0.33.1", "{", 100'000);
  std::this_thread::sleep_for(milliseconds(400));  // two pace steps: the slower one is below the pace

  auto newcomer = served(server->port(), "127.0.33.1");
  EXPECT_TRUE(is_408(slower->until_closed()));
  EXPECT_FALSE(quicker->answered());
  EXPECT_FALSE(slowest->answered());
}

// One address holds at most its number of readers below the pace: past it, its slowest give way
// once they are below it, and another address keeps its own. A request admitted at its head with
// its caller known does not count and is never closed for it; one whose head waits for its
// admission does not count meanwhile, and once admitted without a caller it counts again, the
// slowest of its address giving way.
TEST(SlowReads, OneAddressHoldsAtMostItsNumberOfSlowReadersOfRequestsNotAdmitted) {
  Gate gate;
  http::ServerOptions options;
  options.slow_readers_per_address_max = 3;
  options.needs_admission = [](const http::Request& head, bool) {
    return head.path == "/upload" || head.path == "/held";
  };
  options.admit_head = [&](http::Request& head) {
    http::HeadAdmission admission;
    if (head.path == "/held") {
      gate.wait();
      return admission;
    }
    http::Caller caller;
    caller.user_id = "u1";
    head.caller = caller;
    admission.large_body = http::LargeBody{.bytes_max = 10u << 20};
    return admission;
  };
  auto server = start(options, sized);
  ASSERT_TRUE(server);
  const auto port = server->port();

  std::vector<std::unique_ptr<Raw>> uploads;
  for (int i = 0; i < 2; ++i) {
    uploads.push_back(std::make_unique<Raw>(port, "127.0.34.1"));
    ASSERT_TRUE(uploads.back()->send(post_head(1000, "/upload") + "x"));
  }
  std::this_thread::sleep_for(milliseconds(200));  // admitted
  std::vector<std::unique_ptr<Raw>> readers;
  for (int i = 0; i < 5; ++i) {
    readers.push_back(reader(port, "127.0.34.1"));
    std::this_thread::sleep_for(milliseconds(50));
  }
  std::vector<std::unique_ptr<Raw>> others;
  for (int i = 0; i < 3; ++i) others.push_back(reader(port, "127.0.34.2"));
  EXPECT_TRUE(is_408(readers[0]->until_closed()));
  EXPECT_TRUE(is_408(readers[1]->until_closed()));
  std::this_thread::sleep_for(milliseconds(200));
  for (std::size_t i = 2; i < readers.size(); ++i) EXPECT_FALSE(readers[i]->answered()) << i;
  for (const auto& other : others) EXPECT_FALSE(other->answered());
  for (const auto& upload : uploads) EXPECT_FALSE(upload->answered());

  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Raw>(port, "127.0.34.3"));
    ASSERT_TRUE(held.back()->send(post_head(10, "/held")));
  }
  ASSERT_TRUE(gate.wait_for_waiters(3));
  std::vector<std::unique_ptr<Raw>> beside;
  for (int i = 0; i < 3; ++i) {
    beside.push_back(reader(port, "127.0.34.3"));
    std::this_thread::sleep_for(milliseconds(50));
  }
  std::this_thread::sleep_for(milliseconds(200));
  for (const auto& one : beside) EXPECT_FALSE(one->answered()) << "the waiting heads do not count";
  gate.open();
  for (const auto& one : beside) EXPECT_TRUE(is_408(one->until_closed()));
  for (const auto& waiting : held) EXPECT_FALSE(waiting->answered());
}

// A body that holds a large body's place keeps a pace of its own past its grace (here 1 MiB/s
// after 1 s), where the least pace alone would keep it for minutes: one that sends 1 MB at once and
// then a byte every 100 ms gives its place back with 408 within a few seconds, while one sent at
// once beside it is read and answered.
TEST(SlowReads, ABodyWithALargeBodysPlaceKeepsItsOwnPaceOrGivesThePlaceBack) {
  http::ServerOptions options;
  options.place_bytes_per_second_min = 1u << 20;
  options.place_pace_grace = milliseconds(1'000);
  options.needs_admission = [](const http::Request& head, bool) { return head.path == "/upload"; };
  options.admit_head = [](http::Request& head) {
    http::Caller caller;
    caller.user_id = head.header("x-user").value_or("u1");
    head.caller = caller;
    http::HeadAdmission admission;
    admission.holder.caller = "user " + caller.user_id;
    admission.large_body = http::LargeBody{.bytes_max = 10u << 20};
    return admission;
  };
  auto server = start(options, sized);
  ASSERT_TRUE(server);
  constexpr std::size_t kLength = 3'000'000;
  Raw trickle(server->port(), "127.0.38.1");
  ASSERT_TRUE(trickle.send(post_head(kLength, "/upload", "x-user: u1\r\n") + std::string(1'000'000, ' ')));
  Raw steady(server->port(), "127.0.38.2");
  ASSERT_TRUE(steady.send(post_head(kLength, "/upload", "x-user: u2\r\n") + std::string(kLength, ' ')));
  EXPECT_EQ(steady.status(), 200) << steady.reply().substr(0, 200);
  EXPECT_NE(steady.reply().find("\r\n\r\n3000000"), std::string::npos);
  const auto until = Clock::now() + std::chrono::seconds(20);
  while (!trickle.answered() && Clock::now() < until) {
    trickle.send(" ");
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_TRUE(is_408(trickle.until_closed())) << "at the least pace alone it would be kept for minutes";
}

// A client that opens a connection again as soon as one is cut, with more slow connections than
// its address may have readers below the pace: the one that gives way is cut about a pace step
// (a fifth of the window) later, not at once, and a new one gives way only once it is below the
// pace itself, so that they follow each other at most about once a step per connection instead of
// as fast as it can connect.
TEST(SlowReads, ConnectionsThatTakeEachOthersPlacesAreCutAtMostOnceAStep) {
  http::ServerOptions options;
  options.slow_readers_per_address_max = 4;
  options.read_pace_window = milliseconds(1'000);
  auto server = start(options, sized);
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<Raw>> connections;
  for (int i = 0; i < 24; ++i) connections.push_back(reader(server->port(), "127.0.36.1"));
  int cut = 0;
  const auto until = Clock::now() + milliseconds(2'000);
  while (Clock::now() < until) {
    for (auto& connection : connections) {
      if (!connection->answered()) continue;
      EXPECT_TRUE(is_408(connection->until_closed()));
      connection = reader(server->port(), "127.0.36.1");
      ++cut;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_GE(cut, 20) << "the address holds 4 readers";
  // 24 connections over 2 s at one cut a 200 ms step each, with room to spare.
  EXPECT_LE(cut, 300);
}

// A trusted proxy's connections count against no address while their head arrives; once it is
// read, the request counts against the client the proxy forwards, an IPv6 client by its /64.
TEST(SlowReads, BehindATrustedProxyAReaderCountsAgainstTheClientItIsForwardedFor) {
  http::ServerOptions options;
  options.slow_readers_per_address_max = 2;
  options.peer_is_proxy = [](std::string_view peer) { return peer == "127.0.35.1"; };
  options.forwarded_client = [](const http::Request& head) {
    return http::address_key(http::client_address(head, {"127.0.35.1"}));
  };
  auto server = start(options, sized);
  ASSERT_TRUE(server);
  const auto port = server->port();
  std::vector<std::unique_ptr<Raw>> partial;
  for (int i = 0; i < 3; ++i) {
    partial.push_back(std::make_unique<Raw>(port, "127.0.35.1"));
    ASSERT_TRUE(partial.back()->send("POST /x HTTP/1.1\r\nhost: x\r\n"));
  }
  std::vector<std::unique_ptr<Raw>> forwarded;
  for (const char* client : {"2001:db8::1", "2001:db8::2", "2001:db8:0:1::1", "2001:db8::3"}) {
    forwarded.push_back(reader(port, "127.0.35.1", "{", 100, "x-forwarded-for: " + std::string(client) + "\r\n"));
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_TRUE(is_408(forwarded[0]->until_closed())) << "2001:db8::3 counts as 2001:db8::1 does";
  std::this_thread::sleep_for(milliseconds(200));
  for (std::size_t i = 1; i < forwarded.size(); ++i) EXPECT_FALSE(forwarded[i]->answered()) << i;
  for (const auto& waiting : partial) EXPECT_FALSE(waiting->answered());
}


// The whole route table with the connection table, the read time-out and the pace window all a
// tenth of their size, and a client with a password.
class SlowFill : public ::testing::Test {
 protected:
  static testing_support::ApiServer::Options options() {
    auto options = testing_support::whole_table();
    options.server_options = [](http::ServerOptions& server) {
      server.connections_max = 64;
      server.connections_per_peer_max = 8;
      server.read_timeout = milliseconds(6'000);
      server.read_pace_window = milliseconds(500);
      server.busy_idle_timeout = milliseconds(500);
    };
    return options;
  }

  SlowFill() : server(options()) {
    raise_open_files();
    const std::string user = server.add_user({"klant", {{"default", "Boekhouder"}}, {"default"}});
    auto hash = core::hash_password("Het-Juiste-Wachtwoord-1");
    EXPECT_TRUE(hash.has_value());
    server.db().exec("UPDATE users SET password_hash = '" + *hash + "' WHERE id = '" + user + "'");
  }

  // A sign-in from 127.0.13.1 on a connection of its own; its status (0: none came).
  int sign_in() {
    HttpConnection connection("127.0.0.1", server.port(), milliseconds(10'000), "127.0.13.1");
    testing_support::HttpRequest request{"POST", "/api/v1/auth/login", {{"content-type", "application/json"}},
                                         R"({"username":"klant","password":"Het-Juiste-Wachtwoord-1"})"};
    request.in_one_write = true;
    if (!connection.write_request(request)) return 0;
    auto reply = connection.read_response();
    return reply ? reply->status : 0;
  }

  testing_support::ApiServer server;
};

// Eight addresses fill the table with sign-ins whose bodies come a byte every 100 ms, each
// connection opened again as soon as the server cuts it. All through a run of one and a half read
// time-outs, every sign-in of another client is answered 200.
TEST_F(SlowFill, ASlowBodyFillFromEightAddressesRenewedAsItIsCutLetsEverySignInThrough) {
  const std::string head = "POST /api/v1/auth/login HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                           "content-length: 100\r\n\r\n{";
  struct Slot {
    std::string source;
    int fd = -1;
  };
  std::vector<Slot> fill;
  for (int address = 1; address <= 8; ++address) {
    for (int i = 0; i < 8; ++i) fill.push_back({"127.0.40." + std::to_string(address)});
  }
  const auto open_one = [&](Slot& slot) {
    if (slot.fd >= 0) ::close(slot.fd);
    slot.fd = testing_support::connect_from(slot.source, server.port());
    if (slot.fd >= 0 && ::send(slot.fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
      ::close(slot.fd);
      slot.fd = -1;
    }
  };
  for (auto& slot : fill) open_one(slot);
  std::atomic<bool> stop{false};
  std::atomic<int> renewed{0};
  std::thread attacker([&] {
    while (!stop.load()) {
      for (auto& slot : fill) {
        pollfd ready{slot.fd, POLLIN, 0};
        char byte = ' ';
        if (slot.fd < 0 || ::poll(&ready, 1, 0) > 0 || ::send(slot.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
          open_one(slot);
          ++renewed;
        }
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
    for (auto& slot : fill) {
      if (slot.fd >= 0) ::close(slot.fd);
    }
  });

  std::vector<int> statuses;
  const auto until = Clock::now() + milliseconds(9'000);
  while (Clock::now() < until) {
    statuses.push_back(sign_in());
    std::this_thread::sleep_for(milliseconds(300));
  }
  stop.store(true);
  attacker.join();
  EXPECT_GE(statuses.size(), 10u);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), static_cast<long>(statuses.size()))
      << "sign-ins not answered 200: " << std::count_if(statuses.begin(), statuses.end(), [](int s) { return s != 200; });
  EXPECT_GT(renewed.load(), 64) << "the fill was cut and renewed";
}

// Slow bodies sent by clients a trusted proxy forwards count against each client's address, one
// IPv6 /64: readers forwarded for 2001:db8::1 to ::8 are held to the number of slow readers of one
// address, while a client of another /64 keeps its own.
TEST(SlowReadsBehindAProxy, ClientsOfOneSlash64CountAsOneAddress) {
  auto options = testing_support::whole_table();
  options.server_options = [](http::ServerOptions& server) { server.slow_readers_per_address_max = 4; };
  testing_support::ApiServer server(options);
  ASSERT_TRUE(storage::set_setting(server.pool(), "default", "trusted_proxies", "127.0.0.1"));
  // The frame reads the setting afresh with the next request it handles.
  ASSERT_EQ(server.client().get("/api/v1/auth/mode").status, 200);
  const std::string head = "POST /api/v1/auth/login HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
                           "content-length: 100\r\n";
  std::vector<std::unique_ptr<Raw>> forwarded;
  for (int i = 1; i <= 8; ++i) {
    forwarded.push_back(std::make_unique<Raw>(server.port(), "127.0.0.1"));
    ASSERT_TRUE(forwarded.back()->send(head + "x-forwarded-for: 2001:db8::" + std::to_string(i) + "\r\n\r\n{"));
    std::this_thread::sleep_for(milliseconds(50));
  }
  auto other = std::make_unique<Raw>(server.port(), "127.0.0.1");
  ASSERT_TRUE(other->send(head + "x-forwarded-for: 2001:db8:0:1::1\r\n\r\n{"));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(is_408(forwarded[static_cast<std::size_t>(i)]->until_closed())) << i;
  std::this_thread::sleep_for(milliseconds(200));
  for (int i = 4; i < 8; ++i) EXPECT_FALSE(forwarded[static_cast<std::size_t>(i)]->answered()) << i;
  EXPECT_FALSE(other->answered());
}

}  // namespace
