// One desktop application connection, from its Hello to the end of the
// stream: requests are read, run up to 16 at a time through the Handler
// under their deadlines, mutations are replayed through the idempotency
// store, every response is checked before it leaves, and queued events are
// pushed by a writer thread of the session's own.
//
//   auto session = QB_TRY(NewSessionWithLogger(stream, sid, handler, store, 256, logger, clock));
//   session->SetBackpressureObserver([&](const std::string&) { ... });
//   Error end = session->Serve(ctx);    // blocks until the session ends
//   ...from any thread meanwhile: session->Publish(event);
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/context/late_deadline.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/sync/mutex.h"
#include "base/sync/once.h"
#include "base/chan/signal.h"
#include "base/sync/task_runner.h"
#include "base/time/clock.h"
#include "desktop/ipc/envelope.h"
#include "desktop/ipc/event_queue.h"
#include "desktop/ipc/idempotency.h"
#include "desktop/ipc/native_peer.h"
#include "desktop/ipc/stream.h"

namespace qb::desktop::ipc {

inline constexpr std::size_t defaultConcurrentRequests = 16;
// The threads a session occupies at once besides the one that runs Serve:
// one per request in flight (the thread that reads a request serves it) and
// the event writer.
inline constexpr std::size_t sessionThreads = defaultConcurrentRequests + 1;

// The service's answer to requests: the request dispatcher. Called from up
// to 16 threads of one session at once. It fills Status, Error, PayloadField
// and Payload; the session sets the header fields itself. The request is the
// session's, read only: the session wipes it (a grant may travel in it) once
// it is answered, so the handler keeps no copy of its payload.
class InitialEventSource;

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Envelope Handle(const Context& ctx, const std::string& callerSID, const Envelope& request) = 0;
  // The handler's optional role of initial events; null when a new session
  // receives none. Part of the handler, so that a wrapper cannot drop it
  // unseen.
  virtual InitialEventSource* InitialEventRole() = 0;
};

// The optional second role of a Handler: the events a new session receives
// right after its Hello reply.
class InitialEventSource {
 public:
  virtual ~InitialEventSource() = default;
  virtual Result<std::vector<QueuedEvent>> InitialEvents(const Context& ctx,
                                                         const std::string& callerSID,
                                                         ByteView correlationID) = 0;
};

class Session;

// Fails with "connection, caller SID, and handler are required", "event
// queue capacity must be positive" or, for a runner of fewer than
// sessionThreads threads, "session thread runner is too small". A null store
// becomes a fresh one of 16384 entries on clock. Deadlines are
// read on clock, which must outlive the session. threads runs the session's
// readers, requests and event writer; the endpoint keeps one for the
// sessions it serves one after another, so a new session finds its threads
// started and their stacks touched. Null: a runner of the session's own.
Result<std::shared_ptr<Session>> NewSessionWithLogger(
    std::shared_ptr<Stream> connection, std::string callerSID, std::shared_ptr<Handler> handler,
    std::shared_ptr<IdempotencyStore> idempotency, int eventQueueCapacity,
    log::Logger logger, const Clock& clock, std::shared_ptr<sync::TaskRunner> threads = nullptr);

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs the session; returns the error that ended it (always one; the
  // client closing the stream gives ErrEndOfStream). Call once. Every request
  // read before the client's end (of what it sends, or a frame it got wrong)
  // is answered before the stream closes; a clean end leaves the requests to
  // their deadlines unless the client hangs up. Every request and the event
  // writer have ended when it returns.
  Error Serve(const Context& parent);

  // Queues an event for the writer. On ErrEventBackpressure the observer is
  // told (once per session) and a running session ends. Any thread.
  Error Publish(QueuedEvent event);

  // Set before Serve starts.
  void SetBackpressureObserver(std::function<void(const std::string& callerSID)> observer);

  // Fires once Serve has returned.
  sync::Signal Done() const { return done_; }

  const std::string& CallerSID() const { return callerSID_; }

 private:
  friend Result<std::shared_ptr<Session>> NewSessionWithLogger(
      std::shared_ptr<Stream>, std::string, std::shared_ptr<Handler>,
      std::shared_ptr<IdempotencyStore>, int, log::Logger, const Clock&,
      std::shared_ptr<sync::TaskRunner>);
  Session(std::shared_ptr<Stream> connection, std::string callerSID,
          std::shared_ptr<Handler> handler, std::shared_ptr<IdempotencyStore> idempotency,
          std::size_t eventQueueCapacity, log::Logger logger, const Clock& clock,
          std::shared_ptr<sync::TaskRunner> threads);

  // Told the timer of the request's deadline before the handler runs, when
  // the thread serving the request arms it only once the request turns out
  // slow.
  class DeadlineWatch {
   public:
    virtual void Watch(const DeadlineArm& arm) = 0;

   protected:
    ~DeadlineWatch() = default;
  };

  // The event writer, the reader, its watcher and the dispatch of each
  // request, from the Hello's answer to the session's end (session.cpp).
  class ServingThreads;

  Error serveHello(const Context& ctx, Envelope hello);
  // Runs the session's ServingThreads; the error that ended it.
  Error serveRequests(const Context& ctx);
  Error handleRequest(const Context& ctx, Envelope& request);
  // Encodes the request's response into answer (empty, or wiped, before),
  // or returns the error that ends the session. With a watch, the
  // deadline's timer is the watch's to arm, and the request's context comes
  // from contexts when given (the reader's, of ctx). The request's IDs are
  // lent to the answer while it is encoded and are the request's again on
  // return.
  Error respond(const Context& ctx, Envelope& request, Bytes& answer, DeadlineWatch* watch = nullptr,
                LateDeadlineSlot* contexts = nullptr);
  Error writeEvents(const Context& ctx);
  Result<Envelope> readEnvelope();
  Error writeEnvelope(const Envelope& envelope);
  Error writeBytes(ByteView envelope);
  Error writeError(const Envelope& request, ErrorCategory category, std::string code,
                   std::string messageKey);
  // The error response to request, encoded into out.
  Error errorFrame(const Envelope& request, ErrorCategory category, std::string code,
                   std::string messageKey, Bytes& out);
  void workshopHandshake(const Envelope& request, const Envelope& response);
  void logInvalidResponse(const Envelope& request, const Error& err);
  void endSession(const Error& cause);

  const std::shared_ptr<Stream> connection_;
  const std::string callerSID_;
  const std::shared_ptr<Handler> handler_;
  const std::shared_ptr<IdempotencyStore> idempotency_;
  EventQueue events_;
  // One writer of frames on connection_ at a time, so that frames never
  // interleave; it guards no member.
  sync::Mutex writes_;
  // One value per request in flight.
  chan::Channel<std::monostate> concurrentRequests_{defaultConcurrentRequests};
  sync::Mutex cancelMutex_;
  // Set under cancelMutex_ when Serve starts, before the serving threads it
  // starts read it without the lock.
  CancelCauseFunc cancel_;
  bool started_ GUARDED_BY(cancelMutex_) = false;
  sync::Signal done_;
  std::function<void(const std::string&)> backpressureObserver_;
  sync::Once backpressureOnce_;
  const log::Logger logger_;
  const Clock& clock_;
  std::atomic<bool> workshopEnabled_{false};
  const std::shared_ptr<sync::TaskRunner> threads_;
};

}  // namespace qb::desktop::ipc
