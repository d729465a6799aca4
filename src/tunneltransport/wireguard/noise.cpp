/*
 * Runs the WireGuard handshake: CreateInitiation, ConsumeInitiation, CreateResponse and
 * ConsumeResponse, in that order across the two sides, ending in a pair of session keys on each.
 * Both sides carry a chaining key ck, fed with the secrets, and a hash h, fed with the transcript.
 * They must mix the same values in the same order, or the next open fails. InitiatorState and
 * ConsumedInitiation carry ck and h between the two steps on either side. The MAC fields are
 * neither filled nor checked here.
 */
#include "tunneltransport/wireguard/noise.h"

#include <cstring>

#include "base/crypto/blake2s.h"
#include "base/crypto/chacha20poly1305.h"

namespace qb::tunneltransport::wireguard {
namespace {

using crypto::Blake2s256;
using crypto::HmacBlake2s;

// Both ends hash these strings, so every byte counts: a changed character gives different keys and
// no handshake with other implementations. As string views they exclude the terminating zero.
constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr std::string_view kLabelMac1 = "mac1----";
constexpr std::string_view kLabelCookie = "cookie--";

// The chaining key and hash every handshake starts from.
struct Initial {
  Key chaining_key;
  Key hash;
};

const Initial& initial() {
  // Computed on the first call and then shared; the language makes this initialisation
  // thread-safe.
  static const Initial v = [] {
    Initial i;
    i.chaining_key = Blake2s256(encoding::AsBytes(kConstruction));
    i.hash = Blake2s256(i.chaining_key, encoding::AsBytes(kIdentifier));
    return i;
  }();
  return v;
}

// KDF_n of the whitepaper: HMAC-BLAKE2s expansion of the chaining key.
void kdf(const Key& ck, ByteView input, Key* t1, Key* t2 = nullptr, Key* t3 = nullptr) {
  // ck and input are used up here, before any output is written, so callers may pass &ck as t1 and
  // replace the chaining key in place.
  Key t0 = HmacBlake2s(ck, input);
  const std::uint8_t one = 1, two = 2, three = 3;
  Key a = HmacBlake2s(t0, ByteView(&one, 1));
  if (t2 || t3) {
    Key b = HmacBlake2s(t0, a, ByteView(&two, 1));
    if (t3) *t3 = HmacBlake2s(t0, b, ByteView(&three, 1));
    if (t2) *t2 = b;
    crypto::Wipe(b);
  }
  *t1 = a;
  crypto::Wipe(a);
  crypto::Wipe(t0);
}

void mixHash(Key& h, ByteView data) { h = Blake2s256(h, data); }

// A fixed nonce is sound only because each key seals a single message: callers derive a fresh key
// through kdf before every seal.
const std::array<std::uint8_t, 12> kZeroNonce{};

// N must be the plaintext size plus the 16-byte tag: 32 gives 48 for the static key, 12 gives 28
// for the timestamp, and empty gives 16. Any other result is refused before the copy.
template <std::size_t N>
bool seal(const Key& key, ByteView plain, const Key& aad, std::array<std::uint8_t, N>& out) {
  auto sealed = crypto::ChaCha20Poly1305Seal(key, kZeroNonce, plain, aad);
  if (!sealed || sealed->size() != N) return false;
  std::memcpy(out.data(), sealed->data(), N);
  return true;
}

// The cause of a failure is dropped, so every message that does not authenticate yields the same
// error.
Result<crypto::SecretBytes> open(const Key& key, ByteView sealed, const Key& aad) {
  auto r = crypto::ChaCha20Poly1305Open(key, kZeroNonce, sealed, aad);
  if (!r) return Fail(ErrHandshakeRefused);
  return r;
}

Result<Key> dh(const crypto::X25519PrivateKey& priv, ByteView pub) {
  auto s = priv.SharedSecret(pub);
  if (!s) return Fail(Errorf("%w: %w", ErrHandshakeRefused, s.error()));
  Key out;
  std::memcpy(out.data(), s->data(), out.size());
  return out;
}

// Mixes DH(priv, pub) into the chaining key ck, the shared secret wiped at
// once, as both sides of a response do twice.
Error mixDH(Key& ck, const crypto::X25519PrivateKey& priv, ByteView pub) {
  Key shared = QB_TRY(dh(priv, pub));
  kdf(ck, shared, &ck);
  crypto::Wipe(shared);
  return {};
}

Key labelled(std::string_view label, const Key& pub) { return Blake2s256(encoding::AsBytes(label), pub); }

Result<Key> asKey(ByteView b) {
  if (b.size() != 32) return Fail(ErrHandshakeRefused);
  Key k;
  std::memcpy(k.data(), b.data(), 32);
  return k;
}

}  // namespace

Result<Identity> Identity::FromPrivate(ByteView private_key) {
  auto priv = QB_TRY(crypto::X25519PrivateKey::FromBytes(private_key));
  Identity id;
  id.public_key = priv.PublicKey();
  // The public key is taken above because this line moves priv away. Copies of the Identity share
  // the one private key through the pointer.
  id.private_key = std::make_shared<const crypto::X25519PrivateKey>(std::move(priv));
  id.mac1_key = labelled(kLabelMac1, id.public_key);
  id.cookie_key = labelled(kLabelCookie, id.public_key);
  return id;
}

PeerKeys PeerKeys::For(const Key& remote_public, const Key& preshared, const Identity* self) {
  PeerKeys p;
  p.remote_public = remote_public;
  p.preshared = SecretKey(preshared);
  p.mac1_key = labelled(kLabelMac1, remote_public);
  p.cookie_key = labelled(kLabelCookie, remote_public);
  if (self && self->private_key) {
    // A failed exchange is not reported here: static_static stays empty, and staticStatic tries
    // again during the handshake and returns the error there.
    if (auto ss = dh(*self->private_key, remote_public)) {
      p.static_static.emplace(*ss);
      crypto::Wipe(*ss);
    }
  }
  return p;
}

namespace {

// DH(our static, its static): the peer's precomputed one, else made now.
Result<Key> staticStatic(const Identity& self, const PeerKeys* peer, const Key& remote_public) {
  if (peer && peer->static_static) return peer->static_static->bytes;
  return dh(*self.private_key, remote_public);
}

}  // namespace

// Big-endian output makes byte order follow time order, so stamps can be compared bytewise. For
// 1.5 s after the epoch, secs is 0x400000000000000b and nanos is 500000000, stored as 1d cd 65 00.
Timestamp Tai64n(Time t) {
  auto ns = t.time_since_epoch().count();
  std::uint64_t secs = static_cast<std::uint64_t>(ns / 1'000'000'000) + 0x400000000000000aULL;
  std::uint32_t nanos = static_cast<std::uint32_t>(ns % 1'000'000'000);
  Timestamp out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

Result<Initiation> CreateInitiation(const Identity& self, const PeerKeys& peer, InitiatorState& state,
                                    std::uint32_t local_index, Time now, crypto::RandomSource& rng) {
  Key ck = initial().chaining_key;
  Key h = initial().hash;
  // The responder's public key opens the transcript, so an initiation made for another key fails
  // to open.
  mixHash(h, peer.remote_public);

  auto eph = QB_TRY(crypto::X25519PrivateKey::Generate(rng));
  Initiation msg;
  msg.sender = local_index;
  msg.ephemeral = eph.PublicKey();
  kdf(ck, msg.ephemeral, &ck);
  mixHash(h, msg.ephemeral);

  Key key;
  Key es = QB_TRY(dh(eph, peer.remote_public));
  kdf(ck, es, &ck, &key);
  crypto::Wipe(es);
  // The hash is the associated data as it stood before this ciphertext; mixing comes after
  // sealing, and the consumer must open before it mixes.
  if (!seal(key, self.public_key, h, msg.encrypted_static)) return Fail(ErrHandshakeRefused);
  mixHash(h, msg.encrypted_static);

  Key ss = QB_TRY(staticStatic(self, &peer, peer.remote_public));
  kdf(ck, ss, &ck, &key);
  crypto::Wipe(ss);
  Timestamp ts = Tai64n(now);
  if (!seal(key, ts, h, msg.encrypted_timestamp)) return Fail(ErrHandshakeRefused);
  mixHash(h, msg.encrypted_timestamp);
  crypto::Wipe(key);

  // State is written only once everything has succeeded, so a failed attempt leaves the caller's
  // earlier state as it was.
  state.hash = SecretKey(h);
  state.chaining_key = SecretKey(ck);
  state.ephemeral = std::move(eph);
  state.local_index = local_index;
  crypto::Wipe(ck);
  return msg;
}

// Mirrors CreateInitiation with the key roles swapped. An empty known_peer, or one that returns
// null, is fine: the static exchange is then computed on the spot. The timestamp is returned, not
// compared with earlier ones.
Result<ConsumedInitiation> ConsumeInitiation(const Identity& self, const Initiation& msg,
                                             const std::function<const PeerKeys*(const Key&)>& known_peer) {
  Key ck = initial().chaining_key;
  Key h = initial().hash;
  mixHash(h, self.public_key);
  kdf(ck, msg.ephemeral, &ck);
  mixHash(h, msg.ephemeral);

  Key key;
  Key es = QB_TRY(dh(*self.private_key, msg.ephemeral));
  kdf(ck, es, &ck, &key);
  crypto::Wipe(es);
  auto remote_static = QB_TRY(open(key, msg.encrypted_static, h));
  Key remote = QB_TRY(asKey(remote_static.view()));
  mixHash(h, msg.encrypted_static);

  Key ss = QB_TRY(staticStatic(self, known_peer ? known_peer(remote) : nullptr, remote));
  kdf(ck, ss, &ck, &key);
  crypto::Wipe(ss);
  // This key depends on the static-static secret, so opening the timestamp shows that the sender
  // holds the private half of the static key it claimed.
  auto ts = QB_TRY(open(key, msg.encrypted_timestamp, h));
  mixHash(h, msg.encrypted_timestamp);
  crypto::Wipe(key);

  ConsumedInitiation out;
  out.remote_public = remote;
  std::memcpy(out.timestamp.data(), ts.data(), kTimestampSize);
  out.remote_index = msg.sender;
  out.remote_ephemeral = msg.ephemeral;
  out.hash = SecretKey(h);
  out.chaining_key = SecretKey(ck);
  crypto::Wipe(ck);
  return out;
}

// Continues from copies of the hash and chaining key in the consumed initiation. The peer must be
// the one whose key is in.remote_public, or the second exchange differs from the initiator's and
// its open fails.
Result<std::pair<Response, SessionKeys>> CreateResponse(const Identity& self, const PeerKeys& peer,
                                                        const ConsumedInitiation& in, std::uint32_t local_index,
                                                        crypto::RandomSource& rng) {
  (void)self;
  Key ck = in.chaining_key.bytes;
  Key h = in.hash.bytes;
  auto eph = QB_TRY(crypto::X25519PrivateKey::Generate(rng));
  Response msg;
  msg.sender = local_index;
  msg.receiver = in.remote_index;
  msg.ephemeral = eph.PublicKey();
  kdf(ck, msg.ephemeral, &ck);
  mixHash(h, msg.ephemeral);

  QB_CHECK(mixDH(ck, eph, in.remote_ephemeral));
  QB_CHECK(mixDH(ck, eph, peer.remote_public));

  Key tau, key;
  // The preshared key enters last and yields three outputs: the new chaining key, tau for the
  // transcript and the key for the empty seal. A mismatch in it therefore shows up as a bad tag.
  kdf(ck, peer.preshared.bytes, &ck, &tau, &key);
  mixHash(h, tau);
  if (!seal(key, {}, h, msg.encrypted_nothing)) return Fail(ErrHandshakeRefused);
  mixHash(h, msg.encrypted_nothing);

  SessionKeys keys;
  // The initiator sends with the first key; the responder receives with it.
  kdf(ck, {}, &keys.receive.bytes, &keys.send.bytes);
  keys.local_index = local_index;
  keys.remote_index = in.remote_index;
  keys.initiator = false;
  crypto::Wipe(ck);
  crypto::Wipe(tau);
  crypto::Wipe(key);
  return std::pair{msg, std::move(keys)};
}

Result<SessionKeys> ConsumeResponse(const Identity& self, const PeerKeys& peer, const InitiatorState& state,
                                    const Response& msg) {
  // Without a pending ephemeral key, or with another handshake's index, the response is refused
  // before any costly exchange. The state is const, so a refused response does not use it up.
  if (!state.ephemeral || msg.receiver != state.local_index) return Fail(ErrHandshakeRefused);
  Key ck = state.chaining_key.bytes;
  Key h = state.hash.bytes;
  kdf(ck, msg.ephemeral, &ck);
  mixHash(h, msg.ephemeral);

  // Same two secrets as the responder's, in the same order: ephemeral with ephemeral, then our
  // static with its ephemeral.
  QB_CHECK(mixDH(ck, *state.ephemeral, msg.ephemeral));
  QB_CHECK(mixDH(ck, *self.private_key, msg.ephemeral));

  Key tau, key;
  kdf(ck, peer.preshared.bytes, &ck, &tau, &key);
  mixHash(h, tau);
  QB_CHECK(open(key, msg.encrypted_nothing, h));

  SessionKeys keys;
  // The outputs are assigned the other way round from CreateResponse, so the first key is our send
  // key and the responder's receive key.
  kdf(ck, {}, &keys.send.bytes, &keys.receive.bytes);
  keys.local_index = state.local_index;
  keys.remote_index = msg.sender;
  keys.initiator = true;
  crypto::Wipe(ck);
  crypto::Wipe(tau);
  crypto::Wipe(key);
  return keys;
}

}  // namespace qb::tunneltransport::wireguard
