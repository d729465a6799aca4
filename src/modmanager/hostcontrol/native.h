// The host-control endpoints of native mod applications: registering an
// application before a game start (BeginNative), delivering its lifecycle
// events from the reliable outbox (PublishNative) and fetching the
// authority of a native recovery command (LookupNativeRecovery), with the
// records of these messages and their checks, which the mod journal also
// runs on every event it stores.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/time/clock.h"
#include "base/error/error.h"
#include "base/http/http.h"
#include "base/json/json.h"
#include "modmanager/domain/errors.h"
#include "modmanager/domain/package.h"
#include "modmanager/domain/values.h"
#include "modmanager/hostcontrol/client.h"
#include "modmanager/signing/material.h"
#include "modmanager/wire/binding.h"
#include "modmanager/wire/features.h"

namespace qb::modmanager::hostcontrol {

inline constexpr std::string_view kNativeBeginPath = "/game-host-control/v1/mod-native-application/begin";
inline constexpr std::string_view kNativeEventsPath = "/game-host-control/v1/mod-native-application/events";
inline constexpr std::uint64_t kNativeBeginLimit = 2048;
inline constexpr std::uint64_t kNativeEventsLimit = 16ull * 1024 * 1024;
inline constexpr std::uint64_t kNativeEventLimit = 2ull * 1024 * 1024;
inline constexpr std::uint64_t kNativeRecoveryLimit = 8192;

struct NativeBeginRequest {
  domain::ID StartCommandID;
  domain::ID InstanceID;
  domain::Decimal PreparedGeneration;
  domain::Digest SetSHA256;
  domain::Digest PolicySHA256;
  domain::Decimal LastAppliedGeneration;
  std::optional<domain::Digest> LastInventorySHA256;  // null: no baseline

  Error Validate() const;
};
QB_JSON_FIELDS(NativeBeginRequest, field("start_command_id", &NativeBeginRequest::StartCommandID),
               field("instance_id", &NativeBeginRequest::InstanceID),
               field("prepared_generation", &NativeBeginRequest::PreparedGeneration),
               field("set_sha256", &NativeBeginRequest::SetSHA256),
               field("policy_sha256", &NativeBeginRequest::PolicySHA256),
               field("last_applied_generation", &NativeBeginRequest::LastAppliedGeneration),
               field("last_inventory_sha256", &NativeBeginRequest::LastInventorySHA256));

struct NativeBeginResponse {
  domain::ID ApplicationID;
  domain::Decimal Revision;  // not 0
  domain::Decimal EventSeq;  // always 0
  modwire::NativeApplicationBinding Binding;

  Error Validate() const;
};
QB_JSON_FIELDS(NativeBeginResponse, field("application_id", &NativeBeginResponse::ApplicationID),
               field("revision", &NativeBeginResponse::Revision), field("event_seq", &NativeBeginResponse::EventSeq),
               field("binding", &NativeBeginResponse::Binding));

struct NativePackageResult {
  domain::ID PackageRef;
  std::optional<domain::InstalledVersion> PreparedVersion;
  std::optional<domain::InstalledVersion> AppliedVersion;
  bool DesiredEnabled = false;
  bool PendingRemoval = false;
  // "VERIFIED", "PRESERVED_DISABLED", "NOT_DEPLOYED_DISABLED", "REMOVED", "UNKNOWN"
  std::string DeploymentResult;
  std::string LoadState;  // "NOT_CHECKED", "LOADED", "FAILED", "UNKNOWN"
  std::optional<domain::ModError> Error;

  friend bool operator==(const NativePackageResult&, const NativePackageResult&) = default;
};
QB_JSON_FIELDS(NativePackageResult, field("package_ref", &NativePackageResult::PackageRef),
               field("prepared_version", &NativePackageResult::PreparedVersion),
               field("applied_version", &NativePackageResult::AppliedVersion),
               field("desired_enabled", &NativePackageResult::DesiredEnabled),
               field("pending_removal", &NativePackageResult::PendingRemoval),
               field("deployment_result", &NativePackageResult::DeploymentResult),
               field("load_state", &NativePackageResult::LoadState), field("error", &NativePackageResult::Error));

struct NativeApplicationEvent {
  domain::ID ApplicationID;
  domain::Decimal EventSeq;  // from 1
  domain::Digest EventSHA256;
  std::string Kind;
  modwire::NativeApplicationBinding Binding;
  std::optional<domain::Decimal> RunGeneration;
  std::string State;
  std::optional<domain::Digest> InventorySHA256;
  std::optional<domain::Digest> SnapshotSHA256;
  domain::Decimal FileCount;
  domain::Decimal ByteCount;
  std::vector<NativePackageResult> Packages;  // at most 64
  std::optional<domain::ModError> Error;
  std::string ObservedAt;  // RFC 3339 in UTC ending in "Z", 20 to 40 characters
  domain::Decimal RecoveryRevision;
  std::optional<domain::Digest> JournalSHA256;

