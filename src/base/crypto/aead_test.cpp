/*
 * Checks ChaCha20-Poly1305 and HPKE against published vectors and against inputs that have to be
 * refused. The one-shot functions are held to the RFC's bytes, and then serve as the reference for
 * the reusable context, which must agree with them however key, nonce and direction change. The
 * HPKE tests run a sender and a receiver side by side; both carry a sequence that moves on with
 * each message that succeeds, so the order of the Seal and Open calls is part of what is tested.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "base/crypto/chacha20poly1305.h"
#include "base/crypto/crypto_test_util.h"
#include "base/crypto/hpke.h"

namespace qb::crypto {
namespace {

using encoding::ToBytes;
using qb::crypto::testutil::Range;
using qb::crypto::testutil::Text;
using testutil::Hex;
using testutil::ToHex;

// 114 bytes, so the ChaCha20 keystream runs over one full 64-byte block and 50 bytes of a second
// one.
constexpr std::string_view kSunscreen =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
    "be it.";

// RFC 8439 section 2.8.2.
TEST(ChaCha20Poly1305, Rfc8439Vector) {
  // Range includes both of its ends: 0x80 to 0x9f is 32 bytes, exactly a key.
  Bytes key = Range(0x80, 0x9f);
  Bytes nonce = Hex("070000004041424344454647");
  Bytes aad = Hex("50515253c0c1c2c3c4c5c6c7");
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e06"
      "0b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d265"
      "86cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";  // tag
  Bytes sealed = ChaCha20Poly1305Seal(key, nonce, Text(kSunscreen), aad).value();
  EXPECT_EQ(ToHex(sealed), expected);
  EXPECT_EQ(ChaCha20Poly1305Open(key, nonce, sealed, aad).value().text(), kSunscreen);
}

// A context used message after message gives what the one-shot functions
// give, whatever changes between two messages: the nonce alone, the key,
// the direction, or a refused message in between.
TEST(ChaCha20Poly1305Context, AgreesWithTheOneShotFunctionsMessageAfterMessage) {
  // The two keys differ in every byte. The steps below walk through the branches of the context's
  // start: step 2 changes the nonce alone, step 3 the key, step 5 the direction. Step 7 follows a
  // refused open under the same key and direction, so it relies on the key still set from before
  // the refusal.
  const Bytes k1 = Range(1, 32), k2 = Range(33, 64);
  struct Step {
    const Bytes* key;
    std::uint8_t nonce;
    bool seal;
    bool tamper;  // an open of an altered message, refused
  } steps[] = {
      {&k1, 1, true, false}, {&k1, 2, true, false},  {&k2, 3, true, false},  {&k1, 4, true, false},
      {&k1, 5, false, false}, {&k1, 6, false, true}, {&k1, 7, false, false}, {&k2, 8, false, false},
      {&k2, 9, true, false},  {&k2, 9, false, false},
  };
  ChaCha20Poly1305Context ctx;
  const Bytes aad = ToBytes("header");
  for (const Step& st : steps) {
    // The step's number is the only nonzero byte of the nonce, so two steps under one key and
    // direction never share a nonce.
    Bytes nonce(12, 0);
    nonce[4] = st.nonce;
    const std::string what = "nonce " + std::to_string(st.nonce);
    Bytes message = ToBytes("message number " + std::to_string(st.nonce));
    // The one-shot seal is the reference even for the steps that open: it runs on libsodium and
    // the context on OpenSSL, so agreement here is between two implementations.
    Bytes sealed = ChaCha20Poly1305Seal(*st.key, nonce, message, aad).value();
    if (st.seal) {
      Bytes data = message;
      std::array<std::uint8_t, kChaCha20Poly1305TagSize> tag{};
      ASSERT_FALSE(ctx.SealInPlace(*st.key, nonce, data, tag, aad)) << what;
      // The context hands the tag back apart from the data; joined as ciphertext then tag, the two
      // have the one-shot form.
      data.insert(data.end(), tag.begin(), tag.end());
      EXPECT_EQ(ToHex(data), ToHex(sealed)) << what;
      continue;
    }
    // The message is never empty, so byte 0 belongs to the ciphertext and the tag itself stays as
    // it was.
    if (st.tamper) sealed[0] ^= 1;
    // Cuts the sealed form back into its parts: "message number 5" is 16 bytes, sealed 32, so data
    // takes the first 16 and tag the last 16.
    Bytes data(sealed.begin(), sealed.end() - kChaCha20Poly1305TagSize);
    std::array<std::uint8_t, kChaCha20Poly1305TagSize> tag{};
    std::copy(sealed.end() - kChaCha20Poly1305TagSize, sealed.end(), tag.begin());
    Error err = ctx.OpenInPlace(*st.key, nonce, data, tag, aad);
    if (st.tamper) {
      EXPECT_TRUE(Is(err, ErrOpenFailed)) << what;
    } else {
      ASSERT_FALSE(err) << what;
      EXPECT_EQ(data, message) << what;
    }
  }
}

TEST(ChaCha20Poly1305, OpenRefusesAnyChange) {
  Bytes key = Range(1, 32), nonce = Range(1, 12), aad = ToBytes("header");
  Bytes sealed = ChaCha20Poly1305Seal(key, nonce, Text("attack at dawn"), aad).value();
  // Asks for ErrOpenFailed itself, so a call turned down for its parameters does not count as a
  // failed authentication.
  auto refused = [&](ByteView k, ByteView n, ByteView s, ByteView a) {
    auto r = ChaCha20Poly1305Open(k, n, s, a);
    return !r && Is(r.error(), ErrOpenFailed);
  };
  // The sealed form is 14 bytes of ciphertext and 16 of tag: i from 0 to 13 alters the ciphertext,
  // 14 to 29 the tag.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes bad = sealed;
    bad[i] ^= 0x20;
    EXPECT_TRUE(refused(key, nonce, bad, aad)) << "byte " << i;
  }
  Bytes other_key = key;
  other_key[31] ^= 1;
  Bytes other_nonce = nonce;
  other_nonce[0] ^= 1;
  EXPECT_TRUE(refused(other_key, nonce, sealed, aad));
  EXPECT_TRUE(refused(key, other_nonce, sealed, aad));
  EXPECT_TRUE(refused(key, nonce, sealed, Text("headex")));
  EXPECT_TRUE(refused(key, nonce, sealed, {}));
  // With 29 bytes left there is still room for a tag, but the last 16 bytes are now the wrong
  // ones. The 15 bytes of the next case are shorter than a tag and are refused before any
  // decryption.
  EXPECT_TRUE(refused(key, nonce, ByteView(sealed).first(sealed.size() - 1), aad));
  EXPECT_TRUE(refused(key, nonce, ByteView(sealed).first(15), aad));

  // Empty plaintext and empty associated data are valid.
  Bytes empty = ChaCha20Poly1305Seal(key, nonce, {}, {}).value();
  EXPECT_EQ(empty.size(), kChaCha20Poly1305TagSize);
  EXPECT_TRUE(ChaCha20Poly1305Open(key, nonce, empty, {}).value().empty());
  // With no plaintext the tag still covers the associated data, so adding some breaks it.
  EXPECT_TRUE(refused(key, nonce, empty, aad));

  // Wrong lengths are the caller's mistake and give a different error from a forged message. 24
  // bytes would be a valid nonce for the XChaCha20 variant, but not here.
  EXPECT_TRUE(Is(ChaCha20Poly1305Seal(Range(1, 31), nonce, {}, {}).error(), ErrAeadParameter));
  EXPECT_TRUE(Is(ChaCha20Poly1305Open(key, Range(1, 24), sealed, aad).error(), ErrAeadParameter));
}

// RFC 9180 appendix A.2.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
// ChaCha20Poly1305, base mode.
struct HpkeVector {
  static constexpr std::string_view info = "4f6465206f6e2061204772656369616e2055726e";
  static constexpr std::string_view ikmE = "909a9b35d3dc4713a5e72a4da274b55d3d3821a37e5d099e74a647db583a904b";
  static constexpr std::string_view pkEm = "1afa08d3dec047a643885163f1180476fa7ddb54c6a8029ea33f95796bf2ac4a";
  static constexpr std::string_view skEm = "f4ec9b33b792c372c1d2c2063507b684ef925b8c75a42dbcbf57d63ccd381600";
  static constexpr std::string_view ikmR = "1ac01f181fdf9f352797655161c58b75c656a6cc2716dcb66372da835542e1df";
  static constexpr std::string_view pkRm = "4310ee97d88cc1f088a5576c77ab0cf5c3ac797f3d95139c6c84b5429c59662a";
  static constexpr std::string_view skRm = "8057991eef8f1f1af18f4a9491d16a1ce333f695d4db8e38da75975c4478e0fb";
  static constexpr std::string_view key = "ad2744de8e17f4ebba575b3f5f5a8fa1f69c2a07f6e7500bc60ca6e3e3ec1c91";
  static constexpr std::string_view base_nonce = "5c4d98150661b848853b547f";
  static constexpr std::string_view exporter_secret =
      "a3b010d4994890e2c6968a36f64470d3c824c8f5029942feb11e7a74b2921922";
  static constexpr std::string_view plaintext = "4265617574792069732074727574682c20747275746820626561757479";
  struct Encryption {
    std::string_view aad, ciphertext;
  };
  // The order counts: entry i is the message with sequence number i, counted from 0, so the test
  // must seal and open them in turn.
  static constexpr Encryption encryptions[] = {
      {"436f756e742d30",
       "1c5250d8034ec2b784ba2cfd69dbdb8af406cfe3ff938e131f0def8c8b60b4db21993c62ce81883d2dd1b51a28"},
      {"436f756e742d31",
       "6b53c051e4199c518de79594e1c4ab18b96f081549d45ce015be002090bb119e85285337cc95ba5f59992dc98c"},
      {"436f756e742d32",
       "71146bd6795ccc9c49ce25dda112a48f202ad220559502cef1f34271e0cb4b02b4f10ecac6f48c32f878fae86b"},
  };
  struct Export {
    std::string_view context, value;
  };
  static constexpr Export exports[] = {
      {"", "4bbd6243b8bb54cec311fac9df81841b6fd61f56538a775e7c80a9f40160606e"},
      {"00", "8c1df14732580e5501b00f82b10a1647b40713191b7c1240ac80e2b68808ba69"},
      {"54657374436f6e74657874", "5acb09211139c43b3090489a9da433e8a30ee7188ba8b0a9a1ccf0c229283e53"},
  };
};

TEST(Hpke, Rfc9180BaseModeVector) {
  using V = HpkeVector;
  // Deriving the ephemeral pair from fixed input makes the whole exchange repeatable; a random
  // pair would give other bytes on each run.
  auto ephemeral = HpkeDeriveKeyPair(Hex(V::ikmE)).value();
  EXPECT_EQ(ToHex(ephemeral.Bytes()), V::skEm);
  EXPECT_EQ(ToHex(ephemeral.PublicKey()), V::pkEm);
  auto recipient = HpkeDeriveKeyPair(Hex(V::ikmR)).value();
  EXPECT_EQ(ToHex(recipient.Bytes()), V::skRm);
  EXPECT_EQ(ToHex(recipient.PublicKey()), V::pkRm);

  // The encapsulated key is the ephemeral public key itself, which is why enc is compared with
  // pkEm.
  auto [enc, sender] = HpkeSetupBaseSWithEphemeral(Hex(V::pkRm), Hex(V::info), ephemeral).value();
  EXPECT_EQ(ToHex(enc), V::pkEm);
  EXPECT_EQ(ToHex(sender.schedule().key), V::key);
  EXPECT_EQ(ToHex(sender.schedule().base_nonce), V::base_nonce);
  EXPECT_EQ(ToHex(sender.schedule().exporter_secret), V::exporter_secret);

  // The receiver reaches the same key and base nonce from enc and its own private key, without
  // seeing the ephemeral one.
  auto receiver = HpkeSetupBaseR(enc, recipient, Hex(V::info)).value();
  EXPECT_EQ(ToHex(receiver.schedule().key), V::key);
  EXPECT_EQ(ToHex(receiver.schedule().base_nonce), V::base_nonce);

  for (const auto& e : V::encryptions) {
    SCOPED_TRACE(e.aad);
    Bytes ct = sender.Seal(Hex(e.aad), Hex(V::plaintext)).value();
    EXPECT_EQ(ToHex(ct), e.ciphertext);
    EXPECT_EQ(ToHex(receiver.Open(Hex(e.aad), ct).value()), V::plaintext);
  }
  // Both sides have handled three messages by now and still export the listed values, so an export
  // does not depend on the sequence.
  for (const auto& x : V::exports) {
    EXPECT_EQ(ToHex(sender.Export(Hex(x.context), 32).value()), x.value);
    EXPECT_EQ(ToHex(receiver.Export(Hex(x.context), 32).value()), x.value);
  }
}

TEST(Hpke, SequenceAndRefusals) {
  auto recipient = X25519PrivateKey::Generate().value();
  auto [enc, sender] = HpkeSetupBaseS(recipient.PublicKey(), Text("info")).value();
  // Both messages have the same associated data, so it cannot be what makes the second one fail in
  // the first one's place.
  Bytes first = sender.Seal(Text("a"), Text("one")).value();
  Bytes second = sender.Seal(Text("a"), Text("two")).value();

  auto receiver = HpkeSetupBaseR(enc, recipient, Text("info")).value();
  // Out of order: the second message does not open as the first, and the
  // failure does not advance the sequence.
  EXPECT_TRUE(Is(receiver.Open(Text("a"), second).error(), ErrOpenFailed));
  EXPECT_EQ(receiver.Open(Text("a"), first).value().text(), "one");
  EXPECT_EQ(receiver.Open(Text("a"), second).value().text(), "two");

  // A different info or recipient key derives different keys.
  auto wrong_info = HpkeSetupBaseR(enc, recipient, Text("other")).value();
  // A wrong info does not fail at setup, since neither side sends it to the other; it shows only
  // when a message fails to open.
  EXPECT_FALSE(wrong_info.Open(Text("a"), first));
  auto stranger = X25519PrivateKey::Generate().value();
  // The single-shot open handles the first message of a fresh context, so first is the message
  // that fits its sequence; only the key is wrong.
  EXPECT_FALSE(HpkeOpen(enc, stranger, Text("info"), Text("a"), first));

  // Malformed or low-order encapsulated keys are refused at setup.
  EXPECT_TRUE(Is(HpkeSetupBaseR(Bytes(31, 1), recipient, {}).error(), ErrHpkeSetup));
  auto zero = HpkeSetupBaseR(Bytes(32, 0), recipient, {});
  // An assertion that ends the test, because error() below is read from a result that must have
  // failed. That error matches both the setup error and its cause.
  ASSERT_FALSE(zero);
  EXPECT_TRUE(Is(zero.error(), ErrHpkeSetup));
  EXPECT_TRUE(Is(zero.error(), ErrX25519ZeroSecret));
  EXPECT_TRUE(Is(HpkeSetupBaseS(Bytes(32, 0), {}).error(), ErrHpkeSetup));

  // Single-shot round trip.
  auto sealed = HpkeSeal(recipient.PublicKey(), Text("i"), Text("aad"), Text("secret")).value();
  EXPECT_EQ(sealed.enc.size(), kHpkeEncSize);
  // "secret" is 6 bytes, so 22 with the tag.
  EXPECT_EQ(sealed.ciphertext.size(), 6 + kChaCha20Poly1305TagSize);
  EXPECT_EQ(HpkeOpen(sealed.enc, recipient, Text("i"), Text("aad"), sealed.ciphertext).value().text(), "secret");
  EXPECT_TRUE(Is(HpkeDeriveKeyPair(Bytes(31, 1)).error(), ErrInvalidKey));
}

}  // namespace
}  // namespace qb::crypto
