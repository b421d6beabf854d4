/*
 * Reads a version text as three numbers and downloads the release manifest with libcurl. The
 * address is checked before a transfer starts, and the scheme that check allowed is the only one
 * curl may use for the first request. The body is collected under a byte cap, and a failed
 * download comes back as a reason text.
 */
#include "admin/update_check.hpp"

#include <curl/curl.h>

#include <optional>

#include <fmt/format.h>

#include "core/outbound.hpp"
#include "core/text.hpp"

namespace admin {

namespace {

using core::test_urls_allowed;

constexpr std::size_t kManifestBytesMax = 64 * 1024;
constexpr long kTimeoutMs = 5'000;

// "https", or "http" for a loopback test server when allowed; nullopt for anything else.
std::optional<std::string> allowed_scheme(const std::string& url) {
  const auto target = core::url_target(url);
  if (!target) return std::nullopt;
  if (target->scheme == "https") return "https";
  if (target->scheme == "http" && test_urls_allowed() && core::is_loopback_literal(target->host)) return "http";
  return std::nullopt;
}

}  // namespace

VersionTriple parse_version(std::string_view text) {
  text = core::trim_unicode(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  VersionTriple triple{0, 0, 0};
  std::size_t piece = 0;
  std::uint64_t value = 0;
  bool overflow = false;
  auto finish_piece = [&] {
    if (piece < 3) triple[piece] = overflow ? 0 : static_cast<std::uint32_t>(value);
    ++piece;
    value = 0;
    overflow = false;
  };
  for (char c : text) {
    if (piece >= 3) break;
    if (c >= '0' && c <= '9') {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      // Pinned just above the u32 limit, so more digits keep it there and cannot wrap the 64-bit
      // value; the whole piece then counts as 0.
      if (value > 0xFFFFFFFFull) {
        overflow = true;
        value = 0xFFFFFFFFull + 1;
      }
    } else {
      finish_piece();
    }
  }
  // The last number has no separator after it and is closed here: "1.2" gives (1, 2, 0).
  if (piece < 3) finish_piece();
  return triple;
}

std::expected<std::string, std::string> fetch_manifest(const std::string& url) {
  core::init_curl_once();
  const auto scheme = allowed_scheme(url);
  if (!scheme) return std::unexpected(std::string("fetch: only https addresses are allowed"));
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(std::string("client build: curl_easy_init failed"));
  core::CappedBody body(kManifestBytesMax);
  const std::string agent = fmt::format("Quorvane/{}", QUORVANE_VERSION);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, scheme->c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 3L);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, core::append_capped);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // The HTTP status is tested first and the cap before curl's own code, so the reason names the
  // cause: a large 404 page is reported as HTTP 404, not as too large or as a broken transfer.
  if (status != 0 && (status < 200 || status > 299)) {
    return std::unexpected("HTTP " + core::http_status_text(status));
  }
  if (body.too_large) return std::unexpected(fmt::format("fetch: the manifest is larger than {} bytes", kManifestBytesMax));
  if (rc != CURLE_OK) return std::unexpected(fmt::format("fetch: {}", curl_easy_strerror(rc)));
  return body.text;
}

}  // namespace admin
