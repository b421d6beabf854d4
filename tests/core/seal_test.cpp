/*
 * Seals short secrets under a key and a context text and opens them again, checking that a changed
 * key, context or text is refused. Text without the seal marker takes a separate path and comes
 * back unchanged. The last test runs the underlying AES-256-GCM functions directly against a
 * published vector, so a fault in the cipher can be told from one in the sealed format.
 */
#include "core/seal.hpp"

#include <gtest/gtest.h>

#include "core/crypto.hpp"

namespace {

// Repeats one byte through the whole key, so keys made from different fills are sure to differ.
core::SealKey key_of(std::uint8_t fill) {
  core::SealKey key{};
  key.fill(fill);
  return key;
}

TEST(Seal, RoundTripIsMarkedAndFreshEachTime) {
  const auto key = key_of(7);
  auto first = core::seal(key, "smtp-secret", "smtp_password");
  auto second = core::seal(key, "smtp-secret", "smtp_password");
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->starts_with("sealed:v1:"));
  EXPECT_EQ(first->find("smtp-secret"), std::string::npos);
  EXPECT_NE(*first, *second);  // a fresh nonce every time
  auto opened = core::open_sealed(key, *first, "smtp_password");
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "smtp-secret");
}

TEST(Seal, RefusesOtherKeyOtherContextAndAlteredBytes) {
  const auto key = key_of(7);
  auto sealed = core::seal(key, "totp-base32", "user:1:totp");
  ASSERT_TRUE(sealed);
  std::string altered = *sealed;
  // Picks B only when the character is already A, so the text always changes and still holds
  // base64 letters.
  altered[altered.size() - 3] = altered[altered.size() - 3] == 'A' ? 'B' : 'A';
  // Each row changes one thing against the sealed original. In the second row key and text are
  // untouched, so the refusal shows that the context is bound into the seal.
  const struct {
    const char* what;
    core::SealKey key;
    std::string text;
    std::string context;
  } cases[] = {
      {"other key", key_of(8), *sealed, "user:1:totp"},
      {"other context", key, *sealed, "user:2:totp"},
      {"altered tag", key, altered, "user:1:totp"},
      {"cut short", key, sealed->substr(0, 20), "user:1:totp"},
      {"not base64", key, "sealed:v1:***", "user:1:totp"},
  };
  for (const auto& c : cases) {
    auto opened = core::open_sealed(c.key, c.text, c.context);
    ASSERT_FALSE(opened) << c.what;
    // One message serves all the rows, so a caller cannot tell a wrong key from damaged data.
    EXPECT_EQ(opened.error().display(), "decrypt failed (wrong master-key or corrupt blob)") << c.what;
  }
}

TEST(Seal, UnmarkedTextReadsAsStored) {
  // The key plays no part here: without the marker nothing is decrypted and the call succeeds. The
  // "not base64" text above carries the marker and is therefore refused.
  auto opened = core::open_sealed(key_of(1), "plain legacy value", "smtp_password");
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "plain legacy value");
  EXPECT_FALSE(core::is_sealed("plain legacy value"));
}

// NIST SP 800-38D test case 16 (AES-256, 96-bit IV, with associated data).
TEST(Seal, GcmMatchesPublishedVector) {
  auto key = core::hex_decode("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  auto nonce = core::hex_decode("cafebabefacedbaddecaf888");
  auto plain = core::hex_decode(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  auto aad = core::hex_decode("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  ASSERT_TRUE(key && nonce && plain && aad);
  // The fixed-size spans take a pointer and trust the length, so the decoded key and nonce must
  // really hold 32 and 12 bytes.
  auto out = core::aes256_gcm_encrypt(std::span<const std::uint8_t, 32>(key->data(), 32),
                                      std::span<const std::uint8_t, 12>(nonce->data(), 12), *plain, *aad);
  ASSERT_TRUE(out);
  // The output is the ciphertext, as long as the 60-byte plaintext, followed by the 16-byte tag,
  // which is the second piece of the literal.
  EXPECT_EQ(core::hex_encode(*out),
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
            "76fc6ece0f4e1768cddf8853bb2d551b");
  auto back = core::aes256_gcm_decrypt(std::span<const std::uint8_t, 32>(key->data(), 32),
                                       std::span<const std::uint8_t, 12>(nonce->data(), 12), *out, *aad);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *plain);
}

}  // namespace
