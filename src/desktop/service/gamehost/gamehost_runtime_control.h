// The runtime's control part as its own sources read it: the execution's
// faces as the execution handed them out, with what the runtime made over
// them. Made complete in one go by ConfigureControl and never changed after,
// so a reader takes the pointer under the runtime mutex and uses the part
// without it.
#pragma once

#include <memory>

#include "desktop/service/gamehost/gamehost_runtime.h"
#include "gamehost/execution/desktop_faces.h"
#include "gamehost/nodestate/dispatch/logging.h"

namespace qb::desktop::service {

class localModWorkshop;

struct LocalGameHostRuntime::controlComponents {
  gamehost::execution::Assembly& execution;
  GameHostAttachmentValidator& network;
  const gamehost::execution::RunningFace running;
  const gamehost::execution::DataFace data;
  const gamehost::execution::DeployFace deploy;
  const gamehost::execution::ObserveFace observe;
  // None without mod management.
  const localModManagement* mods = nullptr;
  const LocalModInstalledStateReader installedMods;
  // None without a logger.
  std::unique_ptr<gamehost::SafeLogger> commandLogger;
  std::unique_ptr<gamehost::Dispatcher> dispatcher;
  std::unique_ptr<gamehost::JournalControlProcessor> processor;

  // The local mod management's Workshop acquisition where it is offered;
  // null without one.
  localModWorkshop* offeredWorkshop() const;
};

}  // namespace qb::desktop::service
