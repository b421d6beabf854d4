// Hashes, random bytes, encodings and the password hash. OpenSSL and libargon2 stay inside
// crypto.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace core {

using Bytes = std::vector<std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// ---- random ---------------------------------------------------------------------------------

// Bytes from the operating system's cryptographic random source (OpenSSL's RAND_bytes); there is
// no fallback generator, so a failing source is an Internal error.
Result<void> fill_random(std::span<std::uint8_t> out);
// At most kRandomBytesMax bytes per call.
inline constexpr std::size_t kRandomBytesMax = 1 << 20;
Result<Bytes> random_bytes(std::size_t count);

// ---- digests --------------------------------------------------------------------------------
// These cannot fail short of the process running out of memory, which ends the process as any
// other allocation failure does; so they return plain values.

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);
std::string sha256_hex(std::string_view data);  // 64 lower-case hexadecimal digits
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// Compares in time that depends only on the lengths, not on where the texts differ.
bool constant_time_equals(std::string_view a, std::string_view b);
bool constant_time_equals(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// ---- encodings ------------------------------------------------------------------------------

std::string hex_encode(std::span<const std::uint8_t> data);  // lower case
std::string hex_encode(std::string_view data);
// Either case; nullopt for an odd length or a character that is not a hexadecimal digit.
std::optional<Bytes> hex_decode(std::string_view text);

// Standard alphabet (+ /) with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> data);
std::string base64_encode(std::string_view data);
// Strict: padding required, no white space, unused trailing bits must be zero.
std::optional<Bytes> base64_decode(std::string_view text);

// URL-safe alphabet (- _) without padding (tokens, PKCE, JWT parts).
std::string base64url_encode(std::span<const std::uint8_t> data);
std::string base64url_encode(std::string_view data);
// Strict: no padding, no white space, unused trailing bits must be zero.
std::optional<Bytes> base64url_decode(std::string_view text);

std::string bytes_to_string(std::span<const std::uint8_t> data);

// ---- passwords ------------------------------------------------------------------------------

// The PHC string of Argon2id (v=19, m=19456 KiB, t=2, p=1) over the password bytes as given,
// with a fresh 16-byte salt and a 32-byte output: "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>",
// 97 characters. Internal "Password hashing failed: {}" when hashing fails.
Result<std::string> hash_password(std::string_view password);

// Checks a password against a stored PHC string with the variant, version, costs and salt
// recorded in it. Internal "Invalid password hash: {}" when the text is not a PHC string; any
// other failure to reproduce the stored hash (a wrong password, an unknown variant, costs beyond
// what this server will spend) answers false.
Result<bool> verify_password(std::string_view password, std::string_view stored);

}  // namespace core
