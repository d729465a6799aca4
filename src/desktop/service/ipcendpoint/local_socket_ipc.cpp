#include "desktop/service/ipcendpoint/local_socket_ipc.h"

#include "base/encoding/ascii.h"
#include "platform/sid.h"

namespace qb::desktop::service {

Result<std::shared_ptr<LocalSocketIPC>> NewLocalSocketIPC(std::shared_ptr<ipc::Handler> handler, log::Logger logger,
                                                          LocalSocketIPCOptions options) {
  if (!handler) return Fail(Error::New("IPC handler is required"));
  // The discarding logger would lose the records of refused and admitted
  // clients an operator reads to find why a desktop could not connect.
  if (logger.handler() == log::DiscardHandler()) return Fail(Error::New("IPC endpoint logger is required"));
  if (options.clock == nullptr) return Fail(Error::New("IPC endpoint clock is required"));
  // Held from here to the service's end: a folder that cannot hold the
  // socket, or that another service serves, stops the start.
  auto folder = QB_TRY(ipc::HoldSocketFolder(options.socketDir));
  auto ipc = std::shared_ptr<LocalSocketIPC>(new LocalSocketIPC(std::move(handler), std::move(logger),
                                                                std::move(options)));
  ipc->socketFolder_ = std::move(folder);
  return ipc;
}

LocalSocketIPC::LocalSocketIPC(std::shared_ptr<ipc::Handler> handler, log::Logger logger, LocalSocketIPCOptions options)
    : handler_(std::move(handler)),
      idempotency_(std::make_shared<ipc::IdempotencyStore>(*options.clock, ipc::defaultIdempotencyCapacity)),
      logger_(std::move(logger)),
      options_(std::move(options)),
      clock_(*options_.clock) {}

LocalSocketIPC::~LocalSocketIPC() {
  {
    sync::MutexLock lock(mutex_);
    (void)stopCurrent(Background());
  }
  joinRetired(true);
}

Error LocalSocketIPC::SetForegroundSID(const Context& ctx, const std::string& sid) {
  sync::MutexLock lock(mutex_);
  if (current_ && current_->sid == sid) return {};
  QB_CHECK(stopCurrent(ctx));
  if (sid.empty()) return {};
  if (released_) return Error::New("local socket endpoint was released");

  auto listener = QB_TRY(ipc::ListenServiceSocket(
      sid, {.socketDir = options_.socketDir, .folder = socketFolder_, .clock = &clock_}));
  auto r = std::make_shared<run>();
  r->sid = sid;
  r->listener = std::move(listener);
  // The run outlives the call that started it: its context has no parent.
  auto [runCtx, cancel] = WithCancelCause(Background());
  r->cancel = cancel;
  current_ = r;
  r->thread = std::thread([this, r, runCtx = runCtx] {
    serve(runCtx, *r);
    r->done.Close();
  });
  return {};
}

Error LocalSocketIPC::Drain(const Context& ctx) {
  sync::MutexLock lock(mutex_);
  return stopCurrent(ctx);
}

Error LocalSocketIPC::Release(const Context& ctx) {
  sync::MutexLock lock(mutex_);
  released_ = true;
  Error err = stopCurrent(ctx);
  socketFolder_.reset();
  return err;
}

Error LocalSocketIPC::stopCurrent(const Context& ctx) {
  joinRetired(false);
  if (!current_) return {};
  std::shared_ptr<run> r = std::move(current_);
  current_.reset();
  r->cancel();
  Error closeErr = r->listener->Close();
  bool finished = false;
  chan::Select(sync::SignalCase(r->done, [&] { finished = true; }), DoneCase(ctx));
  if (finished) {
    r->thread.join();
    return closeErr;
  }
  retired_.push_back(std::move(r));
  return Join(closeErr, Cause(ctx));
}

void LocalSocketIPC::joinRetired(bool all) {
  std::vector<std::shared_ptr<run>> keep;
  for (auto& r : retired_) {
    if (all || r->done.Closed()) {
      r->thread.join();
    } else {
      keep.push_back(std::move(r));
    }
  }
  retired_ = std::move(keep);
}

void LocalSocketIPC::offerError(Error err) { (void)errors_.TrySend(std::move(err)); }

void LocalSocketIPC::serve(const Context& ctx, run& r) {
  // The session runs on a thread of its own while this loop goes on
  // accepting, so that a further client is answered busy at once instead of
  // waiting in the socket's backlog for as long as the session lasts.
  std::thread sessionThread;
  auto endSession = [&] {
    if (sessionThread.joinable()) sessionThread.join();
  };
  for (;;) {
    auto accepted = r.listener->Accept();
    if (!accepted) {
      const Error& err = accepted.error();
      if (ctx.Err() || err == ipc::ErrFileClosed) break;
      if (Is(err, ipc::ErrSocketBusy)) {
        socketBusyLogOnce_.Do([&] {
          logger_.Info("desktop IPC client answered busy while another session is served", {{"code", "IPC_PIPE_BUSY"}});
        });
        continue;
      }
      // A listener that takes no new client for a while still serves the
      // ones it holds; said once for each spell.
      if (Is(err, ipc::ErrAcceptExhausted)) {
        logger_.Warn("desktop IPC socket is out of file descriptors; new clients wait while it tries again every "
                     "second, and the clients it holds are served meanwhile",
                     {{"code", "IPC_ACCEPT_EXHAUSTED"}, {"error", err}});
        continue;
      }
      if (Is(err, ipc::ErrPendingClientsBound)) {
        logger_.Warn("desktop IPC socket holds its bound of clients that have written nothing; new clients wait "
                     "until one of them writes, leaves or is cut off",
                     {{"code", "IPC_PENDING_CLIENTS_BOUND"}, {"bound", static_cast<int64_t>(ipc::maxPendingClients)}});
        continue;
      }
      if (As<ipc::ClientRejectedError>(err)) {
        clientRejectedLogOnce_.Do([&] {
          logger_.Warn("desktop IPC client rejected", {{"code", "IPC_CLIENT_REJECTED"}, {"error", err}});
        });
        continue;
      }
      offerError(Errorf("accept local socket client: %w", err));
      break;
    }
    std::shared_ptr<ipc::ConnectionStream> stream = std::move(accepted->stream);
    const std::string& callerSID = accepted->callerSID;

    // The socket admits root as it admits LocalSystem; neither is a desktop
    // user, even when the console user is root.
    bool admitted = encoding::EqualFoldASCII(callerSID, r.sid) &&
                    !encoding::EqualFoldASCII(callerSID, platform::kLocalSystemSID);
    if (!admitted) {
      identityMismatchLogOnce_.Do([&] {
        logger_.Warn("desktop IPC client identity mismatch", {{"code", "IPC_CLIENT_IDENTITY_MISMATCH"}});
      });
      log::IgnoreError(logger_, stream->Close(), "a refused client's stream is dropped either way");
      continue;
    }

    // The previous session has ended (the listener is busy until it does);
    // its thread is finishing its records.
    endSession();
    auto session = ipc::NewSessionWithLogger(stream, callerSID, handler_, idempotency_, ipcEventQueueCapacity, logger_,
                                             clock_, r.sessionThreads);
    if (!session) {
      log::IgnoreError(logger_, stream->Close(), "the session that could not be made is the failure reported");
      offerError(Errorf("create local socket session: %w", session.error()));
      break;
    }
    clientAcceptedLogOnce_.Do([&] {
      logger_.Info("desktop IPC socket client identity authenticated", {{"code", "IPC_CLIENT_AUTHENTICATED"}});
    });
    (*session)->SetBackpressureObserver([this](const std::string&) {
      logger_.Warn("desktop IPC event queue exhausted", {{"code", "EVENT_BACKPRESSURE"}});
    });
    {
      sync::MutexLock lock(r.sessionMutex);
      r.session = *session;
    }
    // One session at a time: every client that connects until this one
    // ends is closed at once by Accept.
    r.listener->SetBusy(true);
    sessionThread = std::thread([this, &r, ctx, served = *session] {
      Error end = served->Serve(ctx);
      {
        sync::MutexLock lock(r.sessionMutex);
        if (r.session == served) r.session.reset();
      }
      r.listener->SetBusy(false);
      if (ctx.Err()) return;
      if (Is(end, ipc::ErrEndOfStream)) {
        sessionClosedLogOnce_.Do([&] {
          logger_.Info("desktop IPC session closed by client", {{"code", "IPC_SESSION_CLOSED"}});
        });
      } else {
        sessionEndedLogOnce_.Do([&] {
          logger_.Warn("desktop IPC session ended", {{"code", "IPC_SESSION_ENDED"}, {"error", end}});
        });
      }
    });
  }
  // The loop ends when the run is stopped (which ends the session too) or
  // when accepting failed: the session being served still runs to its end.
  endSession();
}

void LocalSocketIPC::PublishRoomEvent(ipc::QueuedEvent event) {
  std::shared_ptr<ipc::Session> session;
  {
    sync::MutexLock lock(mutex_);
    if (current_) {
      sync::MutexLock sessionLock(current_->sessionMutex);
      session = current_->session;
    }
  }
  if (!session) return;
  ipc::EventType type = event.Type;
  Error err = session->Publish(std::move(event));
  if (!err || Is(err, ipc::ErrEventQueueClosed)) return;
  logger_.Warn("desktop IPC event publish failed", {{"code", "EVENT_PUBLISH_FAILED"}, {"event_type", type}});
}

}  // namespace qb::desktop::service
