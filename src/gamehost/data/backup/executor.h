// The backup executor: creation, restore, deletion, retention and repository
// authorisation of game instance backups. What the operations share lives
// here: the collaborators (backup journal, repository platform, instance
// controller, clock), the value types, disk admission against a reserve,
// re-verification of the repository before any work, and how a record is
// failed with a stable code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "gamehost/data/backup/instance_tree.h"
#include "gamehost/data/backup/records.h"
#include "gamehost/data/backup/save_set.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/nodestate/node/desktop_repository.h"
#include "gamehost/nodestate/runtime/paths.h"

namespace qb::gamehost::backup {

struct ReservePolicy {
  std::uint64_t Bytes = 0;   // 0 means 10 GiB; below 5 GiB is refused
  std::uint8_t Percent = 0;  // of the volume's total; 0 means 10; 5..100
};

struct RetentionPolicy {
  std::int64_t MaximumReady = 0;
  Duration MaximumAge{0};
  std::uint64_t MaximumBytes = 0;
};

struct DiskMeasurement {
  std::uint64_t TotalBytes = 0;
  std::uint64_t AvailableBytes = 0;
  Time MeasuredAt{};
};

// What the platform reports of a repository folder.
struct RepositoryIdentity {
  std::string Root;
  std::string OwnerIdentity;
  std::string VolumeIdentity;
  std::string DirectoryIdentity;
  std::string ACLIdentity;
  bool ACLRestricted = false;
  bool LinkFree = false;
};

// The game server as the executor sees it around a backup or restore.
class InstanceController {
 public:
  virtual ~InstanceController() = default;
  virtual Result<bool> IsRunning(const Context& ctx, std::string_view instance_id) = 0;
  virtual Error StopForMaintenance(const Context& ctx, std::string_view instance_id) = 0;
  virtual Error CreateLiveConsistencyPoint(const Context& ctx, std::string_view instance_id,
                                           std::string_view consistency_profile) = 0;
  virtual Error StartAfterMaintenance(const Context& ctx, std::string_view instance_id) = 0;
  virtual Error ValidateRestoredSave(const Context& ctx, std::string_view instance_id, const Metadata& metadata) = 0;
  // The instance's root folder, which root names, opened from a trusted
  // anchor and proven on its handle to be the instance's own storage (a
  // custom root lies in a folder its user can rename things in). A backup or
  // a restore reaches every file below the root only through this handle,
  // from its first step to its last.
  virtual Result<fs::Dir> OpenInstanceRoot(const Context& ctx, std::string_view instance_id,
                                           const std::string& root) = 0;
};

// A repository folder held open, with the identity read from this handle:
// what is done through Root is done to the folder that was checked, whatever
// its path names meanwhile (a repository may lie in a user's folder, whose
// owner can rename things in it and above it).
struct HeldRepository {
  RepositoryIdentity Identity;
  fs::Dir Root;
};

// A finished file moved from its staging name to its final one, both
// beneath held folders (of the repository, or of an export); the paths are
// for the log.
struct ArchivePublication {
  const fs::Dir* StagingDir = nullptr;
  std::string StagingLeaf;
  const fs::Dir* TargetDir = nullptr;
  std::string TargetLeaf;
  std::int64_t ExpectedBytes = 0;
  // A backup never replaces a file; an export's artifact and pointer do.
  bool ReplaceExisting = false;
  std::string StagingPath;
  std::string TargetPath;
};

// The rename itself: the staging entry must be a regular file of the
// expected size, the target name must be free unless ReplaceExisting, and
// both folders are flushed afterwards.
Error publishArchiveBeneath(const ArchivePublication& publication);

// The disk side of a backup repository.
class RepositoryPlatform {
 public:
  virtual ~RepositoryPlatform() = default;
  // The volume of the held repository root.
  virtual Result<DiskMeasurement> MeasureRepository(const Context& ctx, const fs::Dir& root) = 0;
  // What the folder at authorization.Root is now (only Root is read).
  virtual Result<RepositoryIdentity> VerifyRepository(const Context& ctx,
                                                      const RepositoryAuthorization& authorization) = 0;
  // The same folder, held, its identity read from the handle.
  virtual Result<HeldRepository> OpenRepository(const Context& ctx, const RepositoryAuthorization& authorization) = 0;
  virtual Error PublishArchive(const Context& ctx, const ArchivePublication& publication) = 0;
};

// The repository's root held open once the authorisation stored in the
// journal is the one given and the folder the platform holds has exactly
// the authorised identity, restricted and free of links; else
// ErrRepositoryAuthorization. Every later step of a backup, a restore, a
// retention or an inventory reaches the repository through this handle.
Result<fs::Dir> holdAuthorizedRepository(const Context& ctx, const Journal& journal, RepositoryPlatform& platform,
                                         const RepositoryAuthorization& authorization);

// The reserve of a policy on a volume of `total` bytes: the larger of the
// byte floor and the percentage share (rounded up).
Result<std::uint64_t> NormalizeReserve(const ReservePolicy& policy, std::uint64_t total);

// The stable failure code a failed record carries for err.
std::string stableFailureCode(const Error& err);

// Removes one archive file (path, below the repository root's path root)
// beneath the held repository root; a missing file is success, anything but
// a regular file is refused.
Error removeRegularWithin(const fs::Dir& repository, const std::string& root, const std::string& path);

// One backup to make; every field takes part in the request fingerprint.
struct CreateRequest {
  std::string OperationID;
  std::string BackupID;
  std::string InstanceID;
  std::string Kind;
  runtime::InstancePaths Paths;
  backup::SaveAction SaveAction;
  RepositoryAuthorization Repository;
  ReservePolicy Reserve;
  RetentionPolicy Retention;
  std::vector<std::string> ReferencedBackupIDs;
  bool AllowStop = false;
  bool RestartAfter = false;
  std::string GameVersion;
  std::string AdapterRevision;
  std::string ConfigRevision;
};

// One restore of a READY backup over the live save; every field takes part
// in the request fingerprint.
struct RestoreRequest {
  std::string OperationID;
  std::string TargetBackupID;
  std::string SafetyBackupID;
  std::string InstanceID;
  runtime::InstancePaths Paths;
  backup::SaveAction SaveAction;
  RepositoryAuthorization Repository;
  ReservePolicy Reserve;
  RetentionPolicy Retention;
  std::vector<std::string> ReferencedBackupIDs;
  bool RestartAfter = false;
  std::string GameVersion;
  std::string AdapterRevision;
  std::string ConfigRevision;
};

Result<std::string> restoreFingerprint(const RestoreRequest& request);

// The instance a backup or a restore is for: its folders and save action,
// the repository, and the versions it runs.
struct BackupSubject {
  std::string InstanceID;
  runtime::InstancePaths Paths;
  backup::SaveAction SaveAction;
  RepositoryAuthorization Repository;
  std::string GameVersion;
  std::string AdapterRevision;
  std::string ConfigRevision;
};

// request (a CreateRequest or a RestoreRequest) made for subject.
template <typename Request>
Request forSubject(Request request, const BackupSubject& subject) {
  request.InstanceID = subject.InstanceID;
  request.Paths = subject.Paths;
  request.SaveAction = subject.SaveAction;
  request.Repository = subject.Repository;
  request.GameVersion = subject.GameVersion;
  request.AdapterRevision = subject.AdapterRevision;
  request.ConfigRevision = subject.ConfigRevision;
  return request;
}

// Swaps the extracted save in for the live one, keeping the live one at the
// rollback path; puts the live one back when the second move fails. Every
// path lies below tree's root and is reached through its held handle.
Error replaceSaveTree(const InstanceTree& tree, const std::string& extracted, const std::string& rollback,
                      const runtime::InstancePaths& paths);
// Puts the rollback checkpoint back over the live save; nothing to do
// without one.
Error recoverRestoreSwap(const InstanceTree& tree, const std::string& live, const std::string& rollback);
// Refuses, with RUNTIME_STATE_CONFLICT, while a restore of the instance is
// left RESTORING (a kill inside its swap, or a recovery that could not run):
// its live save may be missing, the old one waiting at the rollback
// checkpoint until the same restore runs again, and a game started now would
// make a new world in its place.
Error RequireSettledRestores(const Context& ctx, const Journal& journal, std::string_view instance_id);
// Removes a work tree below root (itself below tree's root), through the
// held handle; a missing one is success.
Error removeTree(const InstanceTree& tree, const std::string& root, const std::string& target);

// The outcome of a creation: the READY backup's metadata (set also beside an
// error that came after the backup became READY) and the error.
struct [[nodiscard]] CreateResult {
  std::optional<backup::Metadata> Metadata;
  Error Err;
};

// The lower-case hex SHA-256 of the request's JSON form, its referenced
// backups sorted.
Result<std::string> createFingerprint(const CreateRequest& request);

struct [[nodiscard]] CleanupResult {
  std::vector<std::string> Pruned;
  Error Err;
};

// Told of each interrupted restore whose old save a start put back.
using RestoreRecovered = std::function<void(std::string_view operation_id, std::string_view instance_id)>;

class Executor {
 public:
  // Refuses a missing collaborator. The clock must outlive the executor.
  // Every read or write of an instance's data runs under the journal's own
  // instance data reference (WithDataReference), so that deletion waits for
  // it.
  static Result<std::unique_ptr<Executor>> New(Journal journal, RepositoryPlatform* platform,
                                               InstanceController* instances, const Clock* clock);
  // The same under another instance data reference; an empty one is
  // refused ("game host backup executor requires an instance data
  // reference").
  static Result<std::unique_ptr<Executor>> New(Journal journal, RepositoryPlatform* platform,
                                               InstanceController* instances, const Clock* clock,
                                               InstanceDataReference reference);

