// The service's desktop IPC endpoint: one socket listener for the current
// foreground user, whose clients are served one session at a time (a client
// that connects while a session is served is answered busy: closed at once);
// only a caller whose account is the foreground user's is admitted. It is
// the lifecycle's LocalIPC role and the components' RoomEventPublisher.
//
//   auto ipc = QB_TRY(NewLocalSocketIPC(handler, serviceLogger, {.clock = &clock}));
//   QB_CHECK(ipc->SetForegroundSID(ctx, ""));          // ends the current run
//   QB_CHECK(ipc->SetForegroundSID(ctx, userSID));     // offers the socket to that user
//   ipc->PublishRoomEvent(event);                      // to the session being served
//   QB_CHECK(ipc->Drain(ctx));
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/sync/mutex.h"
#include "base/sync/once.h"
#include "base/chan/signal.h"
#include "base/sync/task_runner.h"
#include "base/time/clock.h"
#include "desktop/ipc/event_queue.h"
#include "desktop/ipc/idempotency.h"
#include "desktop/ipc/session.h"
#include "desktop/ipc/socket_listener.h"
#include "desktop/service/lifecycle/lifecycle.h"

namespace qb::desktop::service {

// What the components that report room progress need of the endpoint.
class RoomEventPublisher {
 public:
  virtual ~RoomEventPublisher() = default;
  virtual void PublishRoomEvent(ipc::QueuedEvent event) = 0;
};

// Hands each event on to the publisher it is connected to, and drops it
// while none is. The components that report progress are made before the
// endpoint that serves their events, whose handler reads those components:
// they are made with this relay, and the endpoint is connected to it once
// it exists. The connected publisher must outlive every later event, or be
// disconnected (null) first.
class RoomEventRelay final : public RoomEventPublisher {
 public:
  void Connect(RoomEventPublisher* target) { target_.store(target); }
  void PublishRoomEvent(ipc::QueuedEvent event) override {
    if (RoomEventPublisher* p = target_.load()) p->PublishRoomEvent(std::move(event));
  }

 private:
  std::atomic<RoomEventPublisher*> target_{nullptr};
};

inline constexpr int ipcEventQueueCapacity = 256;

// Where and how the socket is offered; the defaults are the service's.
struct LocalSocketIPCOptions {
  std::string socketDir;         // empty: the platform's socket folder
  const Clock* clock = nullptr;  // required: the first-byte limit, deadlines and idempotency
};

class LocalSocketIPC final : public LocalIPC, public RoomEventPublisher {
 public:
  // Stops the current run and joins every serve thread.
  ~LocalSocketIPC() override;
  LocalSocketIPC(const LocalSocketIPC&) = delete;
  LocalSocketIPC& operator=(const LocalSocketIPC&) = delete;

  // Errors that ended the accept loop; only the first waits here.
  chan::Channel<Error> Errors() override { return errors_; }

  // The same SID, byte for byte, leaves the listener and its session alone;
  // any other text ends the current run (ctx bounds only that wait) and,
  // unless empty, offers the socket to the new user.
  Error SetForegroundSID(const Context& ctx, const std::string& sid) override;

  // Ends the current run; a later non-empty SetForegroundSID starts anew.
  Error Drain(const Context& ctx) override;

  // Ends the current run and lets go of the socket folder and its lock, so
  // that the next service may serve it; later SetForegroundSID calls are
  // refused. The service's clean-up calls it.
  Error Release(const Context& ctx);

  // Hands the event to the session being served; dropped without one.
  void PublishRoomEvent(ipc::QueuedEvent event) override;

 private:
  struct run {
    std::string sid;
    std::unique_ptr<ipc::SocketListener> listener;
    CancelCauseFunc cancel;
    sync::Signal done;
    sync::Mutex sessionMutex;
    std::shared_ptr<ipc::Session> session GUARDED_BY(sessionMutex);
    // The threads of the run's sessions, kept from one session to the next.
    std::shared_ptr<sync::TaskRunner> sessionThreads =
        std::make_shared<sync::TaskRunner>(ipc::sessionThreads);
    std::thread thread;
  };

  Error stopCurrent(const Context& ctx);
  void serve(const Context& ctx, run& r);
  void offerError(Error err);
  void joinRetired(bool all);

  sync::Mutex mutex_;  // held through SetForegroundSID, Drain and the lookup of PublishRoomEvent
  std::shared_ptr<run> current_;
  // Runs whose stop gave up waiting: their threads end on their own and are
  // joined here later, never detached.
  std::vector<std::shared_ptr<run>> retired_;
  const std::shared_ptr<ipc::Handler> handler_;
  const std::shared_ptr<ipc::IdempotencyStore> idempotency_;
  const log::Logger logger_;
  const chan::Channel<Error> errors_{1};
  const LocalSocketIPCOptions options_;
  const Clock& clock_;
  // The socket folder NewLocalSocketIPC held at start, with its lock; every
  // listener is made in it.
  std::shared_ptr<const platform::LocalSocketFolder> socketFolder_;
  bool released_ GUARDED_BY(mutex_) = false;
  sync::Once clientAcceptedLogOnce_;
  sync::Once clientRejectedLogOnce_;
  sync::Once identityMismatchLogOnce_;
  sync::Once sessionClosedLogOnce_;
  sync::Once sessionEndedLogOnce_;
  sync::Once socketBusyLogOnce_;

  LocalSocketIPC(std::shared_ptr<ipc::Handler> handler, log::Logger logger, LocalSocketIPCOptions options);
  friend Result<std::shared_ptr<LocalSocketIPC>> NewLocalSocketIPC(std::shared_ptr<ipc::Handler>, log::Logger,
                                                                   LocalSocketIPCOptions);
};

// "IPC handler is required", "IPC endpoint logger is required" (the
// discarding logger) and "IPC endpoint clock is required" without one of
// them: the endpoint's records of admitted and refused clients are part of
// the service log, never lost.
Result<std::shared_ptr<LocalSocketIPC>> NewLocalSocketIPC(std::shared_ptr<ipc::Handler> handler, log::Logger logger,
                                                          LocalSocketIPCOptions options);

}  // namespace qb::desktop::service
