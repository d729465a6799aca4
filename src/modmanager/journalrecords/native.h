// The native deployment records of the mod journal: one head per instance
// (which set is prepared for the next game run, which was last verified as
// applied, which application is current) and one application per game start
// with native mods. Both are stored as JSON bodies with their SHA-256, whose
// keys are the field names below.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "base/time/time.h"
#include "modmanager/domain/instance.h"
#include "modmanager/domain/status.h"
#include "modmanager/domain/values.h"
#include "modmanager/journalrecords/actual_set.h"
#include "modmanager/journalrecords/ports.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::journal {

// The identity of an instance's native tracking, fixed when its head is made.
struct NativeSeed {
  domain::ID InstanceID;
  domain::ID HostID;
  domain::ID AccountID;
  domain::OwnerMode Ownership;  // only NEW
  Time CreatedEmptyAt{};
  domain::Digest EmptySetSHA256;  // native set digest of the empty set at generation 0
  domain::Digest PolicySHA256;
  friend bool operator==(const NativeSeed&, const NativeSeed&) = default;
};
QB_JSON_FIELDS(NativeSeed, field("InstanceID", &NativeSeed::InstanceID), field("HostID", &NativeSeed::HostID),
               field("AccountID", &NativeSeed::AccountID), field("Ownership", &NativeSeed::Ownership),
               field("CreatedEmptyAt", &NativeSeed::CreatedEmptyAt),
               field("EmptySetSHA256", &NativeSeed::EmptySetSHA256), field("PolicySHA256", &NativeSeed::PolicySHA256));

struct NativeHead {
  NativeSeed Seed;
  std::uint64_t PreparedGeneration = 0;
  domain::Digest SetSHA256;
  domain::Digest PolicySHA256;
  std::vector<SetMember> Target;
  std::uint64_t AppliedGeneration = 0;
  std::optional<domain::Digest> AppliedSetSHA256;
  std::optional<domain::Digest> InventorySHA256;
  std::optional<domain::ID> ApplicationID;
  std::optional<domain::ID> LastAppliedApplicationID;
  std::uint64_t Revision = 0;  // the token preparations and begins quote
  domain::NativeState State;
  bool Stopped = true;
  // APPLYING, RECOVERY_REQUIRED or a run in progress: nothing else may
  // prepare or begin on the instance.
  bool Blocked() const { return State == "APPLYING" || State == "RECOVERY_REQUIRED" || !Stopped; }
  friend bool operator==(const NativeHead&, const NativeHead&) = default;
};
QB_JSON_FIELDS(NativeHead, field("Seed", &NativeHead::Seed), field("PreparedGeneration", &NativeHead::PreparedGeneration),
               field("SetSHA256", &NativeHead::SetSHA256), field("PolicySHA256", &NativeHead::PolicySHA256),
               field("Target", &NativeHead::Target), field("AppliedGeneration", &NativeHead::AppliedGeneration),
               field("AppliedSetSHA256", &NativeHead::AppliedSetSHA256),
               field("InventorySHA256", &NativeHead::InventorySHA256),
               field("ApplicationID", &NativeHead::ApplicationID),
               field("LastAppliedApplicationID", &NativeHead::LastAppliedApplicationID),
               field("Revision", &NativeHead::Revision), field("State", &NativeHead::State),
               field("Stopped", &NativeHead::Stopped));

struct NativeBegin {
  modwire::NativeApplicationBinding Binding;
  std::uint64_t ExpectedRevision = 0;  // the head revision the caller saw
  friend bool operator==(const NativeBegin&, const NativeBegin&) = default;
};
QB_JSON_FIELDS(NativeBegin, field("Binding", &NativeBegin::Binding),
               field("ExpectedRevision", &NativeBegin::ExpectedRevision));

// The stored form of a native status: its run generation is null until the
// game process is bound.
struct NativeRunStatus {
  domain::NativeState State;
  std::optional<domain::Decimal> RunGeneration;
  friend bool operator==(const NativeRunStatus&, const NativeRunStatus&) = default;
};
QB_JSON_FIELDS(NativeRunStatus, field("State", &NativeRunStatus::State),
               field("RunGeneration", &NativeRunStatus::RunGeneration));

