/*
 * Checks the hex encoder, both decoders and the lower-case test against fixed texts, all 256 byte
 * values and malformed input.
 */
#include "base/encoding/hex.h"

#include <gtest/gtest.h>

namespace qb::encoding {
namespace {

TEST(Hex, EncodesLowerCase) {
  EXPECT_EQ(HexEncode(Bytes{}), "");
  EXPECT_EQ(HexEncode(Bytes{0x00, 0x01, 0xab, 0xff, 0x7f}), "0001abff7f");
  EXPECT_EQ(HexEncode(std::string_view("\xde\xad\xbe\xef")), "deadbeef");
}

TEST(Hex, RoundTripsEveryByte) {
  Bytes all;
  // The counter is an int because an 8-bit one would wrap to 0 and never reach 256.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  std::string text = HexEncode(all);
  EXPECT_TRUE(IsLowerHex(text));
  EXPECT_EQ(HexDecodeLower(text).value(), all);
  EXPECT_EQ(HexDecode(text).value(), all);
}

TEST(Hex, CaseRules) {
  EXPECT_EQ(HexDecode("DEADbeef").value(), (Bytes{0xde, 0xad, 0xbe, 0xef}));
  auto r = HexDecodeLower("DEADbeef");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrInvalidHex));
  EXPECT_FALSE(IsLowerHex("abCd"));
  EXPECT_TRUE(IsLowerHex(""));
}

TEST(Hex, RefusesMalformed) {
  // The explicit length 2 keeps the NUL in the last text; the literal alone would end at "0" and
  // be refused for its odd length instead.
  for (std::string_view bad : std::initializer_list<std::string_view>{"a", "abc", "0g", "g0", " 00", "00 ", "0x00", "00\n", "+1", std::string_view("0\0", 2)}) {
    SCOPED_TRACE(bad);
    auto r = HexDecode(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrInvalidHex));
    EXPECT_FALSE(IsLowerHex(bad));
  }
  // 0x67 is 'g', the second digit of the pair, hence offset 1.
  EXPECT_EQ(HexDecode("0g").error().Message(), "invalid hex: byte 0x67 at offset 1");
}

}  // namespace
}  // namespace qb::encoding
