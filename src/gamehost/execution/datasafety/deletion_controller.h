// What the execution layer adds around the deletion executor: the
// DELETE_INSTANCE handler, which picks the layout and the path of each
// deletion, and the controller through which the executor reaches the
// instance's runtime (its process record, ports, resource group,
// configuration, installed state and open deployments).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/data/deletion/executor.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/execution/core/adapter_source.h"
#include "gamehost/execution/core/mod_lifecycle.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/node/directory_layout.h"
#include "gamehost/running/runtime/supervisor.h"

namespace qb::gamehost::execution {

// The instance's adapter and active configuration, which a staged deletion
// needs to keep the configuration and to find the game's save roots;
// without them the configuration is kept only when it has no values on
// record, and the save is the instance's save folder.
struct DeletionConfigSources {
  AdapterSource* Adapters = nullptr;
  std::function<ActiveSecretOpener(std::string_view instance_id)> Secrets;
};

// The controller of one deletion, over the layout of its case. It holds
// references only.
// Without a mod lifecycle journal in `mods` there is no mod manager state
// to purge.
class DeletionController final : public deletion::DeletionController,
                                 public deletion::DirectDeletionController,
                                 public deletion::StagedDeletionController,
                                 public deletion::DirectoryDeletionController {
 public:
  DeletionController(Journal& journal, runtime::ProcessSupervisor& supervisor,
                     std::shared_ptr<const DirectoryLayout> layout, DeletionConfigSources sources = {},
                     ModLifecycleGuards mods = {})
      : journal_(journal),
        supervisor_(supervisor),
        layout_(std::move(layout)),
        sources_(std::move(sources)),
        mods_(std::move(mods)) {}

  deletion::DirectDeletionController* DirectDeletion() override { return this; }
  deletion::StagedDeletionController* StagedDeletion() override { return this; }
  deletion::DirectoryDeletionController* DirectoryDeletion() override { return this; }

  // The intent's host and owner must be the installed pair
  // (ErrControlFenced). The instance root under the layout, each READY
  // backup of the instance by its archive in the repository it was made in
  // (a backup ID seen twice, or one of the intent without an archive, is
  // ErrInvalidCommand), each retained dataset of the intent under
  // "retained", and, with the configuration sources, the adapter of the
  // instance's desired entry and its active configuration values.
  Result<deletion::DeletionInventory> Inventory(const Context& ctx, const InstanceDeletionIntent& intent) override;
  // Force-stops a recorded process and records its exit, releases the
  // ports at the deletion revision and the resource group, deletes the
  // installed state and fails the open deployments with "INSTANCE_DELETED".
  // Repeats harmlessly.
  Error StopAndRevoke(const Context& ctx, const InstanceDeletionIntent& intent) override;
  // The same, telling phase "CLEANING_RUNTIME" once the process is down.
  Error StopAndRevoke(const Context& ctx, const InstanceDeletionIntent& intent,
                      const std::function<Error(std::string_view phase)>& phase) override;
  // Fails the open deployments with "INSTANCE_DELETED" and deletes the
  // active configuration and its secrets.
  Error FinishDirectoryDeletion(const Context& ctx, const InstanceDeletionIntent& intent) override;
  // Deletes the active configuration and its secrets.
  Error FinishStagedDeletion(const Context& ctx, const InstanceDeletionIntent& intent) override;
  // Absolute, clean, inside the layout and its root, existing, and a
  // directory or regular file that is not a link.
  Error VerifyPath(const Context& ctx, const std::string& path) override;

  // The credential pair must be the intent's host and owner
  // (ErrControlFenced); a recorded process is ErrInstanceMustBeStopped.
  Error PrepareDirectDeletion(const Context& ctx, const InstanceDeletionIntent& intent) override;
  // Releases the port bundle at the deletion revision and the resource
  // group, deletes the active configuration and secrets and the installed
  // state, fails the open deployments with "INSTANCE_DELETED" and purges
  // the mod manager's state of the instance.
  Error FinishDirectDeletion(const Context& ctx, const InstanceDeletionIntent& intent) override;

  // The mod manager forgets the deleted instance: only with a mod lifecycle
  // journal and for an instance ID the mod manager can name.
  Error purgeDeletedInstanceModState(const Context& ctx, std::string_view instance_id) const;

 private:
  Error checkCredentialPair(const Context& ctx, const InstanceDeletionIntent& intent);

  Journal& journal_;
  runtime::ProcessSupervisor& supervisor_;
  std::shared_ptr<const DirectoryLayout> layout_;
  DeletionConfigSources sources_;
  ModLifecycleGuards mods_;
};

// A DELETE_INSTANCE whose intent has the directory scope.
bool directoryScopeDeletion(const Command& command);

// The handler of DELETE_INSTANCE for the staged (scope 0) and direct
// (scope 2) paths, over the instance's own layout. The directory path
// (scope 1) runs through the assembly's creation clean-up. A staged
// deletion that ended with its deletion result purges the instance's mod
// state afterwards (the direct one does so as its last step); a purge
// failure is the handler's error in place of the result.
Result<CommandResult> deleteInstance(const Context& ctx, Journal& journal, runtime::ProcessSupervisor& supervisor,
                                     std::shared_ptr<const DirectoryLayout> managed, const Clock& clock,
                                     Execution& execution, const Command& command,
                                     DeletionConfigSources sources = {}, ModLifecycleGuards mods = {});

// After a deletion path other than the direct one: with no error and a
// deletion result, the instance's mod state is purged, and a purge failure
// replaces the result.
Result<CommandResult> purgeAfterDeletion(const Context& ctx, const ModLifecycleGuards& mods, const Command& command,
                                         Result<CommandResult> deleted);

}  // namespace qb::gamehost::execution
