#include "desktop/ipc/session.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <tuple>
#include <vector>
#include <utility>

#include "base/crypto/secret.h"
#include "base/encoding/hex.h"
#include "base/sync/mutex.h"
#include "base/sync/wait_group.h"
#include "desktop/ipc/hello.h"

namespace qb::desktop::ipc {

namespace {

// A request the reader runs itself for this long (up to twice as long, by
// when its watcher looks) is slow: the reading is taken over, so the
// requests behind it are served meanwhile.
constexpr std::chrono::microseconds kSlowRequest{1000};
// How long the watcher sleeps from the begin of the request it looks at, or
// from a look that found the reader between requests: the latest look that
// still finds a slow request within twice kSlowRequest. Looking no more often
// than that is one wake-up every two periods beside a busy session.
constexpr std::chrono::microseconds kWatchSleep = 2 * kSlowRequest;
// A request whose deadline is nearer than this has its timer armed at once
// rather than when it turns out slow (one to two watch periods, and the
// watcher's own lateness under load).
constexpr std::chrono::microseconds kArmDeadlineAtOnce = 4 * kSlowRequest;
// Answers held back for one write leave once they come to this much.
constexpr std::size_t kAnswerBatchBytes = 64 * 1024;

using NativePeerOpener = std::function<Result<std::unique_ptr<NativePeerProcess>>()>;
const ContextKey<NativePeerOpener> nativePeerKey{"desktop IPC native peer"};

// Runs f when the scope ends, however it ends.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

// The instant of an absolute deadline in Unix milliseconds; one beyond what a
// Time can hold is as good as none.
Time deadlineTime(std::int64_t ms) {
  constexpr std::int64_t kMaxMilliseconds =
      std::numeric_limits<Time::rep>::max() / 1'000'000;
  if (ms >= kMaxMilliseconds) return Time::max();
  return FromUnixMilli(ms);
}

// The session ended with readErr; the writer, told by the same cancellation,
// usually ends with that very error, which is then not worth repeating.
Error normalizeSessionEnd(const Error& readErr, const Error& writerErr) {
  if (!writerErr || Is(writerErr, readErr) || Is(writerErr, ErrCanceled)) return readErr;
  return Join(readErr, writerErr);
}

// A read or write fails on its own (the client went away, the stream broke)
// or because the session was told to end and closed the stream; in the
// second case the reason it was told is the one worth reporting, not the
// closed stream.
Error endOfRead(const Context& ctx, const Error& readErr) {
  if (ctx.Err()) return Cause(ctx);
  return readErr;
}

}  // namespace

Result<std::unique_ptr<NativePeerProcess>> OpenNativePeerProcess(const Context& ctx) {
  const NativePeerOpener* open = ctx.Value(nativePeerKey);
  if (!open || !*open) return Fail(ErrNativePeerUnavailable);
  return (*open)();
}

Result<std::shared_ptr<Session>> NewSessionWithLogger(
    std::shared_ptr<Stream> connection, std::string callerSID, std::shared_ptr<Handler> handler,
    std::shared_ptr<IdempotencyStore> idempotency, int eventQueueCapacity, log::Logger logger,
    const Clock& clock, std::shared_ptr<sync::TaskRunner> threads) {
  if (!connection || !handler || callerSID.empty()) {
    return Fail(Errorf("connection, caller SID, and handler are required"));
  }
  if (eventQueueCapacity <= 0) return Fail(Errorf("event queue capacity must be positive"));
  // Fewer threads would leave a request or the writer queued behind the
  // session's own waiting threads for good.
  if (threads && threads->MaximumThreads() < sessionThreads) {
    return Fail(Errorf("session thread runner is too small"));
  }
  if (!idempotency) idempotency = NewIdempotencyStore(clock);
  if (!threads) threads = std::make_shared<sync::TaskRunner>(sessionThreads);
  return std::shared_ptr<Session>(new Session(std::move(connection), std::move(callerSID),
                                              std::move(handler), std::move(idempotency),
                                              static_cast<std::size_t>(eventQueueCapacity),
                                              std::move(logger), clock, std::move(threads)));
}

Session::Session(std::shared_ptr<Stream> connection, std::string callerSID,
                 std::shared_ptr<Handler> handler, std::shared_ptr<IdempotencyStore> idempotency,
                 std::size_t eventQueueCapacity, log::Logger logger, const Clock& clock,
                 std::shared_ptr<sync::TaskRunner> threads)
    : connection_(std::move(connection)),
      callerSID_(std::move(callerSID)),
      handler_(std::move(handler)),
      idempotency_(std::move(idempotency)),
      events_(eventQueueCapacity),
      logger_(std::move(logger)),
      clock_(clock),
      threads_(std::move(threads)) {}

Session::~Session() = default;

void Session::SetBackpressureObserver(std::function<void(const std::string&)> observer) {
  backpressureObserver_ = std::move(observer);
}

void Session::endSession(const Error& cause) {
  {
    sync::MutexLock lock(cancelMutex_);
    if (started_) cancel_(cause);
  }
  (void)connection_->Close();
}

Error Session::Publish(QueuedEvent event) {
  Error err = events_.Push(std::move(event));
  if (err == ErrEventBackpressure) {
    if (backpressureObserver_) backpressureOnce_.Do([&] { backpressureObserver_(callerSID_); });
    bool started = false;
    {
      sync::MutexLock lock(cancelMutex_);
      started = started_;
    }
    if (started) endSession(err);
  }
  return err;
}

Error Session::Serve(const Context& parent) {
  auto [cancelable, cancel] = WithCancelCause(parent);
  // The peer is the connection's for its whole life, so the session's
  // context carries its opener once rather than each request adding it.
  Context ctx = cancelable;
  if (NativePeerSource* peers = connection_->NativePeer()) {
    ctx = WithValue(ctx, nativePeerKey, NativePeerOpener([connection = connection_, peers] {
                      return peers->OpenNativePeerProcess();
                    }));
  }
  {
    sync::MutexLock lock(cancelMutex_);
    cancel_ = cancel;
    started_ = true;
  }
  // Closing the stream is what makes a blocked read return when the session
  // is told to end; it runs on whichever thread ends the context.
  AfterFuncRegistration watch =
      AfterFunc(ctx, [connection = connection_] { (void)connection->Close(); });
  ScopeExit finish([&, cancel = cancel] {
    (void)connection_->Close();
    events_.Close();
    (void)watch.Stop();
    cancel();
    done_.Close();
  });

  auto hello = readEnvelope();
  if (!hello) return endOfRead(ctx, hello.error());
  if (hello->Kind != KindRequest || hello->Operation != OperationHello) {
    return Errorf("IPC session must begin with Hello");
  }
  if (Error err = serveHello(ctx, *hello)) return endOfRead(ctx, err);

  if (InitialEventSource* source = handler_->InitialEventRole()) {
    auto initial = source->InitialEvents(ctx, callerSID_, hello->CorrelationID);
    if (!initial) return Errorf("load initial IPC events: %w", initial.error());
    for (QueuedEvent& event : *initial) {
      if (Error err = events_.Push(std::move(event))) {
        return Errorf("queue initial IPC event: %w", err);
      }
    }
  }
  return serveRequests(ctx);
}

Error Session::serveHello(const Context& ctx, Envelope hello) {
  auto request = UnmarshalHelloRequest(hello.Payload);
  if (!request) return Errorf("decode Hello request: %w", request.error());
  if (!request->SupportsProtocol(ProtocolMajor)) {
    Error written = writeError(hello, ErrorIncompatible, "PROTOCOL_VERSION_UNSUPPORTED",
                               "error.protocol_version_unsupported");
    return Join(ErrIncompatibleProtocol, written);
  }
  return handleRequest(ctx, hello);
}

// The threads of a session once its Hello is answered, by concern: the
// event writer, the reader that reads the frames and serves the quick
// requests itself, the watcher that takes the reading over from a slow
// request, and the dispatch of one request (a slot, its answer, the answers
// held back for one write). Made and run by serveRequests, on its thread.
//
// One thread reads the frames and serves each request itself, as an echo's
// single thread would: quick requests that arrive together are taken with
// one read, served one after another and answered with one write, and no
// thread wakes another for them. An idle thread of the session watches it:
// when the request the reader runs has not returned after a watch period or
// two, the watcher takes the reading over (and writes the answers the reader
// held back), so a slow request never holds up the ones behind it for longer
// than that; the slow request's thread writes its own answer when it returns
// and becomes idle. A thread that takes the reading over makes a new idle
// thread when none is left, so the pool grows to one thread per slow request
// in flight, the reader and its watcher: at most 16 requests run, and a 17th
// waits for a slot with the reading held, reading no further frame
// meanwhile. The watcher looks as seldom as that allows (kWatchSleep), and
// one that saw no request begin between two looks waits without one until
// the reader begins the next, so an idle session wakes nobody. A thread
// handed to the runner counts as idle from then on.
class Session::ServingThreads {
 public:
  ServingThreads(Session& session, const Context& ctx)
      : s_(session), ctx_(ctx), frames_(*session.connection_) {
    auto [requestsCtx, cancelRequests] = WithCancelCause(ctx);
    requestsCtx_ = std::move(requestsCtx);
    cancelRequests_ = std::move(cancelRequests);
  }
  // Every task of the session has ended: the runner's threads outlive the
  // session, so ending means the count is back to zero, not a join.
  ~ServingThreads() {
    cancelRequests_();
    running_->Wait();
  }
  ServingThreads(const ServingThreads&) = delete;
  ServingThreads& operator=(const ServingThreads&) = delete;

