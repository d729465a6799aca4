// The making of the control part (the execution's faces taken as they are
// handed out, the command log, the dispatcher over the execution's handler
// table and the journal control processor over the dispatcher), its start
// and drain around the core's, and the requests that need it: the binding
// that starts its control connection, the reset that stops it, and the
// lifecycle's facts, host lock and desktop drain.
#include "desktop/service/gamehost/gamehost_control.h"

#include <utility>

#include "base/crypto/secret.h"
#include "desktop/service/localmods/local_mod_management.h"
#include "gamehost/data/deletion/actual_state.h"
#include "gamehost/data/deletion/creation_stop.h"

namespace qb::desktop::service {

namespace {

// Waits for done or the end of ctx; the context's cause when it ends first.
Error waitDone(const Context& ctx, const sync::Signal& done) {
  Error ended;
  chan::Select(sync::SignalCase(done), DoneCase(ctx, [&] {
                 ended = Cause(ctx);
                 if (!ended) ended = ctx.Err();
               }));
  return ended;
}

}  // namespace

LocalGameHostControl::LocalGameHostControl(std::shared_ptr<LocalGameHostRuntime> core,
                                           LocalGameHostControlParts parts, std::unique_ptr<gamehost::SafeLogger> log)
    : core_(std::move(core)),
      face_(core_->ForControlPart()),
      execution_(parts.Execution),
      network_(parts.Network),
      running_(parts.Execution.DesktopRunning()),
      data_(parts.Execution.DesktopData()),
      deploy_(parts.Execution.DesktopDeploy()),
      observe_(parts.Execution.DesktopObserve()),
      mods_(parts.ModManagement),
      installedMods_(std::move(parts.InstalledMods)),
      commandLogger_(std::move(log)) {}

LocalGameHostControl::~LocalGameHostControl() {
  // Tasks still running (a node dropped without Drain) are told to end
  // before their threads are joined.
  std::vector<std::jthread> threads;
  {
    sync::MutexLock lock(face_.Mutex());
    if (controlTask_) controlTask_->cancel();
    if (occurrenceTask_) occurrenceTask_->cancel();
    threads = std::move(threads_);
    // Its start check goes with it: a later start is refused as detached.
    if (checkFilled_) face_.Check().Release();
  }
  threads.clear();
}

Result<std::shared_ptr<LocalGameHostControl>> LocalGameHostControl::New(std::shared_ptr<LocalGameHostRuntime> core,
                                                                        LocalGameHostControlParts parts) {
  if (!core) return Fail(Error::New("local game host execution components are incomplete"));
  LocalGameHostRuntime& host = *core;
  const LocalGameHostRuntime::ControlFace face = host.ForControlPart();
  gamehost::execution::Assembly& execution = parts.Execution;
  gamehost::HandlerSet handlers = execution.HandlerSet();
  if (Error incomplete = handlers.ValidateComplete(); incomplete) {
    return Fail(Join(Error::New("local game host execution components are incomplete"), incomplete));
  }
  // Without a logger (the discarding one) there is no command log.
  std::unique_ptr<gamehost::SafeLogger> commandLogger;
  if (log::Logger logger = host.Logger(); logger.handler() != log::DiscardHandler()) {
    crypto::SecretBytes key(32);
    if (Error err = host.Random().Fill(key.span()); err) return Fail(Wrap(err, "create game host log digest key: %w"));
    commandLogger = gamehost::SafeLogger::New(std::move(logger), key.view());
  }
  auto closeLog = [&](Error err) {
    if (commandLogger) commandLogger->Close();
    return err;
  };
  // Every command but mod management first checks that a custom instance
  // root has not vanished under it, and every road that acts on an
  // instance that no other account may change the instance's folders.
  handlers.BeforeExecute = [face, running = execution.DesktopRunning()](
                               const Context& ctx, gamehost::Execution& run,
                               const gamehost::Command& command) -> Result<gamehost::BeforeExecuteAnswer> {
    const auto type = static_cast<unsigned>(command.Type);
    if (type >= 22 && type <= 27) return gamehost::BeforeExecuteAnswer{};
    return face.CheckLocalInstanceFiles(
        ctx, [&](const Context& c) { return running.CompleteMissingInstance(c, run, command); },
        running.RefuseUnsafeInstanceFolders, command);
  };
  gamehost::Journal* journal = &host.Journal();
  gamehost::DispatchServices dispatch;
  dispatch.AwaitCreationStopped = [journal](const Context& ctx, const gamehost::Command& command) {
    return gamehost::deletion::awaitCreationStopped(*journal, ctx, command);
  };
  auto dispatcher = gamehost::Dispatcher::New(journal, nullptr, handlers, commandLogger.get(), std::move(dispatch));
  if (!dispatcher) return Fail(closeLog(dispatcher.error()));
  gamehost::Dispatcher* commands = dispatcher->get();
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
  processing.PreflightStorageRootCancel = [d = commands](const Context& ctx,
                                                                  const gamehost::Command& command) {
    return d->PreflightStorageRootCancel(ctx, command);
  };
  // Once the server acknowledged a deletion, the custom root it left is
  // finished.
  processing.TerminalAcknowledged = [face](const Context& ctx, std::string_view id) {
    return face.FinalizeDeletedInstanceStorage(ctx, id);
  };
  std::shared_ptr<LocalGameHostControl> made(
      new LocalGameHostControl(std::move(core), std::move(parts), std::move(commandLogger)));
  made->dispatcher_ = std::move(*dispatcher);
  // The heartbeat is the part's own; the processor is made with it before
  // the part is handed out, and the part owns and outlives the processor.
  auto processor = gamehost::NewJournalControlProcessor(
      journal, made->dispatcher_.get(), made.get(), &execution,
      [self = made.get()](const Context& ctx) { return self->ControlHeartbeat(ctx); }, {made.get()},
      std::move(processing));
  if (!processor) {
    if (made->commandLogger_) made->commandLogger_->Close();
    return Fail(processor.error());
  }
  made->processor_ = std::move(*processor);
  {
    sync::MutexLock lock(made->face_.Mutex());
    // Mod management settles its open operations before the node schedules
    // any work, so it is never offered to a node that already runs.
    const bool refused = made->face_.Drained() || (made->mods_ != nullptr && made->face_.Started());
    if (!refused && !made->face_.Check().Fill([self = made.get()](const Context& ctx, std::string_view instance) {
          return self->checkStart(ctx, instance);
        })) {
      made->checkFilled_ = true;
      // A node that already runs (without mod management) starts the part's
      // tasks at once.
      if (made->face_.Started()) {
        const Context& runCtx = made->face_.RunContext();
        if (made->face_.Identity().BindingState == gamehost::NodeBound) made->startControlLocked(runCtx);
        made->startOccurrenceLocked(runCtx);
      }
      return made;
    }
  }
  if (made->commandLogger_) made->commandLogger_->Close();
  return Fail(Error::New("local game host control is already configured"));
}

localModWorkshop* LocalGameHostControl::offeredWorkshop() const {
  localModWorkshop* workshop = mods_ != nullptr ? mods_->workshop() : nullptr;
  return workshop != nullptr && workshop->offered() ? workshop : nullptr;
}

chan::Channel<Error> LocalGameHostControl::Errors() { return core_->Errors(); }

Error LocalGameHostControl::Start(const Context& ctx) {
  QB_CHECK(core_->Start(ctx));
  recoverInterruptedRestores(ctx);
  localModWorkshop* workshop = nullptr;
  {
    sync::MutexLock lock(face_.Mutex());
    if (!face_.Drained()) {
      if (face_.Identity().BindingState == gamehost::NodeBound && !controlTask_) startControlLocked(ctx);
      if (!occurrenceTask_) startOccurrenceLocked(ctx);
      workshop = offeredWorkshop();
    }
  }
  // The handoff's sweep takes no lock of the node's; it starts outside it.
  if (workshop != nullptr) workshop->start(ctx);
  return {};
}

void LocalGameHostControl::recoverInterruptedRestores(const Context& ctx) {
  const auto& recover = data_.RecoverInterruptedRestores;
  auto logger = core_->Logger();
  if (!recover) {
    logger.Warn("interrupted restores are not recovered at start: no recovery was configured",
                {{"component", "desktop_service"}, {"event_name", "local_gamehost_restore_recovery"}});
    return;
  }
  // Each restore put back is said, so that the operator who finds the old
  // save in place knows why and that the command completes it.
  auto told = [&logger](std::string_view operation, std::string_view instance) {
    logger.Info("interrupted restore recovered at start: the old save is back until its command runs again",
                {{"component", "desktop_service"}, {"event_name", "local_gamehost_restore_recovery"},
                 {"operation_id", std::string(operation)}, {"instance_id", std::string(instance)}});
  };
  if (Error err = recover(ctx, told); err) {
    logger.Warn("interrupted restore not recovered at start; its instance does not start until it runs again",
                {{"component", "desktop_service"}, {"event_name", "local_gamehost_restore_recovery"}, {"error", err}});
  }
}

void LocalGameHostControl::startOccurrenceLocked(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  sync::Signal done;
  occurrenceTask_ = task{cancel, done};
  threads_.emplace_back([this, ctx = ctx, done]() mutable {
    Error err = execution_.RunOccurrenceScheduler(ctx);
    if (err && !ctx.Err()) face_.OfferError(err);
    done.Close();
  });
}

Error LocalGameHostControl::Drain(const Context& ctx) {
  std::optional<task> control;
  std::optional<task> occurrence;
  std::optional<CancelFunc> exportCancel, storageCancel;
  std::optional<sync::Signal> exportDone, storageDone;
  lifecycleDrainState& lifecycle = core_->Lifecycle();
  {
    sync::MutexLock lock(face_.Mutex());
    if (!face_.MarkDrained()) return {};
    control = controlTask_;
    occurrence = occurrenceTask_;
    exportCancel = exportCancel_;
    exportDone = exportDone_;
    storageCancel = storageCancel_;
    storageDone = storageDone_;
  }
  // The command log forgets its digest key whatever happens below.
  struct closeLogger {
    gamehost::SafeLogger* logger;
    ~closeLogger() {
      if (logger != nullptr) logger->Close();
    }
  } closeCommandLog{commandLogger_.get()};

  // The Workshop jobs end first (their terminal events journaled), then the
  // handoff ends its open tickets; a failure there does not stop the drain.
  localModWorkshop* workshop = offeredWorkshop();
  Error workshopStopped = workshop != nullptr ? workshop->stop(ctx) : Error();
  if (exportCancel) (*exportCancel)();
  if (storageCancel) (*storageCancel)();
  if (control) control->cancel();
  if (occurrence) occurrence->cancel();

  std::optional<sync::Signal> drainDone;
  {
    sync::MutexLock lock(lifecycle.mutex);
    if (lifecycle.cancelSet) lifecycle.cancel();
    drainDone = lifecycle.done;
  }
  for (const auto* done : {&drainDone, &exportDone, &storageDone}) {
    if (*done) QB_CHECK(waitDone(ctx, **done));
  }
  if (control) QB_CHECK(waitDone(ctx, control->done));
  QB_CHECK(deploy_.StopGameDeployments(ctx));
  if (occurrence) QB_CHECK(waitDone(ctx, occurrence->done));
  return face_.StopRecordedGames(ctx, std::move(workshopStopped));
}

// ---- the requests' role

Result<gamehost::NodeIdentity> LocalGameHostControl::BindLocalHost(const Context& ctx, std::string_view account_id,
                                                                   std::string_view profile_id,
                                                                   std::string_view host_id,
                                                                   std::string_view credential_bundle,
                                                                   std::string_view host_key_fingerprint,
                                                                   std::uint64_t expected_unbound_revision) {
  sync::MutexLock lock(face_.Mutex());
  auto bound = QB_TRY(face_.BindLocked(ctx, account_id, profile_id, host_id, credential_bundle,
                                        host_key_fingerprint, expected_unbound_revision));
  if (face_.Started() && !controlTask_) startControlLocked(face_.RunContext());
  return bound;
}

bool LocalGameHostControl::jobRunningLocked() const { return exportCancel_ || storageCancel_; }

Result<gamehost::NodeIdentity> LocalGameHostControl::ResetLocalBinding(const Context& ctx,
                                                                       const ResetLocalBindingRequest& request) {
  std::optional<task> control;
  {
    sync::MutexLock drainLock(face_.DrainMutex());
    sync::MutexLock lock(face_.Mutex());
    if (Error err = face_.ResetPreflightLocked(request, jobRunningLocked()); err) {
      return Fail(LocalGameHostRuntime::ControlFace::ResetStageError("preflight", err));
    }
    control = std::exchange(controlTask_, std::nullopt);
  }
  if (control) {
    control->cancel();
    if (Error ended = waitDone(ctx, control->done); ended) {
      return Fail(LocalGameHostRuntime::ControlFace::ResetStageError("stop_control", ended));
    }
  }

  std::optional<gamehost::NodeIdentity> fresh;
  auto work = [&](const Context& c) -> Error {
    QB_CHECK(c.Err());
    auto identity = face_.ResetLocalBindingAfterControl(
        c, request, [this]() REQUIRES(face_.Mutex()) { return jobRunningLocked(); });
    if (!identity) return identity.error();
    fresh = std::move(*identity);
    return {};
  };
  Error err = ctx.Err();
  if (!err) {
    auto unlock = dispatcher_->hostLocks().lock(request.HostID);
    err = [&]() -> Error {
      QB_CHECK(ctx.Err());
      return running_.WithDesktopDrain(ctx, work);
    }();
  }
  if (err) return Fail(LocalGameHostRuntime::ControlFace::ResetStageError("host_maintenance", err));
  return std::move(*fresh);
}

LifecycleRuntimeView LocalGameHostControl::LifecycleView() {
  sync::MutexLock lock(face_.Mutex());
  LifecycleRuntimeView v = face_.LifecycleViewLocked();
  v.storageRootJobRunning = storageCancel_.has_value();
  v.exportJobRunning = exportCancel_.has_value();
  v.controlReady = true;
  return v;
}

Error LocalGameHostControl::WithHostMaintenance(const Context& ctx, std::string_view host_id,
                                                const LifecycleWork& work) {
  if (ctx.Err()) return Cause(ctx);
  auto unlock = dispatcher_->hostLocks().lock(std::string(host_id));
  if (ctx.Err()) return Cause(ctx);
  return work(ctx);
}

Error LocalGameHostControl::WithDesktopDrain(const Context& ctx, const LifecycleWork& work) {
  return running_.WithDesktopDrain(ctx, work);
}

Error LocalGameHostControl::DrainDesktopInstance(const Context& ctx, std::string_view host_id,
                                                 std::string_view instance_id) {
  return running_.DrainDesktopInstance(ctx, host_id, instance_id);
}

}  // namespace qb::desktop::service
