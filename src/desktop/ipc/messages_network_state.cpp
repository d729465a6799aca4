/*
 * Encodes the network state response from the inside out: peer, relay and policy records become
 * byte strings that the outer message then embeds. Whether a default value reaches the wire
 * differs by field: empty texts and false flags are left out, some numbers are skipped at zero,
 * and revisions and generations are written even then. That choice decides whether a nested record
 * can be empty and so disappear from its parent.
 */
#include "desktop/ipc/messages_network_state.h"

namespace qb::desktop::ipc {

namespace {

// A false flag leaves no trace, so a reader must take a missing field as false.
void appendFlag(Bytes& out, std::uint32_t field, bool flag) {
  if (flag) appendVarint(out, field, 1);
}

// A nested record whose encoding is empty says nothing and is left out, like
// an empty string.
void appendNested(Bytes& out, std::uint32_t field, const Bytes& nested) {
  // appendBytes writes nothing for empty input, which is what drops an empty record; no test is
  // needed here.
  appendBytes(out, field, ByteView(nested));
}

Bytes marshalPeerRelayState(const PeerRelayState& p) {
  Bytes out;
  appendBytes(out, 1, p.PeerKind);
  appendBytes(out, 2, p.PeerID);
  appendBytes(out, 3, p.AttemptID);
  appendBytes(out, 4, p.State);
  appendBytes(out, 5, p.Reason);
  // Unconditional, so even a default peer encodes to 2 bytes and keeps its place in the list.
  appendVarint(out, 6, p.StateRevision);
  appendFlag(out, 7, p.DirectAttemptCompleted);
  return out;
}

}  // namespace

// Nothing here is written unconditionally, so a default summary encodes to no bytes and its entry
// is dropped.
Bytes marshalPeerDataPlaneSummary(const PeerDataPlaneSummary& s) {
  Bytes out;
  appendBytes(out, 1, s.PeerID);
  appendBytes(out, 2, s.DiscoveryPath);
  appendBytes(out, 3, s.DataPlaneState);
  appendBytes(out, 4, s.HandshakeState);
  appendBytes(out, 5, s.DiagnosticCode);
  appendFlag(out, 6, s.TxObserved);
  appendFlag(out, 7, s.RxObserved);
  appendBytes(out, 8, s.SystemStackState);
  appendBytes(out, 9, s.SystemDiagnosticCode);
  return out;
}

Bytes marshalRelayRuntime(const ipc::RelayRuntime& r) {
  Bytes out;
  appendBytes(out, 1, r.RelayID);
  appendBytes(out, 2, r.State);
  if (r.RTTMilliseconds != 0) appendVarint(out, 3, r.RTTMilliseconds);
  // The sign is tested before the cast: -1 would otherwise go out as 2^64 - 1.
  if (r.ObservedAtUnixMilliseconds > 0) {
    appendVarint(out, 4, static_cast<std::uint64_t>(r.ObservedAtUnixMilliseconds));
  }
  appendBytes(out, 5, r.ProbeRelayID);
  if (r.ProbeRTTMilliseconds != 0) appendVarint(out, 6, r.ProbeRTTMilliseconds);
  return out;
}

Bytes marshalRelayPolicyState(const RelayPolicyNetworkState& s) {
  Bytes out;
  appendBytes(out, 1, s.RoomID);
  appendVarint(out, 2, s.RuntimeGeneration);
  appendVarint(out, 3, s.StateRevision);
  appendFlag(out, 4, s.PartiallyAvailable);
  // Each peer always carries its revision, so none is ever left out.
  for (const PeerRelayState& peer : s.Peers) appendNested(out, 5, marshalPeerRelayState(peer));
  return out;
}

Bytes MarshalNetworkStateResponse(const NetworkStateResponse& r) {
  Bytes out;
  appendBytes(out, 1, r.ServiceState);
  appendBytes(out, 2, r.ActiveProfileID);
  appendBytes(out, 3, r.ActiveRoomID);
  appendBytes(out, 4, r.VirtualIPv4);
  if (r.ConfigurationVersion != 0) appendVarint(out, 5, r.ConfigurationVersion);
  appendBytes(out, 6, r.ControlState);
  if (r.OfflineDeadlineUnixMilliseconds > 0) {
    appendVarint(out, 7, static_cast<std::uint64_t>(r.OfflineDeadlineUnixMilliseconds));
  }
  for (const std::string& summary : r.PeerPathSummaries) appendBytes(out, 8, summary);
  for (const PeerDataPlaneSummary& s : r.PeerDataPlaneSummaries) {
    appendNested(out, 9, marshalPeerDataPlaneSummary(s));
  }
  // A runtime that is set but holds only defaults looks the same on the wire as one that is not
  // set.
  if (r.RelayRuntime) appendNested(out, 10, marshalRelayRuntime(*r.RelayRuntime));
  if (r.RelayPolicyState) appendNested(out, 11, marshalRelayPolicyState(*r.RelayPolicyState));
  if (r.ManualMeasurementGate) {
    appendNested(out, 12, marshalManualMeasurementGate(*r.ManualMeasurementGate));
  }
  return out;
}

}  // namespace qb::desktop::ipc