  // Serves until the session ends; the error that ended it.
  Error Run() {
    QB_CHECK(startEventWriter());
    addThread();       // the first watcher
    leave(read());     // Serve's own thread reads first
    // Every thread has left its loop or will once its request is done: wait
    // for them, so no request runs after the session has ended.
    running_->Wait();
    if (end_ != End::kRead) return err_;
    // The writer has ended, so its error is there unless a request waiting
    // for a slot took it after the read had already ended the session;
    // waiting for it then would never return.
    auto writerErr = eventDone_.TryRecv();
    // Once the session was told to end, the writer fails only because the
    // stream was closed under it.
    if (toldToEnd_) return err_;
    return normalizeSessionEnd(err_, writerErr ? *writerErr : Error());
  }

 private:
  enum class End { kNone, kRead, kMalformed, kCanceled, kWriterEnded };
  // What the reader does after a request it read.
  enum class Next { kRead, kReaderEnded, kSessionEnded };
  // How a request fared waiting for its slot.
  enum class Slot { kTaken, kAnswered, kSessionEnds };

  // ---- the event writer

  // Each task holds the count itself, so its last step never touches this
  // object.
  Error startEventWriter() {
    running_->Add();
    if (!s_.threads_->Post([session = &s_, &ctx = ctx_, eventDone = eventDone_, writerEnded = writerEnded_,
                            running = running_] {
          (void)eventDone.TrySend(session->writeEvents(ctx));
          writerEnded->store(true, std::memory_order_release);
          running->Done();
        })) {
      running_->Done();
      return Errorf("start the IPC event writer: the session's threads are closed");
    }
    return {};
  }

