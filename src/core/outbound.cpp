/*
 * Supplies the checks and callbacks that clients of outside services use around libcurl. A URL
 * goes through url_target(), whose lower-case host can then be passed to the loopback tests.
 * During a transfer append_capped() collects the reply into a CappedBody, and afterwards the
 * status functions turn the numeric status into text for people.
 */
#include "core/outbound.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/text.hpp"

namespace core {

// Only the exact value "1" counts; unset, empty or "true" gives false. The environment is read
// anew on each call.
bool test_urls_allowed() {
  const char* value = std::getenv("QUORVANE_ALLOW_TEST_URLS");
  return value != nullptr && std::string_view(value) == "1";
}

// The comparison is case-sensitive, so "LOCALHOST" fails; hosts from url_target() are already
// lower case.
bool is_loopback_host(std::string_view host) { return host == "localhost" || is_loopback_literal(host); }

bool is_loopback_literal(std::string_view host) {
  // libcurl returns an IPv6 host in brackets, which inet_pton does not accept: "[::1]" becomes
  // "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string text(host);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  in_addr v4{};
  return inet_pton(AF_INET, text.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

void init_curl_once() {
  // Concurrent first callers wait here until the one running the set-up has finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<UrlTarget> url_target(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (!handle) return std::nullopt;
  const std::string text(url);
  // With no flags set libcurl guesses no scheme, so "example.com/x" is refused.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* scheme = nullptr;
  char* host = nullptr;
  std::optional<UrlTarget> target;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    target = UrlTarget{to_lower_ascii(scheme), to_lower_ascii(host)};
  }
  // libcurl allocated both strings, so they go back through curl_free, which accepts null for a
  // part that was not read.
  curl_free(scheme);
  curl_free(host);
  return target;
}

// Any return other than the byte count makes libcurl abort the transfer. With a limit of 10 and 8
// bytes held, a chunk of 2 is taken, while a chunk of 3 is refused whole and sets too_large, which
// tells the caller why the transfer failed.
std::size_t append_capped(char* data, std::size_t size, std::size_t count, void* body) {
  auto* capped = static_cast<CappedBody*>(body);
  const std::size_t bytes = size * count;
  if (capped->text.size() + bytes > capped->limit) {
    capped->too_large = true;
    return 0;
  }
  capped->text.append(data, bytes);
  return bytes;
}

std::string_view http_reason_phrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // The empty phrase is the signal on which both functions below choose their fallback.
    default: return "";
  }
}

std::string http_status_or_number(long status) {
  const auto phrase = http_reason_phrase(status);
  return phrase.empty() ? std::to_string(status) : fmt::format("{} {}", status, phrase);
}

std::string http_status_text(long status) {
  const auto phrase = http_reason_phrase(status);
  // Pads to three digits, so 42 reads "042 <unknown status code>".
  return fmt::format("{:03} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

}  // namespace core
