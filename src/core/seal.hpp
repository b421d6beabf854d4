// Authenticated encryption of stored secrets (mail passwords, TOTP secrets, outside-service
// tokens, OAuth client secrets) under the installation's master key. OpenSSL stays in seal.cpp.
//
// A sealed value is text: the mark "sealed:v1:" followed by the standard Base64 of
// nonce (12 bytes) ‖ AES-256-GCM ciphertext ‖ tag (16 bytes). The caller names what the value is
// (a setting's key, "user:<id>:totp") as associated data, so a sealed value copied into another
// row does not open there. Text without the mark is a value stored before sealing existed and
// reads as it stands.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace core {

using SealKey = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kSealedMark = "sealed:v1:";
inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;

// True when the text carries the mark (whether or not it would open).
bool is_sealed(std::string_view stored);

// A fresh nonce for every call, so sealing one value twice gives two different texts.
Result<std::string> seal(const SealKey& key, std::string_view plaintext, std::string_view associated_data);

// The clear value of a sealed text; text without the mark comes back unchanged. A marked text that
// does not open (another key, other associated data, altered bytes) is Internal
// "decrypt failed (wrong master-key or corrupt blob)"; the error never holds any of the bytes.
Result<std::string> open_sealed(const SealKey& key, std::string_view stored, std::string_view associated_data);

// The raw AES-256-GCM operations beneath, for formats of their own (encrypted backups, credential
// blobs). `encrypt` returns ciphertext ‖ tag; `decrypt` takes the same and fails when the tag does
// not verify. Internal errors carry OpenSSL's reason, never key or data bytes.
Result<std::vector<std::uint8_t>> aes256_gcm_encrypt(std::span<const std::uint8_t, 32> key,
                                                     std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                                                     std::span<const std::uint8_t> plaintext,
                                                     std::span<const std::uint8_t> associated_data);
Result<std::vector<std::uint8_t>> aes256_gcm_decrypt(std::span<const std::uint8_t, 32> key,
                                                     std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                                                     std::span<const std::uint8_t> ciphertext_and_tag,
                                                     std::span<const std::uint8_t> associated_data);

// Overwrites the bytes in a way the optimiser keeps (OPENSSL_cleanse), for keys and clear secrets
// that are no longer needed.
void wipe(std::span<std::uint8_t> bytes);
void wipe(std::string& text);

}  // namespace core
