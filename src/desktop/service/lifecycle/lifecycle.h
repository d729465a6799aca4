// The lifecycle loop: starts the service's long-running roles, follows the
// user at the console so that only that user's desktop application may use
// the service, watches the roles' error channels, and on stop drains every
// role within one budget.
//
//   auto life = NewLifecycleWithIPCAndRuntime(identity, network, ipc, nullptr,
//                                             ForegroundRefreshDelay, IdentityRetryDelay, clock, logger);
//   Error err = life->Run(ctx, controls);   // returns after the drain
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/chan/chan.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "platform/console_session.h"

namespace qb::desktop::service {

// What the control handler tells the lifecycle loop. Kept as a number: a kind
// the loop does not know ends the service with an error naming it.
enum ControlKind : uint8_t {
  ControlStop = 1,
  ControlShutdown = 2,
  ControlSessionRefresh = 3,
  ControlSessionLocked = 4,
};

struct Control {
  ControlKind Kind = ControlStop;
};

// Delay of the foreground refresh after a session change: several changes in
// a row (logon, then unlock) cost one refresh.
inline constexpr Duration ForegroundRefreshDelay = std::chrono::seconds(4);
// Delay of the retry after a failed refresh.
inline constexpr Duration IdentityRetryDelay = std::chrono::seconds(30);
// The one budget every role's drain shares at stop.
inline constexpr Duration ShutdownTimeout = std::chrono::seconds(15);

// Who is at the console. An empty SID without error means nobody.
class ForegroundIdentity {
 public:
  virtual ~ForegroundIdentity() = default;
  virtual Result<std::string> CurrentSID() = 0;
};

// The network role (the state actor).
class NetworkState {
 public:
  virtual ~NetworkState() = default;
  virtual Error Drain(const Context& ctx) = 0;
  virtual Error SetForegroundSID(const Context& ctx, const std::string& sid) = 0;
  virtual Error Start(const Context& ctx) = 0;
  // Failures while running that stop the service; a role that cannot fail
  // so answers the nil channel, which is never ready. Part of the role, so
  // that a wrapper cannot drop it unseen.
  virtual chan::Channel<Error> Errors() = 0;
};

// The local IPC endpoint.
class LocalIPC {
 public:
  virtual ~LocalIPC() = default;
  virtual Error Drain(const Context& ctx) = 0;
  virtual chan::Channel<Error> Errors() = 0;
  virtual Error SetForegroundSID(const Context& ctx, const std::string& sid) = 0;
};

// The optional background role (the local game host runtime).
class BackgroundRuntime {
 public:
  virtual ~BackgroundRuntime() = default;
  virtual Error Drain(const Context& ctx) = 0;
  virtual chan::Channel<Error> Errors() = 0;
  virtual Error Start(const Context& ctx) = 0;
};

// The user of the active console session, as a SID text. On this platform
// the console is logind's active session of seat0 (platform/console_session.h).
class ConsoleForegroundIdentity final : public ForegroundIdentity {
 public:
  // The machine's console sessions.
  ConsoleForegroundIdentity();
  // Another source of sessions (tests).
  explicit ConsoleForegroundIdentity(std::unique_ptr<platform::ConsoleSessions> sessions);
  Result<std::string> CurrentSID() override;

 private:
  std::unique_ptr<platform::ConsoleSessions> sessions_;
};

// The loop runs once per process, on one thread; the roles are called from
// that thread only.
class Lifecycle {
 public:
  Lifecycle(std::shared_ptr<ForegroundIdentity> identity, std::shared_ptr<NetworkState> network,
            std::shared_ptr<LocalIPC> localIPC, std::shared_ptr<BackgroundRuntime> background,
            Duration refreshDelay, Duration identityRetryDelay, const Clock& clock, log::Logger logger);

  // run without start reporting.
  Error Run(const Context& ctx, chan::Channel<Control> controls);

  // The loop. `initialized`, unless nil, receives exactly one value: the
  // start result. Returns after draining every role: the run error joined
  // with the drain errors.
  Error run(const Context& ctx, chan::Channel<Control> controls, chan::Channel<Error> initialized);

 private:
  Error refreshForeground(const Context& ctx);
  // Says who is served once the foreground is known, each time the outcome
  // changes: nobody at the console, root (never served), or the user.
  void logForeground(const std::string& sid, bool system);
  void logForegroundFailure(const char* trigger, const Error& err) const;
  Error drain(Error runErr);

  std::shared_ptr<ForegroundIdentity> identity_;
  std::shared_ptr<NetworkState> network_;
  std::shared_ptr<LocalIPC> localIPC_;
  std::shared_ptr<BackgroundRuntime> background_;
  Duration refreshDelay_;
  Duration identityRetryDelay_;
  const Clock& clock_;
  const log::Logger logger_;
  std::optional<std::string> loggedForeground_;  // the outcome last logged
};

// identity and network are required; localIPC and background may be null.
// The loop logs to logger; the discarding one writes no record.
std::shared_ptr<Lifecycle> NewLifecycleWithIPCAndRuntime(
    std::shared_ptr<ForegroundIdentity> identity, std::shared_ptr<NetworkState> network,
    std::shared_ptr<LocalIPC> localIPC, std::shared_ptr<BackgroundRuntime> background,
    Duration refreshDelay, Duration identityRetryDelay, const Clock& clock, log::Logger logger);

}  // namespace qb::desktop::service
