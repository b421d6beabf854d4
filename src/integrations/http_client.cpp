/*
 * Sends GET and POST requests to outside services through libcurl and turns each result into a
 * reply or an integration error. The URL is first judged as text; perform then sets up a fresh
 * curl handle and runs a single transfer, whose callbacks fill an Exchange. For a host that a user
 * gave, one more callback judges the address of the connected peer. The finished Attempt goes
 * through outcome, and get alone wraps these steps in a retry loop. Clients should come from the
 * builders here, which run the curl setup before handing a client out.
 */
#include "integrations/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <thread>

#include "core/outbound.hpp"
#include "core/text.hpp"

namespace integrations {

namespace {

using core::test_urls_allowed;
using core::is_loopback_host;

constexpr long kConnectTimeoutMs = 5'000;
// Counts repeats, not tries: with 2, a GET makes up to three attempts.
constexpr int kGetRetriesMax = 2;
constexpr std::chrono::milliseconds kFirstBackoff{500};
constexpr long kRetryAfterSecondsMax = 10;

// Lists the refused ranges and lets the rest through. The masks test a prefix inside the second
// byte: 172.20.x.x gives 20 & 0xF0 = 16 and is refused, while 172.32.x.x gives 32 and passes. The
// bound of 224 takes in multicast and everything above it.
bool is_public_ipv4(const std::array<unsigned char, 4>& a) {
  if (a[0] == 0 || a[0] == 10 || a[0] == 127 || a[0] >= 224) return false;
  if (a[0] == 100 && (a[1] & 0xC0) == 64) return false;  // 100.64.0.0/10, carrier-grade NAT
  if (a[0] == 169 && a[1] == 254) return false;           // link-local, cloud metadata
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;
  if (a[0] == 192 && a[1] == 168) return false;
  if (a[0] == 192 && a[1] == 0 && a[2] == 0) return false;
  if (a[0] == 198 && (a[1] & 0xFE) == 18) return false;  // benchmarking
  return true;
}

}  // namespace

bool is_public_address(const char* text) {
  std::array<unsigned char, 16> v6{};
  std::array<unsigned char, 4> v4{};
  if (inet_pton(AF_INET, text, v4.data()) == 1) return is_public_ipv4(v4);
  // Text that parses as neither family counts as non-public, so a peer address in an unexpected
  // form is refused.
  if (inet_pton(AF_INET6, text, v6.data()) != 1) return false;
  const bool mapped = std::all_of(v6.begin(), v6.begin() + 10, [](unsigned char b) { return b == 0; }) &&
                      v6[10] == 0xFF && v6[11] == 0xFF;
  if (mapped) return is_public_ipv4({v6[12], v6[13], v6[14], v6[15]});
  // The last byte is left out of the test, so the whole span from :: to ::ff is refused.
  if (std::all_of(v6.begin(), v6.end() - 1, [](unsigned char b) { return b == 0; })) return false;  // :: and ::1
  if ((v6[0] & 0xFE) == 0xFC) return false;                  // fc00::/7 unique local
  if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) return false;  // fe80::/10 link-local
  if (v6[0] == 0xFF) return false;                            // multicast
  return true;
}

namespace {

// State of one transfer, reached by the curl callbacks through raw pointers, so it must stay in
// place until curl_easy_perform returns. A retry starts with a new one, which keeps an old
// Retry-After out of the next wait.
struct Exchange {
  HttpReply reply;
  core::CappedBody body{kReplyBytesMax};
  // -1 means that no usable Retry-After was seen; 0 is a real value and asks for an immediate
  // retry.
  long retry_after_seconds = -1;
  bool peer_refused = false;
  bool loopback_allowed = false;
};

// curl hands over one header line at a time, without a terminating null. Names are compared in
// lower case because HTTP header names ignore case.
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* target) {
  auto* exchange = static_cast<Exchange*>(target);
  const std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  constexpr std::string_view kRetryAfter = "retry-after:";
  if (line.size() > kRetryAfter.size() && core::to_lower_ascii(line.substr(0, kRetryAfter.size())) == kRetryAfter) {
    // strtol needs a terminated string, hence the copy. The date form of Retry-After starts with a
    // letter, so no digits are read, end stays at the start and the value is ignored.
    const std::string value(core::trim(line.substr(kRetryAfter.size())));
    char* end = nullptr;
    const long seconds = std::strtol(value.c_str(), &end, 10);
    if (end != value.c_str() && seconds >= 0) exchange->retry_after_seconds = seconds;
  }
  constexpr std::string_view kLink = "link:";
  if (line.size() > kLink.size() && core::to_lower_ascii(line.substr(0, kLink.size())) == kLink) {
    exchange->reply.link = std::string(core::trim(line.substr(kLink.size())));
  }
  // Any other count would make curl abort the transfer.
  return bytes;
}