  // ---- the end

  // An end the reader met (the client's end of input, a frame or envelope it
  // could not take) stops the reading only: the requests read before it run
  // on and their answers leave before the stream closes. The last thread out
  // of the pool then ends the session (endAfterAnswers), or Serve's own does
  // once the client hangs up. A clean end of input leaves the requests to
  // their deadlines, since the client may still be reading; a fault tells
  // them to end.
  static bool readerEnded(End end) { return end == End::kRead || end == End::kMalformed; }

  // Ends the loop of every thread; the first end counts. The writer's end
  // cancels the session at once, which closes the stream; so did the
  // session's own cancellation, before it was seen.
  void finish(End end, Error err, bool toldToEnd) {
    {
      sync::MutexLock lock(mu_);
      if (end_ != End::kNone) return;
      end_ = end;
      err_ = err;
      toldToEnd_ = toldToEnd;
    }
    turn_.NotifyAll();
    watch_.NotifyAll();
    if (readerEnded(end)) {
      if (!toldToEnd && err != ErrEndOfStream) cancelRequests_(err);
      return;
    }
    if (end == End::kWriterEnded) s_.cancel_(err);
    s_.events_.Close();
  }

  // Once every request read before the reader's end has been answered (or
  // the client is gone): the session's end, with the reader's error.
  void endAfterAnswers() {
    Error err;
    {
      sync::MutexLock lock(mu_);
      err = err_;
    }
    s_.cancel_(err);
    s_.events_.Close();
  }