  const Journal& BackupJournal() const { return journal_; }

  // Checks the folder through the platform and stores its authorisation.
  Error AuthorizeRepository(const Context& ctx, const RepositoryAuthorization& authorization);
  // Removes one READY backup of an instance; a pruned one is success.
  Error Delete(const Context& ctx, std::string_view instance_id, std::string_view backup_id,
               const RepositoryAuthorization& authorization);
  // Prunes the oldest unprotected READY backups of the repository beyond the
  // policy; gives those pruned, in order, also beside an error.
  CleanupResult Cleanup(const Context& ctx, const RepositoryAuthorization& authorization,
                        const RetentionPolicy& policy, const std::vector<std::string>& referenced);
  // Archives the instance's save set into the repository as a READY backup.
  // A call with a known operation identifier resumes or replays it; one with
  // other inputs under that identifier is refused.
  CreateResult Create(const Context& ctx, const CreateRequest& request);

  // Puts a READY backup back over the live save after a safety snapshot,
  // keeping the old save until the restored one is accepted. A crash or a
  // failure at any point leaves the old save or the restored one in place.
  CreateResult Restore(const Context& ctx, const RestoreRequest& request);

  // At start, before any command runs again: every restore left RESTORING
  // (the service killed or the power cut inside it) gets its old save back
  // from the rollback checkpoint, its staging removed and its checkpoint
  // set to SAFETY_SNAPSHOT_READY, as the next run of the same restore would
  // do first; that run then completes it from the safety snapshot. subject
  // gives an instance's paths and save action. Each restore is settled on
  // its own; the failures are joined, and a restore that could not be
  // settled stays RESTORING (its instance's starts stay refused).
  // recovered, when set, is told each restore whose old save was put back.
  Error RecoverInterruptedRestores(
      const Context& ctx,
      const std::function<Result<BackupSubject>(const Context&, std::string_view instance_id)>& subject,
      const RestoreRecovered& recovered = {});

