// Random identifiers: UUID version 4 from the operating system's cryptographic random source.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace core {

// "9b2f0c8e-3d4a-4f6b-8c1d-2e3f4a5b6c7d": 36 lower-case characters. Fails (Internal) only when
// the random source fails; there is no fallback generator.
Result<std::string> new_uuid_v4();
// The same 32 hexadecimal digits without hyphens, for ids such as "grp_" + digits.
Result<std::string> new_uuid_v4_simple();

// Sets the version (4) and variant (RFC 4122) bits of 16 random bytes and writes the hyphenated
// lower-case text.
std::string uuid_v4_from_bytes(std::array<std::uint8_t, 16> bytes);

// True for the canonical 8-4-4-4-12 form of hexadecimal digits (either case), any version.
bool is_uuid(std::string_view text);

}  // namespace core