// Runs after the connection is made and before the request is sent.
int check_peer(void* target, char* primary_ip, char*, int, int) {
  auto* exchange = static_cast<Exchange*>(target);
  if (is_public_address(primary_ip)) return CURL_PREREQFUNC_OK;
  if (exchange->loopback_allowed && (std::string_view(primary_ip).starts_with("127.") || std::string_view(primary_ip) == "::1")) {
    return CURL_PREREQFUNC_OK;
  }
  exchange->peer_refused = true;
  return CURL_PREREQFUNC_ABORT;
}

struct Attempt {
  CURLcode code = CURLE_OK;
  Exchange exchange;
};

Attempt perform(std::string_view method, std::string_view url, const std::vector<std::string>& headers,
                std::string_view body, HostOrigin origin, std::chrono::milliseconds total_timeout,
                bool loopback_allowed) {
  Attempt attempt;
  attempt.exchange.loopback_allowed = loopback_allowed;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    attempt.code = CURLE_FAILED_INIT;
    return attempt;
  }
  curl_slist* list = nullptr;
  for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, &curl_slist_free_all);
  // curl needs terminated strings, which a string_view does not promise.
  const std::string url_text(url);
  const std::string agent(kUserAgent);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, loopback_allowed ? "https,http" : "https");
  // A redirect would lead to an address that check_outbound_url has not judged, so a 3xx comes
  // back as the reply.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for time-outs, which do not mix with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, core::append_capped);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &attempt.exchange.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &attempt.exchange);
  if (header_list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  // Keeps a proxy set in the environment from taking over calls to a loopback host.
  if (loopback_allowed) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (origin == HostOrigin::UserGiven) {
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, check_peer);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &attempt.exchange);
  }
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // curl does not copy these bytes, so the body must outlive the transfer. The explicit size
    // lets it hold null bytes and lack a terminator.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  attempt.code = curl_easy_perform(c);
  // The status stays 0 when no response arrived.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &attempt.exchange.reply.status);
  attempt.exchange.reply.body = std::move(attempt.exchange.body.text);
  return attempt;
}

// The order matters: a refused peer also leaves a curl error, and testing the code first would
// report it as a network failure. An HTTP error status is no failure here: a 404, or a 503 that
// outlasted the retries, comes back as a reply, so callers must check status. The reply is moved
// out, so an attempt serves only one call.
IResult<HttpReply> outcome(std::string_view method, Attempt& attempt) {
  if (attempt.exchange.peer_refused) {
    return ifail(IntegrationError::config(std::string(method) + " refused: host resolves to a non-public address"));
  }
  if (attempt.exchange.body.too_large) {
    return ifail(IntegrationError::provider(std::string(method) + " reply larger than " +
                                            std::to_string(kReplyBytesMax) + " bytes"));
  }
  // curl_easy_strerror names the kind of failure only; the error buffer would name the host.
  if (attempt.code != CURLE_OK) {
    return ifail(IntegrationError::network(std::string(method) + " failed: " + curl_easy_strerror(attempt.code)));
  }
  return std::move(attempt.exchange.reply);
}

// Among curl errors only a failed connect qualifies; a time-out is final.
bool worth_retrying(const Attempt& attempt) {
  if (attempt.code == CURLE_COULDNT_CONNECT) return true;
  if (attempt.code != CURLE_OK) return false;
  const long status = attempt.exchange.reply.status;
  return status == 429 || (status >= 500 && status <= 599);
}

// Has three results: an error for a URL the policy refuses, true for a permitted loopback host,
// false for an ordinary https address.
IResult<bool> loopback_permitted(std::string_view url) {
  TRY(check_outbound_url(url));
  auto parts = core::url_target(url);
  return parts && is_loopback_host(parts->host) && test_urls_allowed();
}

}  // namespace

