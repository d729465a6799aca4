// The executor of DELETE_INSTANCE: it checks the command, reads the deletion
// intent and takes the path its scope names. Every path resumes from what it
// journaled, so an interrupted deletion is simply executed again; a command
// that already holds its terminal result gets that result back and nothing
// is done twice.
//
//   auto executor = QB_TRY(DeletionExecutor::New(journal, layout, controller));
//   auto result = executor->Execute(ctx, &execution, command);
//
// This node carries the staged path (scope 0: the live save, backups and
// configuration kept as a retained dataset, every file digested, moved into
// quarantine, re-digested and only then removed) and the direct path (scope
// 2, the instance root removed in place). The directory path answers
// ErrDeletionScopeUnavailable so that the handler refuses it visibly.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/command/command.h"
#include "gamehost/command/deletion.h"
#include "gamehost/adapter/config_values.h"
#include "gamehost/adapter/load.h"
#include "gamehost/command/result.h"
#include "gamehost/dispatch/dispatcher.h"
#include "gamehost/journal/deletion_record.h"
#include "gamehost/journal/journal.h"
#include "gamehost/node/directory_layout.h"

namespace qb::gamehost::deletion {

inline const Error ErrInstanceMustBeStopped = Error::New("instance must be stopped before deletion");
inline const Error ErrDeletionScopeUnavailable = Error::New("instance deletion scope is not carried by this node");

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

// The executor's way to the instance's runtime. Its roles are declared, not
// discovered: a controller without the direct or staged role makes that
// path refuse.
class DeletionController {
 public:
  virtual ~DeletionController() = default;
  virtual DirectDeletionController* DirectDeletion() { return nullptr; }
  virtual StagedDeletionController* StagedDeletion() { return nullptr; }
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
  Error ensureTargetDirectory(const Context& ctx, const std::string& target);

  Journal* journal_;
  mutable std::mutex mu_;
  std::shared_ptr<const DirectoryLayout> layout_;
  std::shared_ptr<DeletionController> controller_;
};

// Removes the tree at target (absolute, clean, not a file-system root)
// without following any link: leaves by four workers a page of 1024 entries
// at a time, directories after their contents. A missing parent or target
// is nothing to remove. completed counts the entries removed.
Error removeDirectDirectory(const Context& ctx, const std::string& target, std::atomic<std::uint64_t>& completed);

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

}  // namespace qb::gamehost::deletion

namespace qb::gamehost::deletion {

// Nothing when path is absolute, clean, root itself or inside it, exists
// (else the lookup's error) and is a directory or regular file that is not a
// link; ErrUnsafeStorageRoot otherwise.
Error verifyLocalDeletionPath(const std::string& path, const std::string& root);

}  // namespace qb::gamehost::deletion
