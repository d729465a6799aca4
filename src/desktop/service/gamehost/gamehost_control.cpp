// The making of the control part: the execution's faces taken as they are
// handed out, the command log, the dispatcher over the execution's handler
// table and the journal control processor over the dispatcher.
#include "desktop/service/gamehost/gamehost_control.h"

#include <utility>

#include "base/crypto/secret.h"
#include "desktop/service/localmods/local_mod_management.h"
#include "gamehost/data/deletion/actual_state.h"
#include "gamehost/data/deletion/creation_stop.h"

namespace qb::desktop::service {

LocalGameHostControl::LocalGameHostControl(LocalGameHostControlParts parts, std::unique_ptr<gamehost::SafeLogger> log,
                                           std::unique_ptr<gamehost::Dispatcher> made_dispatcher,
                                           std::unique_ptr<gamehost::JournalControlProcessor> made_processor)
    : execution(parts.Execution),
      network(parts.Network),
      running(parts.Execution.DesktopRunning()),
      data(parts.Execution.DesktopData()),
      deploy(parts.Execution.DesktopDeploy()),
      observe(parts.Execution.DesktopObserve()),
      mods(parts.ModManagement),
      installedMods(std::move(parts.InstalledMods)),
      commandLogger(std::move(log)),
      dispatcher(std::move(made_dispatcher)),
      processor(std::move(made_processor)) {}

Result<std::unique_ptr<LocalGameHostControl>> LocalGameHostControl::New(LocalGameHostControlParts parts,
                                                                        LocalGameHostControlCore core) {
  gamehost::execution::Assembly& execution = parts.Execution;
  gamehost::HandlerSet handlers = execution.HandlerSet();
  if (Error incomplete = handlers.ValidateComplete(); incomplete) {
    return Fail(Join(Error::New("local game host execution components are incomplete"), incomplete));
  }
  if (!core.Heartbeat || !core.CheckInstanceFiles || !core.TerminalAcknowledged) {
    return Fail(Error::New("local game host execution components are incomplete"));
  }
  // Without a logger (the discarding one) there is no command log.
  std::unique_ptr<gamehost::SafeLogger> commandLogger;
  if (core.Logger.handler() != log::DiscardHandler()) {
    crypto::SecretBytes key(32);
    if (Error err = core.Random.Fill(key.span()); err) return Fail(Wrap(err, "create game host log digest key: %w"));
    commandLogger = gamehost::SafeLogger::New(std::move(core.Logger), key.view());
  }
  auto closeLog = [&](Error err) {
    if (commandLogger) commandLogger->Close();
    return err;
  };
  // Every command but mod management first checks that a custom instance
  // root has not vanished under it.
  handlers.BeforeExecute = [check = core.CheckInstanceFiles,
                            complete = execution.DesktopRunning().CompleteMissingInstance](
                               const Context& ctx, gamehost::Execution& run,
                               const gamehost::Command& command) -> Result<gamehost::BeforeExecuteAnswer> {
    const auto type = static_cast<unsigned>(command.Type);
    if (type >= 22 && type <= 27) return gamehost::BeforeExecuteAnswer{};
    return check(ctx, [&](const Context& c) { return complete(c, run, command); }, command);
  };
  gamehost::Journal* journal = &core.Journal;
  gamehost::DispatchServices dispatch;
  dispatch.AwaitCreationStopped = [journal](const Context& ctx, const gamehost::Command& command) {
    return gamehost::deletion::awaitCreationStopped(*journal, ctx, command);
  };
  auto dispatcher = gamehost::Dispatcher::New(journal, nullptr, handlers, commandLogger.get(), std::move(dispatch));
  if (!dispatcher) return Fail(closeLog(dispatcher.error()));
  gamehost::ControlProcessorServices processing;
  // An acknowledged or replayed deletion is applied to the actual state
  // again before the command is marked acknowledged.
  processing.ReconcileCompletedDeletionActual = [journal](const Context& ctx, std::string_view command_id) {
    return gamehost::deletion::ReconcileCompletedDeletionActual(*journal, ctx, command_id);
  };
  // A deletion that stops a creation fences it as its batch arrives and
  // waits for it at its own turn.
  processing.PreflightCreationStop = [journal](const Context& ctx, const gamehost::Command& command) {
    return gamehost::deletion::PreflightCreationStop(*journal, ctx, command);
  };
  // A cancel of a storage-root migration reaches the running migration as
  // soon as it arrives, not behind the migration on the command worker.
  processing.PreflightStorageRootCancel = [d = dispatcher->get()](const Context& ctx,
                                                                  const gamehost::Command& command) {
    return d->PreflightStorageRootCancel(ctx, command);
  };
  // Once the server acknowledged a deletion, the custom root it left is
  // finished.
  processing.TerminalAcknowledged = std::move(core.TerminalAcknowledged);
  auto processor = gamehost::NewJournalControlProcessor(journal, dispatcher->get(), &core.Keys, &execution,
                                                        std::move(core.Heartbeat), {&core.Guard},
                                                        std::move(processing));
  if (!processor) return Fail(closeLog(processor.error()));
  return std::unique_ptr<LocalGameHostControl>(new LocalGameHostControl(
      std::move(parts), std::move(commandLogger), std::move(*dispatcher), std::move(*processor)));
}

localModWorkshop* LocalGameHostControl::offeredWorkshop() const {
  localModWorkshop* workshop = mods != nullptr ? mods->workshop() : nullptr;
  return workshop != nullptr && workshop->offered() ? workshop : nullptr;
}

void LocalGameHostControl::discard() {
  if (commandLogger) commandLogger->Close();
}

}  // namespace qb::desktop::service
