// Decoding of the server's small protocol payloads: the welcome (kind 2),
// the reconnect notice (kind 18) and the cumulative acknowledgement
// (kind 19), with the strict list checks the other server decoders share.
// Every decoder refuses unknown fields, wrong wire types and repeats of
// single fields, and reports any failure as ErrInvalidControlFrame.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/protocol/control/envelope.h"

namespace qb::gamehost {

struct ServerControlWelcome {
  Time ServerTime{};
  std::string MinimumNodeVersion;
  ControlProtocolVersion MinimumControlProtocol;
  ControlProtocolVersion MinimumAdapterProtocol;
  std::uint64_t CredentialEpoch = 0;
  std::uint64_t DesiredRevision = 0;
  std::uint32_t ReconcileMode = 0;
  std::vector<std::string> EnabledCapabilities;
  std::string HostTimeState;  // "TRUSTED" or "TIME_UNTRUSTED"
  Duration CumulativeACKInterval{};
  friend bool operator==(const ServerControlWelcome&, const ServerControlWelcome&) = default;
};

struct ControlReconnectNotice {
  Time Deadline{};
  Duration JitterMax{};
  std::string Reason;
  ControlProtocolVersion MinimumProtocol;
  friend bool operator==(const ControlReconnectNotice&, const ControlReconnectNotice&) = default;
};

struct ControlCumulativeAcknowledgement {
  std::uint64_t CumulativeSequence = 0;
  std::vector<std::uint64_t> GapNACKs;
  Time AcknowledgedAt{};
  friend bool operator==(const ControlCumulativeAcknowledgement&,
                         const ControlCumulativeAcknowledgement&) = default;
};

Result<ServerControlWelcome> UnmarshalServerWelcome(const ControlEnvelope& envelope);
Result<ControlReconnectNotice> UnmarshalReconnectNotice(const ControlEnvelope& envelope);
Result<ControlCumulativeAcknowledgement> UnmarshalCumulativeAcknowledgement(const ControlEnvelope& envelope);

// A nested version message: field 1 Major (non-zero), field 2 Minor.
Result<ControlProtocolVersion> decodeControlProtocolVersion(ByteView bytes);

// 1 to 64 ASCII letters, digits, "-", "." or "_".
bool controlKeyIdentifier(std::string_view value);
// Strictly increasing byte order, every entry a control key identifier.
bool strictStableKeys(const std::vector<std::string>& list);
// Strictly increasing byte order, every entry a stable opaque identifier.
bool strictIdentifiers(const std::vector<std::string>& list);

// A varint time of the server's wires: at most 2^63 - 1 milliseconds.
Result<Time> serverControlTime(std::uint64_t unixMilli);

}  // namespace qb::gamehost
