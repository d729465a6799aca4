// Backup records and the backup journal. Every backup operation (creating a
// backup of an instance's save set, or restoring one) is one resumable
// Record, stored as a BACKUP operation checkpoint; a created backup also keeps
// its index row, written in the same transaction. Records are checked again
// on every read, so a row changed behind the journal's back is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/json/bind.h"
#include "base/time/time.h"
#include "gamehost/data/backup/repository_rows.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost::backup {

// OperationKind
inline constexpr std::string_view kOperationCreate = "CREATE";
inline constexpr std::string_view kOperationRestore = "RESTORE";

// State
inline constexpr std::string_view kStatePreflighting = "PREFLIGHTING";
inline constexpr std::string_view kStateConsistencyReady = "CONSISTENCY_READY";
inline constexpr std::string_view kStateArchived = "ARCHIVED";
inline constexpr std::string_view kStateReady = "READY";
inline constexpr std::string_view kStateRestoring = "RESTORING";
inline constexpr std::string_view kStateRestored = "RESTORED";
inline constexpr std::string_view kStatePruned = "PRUNED";
inline constexpr std::string_view kStateFailed = "FAILED";

// Kind
inline constexpr std::string_view kKindManual = "MANUAL";
inline constexpr std::string_view kKindScheduled = "SCHEDULED";
inline constexpr std::string_view kKindSafety = "SAFETY";

// The facts of one backup archive.
struct Metadata {
  std::string BackupID;
  std::string InstanceID;
  std::string Kind;
  std::string GameVersion;
  std::string AdapterRevision;
  std::string ConfigRevision;
  std::string SHA256;  // 64 hex digits once the archive exists
  std::string FileManifestSHA256;
  std::string RepositoryID;
  std::int64_t RepositoryRevision = 0;
  std::int64_t SizeBytes = 0;
  std::int64_t EntryCount = 0;
  std::uint64_t ExpandedBytes = 0;
  Time CreatedAt{};
  friend bool operator==(const Metadata&, const Metadata&) = default;
};

// One backup operation.
struct Record {
  std::string OperationID;
  std::string RequestSHA256;
  std::string OperationKind;
  std::string RepositoryID;
  std::string State;
  std::string Checkpoint;
  backup::Metadata Metadata;
  std::string StagingPath;
  std::string FinalPath;
  std::string RelativePath;
  std::string RollbackPath;
  bool WasRunning = false;
  std::string SafetyBackupID;
  std::string FailureCode;
  Time UpdatedAt{};
  std::uint64_t Revision = 0;  // 0 for a record never stored
  friend bool operator==(const Record&, const Record&) = default;
};

// The authorised backup repository, as stored in its authorisation row.
struct RepositoryAuthorization {
  std::string RepositoryID;
  std::string Root;
  std::string OwnerIdentity;
  std::string VolumeIdentity;
  std::string DirectoryIdentity;
  std::string ACLIdentity;
  std::uint64_t Revision = 0;
  friend bool operator==(const RepositoryAuthorization&, const RepositoryAuthorization&) = default;
};

QB_JSON_FIELDS(Metadata, field("backup_id", &Metadata::BackupID), field("instance_id", &Metadata::InstanceID),
               field("kind", &Metadata::Kind), field("game_version", &Metadata::GameVersion),
               field("adapter_revision", &Metadata::AdapterRevision),
               field("config_revision", &Metadata::ConfigRevision), field("sha256", &Metadata::SHA256),
               field("file_manifest_sha256", &Metadata::FileManifestSHA256, json::omitempty),
               field("repository_id", &Metadata::RepositoryID, json::omitempty),
               field("repository_revision", &Metadata::RepositoryRevision, json::omitempty),
               field("size_bytes", &Metadata::SizeBytes), field("entry_count", &Metadata::EntryCount),
               field("expanded_bytes", &Metadata::ExpandedBytes), field("created_at", &Metadata::CreatedAt));

QB_JSON_FIELDS(Record, field("operation_id", &Record::OperationID), field("request_sha256", &Record::RequestSHA256),
               field("operation_kind", &Record::OperationKind), field("repository_id", &Record::RepositoryID),
               field("state", &Record::State), field("checkpoint", &Record::Checkpoint, json::omitempty),
               field("metadata", &Record::Metadata), field("staging_path", &Record::StagingPath, json::omitempty),
               field("final_path", &Record::FinalPath, json::omitempty),
               field("relative_path", &Record::RelativePath, json::omitempty),
               field("rollback_path", &Record::RollbackPath, json::omitempty),
               field("was_running", &Record::WasRunning),
               field("safety_backup_id", &Record::SafetyBackupID, json::omitempty),
               field("failure_code", &Record::FailureCode, json::omitempty), field("updated_at", &Record::UpdatedAt),
               field("revision", &Record::Revision));

QB_JSON_FIELDS(RepositoryAuthorization, field("repository_id", &RepositoryAuthorization::RepositoryID),
               field("root", &RepositoryAuthorization::Root),
               field("owner_identity", &RepositoryAuthorization::OwnerIdentity),
               field("volume_identity", &RepositoryAuthorization::VolumeIdentity),
               field("directory_identity", &RepositoryAuthorization::DirectoryIdentity),
               field("acl_identity", &RepositoryAuthorization::ACLIdentity),
               field("revision", &RepositoryAuthorization::Revision));

// The stored row of an authorization: its fields and its JSON document,
// changed at updated_at.
Result<RepositoryAuthorizationRecord> AuthorizationRecord(const RepositoryAuthorization& authorization,
                                                          Time updated_at);

// The invariants every stored record keeps; a breach is ErrBackupIntegrity.
Error validateRecord(const Record& record);
// A relative '/' path in clean form whose last element ends in ".zip".
bool validRelativeArchivePath(std::string_view path);
// The 32 bytes of a 64-digit hex digest (either case); else ErrBackupIntegrity.
Result<encoding::Bytes> decodeDigest(std::string_view text);

// The backup executor's only access to the game host journal. Holds nothing
// but the journal pointer: no cache, no lock; concurrent writers of one
// record are decided by its revision.
class Journal {
 public:
  explicit Journal(gamehost::Journal* journal) : journal_(journal) {}

  gamehost::Journal* Shared() const { return journal_; }

  // The checked record, or nullopt when none was stored.
  Result<std::optional<Record>> Get(const Context& ctx, std::string_view operation_id) const;
  // Every record of the node in operation ID order; one bad row fails all.
  Result<std::vector<Record>> List(const Context& ctx) const;
  // Stores the next state of the record (a compare-and-set on its revision)
  // and, on success only, gives the caller's record its new revision.
  Error Put(const Context& ctx, Record* record) const;

  Error SaveAuthorization(const Context& ctx, const RepositoryAuthorization& authorization, Time updated_at) const;
  // The stored authorisation, checked against the desktop repository
  // selection and against its own row.
  Result<RepositoryAuthorization> Authorization(const Context& ctx, std::string_view repository_id) const;

  Error SaveQuarantineRecord(const Context& ctx, const BackupQuarantineRecord& record) const;
  Result<std::vector<BackupQuarantineRecord>> QuarantineRecords(const Context& ctx) const;
  Error DeleteBackupQuarantine(const Context& ctx, std::string_view quarantined_relative) const;

 private:
  gamehost::Journal* journal_;
};

}  // namespace qb::gamehost::backup
