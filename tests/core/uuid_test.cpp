#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(Uuid, VersionAndVariantBitsAreSetOverAnyBytes) {
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  EXPECT_EQ(core::uuid_v4_from_bytes(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(core::uuid_v4_from_bytes({}), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(core::uuid_v4_from_bytes({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23,
                                      0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}),
            "01234567-89ab-4def-8123-456789abcdef");
}

TEST(Uuid, FreshIdsAreDistinctLowerCaseVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    const std::string id = core::new_uuid_v4().value();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(core::is_uuid(id)) << id;
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 500u);

  const std::string simple = core::new_uuid_v4_simple().value();
  ASSERT_EQ(simple.size(), 32u);
  EXPECT_EQ(simple.find_first_not_of("0123456789abcdef"), std::string::npos) << simple;
  EXPECT_EQ(simple[12], '4');
}

TEST(Uuid, RecognisesTheCanonicalForm) {
  EXPECT_TRUE(core::is_uuid("01234567-89ab-4def-8123-456789abcdef"));
  EXPECT_TRUE(core::is_uuid("01234567-89AB-4DEF-8123-456789ABCDEF"));
  EXPECT_TRUE(core::is_uuid("00000000-0000-0000-0000-000000000000"));
  EXPECT_FALSE(core::is_uuid("0123456789ab4def8123456789abcdef"));
  EXPECT_FALSE(core::is_uuid("01234567-89ab-4def-8123-456789abcde"));
  EXPECT_FALSE(core::is_uuid("01234567-89ab-4def-8123-456789abcdeff"));
  EXPECT_FALSE(core::is_uuid("0123456-789ab-4def-8123-456789abcdef"));
  EXPECT_FALSE(core::is_uuid("01234567-89ab-4def-8123-456789abcdeg"));
  EXPECT_FALSE(core::is_uuid("{1234567-89ab-4def-8123-456789abcde}"));
  EXPECT_FALSE(core::is_uuid(""));
}

}  // namespace
