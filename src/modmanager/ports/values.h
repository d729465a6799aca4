// The values that cross the mod manager's ports: managed paths (a root name
// and a portable relative path: the logic never names a file by an operating
// system path), start-up extensions of loader packages, signature purposes,
// and the plain records the host and the logic exchange.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "modmanager/domain/instance.h"
#include "modmanager/domain/values.h"

namespace qb::modmanager::ports {

using domain::Decimal;
using domain::Digest;
using domain::ID;
using domain::RelativePath;

struct RootNameValues {
  static constexpr std::array<std::string_view, 4> kValues = {"INSTALL", "CONFIG", "TEMPORARY",
                                                              "MOD_JOURNAL"};
};
// A managed root of one instance.
using RootName = domain::TextEnum<RootNameValues>;

inline const RootName RootInstall = "INSTALL";
inline const RootName RootConfig = "CONFIG";
inline const RootName RootTemporary = "TEMPORARY";
inline const RootName RootModJournal = "MOD_JOURNAL";

// A file or directory below a managed root. A plain value: equal when both
// texts are equal byte for byte, usable as a key.
struct ManagedPath {
  RootName Root;
  RelativePath Relative;

  // ErrInvalidValue for a root outside the four, else the relative path's
  // own check.
  Error Validate() const;

  friend bool operator==(const ManagedPath&, const ManagedPath&) = default;
  friend bool operator<(const ManagedPath& a, const ManagedPath& b) {
    if (a.Root.String() != b.Root.String()) return a.Root.String() < b.Root.String();
    return a.Relative.String() < b.Relative.String();
  }
};
QB_JSON_FIELDS(ManagedPath, field("Root", &ManagedPath::Root), field("Relative", &ManagedPath::Relative));

struct StartupDriverValues {
  static constexpr std::array<std::string_view, 1> kValues = {"DOORSTOP_MONO_V1"};
};
using StartupDriver = domain::TextEnum<StartupDriverValues>;

struct LinuxDoorstopABIValues {
  static constexpr std::array<std::string_view, 2> kValues = {"UNIX_1_5", "UNIFIED_4"};
};
struct WindowsDoorstopABIValues {
  static constexpr std::array<std::string_view, 2> kValues = {"LEGACY_3", "UNIFIED_4"};
};
using LinuxDoorstopABI = domain::TextEnum<LinuxDoorstopABIValues>;
using WindowsDoorstopABI = domain::TextEnum<WindowsDoorstopABIValues>;

// Whether the Doorstop ABI is one this system can drive; false for the
// empty text.
bool Supported(const LinuxDoorstopABI& abi);
bool Supported(const WindowsDoorstopABI& abi);

// The start-up extension a loader package asks for.
struct StartupExtension {
  StartupDriver Driver;
  LinuxDoorstopABI LinuxABI;
  WindowsDoorstopABI WindowsABI;
  ManagedPath LoaderLibrary;
  ManagedPath TargetAssembly;

  // The driver "DOORSTOP_MONO_V1", both paths valid and under INSTALL, each
  // ABI empty or supported, at most one of them set.
  Error Validate() const;

