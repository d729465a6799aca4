#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/sync/mutex.h"
#include "base/chan/signal.h"
#include "platform/service_host.h"
#include "platform/session_monitor.h"
#include "platform/settings.h"

namespace qb::platform {
namespace {

Error errnoError(const char* what) { return Errorf("%s: %s", what, std::strerror(errno)); }

// Whether systemd is taking the whole system down, asked the way
// `systemctl is-system-running` asks: the manager's SystemState is
// "stopping". Root talks to systemd's private socket, which works even once
// the bus daemon is gone late in a shutdown; anyone else uses the system bus.
// Any failure to ask counts as "not shutting down": a plain stop.
bool systemShuttingDown() {
  sd_bus* bus = nullptr;
  if (::geteuid() == 0 && ::access("/run/systemd/private", F_OK) == 0) {
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, "unix:path=/run/systemd/private");
    if (r >= 0) r = sd_bus_start(bus);
    if (r < 0) bus = sd_bus_flush_close_unref(bus);
  }
  if (bus == nullptr && sd_bus_open_system(&bus) < 0) return false;
  (void)sd_bus_set_method_call_timeout(bus, 2'000'000);
  char* state = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  int r = sd_bus_get_property_string(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                     "org.freedesktop.systemd1.Manager", "SystemState", &err,
                                     &state);
  const bool stopping = r >= 0 && state != nullptr && std::strcmp(state, "stopping") == 0;
  std::free(state);
  sd_bus_error_free(&err);
  sd_bus_flush_close_unref(bus);
  return stopping;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// One line for "STATUS=": a line feed would start another assignment of the
// message, and systemd shows the line whole in `systemctl status`. A
// refusal's whole reason goes in it; only one longer than systemd takes is
// cut: systemd reads a notification into a buffer of 4096 bytes and throws
// away one that does not fit, status and all.
std::string statusLine(std::string_view text) {
  constexpr size_t kMaxStatusBytes = 3072;
  std::string out;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      if (!out.ends_with("; ")) out += "; ";
      continue;
    }
    out.push_back(c);
  }
  while (out.ends_with("; ")) out.resize(out.size() - 2);
  if (out.size() > kMaxStatusBytes) {
    size_t cut = kMaxStatusBytes;
    // Never cut a UTF-8 sequence in two.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "...";
  }
  return out;
}

std::string SystemdNotifyMessage(const ServiceStatus& status, const ServiceExit* exit) {
  auto extend = [&] {
    return status.wait_hint_ms == 0
               ? std::string()
               : "EXTEND_TIMEOUT_USEC=" + std::to_string(uint64_t{status.wait_hint_ms} * 1000) +
                     "\n";
  };
  auto doing = [&](std::string_view what) {
    return status.text.empty() ? "STATUS=" + std::string(what)
                               : "STATUS=" + std::string(what) + ": " + statusLine(status.text);
  };
  switch (status.state) {
    case ServiceState::StartPending:
      return extend() + doing("starting");
    case ServiceState::Running:
      return "READY=1\nSTATUS=running";
    case ServiceState::StopPending:
      return "STOPPING=1\n" + extend() + doing("stopping");
    case ServiceState::Stopped: {
      if (exit == nullptr || exit->exit_code == 0) return "STATUS=stopped";
      if (!exit->reason.empty()) return "STATUS=failed: " + statusLine(exit->reason);
      return std::string("STATUS=failed: ") +
             (exit->service_specific ? "service-specific exit code " : "exit code ") +
             std::to_string(exit->exit_code);
    }
  }
  return "STATUS=unknown";
}

std::optional<ServiceCommand> signalCommand(int signo, bool systemd, const std::function<bool()>& shuttingDown) {
  switch (signo) {
    case SIGHUP:
      // Under systemd a hang-up is a daemon's reload; in a console it is the
      // terminal going away, which ends the run as Ctrl-C would.
      return systemd ? ServiceCommand::ParamChange : ServiceCommand::Stop;
    case SIGUSR1:
      // The log reopen a web server takes from USR1, in either host.
      return ServiceCommand::ParamChange;
    case SIGTERM:
    case SIGQUIT:
      if (systemd && shuttingDown()) return ServiceCommand::Shutdown;
      return ServiceCommand::Stop;
    case SIGINT:
      return ServiceCommand::Stop;
    default:
      // USR2 means nothing to this service: read and dropped, so that it
      // ends nothing either.
      return std::nullopt;
  }
}

Result<bool> IsService() {
  ServiceHostKind kind = QB_TRY(ServiceHostFromEnvironment());
  return kind != ServiceHostKind::kNone;
}

