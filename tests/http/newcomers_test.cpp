// A newcomer always gets a slot, through the real server: where the table is held by connections
// that keep the least pace, a slot is asked back from the address holding the most past an even
// share, and that connection answers every request it received whole before it closes; and the
// memory of bodies being read is charged for the bytes they hold, not the length they announce.
// Sources 127.0.x.y stand in for clients on other machines.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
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
#include "http/server.hpp"
#include "support/http_client.hpp"

namespace {

using http_test::Gate;
using http_test::raise_open_files;
using http_test::sized;
using http_test::Raw;
using std::chrono::milliseconds;
using testing_support::HttpConnection;
using Clock = std::chrono::steady_clock;


// The replies in `got` that have come whole, taken off its front: their statuses, and whether one
// said `Connection: close`.
std::vector<int> whole_replies(std::string& got, bool& told_close) {
  std::vector<int> statuses;
  while (true) {
    const auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) break;
    std::size_t length = 0;
    const auto head = got.substr(0, end);
    for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
      if (const auto at = head.find(name); at != std::string::npos) length = std::stoul(head.substr(at + 18));
    }
    if (got.size() < end + 4 + length) break;
    if (head.find("\r\nConnection: close") != std::string::npos) told_close = true;
    statuses.push_back(head.starts_with("HTTP/1.1 ") ? std::stoi(head.substr(9, 3)) : 0);
    got.erase(0, end + 4 + length);
  }
  return statuses;
}

// A table of one slot, held by a connection whose first request is being handled and behind which
// two more requests have come whole and a third in part. A newcomer gets the slot at once and is
// answered while the first is still handled; the connection asked back answers its three whole
// requests, the last with `Connection: close`, does not begin the fourth, and closes cleanly.
TEST(Newcomers, AConnectionAskedBackAnswersEveryRequestItReceivedWholeAndClosesCleanly) {
  Gate gate;
  http::ServerOptions options;
  options.connections_max = 1;
  auto server = http_test::start(options, [&](http::Request& request) {
    if (request.path == "/gate") gate.wait();
    return http::Response::text(200, request.path);
  });
  ASSERT_TRUE(server);
  Raw held(server->port(), "127.0.80.1");
  ASSERT_TRUE(held.send("GET /gate HTTP/1.1\r\nhost: x\r\n\r\nGET /a HTTP/1.1\r\nhost: x\r\n\r\n"
                        "POST /b HTTP/1.1\r\nhost: x\r\ncontent-length: 3\r\n\r\nabcGET /c HTTP/1.1\r\nho"));
  ASSERT_TRUE(gate.wait_for_waiters(1));

  HttpConnection newcomer("127.0.0.1", server->port(), testing_support::kReplyTimeout, "127.0.80.2");
  ASSERT_TRUE(newcomer.write_raw("GET /newcomer HTTP/1.1\r\nhost: x\r\n\r\n"));
  const auto answer = newcomer.read_response();
  ASSERT_TRUE(answer) << "the newcomer got no slot while the table's one connection was handled";
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "/newcomer");
  gate.open();

  std::string got = held.until_closed(milliseconds(30'000));
  bool told_close = false;
  for (const char* path : {"/gate", "/a", "/b"}) {
    const auto at = got.find(std::string("\r\n\r\n") + path);
    EXPECT_NE(at, std::string::npos) << path << " was not answered: " << got;
  }
  const auto statuses = whole_replies(got, told_close);
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200}));
  EXPECT_TRUE(told_close) << "the last reply says the connection closes";
  EXPECT_EQ(got, "") << "nothing of the fourth request's answer";
}


