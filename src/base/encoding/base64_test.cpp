#include "base/encoding/base64.h"

#include <gtest/gtest.h>

#include <random>

namespace qb::encoding {
namespace {

// RFC 4648 section 10.
TEST(Base64, PublishedVectors) {
  struct Case {
    std::string_view plain, padded, raw;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(StdEncoding.Encode(c.plain), c.padded);
    EXPECT_EQ(URLEncoding.Encode(c.plain), c.padded);
    EXPECT_EQ(RawStdEncoding.Encode(c.plain), c.raw);
    EXPECT_EQ(RawURLEncoding.Encode(c.plain), c.raw);
    EXPECT_EQ(StdEncoding.Decode(c.padded).value(), ToBytes(c.plain));
    EXPECT_EQ(RawURLEncoding.Decode(c.raw).value(), ToBytes(c.plain));
    EXPECT_EQ(StdEncoding.EncodedLen(c.plain.size()), c.padded.size());
    EXPECT_EQ(RawStdEncoding.EncodedLen(c.plain.size()), c.raw.size());
    EXPECT_EQ(StdEncoding.DecodedLen(c.padded.size()), c.plain.size() + (c.padded.size() - c.raw.size()));
    EXPECT_EQ(RawStdEncoding.DecodedLen(c.raw.size()), c.plain.size());
  }
}

TEST(Base64, AlphabetsDiffer) {
  Bytes b{0xfb, 0xff, 0xbf};
  EXPECT_EQ(StdEncoding.Encode(b), "+/+/");
  EXPECT_EQ(URLEncoding.Encode(b), "-_-_");
  EXPECT_FALSE(StdEncoding.Decode("-_-_"));
  EXPECT_FALSE(URLEncoding.Decode("+/+/"));
  EXPECT_EQ(URLEncoding.Decode("-_-_").value(), b);
}

TEST(Base64, RoundTripsRandomLengths) {
  std::mt19937 rng(7);
  for (const Base64* enc : {&StdEncoding, &RawStdEncoding, &URLEncoding, &RawURLEncoding}) {
    for (std::size_t n = 0; n < 70; ++n) {
      Bytes data(n);
      for (auto& b : data) b = static_cast<std::uint8_t>(rng());
      std::string text = enc->Encode(data);
      ASSERT_EQ(text.size(), enc->EncodedLen(n));
      ASSERT_EQ(enc->Decode(text).value(), data) << text;
    }
  }
}

// Each text here would be accepted by a lenient decoder (or by Go's
// non-strict one) but has another canonical form, or none.
TEST(Base64, StrictRefusals) {
  struct Case {
    const Base64* enc;
    std::string_view text;
  } cases[] = {
      {&StdEncoding, "Zg"},          // missing padding
      {&StdEncoding, "Zg="},         // short padding
      {&StdEncoding, "Zg==="},       // extra padding
      {&StdEncoding, "Zh=="},        // non-zero trailing bits (4 bits)
      {&StdEncoding, "Zm9="},        // non-zero trailing bits (2 bits)
      {&StdEncoding, "Zg==Zg=="},    // data after padding
      {&StdEncoding, "Z==="},        // a single character cannot end a quantum
      {&StdEncoding, "===="},
      {&StdEncoding, "Zm9v\n"},      // Go skips CR/LF; we refuse it
      {&StdEncoding, "Zm9v\r\nZm9v"},
      {&StdEncoding, " Zm9v"},
      {&StdEncoding, "Zm 9v"},
      {&StdEncoding, "Zm9v-_8="},    // URL alphabet in a standard text
      {&StdEncoding, "Zm9\x80"},
      {&RawStdEncoding, "Zg=="},     // padding on the unpadded form
      {&RawStdEncoding, "Z"},        // impossible length
      {&RawStdEncoding, "Zh"},
      {&RawURLEncoding, "Zm9vYmE="},
      {&RawURLEncoding, "+/8"},
      {&URLEncoding, "-_9="},        // trailing bits in URL form
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.text << " url=" << c.enc->url() << " padded=" << c.enc->padded());
    auto r = c.enc->Decode(c.text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrInvalidBase64));
  }
  EXPECT_EQ(StdEncoding.Decode("Zm9v*A==").error().Message(), "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace qb::encoding
