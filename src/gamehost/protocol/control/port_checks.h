// The two reachability checks the control server runs through a session:
// the public port preflight (frame kinds 32 to 35) and the tunnel port check
// (kinds 36 to 39). The checks themselves belong to a preflight manager and
// a tunnel check handler given in the session's configuration; the session
// runs one worker thread per check that decodes each request, holds it to
// the accepted time window, calls the manager or handler and hands the
// encoded answer back to the loop, which sends it.
#pragma once

#include <string_view>
#include <thread>

#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/protocol/control/envelope.h"
#include "gamehost/protocol/portpreflight/messages.h"

namespace qb::gamehost {

inline constexpr std::string_view PublicPortPreflightCapability = "PUBLIC_PORT_PREFLIGHT_V1";
inline constexpr std::string_view TunnelPortCheckCapability = "TUNNEL_PORT_CHECK_V1";

// The port preflight manager, as the session drives it: one public check at
// a time. Begin gets the request with its deadline already in node time and
// the worker's context (which ends with the connection); End and Close get a
// context of 3 s. None of them fails: a refusal or a failed teardown is
// reported through the answer's reason code. Must be safe to call from the
// worker thread.
class PortPreflightManager {
 public:
  virtual ~PortPreflightManager() = default;
  virtual portpreflight::Ready Begin(const Context& ctx, const portpreflight::Begin& begin) = 0;
  virtual portpreflight::Closed End(const Context& ctx, const portpreflight::End& end) = 0;
  // Ends any check still open.
  virtual void Close(const Context& ctx) = 0;
};

// Carries out tunnel port checks, with the same contract as the manager.
class TunnelPortCheckHandler {
 public:
  virtual ~TunnelPortCheckHandler() = default;
  virtual portpreflight::TunnelReady Begin(const Context& ctx, const portpreflight::TunnelBegin& begin) = 0;
  virtual void Close(const Context& ctx) = 0;
  virtual portpreflight::TunnelClosed End(const Context& ctx, const portpreflight::TunnelEnd& end) = 0;
};

// What a check worker hands back to the loop: the answer frame's kind and
// payload, or the error that ends the session (a refused request, an answer
// that cannot be encoded).
struct publicPreflightResult {
  ControlFrameKind kind = ControlFrameUnspecified;
  ControlBytes payload;
  Error err;
};

// A Begin is taken only when its deadline lies more than 0 and at most 15 s
// after its frame's send time, and that send time lies within 300 s of the
// node's clock (now).
bool portCheckWindow(Time deadline, Time sent_at, Time now);

// One check worker: the loop hands requests over without waiting (room for
// 2) and takes results (room for 2). A worker that is not running has both
// queues absent. Stop cancels the worker, waits for its clean-up and joins
// its thread; destruction stops it too.
class portCheckWorker {
 public:
  portCheckWorker() = default;
  portCheckWorker(portCheckWorker&&) noexcept = default;
  portCheckWorker& operator=(portCheckWorker&& other) noexcept;
  ~portCheckWorker() { Stop(); }

  bool running() const { return !requests.IsNil(); }
  void Stop();

  chan::Channel<ControlEnvelope> requests = chan::Channel<ControlEnvelope>::Nil();
  chan::Channel<publicPreflightResult> results = chan::Channel<publicPreflightResult>::Nil();

 private:
  friend class ControlSession;
  CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace qb::gamehost
