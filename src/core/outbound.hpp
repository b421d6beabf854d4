// Rules and small tools every client of an outside service shares: which hosts are this machine,
// whether the tests' switch allows plain-http services there, how libcurl reads an address and
// how a reply body is kept within its cap. libcurl itself stays out of this header.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// QUORVANE_ALLOW_TEST_URLS=1: the test suite's loopback fakes may stand in for outside services.
bool test_urls_allowed();

// "localhost", an IPv4 address in 127.0.0.0/8 or the IPv6 loopback (bracketed or not). Only
// literal addresses count otherwise: "127.example.com" is a name like any other.
bool is_loopback_host(std::string_view host);
// The same for literal addresses only: "localhost" is whatever the resolver says it is.
bool is_loopback_literal(std::string_view host);

// libcurl's process-wide set-up, done once before the first transfer of any client.
void init_curl_once();

// The scheme (lower case) and host of an absolute URL as libcurl itself reads them, so that a
// check of the host is a check of where libcurl will connect. nullopt when libcurl refuses it.
struct UrlTarget {
  std::string scheme;
  std::string host;
};
std::optional<UrlTarget> url_target(std::string_view url);

// A reply body that stops its transfer (libcurl reports a write error) rather than grow past
// `limit` bytes. Give `append_capped` as CURLOPT_WRITEFUNCTION and the body as CURLOPT_WRITEDATA.
struct CappedBody {
  explicit CappedBody(std::size_t limit_bytes) : limit(limit_bytes) {}
  std::string text;
  std::size_t limit;
  bool too_large = false;
};
std::size_t append_capped(char* data, std::size_t size, std::size_t count, void* body);

// The standard reason phrase of an HTTP status ("Not Found"); empty for a status without one.
std::string_view http_reason_phrase(long status);

// "404 Not Found"; a status without a phrase here reads "599 <unknown status code>".
std::string http_status_text(long status);
// "404 Not Found"; a status without a phrase here is its number alone ("599").
std::string http_status_or_number(long status);

}  // namespace core