  friend bool operator==(const StartupExtension&, const StartupExtension&) = default;
};
QB_JSON_FIELDS(StartupExtension, field("Driver", &StartupExtension::Driver),
               field("LinuxABI", &StartupExtension::LinuxABI),
               field("WindowsABI", &StartupExtension::WindowsABI),
               field("LoaderLibrary", &StartupExtension::LoaderLibrary),
               field("TargetAssembly", &StartupExtension::TargetAssembly));

struct ModSignaturePurposeValues {
  static constexpr std::array<std::string_view, 6> kValues = {
      "MOD_PLAN_V1",        "MOD_SOURCE_V1",          "MOD_RECOVERY_V1",
      "MOD_INTEGRATION_V1", "MOD_NATIVE_RECOVERY_V1", "MOD_WORKSHOP_ACQUISITION_V1"};
};
// The kind of document, with its version, that a signature vouches for.
using ModSignaturePurpose = domain::TextEnum<ModSignaturePurposeValues>;

inline constexpr std::string_view PurposePlan = "MOD_PLAN_V1";
inline constexpr std::string_view PurposeSource = "MOD_SOURCE_V1";
inline constexpr std::string_view PurposeRecovery = "MOD_RECOVERY_V1";
inline constexpr std::string_view PurposeIntegration = "MOD_INTEGRATION_V1";
inline constexpr std::string_view PurposeNativeRecovery = "MOD_NATIVE_RECOVERY_V1";
inline constexpr std::string_view PurposeWorkshopAcquisition = "MOD_WORKSHOP_ACQUISITION_V1";

struct CredentialUseValues {
  static constexpr std::array<std::string_view, 2> kValues = {"METADATA", "DOWNLOAD"};
};
using CredentialUse = domain::TextEnum<CredentialUseValues>;

// ---- records without checks of their own ----

// The account on whose behalf an operation runs, and its session version.
struct Principal {
  ID AccountID;
  Decimal SessionVersion;
  friend bool operator==(const Principal&, const Principal&) = default;
};
QB_JSON_FIELDS(Principal, field("AccountID", &Principal::AccountID),
               field("SessionVersion", &Principal::SessionVersion));

struct AccessGrant {
  domain::InstanceContext Context;
  Decimal AuthorizationRevision;
  friend bool operator==(const AccessGrant&, const AccessGrant&) = default;
};
QB_JSON_FIELDS(AccessGrant, field("Context", &AccessGrant::Context),
               field("AuthorizationRevision", &AccessGrant::AuthorizationRevision));

// What a mutation lease is asked for.
struct MutationRequest {
  ports::Principal Principal;
  ID OperationID;
  AccessGrant Expected;
  friend bool operator==(const MutationRequest&, const MutationRequest&) = default;
};

struct CredentialHandle {
  ID Ref;
  friend bool operator==(const CredentialHandle&, const CredentialHandle&) = default;
};
struct GameIdentity {
  ID Ref;
  friend bool operator==(const GameIdentity&, const GameIdentity&) = default;
};

// The scope of a source credential.
struct SourceScope {
  ID AccountID;
  ID SourceID;
  CredentialUse Use;
  friend bool operator==(const SourceScope&, const SourceScope&) = default;
};

// What a signature check asks the trust data for: one key of one purpose,
// for one signed object.
struct ModTrustQuery {
  ModSignaturePurpose Purpose;
  std::string KeyID;
  // The signed object's header id; a text, since a lookup may be asked for
  // an object id that is not a valid identifier.
  std::string ObjectID;
  friend bool operator==(const ModTrustQuery&, const ModTrustQuery&) = default;
};

// The trust data's answer to a query.
struct ModTrustRecord {
  ModTrustQuery Query;
  std::vector<std::uint8_t> PublicKey;  // an Ed25519 key when 32 bytes long
  Time NotBefore{};
  Time NotAfter{};
  bool KeyRevoked = false;
  bool ObjectRevoked = false;
  // The lowest object revision the record vouches for.
  Decimal MinimumRevision;
  // The revision of the trust data the record comes from.
  Decimal TrustRevision;
  friend bool operator==(const ModTrustRecord&, const ModTrustRecord&) = default;
};

struct NativeStartRequest {
  ID InstanceID;
  ID StartCommandID;
  Time Deadline;
  friend bool operator==(const NativeStartRequest&, const NativeStartRequest&) = default;
};

struct NativeCompletion {
  ID ApplicationID;
  bool SyncPending = false;
  friend bool operator==(const NativeCompletion&, const NativeCompletion&) = default;
};

// A progress sample of an operation's download.
struct OperationDownload {
  Decimal DownloadedBytes;
  std::optional<Decimal> TotalBytes;
  std::optional<Decimal> BytesPerSecond;
  Time SampledAt;
  friend bool operator==(const OperationDownload&, const OperationDownload&) = default;
};

struct InspectedFile {
  ManagedPath Target;
  std::uint64_t Size = 0;
  Digest SHA256;
  std::string Content;
  friend bool operator==(const InspectedFile&, const InspectedFile&) = default;
};

struct WorkshopSourceRef {
  ports::ID ID;
  Decimal Revision;
  friend bool operator==(const WorkshopSourceRef&, const WorkshopSourceRef&) = default;
};
QB_JSON_FIELDS(WorkshopSourceRef, field("id", &WorkshopSourceRef::ID),
               field("revision", &WorkshopSourceRef::Revision));

struct WorkshopPlanRef {
  ports::ID ID;
  ports::Digest Digest;
  friend bool operator==(const WorkshopPlanRef&, const WorkshopPlanRef&) = default;
};
QB_JSON_FIELDS(WorkshopPlanRef, field("plan_id", &WorkshopPlanRef::ID),
               field("digest", &WorkshopPlanRef::Digest));

// The ports' own Workshop target; the wire codec's record of the same name
// has other fields.
struct WorkshopTarget {
  WorkshopSourceRef SourceRef;
  std::string ConsumerAppID;
  std::string ItemID;
  Decimal ObservationVersion;
  friend bool operator==(const WorkshopTarget&, const WorkshopTarget&) = default;
};
QB_JSON_FIELDS(WorkshopTarget, field("source_ref", &WorkshopTarget::SourceRef),
               field("consumer_app_id", &WorkshopTarget::ConsumerAppID),
               field("item_id", &WorkshopTarget::ItemID),
               field("observation_version", &WorkshopTarget::ObservationVersion));

struct WorkshopCheckingProgress {
  std::string Phase;
  friend bool operator==(const WorkshopCheckingProgress&, const WorkshopCheckingProgress&) = default;
};
QB_JSON_FIELDS(WorkshopCheckingProgress, field("phase", &WorkshopCheckingProgress::Phase));

struct WorkshopSnapshot {
  std::string Kind;
  std::string Feature;
  ports::ID ID;
  ports::ID InstanceID;
  WorkshopTarget Target;
  std::optional<std::string> ContentRevision;
  ports::ID AttemptID;
  Decimal ResourceVersion;
  Decimal EventSeq;
  Time ObservedAt;
  std::string State;
  std::string Stage;
  std::optional<WorkshopCheckingProgress> CheckingProgress;
  std::string Reason;
  std::string FailureStage;
  std::vector<std::string> AllowedActions;
  std::optional<WorkshopPlanRef> PlanRef;
  std::optional<ports::ID> InstallationRef;
  std::optional<json::RawJSON> InstallResult;
  std::optional<json::RawJSON> NativeApplication;
};
QB_JSON_FIELDS(WorkshopSnapshot, field("kind", &WorkshopSnapshot::Kind),
               field("feature", &WorkshopSnapshot::Feature), field("operation_id", &WorkshopSnapshot::ID),
               field("instance_id", &WorkshopSnapshot::InstanceID), field("target", &WorkshopSnapshot::Target),
               field("content_revision", &WorkshopSnapshot::ContentRevision),
               field("attempt_id", &WorkshopSnapshot::AttemptID),
               field("resource_version", &WorkshopSnapshot::ResourceVersion),
               field("event_seq", &WorkshopSnapshot::EventSeq),
               field("observed_at", &WorkshopSnapshot::ObservedAt), field("state", &WorkshopSnapshot::State),
               field("stage", &WorkshopSnapshot::Stage),
               field("checking_progress", &WorkshopSnapshot::CheckingProgress),
               field("reason", &WorkshopSnapshot::Reason),
               field("failure_stage", &WorkshopSnapshot::FailureStage, json::omitempty),
               field("allowed_actions", &WorkshopSnapshot::AllowedActions),
               field("plan_ref", &WorkshopSnapshot::PlanRef),
               field("installation_ref", &WorkshopSnapshot::InstallationRef),
               field("install_result", &WorkshopSnapshot::InstallResult),
               field("native_application", &WorkshopSnapshot::NativeApplication));

}  // namespace qb::modmanager::ports

template <>
struct std::hash<qb::modmanager::ports::ManagedPath> {
  std::size_t operator()(const qb::modmanager::ports::ManagedPath& p) const noexcept {
    std::size_t h = std::hash<std::string>{}(p.Root.String());
    return h ^ (std::hash<std::string>{}(p.Relative.String()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};
