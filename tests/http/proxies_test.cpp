// The setting `trusted_proxies` as the server's connection table reads it, over the real server:
// a proxy named by a range counts against the table alone, as one named by its address does.
// (The limiters' and the places' readers: login_test.cpp, reply_places_test.cpp.) Sources
// 127.0.x.y stand in for machines of their own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/api_server.hpp"
#include "fixtures/whole_table.hpp"
#include "storage/settings.hpp"
#include "support/http_client.hpp"

namespace {

using testing_support::HttpConnection;

// Whether the keep-alive connection is served a request (again).
bool answers(HttpConnection& connection) {
  if (!connection.write_raw("GET /api/v1/auth/mode HTTP/1.1\r\nhost: x\r\n\r\n")) return false;
  const auto reply = connection.read_response();
  return reply && reply->status == 200;
}

// Five keep-alive connections of a proxy inside the range, past the two of one address's share:
// none is closed for another. A source outside the range keeps to its share: its third
// connection takes the place of its first.
TEST(TrustedProxies, AProxyInARangeCountsAgainstTheTableAlone) {
  auto options = testing_support::whole_table();
  options.server_options = [](http::ServerOptions& server) { server.connections_per_peer_max = 2; };
  testing_support::ApiServer server(options);
  ASSERT_TRUE(storage::set_setting(server.pool(), "default", "trusted_proxies", "127.0.70.0/24"));
  // The frame reads the setting with the first request it handles.
  ASSERT_EQ(server.client().get("/api/v1/auth/mode").status, 200);

  std::vector<std::unique_ptr<HttpConnection>> proxied;
  for (int i = 0; i < 5; ++i) {
    proxied.push_back(
        std::make_unique<HttpConnection>("127.0.0.1", server.port(), testing_support::kReplyTimeout, "127.0.70.9"));
    ASSERT_TRUE(answers(*proxied.back())) << i;
  }
  for (std::size_t i = 0; i < proxied.size(); ++i) EXPECT_TRUE(answers(*proxied[i])) << i;

  std::vector<std::unique_ptr<HttpConnection>> outside;
  for (int i = 0; i < 3; ++i) {
    outside.push_back(
        std::make_unique<HttpConnection>("127.0.0.1", server.port(), testing_support::kReplyTimeout, "127.0.71.9"));
    ASSERT_TRUE(answers(*outside.back())) << i;
  }
  EXPECT_TRUE(outside.front()->closed_by_peer(true));
}

}  // namespace
