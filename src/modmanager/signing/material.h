// The remaining signed mod documents: materials (the integration and source
// documents the release runtime works from, each with at most one tutorial),
// native recovery authorizations (restoring a native mod application a game
// run left behind) and Workshop acquisition authorizations (fetching one
// Steam Workshop item); and the identity digest of a native set document.
// Their verifications are methods of Verifier (verifier.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "modmanager/domain/values.h"
#include "modmanager/signing/envelope.h"
#include "modmanager/signing/plan.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::signing {

inline constexpr std::int64_t kMaxMaterialBody = 2 * 1024 * 1024;
inline constexpr std::int64_t kMaxMaterialDocument = 1024 * 1024;
inline constexpr std::int64_t kMaxNativeSet = 8 * 1024 * 1024;

// A validated integration document: its kind, its decoded object and its
// bytes.
struct Document {
  std::string Kind;
  json::Value Object;
  std::string Bytes;

  // The string member named by the kind and "_id" (source_id for a source),
  // or empty text.
  std::string ID() const;
  // A fresh copy of the document's bytes.
  std::string JSON() const { return Bytes; }
  // The string member "revision" as a decimal; ErrInvalidValue otherwise.
  Result<domain::Decimal> Revision() const;
};

// The checks of integration documents ("source", "integration", "tutorial")
// against their schemas and semantics, which belong to the plan checks; the
// verifier reaches them only through this role.
class DocumentValidator {
 public:
  virtual ~DocumentValidator() = default;
  virtual Result<Document> Validate(std::string_view kind, std::string_view encoded) const = 0;
};

struct Material {
  signing::Header Header;
  json::RawJSON Document;
  std::vector<json::RawJSON> Tutorials;  // empty or one
};
QB_JSON_FIELDS(Material, field("header", &Material::Header), field("document", &Material::Document),
               field("tutorials", &Material::Tutorials));

// How a plan names a material. SHA256 is over the canonical document alone
// (bound 1 MiB), not over the envelope body or the tutorials.
struct MaterialReference {
  ModSignaturePurpose Purpose;  // "MOD_INTEGRATION_V1" or "MOD_SOURCE_V1"
  domain::ID ID;
  domain::Decimal Revision;
  domain::Digest SHA256;
};
QB_JSON_FIELDS(MaterialReference, field("purpose", &MaterialReference::Purpose), field("id", &MaterialReference::ID),
               field("revision", &MaterialReference::Revision), field("sha256", &MaterialReference::SHA256));

struct VerifiedMaterial {
  signing::Document Document;
  std::vector<signing::Document> Tutorials;
  signing::Evidence Evidence;
};

// The material's document of the purpose's kind and its tutorial, each
// validated, the document bound to the header's id and revision and the
// tutorial to the document's tutorial_ref. A document validation's error
// and the decoding error of tutorial_ref are returned as they are; every
// other refusal is ErrInvalidValue.
Result<std::pair<Document, std::vector<Document>>> ValidateMaterial(const DocumentValidator& documents,
                                                                    std::string_view purpose, const Material& m);

struct NativeRecoveryBinding {
  domain::ID AccountID;
  domain::ID HostID;
  domain::ID InstanceID;
  domain::ID ApplicationID;
  domain::ID StartCommandID;
  domain::ID RecoveryJobID;
  domain::ID CommandID;
  domain::Decimal CommandSequence;   // at least 1
  domain::Decimal RecoveryRevision;  // at least 1
  domain::Decimal Attempt;           // at least 1
  domain::Decimal PreparedGeneration;
  domain::Decimal CredentialEpoch;        // at least 1
  domain::Decimal AuthorizationRevision;  // at least 1
  domain::Digest SetSHA256;
  domain::Digest PolicySHA256;
  domain::Digest SnapshotSHA256;
  domain::Digest JournalSHA256;

  Error Validate() const;
  friend bool operator==(const NativeRecoveryBinding&, const NativeRecoveryBinding&) = default;
};
// The binding alone, as a recovery authority of the control server carries
// it: the same keys as inside the signed authorization.
QB_JSON_FIELDS(NativeRecoveryBinding, field("account_id", &NativeRecoveryBinding::AccountID),
               field("host_id", &NativeRecoveryBinding::HostID),
               field("instance_id", &NativeRecoveryBinding::InstanceID),
               field("application_id", &NativeRecoveryBinding::ApplicationID),
               field("start_command_id", &NativeRecoveryBinding::StartCommandID),
               field("recovery_job_id", &NativeRecoveryBinding::RecoveryJobID),
               field("command_id", &NativeRecoveryBinding::CommandID),
               field("command_sequence", &NativeRecoveryBinding::CommandSequence),
               field("recovery_revision", &NativeRecoveryBinding::RecoveryRevision),
               field("attempt", &NativeRecoveryBinding::Attempt),
               field("prepared_generation", &NativeRecoveryBinding::PreparedGeneration),
               field("credential_epoch", &NativeRecoveryBinding::CredentialEpoch),
               field("authorization_revision", &NativeRecoveryBinding::AuthorizationRevision),
               field("set_sha256", &NativeRecoveryBinding::SetSHA256),
               field("policy_sha256", &NativeRecoveryBinding::PolicySHA256),
               field("snapshot_sha256", &NativeRecoveryBinding::SnapshotSHA256),
               field("journal_sha256", &NativeRecoveryBinding::JournalSHA256));

