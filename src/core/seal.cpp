/*
 * Seals short secrets as marked text and opens them again, on top of two raw AES-256-GCM routines
 * that drive OpenSSL's EVP interface. Sealing draws a random nonce, encrypts, puts the nonce in
 * front of ciphertext and tag, and encodes the whole as Base64 behind the mark; opening walks the
 * same path backwards. Failures travel as DomainError values through Result. The associated data
 * is not stored with the value, so a caller has to pass the same bytes to open it as were used to
 * seal it.
 */
#include "core/seal.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>

#include "core/crypto.hpp"

namespace core {

namespace {

constexpr std::string_view kOpenFailed = "decrypt failed (wrong master-key or corrupt blob)";

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Takes the oldest queued error and drops the rest: OpenSSL's queue belongs to the thread, and
// leftovers would be reported as the reason of a later, unrelated failure.
std::string openssl_reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  return buffer;
}

// Frees the handle on every return path. A failed allocation needs no special case here, since
// EVP_CIPHER_CTX_free accepts null.
struct CipherContext {
  EVP_CIPHER_CTX* handle = EVP_CIPHER_CTX_new();
  ~CipherContext() { EVP_CIPHER_CTX_free(handle); }
};

// EVP takes lengths as int, so a larger size would change its value in the casts below.
bool fits_int(std::size_t size) { return size <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

Result<std::vector<std::uint8_t>> aes256_gcm_encrypt(std::span<const std::uint8_t, 32> key,
                                                     std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                                                     std::span<const std::uint8_t> plaintext,
                                                     std::span<const std::uint8_t> associated_data) {
  if (!fits_int(plaintext.size()) || !fits_int(associated_data.size())) {
    return fail(DomainError::internal("encrypt: input too large"));
  }
  CipherContext context;
  if (context.handle == nullptr) return fail(DomainError::internal("encrypt: " + openssl_reason()));
  // GCM does not pad, so the ciphertext is as long as the plaintext: 5 bytes of input need 5 + 16
  // = 21 bytes here.
  std::vector<std::uint8_t> out(plaintext.size() + kGcmTagBytes);
  int length = 0;
  int total = 0;
  // The order is fixed by EVP: cipher, nonce length, then key and nonce, associated data (null
  // output) before plaintext, and the tag only after the final call. The first failing step stops
  // the chain.
  const bool ok =
      EVP_EncryptInit_ex(context.handle, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.handle, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
      EVP_EncryptInit_ex(context.handle, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      (associated_data.empty() ||
       EVP_EncryptUpdate(context.handle, nullptr, &length, associated_data.data(),
                         static_cast<int>(associated_data.size())) == 1) &&
      EVP_EncryptUpdate(context.handle, out.data(), &length, plaintext.data(), static_cast<int>(plaintext.size())) == 1 &&
      (total = length, EVP_EncryptFinal_ex(context.handle, out.data() + total, &length) == 1) &&
      EVP_CIPHER_CTX_ctrl(context.handle, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagBytes),
                          out.data() + total + length) == 1;
  if (!ok) return fail(DomainError::internal("encrypt: " + openssl_reason()));
  return out;
}

Result<std::vector<std::uint8_t>> aes256_gcm_decrypt(std::span<const std::uint8_t, 32> key,
                                                     std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                                                     std::span<const std::uint8_t> ciphertext_and_tag,
                                                     std::span<const std::uint8_t> associated_data) {
  // Also keeps the subtraction for `body` from wrapping. Exactly 16 bytes is valid input: a tag
  // over an empty plaintext.
  if (ciphertext_and_tag.size() < kGcmTagBytes) return fail(DomainError::internal("ciphertext too short"));
  if (!fits_int(ciphertext_and_tag.size()) || !fits_int(associated_data.size())) {
    return fail(DomainError::internal("decrypt: input too large"));
  }
  const std::size_t body = ciphertext_and_tag.size() - kGcmTagBytes;
  CipherContext context;
  if (context.handle == nullptr) return fail(DomainError::internal("decrypt: " + openssl_reason()));
  std::vector<std::uint8_t> out(body);
  std::array<std::uint8_t, kGcmTagBytes> tag{};
  // EVP_CIPHER_CTX_ctrl takes a non-const pointer, so the tag is passed from a copy.
  std::copy_n(ciphertext_and_tag.data() + body, kGcmTagBytes, tag.begin());
  int length = 0;
  // Same order as in encryption, except that the expected tag goes in before the final call, which
  // compares it.
  const bool ok =
      EVP_DecryptInit_ex(context.handle, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.handle, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
      EVP_DecryptInit_ex(context.handle, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      (associated_data.empty() ||
       EVP_DecryptUpdate(context.handle, nullptr, &length, associated_data.data(),
                         static_cast<int>(associated_data.size())) == 1) &&
      EVP_DecryptUpdate(context.handle, out.data(), &length, ciphertext_and_tag.data(), static_cast<int>(body)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.handle, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagBytes), tag.data()) == 1;
  if (!ok) {
    // The buffer may already hold decrypted bytes that no tag has confirmed.
    wipe(out);
    return fail(DomainError::internal("decrypt: " + openssl_reason()));
  }
  // The tag is checked here; nothing decrypted leaves this function unless it verifies.
  int final_length = 0;
  if (EVP_DecryptFinal_ex(context.handle, out.data() + length, &final_length) != 1) {
    // This message is fixed and reads nothing from OpenSSL, so the queue has to be emptied by
    // hand.
    ERR_clear_error();
    wipe(out);
    return fail(DomainError::internal(std::string(kOpenFailed)));
  }
  return out;
}

bool is_sealed(std::string_view stored) { return stored.starts_with(kSealedMark); }

Result<std::string> seal(const SealKey& key, std::string_view plaintext, std::string_view associated_data) {
  std::array<std::uint8_t, kGcmNonceBytes> nonce{};
  TRY(fill_random(nonce));
  auto sealed = TRY(aes256_gcm_encrypt(key, nonce, as_bytes(plaintext), as_bytes(associated_data)));
  std::vector<std::uint8_t> blob;
  // A 5-byte plaintext gives 12 + 5 + 16 = 33 bytes, which become 44 Base64 characters after the
  // mark.
  blob.reserve(nonce.size() + sealed.size());
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  return std::string(kSealedMark) + base64_encode(blob);
}

Result<std::string> open_sealed(const SealKey& key, std::string_view stored, std::string_view associated_data) {
  // Unmarked text returns before the key is used, so success alone does not show that the key was
  // right.
  if (!is_sealed(stored)) return std::string(stored);
  auto blob = base64_decode(stored.substr(kSealedMark.size()));
  // Makes first<kGcmNonceBytes>() below valid and leaves at least a whole tag after the nonce.
  if (!blob || blob->size() < kGcmNonceBytes + kGcmTagBytes) return fail(DomainError::internal(std::string(kOpenFailed)));
  std::span<const std::uint8_t> bytes(*blob);
  auto clear = aes256_gcm_decrypt(key, bytes.first<kGcmNonceBytes>(), bytes.subspan(kGcmNonceBytes),
                                  as_bytes(associated_data));
  // Replaces the inner error, so that bad Base64, a short blob and a failed tag all read alike.
  if (!clear) return fail(DomainError::internal(std::string(kOpenFailed)));
  std::string text(clear->begin(), clear->end());
  // The text was copied into the string, so this second copy is erased; the returned one is the
  // caller's to wipe.
  wipe(*clear);
  return text;
}

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void wipe(std::string& text) {
  // Must come before clear(), which resets the length but does not erase the characters.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace core
