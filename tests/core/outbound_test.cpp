// The host checks of every outside client rest on reading an address exactly as libcurl will.
#include <gtest/gtest.h>

#include "core/outbound.hpp"

namespace {

TEST(UrlTarget, ReadsSchemeAndHostAsLibcurlConnects) {
  struct Case {
    const char* url;
    const char* scheme;  // nullptr: refused
    const char* host;
  };
  const Case cases[] = {
      {"HTTPS://Api.Example.COM/v1?x=1", "https", "api.example.com"},
      {"http://127.0.0.1:8080/hook", "http", "127.0.0.1"},
      {"http://[::1]:9000/", "http", "[::1]"},
      // The part before "@" is a user name, not the host: a check must look past it.
      {"https://127.0.0.1@evil.example/", "https", "evil.example"},
      {"no address at all", nullptr, nullptr},
      {"https://", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto target = core::url_target(c.url);
    if (c.scheme == nullptr) {
      EXPECT_FALSE(target.has_value());
      continue;
    }
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(target->scheme, c.scheme);
    EXPECT_EQ(target->host, c.host);
  }
}

TEST(CappedBody, StopsTheTransferInsteadOfGrowingPastItsLimit) {
  core::CappedBody body(10);
  char chunk[] = "abcdef";
  EXPECT_EQ(core::append_capped(chunk, 1, 6, &body), 6u);
  EXPECT_EQ(core::append_capped(chunk, 1, 4, &body), 4u);  // exactly at the limit
  EXPECT_FALSE(body.too_large);
  EXPECT_EQ(core::append_capped(chunk, 1, 1, &body), 0u);  // libcurl ends the transfer on a short write
  EXPECT_TRUE(body.too_large);
  EXPECT_EQ(body.text, "abcdefabcd");
}

TEST(HttpStatusText, NamesKnownStatusesAndSaysSoForOthers) {
  EXPECT_EQ(core::http_status_text(404), "404 Not Found");
  EXPECT_EQ(core::http_status_text(599), "599 <unknown status code>");
  EXPECT_EQ(core::http_reason_phrase(599), "");
}

}  // namespace
