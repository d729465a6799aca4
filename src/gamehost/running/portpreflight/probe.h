// The 128-byte probe packet of a public port check: a prober of the control
// server sends a request with a challenge of its choosing to one port of the
// check, and the node answers with a response that echoes the challenge and
// carries an HMAC-SHA256 tag under the check's key, proving it holds the key.
//
//   auto [challenge, ok] = Authenticate(received, begin, port, false);
//   if (ok) answer = QB_TRY(Packet(begin, port, challenge, true));
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "gamehost/protocol/portpreflight/messages.h"

namespace qb::gamehost::portpreflight {

inline constexpr std::size_t packetSize = 128;
using Challenge = std::array<std::uint8_t, 32>;

// The packet for the check's port, as a request or (response) an answer;
// ErrWire for an invalid check ID, key or port.
Result<encoding::Bytes> Packet(const Begin& begin, const Port& port, const Challenge& challenge, bool response);
// The packet's challenge and whether every one of its 128 bytes is what
// Packet gives for it (compared in constant time).
std::pair<Challenge, bool> Authenticate(encoding::ByteView received, const Begin& begin, const Port& port,
                                        bool response);

}  // namespace qb::gamehost::portpreflight