// A table of three: an office of one address holds two keep-alive connections, idle after a
// booking each, and a new client has connected and not yet sent its booking. A newcomer of a
// third address takes the slot of the office's older idle connection, the office being past its
// even share (two of three present), and not the new client's, which is no idle one: the office's
// next bookings, sent on both connections once the newcomer is answered, are answered 200, the
// one on the connection asked back with `Connection: close`, and so is the new client's booking,
// its connection kept. (Closed at once for the newcomer, the office's connection lost the booking
// on its way.) The grace is long here, so that the test does not depend on the machine's speed.
TEST(Newcomers, AnIdleConnectionAskedBackAnswersTheRequestOnItsWay) {
  http::ServerOptions options;
  options.connections_max = 3;
  options.connections_per_peer_max = 3;
  options.idle_grace = milliseconds(60'000);
  auto server = http_test::start(options, http_test::sized);
  ASSERT_TRUE(server);
  const std::string booking =
      "POST /book HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: 2\r\n\r\n{}";
  Raw older(server->port(), "127.0.83.1");
  ASSERT_TRUE(older.send(booking));
  ASSERT_EQ(older.status(), 200);
  Raw newer(server->port(), "127.0.83.1");
  ASSERT_TRUE(newer.send(booking));
  ASSERT_EQ(newer.status(), 200);
  Raw new_client(server->port(), "127.0.83.2");

  Raw newcomer(server->port(), "127.0.83.3");
  ASSERT_TRUE(newcomer.send("GET /newcomer HTTP/1.1\r\nhost: x\r\n\r\n"));
  ASSERT_EQ(newcomer.status(), 200) << "the newcomer got a slot";

  ASSERT_TRUE(older.send(booking) && newer.send(booking) && new_client.send(booking));
  EXPECT_EQ(older.status(), 200) << "the booking on its way on the idle connection asked back";
  EXPECT_NE(older.reply().find("\r\nConnection: close\r\n"), std::string::npos) << older.reply();
  EXPECT_TRUE(older.closes_cleanly());
  EXPECT_EQ(newer.status(), 200);
  EXPECT_EQ(newer.reply().find("Connection: close"), std::string::npos) << newer.reply();
  EXPECT_EQ(new_client.status(), 200) << "the new client's booking";
  EXPECT_EQ(new_client.reply().find("Connection: close"), std::string::npos) << new_client.reply();
}

// An idle connection asked back to which no request comes within its grace closes cleanly: the
// server shuts its side and reads what still comes, so that the client reads the end of the
// stream, never a reset.
TEST(Newcomers, AnIdleConnectionAskedBackToWhichNothingComesClosesCleanly) {
  http::ServerOptions options;
  options.connections_max = 1;
  options.idle_grace = milliseconds(100);
  auto server = http_test::start(options, http_test::sized);
  ASSERT_TRUE(server);
  Raw idle(server->port(), "127.0.84.1");
  ASSERT_TRUE(idle.send("GET /first HTTP/1.1\r\nhost: x\r\n\r\n"));
  ASSERT_EQ(idle.status(), 200);
  Raw newcomer(server->port(), "127.0.84.2");
  ASSERT_TRUE(newcomer.send("GET /newcomer HTTP/1.1\r\nhost: x\r\n\r\n"));
  EXPECT_EQ(newcomer.status(), 200);
  EXPECT_TRUE(idle.closes_cleanly());
}

// Connections from some addresses that each send one unbroken stream of pipelined heads of
// GET /api/v1/auth/mode, each with a padding header of 7 000 bytes, at 1.1 times the least pace,
// and never end a send on a request's last byte. Like a pipelining client, one sends a request's
// last byte only once every request before it is answered, and stops once a reply says the
// connection closes; a connection the server closes is opened again at once.
class PipelinedFill {
 public:
  static constexpr std::uint64_t kBytesPerSecond = 4096 * 11 / 10;

  PipelinedFill(std::uint16_t port, std::vector<std::string> sources) : port_(port) {
    request_ = "GET /api/v1/auth/mode HTTP/1.1\r\nhost: x\r\nx-pad: " + std::string(7'000, 'p') + "\r\n\r\n";
    for (auto& source : sources) connections_.push_back(Connection{.source = std::move(source)});
    for (auto& connection : connections_) open(connection);
    thread_ = std::thread([this] { run(); });
  }
  ~PipelinedFill() { stop(); }

  // Every connection has had a reply: each holds a slot.
  bool all_answered() const { return answered_once_.load() >= connections_.size(); }
  // Connections that a reply told to close, so far.
  std::size_t told_to_close() const { return told_close_.load(); }
  // Stops sending and waits (up to 30 s) until every request sent whole is answered or its
  // connection closed.
  void stop() {
    if (!thread_.joinable()) return;
    sending_.store(false);
    thread_.join();
    for (auto& connection : connections_) end(connection);
  }

  std::uint64_t sent_whole = 0;       // requests sent whole, on every connection
  std::uint64_t answered = 0;         // of those, answered 200
  std::map<int, std::uint64_t> other_replies;  // by status
  std::uint64_t told_close = 0;       // connections whose last reply said they close
  std::uint64_t closed_unanswered = 0;  // requests sent whole on a connection that closed without their reply
  std::uint64_t resets = 0;

 private:
  struct Connection {
    std::string source;
    int fd = -1;
    Clock::time_point since;
    std::uint64_t sent = 0;
    std::uint64_t whole = 0;
    std::uint64_t answered = 0;
    bool told_close = false;
    bool had_reply = false;
    std::string got;
  };

  void open(Connection& connection) {
    connection = Connection{.source = connection.source};
    connection.fd = testing_support::connect_from(connection.source, port_);
    connection.since = Clock::now();
  }

  // Counts the connection's requests and replies in, and closes it.
  void end(Connection& connection) {
    if (connection.fd < 0) return;
    sent_whole += connection.whole;
    answered += connection.answered;
    if (connection.told_close) ++told_close;
    ::close(connection.fd);
    connection.fd = -1;
  }

  // Reads what has come; false once the server has closed the connection.
  bool receive(Connection& connection) {
    char buffer[16 * 1024];
    while (true) {
      const ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        connection.got.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      const bool closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      if (n < 0 && closed && errno == ECONNRESET) ++resets;
      const bool told_before = connection.told_close;
      for (const int status : whole_replies(connection.got, connection.told_close)) {
        if (status == 200) ++connection.answered;
        else ++other_replies[status];
        if (!connection.had_reply) {
          connection.had_reply = true;
          ++answered_once_;
        }
      }
      if (connection.told_close && !told_before) ++told_close_;
      return !closed;
    }
  }

  void send_due(Connection& connection) {
    if (connection.told_close) return;
    const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - connection.since).count();
    const std::uint64_t due = kBytesPerSecond * static_cast<std::uint64_t>(elapsed) / 1000;
    if (due <= connection.sent) return;
    const std::uint64_t size = request_.size();
    std::uint64_t until = due;
    const std::uint64_t next_end = (connection.whole + 1) * size;
    if (until >= next_end) {
      // The request's last byte goes only once every request before it is answered, and never
      // alone at the end of a send.
      until = connection.answered < connection.whole ? next_end - 1 : std::max(until, next_end + 1);
    }
    until = std::min(until, next_end + size - 1);  // one request's end a send at most
    std::string bytes;
    for (std::uint64_t at = connection.sent; at < until; ++at) bytes.push_back(request_[at % size]);
    if (bytes.empty()) return;
    const ssize_t n = ::send(connection.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) return;
    connection.sent += static_cast<std::uint64_t>(n);
    connection.whole = connection.sent / size;
  }

  void run() {
    while (sending_.load()) {
      for (auto& connection : connections_) {
        if (connection.fd < 0) continue;
        if (!receive(connection)) {
          closed_unanswered += connection.whole - connection.answered;
          end(connection);
          open(connection);
          continue;
        }
        send_due(connection);
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    // The replies still to come.
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    for (auto& connection : connections_) {
      while (connection.fd >= 0 && connection.answered < connection.whole && Clock::now() < deadline) {
        if (!receive(connection)) {
          closed_unanswered += connection.whole - connection.answered;
          break;
        }
        std::this_thread::sleep_for(milliseconds(20));
      }
    }
  }

  std::uint16_t port_;
  std::string request_;
  std::vector<Connection> connections_;
  std::atomic<bool> sending_{true};
  std::atomic<std::size_t> answered_once_{0};
  std::atomic<std::size_t> told_close_{0};
  std::thread thread_;
};

// A table of 64 and a share of 16 of one address: four addresses fill it with pipelined heads at
// 1.1 times the least pace, every connection always reading a request that keeps it. A fifth
// address's sign-in is answered 200, twice (without the slot asked back it waited until the first
// head's time-out and was closed with no reply); every request the fill's connections had sent
// whole was answered 200, and those asked back closed cleanly after saying so.
TEST(Newcomers, FourAddressesPipeliningHeadsAtThePaceLeaveAFifthsSignInASlot) {
  raise_open_files();
  auto options = testing_support::whole_table();
  options.server_options = [](http::ServerOptions& server) {
    server.connections_max = 64;
    server.connections_per_peer_max = 16;
  };
  testing_support::ApiServer server(options);
  const std::string user = server.add_user({"klant", {{"default", "Boekhouder"}}, {"default"}});
  auto hash = core::hash_password("Het-Juiste-Wachtwoord-1");
  ASSERT_TRUE(hash.has_value());
  server.db().exec("UPDATE users SET password_hash = '" + *hash + "' WHERE id = '" + user + "'");

  std::vector<std::string> sources;
  for (int address = 1; address <= 4; ++address) {
    for (int i = 0; i < 16; ++i) sources.push_back("127.0.81." + std::to_string(address));
  }
  PipelinedFill fill(server.port(), sources);
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!fill.all_answered() && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(50));
  ASSERT_TRUE(fill.all_answered()) << "the fill holds the table";

  const auto sign_in = [&] {
    HttpConnection connection("127.0.0.1", server.port(), testing_support::kReplyTimeout, "127.0.81.9");
    testing_support::HttpRequest request{"POST", "/api/v1/auth/login", {{"content-type", "application/json"}},
                                         R"({"username":"klant","password":"Het-Juiste-Wachtwoord-1"})"};
    request.in_one_write = true;
    const auto started = Clock::now();
    if (!connection.write_request(request)) return std::make_pair(0, milliseconds(0));
    auto reply = connection.read_response();
    return std::make_pair(reply ? reply->status : 0,
                          std::chrono::duration_cast<milliseconds>(Clock::now() - started));
  };
  // Each sign-in asks a slot back; the connection asked back says so once it has read its request.
  const auto asked_back = [&](std::size_t count) {
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (fill.told_to_close() < count && Clock::now() < until) std::this_thread::sleep_for(milliseconds(50));
    return fill.told_to_close() >= count;
  };
  const auto first = sign_in();
  EXPECT_EQ(first.first, 200) << "after " << first.second.count() << " ms";
  EXPECT_TRUE(asked_back(1));
  const auto second = sign_in();  // the fill has renewed the connection that closed
  EXPECT_EQ(second.first, 200) << "after " << second.second.count() << " ms";
  EXPECT_TRUE(asked_back(2));
  fill.stop();

  EXPECT_GT(fill.sent_whole, 64u);
  EXPECT_EQ(fill.answered, fill.sent_whole) << "every request sent whole is answered";
  EXPECT_EQ(fill.closed_unanswered, 0u);
  EXPECT_EQ(fill.resets, 0u);
  EXPECT_GE(fill.told_close, 2u) << "a connection of the fill was asked back for each sign-in";
  for (const auto& [status, count] : fill.other_replies) {
    // A 408 answers only a request the fill had not sent whole, when a busy machine held the
    // client back below the pace; every other status is a fault.
    EXPECT_EQ(status, 408) << count << " replies";
  }
}

// Bodies are charged for the bytes they hold, not the length they announce: forty bodies from
// five addresses announce 1 MB each and send 1 000 bytes, where an address may hold 1.5 MiB and all
// 4 MiB; none is refused, and each is read whole in turn. A chunked body is charged as it comes,
// not its whole cap; and a body that grows past its address's share is answered 503 with a
// Retry-After and closed.
TEST(Newcomers, BodiesAreChargedForTheBytesTheyHoldNotTheLengthTheyAnnounce) {
  raise_open_files();
  http::ServerOptions options;
  options.reader_memory_bytes_max = 4u << 20;
  options.reader_memory_bytes_per_address_max = 3u << 19;
  auto server = http_test::start(options, sized);
  ASSERT_TRUE(server);
  constexpr std::size_t kLength = 1'000'000;
  const std::string head = "POST /x HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: " +
                           std::to_string(kLength) + "\r\n\r\n";
  std::vector<std::unique_ptr<Raw>> bodies;
  for (int i = 0; i < 40; ++i) {
    bodies.push_back(std::make_unique<Raw>(server->port(), "127.0.82." + std::to_string(1 + i % 5)));
    ASSERT_TRUE(bodies.back()->send(head + std::string(1'000, ' ')));
  }
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    ASSERT_TRUE(bodies[i]->send(std::string(kLength - 1'000, ' ')));
    EXPECT_EQ(bodies[i]->status(), 200) << i << ": " << bodies[i]->reply().substr(0, 200);
    EXPECT_NE(bodies[i]->reply().find("\r\n\r\n1000000"), std::string::npos) << i;
  }

  Raw chunked(server->port(), "127.0.82.6");
  std::string chunks = "POST /x HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ntransfer-encoding: chunked\r\n\r\n";
  for (int i = 0; i < 5; ++i) chunks += "186a0\r\n" + std::string(100'000, ' ') + "\r\n";
  ASSERT_TRUE(chunked.send(chunks + "0\r\n\r\n"));
  EXPECT_EQ(chunked.status(), 200) << chunked.reply().substr(0, 200);
  EXPECT_NE(chunked.reply().find("\r\n\r\n500000"), std::string::npos);

  Raw past_share(server->port(), "127.0.82.7");
  past_share.send("POST /x HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: 2000000\r\n\r\n" +
                  std::string(2'000'000, ' '));
  const std::string refused = past_share.until_closed(milliseconds(30'000));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 ")) << refused.substr(0, 200);
  EXPECT_NE(refused.find("\r\nRetry-After: "), std::string::npos) << refused.substr(0, 300);
}

}  // namespace
