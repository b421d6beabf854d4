// What a hostile client tries against the frame: request targets that are not in origin form,
// company checks reached without credentials, bursts of wrong passwords at the limiter, and
// connections opened and left silent to take every slot.
#include <gtest/gtest.h>

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fixtures/api_server.hpp"
#include "http/admit.hpp"
#include "http/rate_limiter.hpp"
#include "http/server.hpp"
#include "probe_routes.hpp"
#include "storage/db.hpp"

namespace {

using testing_support::ApiServer;
using testing_support::HttpConnection;
using testing_support::connect_from;

std::int64_t audit_rows(ApiServer& server) {
  server.flush_audit();
  auto count = server.pool().with_connection(
      [](storage::Connection& c) { return c.query_int("SELECT COUNT(*) FROM audit_log"); });
  EXPECT_TRUE(count);
  return count && *count ? **count : -1;
}

// One raw request over its own connection; the status, or 0 when the server closed without one.
int raw_status(std::uint16_t port, const std::string& head) {
  HttpConnection connection("127.0.0.1", port);
  if (!connection.write_raw(head)) return 0;
  auto reply = connection.read_response();
  return reply ? reply->status : 0;
}

TEST(HostileTargets, OnlyOriginFormReachesTheLayersAndAbsoluteFormIsReducedToItsPath) {
  ApiServer::Options options;
  options.mount = probe::mount;
  ApiServer server(options);
  server.add_company("acme");
  const std::string admin = server.add_user({"admin", {{"default", "Admin"}}, {}});
  const std::string session = server.add_session(admin);

  struct Case {
    std::string method;
    std::string target;
    bool signed_in;
    int expected;
  };
  const Case cases[] = {
      // Without the leading "/" the layers once called this "outside the API" and let it through.
      {"GET", "api/v1/probe/whoami", false, 400},
      {"GET", "api/v1/probe/company?company_id=acme", false, 400},
      {"POST", "api/v1/probe/items/1", true, 400},
      {"GET", "/api/v1/probe/whoami", false, 401},
      {"GET", "http://127.0.0.1/api/v1/probe/whoami", false, 401},
      {"GET", "HTTPS://example.org/api/v1/probe/company?company_id=acme", false, 401},
      {"GET", "http://127.0.0.1/api/v1/probe/company?company_id=acme", true, 200},
      {"GET", "http://127.0.0.1", false, 404},
      {"GET", "http:///api/v1/probe/whoami", false, 400},
      {"GET", "127.0.0.1:80", false, 400},
      {"GET", "*", false, 400},
      {"OPTIONS", "*", false, 404},
      {"GET", "//api/v1/probe/whoami", false, 404},
  };
  for (const auto& c : cases) {
    std::string head = c.method + " " + c.target + " HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: 0\r\n";
    if (c.signed_in) head += "x-session-id: " + session + "\r\n";
    head += "\r\n";
    EXPECT_EQ(raw_status(server.port(), head), c.expected) << c.method << " " << c.target;
  }

  // A signed-in write in absolute form is the same write as in origin form: audited once.
  const auto before = audit_rows(server);
  const std::string write = "POST http://127.0.0.1/api/v1/probe/items/7?company_id=acme HTTP/1.1\r\nhost: x\r\n"
                            "content-length: 0\r\nx-session-id: " + session + "\r\n\r\n";
  EXPECT_EQ(raw_status(server.port(), write), 200);
  EXPECT_EQ(audit_rows(server), before + 1);
}

TEST(HostileTargets, TheCompanyCheckFailsClosedWithoutACaller) {
  ApiServer::Options options;
  // A public route that asks the company check anyway: a public route has no caller, so it works
  // on no company, whatever the request carries.
  options.mount = [](http::Router& routes, const std::shared_ptr<const http::AppState>& state) {
    routes.get("/api/v1/auth/invite-info", http::rights::open(),
               [state](http::Request& request) -> core::Result<http::Response> {
                 const std::string company = TRY(http::admit(*state, request));
                 return http::Response::json(core::Json::object({{"company", company}}));
               });
  };
  ApiServer server(options);
  auto client = server.client();
  auto reply = client.get("/api/v1/auth/invite-info");
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.json()["error_key"], core::Json("error.access_denied"));
  EXPECT_EQ(client.get("/api/v1/auth/invite-info", {{"x-session-id", "made-up"}}).status, 403);

  const std::string admin = server.add_user({"admin", {{"default", "Admin"}}, {}});
  EXPECT_EQ(client.get("/api/v1/auth/invite-info", {{"x-session-id", server.add_session(admin)}}).status, 403);
}

TEST(HostileLimiter, ABurstReservesNoMoreAttemptsThanTheLimit) {
  http::RateLimiter limiter(5, 15);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 40; ++i) {
    threads.emplace_back([&] {
      if (limiter.try_reserve({"ip:1.2.3.4", "user:alice"})) ++admitted;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(admitted.load(), 5);
  // A limited key holds back the other key too: nothing is recorded for it.
  EXPECT_FALSE(limiter.try_reserve({"user:alice", "ip:5.6.7.8"}));
  EXPECT_FALSE(limiter.is_rate_limited("ip:5.6.7.8"));
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(limiter.check_rate_limit("ip:5.6.7.8", "x"));
  EXPECT_FALSE(limiter.check_rate_limit("ip:5.6.7.8", "x"));
  EXPECT_TRUE(limiter.check_rate_limit("ip:5.6.7.8", "x"));
}

TEST(HostileConnections, OnePeerCannotTakeEverySlotAndSilentConnectionsAreCut) {
  http::ServerOptions options;
  options.address = "127.0.0.1";
  options.port = 0;
  options.connections_max = 16;
  options.connections_per_peer_max = 4;
  options.first_head_timeout = std::chrono::milliseconds(300);
  auto started = http::Server::start(options, [](http::Request&) { return http::Response::text(200, "ok"); });
  ASSERT_TRUE(started);
  auto& server = **started;

  std::vector<int> silent;
  for (int i = 0; i < 12; ++i) {
    const int fd = connect_from("127.0.0.2", server.port());
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  // Another client still gets its answer at once.
  HttpConnection other("127.0.0.1", server.port());
  ASSERT_TRUE(other.write_raw("GET / HTTP/1.1\r\nhost: x\r\n\r\n"));
  auto reply = other.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);

  // The silent ones are closed: beyond the peer's share at once, the rest after the short deadline.
  // (A read that merely times out is no close: the wait is long enough for a busy machine.)
  for (int fd : silent) {
    char byte = 0;
    timeval wait{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const ssize_t got = ::recv(fd, &byte, 1, 0);
    EXPECT_TRUE(got == 0 || (got < 0 && errno == ECONNRESET)) << "still open: " << got;
    ::close(fd);
  }
}

}  // namespace
