/*
 * Turns received bytes into a ControlEnvelope and an envelope back into bytes, holding both
 * directions to the same header rules. Decoding gathers fields in whatever order they arrive, then
 * checks the rules that span several fields once all have been read. Encoding checks the header
 * first, then writes the fields in ascending order. One table, indexed by frame kind, supplies the
 * names and the lowest minor for each kind.
 */
#include "gamehost/protocol/control/envelope.h"

#include <array>
#include <optional>

#include "gamehost/nodestate/command/identifiers.h"

namespace qb::gamehost {

namespace {

// A payload's field number is this base plus its kind: kind 4 travels in field 23, and the highest
// kind, 44, in field 63.
constexpr std::uint32_t kPayloadFieldBase = 19;
// Also sizes the decoder's table of seen fields. A kind above 44 would need this limit, the kind
// table and maximumControlFrameKind raised together.
constexpr std::uint32_t kMaxHeaderField = 63;
constexpr std::size_t kMaxIdentifierBytes = 128;
constexpr std::size_t kMaxGapNACKs = 64;

struct kindInfo {
  std::string_view name;
  std::uint32_t minimumMinor;
};

// The row position is the kind's number, so rows must follow the enum's order: row 22 is the
// player list request with minor 8. A row left out would shift every later kind to the wrong name
// and minimum.
constexpr std::array<kindInfo, 45> kKinds{{
    {"ControlFrameUnspecified", 0},
    {"ControlFrameNodeHello", 0},
    {"ControlFrameServerWelcome", 0},
    {"ControlFrameNodeHeartbeat", 0},
    {"ControlFrameDesiredStateSnapshot", 0},
    {"ControlFrameCommandBatch", 0},
    {"ControlFrameCommandReceipt", 0},
    {"ControlFrameCommandCheckpoint", 0},
    {"ControlFrameCommandResult", 0},
    {"ControlFrameActualStateSnapshot", 0},
    {"ControlFrameOccurrenceWindow", 0},
    {"ControlFrameOccurrenceRevocation", 0},
    {"ControlFrameTelemetryBatch", 0},
    {"ControlFramePublicEndpointObservation", 0},
    {"ControlFrameHostKeyRotationProposal", 0},
    {"ControlFrameHostKeyRewrapCheckpoint", 0},
    {"ControlFrameNodeUpgradeDirective", 0},
    {"ControlFrameNodeUpgradeResult", 0},
    {"ControlFrameReconnectNotice", 0},
    {"ControlFrameCumulativeAcknowledgement", 0},
    {"ControlFrameCommandTerminalReplay", 0},
    {"ControlFrameCommandSequenceTombstoneBatch", 0},
    {"ControlFramePlayerListRequest", 8},
    {"ControlFramePlayerListResponse", 8},
    // The inventory's own minimum (11) is the session's to enforce.
    {"ControlFrameBackupRepositoryInventory", 0},
    {"ControlFrameStorageRootCandidatesRequest", 13},
    {"ControlFrameStorageRootCandidatesResponse", 13},
    {"ControlFrameGameEnvironmentRequest", 18},
    {"ControlFrameGameEnvironmentResponse", 18},
    {"ControlFrameHostSystemMetrics", 21},
    {"ControlFrameInstanceConsoleRequest", 24},
    {"ControlFrameInstanceConsoleResponse", 24},
    {"ControlFramePublicPortPreflightBegin", 25},
    {"ControlFramePublicPortPreflightReady", 25},
    {"ControlFramePublicPortPreflightEnd", 25},
    {"ControlFramePublicPortPreflightClosed", 25},
    {"ControlFrameTunnelPortCheckBegin", 30},
    {"ControlFrameTunnelPortCheckReady", 30},
    {"ControlFrameTunnelPortCheckEnd", 30},
    {"ControlFrameTunnelPortCheckClosed", 30},
    {"ControlFrameInstancePlayerCountObservation", 31},
    {"ControlFrameModControlChunk", 32},
    {"ControlFrameModReceiptACK", 32},
    {"ControlFrameModDispatchProbe", 32},
    {"ControlFrameModDispatchProof", 32},
}};

bool validKindForMinor(std::uint32_t kind, std::uint32_t minor) {
  // The range test comes first because the kind may be any 32-bit number from the wire and would
  // otherwise index past the table. Kind 0 has a row but is refused.
  return kind >= 1 && kind <= maximumControlFrameKind && minor >= kKinds[kind].minimumMinor;
}

// The header rules both directions share.
bool validHeader(const ControlEnvelope& e) {
  if (e.ProtocolMajor != ControlProtocolMajor || e.ProtocolMinor > maximumControlProtocolMinor) {
    return false;
  }
  if (!validKindForMinor(e.Kind, e.ProtocolMinor)) return false;
  if (e.Sequence == 0 || e.CredentialEpoch == 0) return false;
  if (!StableIdentifier(e.HostID) || !StableIdentifier(e.NodeID)) return false;
  // A hello must have no connection identifier; any other kind must have a valid one.
  if (e.Kind == ControlFrameNodeHello) return e.ConnectionID.empty();
  return StableIdentifier(e.ConnectionID);
}

}  // namespace

std::uint32_t controlFrameMinimumMinor(ControlFrameKind kind) {
  // Outside the table the answer is 0, the same as for a kind of any minor, so it doesn't show
  // that a kind exists.
  if (kind > maximumControlFrameKind) return 0;
  return kKinds[kind].minimumMinor;
}

std::string_view ControlFrameKindName(ControlFrameKind kind) {
  if (kind > maximumControlFrameKind) return "ControlFrameUnknown";
  return kKinds[kind].name;
}

Result<ControlEnvelope> UnmarshalControlEnvelope(ByteView encoded) {
  if (encoded.empty() || encoded.size() > MaximumControlFrameBytes) {
    return Fail(ErrInvalidControlFrame);
  }
  ControlEnvelope e;
  std::array<bool, kMaxHeaderField + 1> seen{};
  // Kept apart from e.Kind because the payload may arrive before field 3; the two are compared
  // after parsing.
  std::optional<std::uint32_t> payloadKind;
  bool kindRead = false;
  // Records that field 11 was present, whatever time it held.
  bool sentAtRead = false;

  Error err = consumeControlMessage(encoded, [&](std::uint32_t number, WireType type,
                                                 ByteView bytes, std::uint64_t value) -> Error {
    // Only field 9 may repeat. The duplicate rule covers unknown numbers up to 63 as well, while
    // higher ones are skipped without being counted.
    if (number <= kMaxHeaderField && number != 9) {
      if (seen[number]) return ErrInvalidControlFrame;
      seen[number] = true;
    }
    switch (number) {
      case 1:
      case 2:
      case 3:
      case 7:
      case 8:
      case 9:
      case 10:
      case 11: {
        if (type != WireType::Varint) return ErrInvalidControlFrame;
        if (number <= 3) {
          auto v = controlUint32(value);
          if (!v) return v.error();
          if (number == 1) e.ProtocolMajor = *v;
          if (number == 2) e.ProtocolMinor = *v;
          if (number == 3) {
            e.Kind = static_cast<ControlFrameKind>(*v);
            kindRead = true;
          }
        } else if (number == 7) {
          e.Sequence = value;
        } else if (number == 8) {
          e.CumulativeACK = value;
        } else if (number == 9) {
          // Checked before the append, so the 65th entry ends decoding.
          if (e.GapNACKs.size() >= kMaxGapNACKs) return ErrInvalidControlFrame;
          e.GapNACKs.push_back(value);
        } else if (number == 10) {
          e.CredentialEpoch = value;
        } else {
          // Limits the time to values that fit a signed 64-bit integer.
          if (value >= (std::uint64_t{1} << 63)) return ErrInvalidControlFrame;
          e.SentAt = controlTime(value);
          sentAtRead = true;
        }
        return {};
      }
      case 4:
      case 5:
      case 6: {
        if (type != WireType::Bytes || bytes.size() > kMaxIdentifierBytes) {
          return ErrInvalidControlFrame;
        }
        // An empty connection identifier passes only if field 3 has already been read as a hello.
        // A hello with an empty field 6 ahead of field 3 is refused; leaving field 6 out works
        // too.
        bool helloConnection = number == 6 && kindRead && e.Kind == ControlFrameNodeHello;
        if (bytes.empty() && !helloConnection) return ErrInvalidControlFrame;
        std::string text(encoding::AsText(bytes));
        if (number == 4) e.HostID = std::move(text);
        if (number == 5) e.NodeID = std::move(text);
        if (number == 6) e.ConnectionID = std::move(text);
        return {};
      }
      default:
        break;
    }
    // Field 43 would carry the inventory's payload, which the node only
    // sends; inbound it is skipped like any unknown field.
    bool payloadField = number > kPayloadFieldBase && number <= kMaxHeaderField && number != 43;
    if (!payloadField) return {};
    // The seen table catches a repeat of one number; this also refuses two payloads under
    // different numbers.
    if (type != WireType::Bytes || payloadKind) return ErrInvalidControlFrame;
    payloadKind = number - kPayloadFieldBase;
    // Copied, so the envelope doesn't depend on the caller's buffer.
    e.Payload.assign(bytes.begin(), bytes.end());
    return {};
  });
  if (err) return Fail(ErrInvalidControlFrame);

  // The payload's field must agree with the declared kind: a payload in field 23 with kind 5 is
  // refused.
  if (!payloadKind || *payloadKind != e.Kind || !sentAtRead || !validHeader(e)) {
    return Fail(ErrInvalidControlFrame);
  }
  // Strictly ascending, and all above the cumulative acknowledgement.
  std::uint64_t floor = e.CumulativeACK;
  // With an acknowledgement of 5, gaps 7 and 9 pass; a gap of 5, or 7 twice, fails.
  for (std::uint64_t gap : e.GapNACKs) {
    if (gap <= floor) return Fail(ErrInvalidControlFrame);
    floor = gap;
  }
  return e;
}

Result<ControlBytes> MarshalControlEnvelope(const ControlEnvelope& e) {
  // A payload over the limit is refused before any buffer is reserved. The full size is checked
  // again at the end, because the header adds to it.
  if (!validHeader(e) || e.SentAt == Time{} || e.Payload.size() > MaximumControlFrameBytes) {
    return Fail(ErrInvalidControlFrame);
  }
  ControlBytes out;
  // Only an estimate to save reallocations; the output may grow past it.
  out.reserve(e.Payload.size() + 128 + 10 * e.GapNACKs.size() + e.HostID.size() +
              e.NodeID.size() + e.ConnectionID.size());
  appendControlVarint(out, 1, e.ProtocolMajor);
  appendControlVarint(out, 2, e.ProtocolMinor);
  appendControlVarint(out, 3, e.Kind);
  appendControlBytes(out, 4, e.HostID);
  appendControlBytes(out, 5, e.NodeID);
  appendControlBytes(out, 6, e.ConnectionID);
  appendControlVarint(out, 7, e.Sequence);
  appendControlVarint(out, 8, e.CumulativeACK);
  // Written in the order held. UnmarshalControlEnvelope takes at most 64, strictly ascending and
  // above CumulativeACK.
  for (std::uint64_t gap : e.GapNACKs) appendControlVarint(out, 9, gap);
  appendControlVarint(out, 10, e.CredentialEpoch);
  appendControlTime(out, 11, e.SentAt);
  appendControlBytes(out, kPayloadFieldBase + e.Kind, ByteView(e.Payload));
  if (out.size() > MaximumControlFrameBytes) return Fail(ErrInvalidControlFrame);
  return out;
}

ControlBytes marshalControlProtocolVersion(const ControlProtocolVersion& version) {
  ControlBytes out;
  appendControlVarint(out, 1, version.Major);
  appendControlVarint(out, 2, version.Minor);
  return out;
}

}  // namespace qb::gamehost
