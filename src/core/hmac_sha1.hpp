// HMAC-SHA-1, which one-time passwords (RFC 4226, 6238) are defined on; nothing else uses SHA-1.
// Defined in crypto.cpp beside the other OpenSSL calls.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace core {

std::array<std::uint8_t, 20> hmac_sha1(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

}  // namespace core
