// The credential blob of an integration: nonce (12 bytes) ‖ AES-256-GCM ciphertext ‖ tag (16 bytes),
// no associated data, under the installation's master key (the key file beside the database,
// core/seal.hpp's primitives). The plaintext is the credentials as compact JSON text.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/seal.hpp"
#include "integrations/error.hpp"
#include "storage/db.hpp"

namespace integrations {

IResult<std::vector<std::uint8_t>> encrypt_secret(const core::SealKey& key, std::string_view plaintext);
// Crypto "ciphertext too short" for 27 bytes or fewer; "decrypt failed (wrong master-key or
// corrupt blob)" when the tag does not verify.
IResult<std::string> decrypt_secret(const core::SealKey& key, std::span<const std::uint8_t> blob);

// The pool's master key; Crypto when the start-up loaded none.
IResult<core::SealKey> master_key_of(const storage::Pool& pool);

}  // namespace integrations
