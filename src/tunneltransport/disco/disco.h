// Discovery messages between two engines of a room: a ping and its pong,
// sealed to the receiver's discovery key, sent on the same UDP socket as
// WireGuard to learn whether a direct path works and what address the
// other side saw. The framing is this system's own (other WireGuard
// implementations never see it):
//
//   magic "QB" F0 9F 93 A1 (6) | sender's discovery public key (32) |
//   nonce (24) | XChaCha20-Poly1305 over the body, the first 38 bytes as
//   associated data, under HKDF-SHA256 of the X25519 secret
//
//   body: type (1: ping, 2: pong) | version 1 | transaction ID (12)
//         | pong only: the address the ping came from, 16 bytes (IPv4
//           mapped) and the port, big-endian (2)
//
// The first byte is never a WireGuard message type (1..4) and never the
// first byte of a STUN message, so one socket carries all three.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/crypto/secret.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/netip/netip.h"

namespace qb::tunneltransport::disco {

using Key = std::array<std::uint8_t, 32>;
using TxID = std::array<std::uint8_t, 12>;

inline constexpr std::array<std::uint8_t, 6> kMagic = {'Q', 'B', 0xf0, 0x9f, 0x93, 0xa1};
inline constexpr std::size_t kHeaderSize = 6 + 32 + 24;
inline constexpr std::uint8_t kPing = 1;
inline constexpr std::uint8_t kPong = 2;
inline constexpr std::size_t kMaximumMessage = 256;

struct Message {
  std::uint8_t Type = kPing;
  TxID TransactionID{};
  netip::AddrPort Source;  // pong: where the ping came from
};

// Whether a datagram is framed as a discovery message (magic and length).
bool LooksLikeDisco(encoding::ByteView datagram);

// The sender's discovery public key of a framed message.
std::optional<Key> SenderOf(encoding::ByteView datagram);

// The key two discovery keys seal with, the same from either side: what
// Seal and Open compute (an X25519 and an HKDF) on every call, for a caller
// that keeps it per peer and pays only the cipher on each message.
Result<crypto::SecretBytes> SharedKey(encoding::ByteView ownPrivate, const Key& peerPublic);

// The sealed datagram from senderPrivate to receiverPublic.
Result<encoding::Bytes> Seal(const Message& m, encoding::ByteView senderPrivate, const Key& receiverPublic);
// The same, from the sender's public key and the key it shares with the
// receiver.
Result<encoding::Bytes> Seal(const Message& m, const Key& senderPublic, const crypto::SecretBytes& shared);

// The message, opened with the receiver's private key; an error for
// anything not framed, not authentic or malformed.
Result<Message> Open(encoding::ByteView datagram, encoding::ByteView receiverPrivate);
// The same, with the key the receiver shares with the datagram's sender.
Result<Message> Open(encoding::ByteView datagram, const crypto::SecretBytes& shared);

}  // namespace qb::tunneltransport::disco
