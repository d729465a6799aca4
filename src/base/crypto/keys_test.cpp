/*
 * Tests the Ed25519 and X25519 key types, the secret holders and the random source. Key operations
 * are compared with the RFCs' published vectors, then fed altered signatures, spliced keys,
 * low-order points and wrong lengths to see that each is refused with the right error. The secret
 * tests follow ownership by comparing LiveUniqueSecrets with a count taken at the start, and one
 * scans freed heap blocks for leftover text. FixedRandom stands in for the system's generator
 * where a generated key must be predictable.
 */
#include <algorithm>
#include <optional>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/crypto_test_util.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/random.h"
#include "base/crypto/unique_secret.h"
#include "base/crypto/x25519.h"
#include "support/freed_secret_scan.h"

namespace qb::crypto {
namespace {

using encoding::ToBytes;
using qb::crypto::testutil::Text;
using testutil::Hex;
using testutil::Repeat;
using testutil::ToHex;

// Replays fixed bytes, so key generation is reproducible.
class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(Bytes bytes) : bytes_(std::move(bytes)) {}
  Error Fill(std::span<std::uint8_t> out) override {
    // used_ never passes the size, so the subtraction cannot wrap. A request larger than what is
    // left is refused whole, with nothing written or used up.
    if (out.size() > bytes_.size() - used_) return ErrRandomSource;
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(used_), out.size(), out.begin());
    used_ += out.size();
    return {};
  }

 private:
  Bytes bytes_;
  std::size_t used_ = 0;
};

// All four fields are hex; the empty message is a real case, signing zero bytes.
struct Ed25519Vector {
  std::string_view seed, pub, message, signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
constexpr Ed25519Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kRfc8032) {
    SCOPED_TRACE(v.pub);
    EXPECT_EQ(ToHex(Ed25519PublicKeyFromSeed(Hex(v.seed)).value()), v.pub);
    auto key = Ed25519PrivateKey::FromSeed(Hex(v.seed)).value();
    EXPECT_EQ(ToHex(key.PublicKey()), v.pub);
    EXPECT_EQ(ToHex(key.SeedAndPublic()), std::string(v.seed) + std::string(v.pub));
    // Ed25519 signatures are deterministic, so the result can be compared byte for byte.
    EXPECT_EQ(ToHex(key.Sign(Hex(v.message)).value()), v.signature);
    EXPECT_TRUE(Ed25519Verify(Hex(v.pub), Hex(v.message), Hex(v.signature)));
  }
}

TEST(Ed25519, VerifyRefusesAlterations) {
  // The third vector is used because its message has two bytes; the first one's is empty and could
  // not be altered.
  const auto& v = kRfc8032[2];
  Bytes pub = Hex(v.pub), msg = Hex(v.message), sig = Hex(v.signature);
  ASSERT_TRUE(Ed25519Verify(pub, msg, sig));
  // Steps of 9 touch bytes 0, 9, 18 and so on to 63: four in each 32-byte half of the signature,
  // the last byte included.
  for (std::size_t i = 0; i < sig.size(); i += 9) {
    Bytes bad = sig;
    bad[i] ^= 0x01;
    EXPECT_FALSE(Ed25519Verify(pub, msg, bad)) << "signature byte " << i;
  }
  Bytes other_msg = msg;
  other_msg[0] ^= 0x80;
  EXPECT_FALSE(Ed25519Verify(pub, other_msg, sig));
  // A well-formed key of another pair: the refusal comes from the mathematics, not from parsing.
  EXPECT_FALSE(Ed25519Verify(Hex(kRfc8032[0].pub), msg, sig));
  // Wrong lengths are invalid signatures, not crashes.
  EXPECT_FALSE(Ed25519Verify(ByteView(pub).first(31), msg, sig));
  EXPECT_FALSE(Ed25519Verify(pub, msg, ByteView(sig).first(63)));
  EXPECT_FALSE(Ed25519Verify({}, msg, {}));
  // S >= L (the group order) is a malleated signature: S + L of a valid one.
  Bytes malleated = sig;
  const Bytes order = Hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
  unsigned carry = 0;
  // Adds the order to the signature's second half, least significant byte first. Byte 0 is 0x18 +
  // 0xed = 0x105: 05 is stored and 1 carried. The top byte is 0x0a + 0x10 plus any carry, so
  // nothing spills out of the 32 bytes. The sum is equal to S modulo the order, which leaves the
  // range check on S to refuse it.
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned sum = malleated[32 + i] + order[i] + carry;
    malleated[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_FALSE(Ed25519Verify(pub, msg, malleated));
}

TEST(Ed25519, StoredFormMustMatchItsSeed) {
  Bytes stored = Hex(std::string(kRfc8032[0].seed) + std::string(kRfc8032[0].pub));
  auto key = Ed25519PrivateKey::FromSeedAndPublic(stored);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(ToHex(key->PublicKey()), kRfc8032[0].pub);

  // Seed of one key spliced with the public half of another.
  Bytes spliced = Hex(std::string(kRfc8032[0].seed) + std::string(kRfc8032[1].pub));
  // In turn: the right length with halves that do not match, 63 bytes, a bare 32-byte seed, and
  // nothing.
  for (const Bytes& bad : {spliced, Bytes(stored.begin(), stored.end() - 1), Hex(kRfc8032[0].seed), Bytes{}}) {
    auto r = Ed25519PrivateKey::FromSeedAndPublic(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrInvalidKey)) << r.error().Message();
  }
  EXPECT_TRUE(Is(Ed25519PrivateKey::FromSeed(Repeat(1, 31)).error(), ErrInvalidKey));
}

