// What ties a mod record to one attempt of one mod operation (Binding), the
// signed service document a mod command carries (SignedAuthorization), and
// where a mod command's payload sits in the control command message
// (CommandTag). The checks here are structural; whether a signature is
// genuine is decided where the envelope is verified.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "modmanager/domain/values.h"
#include "modmanager/ports/values.h"

namespace qb::modmanager::modwire {

using encoding::Bytes;
using encoding::ByteView;

// Wire form, shape "bbbbvv": the four identifiers as text, then Attempt and
// CommandSequence. Inside JSON its keys are the field names, the counters as
// JSON numbers.
struct Binding {
  domain::ID HostID;
  domain::ID InstanceID;
  domain::ID CommandID;
  domain::ID OperationID;
  std::uint64_t Attempt = 0;          // 1 to 2^63-1
  std::uint64_t CommandSequence = 0;  // 1 to 2^63-1

  // ErrInvalidValue unless the identifiers are valid and both counters are
  // 1 to 2^63-1.
  Error Validate() const;
  friend bool operator==(const Binding&, const Binding&) = default;
};
QB_JSON_FIELDS(Binding, field("HostID", &Binding::HostID), field("InstanceID", &Binding::InstanceID),
               field("CommandID", &Binding::CommandID), field("OperationID", &Binding::OperationID),
               field("Attempt", &Binding::Attempt), field("CommandSequence", &Binding::CommandSequence));

// What ties a native recovery command (control type 26) to one recovery
// job of one native application.
struct NativeRecoveryBinding {
  domain::ID HostID;
  domain::ID InstanceID;
  domain::ID CommandID;
  domain::ID ApplicationID;
  domain::ID StartCommandID;
  domain::ID RecoveryJobID;
  std::uint64_t Attempt = 0;          // 1 to 2^63-1
  std::uint64_t CommandSequence = 0;  // 1 to 2^63-1

  // ErrInvalidValue unless the six identifiers are valid and both counters
  // are 1 to 2^63-1.
  Error Validate() const;
  friend bool operator==(const NativeRecoveryBinding&, const NativeRecoveryBinding&) = default;
};

// What the control server bound a native application to: the account,
// host, instance, start command and application, the prepared set and
// policy, the credential epoch and the authorization revision. Inside JSON
// the keys are snake case, the decimals quoted.
struct NativeApplicationBinding {
  domain::ID AccountID;
  domain::ID HostID;
  domain::ID InstanceID;
  domain::ID StartCommandID;
  domain::ID ApplicationID;
  domain::Decimal PreparedGeneration;  // 0 allowed
  domain::Digest SetSHA256;
  domain::Digest PolicySHA256;
  domain::Decimal CredentialEpoch;        // 1 to 2^63-1
  domain::Decimal AuthorizationRevision;  // 1 to 2^63-1
  // ErrInvalidValue unless the five identifiers and both digests are valid,
  // the prepared generation present and the epoch and revision at least 1.
  Error Validate() const;
  friend bool operator==(const NativeApplicationBinding&, const NativeApplicationBinding&) = default;
};
QB_JSON_FIELDS(NativeApplicationBinding, field("account_id", &NativeApplicationBinding::AccountID),
               field("host_id", &NativeApplicationBinding::HostID),
               field("instance_id", &NativeApplicationBinding::InstanceID),
               field("start_command_id", &NativeApplicationBinding::StartCommandID),
               field("application_id", &NativeApplicationBinding::ApplicationID),
               field("prepared_generation", &NativeApplicationBinding::PreparedGeneration),
               field("set_sha256", &NativeApplicationBinding::SetSHA256),
               field("policy_sha256", &NativeApplicationBinding::PolicySHA256),
               field("credential_epoch", &NativeApplicationBinding::CredentialEpoch),
               field("authorization_revision", &NativeApplicationBinding::AuthorizationRevision));

// The binding's one encoding (shape "bbbbvv"), as the records that carry it
// nest it.
Bytes EncodeBinding(const Binding& binding);

// The purposes a mod command carries an authorization for (four of the six
// signature purposes).
using ports::PurposeNativeRecovery;
using ports::PurposePlan;
using ports::PurposeRecovery;
using ports::PurposeWorkshopAcquisition;

// The key identifier pattern "^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$": a letter
// or digit, then up to 127 of letters, digits and . _ : -.
bool ValidKeyID(std::string_view id);

// True for the canonical decimal form (no sign, no leading zero, nothing
// else) of a non-zero unsigned 64-bit number.
bool ValidSteamID(std::string_view text);

// The Workshop item an acquisition asks for.
struct WorkshopTarget {
  domain::ID SourceID;
  domain::Decimal SourceRevision;
  std::string AppID;   // 1 to 4294967295 in canonical decimal
  std::string ItemID;  // a canonical non-zero 64-bit decimal
  domain::Decimal ObservationVersion;
  std::string Manifest;  // empty, or like ItemID

  Error Validate() const;
  friend bool operator==(const WorkshopTarget&, const WorkshopTarget&) = default;
};
QB_JSON_FIELDS(WorkshopTarget, field("source_id", &WorkshopTarget::SourceID),
               field("source_revision", &WorkshopTarget::SourceRevision), field("app_id", &WorkshopTarget::AppID),
               field("item_id", &WorkshopTarget::ItemID),
               field("observation_version", &WorkshopTarget::ObservationVersion),
               field("manifest", &WorkshopTarget::Manifest));

inline constexpr std::size_t kMaxAuthorizationBody = 512 * 1024;

// Wire form, shape "bbbbb": Purpose, KeyID, Body, Signature, BodySHA256.
struct SignedAuthorization {
  std::string Purpose;
  std::string KeyID;
  Bytes Body;
  Bytes Signature;
  Bytes BodySHA256;

  // ErrInvalidValue unless expected is one of the four purposes and equals
  // Purpose, KeyID is 1 to 128 of [A-Za-z0-9._:-] beginning with a letter or
  // digit, Body is 1 to 512 KiB, Signature is 64 bytes and BodySHA256 is the
  // SHA-256 of Body.
  Error ValidateStructure(std::string_view expected) const;
  friend bool operator==(const SignedAuthorization&, const SignedAuthorization&) = default;
};

// The control command message's payload field of a mod control type: 22 to
// 27 map to 30 to 35; 0 for any other type.
std::uint32_t CommandTag(std::uint32_t control_type);

}  // namespace qb::modmanager::modwire