// The binding's members stand beside the header in the same JSON object.
struct NativeRecoveryAuthorization : NativeRecoveryBinding {
  signing::Header Header;

  const NativeRecoveryBinding& Binding() const { return *this; }
  // The header and binding checks, the header naming the application at
  // the recovery revision, and a lifetime of at most 600 s.
  Error validate() const;
};
QB_JSON_FIELDS(NativeRecoveryAuthorization, field("header", &NativeRecoveryAuthorization::Header),
               field("account_id", &NativeRecoveryBinding::AccountID),
               field("host_id", &NativeRecoveryBinding::HostID),
               field("instance_id", &NativeRecoveryBinding::InstanceID),
               field("application_id", &NativeRecoveryBinding::ApplicationID),
               field("start_command_id", &NativeRecoveryBinding::StartCommandID),
               field("recovery_job_id", &NativeRecoveryBinding::RecoveryJobID),
               field("command_id", &NativeRecoveryBinding::CommandID),
               field("command_sequence", &NativeRecoveryBinding::CommandSequence),
               field("recovery_revision", &NativeRecoveryBinding::RecoveryRevision),
               field("attempt", &NativeRecoveryBinding::Attempt),
               field("prepared_generation", &NativeRecoveryBinding::PreparedGeneration),
               field("credential_epoch", &NativeRecoveryBinding::CredentialEpoch),
               field("authorization_revision", &NativeRecoveryBinding::AuthorizationRevision),
               field("set_sha256", &NativeRecoveryBinding::SetSHA256),
               field("policy_sha256", &NativeRecoveryBinding::PolicySHA256),
               field("snapshot_sha256", &NativeRecoveryBinding::SnapshotSHA256),
               field("journal_sha256", &NativeRecoveryBinding::JournalSHA256));

// The Workshop item an acquisition asks for, and its identifier check: wire
// records, named here as the acquisition material reads them.
using modwire::ValidSteamID;
using modwire::WorkshopTarget;

inline constexpr std::string_view ActionAnonymousDownload = "ANONYMOUS_DOWNLOAD";
inline constexpr std::string_view ActionUserHandoff = "USER_HANDOFF";

struct AcquisitionBinding {
  signing::Scope Scope;
  domain::Decimal SessionRevision;  // at least 1
  std::string Audience;             // "WINDOWS_SERVICE"
  WorkshopTarget Target;
  std::vector<std::string> Actions;  // ANONYMOUS_DOWNLOAD, USER_HANDOFF or both in that order
  domain::Decimal MaximumBytes;      // at least 1
  domain::Decimal MaximumFiles;      // at least 1

  Error validate() const;
  friend bool operator==(const AcquisitionBinding&, const AcquisitionBinding&) = default;
};
QB_JSON_FIELDS(AcquisitionBinding, field("scope", &AcquisitionBinding::Scope),
               field("session_revision", &AcquisitionBinding::SessionRevision),
               field("audience", &AcquisitionBinding::Audience), field("target", &AcquisitionBinding::Target),
               field("actions", &AcquisitionBinding::Actions),
               field("maximum_bytes", &AcquisitionBinding::MaximumBytes),
               field("maximum_files", &AcquisitionBinding::MaximumFiles));

struct AcquisitionAuthorization {
  signing::Header Header;
  AcquisitionBinding Binding;

  // The checks of both, the header naming the operation at the scope's
  // attempt, and a lifetime of at most 600 s.
  Error validate() const;
};
QB_JSON_FIELDS(AcquisitionAuthorization, field("header", &AcquisitionAuthorization::Header),
               field("binding", &AcquisitionAuthorization::Binding));

// The identity digest of a native set document: the lower-case hex SHA-256
// of its canonical form without observed_at, so two observations of the
// same set agree. The members instance_id, generation, items, files,
// consistency and observed_at must be present (null allowed). Every refusal
// is ErrInvalidValue.
Result<domain::Digest> NativeSetDigest(std::string_view encoded);

}  // namespace qb::modmanager::signing
