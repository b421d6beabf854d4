/*
 * Looks up a company by its KvK number at the configured register and turns the answer into a
 * small flat JSON object. lookup_kvk leads: it checks number, key and address before anything is
 * sent, then http_get makes one bounded request. A 2xx reply is parsed and reduced by
 * parse_kvk_search_response. Any other status becomes a validation error with a short excerpt of
 * the body, from which the key has been removed.
 */
#include "ledger/kvk_lookup.hpp"

#include <curl/curl.h>


#include <fmt/format.h>

#include "core/log.hpp"
#include "core/outbound.hpp"
#include "core/text.hpp"
#include "storage/settings.hpp"

namespace ledger {

namespace {

using core::test_urls_allowed;

using core::DomainError;
using core::Json;
using core::Result;

// A loopback host is refused without test_urls even over https; with it, plain http is accepted
// there too. Any other host needs https whatever the flag says.
bool is_allowed(const core::UrlTarget& parts, bool test_urls) {
  if (core::is_loopback_literal(parts.host)) return test_urls && (parts.scheme == "http" || parts.scheme == "https");
  return parts.scheme == "https";
}

// A header line cannot carry control characters; a key holding one would smuggle in headers.
bool is_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Lets a base address stored with or without a final slash give the same request URL.
std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

struct Reply {
  long status = 0;
  std::string body;
};

// Frees the handle and the header list on every return path of http_get. libcurl does not copy the
// list it is given, so the list has to live until the transfer is over.
struct CurlHandle {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  ~CurlHandle() {
    if (headers) curl_slist_free_all(headers);
    if (curl) curl_easy_cleanup(curl);
  }
};

DomainError lookup_failed(std::string_view cause) {
  return DomainError::storage(fmt::format("kvk lookup failed: {}", cause));
}

Result<Reply> http_get(const std::string& url, std::string_view api_key, bool loopback,
                       const KvkClientOptions& options) {
  core::init_curl_once();
  CurlHandle handle;
  if (!handle.curl) return core::fail(lookup_failed("the HTTP client could not be set up"));
  CURL* curl = handle.curl;

  const std::string key_header = fmt::format("apikey: {}", api_key);
  handle.headers = curl_slist_append(handle.headers, key_header.c_str());
  // libcurl adds "Accept: */*" of its own; the register gets only the key.
  handle.headers = curl_slist_append(handle.headers, "Accept:");
  if (!handle.headers) return core::fail(lookup_failed("the request headers could not be set up"));

  Reply reply;
  core::CappedBody body(kKvkReplySizeMax);
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  // A redirect could lead to an address that is_allowed never saw, with the key in the headers. It
  // is therefore returned as a plain 3xx status, which lookup_kvk reports as a failed lookup.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which does not go together with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, handle.headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, core::append_capped);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
  // A proxy from the environment must not see the key meant for a register on this machine.
  if (loopback) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");

  const CURLcode code = curl_easy_perform(curl);
  // Tested before the curl code, so an oversized reply is reported as such and not as a general
  // transfer error.
  if (body.too_large) {
    return core::fail(lookup_failed(fmt::format("the reply is larger than {} bytes", kKvkReplySizeMax)));
  }
  if (code != CURLE_OK) {
    // The buffer holds the more precise message, but libcurl may leave it empty; the generic text
    // for the code then stands in.
    return core::fail(lookup_failed(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code)));
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.body = std::move(body.text);
  return reply;
}

std::string_view error_key(long status) {
  if (status == 401 || status == 403) return "error.kvk.api_key_invalid";
  if (status == 404) return "error.kvk.not_found";
  return "error.kvk.lookup_failed";
}

// Takes the first entry of the top-level "resultaten", or else of the one under "_embedded". An
// empty list or a value that is no array counts as missing, so the second place is still tried.
// The pointer leads into `document` and is valid only as long as that is.
const Json* first_result(const Json& document) {
  for (const Json* results : {document.find("resultaten"), document["_embedded"].find("resultaten")}) {
    if (results != nullptr && results->is_array() && results->size() > 0) return &(*results)[0];
  }
  return nullptr;
}

// Prefers the first address of type "bezoekadres" and otherwise takes the first in the list,
// whatever its type. Null when there is no address at all.
const Json* chosen_address(const Json& result) {
  const Json* addresses = result.find("adressen");
  if (addresses == nullptr || !addresses->is_array() || addresses->size() == 0) return nullptr;
  for (const Json& address : *addresses->as_array()) {
    const std::string* type = address["type"].as_string();
    if (type != nullptr && *type == "bezoekadres") return &address;
  }
  return &(*addresses)[0];
}

// A house number is a string as it is, or an integer in the signed 64-bit range.
std::string house_number(const Json& value) {
  if (const std::string* text = value.as_string()) return *text;
  if (value.is_integer()) {
    if (auto number = value.as_int64()) return std::to_string(*number);
  }
  return {};
}

// Sets nothing when the source is missing or no string, so the reply lacks that member instead of
// holding null.
void copy_string(Json& reply, const Json& from, std::string_view source, std::string_view target) {
  if (const std::string* text = from[source].as_string()) reply.set(target, *text);
}

}  // namespace

// Accepts exactly eight ASCII digits after trimming: " 12345678 " gives "12345678", while "1234
// 5678" is refused. Because only digits pass, lookup_kvk can put the result into the URL without
// escaping.
std::optional<std::string> kvk_number(std::string_view nr) {
  const std::string_view trimmed = core::trim_unicode(nr);
  if (trimmed.size() != 8) return std::nullopt;
  for (char c : trimmed) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::string(trimmed);
}

bool is_allowed_register_url(std::string_view url, bool test_urls) {
  auto parts = core::url_target(url);
  return parts && is_allowed(*parts, test_urls);
}

// Without a result the reply holds just "kvk_nummer", and that is no error. The number is the one
// asked for, not one read from the register's document.
Json parse_kvk_search_response(const Json& document, std::string_view number) {
  Json reply = Json::object({{"kvk_nummer", number}});
  const Json* result = first_result(document);
  if (result == nullptr) return reply;

  // The trade name wins; "naam" is consulted only when "handelsnaam" is missing or no string.
  if (const std::string* name = (*result)["handelsnaam"].as_string()) {
    reply.set("naam", *name);
  } else {
    copy_string(reply, *result, "naam", "naam");
  }
  copy_string(reply, *result, "rechtsvorm", "rechtsvorm");

  const Json* address = chosen_address(*result);
  if (address == nullptr) return reply;
  // A house number counts only together with a street: "Dorpsstraat" and 12 give "Dorpsstraat 12",
  // a street alone stays as it is, and a number alone is left out.
  if (const std::string* street = (*address)["straatnaam"].as_string()) {
    const std::string number_text = house_number((*address)["huisnummer"]);
    reply.set("straat", number_text.empty() ? *street : fmt::format("{} {}", *street, number_text));
  }
  copy_string(reply, *address, "postcode", "postcode");
  copy_string(reply, *address, "plaats", "plaats");
  copy_string(reply, *address, "land", "land");
  return reply;
}

std::string kvk_error_excerpt(std::string_view body, std::string_view secret) {
  std::string text(body.substr(0, kKvkReplySizeMax));
  // Done before blanks are folded, since folding could alter a key containing "&" and it would no
  // longer be found. The search resumes behind the three stars, so a key that itself consists of
  // stars cannot keep the loop running.
  if (!secret.empty()) {
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  std::string excerpt;
  std::size_t chars = 0;
  bool blank_pending = false;
  // Each run of blanks becomes one space, written only once a visible character follows, so none
  // leads the excerpt: "\n a&&b" gives "a b". The limit counts code points, not bytes, and an
  // undecodable byte is stepped over singly as a blank.
  for (std::size_t pos = 0; pos < text.size() && chars < kKvkExcerptCharsMax;) {
    auto decoded = core::decode_utf8(text, pos);
    const char32_t c = decoded ? decoded->code_point : U' ';
    pos += decoded ? decoded->length : 1;
    // Blanks for what could break a log line, a client's display or the parameter form "a=1&b=2".
    const bool blank = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == U'&' || c == U'|' ||
                       core::is_unicode_whitespace(c) || (!decoded);
    if (blank) {
      blank_pending = !excerpt.empty();
      continue;
    }
    if (blank_pending) {
      excerpt.push_back(' ');
      ++chars;
      blank_pending = false;
      if (chars == kKvkExcerptCharsMax) break;
    }
    core::append_utf8(excerpt, c);
    ++chars;
  }
  return excerpt;
}

Result<Json> lookup_kvk(storage::Pool& pool, std::string_view nr, const KvkClientOptions& options) {
  // The cheapest check comes first: a malformed number is refused before any setting is read.
  const auto number = kvk_number(nr);
  if (!number) return core::fail(DomainError::validation("error.kvk.invalid_number"));

  // Company "default" only: the register's address and key are the installation's, not a company's.
  const std::string api_key = storage::get_setting(pool, "default", "kvk_api_key", "");
  if (api_key.empty()) return core::fail(DomainError::validation("error.kvk.api_key_missing"));
  const std::string base_url = storage::get_setting(pool, "default", "kvk_api_url", kKvkDefaultUrl);
  const auto parts = core::url_target(base_url);
  // Checked on every lookup, not just when the setting is saved, and before the key is put into a
  // request.
  if (!parts || !is_allowed(*parts, test_urls_allowed())) {
    core::log::warn("KvK lookup refused: kvk_api_url must be an https address (a loopback address only with "
                    "QUORVANE_ALLOW_TEST_URLS=1)");
    return core::fail(DomainError::validation("error.kvk.url_not_allowed"));
  }
  if (!is_header_value(api_key)) {
    return core::fail(lookup_failed("the stored API key holds characters a request header cannot carry"));
  }

  const std::string url = fmt::format("{}?kvkNummer={}", without_trailing_slashes(base_url), *number);
  // The loopback flag comes from the same parsed address that was just allowed, and makes http_get
  // bypass proxies.
  const Reply reply = TRY(http_get(url, api_key, core::is_loopback_literal(parts->host), options));

  // A 2xx reply that is not valid JSON is a storage error, unlike a refusal by the register below.
  if (reply.status >= 200 && reply.status <= 299) {
    auto document = Json::parse(reply.body, kKvkReplySizeMax);
    if (!document) return core::fail(DomainError::storage(fmt::format("kvk parse: {}", document.error())));
    return parse_kvk_search_response(*document, *number);
  }
  const std::string excerpt = kvk_error_excerpt(reply.body, api_key);
  core::log::warn("KvK lookup: the register answered status {}: {}", reply.status, excerpt);
  // A 404 with the body "unknown" gives "error.kvk.not_found|status=404&body=unknown". The excerpt
  // contains neither "|" nor "&", so the message can be split at those characters.
  return core::fail(
      DomainError::validation(fmt::format("{}|status={}&body={}", error_key(reply.status), reply.status, excerpt)));
}

}  // namespace ledger