struct NativeApplication {
  NativeBegin Begin;
  std::vector<SetMember> Target;
  NativeHead Baseline;  // the head just before the begin
  NativeRunStatus Status;
  std::uint64_t Revision = 0;
  std::uint64_t EventSeq = 0;
  std::uint64_t RecoveryRevision = 0;
  std::optional<domain::Digest> RecoveryCommandSHA256;
  std::optional<domain::Digest> SnapshotSHA256;
  std::optional<domain::Digest> JournalSHA256;
  std::optional<domain::Digest> PrivateACLSHA256;
  std::optional<domain::Digest> PermissionSHA256;
  std::optional<domain::Digest> InventorySHA256;
  bool Stopped = false;
  Time CreatedAt{};
  Time UpdatedAt{};
  friend bool operator==(const NativeApplication&, const NativeApplication&) = default;
};
QB_JSON_FIELDS(NativeApplication, field("Begin", &NativeApplication::Begin), field("Target", &NativeApplication::Target),
               field("Baseline", &NativeApplication::Baseline), field("Status", &NativeApplication::Status),
               field("Revision", &NativeApplication::Revision), field("EventSeq", &NativeApplication::EventSeq),
               field("RecoveryRevision", &NativeApplication::RecoveryRevision),
               field("RecoveryCommandSHA256", &NativeApplication::RecoveryCommandSHA256),
               field("SnapshotSHA256", &NativeApplication::SnapshotSHA256),
               field("JournalSHA256", &NativeApplication::JournalSHA256),
               field("PrivateACLSHA256", &NativeApplication::PrivateACLSHA256),
               field("PermissionSHA256", &NativeApplication::PermissionSHA256),
               field("InventorySHA256", &NativeApplication::InventorySHA256),
               field("Stopped", &NativeApplication::Stopped), field("CreatedAt", &NativeApplication::CreatedAt),
               field("UpdatedAt", &NativeApplication::UpdatedAt));

// ---- native output files and the frozen file steps of an application

// The identity of an observed file object on its volume.
struct NativeObject {
  std::string VolumeSerial;  // 1 to 128 bytes
  std::string FileID;        // 1 to 128 bytes
  friend bool operator==(const NativeObject&, const NativeObject&) = default;
};
QB_JSON_FIELDS(NativeObject, field("VolumeSerial", &NativeObject::VolumeSerial), field("FileID", &NativeObject::FileID));

// One native output file below INSTALL as observed. ObservedSHA256 and Object
// are present exactly when the file exists; MutableScopeRoot names the
// mutable scope a game-written file lies in (MUTABLE_DATA only).
struct NativeOutput {
  ManagedPath Target;
  std::vector<domain::ID> Owners;  // package refs, 1 to 64
  std::string Classification;      // CODE, MUTABLE_DATA or GENERATED_CONTROL
  domain::RelativePath MutableScopeRoot;
  std::optional<domain::Digest> ExpectedSHA256;
  std::optional<domain::Digest> ObservedSHA256;
  std::uint64_t SizeBytes = 0;
  std::optional<NativeObject> Object;
  friend bool operator==(const NativeOutput&, const NativeOutput&) = default;
};
QB_JSON_FIELDS(NativeOutput, field("Target", &NativeOutput::Target), field("Owners", &NativeOutput::Owners),
               field("Classification", &NativeOutput::Classification),
               field("MutableScopeRoot", &NativeOutput::MutableScopeRoot, omitempty),
               field("ExpectedSHA256", &NativeOutput::ExpectedSHA256),
               field("ObservedSHA256", &NativeOutput::ObservedSHA256), field("SizeBytes", &NativeOutput::SizeBytes),
               field("Object", &NativeOutput::Object));

// An inventory of native output files; an absent list is invalid, an empty
// one valid.
struct NativeInventory {
  std::optional<std::vector<NativeOutput>> Files;
  friend bool operator==(const NativeInventory&, const NativeInventory&) = default;
};
QB_JSON_FIELDS(NativeInventory, field("Files", &NativeInventory::Files));

struct NativeSecurity {
  std::string SDDL;  // 1 to 65536 bytes
  bool DACLProtected = false;
  bool SACLProtected = false;  // requires SACLIncluded
  bool SACLIncluded = false;
  friend bool operator==(const NativeSecurity&, const NativeSecurity&) = default;
};
QB_JSON_FIELDS(NativeSecurity, field("SDDL", &NativeSecurity::SDDL),
               field("DACLProtected", &NativeSecurity::DACLProtected),
               field("SACLProtected", &NativeSecurity::SACLProtected),
               field("SACLIncluded", &NativeSecurity::SACLIncluded));

// One frozen native step: the target as it was before the run and, for a
// target that existed, the snapshot below MOD_JOURNAL
// ("native/<application id>/...") and its former security descriptor.
struct NativeStepSpec {
  std::int64_t Ordinal = 0;
  NativeOutput Output;
  std::optional<domain::Digest> AfterSHA256;
  std::optional<domain::RelativePath> Backup;
  std::optional<NativeSecurity> Security;
  friend bool operator==(const NativeStepSpec&, const NativeStepSpec&) = default;
};
QB_JSON_FIELDS(NativeStepSpec, field("Ordinal", &NativeStepSpec::Ordinal), field("Output", &NativeStepSpec::Output),
               field("AfterSHA256", &NativeStepSpec::AfterSHA256), field("Backup", &NativeStepSpec::Backup),
               field("Security", &NativeStepSpec::Security));

