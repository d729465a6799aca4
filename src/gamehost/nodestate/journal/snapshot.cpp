/*
 * Binds the desired and actual snapshots to their JSON keys and checks their contents. Each
 * Validate runs the shared header check first, then walks the fences and the instances, collecting
 * their keys in sets to catch duplicates, and returns at the first violation. In a desired
 * snapshot the fence set is also what a deleted instance is looked up in, so fences have to be
 * read before instances. Marshalling and validation are separate steps: the JSON functions at the
 * end do not call Validate, so a caller that needs a checked snapshot calls it itself.
 */
#include "gamehost/nodestate/journal/snapshot.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/json/bind.h"
#include "gamehost/nodestate/command/deletion.h"
#include "gamehost/nodestate/command/identifiers.h"

namespace qb::gamehost {

// These keys are the stored form. Renaming one keeps documents already written under the old key
// from filling the member.
QB_JSON_FIELDS(Fence, field("kind", &Fence::Kind), field("resource_kind", &Fence::ResourceKind, omitempty),
               field("target_id", &Fence::TargetID), field("revision", &Fence::Revision),
               field("disposition", &Fence::Disposition, omitempty));
QB_JSON_FIELDS(AppliedFence, field("kind", &AppliedFence::Kind),
               field("resource_kind", &AppliedFence::ResourceKind, omitempty),
               field("target_id", &AppliedFence::TargetID), field("revision", &AppliedFence::Revision));
// The keys here and in the two tables below are spelled like the members, unlike the lower-case
// keys of the enclosing snapshot. The difference is part of the document format and has to stay.
QB_JSON_FIELDS(DesiredKillSwitch, field("Capability", &DesiredKillSwitch::Capability),
               field("ReasonCode", &DesiredKillSwitch::ReasonCode), field("Revision", &DesiredKillSwitch::Revision));
QB_JSON_FIELDS(DesiredControlPortLease, field("PurposeKey", &DesiredControlPortLease::PurposeKey),
               field("Protocol", &DesiredControlPortLease::Protocol),
               field("ListenPort", &DesiredControlPortLease::ListenPort),
               field("JoinPort", &DesiredControlPortLease::JoinPort));
QB_JSON_FIELDS(InstanceResourcePolicy, field("PolicyRevision", &InstanceResourcePolicy::PolicyRevision),
               field("MemoryLimitBytes", &InstanceResourcePolicy::MemoryLimitBytes),
               field("CPUWeight", &InstanceResourcePolicy::CPUWeight),
               field("CPULimitMillicores", &InstanceResourcePolicy::CPULimitMillicores),
               field("DiskReserveBytes", &InstanceResourcePolicy::DiskReserveBytes),
               field("DiskReservePercent", &InstanceResourcePolicy::DiskReservePercent),
               field("RestartOnHostBoot", &InstanceResourcePolicy::RestartOnHostBoot),
               field("EstimateRevision", &InstanceResourcePolicy::EstimateRevision),
               field("PendingDiskCommitmentBytes", &InstanceResourcePolicy::PendingDiskCommitmentBytes));
// resource_policy carries no omitempty, unlike the other settings around it, so an instance
// without a policy is still written with a policy object whose PolicyRevision is 0, the value
// Validate takes as no policy.
QB_JSON_FIELDS(DesiredInstance, field("storage_binding", &DesiredInstance::StorageBinding, omitempty),
               field("instance_id", &DesiredInstance::InstanceID), field("revision", &DesiredInstance::Revision),
               field("state", &DesiredInstance::State),
               field("adapter_revision", &DesiredInstance::AdapterRevision, omitempty),
               field("config_revision", &DesiredInstance::ConfigRevision, omitempty),
               field("access_mode", &DesiredInstance::AccessMode, omitempty),
               field("port_leases", &DesiredInstance::PortLeases, omitempty),
               field("resource_policy", &DesiredInstance::ResourcePolicy),
               field("installation_target", &DesiredInstance::InstallationTarget, omitempty));
QB_JSON_FIELDS(DesiredSnapshot, field("host_id", &DesiredSnapshot::HostID), field("revision", &DesiredSnapshot::Revision),
               field("credential_epoch", &DesiredSnapshot::CredentialEpoch),
               field("permission_epoch", &DesiredSnapshot::PermissionEpoch),
               field("fences", &DesiredSnapshot::Fences, nullempty),
               field("instances", &DesiredSnapshot::Instances, nullempty),
               field("kill_switches", &DesiredSnapshot::KillSwitches, omitempty));
QB_JSON_FIELDS(ActualInstance, field("instance_id", &ActualInstance::InstanceID),
               field("revision", &ActualInstance::Revision), field("state", &ActualInstance::State),
               field("health_state", &ActualInstance::HealthState, omitempty));
QB_JSON_FIELDS(ActualSnapshot, field("host_id", &ActualSnapshot::HostID), field("revision", &ActualSnapshot::Revision),
               field("credential_epoch", &ActualSnapshot::CredentialEpoch),
               field("permission_epoch", &ActualSnapshot::PermissionEpoch),
               field("applied_fences", &ActualSnapshot::AppliedFences, nullempty),
               field("instances", &ActualSnapshot::Instances, nullempty));

namespace {

// The largest signed 64-bit value, which is also the largest integer SQLite can store. A larger
// unsigned revision would not fit an INTEGER column.
constexpr std::uint64_t kMaxRevision = 9223372036854775807ULL;
constexpr std::array<std::string_view, 5> kManagedDataKinds = {"BACKUP", "CONFIG", "RETAINED", "LIVE_SAVE",
                                                               "MANAGED_DATA"};
// Searched from front to back, so the order here is free; the ascending order is demanded of the
// incoming switches, not of this table.
constexpr std::array<std::string_view, 5> kKillSwitchCapabilities = {
    "CREATE", "PUBLISH", "NEW_TRANSFER", "TELEMETRY_INGEST", "NON_SAFETY_MUTATION"};

// Zero is out of range, so a revision or epoch left at its default fails validation.
bool inRange(std::uint64_t v) { return v >= 1 && v <= kMaxRevision; }

bool managedDataKind(std::string_view kind) {
  return std::find(kManagedDataKinds.begin(), kManagedDataKinds.end(), kind) != kManagedDataKinds.end();
}

// Wraps ErrInvalidSnapshot, so callers can test for that one error while the detail only adds text
// to the message.
Error invalid(std::string_view detail) { return Errorf("%w: %s", ErrInvalidSnapshot, detail); }

// The process supervisor's resource policy rules, applied to the converted
// policy (memory and CPU cap under their supervisor names).
bool validResourcePolicy(const InstanceResourcePolicy& p) {
  // The memory limit must be a whole number of 64 MiB units: 1 GiB is 16 units and passes, 100 MiB
  // leaves 36 MiB over and fails. The CPU limit goes in steps of 100, so 1500 passes and 250
  // fails; 0 passes as well, whereas a memory limit of 0 is refused.
  constexpr std::uint64_t kMemoryUnit = 67108864;
  return p.PolicyRevision != 0 && p.EstimateRevision != 0 && p.MemoryLimitBytes != 0 &&
         p.MemoryLimitBytes % kMemoryUnit == 0 && p.CPUWeight >= 1 && p.CPUWeight <= 100 &&
         p.CPULimitMillicores % 100 == 0 && p.DiskReservePercent >= 5 && p.DiskReservePercent <= 100;
}

// Accepts 1 to 128 bytes of ASCII letters, digits and the four marks below, with a letter or digit
// in front: "a:b-1" passes, "-a" does not. The ranges are spelled out so that the result does not
// depend on the locale.
bool validProfileID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum) continue;
    if (i == 0 || (c != '-' && c != '.' && c != ':' && c != '_')) return false;
  }
  return true;
}