void NotifyStartRefused(std::string_view reason) {
  const ServiceExit refused{true, 1, std::string(reason)};
  (void)sd_notify(0, SystemdNotifyMessage(ServiceStatus{ServiceState::Stopped, 0, 0, 0, {}}, &refused).c_str());
}

Result<ServiceExit> RunService(std::string_view name, ServiceHandler& handler) {
  const ServiceHostKind kind = QB_TRY(ServiceHostFromEnvironment());
  if (kind == ServiceHostKind::kNone) {
    return Fail(Errorf("%s: no service host: start it under systemd or with "
                       "QUILLBROOK_SERVICE_HOST=console",
                       std::string(name)));
  }
  const bool systemd = kind == ServiceHostKind::kSystemd;

  // The host reads every signal an operator or a tool commonly sends a
  // daemon from a descriptor; every thread started from here on inherits the
  // mask, so none of them is killed by the signal (the default action of
  // each would end the service with nothing drained). Children set their
  // own mask and dispositions before they exec.
  // The mask stays in place after the run: the process is about to end, and a
  // late Ctrl-C must not cut its exit short.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (int signo : kHostSignals) sigaddset(&stop_signals, signo);
  if (int r = ::pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr); r != 0) {
    return Fail(Errorf("block stop signals: %s", std::strerror(r)));
  }
  // A write to a peer that went away (a closed pipe on standard error, a
  // local client gone) must fail that write, not end the service undrained.
  ::signal(SIGPIPE, SIG_IGN);
  FdCloser sfd(::signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK));
  if (sfd.get() < 0) return Fail(errnoError("read stop signals"));
  FdCloser efd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (efd.get() < 0) return Fail(errnoError("create service wake-up"));

  // Without logind (or with the foreground fixed by the environment) there
  // are no session changes to pass on.
  std::unique_ptr<SessionMonitor> monitor;
  if (auto o = ForegroundUserOverride(); o && !*o) {
    if (auto m = NewLogindSessionMonitor(NewSystemConsoleSessions())) monitor = std::move(*m);
  }

  chan::Channel<ChangeRequest> requests;
  chan::Channel<ServiceStatus> changes;
  // The status the handler reported last, which each request carries.
  struct {
    sync::Mutex mu;
    ServiceStatus status GUARDED_BY(mu){ServiceState::StartPending, 0, 0, 0, {}};
  } last;
  sync::Signal executed;

  std::thread reporter([&] {
    while (std::optional<ServiceStatus> st = changes.Recv()) {
      {
        sync::MutexLock lock(last.mu);
        last.status = *st;
      }
      if (systemd) (void)sd_notify(0, SystemdNotifyMessage(*st).c_str());
    }
  });

  ServiceExit result;
  std::thread execute([&] {
    const std::vector<std::string> args{std::string(name)};
    result = handler.Execute(args, requests, changes);
    executed.Close();
    const uint64_t one = 1;
    (void)!::write(efd.get(), &one, sizeof one);
  });

  // Hands a request to the handler, or drops it once the handler has ended.
  auto deliver = [&](ChangeRequest req) {
    {
      sync::MutexLock lock(last.mu);
      req.current_status = last.status;
    }
    chan::Select(chan::SendCase(requests, std::move(req)), sync::SignalCase(executed));
  };

  for (bool running = true; running;) {
    pollfd fds[3] = {{efd.get(), POLLIN, 0}, {sfd.get(), POLLIN, 0}, {-1, POLLIN, 0}};
    if (monitor) fds[2].fd = monitor->Fd();
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      // Nothing can reach the handler any more: ask it to stop rather than
      // leave a service that cannot be stopped.
      deliver(ChangeRequest{ServiceCommand::Stop, 0, {}, {}});
      break;
    }
    if (fds[0].revents != 0) running = false;
    if (running && fds[1].revents != 0) {
      signalfd_siginfo si{};
      while (::read(sfd.get(), &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
        const std::optional<ServiceCommand> command =
            signalCommand(static_cast<int>(si.ssi_signo), systemd, systemShuttingDown);
        if (command) deliver(ChangeRequest{*command, 0, {}, {}});
      }
    }
    if (running && monitor && fds[2].revents != 0) {
      for (SessionChange& c : monitor->Poll()) {
        deliver(ChangeRequest{ServiceCommand::SessionChange, c.event_type, std::move(c.session),
                              {}});
      }
    }
  }

  execute.join();
  changes.Close();
  reporter.join();
  if (systemd) {
    (void)sd_notify(0, SystemdNotifyMessage(ServiceStatus{ServiceState::Stopped, 0, 0, 0, {}}, &result)
                           .c_str());
  }
  return result;
}

}  // namespace qb::platform
