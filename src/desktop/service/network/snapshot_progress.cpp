/*
 * Compares two snapshots field by field and holds no state of its own. One function tells whether
 * the tunnel-relevant fields are equal, the other refuses an incoming snapshot whose counters run
 * backwards. The second checks top-level versions first, then policy, then admissions paired by
 * ID, and returns at the first step back. Argument order matters: previous comes first.
 */
#include "desktop/service/network/snapshot_progress.h"

#include <map>
#include <string>

namespace qb::desktop::service {

bool sameTunnelDataPlaneAuthorization(const SignedNetworkSnapshot& previous, const SignedNetworkSnapshot& incoming) {
  return previous.SchemaVersion == incoming.SchemaVersion && previous.TargetDeviceID == incoming.TargetDeviceID &&
         previous.RoomID == incoming.RoomID && previous.VirtualIPv4 == incoming.VirtualIPv4 &&
         previous.NetworkKeyRevision == incoming.NetworkKeyRevision && previous.Peers == incoming.Peers &&
         previous.GameHosts == incoming.GameHosts;
}

Error validateSnapshotProgress(const SignedNetworkSnapshot& previous, const SignedNetworkSnapshot& incoming) {
  if (incoming.SchemaVersion < previous.SchemaVersion) return ErrTransportPolicyStale;
  if (incoming.ConfigVersion < previous.ConfigVersion) return ErrTransportPolicyStale;
  // The schema can only be higher here, since a lower one was refused above. Counters are compared
  // within one schema only, so a move from 1 to 2 may restart them.
  if (incoming.SchemaVersion != previous.SchemaVersion) return {};
  if (incoming.SessionGeneration < previous.SessionGeneration) return ErrTransportPolicyStale;
  if (incoming.NetworkKeyRevision < previous.NetworkKeyRevision) return ErrTransportPolicyStale;
  // An epoch of 0 passes whatever came before: 0 after 11 is accepted, 10 after 11 is stale.
  if (incoming.ScheduleEpoch != 0 && incoming.ScheduleEpoch < previous.ScheduleEpoch) return ErrTransportPolicyStale;
  if (previous.NetworkPolicy && incoming.NetworkPolicy) {
    if (incoming.NetworkPolicy->QuotaRevision < previous.NetworkPolicy->QuotaRevision) return ErrTransportPolicyStale;
    // A room may enter the free cohort within one schema but not leave it.
    if (previous.NetworkPolicy->Cohort == "FREE_V1" && incoming.NetworkPolicy->Cohort != "FREE_V1") {
      return ErrTransportPolicyStale;
    }
  }
  // The pointers refer into previous.PeerAdmissions, which outlives this local map. If an ID
  // occurs twice there, the later entry is the one compared.
  std::map<std::string, const SnapshotRelayAdmission*> earlier;
  for (const auto& admission : previous.PeerAdmissions) earlier[admission.AdmissionID] = &admission;
  for (const auto& admission : incoming.PeerAdmissions) {
    auto found = earlier.find(admission.AdmissionID);
    // An admission with no earlier counterpart has nothing to fall behind. One that disappeared
    // from incoming is not looked for.
    if (found == earlier.end()) continue;
    if (admission.ResourceVersion < found->second->ResourceVersion ||
        admission.PolicyRevision < found->second->PolicyRevision) {
      return ErrTransportPolicyStale;
    }
  }
  return {};
}

}  // namespace qb::desktop::service