  // The digest the event must carry: SHA-256 (lower-case hex) of its JSON
  // without event_sha256, keys sorted, no insignificant white space.
  Result<domain::Digest> ComputeSHA256() const;
  // The field rules, the rules of its kind, the digest, and at most 2 MiB
  // of JSON. ErrInvalidValue.
  qb::Error Validate() const;
};
QB_JSON_FIELDS(NativeApplicationEvent, field("application_id", &NativeApplicationEvent::ApplicationID),
               field("event_seq", &NativeApplicationEvent::EventSeq),
               field("event_sha256", &NativeApplicationEvent::EventSHA256),
               field("kind", &NativeApplicationEvent::Kind), field("binding", &NativeApplicationEvent::Binding),
               field("run_generation", &NativeApplicationEvent::RunGeneration),
               field("state", &NativeApplicationEvent::State),
               field("inventory_sha256", &NativeApplicationEvent::InventorySHA256),
               field("snapshot_sha256", &NativeApplicationEvent::SnapshotSHA256),
               field("file_count", &NativeApplicationEvent::FileCount),
               field("byte_count", &NativeApplicationEvent::ByteCount),
               field("packages", &NativeApplicationEvent::Packages), field("error", &NativeApplicationEvent::Error),
               field("observed_at", &NativeApplicationEvent::ObservedAt),
               field("recovery_revision", &NativeApplicationEvent::RecoveryRevision),
               field("journal_sha256", &NativeApplicationEvent::JournalSHA256));

struct NativeEventAck {
  domain::ID ApplicationID;
  domain::Decimal AcceptedEventSeq;
  domain::Digest EventSHA256;
  domain::Decimal Revision;  // not 0
  std::string State;

  Error Validate() const;
};
QB_JSON_FIELDS(NativeEventAck, field("application_id", &NativeEventAck::ApplicationID),
               field("accepted_event_seq", &NativeEventAck::AcceptedEventSeq),
               field("event_sha256", &NativeEventAck::EventSHA256), field("revision", &NativeEventAck::Revision),
               field("state", &NativeEventAck::State));

struct NativeRecoveryAuthority {
  signing::NativeRecoveryBinding Binding;
  std::array<std::uint8_t, 32> BodySHA256{};
  std::uint32_t Minor = 0;  // at least 32
  modwire::Features Features;
  std::string Scope;
  domain::Decimal TrustRevision;

  Error Validate() const;
};
QB_JSON_FIELDS(NativeRecoveryAuthority, field("binding", &NativeRecoveryAuthority::Binding),
               field("body_sha256", &NativeRecoveryAuthority::BodySHA256),
               field("minor", &NativeRecoveryAuthority::Minor), field("features", &NativeRecoveryAuthority::Features),
               field("scope", &NativeRecoveryAuthority::Scope),
               field("trust_revision", &NativeRecoveryAuthority::TrustRevision));

// The bodies of the 200 answers as BeginNative, PublishNative and
// LookupNativeRecovery read them: the endpoint's read model (for the begin
// answer and the acknowledgement), then one strictly decodable value
// passing its checks. ErrInvalidValue or the read model's error otherwise;
// out is written only on success.
Error DecodeNativeBeginAnswer(std::string_view body, NativeBeginResponse& out);
Error DecodeNativeEventAck(std::string_view body, NativeEventAck& out);
Error DecodeNativeRecoveryAuthority(std::string_view body, NativeRecoveryAuthority& out);

// Registers an application; the answer's binding must echo the request
// (else MOD_OPERATION_CONFLICT, the decoded answer still handed back).
Error BeginNative(const Context& ctx, const Clock& clock, const http::Client* client, std::string_view control_endpoint,
                  const NativeBeginRequest& request, NativeBeginResponse& response);
// Delivers one event; the acknowledgement must match it (else
// MOD_OPERATION_CONFLICT). Only an acknowledged event lets the outbox move on.
Error PublishNative(const Context& ctx, const Clock& clock, const http::Client* client, std::string_view control_endpoint,
                    const NativeApplicationEvent& event, NativeEventAck& ack);
Result<NativeRecoveryAuthority> LookupNativeRecovery(const Context& ctx, const Clock& clock, const http::Client* client,
                                                     std::string_view control_endpoint, const domain::ID& command);

// The event's per-package results are consistent with the target set (the
// committed packages of the prepared set) and
// the versions the predecessor verified as applied (by package reference):
// exactly one result for each, with the deployment each case demands.
// MOD_OPERATION_CONFLICT for any violation.
Error VerifyNativePackageResults(const std::vector<domain::CommittedPackage>& targets,
                                 const std::map<std::string, domain::InstalledVersion>& previous,
                                 const std::vector<NativePackageResult>& results);

}  // namespace qb::modmanager::hostcontrol
