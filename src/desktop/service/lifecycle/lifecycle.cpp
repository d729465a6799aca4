/*
 * Starts the roles, puts the console user in place, then waits in one loop on error channels,
 * timers, controls and the context until something ends the run. The refreshes run on the loop's
 * own thread, so the members need no lock. A failed refresh is logged and, unless it was the
 * initial one, retried on a timer. A role's error, an unknown control or the end of the context
 * ends the run with an error. After the loop, the roles are drained and their errors joined to the
 * run's.
 */
#include "desktop/service/lifecycle/lifecycle.h"

#include <optional>
#include <utility>

#include "platform/sid.h"

namespace qb::desktop::service {

// The clock is kept by reference, so it must outlive this object.
Lifecycle::Lifecycle(std::shared_ptr<ForegroundIdentity> identity,
                     std::shared_ptr<NetworkState> network, std::shared_ptr<LocalIPC> localIPC,
                     std::shared_ptr<BackgroundRuntime> background, Duration refreshDelay,
                     Duration identityRetryDelay, const Clock& clock, log::Logger logger)
    : identity_(std::move(identity)),
      network_(std::move(network)),
      localIPC_(std::move(localIPC)),
      background_(std::move(background)),
      refreshDelay_(refreshDelay),
      identityRetryDelay_(identityRetryDelay),
      clock_(clock),
      logger_(std::move(logger)) {}

std::shared_ptr<Lifecycle> NewLifecycleWithIPCAndRuntime(
    std::shared_ptr<ForegroundIdentity> identity, std::shared_ptr<NetworkState> network,
    std::shared_ptr<LocalIPC> localIPC, std::shared_ptr<BackgroundRuntime> background,
    Duration refreshDelay, Duration identityRetryDelay, const Clock& clock, log::Logger logger) {
  return std::make_shared<Lifecycle>(std::move(identity), std::move(network), std::move(localIPC),
                                     std::move(background), refreshDelay, identityRetryDelay,
                                     clock, std::move(logger));
}

Error Lifecycle::Run(const Context& ctx, chan::Channel<Control> controls) {
  return run(ctx, std::move(controls), chan::Channel<Error>::Nil());
}

Error Lifecycle::run(const Context& ctx, chan::Channel<Control> controls,
                     chan::Channel<Error> initialized) {
  // The result of TrySend is dropped: a report that finds no room is lost and the start goes on.
  // Callers should pass a channel with room for one value.
  auto reportInitialization = [&](const Error& err) {
    if (!initialized.IsNil()) (void)initialized.TrySend(err);
  };

  // Nothing else has started at this point, so a failure here returns without draining.
  if (Error err = network_->Start(ctx)) {
    Error out = Errorf("start network state actor: %w", err);
    reportInitialization(out);
    return out;
  }
  if (background_) {
    if (Error err = background_->Start(ctx)) {
      // The budget hangs off Background(), not ctx, so a ctx that has already ended does not cut
      // the cleanup short. The background role is drained even though its start failed, then the
      // network, which did start.
      auto [budget, cancel] = WithTimeout(Background(), ShutdownTimeout, clock_);
      Error backgroundErr = background_->Drain(budget);
      Error networkErr = network_->Drain(budget);
      cancel();
      Error out = Join(Errorf("start background runtime: %w", err), backgroundErr, networkErr);
      reportInitialization(out);
      return out;
    }
  }
  // An initial failure arms no retry; the next attempt waits for a session refresh control. The
  // start still counts as successful, and it is reported after this first attempt.
  if (Error err = refreshForeground(ctx)) logForegroundFailure("initial", err);
  reportInitialization(Error());

  // An absent source is the nil channel, which is never ready.
  chan::Channel<Error> ipcErrors =
      localIPC_ ? localIPC_->Errors() : chan::Channel<Error>::Nil();
  chan::Channel<Error> networkErrors = network_->Errors();
  chan::Channel<Error> backgroundErrors =
      background_ ? background_->Errors() : chan::Channel<Error>::Nil();

  Timer retry;    // never fires until armed
  Timer refresh;  // likewise
  // True from arming the refresh timer until it fires, so that later session changes can tell a
  // waiting refresh from none.
  bool refreshPending = false;
  // There is one retry handle, so a failure while a retry waits restarts the delay: with a retry
  // due at 34 s, a session refresh failing at 14 s moves it to 44 s.
  auto armRetry = [&] { retry = clock_.NewTimer(identityRetryDelay_); };

  Error runErr;
  for (bool running = true; running;) {
    // A handler ends the loop by clearing running; runErr stays empty for an ordinary stop.
    chan::Select(
        chan::RecvCase(backgroundErrors,
                       [&](std::optional<Error> err) {
                         // No value means the channel was closed. A closed channel stays ready, so
                         // the loop would spin on it; the nil channel takes it out of the select.
                         if (!err) {
                           backgroundErrors = chan::Channel<Error>::Nil();
                           return;
                         }
                         runErr = Errorf("background runtime: %w", *err);
                         running = false;
                       }),
        chan::RecvCase(networkErrors,
                       [&](std::optional<Error> err) {
                         if (!err) {
                           networkErrors = chan::Channel<Error>::Nil();
                           return;
                         }
                         runErr = Errorf("network state actor: %w", *err);
                         running = false;
                       }),
        chan::RecvCase(ipcErrors,
                       [&](std::optional<Error> err) {
                         if (!err) {
                           ipcErrors = chan::Channel<Error>::Nil();
                           return;
                         }
                         runErr = Errorf("local IPC runtime: %w", *err);
                         running = false;
                       }),
        TimerCase(retry,
                  [&] {
                    // Disarm before refreshing: done afterwards, this would wipe the new retry
                    // that a failure arms.
                    retry = Timer();
                    if (Error err = refreshForeground(ctx)) {
                      logForegroundFailure("retry", err);
                      armRetry();
                    }
                  }),
        TimerCase(refresh,
                  [&] {
                    refresh = Timer();
                    // Cleared before the refresh runs, so the next session change arms a new
                    // timer. A successful refresh leaves a waiting retry armed, which then costs
                    // one extra refresh.
                    refreshPending = false;
                    if (Error err = refreshForeground(ctx)) {
                      logForegroundFailure("session-refresh", err);
                      armRetry();
                    }
                  }),
        chan::RecvCase(controls,
                       [&](std::optional<Control> control) {
                         // A closed control channel counts as a stop without error.
                         if (!control) {
                           running = false;
                           return;
                         }
                         switch (control->Kind) {
                           case ControlStop:
                           case ControlShutdown:
                             logger_.Info("QuillBrook service stop requested",
                                          {{"control", control->Kind == ControlStop
                                                           ? "stop"
                                                           : "shutdown"}});
                             running = false;
                             return;
                           case ControlSessionRefresh:
                             // A refresh already pending keeps its time.
                             if (!refreshPending) {
                               // With a 4 s delay, changes at 0 s and 2 s lead to one refresh at 4
                               // s, not at 6 s.
                               refresh = clock_.NewTimer(refreshDelay_);
                               refreshPending = true;
                             }
                             return;
                           case ControlSessionLocked:
                             return;
                         }
                         // The listed kinds have all returned by now, so this is reached by a
                         // value outside the enumerators, such as 0 or 5.
                         runErr = Errorf("unsupported service control %d",
                                         static_cast<unsigned>(control->Kind));
                         running = false;
                       }),
        DoneCase(ctx, [&] {
          // Cause keeps the reason given at cancellation, which the caller gets back as the run
          // error.
          runErr = Cause(ctx);
          running = false;
        }));
  }

  Error out = drain(std::move(runErr));
  (void)retry.Stop();
  (void)refresh.Stop();
  return out;
}

// If the SID cannot be resolved, no role is touched and the current user stays served. If the
// network refuses the new SID, the endpoint has already been revoked and admits nobody until a
// later refresh succeeds.
Error Lifecycle::refreshForeground(const Context& ctx) {
  Result<std::string> sid = identity_->CurrentSID();
  if (!sid) return Errorf("resolve foreground console SID: %w", sid.error());
  // Root at the console is the system account, never a desktop user: the
  // endpoint would turn its client away anyway, so nobody is served, and the
  // log says why rather than leaving a socket that admits no one.
  const bool system = *sid == platform::kLocalSystemSID;
  // Both roles now see root as an empty console; the flag keeps the difference for the log.
  if (system) sid->clear();
  // Nobody is admitted while the network side switches users; the new user
  // only once the network side accepted the change.
  if (localIPC_) {
    // This also happens when the user has not changed, so a refresh for the same SID revokes and
    // then admits again.
    if (Error err = localIPC_->SetForegroundSID(ctx, "")) {
      return Errorf("revoke prior local IPC foreground SID: %w", err);
    }
  }
  if (Error err = network_->SetForegroundSID(ctx, *sid)) {
    return Errorf("apply foreground console SID: %w", err);
  }
  if (localIPC_) {
    if (Error err = localIPC_->SetForegroundSID(ctx, *sid)) {
      return Errorf("apply local IPC foreground SID: %w", err);
    }
  }
  // Reached once the roles have accepted the SID, so the log does not announce an offer that
  // failed.
  logForeground(*sid, system);
  return {};
}

void Lifecycle::logForeground(const std::string& sid, bool system) {
  // The caller has cleared root's SID, so it is put back here; otherwise root and an empty console
  // would compare equal.
  const std::string outcome = system ? std::string(platform::kLocalSystemSID) : sid;
  // The optional tells "nothing logged yet" from a logged empty outcome, so an empty console at
  // startup still gets its record.
  if (loggedForeground_ && *loggedForeground_ == outcome) return;
  loggedForeground_ = outcome;
  if (system) {
    logger_.Warn("the user at the console is root, which is never served as a desktop user; "
                 "the desktop socket is offered to nobody",
                 {{"code", "FOREGROUND_USER_SYSTEM"}});
  } else if (sid.empty()) {
    logger_.Info("no user at the console; the desktop socket is offered to nobody",
                 {{"code", "FOREGROUND_USER_NONE"}});
  } else {
    logger_.Info("desktop socket offered to the user at the console",
                 {{"code", "FOREGROUND_USER_SERVED"}, {"sid", sid}});
  }
}

// Failures are logged each time, and loggedForeground_ is left alone: recovering with the same
// user adds no new record.
void Lifecycle::logForegroundFailure(const char* trigger, const Error& err) const {
  logger_.Warn("resolve foreground console SID failed; keep current authorization and retry later",
               {{"code", "FOREGROUND_IDENTITY_RETRY"}, {"trigger", trigger}, {"error", err}});
}

// Runs the endpoint first and the network last, and goes on to the next role when one fails. The
// budget does not derive from the run's ctx, whose end may be the reason for this stop.
Error Lifecycle::drain(Error runErr) {
  // One budget for all: a role that overruns it leaves the next roles an
  // ended context, so the whole stop stays within the budget.
  auto [budget, cancel] = WithTimeout(Background(), ShutdownTimeout, clock_);
  Error ipcErr = localIPC_ ? localIPC_->Drain(budget) : Error();
  Error backgroundErr = background_ ? background_->Drain(budget) : Error();
  Error networkErr = network_->Drain(budget);
  cancel();
  // The run error leads, and the result is empty when no part failed.
  return Join(runErr, ipcErr, backgroundErr, networkErr);
}

ConsoleForegroundIdentity::ConsoleForegroundIdentity()
    : sessions_(platform::NewSystemConsoleSessions()) {}

// sessions must not be null, because CurrentSID dereferences it.
ConsoleForegroundIdentity::ConsoleForegroundIdentity(
    std::unique_ptr<platform::ConsoleSessions> sessions)
    : sessions_(std::move(sessions)) {}

// Nothing is cached, so each refresh asks the session source anew.
Result<std::string> ConsoleForegroundIdentity::CurrentSID() {
  return platform::ConsoleUserSID(*sessions_);
}

}  // namespace qb::desktop::service