  // A thread leaves the pool for good, the session having ended; reader:
  // it was the one reading when the reader's end came. After that end the
  // last one out ends the session, its answer written. Until then the
  // reader, free of requests, watches for the client hanging up (the end of
  // what it sends is not the client gone), which ends the requests still
  // running; the last one out closes the stream, which ends the watch. A
  // watch that fails ends them too.
  void leave(bool reader) {
    bool last;
    bool afterReader;
    {
      sync::MutexLock lock(mu_);
      last = --threadCount_ == 0;
      afterReader = readerEnded(end_);
    }
    if (!afterReader || !(last || reader)) return;
    if (!last) (void)s_.connection_->WaitHangUp();
    endAfterAnswers();
  }

  // The reader's end of the session: the answers it held back leave first,
  // so every request read before the end is answered.
  void endReading(End end, Error err, bool toldToEnd) {
    (void)flushAnswers();  // a failure here is the stream's, which ends the session anyway
    finish(end, std::move(err), toldToEnd);
  }

  // ---- the watcher

  // Makes one more idle thread, unless the session has its most.
  void addThread() {
    {
      sync::MutexLock lock(mu_);
      if (threadCount_ >= sessionThreads || end_ != End::kNone) return;
      ++threadCount_;
      ++spare_;
    }
    running_->Add();
    if (!s_.threads_->Post([this, running = running_] {
          leave(watch(true) && read());
          running->Done();
        })) {
      running_->Done();
      sync::MutexLock lock(mu_);
      --threadCount_;
      --spare_;
    }
  }

  // An idle thread: waits to be the watcher, then watches the reader. True
  // when it took the reading over; false once the session has ended.
  // counted: the thread is already among the spare ones (handed to the
  // runner, not yet running).
  bool watch(bool counted) {
    sync::UniqueLock lock(mu_);
    if (!counted) ++spare_;
    turn_.Wait(lock, [&]() REQUIRES(mu_) { return !watcher_ || end_ != End::kNone; });
    --spare_;
    if (end_ != End::kNone) return false;
    watcher_ = true;
    std::uint64_t seen = begun_;
    // The next look: when the request being served would have run for two
    // periods, or two periods from now while none is; a request begun in
    // between has run for one at least by then, unless it began after the
    // look was set, and then the look after finds it.
    auto nextLook = [&] { return (serving_ ? servingSince_ : std::chrono::steady_clock::now()) + kWatchSleep; };
    auto look = nextLook();
    for (;;) {
      (void)watch_.WaitUntil(lock, look, [&] { return end_ != End::kNone; });
      if (end_ != End::kNone) return false;
      if (serving_ && std::chrono::steady_clock::now() - servingSince_ >= kSlowRequest) {
        break;  // a request that ran for a whole period: slow
      }
      if (!serving_ && begun_ == seen) {
        watcherParked_ = true;
        watch_.Wait(lock, [&]() REQUIRES(mu_) { return !watcherParked_ || end_ != End::kNone; });
        if (end_ != End::kNone) return false;
      }
      seen = begun_;
      look = nextLook();
    }
    serving_ = false;
    watcher_ = false;
    // The slow request may now wait for its deadline: its timer is armed.
    const DeadlineArm slow = std::exchange(arm_, DeadlineArm());
    const bool spareLeft = spare_ > 0;
    lock.Unlock();
    slow.Arm();
    if (spareLeft) {
      turn_.NotifyOne();
    } else {
      addThread();
    }
    if (Error err = flushAnswers()) s_.endSession(err);
    return true;
  }

  // ---- the reader

  // The reader's loop, until the session ends; true when this thread was the
  // reader at the end.
  bool read() {
    // This thread's request and answer, one of each for every request it
    // reads and serves itself, so that their buffers are made once: the
    // request is decoded into the one, its answer encoded into the other.
    Envelope request;
    Bytes answer;
    LateDeadlineSlot contexts(requestsCtx_, s_.clock_);
    for (;;) {
      // However the request ends (answered at its deadline while waiting
      // for a slot, dropped at the session's end), its payload goes wiped.
      ScopeExit wipeRequest([&] { crypto::Wipe(request.Payload); });
      Error readErr;
      if (auto frame = frames_.Next()) {
        if (Error err = UnmarshalEnvelope(*frame, request)) readErr = Errorf("decode IPC envelope: %w", err);
        // The request holds its own copy from here: the frame's bytes go.
        frames_.Forget();
      } else {
        readErr = frame.error();
      }
      if (readErr) {
        const bool toldToEnd = static_cast<bool>(ctx_.Err());
        endReading(End::kRead, endOfRead(ctx_, readErr), toldToEnd);
        return true;
      }
      if (request.Kind != KindRequest) {
        endReading(End::kMalformed, ErrMalformedEnvelope, false);
        return true;
      }
      switch (dispatch(request, answer, contexts)) {
        case Next::kRead:
          break;
        case Next::kReaderEnded:
          return true;
        case Next::kSessionEnded:
          return false;
      }
    }
  }

