// The bare HTTP server on a loopback port the system chooses, and a client connection that has
// been served once: what the connection-table tests start from.
#pragma once

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "http/server.hpp"
#include "support/http_client.hpp"

namespace http_test {

inline std::unique_ptr<http::Server> start(http::ServerOptions options, http::Application application) {
  options.address = "127.0.0.1";
  options.port = 0;
  auto server = http::Server::start(std::move(options), std::move(application));
  EXPECT_TRUE(server.has_value()) << (server ? "" : server.error().display_alternate());
  return server ? std::move(server).value() : nullptr;
}

// Answers the size of the body it got.
inline http::Response sized(http::Request& request) {
  return http::Response::text(200, std::to_string(request.body.size()));
}

// Raises this process's limit of open files to its hard limit, for tests with many sockets.
inline void raise_open_files() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// A keep-alive connection from `source` that has been served one request (GET /, answered 200)
// and now waits for its next one.
inline std::unique_ptr<testing_support::HttpConnection> served(std::uint16_t port, const std::string& source) {
  auto connection =
      std::make_unique<testing_support::HttpConnection>("127.0.0.1", port, testing_support::kReplyTimeout, source);
  EXPECT_TRUE(connection->write_raw("GET / HTTP/1.1\r\nhost: x\r\n\r\n"));
  auto reply = connection->read_response();
  EXPECT_TRUE(reply && reply->status == 200) << "from " << source;
  return connection;
}

}  // namespace http_test
