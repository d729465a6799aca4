// STUN (RFC 8489) binding, as the tunnel engine uses it to learn the address
// and port a NAT shows for its WireGuard socket: the binding request it
// sends from that socket, and the strict reading of a binding success
// response (XOR-MAPPED-ADDRESS, else MAPPED-ADDRESS; FINGERPRINT checked
// when present). Requests carry no credentials; a response is matched to
// its request by the 96-bit transaction ID.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/crypto/random.h"
#include "base/crypto/secret.h"
#include "base/netip/netip.h"

namespace qb::tunneltransport::stun {

using crypto::ByteView;
using TransactionID = std::array<std::uint8_t, 12>;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

// Whether a datagram is a STUN message at all (the two top bits zero, the
// magic cookie in place, a length that fits): what the engine's socket uses
// to tell STUN from WireGuard.
bool IsMessage(ByteView datagram);

// A binding request with the transaction ID and a FINGERPRINT.
std::array<std::uint8_t, kHeaderSize + 8> BindingRequest(const TransactionID& id);

struct BindingResponse {
  TransactionID id{};
  netip::AddrPort mapped;
};

// A binding success response, or nothing: any other message, a malformed
// attribute, a FINGERPRINT that does not match, or no mapped address.
std::optional<BindingResponse> ParseBindingResponse(ByteView datagram);

}  // namespace qb::tunneltransport::stun
