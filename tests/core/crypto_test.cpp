#include "core/crypto.hpp"

#include <gtest/gtest.h>

namespace {

std::string text_of(const std::optional<core::Bytes>& bytes) {
  return bytes ? core::bytes_to_string(*bytes) : "<none>";
}

TEST(Crypto, DigestsMatchPublishedVectors) {
  EXPECT_EQ(core::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(core::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(core::hex_encode(core::sha256(std::string(1000, 'a'))),
            core::sha256_hex(std::string(1000, 'a')));

  // RFC 4231 test cases 1 and 2.
  EXPECT_EQ(core::hex_encode(core::hmac_sha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(core::hex_encode(core::hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, Base64BothAlphabets) {
  // RFC 4648 section 10.
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(core::base64_encode(plain), encoded);
    EXPECT_EQ(text_of(core::base64_decode(encoded)), plain) << encoded;
    const std::string unpadded = std::string(encoded).substr(0, std::string(encoded).find('='));
    EXPECT_EQ(core::base64url_encode(plain), unpadded);
    EXPECT_EQ(text_of(core::base64url_decode(unpadded)), plain) << unpadded;
  }
  const core::Bytes high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(core::base64_encode(high), "+/+/");
  EXPECT_EQ(core::base64url_encode(high), "-_-_");
  EXPECT_EQ(core::base64url_decode("-_-_"), high);

  const char* bad_standard[] = {"Zg", "Zg=", "Zh==", "Zm9v\n", "Zg=a", "Z===", "-_-_", "Zm9v===="};
  for (const char* text : bad_standard) EXPECT_FALSE(core::base64_decode(text)) << text;
  const char* bad_url[] = {"Zg==", "Z", "Zh", "+/+/", "Zm 9v"};
  for (const char* text : bad_url) EXPECT_FALSE(core::base64url_decode(text)) << text;
}

TEST(Crypto, HexAndComparison) {
  EXPECT_EQ(core::hex_encode(core::Bytes{0x00, 0x7f, 0xab, 0xff}), "007fabff");
  EXPECT_EQ(core::hex_decode("007FabfF"), (core::Bytes{0x00, 0x7f, 0xab, 0xff}));
  EXPECT_FALSE(core::hex_decode("abc"));
  EXPECT_FALSE(core::hex_decode("zz"));
  EXPECT_EQ(core::hex_decode(""), core::Bytes{});

  EXPECT_TRUE(core::constant_time_equals("secret", "secret"));
  EXPECT_FALSE(core::constant_time_equals("secret", "secreT"));
  EXPECT_FALSE(core::constant_time_equals("secret", "secret2"));
  EXPECT_TRUE(core::constant_time_equals("", ""));
}

TEST(Crypto, RandomBytes) {
  const auto a = core::random_bytes(32).value();
  const auto b = core::random_bytes(32).value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(core::random_bytes(0).value().empty());
  auto too_many = core::random_bytes(core::kRandomBytesMax + 1);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(too_many.error().kind(), core::ErrorKind::Internal);
}

// Each hash at the server's own costs takes 19 MiB and tens of milliseconds: a handful only.
TEST(Password, HashesAreSaltedPhcStringsThatVerify) {
  const std::string first = core::hash_password("correct horse").value();
  const std::string second = core::hash_password("correct horse").value();
  EXPECT_EQ(first.size(), 97u);
  EXPECT_TRUE(first.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << first;
  EXPECT_NE(first, second);
  EXPECT_EQ(core::verify_password("correct horse", first), true);
  EXPECT_EQ(core::verify_password("correct horse", second), true);
  EXPECT_EQ(core::verify_password("correct horsf", first), false);
  EXPECT_EQ(core::verify_password("", first), false);

  const std::string empty = core::hash_password("").value();
  EXPECT_EQ(core::verify_password("", empty), true);
  EXPECT_EQ(core::verify_password(" ", empty), false);
}

TEST(Password, VerifiesReferenceHashesWithTheirOwnParameters) {
  // Vectors of the Argon2 reference implementation: password "password", salt "somesalt".
  struct Case {
    const char* phc;
    const char* password;
    bool expected;
  };
  const Case cases[] = {
      {"$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",
       "password", true},
      {"$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",
       "passwore", false},
      {"$argon2i$v=19$m=256,t=2,p=1$c29tZXNhbHQ$iekCn0Y3spW+sCcFanM2xBT63UP2sghkUoHLIUpWRS8",
       "password", true},
      // Version 0x10 strings carry no "v=".
      {"$argon2i$m=256,t=2,p=1$c29tZXNhbHQ$/U3YPXYsSb3q9XxHvc0MLxur+GP960kN9j7emXX8zwY",
       "password", true},
      // The same output claimed for the other variant or version does not match.
      {"$argon2d$v=19$m=256,t=2,p=1$c29tZXNhbHQ$iekCn0Y3spW+sCcFanM2xBT63UP2sghkUoHLIUpWRS8",
       "password", false},
      {"$argon2i$v=16$m=256,t=2,p=1$c29tZXNhbHQ$iekCn0Y3spW+sCcFanM2xBT63UP2sghkUoHLIUpWRS8",
       "password", false},
  };
  for (const auto& c : cases) {
    auto result = core::verify_password(c.password, c.phc);
    ASSERT_TRUE(result.has_value()) << c.phc << ": " << result.error().display();
    EXPECT_EQ(*result, c.expected) << c.phc;
  }
}

TEST(Password, UnreadableStoredHashIsAnErrorOtherMismatchesAreNo) {
  const char* not_phc[] = {
      "hunter2",
      "",
      "$",
      "$Argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",
      "$argon2id$v=x$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",
      "$argon2id$v=19$m=256,m=256,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",
      "$argon2id$v=19$m=256,t=2,p=1$c2$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",
      "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$short",
      "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4$x",
  };
  for (const char* stored : not_phc) {
    auto result = core::verify_password("password", stored);
    ASSERT_FALSE(result.has_value()) << stored;
    EXPECT_EQ(result.error().kind(), core::ErrorKind::Internal);
    EXPECT_TRUE(result.error().display().starts_with("Invalid password hash: "))
        << result.error().display();
  }

  // Well-formed PHC strings this server cannot or will not reproduce: a plain no.
  const char* unusable[] = {
      "$scrypt$ln=16,r=8,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",
      "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ",  // no hash
      "$argon2id$v=19$m=256,t=2$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",
      "$argon2id$v=19$m=4194304,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",
      "$argon2id$v=19$m=256,t=2,p=1,keyid=abc$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",
      "$argon2id$v=19$m=256,t=2,p=1$c29t$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4",  // salt < 8 bytes
  };
  for (const char* stored : unusable) {
    auto result = core::verify_password("password", stored);
    ASSERT_TRUE(result.has_value()) << stored << ": " << result.error().display();
    EXPECT_FALSE(*result) << stored;
  }
}

}  // namespace
