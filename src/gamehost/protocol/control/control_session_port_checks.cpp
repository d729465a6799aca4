// The session's side of the public port preflight and the tunnel port
// check: starting and stopping their workers, the per-request handling on
// the worker threads, and the loop's hand-over of requests and sending of
// answers.
#include <algorithm>
#include <optional>
#include <utility>

#include "base/crypto/secret.h"
#include "gamehost/protocol/control/control_session.h"

namespace qb::gamehost {

namespace {

using namespace std::chrono_literals;

// Capacity of the request queue and of the result queue alike. While one request is being handled
// two more can wait; the next is refused, and that ends the session.
constexpr std::size_t kPortCheckQueue = 2;
constexpr Duration kPortCheckSkew = 300s;
// The time End and the clean-up Close get, whether or not the connection is
// still there.
constexpr Duration kPortCheckCleanup = 3s;

bool granted(const std::vector<std::string>& capabilities, std::string_view token) {
  return std::find(capabilities.begin(), capabilities.end(), token) != capabilities.end();
}

// A request's key lives only as long as the request is being handled.
class wipeOnExit {
 public:
  // Holds only a reference, so the guard must be declared after the bytes it wipes; it is then
  // destroyed before them, on every return path.
  explicit wipeOnExit(encoding::Bytes& bytes) : bytes_(bytes) {}
  wipeOnExit(const wipeOnExit&) = delete;
  wipeOnExit& operator=(const wipeOnExit&) = delete;
  ~wipeOnExit() { crypto::Wipe(bytes_); }