  // Succeeds only when the named backup of the instance exists and is READY.
  Error RequireReadyBackup(const Context& ctx, std::string_view instance_id, std::string_view backup_id,
                           const RepositoryAuthorization& authorization);

  // Internal steps shared by the operations; public for their tests.
  Error verifyRepository(const Context& ctx, const RepositoryAuthorization& authorization);
  // The repository's root, held once verified (holdAuthorizedRepository).
  Result<fs::Dir> holdRepository(const Context& ctx, const RepositoryAuthorization& authorization);
  // Whether the held repository's volume has room for needed_bytes above
  // the reserve.
  Error admit(const Context& ctx, const ReservePolicy& policy, std::uint64_t needed_bytes,
              const fs::Dir& repository);
  // Stores the record as FAILED with the code (the write ignores
  // cancellation) and returns the cause, joined with the write's error when
  // that fails too.
  Error failRecord(const Context& ctx, Record& record, std::string_view code, const Error& cause);

 private:
  Executor(Journal journal, RepositoryPlatform* platform, InstanceController* instances, const Clock* clock)
      : journal_(journal), platform_(platform), instances_(instances), clock_(clock) {}

  Time now() const { return clock_->Now(); }
  Error withDataReference(const Context& ctx, std::string_view instance_id, const std::string& reference,
                          const DataReferenceWork& work);
  Error withBackupDataReference(const Context& ctx, std::string_view instance_id, std::string_view backup_id,
                                const std::string& reference, const DataReferenceWork& work);
  // The first CREATE record of the instance, backup and repository.
  Result<std::optional<Record>> findCreated(const Context& ctx, std::string_view instance_id,
                                            std::string_view backup_id, std::string_view repository_id);
  // The record an earlier call of the operation left, if any;
  // ErrInvalidRequest with the reason reused when that call had other
  // inputs (another fingerprint).
  Result<std::optional<Record>> priorRecord(const Context& ctx, const std::string& operation_id,
                                            const std::string& fingerprint, std::string_view reused);
  // Create over the instance root held already (a restore's safety
  // snapshot archives the tree the restore holds), or opened from the
  // instance controller when held is null.
  CreateResult createHeld(const Context& ctx, const CreateRequest& request, const InstanceTree* held);
  // The create inside the instance's journal lease (the data reference's).
  CreateResult create(const JournalLease& lease, const CreateRequest& request, const std::string& fingerprint,
                      const InstanceTree* held);
  Error createSteps(const Context& ctx, const CreateRequest& request, Record& record, bool& restart_armed,
                    const InstanceTree* held);
  // Stops the instance, or makes a live consistency point, as the save
  // profile needs; true when it stopped the instance.
  Result<bool> prepareConsistency(const Context& ctx, const CreateRequest& request);
  // Moves the archived record's staging file to its final name beneath the
  // repository, held already (repository) or held here when null.
  Error publish(const Context& ctx, const CreateRequest& request, Record& record, const fs::Dir* repository);
  CleanupResult cleanupHeld(const Context& ctx, const fs::Dir& repository,
                            const RepositoryAuthorization& authorization, const RetentionPolicy& policy,
                            const std::vector<std::string>& referenced);
  CreateResult resumeRunningState(const Context& ctx, const CreateRequest& request, const Record& record);
  Result<Record> findReadyBackup(const Context& ctx, std::string_view backup_id);
  // The restore inside the instance's journal lease (the data reference's).
  CreateResult restore(const JournalLease& lease, const RestoreRequest& request, const std::string& fingerprint,
                       const Record& target);
  // The steps of one restore, over what they share (restore.cpp).
  struct restoreRun;
  Error restoreSteps(const Context& ctx, const RestoreRequest& request, const Record& target, Record& record);
  // Brings a RESTORING record back to SAFETY_SNAPSHOT_READY (step one of
  // every resumed restore) over the instance tree held.
  Error rollBackInterrupted(const Context& ctx, const InstanceTree& tree, std::string_view instance_id,
                            const runtime::InstancePaths& paths, const SaveAction& action, Record& record);
  Error admitRestore(const Context& ctx, const ReservePolicy& policy, std::uint64_t expanded_bytes,
                     const fs::Dir& repository);
  Error pruneRecord(const Context& ctx, Record record, const fs::Dir& repository, const std::string& root,
                    std::string_view checkpoint);
  Error admitWith(const Context& ctx, const ReservePolicy& policy, std::uint64_t needed_bytes,
                  const fs::Dir& repository, std::uint64_t numerator, std::uint64_t denominator);

  Journal journal_;
  RepositoryPlatform* platform_;
  InstanceController* instances_;
  const Clock* clock_;
  InstanceDataReference data_reference_;
};

}  // namespace qb::gamehost::backup
