// The release-manifest fetch of the update check: https only (a loopback test server over http
// only when QUORVANE_ALLOW_TEST_URLS=1), redirects only to https, a 5-second time-out and a
// 64 KiB cap on the manifest.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace admin {

using VersionTriple = std::array<std::uint32_t, 3>;

// Leading blanks and lower-case "v"s dropped; the first three runs between non-digits, each 0
// when empty, missing or beyond u32. "1.2.3-beta" is (1, 2, 3).
VersionTriple parse_version(std::string_view text);

// The manifest's body, or the failure's reason: "fetch: ...", "HTTP <code> <reason>".
std::expected<std::string, std::string> fetch_manifest(const std::string& url);

}  // namespace admin
