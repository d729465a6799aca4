/*
 * Holds BLAKE2s, XChaCha20-Poly1305 and the in-place ChaCha20-Poly1305 context to known bytes or
 * to each other. The first two are compared with fixed vectors, while the context is compared with
 * the one-shot function as its key and direction keep changing.
 */
#include "base/crypto/blake2s.h"

#include <gtest/gtest.h>

#include "base/crypto/chacha20poly1305.h"
#include "base/crypto/crypto_test_util.h"

namespace qb::crypto {
namespace {

using qb::crypto::testutil::Range;
using qb::crypto::testutil::Text;
using testutil::Hex;
using testutil::ToHex;

// RFC 7693 appendix B; the keyed and HMAC values are Python's hashlib and
// hmac modules, an independent implementation.
TEST(Blake2s, KnownAnswers) {
  EXPECT_EQ(ToHex(Blake2s256(Text("abc"))), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Splitting the input over the two arguments must not change the hash.
  EXPECT_EQ(ToHex(Blake2s256(Text("a"), Text("bc"))), ToHex(Blake2s256(Text("abc"))));

  Bytes out(32);
  Blake2sKeyed(Range(0, 31), {}, out);
  EXPECT_EQ(ToHex(out), "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
  // The size of the output buffer selects the hash's length, so this asks for a 16-byte MAC.
  Bytes mac(16);
  Blake2sKeyed(Range(0, 31), Text("mac1 input"), mac);
  EXPECT_EQ(ToHex(mac), "01d9e4fac8db151c5cf943a5507bf053");

  EXPECT_EQ(ToHex(HmacBlake2s(Text("chaining key"), Text("input"), Hex("01"))),
            "c665f3ca74a58d6333a16755cd828efea001696ae49d6385b92914e653fc35fc");
  // An empty key and an empty message are valid input for HMAC. It runs after a call with a real
  // key on the same thread, so a key left over from that call would show here.
  EXPECT_EQ(ToHex(HmacBlake2s({}, {})), "eaf4bb25938f4d20e72656bbbc7a9bf63c0c18537333c35bdb67db1402661acd");
}

// draft-irtf-cfrg-xchacha, appendix A.3.1.
TEST(XChaCha20Poly1305, DraftVector) {
  Bytes key = Range(0x80, 0x9f);
  // 0x40 to 0x57, both included, is the 24 bytes this variant needs.
  Bytes nonce = Range(0x40, 0x57);
  Bytes aad = Hex("50515253c0c1c2c3c4c5c6c7");
  std::string_view plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  Bytes sealed = XChaCha20Poly1305Seal(key, nonce, Text(plain), aad).value();
  EXPECT_EQ(ToHex(sealed),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c670"
            "8c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da9"
            "768812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
  EXPECT_EQ(XChaCha20Poly1305Open(key, nonce, sealed, aad).value().text(), plain);
  // Byte 3 lies in the ciphertext, ahead of the tag.
  sealed[3] ^= 1;
  EXPECT_TRUE(Is(XChaCha20Poly1305Open(key, nonce, sealed, aad).error(), ErrOpenFailed));
  EXPECT_TRUE(Is(XChaCha20Poly1305Seal(key, Range(0, 11), {}, {}).error(), ErrAeadParameter));
}

// The in-place context gives the same bytes as the one-shot form and keeps
// working across messages and keys.
TEST(ChaCha20Poly1305Context, InPlaceMatchesOneShot) {
  ChaCha20Poly1305Context ctx;
  for (int round = 0; round < 3; ++round) {
    // Range includes its end, so the associated data is 1, 6 and 11 bytes long over the rounds and
    // the plaintext below 101, 102 and 103. Each round's key is the last one shifted by one.
    Bytes key = Range(round, round + 31), nonce = Range(round, round + 11), aad = Range(0, round * 5);
    Bytes plain = Range(0, 100 + round);
    Bytes sealed = ChaCha20Poly1305Seal(key, nonce, plain, aad).value();
    Bytes buf = plain;
    std::array<std::uint8_t, 16> tag{};
    ASSERT_FALSE(ctx.SealInPlace(key, nonce, buf, tag, aad));
    Bytes joined = buf;
    joined.insert(joined.end(), tag.begin(), tag.end());
    EXPECT_EQ(joined, sealed);
    // Each round seals, opens, seals again and opens, so the direction turns at every call under
    // one key. The first open restores the plaintext in buf, which the second seal needs.
    ASSERT_FALSE(ctx.OpenInPlace(key, nonce, buf, tag, aad));
    EXPECT_EQ(buf, plain);
    ASSERT_FALSE(ctx.SealInPlace(key, nonce, buf, tag, aad));
    tag[0] ^= 1;
    EXPECT_TRUE(Is(ctx.OpenInPlace(key, nonce, buf, tag, aad), ErrOpenFailed));
  }
  std::array<std::uint8_t, 16> tag{};
  // With no data and no associated data there is still a tag to write and to verify.
  ASSERT_FALSE(ctx.SealInPlace(Range(0, 31), Range(0, 11), {}, tag, {}));
  EXPECT_FALSE(ctx.OpenInPlace(Range(0, 31), Range(0, 11), {}, tag, {}));
}

}  // namespace
}  // namespace qb::crypto
