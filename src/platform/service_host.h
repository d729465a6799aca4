// The service host: runs the service's control handler with status reports
// going out to the service manager and control requests coming in.
//
// Two hosts exist on Linux. Under systemd (NOTIFY_SOCKET or INVOCATION_ID set)
// start-pending reports become "EXTEND_TIMEOUT_USEC=" with the wait hint and a
// "STATUS=starting: <phase>" line, running becomes "READY=1", stop-pending
// "STOPPING=1", and a failed run ends with "STATUS=failed: <reason>"; SIGTERM
// is a stop request, or a shutdown request while the system itself is going
// down, and SIGHUP a parameter-change request (a daemon's reload: the
// service reopens its log, as logrotate's postrotate asks). The console host
// (QUILLBROOK_SERVICE_HOST=console) runs the same path in the foreground for
// development: Ctrl-C, SIGTERM and SIGHUP (its terminal closed) are stop
// requests. In both, SIGQUIT is taken as SIGTERM, SIGUSR1 as a reload, and
// SIGUSR2 and SIGPIPE are ignored. No signal of these ends the process
// without the handler's stop.
// In both, logind's session changes arrive as session-change requests.
//
//   class Handler : public platform::ServiceHandler { ... Execute(...) ... };
//   Result<platform::ServiceExit> exit = platform::RunService("QuillBrookService", handler);
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/chan/chan.h"
#include "base/error/error.h"

namespace qb::platform {

enum class ServiceState : uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
};

// Bits of ServiceStatus::accepts: the requests the handler takes now.
inline constexpr uint32_t AcceptStop = 0x1;
inline constexpr uint32_t AcceptShutdown = 0x4;
inline constexpr uint32_t AcceptParamChange = 0x8;
inline constexpr uint32_t AcceptSessionChange = 0x80;
inline constexpr uint32_t AcceptPreShutdown = 0x100;

struct ServiceStatus {
  ServiceState state = ServiceState::Stopped;
  uint32_t accepts = 0;
  uint32_t checkpoint = 0;
  uint32_t wait_hint_ms = 0;
  // What the service is doing, in a few words ("open_service_database" while
  // starting), for the manager's status line; empty when the state says it.
  std::string text;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// Request codes, numbered as the service control manager numbers them so a
// handler's table reads the same on every host.
enum class ServiceCommand : uint32_t {
  Stop = 1,
  Interrogate = 4,
  Shutdown = 5,
  ParamChange = 6,
  SessionChange = 14,
  PreShutdown = 15,
};

// Event types of a SessionChange request. Linux reports logon and logoff of
// the active console session only; logind does not announce lock and unlock
// to its monitor, so those two never arrive here.
inline constexpr uint32_t SessionConsoleConnect = 1;
inline constexpr uint32_t SessionConsoleDisconnect = 2;
inline constexpr uint32_t SessionRemoteConnect = 3;
inline constexpr uint32_t SessionRemoteDisconnect = 4;
inline constexpr uint32_t SessionLogon = 5;
inline constexpr uint32_t SessionLogoff = 6;
inline constexpr uint32_t SessionLock = 7;
inline constexpr uint32_t SessionUnlock = 8;

struct ChangeRequest {
  ServiceCommand cmd = ServiceCommand::Interrogate;
  uint32_t event_type = 0;  // SessionChange only
  std::string session;      // SessionChange only: the session's name
  // The status last reported, which an interrogate sends back.
  ServiceStatus current_status;
};

// What Execute ends with: a service-specific exit code when the flag is set,
// else a system exit code (0 for success).
struct ServiceExit {
  bool service_specific = false;
  uint32_t exit_code = 0;
  // Why a failed run ended: the part of the service that failed and its
  // error ("open_service_database: ..."), for the manager's status line.
  std::string reason;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Runs the whole service. Reads requests until it returns and reports every
  // status change on `changes`; the host reports "stopped" afterwards.
  virtual ServiceExit Execute(std::span<const std::string> args,
                              chan::Channel<ChangeRequest> requests,
                              chan::Channel<ServiceStatus> changes) = 0;
};

// Whether a service manager started this process (systemd, or the console
// host asked for in the environment). An unknown host setting is an error.
Result<bool> IsService();

// Reports a start refused before any service host ran (an argument the
// executable does not take, a service host setting refused): under systemd
// the status line of a failed run, "STATUS=failed: <reason>", as a refusal
// of the bootstrap has it; nothing when no notify socket is named.
void NotifyStartRefused(std::string_view reason);

// Runs handler as the service `name` in the host the environment selects and
// returns what Execute returned. Fails only when the host itself cannot run
// (no host selected, signals or the status channel unusable). Call it from
// the process's main thread before any other thread is started: it blocks
// kHostSignals for the threads that follow, so only the host sees them.
Result<ServiceExit> RunService(std::string_view name, ServiceHandler& handler);

// The signals the host reads; SIGPIPE is ignored besides.
inline constexpr int kHostSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

// The request a signal the host reads becomes: SIGHUP a parameter change
// under systemd and a stop in the console; SIGUSR1 a parameter change;
// SIGTERM and SIGQUIT a shutdown under systemd while shuttingDown() says the
// system is going down, else a stop; SIGINT a stop; any other (SIGUSR2)
// none: it is ignored.
std::optional<ServiceCommand> signalCommand(int signo, bool systemd, const std::function<bool()>& shuttingDown);

// The sd_notify message for a status, as the systemd host sends it. The
// status line is kept to one line of at most a few hundred bytes, so that a
// long joined error cannot break the message into other assignments.
std::string SystemdNotifyMessage(const ServiceStatus& status, const ServiceExit* exit = nullptr);

}  // namespace qb::platform
