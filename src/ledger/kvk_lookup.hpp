// The Dutch trade register (KvK) lookup: one GET on its search API by an eight-digit number,
// answered as a small summary that fills in a new relation.
//
// The register's address and API key are installation settings of company "default"
// (`kvk_api_url`, `kvk_api_key`); no company can point the lookup elsewhere. The key is a secret:
// it goes only over https (or to a loopback test register when QUORVANE_ALLOW_TEST_URLS=1) and
// never into a log line or a reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"
#include "storage/db.hpp"

namespace ledger {

inline constexpr std::string_view kKvkDefaultUrl = "https://api.kvk.nl/api/v1/zoeken";
// The register's error text is shown to the caller only as a cleaned excerpt of this length.
inline constexpr std::size_t kKvkExcerptCharsMax = 200;
// A larger reply is no search result; the lookup stops reading it.
inline constexpr std::size_t kKvkReplySizeMax = 1024 * 1024;

struct KvkClientOptions {
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds total_timeout{15'000};
};

// The eight ASCII digits of `nr` after trimming white space; nullopt when it is anything else.
std::optional<std::string> kvk_number(std::string_view nr);

// Whether the register may be called at `url`: https to any host, or any scheme to a loopback
// address when the environment allows test URLs; never plain http to another host.
bool is_allowed_register_url(std::string_view url, bool test_urls_allowed);

// The summary of the register's search reply: `kvk_nummer`, then when the first result has
// them `naam`, `rechtsvorm`, `straat`, `postcode`, `plaats`, `land` (its visiting address, else
// its first address). Never fails: members the reply lacks are left out.
core::Json parse_kvk_search_response(const core::Json& document, std::string_view number);

// What the caller may see of a register's error reply: at most kKvkExcerptCharsMax characters,
// control characters, invalid UTF-8 and the separators of an error key's parameters replaced by
// blanks, and `secret` (the API key) masked should the register echo it.
std::string kvk_error_excerpt(std::string_view body, std::string_view secret);

// Looks `nr` up: Validation "error.kvk.invalid_number", "error.kvk.api_key_missing",
// "error.kvk.url_not_allowed", or for a register status outside 2xx "error.kvk.api_key_invalid"
// (401, 403), "error.kvk.not_found" (404), "error.kvk.lookup_failed" (others), each with the
// parameters `status` and `body`; Storage "kvk lookup failed: …" or "kvk parse: …" when the
// call or its reply fails.
core::Result<core::Json> lookup_kvk(storage::Pool& pool, std::string_view nr, const KvkClientOptions& options = {});

}  // namespace ledger
