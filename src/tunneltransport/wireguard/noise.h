// The Noise_IKpsk2 handshake of WireGuard: the initiator's first message,
// the responder's answer, and the two transport keys both sides derive.
// Only the cryptography lives here; which peer, which index and whether a
// message is timely are the device's decisions.
//
//   initiator                           responder
//   CreateInitiation(id_i, peer_r, hs)  ->
//                                       ConsumeInitiation(id_r, msg) -> remote static, timestamp
//                                       CreateResponse(id_r, peer_i, consumed, index) -> keys_r
//   ConsumeResponse(id_i, peer_r, hs, msg) -> keys_i
//
// The MAC fields are left zero here; the cookie module fills and checks them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "base/crypto/random.h"
#include "base/crypto/x25519.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "tunneltransport/wireguard/messages.h"

namespace qb::tunneltransport::wireguard {

using Timestamp = std::array<std::uint8_t, kTimestampSize>;

inline const Error ErrHandshakeRefused = Error::New("wireguard handshake refused");

// A key that wipes itself.
struct SecretKey {
  Key bytes{};
  SecretKey() = default;
  explicit SecretKey(const Key& k) : bytes(k) {}
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey() { crypto::Wipe(bytes); }
};

// This device's static identity and the two keys peers use to address it.
struct Identity {
  static Result<Identity> FromPrivate(ByteView private_key);
  std::shared_ptr<const crypto::X25519PrivateKey> private_key;
  Key public_key{};
  Key mac1_key{};    // HASH("mac1----" || public key): checks MAC1 of messages to us
  Key cookie_key{};  // HASH("cookie--" || public key): seals our cookie replies
};

// What this device knows of one peer's static identity. Given this
// device's identity, For also derives the two static keys' shared secret,
// which every handshake with the peer needs: made once, it is not made
// again on the way of each initiation.
struct PeerKeys {
  static PeerKeys For(const Key& remote_public, const Key& preshared, const Identity* self = nullptr);
  Key remote_public{};
  SecretKey preshared;
  Key mac1_key{};    // HASH("mac1----" || remote public): our MAC1 of messages to it
  Key cookie_key{};  // HASH("cookie--" || remote public): opens its cookie replies
  // DH(our static, its static) under the identity For was given; none
  // without one, or for a low-order key (whose handshakes are refused).
  std::optional<SecretKey> static_static;
};

// The initiator's state between its initiation and the response.
struct InitiatorState {
  SecretKey hash;
  SecretKey chaining_key;
  std::optional<crypto::X25519PrivateKey> ephemeral;
  std::uint32_t local_index = 0;
};

// A decrypted initiation: who sent it, when, and the state to answer from.
struct ConsumedInitiation {
  Key remote_public{};
  Timestamp timestamp{};
  std::uint32_t remote_index = 0;
  Key remote_ephemeral{};
  SecretKey hash;
  SecretKey chaining_key;
};

// A session's two keys and indices.
struct SessionKeys {
  SecretKey send;
  SecretKey receive;
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  bool initiator = false;
};

// TAI64N of t: the label 2^62 + 10 plus seconds, then nanoseconds, both
// big-endian, so later times compare greater byte by byte.
Timestamp Tai64n(Time t);

Result<Initiation> CreateInitiation(const Identity& self, const PeerKeys& peer, InitiatorState& state,
                                    std::uint32_t local_index, Time now,
                                    crypto::RandomSource& rng = crypto::SystemRandom());

// Decrypts an initiation addressed to self; ErrHandshakeRefused when it does
// not open (not for us, altered, or a low-order key). known_peer, when
// given, names the keys of the sender once its static key is decrypted
// (null: a stranger), so that their precomputed secret serves.
Result<ConsumedInitiation> ConsumeInitiation(
    const Identity& self, const Initiation& msg,
    const std::function<const PeerKeys*(const Key& remote_public)>& known_peer = {});

// The response to a consumed initiation from peer, and the responder's keys.
Result<std::pair<Response, SessionKeys>> CreateResponse(const Identity& self, const PeerKeys& peer,
                                                        const ConsumedInitiation& in, std::uint32_t local_index,
                                                        crypto::RandomSource& rng = crypto::SystemRandom());

// The initiator's keys from the peer's response to its initiation.
Result<SessionKeys> ConsumeResponse(const Identity& self, const PeerKeys& peer, const InitiatorState& state,
                                    const Response& msg);

}  // namespace qb::tunneltransport::wireguard