struct NativeStep : NativeStepSpec {
  std::string State;  // PLANNED, INTENT, APPLIED or RESTORED, as file steps
  friend bool operator==(const NativeStep&, const NativeStep&) = default;
};

// The most entries an inventory or a frozen step list may hold.
inline constexpr std::size_t kMaxNativeInventoryFiles = 100000;

// True when the digest is absent or well formed.
bool validNativeDigest(const std::optional<domain::Digest>& d);
// True when text has 1 to max bytes of valid UTF-8 and no NUL.
bool nativeText(std::string_view text, std::size_t max);
bool validNativeOutput(const NativeOutput& output);
// Checks one entry against the owner set and sorts its owners; false when
// it is invalid or names an owner outside the set (or one twice).
bool normalizeNativeOutput(NativeOutput& output, const std::set<domain::ID>& owners);

struct NormalizedInventory {
  std::vector<NativeOutput> Files;  // sorted by path, owners sorted
  domain::Digest SHA256;            // over the digest projection
};
// Checks every entry against the owner set and the path tree, sorts, and
// digests the projection that leaves out object identities, files inside
// mutable scopes and the content of unscoped mutable data.
Result<NormalizedInventory> normalizeNativeInventory(const std::optional<std::vector<NativeOutput>>& files,
                                                     const std::set<domain::ID>& owners);
// The inventory digest, any valid owner accepted.
Result<domain::Digest> NativeInventoryDigest(const NativeInventory& inventory);

// ---- native preparations: what the next native application needs to know
// about a committed native plan.

struct NativeSourceFile {
  domain::RelativePath Path;
  std::uint64_t Size = 0;
  domain::Digest SHA256;
  friend bool operator==(const NativeSourceFile&, const NativeSourceFile&) = default;
};
QB_JSON_FIELDS(NativeSourceFile, field("Path", &NativeSourceFile::Path), field("Size", &NativeSourceFile::Size),
               field("SHA256", &NativeSourceFile::SHA256));

// Stored under the plan's operation and the instance's new prepared
// generation. The documents are kept in canonical form.
struct NativePreparation {
  domain::ID HostID;
  domain::ID AccountID;
  std::uint64_t ExpectedRevision = 0;   // 1 to 2^63-2
  std::uint64_t AppliedGeneration = 0;  // at most 2^63-1
  domain::Digest SetSHA256;
  domain::Digest PolicySHA256;  // of the canonical Policy
  json::RawJSON Deployment;
  json::RawJSON Policy;
  json::RawJSON Material;
  json::RawJSON Workshop;
  std::string Action;  // empty, ENABLE, UPDATE, DISABLE, INSTALL or UNINSTALL
  json::RawJSON RetainedPackages;
  json::RawJSON DynamicPackages;
  json::RawJSON NativeApplied;
  std::optional<std::map<std::string, json::Bytes>> Infos;
  std::optional<std::vector<NativeSourceFile>> Sources;
  std::optional<domain::Digest> ActivationSHA256;
  // The committing side saw no native output in the set or the install, so
  // the head is applied at once.
  bool EmptyBaselineVerified = false;
  friend bool operator==(const NativePreparation&, const NativePreparation&) = default;
};
QB_JSON_FIELDS(NativePreparation, field("HostID", &NativePreparation::HostID),
               field("AccountID", &NativePreparation::AccountID),
               field("ExpectedRevision", &NativePreparation::ExpectedRevision),
               field("AppliedGeneration", &NativePreparation::AppliedGeneration),
               field("SetSHA256", &NativePreparation::SetSHA256),
               field("PolicySHA256", &NativePreparation::PolicySHA256),
               field("Deployment", &NativePreparation::Deployment), field("Policy", &NativePreparation::Policy),
               field("Material", &NativePreparation::Material, omitempty),
               field("Workshop", &NativePreparation::Workshop, omitempty),
               field("Action", &NativePreparation::Action, omitempty),
               field("RetainedPackages", &NativePreparation::RetainedPackages, omitempty),
               field("DynamicPackages", &NativePreparation::DynamicPackages, omitempty),
               field("NativeApplied", &NativePreparation::NativeApplied, omitempty),
               field("Infos", &NativePreparation::Infos), field("Sources", &NativePreparation::Sources),
               field("ActivationSHA256", &NativePreparation::ActivationSHA256, omitempty),
               field("EmptyBaselineVerified", &NativePreparation::EmptyBaselineVerified));

}  // namespace qb::modmanager::journal
