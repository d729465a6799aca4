// The local game host's control part: the execution's own faces as the
// execution hands them out (execution::New), with the command log, the
// dispatcher and the control processor made over them. It is made complete
// in one go by New, which refuses an incomplete handler table, and never
// changes after, so the runtime hands out one pointer to it under its mutex
// and a reader uses the part without the lock.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/crypto/random.h"
#include "desktop/service/gamehost/gamehost_runtime.h"
#include "gamehost/execution/desktop_faces.h"
#include "gamehost/nodestate/dispatch/logging.h"

namespace qb::desktop::service {

class localModWorkshop;

// What the core lends the control part it is made over; every reference
// outlives the part.
struct LocalGameHostControlCore {
  gamehost::Journal& Journal;
  gamehost::ControlSigningKeyResolver& Keys;
  gamehost::DesiredControlGuard& Guard;
  gamehost::JournalControlProcessor::HeartbeatFunc Heartbeat;
  // The pre-command check of an instance's files (custom storage); its
  // second argument completes the command as missing its files.
  std::function<Result<gamehost::BeforeExecuteAnswer>(
      const Context&, const std::function<Result<gamehost::CommandResult>(const Context&)>&, const gamehost::Command&)>
      CheckInstanceFiles;
  // Called once the server acknowledged a command's terminal result.
  std::function<Error(const Context&, std::string_view)> TerminalAcknowledged;
  // The discarding logger makes no command log.
  log::Logger Logger;
  crypto::RandomSource& Random;
};

class LocalGameHostControl {
 public:
  // Refused ("local game host execution components are incomplete") when
  // the execution's handler table is incomplete, and when a part the
  // dispatcher or the processor needs is missing.
  static Result<std::unique_ptr<LocalGameHostControl>> New(LocalGameHostControlParts parts,
                                                           LocalGameHostControlCore core);
  LocalGameHostControl(const LocalGameHostControl&) = delete;
  LocalGameHostControl& operator=(const LocalGameHostControl&) = delete;

  // The local mod management's Workshop acquisition where it is offered;
  // null without one.
  localModWorkshop* offeredWorkshop() const;
  // Closes the command log of a part that is not taken into service.
  void discard();

  gamehost::execution::Assembly& execution;
  GameHostAttachmentValidator& network;
  const gamehost::execution::RunningFace running;
  const gamehost::execution::DataFace data;
  const gamehost::execution::DeployFace deploy;
  const gamehost::execution::ObserveFace observe;
  // None without mod management.
  const localModManagement* const mods;
  const LocalModInstalledStateReader installedMods;
  // None without a logger.
  const std::unique_ptr<gamehost::SafeLogger> commandLogger;
  const std::unique_ptr<gamehost::Dispatcher> dispatcher;
  const std::unique_ptr<gamehost::JournalControlProcessor> processor;

 private:
  LocalGameHostControl(LocalGameHostControlParts parts, std::unique_ptr<gamehost::SafeLogger> log,
                       std::unique_ptr<gamehost::Dispatcher> dispatcher,
                       std::unique_ptr<gamehost::JournalControlProcessor> processor);
};

}  // namespace qb::desktop::service