// Every part is mandatory here, and an all-zero receipt digest is refused like a missing one. The
// instance may still leave out the whole target, in which case this is not called.
bool validDeploymentTarget(const GameDeploymentTarget& t) {
  const bool zero_digest = std::all_of(t.LicenseReceiptSHA256.begin(), t.LicenseReceiptSHA256.end(),
                                       [](std::uint8_t b) { return b == 0; });
  return deletionUUID(t.GameReleaseID) && t.SourceRevision != 0 && validProfileID(t.ProfileID) &&
         t.UpdatePolicy == "MANUAL_FORWARD_ONLY" && !zero_digest;
}

}  // namespace

// The number is formatted as decimal digits, so an instance deletion fence for inst-1 gives
// "3:INSTANCE:inst-1" and a host abandon fence for host-a gives "1::host-a". Revision and
// disposition are left out: two fences that differ only in those count as duplicates within a
// snapshot.
std::string fenceKey(FenceKind kind, std::string_view resource_kind, std::string_view target) {
  std::string key = std::to_string(kind);
  key += ':';
  key += resource_kind;
  key += ':';
  key += target;
  return key;
}

// Both snapshot kinds pass through here before their lists are looked at. All three numbers must
// lie in 1 to kMaxRevision, so a default-constructed snapshot never validates.
Error validateSnapshotHeader(std::string_view host_id, std::uint64_t revision, std::uint64_t credential_epoch,
                             std::uint64_t permission_epoch) {
  if (!StableIdentifier(host_id)) return invalid("host ID is invalid");
  if (!inRange(revision) || !inRange(credential_epoch) || !inRange(permission_epoch)) {
    return invalid("revision or security epoch is invalid");
  }
  return {};
}

