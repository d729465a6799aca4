// The executor of DELETE_INSTANCE: it checks the command, reads the deletion
// intent and takes the path its scope names. Every path resumes from what it
// journaled, so an interrupted deletion is simply executed again; a command
// that already holds its terminal result gets that result back and nothing
// is done twice.
//
//   auto executor = QB_TRY(DeletionExecutor::New(journal, layout, controller));
//   auto result = executor->Execute(ctx, &execution, command);
//
// This node carries the direct path (scope 2, the instance root removed in
// place). The staged and directory paths answer ErrDeletionScopeUnavailable
// so that the handler refuses them visibly.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/command/command.h"
#include "gamehost/command/deletion.h"
#include "gamehost/command/result.h"
#include "gamehost/dispatch/dispatcher.h"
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

// The executor's way to the instance's runtime. Its roles are declared, not
// discovered: a controller without the direct role makes the direct path
// refuse.
class DeletionController {
 public:
  virtual ~DeletionController() = default;
  virtual DirectDeletionController* DirectDeletion() { return nullptr; }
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
