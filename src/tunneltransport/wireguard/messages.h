// The four WireGuard messages on the wire (handshake initiation, handshake
// response, cookie reply, transport data): their sizes, their fields and
// strict decoders. Every field is little-endian; the reserved bytes after
// the type are zero. A decoder reads only a message of exactly its size
// (transport data: at least the header and the tag), so nothing a peer
// sends can make a field read past the datagram.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/crypto/secret.h"

namespace qb::tunneltransport::wireguard {

using crypto::ByteView;
using Key = std::array<std::uint8_t, 32>;
using Mac = std::array<std::uint8_t, 16>;

enum class MessageType : std::uint8_t {
  kInitiation = 1,
  kResponse = 2,
  kCookieReply = 3,
  kTransport = 4,
};

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kTransportMinSize = kTransportHeaderSize + kTagSize;
inline constexpr std::size_t kTimestampSize = 12;

struct Initiation {
  std::uint32_t sender = 0;
  Key ephemeral{};
  std::array<std::uint8_t, 32 + kTagSize> encrypted_static{};
  std::array<std::uint8_t, kTimestampSize + kTagSize> encrypted_timestamp{};
  Mac mac1{};
  Mac mac2{};
};

struct Response {
  std::uint32_t sender = 0;
  std::uint32_t receiver = 0;
  Key ephemeral{};
  std::array<std::uint8_t, kTagSize> encrypted_nothing{};
  Mac mac1{};
  Mac mac2{};
};

struct CookieReply {
  std::uint32_t receiver = 0;
  std::array<std::uint8_t, 24> nonce{};
  std::array<std::uint8_t, 16 + kTagSize> encrypted_cookie{};
};

// A transport message's header; the ciphertext and tag follow it in the
// datagram and stay there (decrypted in place).
struct TransportHeader {
  std::uint32_t receiver = 0;
  std::uint64_t counter = 0;
};

// The message type of a datagram whose size fits that type, or nothing.
std::optional<MessageType> ClassifyMessage(ByteView datagram);

std::optional<Initiation> DecodeInitiation(ByteView datagram);
std::optional<Response> DecodeResponse(ByteView datagram);
std::optional<CookieReply> DecodeCookieReply(ByteView datagram);
std::optional<TransportHeader> DecodeTransportHeader(ByteView datagram);

// Encoders into a buffer of exactly the message's size.
void EncodeInitiation(const Initiation& m, std::span<std::uint8_t, kInitiationSize> out);
void EncodeResponse(const Response& m, std::span<std::uint8_t, kResponseSize> out);
void EncodeCookieReply(const CookieReply& m, std::span<std::uint8_t, kCookieReplySize> out);
void EncodeTransportHeader(const TransportHeader& h, std::span<std::uint8_t, kTransportHeaderSize> out);

// Little-endian helpers shared by the codecs.
std::uint32_t LoadLE32(const std::uint8_t* p);
std::uint64_t LoadLE64(const std::uint8_t* p);
void StoreLE32(std::uint8_t* p, std::uint32_t v);
void StoreLE64(std::uint8_t* p, std::uint64_t v);

}  // namespace qb::tunneltransport::wireguard
