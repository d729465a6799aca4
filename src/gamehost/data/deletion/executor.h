// The executor of DELETE_INSTANCE: it checks the command, reads the deletion
// intent and takes the path its scope names. Every path resumes from what it
// journaled, so an interrupted deletion is simply executed again; a command
// that already holds its terminal result gets that result back and nothing
// is done twice.
//
//   auto executor = QB_TRY(DeletionExecutor::New(journal, layout, controller));
//   auto result = executor->Execute(ctx, &execution, command);
//
// Three paths: staged (scope 0: the live save, backups and configuration
// kept as a retained dataset, every file digested, moved into quarantine,
// re-digested and only then removed), directory (scope 1: the whole
// instance root frozen as a manifest and removed in journaled, digested
// batches, or the root's absence proved when it never came to exist) and
// direct (scope 2, the instance root removed in place).
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "base/time/time.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/deletion.h"
#include "gamehost/adapter/config_values.h"
#include "gamehost/adapter/load.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/journal/deletion_record.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/node/directory_layout.h"

namespace qb::gamehost {
struct directoryDeletionRecord;
struct directoryDeletionBatch;
}  // namespace qb::gamehost

namespace qb::gamehost::deletion {

class directoryBatchFiles;
class directoryDeletionObserver;

inline const Error ErrInstanceMustBeStopped = Error::New("instance must be stopped before deletion");

// What the direct path needs of the instance's runtime.
class DirectDeletionController {
 public:
  virtual ~DirectDeletionController() = default;
  // Releases everything the node still holds for the instance once its
  // removal has ended, cleaned or not.
  virtual Error FinishDirectDeletion(const Context& ctx, const InstanceDeletionIntent& intent) = 0;
  // Nothing when the deletion is this node's own and the instance is
  // stopped; ErrInstanceMustBeStopped while a process is recorded.
  virtual Error PrepareDirectDeletion(const Context& ctx, const InstanceDeletionIntent& intent) = 0;
};

// What a staged deletion removes and keeps, as the instance's runtime knows
// it.
struct DeletionInventory {
  std::string InstanceRoot;                         // must be the layout's instance root
  std::map<std::string, std::string> BackupPaths;   // backup ID -> archive; keys are the intent's
  std::map<std::string, std::string> RetainedPaths;  // dataset ID -> folder; keys are the intent's
  // The game's save roots and the configuration to keep come from these.
  std::shared_ptr<const adapter::Loaded> Adapter;
  std::optional<adapter::ConfigInput> Config;
};

// What the staged path needs of the instance's runtime.
class StagedDeletionController {
 public:
  virtual ~StagedDeletionController() = default;
  virtual Result<DeletionInventory> Inventory(const Context& ctx, const InstanceDeletionIntent& intent) = 0;
  // The instance's processes stopped and its runtime resources released;
  // called again on every resumed run.
  virtual Error StopAndRevoke(const Context& ctx, const InstanceDeletionIntent& intent) = 0;
  // Once every planned action is done: what the node still records of the
  // instance's configuration goes. Until then it stays, so that a run that
  // plans again after an interruption still keeps the configuration.
  virtual Error FinishStagedDeletion(const Context& ctx, const InstanceDeletionIntent& intent) = 0;
  // Nothing only for an absolute, clean path inside the layout's storage
  // root that is an existing directory or regular file and not a link; a
  // path that does not exist gives the lookup's not-found error.
  virtual Error VerifyPath(const Context& ctx, const std::string& path) = 0;
};

// What the directory path (and the proof of an absent root) needs of the
// instance's runtime.
class DirectoryDeletionController {
 public:
  virtual ~DirectoryDeletionController() = default;
  // The instance's processes stopped and its runtime resources released;
  // called again on every resumed run. phase, when given, is told each
  // stage of the stop that begins ("CLEANING_RUNTIME"); its error ends the
  // stop.
  virtual Error StopAndRevoke(const Context& ctx, const InstanceDeletionIntent& intent,
                              const std::function<Error(std::string_view phase)>& phase) = 0;
  // As for the staged path: nothing only for an absolute, clean path inside
  // the layout that is an existing directory or regular file, not a link.
  virtual Error VerifyPath(const Context& ctx, const std::string& path) = 0;
  // Once the root is proved gone: every open game deployment of the
  // instance fails "INSTANCE_DELETED".
  virtual Error FinishDirectoryDeletion(const Context& ctx, const InstanceDeletionIntent& intent) = 0;
};

// The executor's way to the instance's runtime. Its roles are declared, not
// discovered: a controller without the direct, staged or directory role
// makes that path refuse.
class DeletionController {
 public:
  virtual ~DeletionController() = default;
  virtual DirectDeletionController* DirectDeletion() { return nullptr; }
  virtual StagedDeletionController* StagedDeletion() { return nullptr; }
  virtual DirectoryDeletionController* DirectoryDeletion() { return nullptr; }
};

class DeletionExecutor {
 public:
  // ErrInvalidCommand without a journal or a layout.
  static Result<std::unique_ptr<DeletionExecutor>> New(Journal* journal, std::shared_ptr<const DirectoryLayout> layout,
                                                       std::shared_ptr<DeletionController> controller);

  // execution may be null: then nothing is checkpointed, authority is not
  // re-checked and the result is returned without being journaled.
  Result<CommandResult> Execute(const Context& ctx, Execution* execution, const Command& command);

  // The storage-root migration rebinds the managed layout.
  Error SwitchLayout(std::shared_ptr<const DirectoryLayout> layout);

 private:
  DeletionExecutor(Journal* journal, std::shared_ptr<const DirectoryLayout> layout,
                   std::shared_ptr<DeletionController> controller)
      : journal_(journal), layout_(std::move(layout)), controller_(std::move(controller)) {}
  std::shared_ptr<const DirectoryLayout> layout() const;

