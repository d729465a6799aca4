// The relay protocol between the engine and a relay server, over one TLS
// connection: the server proves its identity by its certificate (pinned or
// publicly trusted), the client upgrades the connection from HTTP/1.1 to
// the relay protocol (upgrade.h), proves it holds the node key it
// registers, and then both sides exchange WireGuard datagrams addressed by
// node public key. The framing is this system's own (no other relay speaks
// it):
//
//   frame: type (1) | payload length, big-endian (4) | payload
//
//   1 challenge  server -> client  version 1 (1) | server's ephemeral X25519
//                                  public key (32) | nonce (32)
//   2 hello      client -> server  version 1 (1) | client node public key (32)
//                                  | proof (32) | application name (0..64)
//   3 accept     server -> client  empty: the client is registered (the
//                                  server's information that the greeting
//                                  ended)
//   4 send       client -> server  destination node key (32) | datagram
//   5 receive    server -> client  source node key (32) | datagram
//   6 ping       either way        8 opaque bytes
//   7 pong       either way        the ping's 8 bytes
//
// The proof is HMAC-SHA256 keyed with X25519(node private key, ephemeral
// public key) over the tag "quillbrook/relay/client-proof/v1" (no trailing
// zero), the nonce, the client key and the ephemeral key: only the holder
// of the node key can compute it, and it is bound to this one connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/secret.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"

namespace qb::tunneltransport::relay {

using encoding::ByteView;
using encoding::Bytes;
using Key = std::array<std::uint8_t, 32>;

inline constexpr std::uint8_t kFrameChallenge = 1;
inline constexpr std::uint8_t kFrameHello = 2;
inline constexpr std::uint8_t kFrameAccept = 3;
inline constexpr std::uint8_t kFrameSend = 4;
inline constexpr std::uint8_t kFrameReceive = 5;
inline constexpr std::uint8_t kFramePing = 6;
inline constexpr std::uint8_t kFramePong = 7;

inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::size_t kFrameHeaderSize = 5;
// A datagram is at most 65535 bytes; the key before it makes the largest
// payload.
inline constexpr std::size_t kMaximumDatagram = 65535;
inline constexpr std::size_t kMaximumPayload = 32 + kMaximumDatagram;
inline constexpr std::size_t kMaximumApplicationName = 64;
inline constexpr std::string_view kProofTag = "quillbrook/relay/client-proof/v1";
// The application name of a client that only measures the relay (a
// prober): it registers a key of its own for one ping and sends nothing.
inline constexpr std::string_view kProberApplicationName = "relay-prober";

inline const Error ErrMalformedFrame = Error::New("relay frame is malformed");
inline const Error ErrProofRejected = Error::New("relay client proof is not valid");

struct Frame {
  std::uint8_t Type = 0;
  ByteView Payload;  // points into the decoded buffer
};

struct DecodedFrame {
  Frame frame;
  std::size_t consumed = 0;
};

// The frame at the front of buffer; none while the buffer holds only part
// of one; ErrMalformedFrame for an unknown type, a length beyond the
// maximum, or a payload of the wrong size for its type.
Result<std::optional<DecodedFrame>> DecodeFrame(ByteView buffer);

// Appends one frame to out.
void AppendFrame(Bytes& out, std::uint8_t type, ByteView payload);
Bytes EncodeFrame(std::uint8_t type, ByteView payload);

// A datagram frame (send or receive): the key and the datagram.
Bytes EncodePacketFrame(std::uint8_t type, const Key& key, ByteView datagram);
struct PacketPayload {
  Key key{};
  ByteView datagram;
};
// From a checked send or receive frame's payload.
PacketPayload SplitPacketPayload(ByteView payload);

// The server's half of the greeting: the challenge frame to send and what
// it needs to check the answer.
struct ServerChallenge {
  Bytes frame;
  crypto::SecretBytes ephemeralPrivate;
  Key ephemeralPublic{};
  std::array<std::uint8_t, 32> nonce{};
};
Result<ServerChallenge> NewServerChallenge();

// The client's answer to a challenge payload: the hello frame.
Result<Bytes> AnswerChallenge(ByteView challengePayload, ByteView nodePrivateKey, std::string_view applicationName);

struct ClientHello {
  Key nodeKey{};
  std::string applicationName;
};
// The registered client of a hello payload; ErrProofRejected when its proof
// does not hold.
Result<ClientHello> VerifyHello(const ServerChallenge& challenge, ByteView helloPayload);

}  // namespace qb::tunneltransport::relay
