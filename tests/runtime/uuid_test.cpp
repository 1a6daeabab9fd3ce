/*
 * Tests UUID version 4 in three steps: setting the fixed bits, writing the text form, and
 * generating random ones.
 */
#include "runtime/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

using namespace bv;

TEST(Uuid, ShapeSetsVersionAndVariantBitsOnly) {
  struct Case {
    unsigned char in6, in8, out6, out8;
  };
  // Byte 6 keeps its low four bits under a 4, so 1E becomes 4E. Byte 8 keeps its low six bits
  // under binary 10: 71 leaves 31, and with 80 added gives B1.
  for (const Case& c : {Case{0x00, 0x00, 0x40, 0x80}, Case{0xFF, 0xFF, 0x4F, 0xBF}, Case{0x4A, 0x9C, 0x4A, 0x9C},
                        Case{0x1E, 0x71, 0x4E, 0xB1}}) {
    UuidBytes b{};
    b.fill(0x5A);
    b[6] = c.in6;
    b[8] = c.in8;
    const UuidBytes s = shape_uuid_v4(b);
    EXPECT_EQ(s[6], c.out6);
    EXPECT_EQ(s[8], c.out8);
    for (std::size_t k = 0; k < s.size(); ++k) {
      if (k != 6 && k != 8) {
        EXPECT_EQ(s[k], 0x5A) << k;
      }
    }
  }
}

TEST(Uuid, TextIsHyphenatedLowerCase) {
  UuidBytes b{};
  // Multiples of 17 are 00, 11, 22 up to FF, so each byte shows its own position in the text.
  for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<unsigned char>(k * 17);
  EXPECT_EQ(uuid_text(b), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(uuid_text(UuidBytes{}), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, RandomOnesAreVersionFourAndDiffer) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {
    Result<std::string> id = new_uuid_v4();
    ASSERT_TRUE(id);
    EXPECT_TRUE(std::regex_match(*id, form)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 32u);
}