 private:
  encoding::Bytes& bytes_;
};

// Malformed requests and requests outside the time window get this same result. It carries no
// frame: sendPortCheckResult returns its err instead of sending.
publicPreflightResult refused() { return publicPreflightResult{.err = ErrInvalidControlFrame}; }

// A payload that could not be encoded becomes the result's err, so a kind is set only together
// with a payload to send.
publicPreflightResult answer(ControlFrameKind kind, Result<ControlBytes> payload) {
  if (!payload) return publicPreflightResult{.err = payload.error()};
  return publicPreflightResult{.kind = kind, .payload = std::move(*payload)};
}

}  // namespace

// The sender's two times are compared with each other to get the length of the check, so a clock
// difference does not distort it. Only sent_at is held against the local clock: 300 s early or
// late passes, 301 s does not. A deadline equal to sent_at leaves zero and is refused.
bool portCheckWindow(Time deadline, Time sent_at, Time now) {
  const Duration remaining = deadline - sent_at;
  const Duration skew = sent_at - now;
  return remaining > Duration::zero() && remaining <= portpreflight::QueryTimeout && skew >= -kPortCheckSkew &&
         skew <= kPortCheckSkew;
}

portCheckWorker& portCheckWorker::operator=(portCheckWorker&& other) noexcept {
  // Assigning a worker to itself would otherwise stop its own thread.
  if (this != &other) {
    // The old thread has to be joined before thread_ is replaced, because assigning over a
    // joinable std::thread terminates the program.
    Stop();
    requests = std::move(other.requests);
    results = std::move(other.results);
    cancel_ = std::move(other.cancel_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

// Cancelling comes first because the thread may be blocked waiting for a request or for room in
// the results; joining alone could then wait forever. The join also covers the worker's clean-up.
// A repeated call finds nothing left to join.
void portCheckWorker::Stop() {
  cancel_();
  if (thread_.joinable()) thread_.join();
}

// Runs handle for one request at a time on a new thread, then close once when the loop ends. The
// thread has its own handles on the channels and the context, so the returned worker can be moved
// while it runs. Whatever the two callbacks point to must stay alive until Stop() has joined.
portCheckWorker ControlSession::startPortCheckWorker(
    const Context& session_ctx, std::function<publicPreflightResult(const Context&, ControlEnvelope&)> handle,
    std::function<void(const Context&)> close) {
  portCheckWorker worker;
  auto [worker_ctx, cancel] = WithCancel(session_ctx);
  // The context ends with the session or through this cancel, whichever comes first.
  worker.cancel_ = cancel;
  worker.requests = chan::Channel<ControlEnvelope>(kPortCheckQueue);
  worker.results = chan::Channel<publicPreflightResult>(kPortCheckQueue);
  worker.thread_ = std::thread([requests = worker.requests, results = worker.results, worker_ctx,
                                handle = std::move(handle), close = std::move(close), clock = clock_] {
    for (;;) {
      std::optional<ControlEnvelope> request;
      chan::Select(chan::RecvCase(requests, [&](std::optional<ControlEnvelope> r) { request = std::move(r); }),
                   DoneCase(worker_ctx));
      // Still empty when the context ended first or the channel was closed.
      if (!request) break;
      // When a request and the cancellation are both ready, the select may pick the request. It is
      // then wiped and dropped rather than started.
      if (worker_ctx.Err()) {
        crypto::Wipe(request->Payload);
        break;
      }
      publicPreflightResult result = handle(worker_ctx, *request);
      crypto::Wipe(request->Payload);
      // Stays false when the context ends before the result finds room, so a loop that no longer
      // reads results cannot hold the thread here.
      bool handed = false;
      chan::Select(chan::SendCase(results, std::move(result), [&](bool sent) { handed = sent; }),
                   DoneCase(worker_ctx));
      if (!handed) break;
    }
    // The clean-up runs after the connection is gone, so it gets its own
    // few seconds; a check that does not close in time is abandoned.
    auto [cleanup_ctx, cleanup_cancel] = WithTimeout(WithoutCancel(worker_ctx), kPortCheckCleanup, *clock);
    close(cleanup_ctx);
    cleanup_cancel();
    // Requests still queued were never handled; they may carry a key.
    while (auto left = requests.TryRecv()) crypto::Wipe(left->Payload);
  });
  return worker;
}

// Returns a worker that is not running unless a manager is configured, the protocol minor is high
// enough and the capability was granted. handOverPortCheck then refuses the frames of this check
// as invalid.
portCheckWorker ControlSession::startPublicPreflight(const Context& session_ctx,
                                                     const std::vector<std::string>& capabilities,
                                                     Duration offset) {
  // Both callbacks keep this raw pointer, so the manager has to outlive the worker, including the
  // Close call at its end.
  PortPreflightManager* manager = config_.PublicPortPreflight;
  if (manager == nullptr || protocol_minor_ < portpreflight::ProtocolMinor ||
      !granted(capabilities, PublicPortPreflightCapability)) {
    return {};
  }
  return startPortCheckWorker(
      session_ctx,
      [this, manager, offset](const Context& ctx, ControlEnvelope& request) {
        return handlePublicPreflight(ctx, *manager, offset, request);
      },
      [manager](const Context& ctx) { manager->Close(ctx); });
}

// Follows the same pattern with its own minor and capability. The worker is separate, so a slow
// check of one kind does not take queue places from the other.
portCheckWorker ControlSession::startTunnelPortCheck(const Context& session_ctx,
                                                     const std::vector<std::string>& capabilities,
                                                     Duration offset) {
  TunnelPortCheckHandler* handler = config_.TunnelPortCheck;
  if (handler == nullptr || protocol_minor_ < portpreflight::TunnelProtocolMinor ||
      !granted(capabilities, TunnelPortCheckCapability)) {
    return {};
  }
  return startPortCheckWorker(
      session_ctx,
      [this, handler, offset](const Context& ctx, ControlEnvelope& request) {
        return handleTunnelPortCheck(ctx, *handler, offset, request);
      },
      [handler](const Context& ctx) { handler->Close(ctx); });
}

// Anything that is not a Begin is decoded as an End, so the caller must pass only these two kinds.
publicPreflightResult ControlSession::handlePublicPreflight(const Context& ctx, PortPreflightManager& manager,
                                                            Duration offset, ControlEnvelope& request) {
  if (request.Kind == ControlFramePublicPortPreflightBegin) {
    auto begin = portpreflight::UnmarshalBegin(request.Payload);
    // Wiped before the result is looked at, so a request that fails to decode is cleared too. The
    // decoded key is a second copy, which the guard below takes care of.
    crypto::Wipe(request.Payload);
    if (!begin) return refused();
    wipeOnExit key(begin->Key);
    // Has to come before the offset is added, while Deadline and SentAt are still on the same
    // clock. With 10 s left and an offset of 5 s, the later order would measure 15 s.
    if (!portCheckWindow(begin->Deadline, request.SentAt, clock_->Now())) return refused();
    begin->Deadline += offset;  // into the node's own time
    return answer(ControlFramePublicPortPreflightReady, portpreflight::MarshalReady(manager.Begin(ctx, *begin)));
  }
  auto end = portpreflight::UnmarshalEnd(request.Payload);
  crypto::Wipe(request.Payload);
  if (!end) return refused();
  // Ending a check has to go on while the session is being stopped, so the call is cut off from
  // the worker's cancellation and limited by its own timeout.
  auto [end_ctx, cancel] = WithTimeout(WithoutCancel(ctx), kPortCheckCleanup, *clock_);
  portpreflight::Closed closed = manager.End(end_ctx, *end);
  cancel();
  return answer(ControlFramePublicPortPreflightClosed, portpreflight::MarshalClosed(closed));
}

// Takes the same steps as handlePublicPreflight with the tunnel's messages and handler, so a
// change to the order of wiping, window check and offset belongs in both.
publicPreflightResult ControlSession::handleTunnelPortCheck(const Context& ctx, TunnelPortCheckHandler& handler,
                                                            Duration offset, ControlEnvelope& request) {
  if (request.Kind == ControlFrameTunnelPortCheckBegin) {
    auto begin = portpreflight::UnmarshalTunnelBegin(request.Payload);
    crypto::Wipe(request.Payload);
    if (!begin) return refused();
    wipeOnExit key(begin->Key);
    if (!portCheckWindow(begin->Deadline, request.SentAt, clock_->Now())) return refused();
    begin->Deadline += offset;
    return answer(ControlFrameTunnelPortCheckReady, portpreflight::MarshalTunnelReady(handler.Begin(ctx, *begin)));
  }
  auto end = portpreflight::UnmarshalTunnelEnd(request.Payload);
  crypto::Wipe(request.Payload);
  if (!end) return refused();
  auto [end_ctx, cancel] = WithTimeout(WithoutCancel(ctx), kPortCheckCleanup, *clock_);
  portpreflight::TunnelClosed closed = handler.End(end_ctx, *end);
  cancel();
  return answer(ControlFrameTunnelPortCheckClosed, portpreflight::MarshalTunnelClosed(closed));
}

Error ControlSession::handOverPortCheck(const Context& session_ctx, portCheckWorker& worker,
                                        ControlEnvelope frame) {
  // The loop never waits for a check: a refused hand-over ends the session,
  // and the request (which may carry a key) is wiped.
  Error refusal;
  if (!worker.running()) {
    refusal = ErrInvalidControlFrame;
  } else if (session_ctx.Err()) {
    // A session that is already ending keeps its own cause, so the port check is not reported as
    // the reason.
    refusal = Cause(session_ctx);
  } else if (worker.requests.TrySend(std::move(frame)) != chan::ChanStatus::kOk) {
    // TrySend gives up at once when the queue is full, and the session ends as fenced instead of
    // blocking its loop.
    refusal = ErrControlFenced;
  } else {
    return {};
  }
  crypto::Wipe(frame.Payload);
  return refusal;
}

// An empty optional means that no result came from the worker, which ends the session as fenced. A
// result with err is returned the same way, and nothing is sent for it.
Error ControlSession::sendPortCheckResult(const Context& ctx, std::optional<publicPreflightResult> result) {
  if (!result) return ErrControlFenced;
  if (result->err) return result->err;
  return sendFrame(ctx, OutboundControlFrame{.Kind = result->kind, .Payload = std::move(result->payload)});
}

}  // namespace qb::gamehost
