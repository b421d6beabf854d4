#include "integrations/crypto.hpp"

#include "core/crypto.hpp"

namespace integrations {

namespace {
constexpr std::string_view kOpenFailed = "decrypt failed (wrong master-key or corrupt blob)";
}

IResult<std::vector<std::uint8_t>> encrypt_secret(const core::SealKey& key, std::string_view plaintext) {
  std::array<std::uint8_t, core::kGcmNonceBytes> nonce{};
  if (auto filled = core::fill_random(nonce); !filled) return ifail(IntegrationError::crypto("encrypt: " + filled.error().display()));
  const std::span<const std::uint8_t> clear(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size());
  auto sealed = core::aes256_gcm_encrypt(key, nonce, clear, {});
  if (!sealed) return ifail(IntegrationError::crypto("encrypt: " + sealed.error().display()));
  std::vector<std::uint8_t> blob;
  blob.reserve(nonce.size() + sealed->size());
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed->begin(), sealed->end());
  return blob;
}

IResult<std::string> decrypt_secret(const core::SealKey& key, std::span<const std::uint8_t> blob) {
  if (blob.size() < core::kGcmNonceBytes + core::kGcmTagBytes) return ifail(IntegrationError::crypto("ciphertext too short"));
  auto clear = core::aes256_gcm_decrypt(key, blob.first<core::kGcmNonceBytes>(), blob.subspan(core::kGcmNonceBytes), {});
  if (!clear) return ifail(IntegrationError::crypto(std::string(kOpenFailed)));
  std::string text(clear->begin(), clear->end());
  core::wipe(*clear);
  return text;
}

IResult<core::SealKey> master_key_of(const storage::Pool& pool) {
  if (!pool.seal_key()) return ifail(IntegrationError::crypto("master-key not loaded"));
  return *pool.seal_key();
}

}  // namespace integrations
