// Time-based one-time passwords (RFC 6238): HMAC-SHA-1, 6 digits, 30-second steps from the
// epoch, the current step and one on each side accepted. Secrets are base32 (RFC 4648, upper
// case, no padding) and are stored sealed under the master key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "core/result.hpp"

namespace auth {

inline constexpr std::int64_t kTotpStepSeconds = 30;
inline constexpr std::size_t kTotpKeyBytesMin = 16;

// RFC 4648 base32 without padding, upper case.
std::string base32_encode(std::span<const std::uint8_t> bytes);
// Strict: only the 32 upper-case alphabet characters; no padding, white space or lower case. A
// final partial group gives the whole bytes its bits hold; left-over bits are dropped.
std::optional<core::Bytes> base32_decode(std::string_view text);

// The 6-digit code of one counter (RFC 4226).
std::string hotp_code(std::span<const std::uint8_t> key, std::uint64_t counter);

// The accepted step the code matches (C - 1, C, C + 1 for the step C of `unix_seconds`), the first
// in that order; nullopt when none matches. The comparison takes the same time wherever the texts
// differ. Internal "Invalid TOTP secret" for a secret that is no strict base32, "TOTP error: ..."
// for a key under 16 bytes.
core::Result<std::optional<std::int64_t>> matching_totp_step(std::string_view secret, std::string_view code,
                                                             std::int64_t unix_seconds);

// otpauth://totp/<issuer>:<user>?secret=<secret>&issuer=<issuer>, issuer and user percent-encoded
// (unreserved characters kept, upper-case hex). A user name with ":" is refused (Internal).
core::Result<std::string> totp_provisioning_uri(std::string_view username, std::string_view secret);

// The QR symbol of the text as a PNG data URL: byte mode, the smallest version at level M, raised
// to Q or H where the data still fits that version; 8 pixels a module, a 4-module white margin,
// 8-bit greyscale.
core::Result<std::string> qr_png_data_url(std::string_view text);

}  // namespace auth