  // ---- the dispatch of one request

  // The request the reader read: served on this thread once it has a slot.
  // kSessionEnded when the request turned out slow, the reading was taken
  // over meanwhile and the session ended before this thread was wanted
  // again.
  Next dispatch(Envelope& request, Bytes& answer, LateDeadlineSlot& contexts) {
    switch (takeSlot(request, answer)) {
      case Slot::kTaken:
        break;
      case Slot::kAnswered:
        return Next::kRead;
      case Slot::kSessionEnds:
        return Next::kReaderEnded;
    }
    const bool stillReading = serve(request, answer, contexts);
    (void)s_.concurrentRequests_.TryRecv();
    if (!stillReading && !watch(false)) return Next::kSessionEnded;
    return Next::kRead;
  }

  // One of the session's 16 slots for request. A request that waits for one
  // longer than its deadline is answered then (kAnswered); the session's or
  // the writer's end meanwhile ends the reading (kSessionEnds).
  Slot takeSlot(Envelope& request, Bytes& answer) {
    End next = End::kNone;
    Error writerErr;
    // A free slot while the session goes on is taken without a select.
    const bool slotTaken = !writerEnded_->load(std::memory_order_acquire) && !ctx_.Err() &&
                           s_.concurrentRequests_.TrySend(std::monostate{}) == chan::ChanStatus::kOk;
    bool expired = false;
    if (!slotTaken) {
      // Waiting for a slot may take as long as a slow request: what was
      // answered leaves first.
      if (Error err = flushAnswers()) s_.endSession(err);
      // The client gave the request a deadline: it is answered at that
      // deadline, as a request whose handler is still running would be,
      // not whenever a slot comes free.
      auto [waitCtx, cancelWait] = WithDeadline(ctx_, deadlineTime(request.DeadlineUnixMilliseconds), s_.clock_);
      ScopeExit releaseWait([cancel = cancelWait] { cancel(); });
      chan::Select(chan::SendCase(s_.concurrentRequests_, std::monostate{}),
                   DoneCase(ctx_, [&] { next = End::kCanceled; }),
                   chan::RecvCase(eventDone_,
                                  [&](std::optional<Error> err) {
                                    next = End::kWriterEnded;
                                    writerErr = err.value_or(Error());
                                  }),
                   DoneCase(waitCtx, [&] {
                     if (ctx_.Err()) {
                       next = End::kCanceled;
                     } else {
                       expired = true;
                     }
                   }));
    }
    if (next != End::kNone) {
      endReading(next, next == End::kCanceled ? Cause(ctx_) : writerErr, false);
      return Slot::kSessionEnds;
    }
    if (expired) {
      Error err = s_.errorFrame(request, ErrorTimeout, "DEADLINE_EXCEEDED", "error.deadline_exceeded", answer);
      crypto::Wipe(request.Payload);  // before its answer leaves, as an answered one's
      if (!err) err = s_.writeBytes(answer);
      crypto::Wipe(answer);
      if (err) s_.endSession(err);
      return Slot::kAnswered;
    }
    return Slot::kTaken;
  }

  // The request's deadline timer is armed only if the request turns out
  // slow: by the watcher when it takes the reading over, or here when it did
  // so before the request's context was made.
  class servingWatch final : public DeadlineWatch {
   public:
    servingWatch(ServingThreads& owner, std::uint64_t mine) : owner_(owner), mine_(mine) {}
    void Watch(const DeadlineArm& arm) override {
      bool slow;
      {
        sync::MutexLock lock(owner_.mu_);
        slow = !owner_.serving_ || owner_.begun_ != mine_;
        if (!slow) owner_.arm_ = arm;
      }
      if (slow) arm.Arm();
    }

