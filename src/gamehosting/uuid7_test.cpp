#include "gamehosting/uuid7.h"

#include <gtest/gtest.h>

namespace qb::gamehosting {
namespace {

TEST(UUIDv7Test, Decode) {
  DecodedUUIDv7 d = decodeUUIDv7("01890a5d-ac96-774b-bcce-b302099a8057");
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.bytes[0], 0x01);
  EXPECT_EQ(d.bytes[15], 0x57);
  EXPECT_FALSE(decodeUUIDv7("01890a5d-ac96-474b-bcce-b302099a8057").ok) << "version 4";
  EXPECT_FALSE(decodeUUIDv7("01890A5D-AC96-774B-BCCE-B302099A8057").ok) << "upper case";
  EXPECT_FALSE(decodeUUIDv7("01890a5d-ac96-774b-fcce-b302099a8057").ok) << "variant bits 11";
  EXPECT_FALSE(decodeUUIDv7("01890a5dac96774bbcceb302099a8057").ok) << "no hyphens";
  EXPECT_FALSE(decodeUUIDv7("01890a5d-ac96-774b-bcce-b302099a805g").ok);
  EXPECT_FALSE(decodeUUIDv7("01890a5d_ac96-774b-bcce-b302099a8057").ok);
}

}  // namespace
}  // namespace qb::gamehosting