TEST(Ed25519, GenerateUsesTheRandomSource) {
  // Holds exactly one seed: the first Generate uses up its 32 bytes and the second finds none
  // left.
  FixedRandom rng(Hex(kRfc8032[1].seed));
  auto key = Ed25519PrivateKey::Generate(rng).value();
  EXPECT_EQ(ToHex(key.PublicKey()), kRfc8032[1].pub);
  // An exhausted source is an error, not a weak key.
  auto r = Ed25519PrivateKey::Generate(rng);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrRandomSource));

  auto a = Ed25519PrivateKey::Generate().value();
  auto b = Ed25519PrivateKey::Generate().value();
  // Keys from the system's generator cannot be predicted, so the checks are on how they relate:
  // the two differ, and a signature by one does not verify under the other.
  EXPECT_NE(a.PublicKey(), b.PublicKey());
  auto sig = a.Sign(Text("hello")).value();
  EXPECT_TRUE(Ed25519Verify(a.PublicKey(), Text("hello"), sig));
  EXPECT_FALSE(Ed25519Verify(b.PublicKey(), Text("hello"), sig));
}

// RFC 7748 section 5.2 (single scalar multiplications) and section 6.1.
TEST(X25519, Rfc7748Vectors) {
  struct Case {
    std::string_view scalar, u, out;
  } cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  for (const auto& c : cases) {
    // Goes through the same SharedSecret call as a key agreement, with u as the peer's public key.
    auto key = X25519PrivateKey::FromBytes(Hex(c.scalar)).value();
    EXPECT_EQ(ToHex(key.SharedSecret(Hex(c.u)).value()), c.out);
  }

  auto alice = X25519PrivateKey::FromBytes(Hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb")).value();
  auto bob = X25519PrivateKey::FromBytes(Hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6")).value();
  EXPECT_EQ(ToHex(alice.PublicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(ToHex(bob.PublicKey()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Deriving the public key from the stored private bytes must agree with the one the key object
  // holds.
  EXPECT_EQ(ToHex(X25519PublicKeyFromPrivate(bob.Bytes()).value()), ToHex(bob.PublicKey()));
  const std::string_view shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key, and both must reach the
  // same value.
  EXPECT_EQ(ToHex(alice.SharedSecret(bob.PublicKey()).value()), shared);
  EXPECT_EQ(ToHex(bob.SharedSecret(alice.PublicKey()).value()), shared);
  // The stored form is the private key as given, unclamped.
  EXPECT_EQ(ToHex(alice.Bytes()), "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
}

TEST(X25519, RefusesLowOrderPointsAndBadLengths) {
  auto key = X25519PrivateKey::Generate().value();
  // Points of small order (0, 1, and an order-8 point): the result is all
  // zero whatever the private key.
  for (std::string_view point : {
           "0000000000000000000000000000000000000000000000000000000000000000",
           "0100000000000000000000000000000000000000000000000000000000000000",
           "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
       }) {
    auto r = key.SharedSecret(Hex(point));
    ASSERT_FALSE(r) << point;
    // Has its own error, apart from ErrInvalidKey: these points have the right length and are
    // refused for the result they give.
    EXPECT_TRUE(Is(r.error(), ErrX25519ZeroSecret));
  }
  // One byte short for the peer's key and, below, one too many for the private key.
  EXPECT_TRUE(Is(key.SharedSecret(Repeat(9, 31)).error(), ErrInvalidKey));
  EXPECT_TRUE(Is(X25519PrivateKey::FromBytes(Repeat(9, 33)).error(), ErrInvalidKey));
  auto other = X25519PrivateKey::Generate().value();
  EXPECT_TRUE(ConstantTimeEqual(key.SharedSecret(other.PublicKey()).value().view(),
                                other.SharedSecret(key.PublicKey()).value().view()));
}

TEST(Secret, ConstantTimeEqualAndWipe) {
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
  EXPECT_TRUE(ConstantTimeEqual(Text("abc"), Text("abc")));
  EXPECT_FALSE(ConstantTimeEqual(Text("abc"), Text("abd")));
  EXPECT_FALSE(ConstantTimeEqual(Text("abc"), Text("abcd")));

  Bytes b = ToBytes("secret");
  // Wiping through a span zeroes the bytes and keeps the size, as a span cannot resize its owner;
  // given the container itself, Wipe also empties it.
  Wipe(std::span<std::uint8_t>(b));
  EXPECT_EQ(b, Bytes(6, 0));
  Wipe(b);
  EXPECT_TRUE(b.empty());

  SecretBytes s(Text("key material"));
  // Copied before s is moved from, so copy must keep its own bytes while s ends up empty.
  SecretBytes copy = s;
  SecretBytes moved = std::move(s);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(moved.text(), "key material");
  EXPECT_EQ(copy.text(), "key material");
  copy = SecretBytes(Text("x"));
  EXPECT_EQ(copy.text(), "x");
}

// A UniqueSecret has one owner: copying does not compile, a move leaves the
// source empty and zeroed, and once every owner is gone none is counted live.
static_assert(!std::is_copy_constructible_v<UniqueSecret<32>>);
static_assert(!std::is_copy_assignable_v<UniqueSecret<32>>);
static_assert(std::is_nothrow_move_constructible_v<UniqueSecret<32>>);

TEST(Secret, UniqueSecretHasOneOwner) {
  // Taken as a baseline so that secrets already live elsewhere in the process do not upset the
  // counts.
  const std::size_t before = LiveUniqueSecrets();
  {
    // Three characters for a four-byte secret: the result holds no value and is not counted.
    UniqueSecret<4> wrongSize = UniqueSecret<4>::From(Text("abc"));
    EXPECT_FALSE(wrongSize.has_value());
    EXPECT_EQ(LiveUniqueSecrets(), before);

    UniqueSecret<4> a = UniqueSecret<4>::From(Text("abcd"));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(LiveUniqueSecrets(), before + 1);
    UniqueSecret<4> b = std::move(a);
    // A move hands the value over, so the count stays the same.
    EXPECT_EQ(LiveUniqueSecrets(), before + 1);
    EXPECT_FALSE(a.has_value());
    EXPECT_EQ(a.bytes(), (std::array<std::uint8_t, 4>{}));
    EXPECT_TRUE(ConstantTimeEqual(b.view(), Text("abcd")));

    UniqueSecret<4> c;
    c.fill()[0] = 7;
    // Writing through fill() gives c a value of its own, next to the one b holds.
    EXPECT_EQ(LiveUniqueSecrets(), before + 2);
    c = std::move(b);  // the value c held is wiped, b's moves in
    EXPECT_EQ(LiveUniqueSecrets(), before + 1);
    EXPECT_TRUE(ConstantTimeEqual(c.view(), Text("abcd")));
    // Must clear the bytes as well as drop the value from the count.
    c.reset();
    EXPECT_EQ(c.bytes(), (std::array<std::uint8_t, 4>{}));
    EXPECT_EQ(LiveUniqueSecrets(), before);
    // c is left holding a value on purpose, so the count after the block shows that the destructor
    // releases it.
    c = UniqueSecret<4>::From(Text("wxyz"));
    EXPECT_EQ(LiveUniqueSecrets(), before + 1);
  }
  EXPECT_EQ(LiveUniqueSecrets(), before);

  std::string text = "password";
  Wipe(text);
  EXPECT_TRUE(text.empty());
}

static_assert(!std::is_copy_constructible_v<UniqueSecretText>);
static_assert(!std::is_copy_assignable_v<UniqueSecretText>);

// Secret text has one owner as well, and what it adopts or held is left in
// no freed block unwiped.
TEST(Secret, UniqueSecretTextHasOneOwnerAndLeavesNoCopy) {
  // At 27 characters the token is too long for std::string's inline buffer in the common
  // libraries, so plain copies live on the heap, where the scan can find them.
  const std::string token = "bearer-7f3a9c1e5d2b8f4a6c0e";
  // Built before the scan starts and then moved into it, so that setting up the search does not
  // itself free a block with the token.
  std::vector<std::string> secrets{token};
  std::string plain = token;
  const std::size_t before = LiveUniqueSecrets();
  std::vector<qb::test::FreedSecretCopy> copies;
  {
    std::optional<qb::test::FreedSecretScan> scan;
    // Where the scan is not available, copies stays empty and the ownership checks still run.
    if (qb::test::FreedSecretScan::Available()) scan.emplace(std::move(secrets));
    {
      EXPECT_FALSE(UniqueSecretText::From("").has_value());
      // Adopt takes the text out of plain and leaves it empty; From, used further down, builds
      // from a view and leaves its source alone.
      UniqueSecretText a = UniqueSecretText::Adopt(plain);
      EXPECT_TRUE(plain.empty());
      ASSERT_TRUE(a.has_value());
      EXPECT_EQ(a.view(), token);
      EXPECT_TRUE(a.Equals(token));
      // Differs from the token in the last character alone, so a comparison that stops early would
      // be caught.
      EXPECT_FALSE(a.Equals("bearer-7f3a9c1e5d2b8f4a6c0f"));
      EXPECT_EQ(LiveUniqueSecrets(), before + 1);
      UniqueSecretText b = std::move(a);
      EXPECT_FALSE(a.has_value());
      EXPECT_EQ(a.view(), "");
      EXPECT_EQ(LiveUniqueSecrets(), before + 1);
      UniqueSecretText c = UniqueSecretText::From(b.view());
      EXPECT_EQ(LiveUniqueSecrets(), before + 2);
      c = std::move(b);  // c's own text is wiped, b's moves in
      EXPECT_EQ(LiveUniqueSecrets(), before + 1);
      c.reset();
      EXPECT_EQ(LiveUniqueSecrets(), before);
      // Gives c a value again, so its destructor runs with text to wipe while the scan is still
      // active; Stop comes after the inner block for that reason.
      c = UniqueSecretText::From(token);
    }
    if (scan) copies = scan->Stop();
  }
  EXPECT_EQ(LiveUniqueSecrets(), before);
  EXPECT_TRUE(copies.empty()) << qb::test::DescribeCopies(copies);

  // The scan itself sees a plain copy let go.
  if (qb::test::FreedSecretScan::Available()) {
    std::vector<std::string> again{token};
    // A control: without it, a scan that found nothing at all would let the check above pass.
    qb::test::FreedSecretScan scan(std::move(again));
    { std::string leaked = token; }
    const auto found = scan.Stop();
    ASSERT_EQ(found.size(), 1u);
    // 27 characters and the terminating zero, so a block of 28 bytes.
    EXPECT_EQ(found[0].blockSize, token.size() + 1);
    EXPECT_FALSE(found[0].inHttpLibraries) << found[0].caller;
  }
}

TEST(Random, FillsAndDiffers) {
  auto a = RandomBytes(32).value();
  auto b = RandomBytes(32).value();
  EXPECT_EQ(a.size(), 32u);
  // Two equal draws of 32 random bytes have a chance of 1 in 2^256, so this does not fail by
  // accident.
  EXPECT_NE(a, b);
  EXPECT_TRUE(RandomBytes(0).value().empty());
  // Beyond what one read of the kernel's generator promises (256 bytes), every
  // part is filled: no 64-byte block of a mebibyte is left as it was.
  std::vector<std::uint8_t> big(1 << 20, 0);
  // An Error that converts to false means success.
  ASSERT_FALSE(SystemRandom().Fill(big));
  // Looks at 16384 blocks of 64 bytes. The buffer started as zeros, so a part Fill had skipped
  // would show as a zero block, which random data gives with a chance of 1 in 2^512.
  for (std::size_t at = 0; at < big.size(); at += 64) {
    ASSERT_FALSE(std::all_of(big.begin() + at, big.begin() + at + 64, [](std::uint8_t b) { return b == 0; })) << at;
  }
}

}  // namespace
}  // namespace qb::crypto
