// What the execution layer adds around the deletion executor: the
// DELETE_INSTANCE handler, which picks the layout and the path of each
// deletion, and the controller through which the executor reaches the
// instance's runtime (its process record, ports, resource group,
// configuration, installed state and open deployments).
#pragma once

#include <memory>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "gamehost/command/command.h"
#include "gamehost/command/result.h"
#include "gamehost/deletion/executor.h"
#include "gamehost/dispatch/dispatcher.h"
#include "gamehost/journal/journal.h"
#include "gamehost/node/directory_layout.h"
#include "gamehost/runtime/supervisor.h"

namespace qb::gamehost::execution {

// The controller of one deletion, over the layout of its case. It holds
// references only; without a supervisor the release of the runtime fails.
class DeletionController final : public deletion::DeletionController, public deletion::DirectDeletionController {
 public:
  DeletionController(Journal& journal, runtime::ProcessSupervisor* supervisor,
                     std::shared_ptr<const DirectoryLayout> layout)
      : journal_(journal), supervisor_(supervisor), layout_(std::move(layout)) {}

  deletion::DirectDeletionController* DirectDeletion() override { return this; }

  // The credential pair must be the intent's host and owner
  // (ErrControlFenced); a recorded process is ErrInstanceMustBeStopped.
  Error PrepareDirectDeletion(const Context& ctx, const InstanceDeletionIntent& intent) override;
  // Releases the port bundle at the deletion revision and the resource
  // group, deletes the active configuration and secrets and the installed
  // state, and fails the open deployments with "INSTANCE_DELETED".
  Error FinishDirectDeletion(const Context& ctx, const InstanceDeletionIntent& intent) override;

 private:
  Journal& journal_;
  runtime::ProcessSupervisor* supervisor_;
  std::shared_ptr<const DirectoryLayout> layout_;
};

// The handler of DELETE_INSTANCE. The direct path (scope 2) runs over the
// instance's own layout; a scope this node does not carry is refused
// "CAPABILITY_UNAVAILABLE".
Result<CommandResult> deleteInstance(const Context& ctx, Journal& journal, runtime::ProcessSupervisor* supervisor,
                                     std::shared_ptr<const DirectoryLayout> managed, const Clock& clock,
                                     Execution& execution, const Command& command);

}  // namespace qb::gamehost::execution