// Judges the scheme and host text only; the address a name resolves to is left to check_peer.
IResult<void> check_outbound_url(std::string_view url) {
  auto parts = core::url_target(url);
  if (!parts) return ifail(IntegrationError::config("outbound address unreadable"));
  if (parts->scheme == "https") {
    if (is_loopback_host(parts->host) && !test_urls_allowed()) {
      return ifail(IntegrationError::config("outbound address is a loopback host"));
    }
    return {};
  }
  if (parts->scheme == "http" && is_loopback_host(parts->host) && test_urls_allowed()) return {};
  return ifail(IntegrationError::config("outbound address must use https"));
}

// The switch is tested before the address is parsed, so with it off any text value fails with the
// message about the switch.
IResult<void> check_mock_base_url(const core::Json& config) {
  const core::Json* value = config.find("mock_base_url");
  if (value == nullptr || value->is_null()) return {};
  const std::string* text = value->as_string();
  if (text == nullptr) return ifail(IntegrationError::config("mock_base_url is no text"));
  if (!test_urls_allowed()) return ifail(IntegrationError::config("mock_base_url needs QUORVANE_ALLOW_TEST_URLS=1"));
  auto parts = core::url_target(*text);
  if (!parts || !is_loopback_host(parts->host) || (parts->scheme != "http" && parts->scheme != "https")) {
    return ifail(IntegrationError::config("mock_base_url must be a loopback address"));
  }
  return {};
}

IResult<ProviderHttpClient> build_http_client(std::chrono::milliseconds total_timeout) {
  core::init_curl_once();
  return ProviderHttpClient(total_timeout);
}
IResult<ProviderHttpClient> build_payments_http_client() { return build_http_client(std::chrono::seconds(15)); }
IResult<ProviderHttpClient> build_psd2_http_client() { return build_http_client(std::chrono::seconds(15)); }
IResult<ProviderHttpClient> build_pipedrive_http_client() { return build_http_client(std::chrono::seconds(15)); }
IResult<ProviderHttpClient> build_hubspot_http_client() { return build_http_client(std::chrono::seconds(15)); }
IResult<ProviderHttpClient> build_rest_http_client() { return build_http_client(std::chrono::seconds(20)); }

// The time-out covers one attempt, not the whole call: with 15 s, three attempts and two waits of
// 10 s can hold the calling thread for about 65 s.
IResult<HttpReply> ProviderHttpClient::get(std::string_view url, const std::vector<std::string>& headers,
                                           HostOrigin origin) const {
  const bool loopback = TRY(loopback_permitted(url));
  std::chrono::milliseconds backoff = kFirstBackoff;
  for (int attempt_number = 0;; ++attempt_number) {
    Attempt attempt = perform("GET", url, headers, {}, origin, total_timeout_, loopback);
    if (attempt_number >= kGetRetriesMax || attempt.exchange.peer_refused || !worth_retrying(attempt)) {
      return outcome("GET", attempt);
    }
    std::chrono::milliseconds wait = backoff;
    if (attempt.exchange.retry_after_seconds >= 0) {
      // A Retry-After of 3 waits 3 s in place of the backoff, and 60 is cut to 10.
      wait = std::chrono::seconds(std::min(attempt.exchange.retry_after_seconds, kRetryAfterSecondsMax));
    }
    std::this_thread::sleep_for(wait);
    // Doubles even when Retry-After set the wait, so a second retry without that header waits 1 s.
    backoff *= 2;
  }
}

IResult<HttpReply> ProviderHttpClient::post(std::string_view url, const std::vector<std::string>& headers,
                                            std::string_view body, HostOrigin origin) const {
  const bool loopback = TRY(loopback_permitted(url));
  Attempt attempt = perform("POST", url, headers, body, origin, total_timeout_, loopback);
  return outcome("POST", attempt);
}

std::string url_encode_component(std::string_view text) { return core::percent_encode(text); }

// Counts characters by their first bytes, so a cut never splits a UTF-8 sequence. For "héllo" and
// limit 2, the third character starts at byte 3, and the result is the first three bytes, "hé",
// plus the ellipsis. Text of exactly `limit` characters comes back unchanged.
std::string truncate_with_ellipsis(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A byte that does not continue a character starts one.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == limit) return std::string(text.substr(0, i)) + "\u2026";
    ++count;
  }
  return std::string(text);
}

}  // namespace integrations