  Result<CommandResult> executeDirectDirectory(const Context& ctx, Execution* execution, const Command& command,
                                               const InstanceDeletionIntent& intent);
  // The root fixed by the first start and the attempt now starting.
  Result<std::pair<std::string, std::uint32_t>> beginDirectDeletion(const Context& ctx, const Command& command);

  // The directory path (directory.cpp) and the absence proof (absence.cpp).
  Result<CommandResult> executeDirectory(const Context& ctx, Execution* execution, const Command& command,
                                         const InstanceDeletionIntent& intent);
  Result<CommandResult> completeAbsentCreation(const Context& ctx, Execution* execution, const Command& command,
                                               const std::string& root);
  Result<directoryDeletionBatch> prepareDirectoryFiles(const Context& ctx, const Command& command,
                                                       const directoryDeletionRecord& record,
                                                       directoryBatchFiles& files,
                                                       directoryDeletionObserver& observer);
  // One batch of the directory path from its durable digests to its
  // commit: prepared (or the prepared one resumed), removed, flushed.
  Error removeDirectoryBatch(const Context& operation, const Command& command, directoryDeletionRecord& record,
                             directoryBatchFiles& files, directoryDeletionObserver& observer);
  Result<CommandResult> completeDirectoryDeletion(const Context& ctx, Execution* execution, const Command& command,
                                                  const directoryDeletionRecord& record,
                                                  directoryDeletionObserver& observer);

  // The staged path (staged.cpp) and its plan (staged_plan.cpp).
  Result<CommandResult> executeStaged(const Context& ctx, Execution* execution, const Command& command,
                                      const InstanceDeletionIntent& intent);
  Result<DeletionRecord> plan(const Context& ctx, StagedDeletionController& controller,
                              const InstanceDeletionIntent& intent, const DeletionInventory& inventory);
  Result<std::vector<std::string>> instanceSaveRoots(const Context& ctx, const adapter::Loaded* adapter,
                                                     const InstanceDirectories& dirs);
  Error collect(const Context& ctx, StagedDeletionController& controller, DeletionRecord& record,
                const std::string& source, const std::string& target, const std::vector<std::string>& skip);
  Error apply(const Context& ctx, StagedDeletionController& controller, const DeletionAction& action);
  Error publish(const Context& ctx, StagedDeletionController& controller, const DeletionAction& action);
  Error verifyTarget(const Context& ctx, const DeletionAction& action);
  // Makes (or finds) target and each folder above it below the root, from
  // the layout's held root without following a link, and opens it.
  Result<fs::Dir> ensureTargetDirectory(const Context& ctx, const std::string& target);

  Journal* journal_;
  mutable sync::Mutex mu_;
  std::shared_ptr<const DirectoryLayout> layout_ GUARDED_BY(mu_);
  const std::shared_ptr<DeletionController> controller_;
};

// Removes the tree at target (absolute, clean, not a file-system root)
// without following any link: leaves by four workers a page of 1024 entries
// at a time, directories after their contents. A missing parent or target
// is nothing to remove; a link on the way to the parent, which is opened
// from the layout's held root, is refused. completed counts the entries
// removed.
Error removeDirectDirectory(const Context& ctx, const DirectoryLayout& layout, const std::string& target,
                            std::atomic<std::uint64_t>& completed);

// "FILE_IN_USE", "PERMISSION_DENIED" or "FILESYSTEM_ERROR" for a failed
// removal.
std::string directDeletionFailureReason(const Error& err);

// A time for the command's checkpoints and result: whole milliseconds
// (rounded up), UTC, never before the command's issue time or floor.
Time directDeletionTime(Time floor, Time observed, const Command& command);

// After the control plane acknowledged a direct deletion: the instance's
// storage binding goes, or stays marked removed while retained datasets
// still refer to it. ErrCommandTerminal before the acknowledgement.
Error RetireDirectDeletedInstanceStorage(Journal& journal, const Context& ctx, std::string_view command_id);

// The acknowledged deletions of the host (succeeded, or failed with a
// direct outcome) whose custom storage record is neither marked
// directory-deleted nor removed: at most 128, lowest sequence first.
Result<std::vector<std::string>> AcknowledgedLocalDeletions(Journal& journal, const Context& ctx,
                                                            std::string_view host_id);
// Once the directory of a verified deletion is gone: its BOUND record is
// marked directory-deleted. Any other command changes nothing.
Error MarkInstanceDirectoryDeleted(Journal& journal, const Context& ctx, std::string_view command_id);
// Once the removal is durable: the record goes (for an unverified deletion
// only a BOUND one), or stays marked for the retained dataset that refers
// to it. ErrInvalidCommand for anything but a succeeded deletion.
Error ReleaseVerifiedDeletedInstanceStorage(Journal& journal, const Context& ctx, std::string_view command_id);
// Ties a retained dataset to the custom storage record of its former
// instance; a dataset already tied to another instance is ErrInvalidCommand.
Error BindRetainedInstance(Journal& journal, const Context& ctx, std::string_view dataset_id,
                           std::string_view instance_id);

}  // namespace qb::gamehost::deletion

namespace qb::gamehost::deletion {

// Nothing when path is absolute, clean, root itself or inside it, exists
// (else the lookup's error) and is a directory or regular file that is not a
// link; ErrUnsafeStorageRoot otherwise.
// The parent is opened from the layout's held root, never following a link.
Error verifyLocalDeletionPath(const Context& ctx, const DirectoryLayout& layout, const std::string& path,
                              const std::string& root);

}  // namespace qb::gamehost::deletion
