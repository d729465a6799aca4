#include "base/uuid/uuid.h"
#include "base/encoding/bytes.h"
#include "gamehost/nodestate/command/deletion.h"

#include <algorithm>

#include "base/crypto/sha256.h"
#include "base/json/writer.h"
#include "gamehost/nodestate/command/errors.h"

namespace qb::gamehost {
namespace {

constexpr std::size_t kMaximumListedIDs = 2048;


bool validList(const std::vector<std::string>& ids, const std::string& retained) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!deletionUUID(ids[i]) || ids[i] == retained) return false;
    if (i > 0 && !(ids[i - 1] < ids[i])) return false;
  }
  return true;
}

void writeList(json::Writer& w, const std::vector<std::string>& ids) {
  w.BeginArray();
  for (const std::string& id : ids) w.String(id);
  w.EndArray();
}

}  // namespace

bool deletionUUID(std::string_view t) { return uuid::ValidCanonicalV7(t); }

Error InstanceDeletionIntent::Validate() const {
  if (StopCreationJobID.empty() != StopInstallCommandID.empty()) return ErrInvalidCommand;
  if (!StopCreationJobID.empty()) {
    if (!deletionUUID(StopCreationJobID) || !deletionUUID(StopInstallCommandID) || !CreationJobID.empty() ||
        DeletionScope != deletionwire::DirectScope) {
      return ErrInvalidCommand;
    }
  }
  if (!CreationJobID.empty() && (!deletionUUID(CreationJobID) || DeletionScope != deletionwire::DirectoryScope)) {
    return ErrInvalidCommand;
  }
  if (!deletionUUID(InstanceID) || !deletionUUID(HostID) || !deletionUUID(OwnerID)) return ErrInvalidCommand;
  if (DeletionScope == 0 && !deletionUUID(RetainedDatasetID)) return ErrInvalidCommand;
  if (DeletionRevision <= 0) return ErrInvalidCommand;
  if (!BackupIDs || !RetainedDatasetIDs || BackupIDs->size() + RetainedDatasetIDs->size() > kMaximumListedIDs) {
    return ErrInvalidCommand;
  }
  if (DeletionScope > 2) return ErrInvalidCommand;
  if (DeletionScope != 0) {
    if (!DeleteConfig || !DeleteLiveSave || DeleteBackups || DeleteRetained || !RetainedDatasetID.empty() ||
        !BackupIDs->empty() || !RetainedDatasetIDs->empty()) {
      return ErrInvalidCommand;
    }
  }
  if (!validList(*BackupIDs, RetainedDatasetID) || !validList(*RetainedDatasetIDs, RetainedDatasetID)) {
    return ErrInvalidCommand;
  }
  return {};
}

Result<std::string> InstanceDeletionIntent::CanonicalJSON() const {
  QB_CHECK(Validate());
  // Keys written in ascending byte order by hand: every key is ASCII and
  // fixed, so the order below is the sorted order.
  json::Writer w;
  w.BeginObject();
  if (DeletionScope == 0) {
    w.Key("backup_ids");
    writeList(w, *BackupIDs);
    w.Key("delete_backups");
    w.Bool(DeleteBackups);
    w.Key("delete_config");
    w.Bool(DeleteConfig);
    w.Key("delete_live_save");
    w.Bool(DeleteLiveSave);
    w.Key("delete_retained");
    w.Bool(DeleteRetained);
    w.Key("deletion_revision");
    w.Int(DeletionRevision);
    w.Key("host_id");
    w.String(HostID);
    w.Key("instance_id");
    w.String(InstanceID);
    w.Key("owner_id");
    w.String(OwnerID);
    w.Key("retained_dataset_id");
    w.String(RetainedDatasetID);
    w.Key("retained_dataset_ids");
    writeList(w, *RetainedDatasetIDs);
  } else {
    if (!CreationJobID.empty()) {
      w.Key("creation_job_id");
      w.String(CreationJobID);
    }
    w.Key("deletion_revision");
    w.Int(DeletionRevision);
    w.Key("deletion_scope");
    w.Uint(DeletionScope);
    w.Key("host_id");
    w.String(HostID);
    w.Key("instance_id");
    w.String(InstanceID);
    w.Key("owner_id");
    w.String(OwnerID);
    if (!StopCreationJobID.empty()) {
      w.Key("stop_creation_job_id");
      w.String(StopCreationJobID);
      w.Key("stop_install_command_id");
      w.String(StopInstallCommandID);
    }
  }
  w.EndObject();
  return w.Finish();
}