Error validateFence(const Fence& f) {
  // The bounds follow the FenceKind constants. A new kind needs them widened here and in
  // validateAppliedFence, and needs a place in the branches below, or it is treated as a
  // non-deletion fence.
  if (f.Kind < 1 || f.Kind > 4 || !inRange(f.Revision)) return invalid("safety fence is invalid");
  if (!StableIdentifier(f.TargetID)) return invalid("safety fence target is invalid");
  if (f.Kind == FenceInstanceDeletion || f.Kind == FenceManagedDataDeletion) {
    if (!StableKey(f.ResourceKind) || !StableKey(f.Disposition)) {
      return invalid("deletion fence resource or disposition is invalid");
    }
    if (f.Kind == FenceInstanceDeletion && f.ResourceKind != "INSTANCE") {
      return invalid("instance deletion fence requires INSTANCE resource kind");
    }
    if (f.Kind == FenceManagedDataDeletion && !managedDataKind(f.ResourceKind)) {
      return invalid("managed data deletion fence resource kind is unsupported");
    }
    return {};
  }
  // The resource kind is part of fenceKey, so a stray one on these fences would let the same
  // target appear twice under different keys.
  if (!f.ResourceKind.empty() || !f.Disposition.empty()) {
    return invalid("non-deletion fence cannot contain resource or disposition");
  }
  return {};
}

// Follows validateFence except that an applied fence has no disposition to check. Here the
// non-deletion kinds are handled first, and what remains is one of the two deletion kinds.
Error validateAppliedFence(const AppliedFence& f) {
  if (f.Kind < 1 || f.Kind > 4 || !inRange(f.Revision)) return invalid("applied safety fence is invalid");
  if (!StableIdentifier(f.TargetID)) return invalid("applied safety fence target is invalid");
  if (f.Kind == FenceHostAbandon || f.Kind == FenceNetworkRevocation) {
    if (!f.ResourceKind.empty()) return invalid("applied non-deletion fence cannot contain a resource kind");
    return {};
  }
  if (!StableKey(f.ResourceKind)) return invalid("applied deletion fence resource is invalid");
  if (f.Kind == FenceInstanceDeletion && f.ResourceKind != "INSTANCE") {
    return invalid("applied instance deletion fence requires INSTANCE resource kind");
  }
  if (f.Kind == FenceManagedDataDeletion && !managedDataKind(f.ResourceKind)) {
    return invalid("applied managed data fence resource kind is unsupported");
  }
  return {};
}

Error validateDesiredKillSwitches(const std::vector<DesiredKillSwitch>& switches) {
  if (switches.size() > 5) return ErrInvalidSnapshot;
  for (std::size_t i = 0; i < switches.size(); ++i) {
    const auto& s = switches[i];
    // Comparing each capability with the one before it enforces the order and rules out duplicates
    // in one step: CREATE then PUBLISH passes, while PUBLISH then CREATE, or CREATE twice, fails.
    if (s.Capability.empty() || (i > 0 && !(switches[i - 1].Capability < s.Capability))) return ErrInvalidSnapshot;
    if (!inRange(s.Revision) || !StableKey(s.ReasonCode)) return ErrInvalidSnapshot;
    if (std::find(kKillSwitchCapabilities.begin(), kKillSwitchCapabilities.end(), s.Capability) ==
        kKillSwitchCapabilities.end()) {
      return ErrInvalidSnapshot;
    }
  }
  return {};
}