   private:
    ServingThreads& owner_;
    const std::uint64_t mine_;
  };

  // Serves request on this thread, holding a slot, and writes its answer:
  // held back with the others read together while this thread is still the
  // reader, at once when the reading was taken over meanwhile. True while it
  // is still the reader.
  bool serve(Envelope& request, Bytes& answer, LateDeadlineSlot& contexts) {
    std::uint64_t mine;
    bool wakeWatcher;
    {
      sync::MutexLock lock(mu_);
      serving_ = true;
      servingSince_ = std::chrono::steady_clock::now();
      mine = ++begun_;
      wakeWatcher = std::exchange(watcherParked_, false);
    }
    if (wakeWatcher) watch_.NotifyOne();
    servingWatch deadlineWatch(*this, mine);
    Error err = s_.respond(requestsCtx_, request, answer, &deadlineWatch, &contexts);
    // Its answer is made: the request's payload (a grant, say) goes before
    // the answer leaves, so a client that has its answer finds it gone.
    crypto::Wipe(request.Payload);
    bool stillReading;
    {
      sync::MutexLock lock(mu_);
      stillReading = serving_ && begun_ == mine;
      if (stillReading) {
        serving_ = false;
        arm_ = DeadlineArm();
      }
    }
    if (!err && stillReading) {
      // The answers of requests read together leave together, once no
      // further request is waiting in the buffer.
      err = AppendFrame(answers_, answer);
      if (!err && (!frames_.FrameBuffered() || answers_.size() >= kAnswerBatchBytes)) {
        err = flushAnswers();
      }
    } else if (!err) {
      err = s_.writeBytes(answer);
    }
    crypto::Wipe(answer);
    // A large answer's room is not kept for the small ones after it.
    if (answer.capacity() > kAnswerBatchBytes) Bytes().swap(answer);
    if (err) s_.endSession(err);
    return stillReading;
  }

  // The answers held back, in one write.
  Error flushAnswers() {
    if (answers_.empty()) return {};
    Error err;
    {
      sync::MutexLock lock(s_.writes_);
      err = writeAll(*s_.connection_, answers_);
    }
    crypto::Wipe(answers_);
    if (answers_.capacity() > 4 * kAnswerBatchBytes) Bytes().swap(answers_);
    return err ? Wrap(err, "write IPC frames: %w") : err;
  }

  Session& s_;
  const Context& ctx_;
  // Every task of this session on the runner, counted until its last step.
  const std::shared_ptr<sync::WaitGroup> running_ = std::make_shared<sync::WaitGroup>();
  // The writer's end, and a flag set once eventDone_ holds it, so that the
  // reader sees it without a select.
  chan::Channel<Error> eventDone_{1};
  const std::shared_ptr<std::atomic<bool>> writerEnded_ = std::make_shared<std::atomic<bool>>(false);
  // The reader's own: the frames read ahead and the answers held back for
  // one write. Whoever takes the reading over takes these with it.
  FrameReader frames_;
  Bytes answers_;
  // The requests' own: the session's, unless the reader ended on a fault of
  // the client's, which ends the requests while their answers can still
  // leave.
  Context requestsCtx_;
  CancelCauseFunc cancelRequests_;

