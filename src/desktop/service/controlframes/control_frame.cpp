#include "desktop/service/controlframes/control_frame.h"

#include <utility>

#include "base/wire/wire.h"

namespace qb::desktop::service {

namespace {

using encoding::Bytes;
using encoding::ByteView;
using wire::WireType;

constexpr std::string_view desktopControlCapabilities[] = {
    "network-snapshot-v2",
    "room-relay-policy-v1",
    "relay-webpki-ip-v1",
};

// The varint fields of a frame by number, or null for any other number.
std::uint64_t* varintField(desktopControlFrame& frame, std::uint32_t number) {
  switch (number) {
    case 1: return &frame.ProtocolMajor;
    case 2: return &frame.ProtocolMinor;
    case 3: return &frame.Kind;
    case 7: return &frame.ConfigVersion;
    case 8: return &frame.SnapshotRevision;
    case 11: return &frame.MinimumProtocolMajor;
    case 12: return &frame.MinimumProtocolMinor;
    default: return nullptr;
  }
}

// The text fields of a frame by number, or null for any other number.
std::string* textField(desktopControlFrame& frame, std::uint32_t number) {
  switch (number) {
    case 4: return &frame.EventID;
    case 5: return &frame.EventType;
    case 6: return &frame.RoomID;
    case 9: return &frame.Reason;
    case 13: return &frame.MinimumAppVersion;
    case 14: return &frame.ActiveRoomID;
    case 16: return &frame.PeerDeviceID;
    default: return nullptr;
  }
}

void appendNonZero(Bytes& out, std::uint32_t number, std::uint64_t value) {
  if (value != 0) wire::AppendVarintField(out, number, value);
}

void appendNonEmpty(Bytes& out, std::uint32_t number, std::string_view value) {
  if (!value.empty()) wire::AppendStringField(out, number, value);
}

bool withinLimits(const desktopControlFrame& frame) {
  return frame.ProtocolMajor == 1 && frame.Kind >= desktopControlKindHello &&
         frame.Kind <= desktopControlKindPeerEndpointUpdate &&
         frame.EventType.find_first_of("\r\n") == std::string::npos &&
         frame.Candidates.size() <= maximumDesktopControlCandidates &&
         frame.PeerDeviceID.size() <= maximumDesktopControlPeerDeviceID;
}

bool admissionMatchesEvent(const desktopControlFrame& frame) {
  const bool admissionEvent = frame.EventType == desktopControlRelayAdmissionChanged;
  if (!admissionEvent) return !frame.RelayAdmission.has_value();
  return frame.Kind == desktopControlKindEvent && frame.RelayAdmission.has_value() &&
         frame.RelayAdmission->roomID == frame.RoomID;
}

desktopControlFrame protocolFrame(std::uint64_t kind) {
  desktopControlFrame frame;
  frame.ProtocolMajor = desktopControlProtocolMajor;
  frame.ProtocolMinor = desktopControlProtocolMinor;
  frame.Kind = kind;
  return frame;
}

}  // namespace

Bytes marshalDesktopControlFrame(const desktopControlFrame& frame) {
  Bytes out;
  wire::AppendVarintField(out, 1, frame.ProtocolMajor == 0 ? 1 : frame.ProtocolMajor);
  wire::AppendVarintField(out, 2, frame.ProtocolMinor);
  wire::AppendVarintField(out, 3, frame.Kind);
  appendNonZero(out, 7, frame.ConfigVersion);
  appendNonZero(out, 8, frame.SnapshotRevision);
  appendNonEmpty(out, 4, frame.EventID);
  appendNonEmpty(out, 5, frame.EventType);
  appendNonEmpty(out, 6, frame.RoomID);
  appendNonEmpty(out, 9, frame.Reason);
  appendNonEmpty(out, 13, frame.MinimumAppVersion);
  appendNonEmpty(out, 14, frame.ActiveRoomID);
  appendNonEmpty(out, 16, frame.PeerDeviceID);
  appendNonZero(out, 11, frame.MinimumProtocolMajor);
  appendNonZero(out, 12, frame.MinimumProtocolMinor);
  for (const auto& candidate : frame.Candidates) {
    Bytes nested;
    appendDesktopControlEndpointCandidate(nested, candidate);
    wire::AppendBytesField(out, 17, nested);
  }
  for (const auto& capability : frame.Capabilities) appendNonEmpty(out, 18, capability);
  return out;
}

Result<desktopControlFrame> unmarshalDesktopControlFrame(ByteView data,
                                                         const relayAdmissionNoticeDecoder& decodeNotice) {
  wire::Reader reader(data);
  desktopControlFrame frame;
  while (!reader.Done()) {
    auto tag = reader.ReadTag();
    if (!tag) return Fail(ErrControlFrameTag);
    if (std::uint64_t* field = varintField(frame, tag->number)) {
      if (tag->type != WireType::Varint) return Fail(ErrControlFrameInteger);
      auto value = reader.ReadVarint();
      if (!value) return Fail(ErrControlFrameInteger);
      *field = *value;
      continue;
    }
    if (std::string* field = textField(frame, tag->number)) {
      if (tag->type != WireType::Bytes) return Fail(ErrControlFrameString);
      auto value = reader.ReadLengthDelimited();
      if (!value || value->size() > maximumDesktopControlString) return Fail(ErrControlFrameString);
      *field = encoding::ToString(*value);
      continue;
    }
    switch (tag->number) {
      case 15:
        return Fail(ErrControlFrameReservedEndpoints);
      case 17: {
        if (tag->type != WireType::Bytes) return Fail(ErrControlFrameCandidate);
        auto value = reader.ReadLengthDelimited();
        if (!value) return Fail(ErrControlFrameCandidate);
        frame.Candidates.push_back(QB_TRY(parseDesktopControlEndpointCandidate(*value)));
        break;
      }
      case 19: {
        if (tag->type != WireType::Bytes || frame.RelayAdmission) return Fail(ErrControlAdmissionNotice);
        auto value = reader.ReadLengthDelimited();
        if (!value || !decodeNotice) return Fail(ErrControlAdmissionNotice);
        frame.RelayAdmission = QB_TRY(decodeNotice(*value));
        break;
      }
      default:
        // Field 10, the capabilities of field 18 and any later field: a
        // newer server may send them, so they are skipped, not refused.
        if (reader.SkipValue(*tag)) return Fail(ErrControlFrameField);
        break;
    }
  }
  if (!withinLimits(frame)) return Fail(ErrControlFrameLimits);
  if (!admissionMatchesEvent(frame)) return Fail(ErrControlAdmissionMismatch);
  return frame;
}

desktopControlFrame desktopControlHelloFrame() {
  desktopControlFrame frame = protocolFrame(desktopControlKindHello);
  frame.Capabilities.assign(std::begin(desktopControlCapabilities), std::end(desktopControlCapabilities));
  return frame;
}

desktopControlFrame desktopControlAcknowledgementFrame(std::string eventID, std::string activeRoomID) {
  desktopControlFrame frame = protocolFrame(desktopControlKindAcknowledgement);
  frame.EventID = std::move(eventID);
  frame.ActiveRoomID = std::move(activeRoomID);
  return frame;
}

desktopControlFrame desktopControlHeartbeatFrame() { return protocolFrame(desktopControlKindHeartbeat); }

desktopControlFrame desktopControlLocalEndpointUpdateFrame(std::string roomID,
                                                           std::vector<desktopControlEndpointCandidate> candidates) {
  desktopControlFrame frame = protocolFrame(desktopControlKindLocalEndpointUpdate);
  frame.RoomID = std::move(roomID);
  frame.Candidates = std::move(candidates);
  return frame;
}

}  // namespace qb::desktop::service