Error DesiredSnapshot::Validate() const {
  QB_CHECK(validateSnapshotHeader(HostID, Revision, CredentialEpoch, PermissionEpoch));
  QB_CHECK(validateDesiredKillSwitches(KillSwitches));
  std::set<std::string> fence_keys;
  for (const auto& f : Fences) {
    QB_CHECK(validateFence(f));
    // insert reports false when the key is already present, so the set finds duplicates and later
    // answers the lookup for deleted instances.
    if (!fence_keys.insert(fenceKey(f.Kind, f.ResourceKind, f.TargetID)).second) return invalid("duplicate safety fence");
  }
  std::set<std::string> ids;
  for (const auto& in : Instances) {
    if (!StableIdentifier(in.InstanceID)) return invalid("desired instance ID is invalid");
    if (!inRange(in.Revision) || in.State < 1 || in.State > 3) return invalid("desired instance state is invalid");
    // An empty adapter revision means none is set; otherwise only its length of 64 is checked, not
    // its characters. PolicyRevision 0 skips the policy rules altogether.
    if ((!in.AdapterRevision.empty() && in.AdapterRevision.size() != 64) ||
        (in.ResourcePolicy.PolicyRevision != 0 && !validResourcePolicy(in.ResourcePolicy))) {
      return invalid("desired instance execution policy is invalid");
    }
    if (in.InstallationTarget && !validDeploymentTarget(*in.InstallationTarget)) {
      return invalid("desired instance installation target is invalid");
    }
    if (!ids.insert(in.InstanceID).second) return invalid("duplicate desired instance");
    // An instance inst-1 in state DesiredDeleted needs the key "3:INSTANCE:inst-1" among the
    // fences. The reverse is not required: a deletion fence may stand without a listed instance.
    if (in.State == DesiredDeleted && !fence_keys.contains(fenceKey(FenceInstanceDeletion, "INSTANCE", in.InstanceID))) {
      return invalid("deleted instance requires a matching safety fence");
    }
  }
  return {};
}

// Unlike the desired side, there is no cross-check between the lists: an instance reported as
// ActualDeleted passes without an applied fence.
Error ActualSnapshot::Validate() const {
  QB_CHECK(validateSnapshotHeader(HostID, Revision, CredentialEpoch, PermissionEpoch));
  std::set<std::string> keys;
  for (const auto& f : AppliedFences) {
    QB_CHECK(validateAppliedFence(f));
    if (!keys.insert(fenceKey(f.Kind, f.ResourceKind, f.TargetID)).second) {
      return invalid("duplicate applied safety fence");
    }
  }
  std::set<std::string> ids;
  for (const auto& in : Instances) {
    if (!StableIdentifier(in.InstanceID)) return invalid("actual instance ID is invalid");
    if (!inRange(in.Revision) || in.State < 1 || in.State > 8 ||
        !(in.HealthState.empty() || in.HealthState == "HEALTHY" || in.HealthState == "FILES_MISSING")) {
      return invalid("actual instance state is invalid");
    }
    if (!ids.insert(in.InstanceID).second) return invalid("duplicate actual instance");
  }
  return {};
}

// Fences with revisions 4, 9 and 7 give 9, whatever their order or kind. Since a valid fence
// starts at revision 1, a result of 0 from a validated snapshot can only mean that no fence was
// applied.
std::uint64_t ActualSnapshot::HighestAppliedFenceRevision() const {
  std::uint64_t highest = 0;
  for (const auto& f : AppliedFences) highest = std::max(highest, f.Revision);
  return highest;
}

Result<std::string> MarshalDesiredSnapshot(const DesiredSnapshot& s) { return json::Marshal(s); }
Result<DesiredSnapshot> UnmarshalDesiredSnapshot(std::string_view document) {
  return json::Unmarshal<DesiredSnapshot>(document);
}
// Uses the same field table as the instances inside a desired snapshot, so a change to that table
// alters both documents.
Result<std::string> MarshalDesiredInstance(const DesiredInstance& instance) { return json::Marshal(instance); }
Result<DesiredInstance> UnmarshalDesiredInstance(std::string_view document) {
  return json::Unmarshal<DesiredInstance>(document);
}
Result<std::string> MarshalActualSnapshot(const ActualSnapshot& s) { return json::Marshal(s); }
Result<ActualSnapshot> UnmarshalActualSnapshot(std::string_view document) {
  return json::Unmarshal<ActualSnapshot>(document);
}

}  // namespace qb::gamehost