Result<Digest> InstanceDeletionIntent::SHA256() const {
  std::string canonical = QB_TRY(CanonicalJSON());
  std::string_view version = !StopCreationJobID.empty()              ? "v5"
                             : DeletionScope == deletionwire::DirectScope ? "v4"
                             : !CreationJobID.empty()                 ? "v3"
                             : DeletionScope == deletionwire::DirectoryScope ? "v2"
                                                                          : "v1";
  crypto::Sha256 h;
  h.Update(std::string_view("quillbrook/gamehost/instance-deletion-intent/"));
  h.Update(version);
  h.Update(std::string_view("\0", 1));
  h.Update(canonical);
  return h.Final();
}

Error InstanceDeletionResult::Validate() const {
  if (DirectOutcome) {
    if (DirectOutcome->Validate() || RootAbsenceEvidence || DirectoryEvidence || !RetainedManifest ||
        !RetainedManifest->Datasets.empty()) {
      return ErrInvalidCommand;
    }
  }
  if (RootAbsenceEvidence) {
    const deletionwire::AbsenceEvidence& e = *RootAbsenceEvidence;
    if (e.Version != 1 || encoding::AllZero(e.ParentIdentitySHA256) || encoding::AllZero(e.TargetBindingSHA256) || !e.RootAbsent ||
        !e.PreparedStagingAbsent || !e.RuntimeCleanupVerified || !e.DurabilityVerified || DirectoryEvidence ||
        !RetainedManifest || !RetainedManifest->Datasets.empty()) {
      return ErrInvalidCommand;
    }
  }
  if (!deletionUUID(InstanceID) || !deletionUUID(HostID) || DeletionRevision <= 0 || encoding::AllZero(IntentSHA256) ||
      !RetainedManifest || RetainedManifest->Datasets.size() > 1) {
    return ErrInvalidCommand;
  }
  if (DirectoryEvidence && (DirectoryEvidence->Validate() || !RetainedManifest->Datasets.empty())) {
    return ErrInvalidCommand;
  }
  for (const RetainedDatasetEvidence& d : RetainedManifest->Datasets) {
    if (!deletionUUID(d.DatasetID) || d.FormerInstanceID != InstanceID || d.HostID != HostID ||
        !deletionUUID(d.OwnerID) || encoding::AllZero(d.NodeReference) || d.SizeBytes < 0 || d.ContentFlags.empty() ||
        d.ContentFlags.size() > 3) {
      return ErrInvalidCommand;
    }
    for (std::size_t i = 0; i < d.ContentFlags.size(); ++i) {
      const std::string& f = d.ContentFlags[i];
      if (f != "BACKUPS" && f != "CONFIG" && f != "SAVE") return ErrInvalidCommand;
      if (i > 0 && !(d.ContentFlags[i - 1] < f)) return ErrInvalidCommand;
    }
  }
  return {};
}

Error InstanceDeletionResult::ValidateIntent(const InstanceDeletionIntent& intent) const {
  Digest digest = QB_TRY(intent.SHA256());
  if (Validate() || InstanceID != intent.InstanceID || HostID != intent.HostID ||
      DeletionRevision != intent.DeletionRevision || IntentSHA256 != digest) {
    return ErrInvalidCommand;
  }
  if (DirectOutcome.has_value() != (intent.DeletionScope == deletionwire::DirectScope)) return ErrInvalidCommand;
  if ((DirectoryEvidence || RootAbsenceEvidence) != (intent.DeletionScope == deletionwire::DirectoryScope)) {
    return ErrInvalidCommand;
  }
  for (const RetainedDatasetEvidence& d : RetainedManifest->Datasets) {
    if (d.DatasetID != intent.RetainedDatasetID || d.OwnerID != intent.OwnerID) return ErrInvalidCommand;
    for (const std::string& f : d.ContentFlags) {
      if (f == "CONFIG" && intent.DeleteConfig) return ErrInvalidCommand;
      if (f == "SAVE" && intent.DeleteLiveSave) return ErrInvalidCommand;
      if (f == "BACKUPS" && (intent.DeleteBackups || intent.BackupIDs->empty())) return ErrInvalidCommand;
    }
  }
  return {};
}

}  // namespace qb::gamehost
