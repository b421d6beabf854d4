// The one road by which providers call outside services, with one outbound policy:
// - https only; plain http only to a loopback host, and only with QUORVANE_ALLOW_TEST_URLS=1
//   (the loopback fakes of the tests);
// - a host that a user typed in (a shop address, a company domain) must connect to a public
//   address: the peer is checked after the name is resolved and before anything is sent, so a
//   name that resolves into the private network is refused;
// - no redirects, 5 s to connect plus the builder's total time-out, replies capped;
// - GETs are retried at most twice after a failed connect, 429 or 5xx, waiting 0.5 s then 1 s
//   (or the Retry-After seconds, at most 10); POSTs are never retried, so nothing is sent twice;
// - error texts never hold the address, a header or the reply body.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "integrations/error.hpp"

namespace integrations {

inline constexpr std::string_view kUserAgent = "Quorvane/0.95.17";
inline constexpr std::size_t kReplyBytesMax = 8 * 1024 * 1024;

enum class HostOrigin { BuiltIn, UserGiven };

struct HttpReply {
  long status = 0;
  std::string body;
  std::string link;  // the Link header (RFC 8288) of a paged list, "" when absent
};

class ProviderHttpClient {
 public:
  explicit ProviderHttpClient(std::chrono::milliseconds total_timeout) : total_timeout_(total_timeout) {}
  std::chrono::milliseconds total_timeout() const { return total_timeout_; }

  // `headers` are full header lines ("Authorization: Bearer …"); they are never logged.
  IResult<HttpReply> get(std::string_view url, const std::vector<std::string>& headers,
                         HostOrigin origin = HostOrigin::BuiltIn) const;
  IResult<HttpReply> post(std::string_view url, const std::vector<std::string>& headers, std::string_view body,
                          HostOrigin origin = HostOrigin::BuiltIn) const;

 private:
  std::chrono::milliseconds total_timeout_;
};

// Network when the client library cannot be set up.
IResult<ProviderHttpClient> build_http_client(std::chrono::milliseconds total_timeout);
IResult<ProviderHttpClient> build_payments_http_client();   // 15 s: Mollie, Stripe
IResult<ProviderHttpClient> build_psd2_http_client();       // 15 s: Tink, Yapily, consent steps
IResult<ProviderHttpClient> build_pipedrive_http_client();   // 15 s
IResult<ProviderHttpClient> build_hubspot_http_client();     // 15 s
IResult<ProviderHttpClient> build_rest_http_client();        // 20 s: Loket, Employes, Shopify, WooCommerce

// Config when the address may not be called under the policy above (before any name lookup).
IResult<void> check_outbound_url(std::string_view url);
// The configuration key "mock_base_url" replaces a provider's own address; it is honoured only as
// a loopback address with the test switch on. Absent or null passes; anything else is Config.
IResult<void> check_mock_base_url(const core::Json& config);

// Whether a connected peer's address is in the public internet (not loopback, private, link-local,
// carrier-grade NAT, multicast or unspecified; IPv4-mapped IPv6 judged as IPv4).
bool is_public_address(const char* ip_text);

// RFC 3986 unreserved bytes kept, every other byte as %XX (upper case).
std::string url_encode_component(std::string_view text);
// The first `limit` Unicode scalar values followed by U+2026 when the text is longer.
std::string truncate_with_ellipsis(std::string_view text, std::size_t limit);

}  // namespace integrations
