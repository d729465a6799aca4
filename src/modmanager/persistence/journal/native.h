// The native deployment records of the mod journal: one head per instance
// (which set is prepared for the next game run, which was last verified as
// applied, which application is current) and one application per game start
// with native mods. Both are stored as JSON bodies with their SHA-256, whose
// keys are the field names below.
#pragma once

#include <optional>
#include <vector>

#include "base/json/json.h"
#include "base/time/time.h"
#include "modmanager/domain/instance.h"
#include "modmanager/domain/status.h"
#include "modmanager/domain/values.h"
#include "modmanager/persistence/journal/actual_set.h"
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
  wire::NativeApplicationBinding Binding;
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

}  // namespace qb::modmanager::journal
