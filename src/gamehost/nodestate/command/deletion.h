// What an instance deletion says it will do and what it proved it did: the
// intent carried by a DELETE_INSTANCE command and the deletion result carried
// by its terminal result, with their validation and the intent digest that
// binds the two.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/bind.h"
#include "gamehost/nodestate/deletionwire/deletionwire.h"

namespace qb::gamehost {

using Digest = std::array<std::uint8_t, 32>;

struct InstanceDeletionIntent {
  std::string StopCreationJobID;
  std::string StopInstallCommandID;
  std::string CreationJobID;
  std::uint32_t DeletionScope = 0;  // 0 staged, 1 directory, 2 direct
  std::string InstanceID;
  std::string HostID;
  std::string OwnerID;
  std::int64_t DeletionRevision = 0;
  bool DeleteConfig = false;
  bool DeleteLiveSave = false;
  bool DeleteBackups = false;
  bool DeleteRetained = false;
  std::string RetainedDatasetID;
  // Absent lists are refused; an empty list is fine.
  std::optional<std::vector<std::string>> BackupIDs;
  std::optional<std::vector<std::string>> RetainedDatasetIDs;

  friend bool operator==(const InstanceDeletionIntent&, const InstanceDeletionIntent&) = default;

  // Nothing, or ErrInvalidCommand itself.
  Error Validate() const;
  // The canonical JSON that enters the digest (sorted keys; the keys depend
  // on the scope).
  Result<std::string> CanonicalJSON() const;
  // SHA-256 over "quillbrook/gamehost/instance-deletion-intent/vN", a zero
  // byte and the canonical JSON.
  Result<Digest> SHA256() const;
};

struct RetainedDatasetEvidence {
  std::string DatasetID;
  std::string FormerInstanceID;
  std::string HostID;
  std::string OwnerID;
  std::vector<std::string> ContentFlags;
  Digest NodeReference{};
  std::int64_t SizeBytes = 0;

  friend bool operator==(const RetainedDatasetEvidence&, const RetainedDatasetEvidence&) = default;
};

struct RetainedManifest {
  std::vector<RetainedDatasetEvidence> Datasets;
  friend bool operator==(const RetainedManifest&, const RetainedManifest&) = default;
};

struct InstanceDeletionResult {
  std::optional<deletionwire::DirectOutcome> DirectOutcome;
  std::optional<deletionwire::AbsenceEvidence> RootAbsenceEvidence;
  std::optional<deletionwire::Evidence> DirectoryEvidence;
  std::string InstanceID;
  std::string HostID;
  std::int64_t DeletionRevision = 0;
  Digest IntentSHA256{};
  std::optional<::qb::gamehost::RetainedManifest> RetainedManifest;  // required

  friend bool operator==(const InstanceDeletionResult&, const InstanceDeletionResult&) = default;

  // Nothing, or ErrInvalidCommand itself.
  Error Validate() const;
  // The result checked against the intent it answers.
  Error ValidateIntent(const InstanceDeletionIntent& intent) const;
};

// Lower-case version-7 UUID text, the form of every deletion identifier.
bool deletionUUID(std::string_view text);

QB_JSON_FIELDS(InstanceDeletionIntent,
               field("stop_creation_job_id", &InstanceDeletionIntent::StopCreationJobID, omitempty),
               field("stop_install_command_id", &InstanceDeletionIntent::StopInstallCommandID, omitempty),
               field("creation_job_id", &InstanceDeletionIntent::CreationJobID, omitempty),
               field("deletion_scope", &InstanceDeletionIntent::DeletionScope, omitempty),
               field("instance_id", &InstanceDeletionIntent::InstanceID),
               field("host_id", &InstanceDeletionIntent::HostID),
               field("owner_id", &InstanceDeletionIntent::OwnerID),
               field("deletion_revision", &InstanceDeletionIntent::DeletionRevision),
               field("delete_config", &InstanceDeletionIntent::DeleteConfig),
               field("delete_live_save", &InstanceDeletionIntent::DeleteLiveSave),
               field("delete_backups", &InstanceDeletionIntent::DeleteBackups),
               field("delete_retained", &InstanceDeletionIntent::DeleteRetained),
               field("retained_dataset_id", &InstanceDeletionIntent::RetainedDatasetID),
               field("backup_ids", &InstanceDeletionIntent::BackupIDs),
               field("retained_dataset_ids", &InstanceDeletionIntent::RetainedDatasetIDs));

QB_JSON_FIELDS(RetainedDatasetEvidence, field("dataset_id", &RetainedDatasetEvidence::DatasetID),
               field("former_instance_id", &RetainedDatasetEvidence::FormerInstanceID),
               field("host_id", &RetainedDatasetEvidence::HostID),
               field("owner_id", &RetainedDatasetEvidence::OwnerID),
               field("content_flags", &RetainedDatasetEvidence::ContentFlags, nullempty),
               field("node_reference", &RetainedDatasetEvidence::NodeReference),
               field("size_bytes", &RetainedDatasetEvidence::SizeBytes));

QB_JSON_FIELDS(RetainedManifest, field("datasets", &RetainedManifest::Datasets, nullempty));

QB_JSON_FIELDS(InstanceDeletionResult,
               field("direct_outcome", &InstanceDeletionResult::DirectOutcome, omitempty),
               field("root_absence_evidence", &InstanceDeletionResult::RootAbsenceEvidence, omitempty),
               field("directory_evidence", &InstanceDeletionResult::DirectoryEvidence, omitempty),
               field("instance_id", &InstanceDeletionResult::InstanceID),
               field("host_id", &InstanceDeletionResult::HostID),
               field("deletion_revision", &InstanceDeletionResult::DeletionRevision),
               field("intent_sha256", &InstanceDeletionResult::IntentSHA256),
               field("retained_manifest", &InstanceDeletionResult::RetainedManifest));

}  // namespace qb::gamehost
