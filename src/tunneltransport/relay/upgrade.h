// The HTTP/1.1 upgrade that opens the relay protocol on a TLS connection,
// before the first frame: the client asks for kUpgradePath with the header
// Upgrade: kUpgradeToken and Connection: Upgrade; the server answers 101
// Switching Protocols with the same token, and from then on both sides speak
// frames (frame.h). A relay that answers anything else refused the client.
// Both heads are read within kUpgradeHeadLimit bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace qb::tunneltransport::relay {

inline constexpr std::string_view kUpgradePath = "/relay";
inline constexpr std::string_view kUpgradeToken = "quillbrook-relay";
inline constexpr std::size_t kUpgradeHeadLimit = 16384;

// The server did not switch to the relay protocol (its status or its
// Upgrade header).
inline const Error ErrUpgradeRejected = Error::New("relay upgrade rejected");
// A head that never ended within the limit, or that is not HTTP/1.1.
inline const Error ErrUpgradeMalformed = Error::New("relay upgrade head is malformed");

// The client's request, the relay address ("host:port") as its Host.
std::string UpgradeRequest(std::string_view hostPort);
// The server's answer that switches the protocol.
std::string UpgradeResponse();
// The answer to a request the server refuses.
std::string UpgradeRefusal();

// The head at the front of what a connection has read so far, up to and
// including its blank line, taken out of it (what follows stays, the first
// frames); none while the blank line has not arrived, and
// ErrUpgradeMalformed once kUpgradeHeadLimit bytes have not held one, so a
// peer cannot make the head grow.
Result<std::optional<std::string>> TakeUpgradeHead(std::vector<std::uint8_t>& received);

// The response head up to its blank line: status 101 and an Upgrade header
// equal to the token in any case, else ErrUpgradeRejected.
Error CheckUpgradeResponse(std::string_view head);
// The request head: GET of kUpgradePath over HTTP/1.1 with Upgrade equal to
// the token in any case and a Connection header naming upgrade, else
// ErrUpgradeRejected.
Error CheckUpgradeRequest(std::string_view head);

}  // namespace qb::tunneltransport::relay