  sync::Mutex mu_;
  sync::CondVar watch_;  // the watcher: a request begun after a quiet spell, or the end
  sync::CondVar turn_;   // idle threads: the watcher's place is free, or the end
  bool watcher_ GUARDED_BY(mu_) = false;           // an idle thread watches the reader
  bool watcherParked_ GUARDED_BY(mu_) = false;     // ...and waits for the reader's next request
  bool serving_ = false;           // the reader runs a request itself
  std::chrono::steady_clock::time_point servingSince_;  // ...begun then
  std::uint64_t begun_ GUARDED_BY(mu_) = 0;        // requests the reader began itself
  DeadlineArm arm_ GUARDED_BY(mu_);                // the timer of the deadline of the request it runs
  std::size_t spare_ GUARDED_BY(mu_) = 0;          // idle threads not watching, or handed to the runner
  std::size_t threadCount_ GUARDED_BY(mu_) = 1;    // Serve's own among them
  End end_ = End::kNone;
  Error err_;
  bool toldToEnd_ = false;
};

Error Session::serveRequests(const Context& ctx) {
  ServingThreads threads(*this, ctx);
  return threads.Run();
}

Error Session::handleRequest(const Context& ctx, Envelope& request) {
  Bytes answer;
  QB_CHECK(respond(ctx, request, answer));
  Error err = writeBytes(answer);
  crypto::Wipe(answer);
  return err;
}

Error Session::respond(const Context& ctx, Envelope& request, Bytes& answer, DeadlineWatch* watch,
                       LateDeadlineSlot* contexts) {
  const Operation op = request.Operation;
  if (!KnownOperation(op)) {
    return errorFrame(request, ErrorIncompatible, "UNSUPPORTED_OPERATION",
                      "error.unsupported_operation", answer);
  }
  const OperationProtocol& protocol = *ProtocolOf(op);
  if (protocol.Workshop && (!workshopEnabled_.load() || request.ProtocolMinor < protocol.MinimumMinor)) {
    return errorFrame(request, ErrorIncompatible, "CAPABILITY_UNAVAILABLE",
                      "error.unsupported_operation", answer);
  }
  auto deadlineExceeded = [&] {
    return errorFrame(request, ErrorTimeout, "DEADLINE_EXCEEDED", "error.deadline_exceeded", answer);
  };
  const Time now = clock_.Now();
  if (request.DeadlineUnixMilliseconds <= UnixMilli(now)) return deadlineExceeded();

  const Time deadline = deadlineTime(request.DeadlineUnixMilliseconds);
  // A request answered at once leaves its context to the next one the
  // reader serves (contexts): no context made and unlinked a request.
  const bool armLater = watch != nullptr && deadline - now > kArmDeadlineAtOnce;
  LateDeadlineSlot* const slot = armLater ? contexts : nullptr;
  LateDeadline late = slot != nullptr ? slot->Take(deadline)
                      : armLater      ? WithDeadlineArmedLater(ctx, deadline, clock_)
                                      : [&] {
                                          auto [timed, cancel] = WithDeadline(ctx, deadline, clock_);
                                          return LateDeadline{std::move(timed), std::move(cancel), DeadlineArm()};
                                        }();
  if (armLater) watch->Watch(late.arm);
  const Context& requestCtx = late.ctx;
  ScopeExit releaseRequest([&] {
    if (slot != nullptr) {
      slot->Give(std::move(late));
    } else {
      late.cancel();
    }
  });

  const bool mutation = protocol.Mutation;
  bool owner = false;
  bool completed = false;
  if (mutation) {
    auto begun = idempotency_->Begin(requestCtx, callerSID_, op, request.ClientOperationID);
    if (!begun) {
      if (begun.error() == ErrIdempotencyCapacity) {
        return errorFrame(request, ErrorUnavailable, "IDEMPOTENCY_CAPACITY",
                          "error.temporarily_unavailable", answer);
      }
      if (Is(begun.error(), ErrDeadlineExceeded)) return deadlineExceeded();
      return begun.error();
    }
    if (begun->Response) {
      Envelope replay = std::move(*begun->Response);
      replay.RequestID = request.RequestID;
      replay.CorrelationID = request.CorrelationID;
      Error err = MarshalEnvelope(replay, answer);
      crypto::Wipe(replay.Payload);
      return err;
    }
    owner = begun->Owner;
  }
  ScopeExit abortKey([&] {
    if (owner && !completed) {
      idempotency_->Abort(callerSID_, op, request.ClientOperationID);
    }
  });

  if (requestCtx.Err()) return deadlineExceeded();

  Envelope response = handler_->Handle(requestCtx, callerSID_, request);
  // The answer leaves as the frame encoded below; its payload goes wiped.
  ScopeExit wipeResponse([&] { crypto::Wipe(response.Payload); });
  response.ProtocolMajor = ProtocolMajor;
  response.ProtocolMinor = ProtocolMinor;
  response.Kind = KindResponse;
  response.Operation = op;
  response.DeadlineUnixMilliseconds = 0;
  response.EventSequence = 0;
  // The response carries the request's two IDs: they are lent to it rather
  // than copied (two allocations a request), so that the reader's request
  // keeps their room for the next one. Whatever needs the request's IDs
  // again comes after they are given back.
  bool lent = false;
  auto lendIDs = [&] {
    std::swap(response.RequestID, request.RequestID);
    std::swap(response.CorrelationID, request.CorrelationID);
    lent = !lent;
  };
  lendIDs();
  ScopeExit giveIDsBack([&] {
    if (lent) lendIDs();
  });

  // The check is the write's own: the envelope rules and the frame limit.
  Error invalid = MarshalEnvelope(response, answer);
  if (!invalid && answer.size() > MaximumFrameBytes) {
    crypto::Wipe(answer);
    invalid = ErrInvalidFrameLength;
  }
  if (invalid) {
    lendIDs();
    logInvalidResponse(request, invalid);
    return errorFrame(request, ErrorInternal, "RESPONSE_INVALID", "error.internal", answer);
  }

  if (op == OperationHello) workshopHandshake(request, response);
  if (mutation && owner) {
    idempotency_->Complete(callerSID_, op, request.ClientOperationID, response);
    completed = true;
  }
  return {};
}

void Session::workshopHandshake(const Envelope& request, const Envelope& response) {
  bool enabled = false;
  if (response.Status == StatusOK) {
    auto hello = UnmarshalHelloRequest(request.Payload);
    auto answer = UnmarshalHelloResponse(response.Payload);
    enabled = hello && answer &&
              !RequireWorkshopAcquisition(request.ProtocolMinor, hello->Capabilities) &&
              !RequireWorkshopAcquisition(answer->ProtocolMinor, answer->Capabilities);
  }
  workshopEnabled_.store(enabled);
}

void Session::logInvalidResponse(const Envelope& request, const Error& err) {
  logger_.Warn("desktop IPC response failed validation",
               {{"code", "IPC_RESPONSE_INVALID"},
                {"operation", request.Operation},
                {"correlation_id", encoding::HexEncode(request.CorrelationID)},
                {"error", err}});
}

Error Session::writeEvents(const Context& ctx) {
  while (true) {
    auto event = events_.Pop();
    if (!event) {
      if (event.error() == ErrEventQueueClosed && ctx.Err()) return Cause(ctx);
      return event.error();
    }
    Envelope e;
    e.ProtocolMajor = ProtocolMajor;
    e.ProtocolMinor = ProtocolMinor;
    e.Kind = KindEvent;
    e.Operation = OperationServiceEvent;
    e.PayloadField = EventPayloadField;
    e.CorrelationID = std::move(event->CorrelationID);
    e.EventSequence = event->Sequence;
    e.Payload = std::move(event->Payload);
    QB_CHECK(writeEnvelope(e));
  }
}

Result<Envelope> Session::readEnvelope() {
  Bytes frame = QB_TRY(ReadFrame(*connection_));
  auto envelope = UnmarshalEnvelope(frame);
  crypto::Wipe(frame);
  if (!envelope) return Fail(Errorf("decode IPC envelope: %w", envelope.error()));
  return envelope;
}

Error Session::writeEnvelope(const Envelope& envelope) {
  Bytes encoded = QB_TRY(MarshalEnvelope(envelope));
  Error err = writeBytes(encoded);
  crypto::Wipe(encoded);
  return err;
}

Error Session::writeBytes(ByteView encoded) {
  sync::MutexLock lock(writes_);
  return WriteFrame(*connection_, encoded);
}

Error Session::writeError(const Envelope& request, ErrorCategory category, std::string code,
                          std::string messageKey) {
  Bytes frame;
  QB_CHECK(errorFrame(request, category, std::move(code), std::move(messageKey), frame));
  return writeBytes(frame);
}

Error Session::errorFrame(const Envelope& request, ErrorCategory category, std::string code,
                          std::string messageKey, Bytes& out) {
  Envelope e;
  e.ProtocolMajor = ProtocolMajor;
  e.ProtocolMinor = ProtocolMinor;
  e.Kind = KindResponse;
  e.Status = StatusError;
  e.Operation = request.Operation;
  e.RequestID = request.RequestID;
  e.CorrelationID = request.CorrelationID;
  e.Error = IPCError{.Category = category,
                     .Code = std::move(code),
                     .MessageKey = std::move(messageKey)};
  return MarshalEnvelope(e, out);
}

}  // namespace qb::desktop::ipc
