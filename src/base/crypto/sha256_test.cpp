/*
 * Checks SHA-256, HMAC-SHA256 and HKDF-SHA256 against fixed vectors, then the behaviour vectors
 * cannot show: streaming in pieces, restarting after Final, clones that share no state, and HKDF's
 * length limits. Results are compared as hex text, so a failure prints readable digests. The
 * table-driven tests label each case with its expected value to identify the one that failed.
 */
#include "base/crypto/sha256.h"

#include <gtest/gtest.h>

#include "base/crypto/crypto_test_util.h"

namespace qb::crypto {
namespace {

using encoding::ToBytes;
using qb::crypto::testutil::Range;
using qb::crypto::testutil::Text;
using testutil::Repeat;
using testutil::ToHex;

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(ToHex(Sha256Sum("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(ToHex(Sha256Sum("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes fit one 64-byte block, but the padding byte and 8-byte length do not (56 + 1 +
  // 8 = 65), so a second block is hashed.
  EXPECT_EQ(ToHex(Sha256Sum("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, StreamingMatchesOneShotAndResets) {
  std::string data(1000, '\0');
  // The cast keeps the low eight bits, so i = 37 gives 259 - 256 = 3. Neighbouring 64-byte blocks
  // differ, which would expose blocks hashed in the wrong order.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  Sha256 h;
  // Uneven pieces, empty ones and ones across the 64-byte block included.
  const std::size_t steps[] = {0, 1, 63, 64, 65, 7};
  for (std::size_t at = 0, i = 0; at < data.size(); ++i) {
    // One round of the six steps adds up to 200 bytes, so five rounds cover the 1000 exactly. A
    // zero step leaves at unchanged, but i still moves on to the next size, so the loop ends.
    std::size_t step = std::min(data.size() - at, steps[i % 6]);
    h.Update(std::string_view(data).substr(at, step));
    at += step;
  }
  EXPECT_EQ(h.Final(), Sha256Sum(data));
  // After Final the hash starts over.
  h.Update("abc");
  EXPECT_EQ(h.Final(), Sha256Sum("abc"));
  // The move hands over the context and leaves h with a null one, so only moved is used from here.
  // Final had already restarted it, hence the empty digest.
  Sha256 moved = std::move(h);
  EXPECT_EQ(moved.Final(), Sha256Sum(""));
}

TEST(Sha256, CloneGoesOnAlone) {
  Sha256 h;
  h.Update("abc");
  Sha256 copy = h.Clone();
  h.Update("def");
  // h took in "def" after the clone was made; none of it may show up here.
  EXPECT_EQ(copy.Final(), Sha256Sum("abc"));
  copy.Update("xyz");
  EXPECT_EQ(copy.Final(), Sha256Sum("xyz"));
  // Two Finals on the copy must not have restarted h, which still holds both of its pieces.
  EXPECT_EQ(h.Final(), Sha256Sum("abcdef"));
  // A clone of a hash that has seen nothing is the empty digest's.
  EXPECT_EQ(h.Clone().Final(), Sha256Sum(""));
}

// RFC 4231 section 4.
TEST(HmacSha256, Rfc4231) {
  struct Case {
    // Keys run from 4 to 131 bytes, on both sides of the 64-byte block; HMAC hashes a longer key
    // down first.
    Bytes key, data;
    // Its length sets how much is compared: 64 hex digits cover the whole MAC, 32 only its first
    // 16 bytes.
    std::string_view mac;
  } cases[] = {
      {Repeat(0x0b, 20), ToBytes("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {ToBytes("Jefe"), ToBytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Repeat(0xaa, 20), Repeat(0xdd, 50), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {Range(0x01, 0x19), Repeat(0xcd, 50), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {Repeat(0x0c, 20), ToBytes("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {Repeat(0xaa, 131), ToBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {Repeat(0xaa, 131),
       ToBytes("This is a test using a larger than block-size key and a larger than block-size data. The key "
               "needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mac);
    // Case 5 publishes the first 128 bits only.
    EXPECT_EQ(ToHex(HmacSha256(c.key, c.data)).substr(0, c.mac.size()), c.mac);
  }
  // The empty key is HMAC's zero-padded key, not an error.
  EXPECT_EQ(ToHex(HmacSha256({}, {})), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

// RFC 5869 appendix A, cases 1 to 3.
TEST(HkdfSha256, Rfc5869) {
  struct Case {
    Bytes ikm, salt, info;
    // Lengths of 42 and 82 are no multiple of 32, so the last block is cut: 82 takes two full
    // blocks and 18 bytes of a third.
    std::size_t length;
    std::string_view prk, okm;
  } cases[] = {
      {Repeat(0x0b, 22), Range(0x00, 0x0c), Range(0xf0, 0xf9), 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {Range(0x00, 0x4f), Range(0x60, 0xaf), Range(0xb0, 0xff), 82,
       "06a6b88c5853361a06104c9ceb35b45cef760014904671014a193f40c15fc244",
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2"
       "f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Repeat(0x0b, 22), {}, {}, 42, "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prk);
    SecretBytes prk = HkdfSha256Extract(c.salt, c.ikm);
    // Checking the intermediate key on its own tells a fault in extract from one in expand.
    EXPECT_EQ(ToHex(prk), c.prk);
    EXPECT_EQ(ToHex(HkdfSha256Expand(prk.view(), c.info, c.length).value()), c.okm);
    // The combined call takes ikm before salt, the reverse of HkdfSha256Extract; both are byte
    // views, so a swap would still compile.
    EXPECT_EQ(ToHex(HkdfSha256(c.ikm, c.salt, c.info, c.length).value()), c.okm);
  }
}

TEST(HkdfSha256, LengthLimits) {
  SecretBytes prk = HkdfSha256Extract({}, Text("ikm"));
  // 8160 bytes, the largest length accepted, since the check refuses only what is greater.
  EXPECT_EQ(HkdfSha256Expand(prk.view(), {}, 255 * 32).value().size(), 255u * 32);
  // Zero length succeeds with an empty result, returned before OpenSSL is called.
  EXPECT_TRUE(HkdfSha256Expand(prk.view(), {}, 0).value().empty());
  auto r = HkdfSha256Expand(prk.view(), {}, 255 * 32 + 1);
  // Ends the test if the call succeeded, because the next line reads the error.
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrHkdfLength));
  // A shorter output is a prefix of a longer one.
  EXPECT_EQ(ToHex(HkdfSha256Expand(prk.view(), Text("i"), 40).value()).substr(0, 20),
            ToHex(HkdfSha256Expand(prk.view(), Text("i"), 10).value()));
  // The empty input keying material is valid too.
  EXPECT_EQ(HkdfSha256Extract({}, {}).size(), 32u);
}

}  // namespace
}  // namespace qb::crypto
