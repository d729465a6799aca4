/*
 * Exercises sealing and opening of discovery messages with key pairs generated afresh in each
 * test. A message goes into Seal with the sender's private key and the receiver's public key, or
 * with the sender's public key and a shared key, and comes back through Open with the receiver's
 * private key or its shared key. Between them the tests hold down the round trip, the equivalence
 * of both key forms and the refusal of altered, shortened or misaddressed messages.
 */
#include "tunneltransport/disco/disco.h"

#include <gtest/gtest.h>

#include "base/crypto/x25519.h"

namespace qb::tunneltransport::disco {
namespace {

struct keyPair {
  encoding::Bytes priv;
  Key pub{};
  keyPair() {
    auto k = crypto::X25519PrivateKey::Generate();
    priv.assign(k->Bytes().begin(), k->Bytes().end());
    pub = k->PublicKey();
  }
};

TEST(Disco, PingAndPongRoundTripSealedToTheReceiver) {
  keyPair a, b, c;
  Message ping{.Type = kPing, .TransactionID = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}};
  auto sealed = Seal(ping, a.priv, b.pub);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_TRUE(LooksLikeDisco(*sealed));
  EXPECT_EQ(SenderOf(*sealed), a.pub);
  auto opened = Open(*sealed, b.priv);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->Type, kPing);
  EXPECT_EQ(opened->TransactionID, ping.TransactionID);
  EXPECT_FALSE(Open(*sealed, c.priv)) << "only the receiver opens it";
  EXPECT_NE(*Seal(ping, a.priv, b.pub), *sealed) << "a fresh nonce each time";

  // One IPv4 and one IPv6 source, as both address forms must survive sealing; comparing the text
  // also covers the port.
  for (const char* source : {"198.51.100.7:41820", "[2001:db8::7]:41821"}) {
    Message pong{.Type = kPong, .TransactionID = ping.TransactionID, .Source = *netip::ParseAddrPort(source)};
    auto back = Open(*Seal(pong, b.priv, a.pub), a.priv);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->Type, kPong);
    EXPECT_EQ(back->Source.String(), source);
  }
}

// The key a peer keeps seals and opens what the private keys do, from
// either side; it opens nothing of another sender.
TEST(Disco, TheSharedKeyStandsForThePrivateKeys) {
  keyPair a, b, c;
  const auto ab = SharedKey(a.priv, b.pub);
  const auto ba = SharedKey(b.priv, a.pub);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ab->Copy(), ba->Copy());
  Message ping{.Type = kPing, .TransactionID = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2}};
  auto sealed = Seal(ping, a.pub, *ab);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(SenderOf(*sealed), a.pub);
  auto opened = Open(*sealed, b.priv);
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_EQ(opened->TransactionID, ping.TransactionID);
  // The opposite pairing: sealed with the private keys, opened with the key b derived from its own
  // private key and a's public key.
  auto again = Open(*Seal(ping, a.priv, b.pub), *ba);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->TransactionID, ping.TransactionID);
  // The message names c as its sender, while ba was derived for a, so it must not open.
  EXPECT_FALSE(Open(*Seal(ping, c.priv, b.pub), *ba)) << "another sender's";
  EXPECT_FALSE(Open(encoding::Bytes(sealed->begin(), sealed->begin() + 40), *ba)) << "not framed";
}

TEST(Disco, RefusesWhatIsNotAnAuthenticMessage) {
  keyPair a, b;
  auto sealed = *Seal({.Type = kPing}, a.priv, b.pub);
  // Flips one bit in each byte in turn, so a change at no position, the readable sender key
  // included, may go unnoticed.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto changed = sealed;
    changed[i] ^= 0x01;
    EXPECT_FALSE(Open(changed, b.priv)) << "byte " << i;
  }
  auto cut = sealed;
  cut.pop_back();
  EXPECT_FALSE(Open(cut, b.priv));
  // A WireGuard initiation and a STUN message are never taken for one.
  encoding::Bytes wireguard(148, 0);
  wireguard[0] = 1;
  encoding::Bytes stun = {0x01, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  stun.resize(120);
  EXPECT_FALSE(LooksLikeDisco(wireguard));
  EXPECT_FALSE(LooksLikeDisco(stun));
  EXPECT_FALSE(Seal({.Type = 3}, a.priv, b.pub));
  EXPECT_FALSE(Seal({.Type = kPong}, a.priv, b.pub)) << "a pong names the address it saw";
}

}  // namespace
}  // namespace qb::tunneltransport::disco
