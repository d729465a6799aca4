// The frame of the device control websocket: one protobuf-wire record per
// binary message, in both directions. Its encoder, its strict decoder, the
// frame kinds and the frames the service sends.
//
//   auto frame = QB_TRY(unmarshalDesktopControlFrame(message, decodeNotice));
//   if (frame.Kind == desktopControlKindHeartbeat) send(desktopControlHeartbeatFrame());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "desktop/service/controlframes/endpoint_candidate.h"
#include "desktop/service/controlframes/relay_admission_notice.h"

namespace qb::desktop::service {

inline const Error ErrControlFrameTag = Error::New("control frame has an invalid tag");
inline const Error ErrControlFrameInteger = Error::New("control frame has an invalid integer");
inline const Error ErrControlFrameString = Error::New("control frame has an invalid string");
inline const Error ErrControlFrameReservedEndpoints = Error::New("control frame uses the reserved endpoints field");
inline const Error ErrControlFrameCandidate = Error::New("control frame has an invalid candidate");
inline const Error ErrControlAdmissionNotice = Error::New("invalid control admission notice");
inline const Error ErrControlFrameField = Error::New("control frame has an invalid field");
inline const Error ErrControlFrameLimits = Error::New("control frame fields are outside protocol limits");
inline const Error ErrControlAdmissionMismatch = Error::New("control admission notice does not match event");

inline constexpr std::uint64_t desktopControlKindHello = 1;
inline constexpr std::uint64_t desktopControlKindEvent = 2;
inline constexpr std::uint64_t desktopControlKindAcknowledgement = 3;
inline constexpr std::uint64_t desktopControlKindHeartbeat = 4;
inline constexpr std::uint64_t desktopControlKindLocalEndpointUpdate = 5;
inline constexpr std::uint64_t desktopControlKindPeerEndpointUpdate = 6;

// The protocol the service speaks: 1.2, where minor 2 added endpoint frames.
inline constexpr std::uint64_t desktopControlProtocolMajor = 1;
inline constexpr std::uint64_t desktopControlProtocolMinor = 2;

inline constexpr std::string_view desktopControlRelayAdmissionChanged = "relay-admission-changed";

// Bounds of the decoder.
inline constexpr std::size_t maximumDesktopControlString = 128;
inline constexpr std::size_t maximumDesktopControlPeerDeviceID = 64;
inline constexpr std::size_t maximumDesktopControlCandidates = 32;

struct desktopControlFrame {
  std::uint64_t ProtocolMajor = 0;         // 1; a zero is sent as 1
  std::uint64_t ProtocolMinor = 0;         // 2
  std::uint64_t Kind = 0;                  // 1 to 6
  std::string EventID;                     // 4
  std::string EventType;                   // 5, in
  std::string RoomID;                      // 6
  std::uint64_t ConfigVersion = 0;         // 7, in
  std::uint64_t SnapshotRevision = 0;      // 8, in
  std::string Reason;                      // 9, in
  std::uint64_t MinimumProtocolMajor = 0;  // 11, in
  std::uint64_t MinimumProtocolMinor = 0;  // 12, in
  std::string MinimumAppVersion;           // 13, in
  std::string ActiveRoomID;                // 14, out
  std::string PeerDeviceID;                // 16, in
  std::vector<desktopControlEndpointCandidate> Candidates;  // 17
  std::vector<std::string> Capabilities;   // 18, out; skipped when in
  std::optional<relayAdmissionNotice> RelayAdmission;      // 19, in; never sent

  friend bool operator==(const desktopControlFrame&, const desktopControlFrame&) = default;
};

// The frame's bytes: fields 1, 2, 3 always, then 7 and 8 when non-zero,
// the texts 4, 5, 6, 9, 13, 14, 16 when non-empty, 11 and 12 when non-zero,
// each candidate, each non-empty capability. Field 19 is never written.
encoding::Bytes marshalDesktopControlFrame(const desktopControlFrame& frame);

// Decodes one incoming frame and checks it against the protocol's limits.
// decodeNotice reads the nested relay admission notice of field 19; without
// one, a frame that carries a notice is refused. Identifiers are not checked
// for UUID form, nor the minimum versions: the control client does that.
Result<desktopControlFrame> unmarshalDesktopControlFrame(encoding::ByteView data,
                                                         const relayAdmissionNoticeDecoder& decodeNotice);

// The frames the service sends, all of protocol 1.2.
desktopControlFrame desktopControlHelloFrame();
// eventID of the acknowledged event; activeRoomID is left out when empty.
desktopControlFrame desktopControlAcknowledgementFrame(std::string eventID, std::string activeRoomID);
// The answer to a server heartbeat: kind 4 and nothing else.
desktopControlFrame desktopControlHeartbeatFrame();
desktopControlFrame desktopControlLocalEndpointUpdateFrame(std::string roomID,
                                                           std::vector<desktopControlEndpointCandidate> candidates);

}  // namespace qb::desktop::service
