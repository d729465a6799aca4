#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include "base/sync/mutex.h"
#include "platform/crash_output.h"

namespace qb::platform {
namespace {

std::atomic<int> g_crash_fd{-1};
// Set by the first report, so an abort() that follows a terminate report (or
// a second thread failing at the same time) does not write a second one.
std::atomic<bool> g_reported{false};

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

// Everything below runs inside a signal handler: only write(2), no locks, no
// allocation.
void put(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void put(int fd, const char* s) { put(fd, s, std::strlen(s)); }

void putNumber(int fd, unsigned long long v, unsigned base) {
  char buf[32];
  size_t i = sizeof buf;
  do {
    buf[--i] = "0123456789abcdef"[v % base];
    v /= base;
  } while (v != 0 && i > 0);
  put(fd, buf + i, sizeof buf - i);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    case SIGTRAP: return "SIGTRAP";
    case SIGSYS: return "SIGSYS";
    default: return "signal";
  }
}

// The report's text to one descriptor. `what` is the first line's cause.
void writeReport(int fd, const char* what, const char* detail, int sig, const void* addr,
                 void* const* frames, int nframes) {
  put(fd, "QuillBrook service crashed: ");
  put(fd, what);
  if (detail != nullptr) {
    put(fd, ": ");
    put(fd, detail);
  }
  if (sig != 0) {
    put(fd, " (signal ");
    putNumber(fd, static_cast<unsigned>(sig), 10);
    put(fd, " ");
    put(fd, signalName(sig));
    if (addr != nullptr) {
      put(fd, ", fault address 0x");
      putNumber(fd, reinterpret_cast<uintptr_t>(addr), 16);
    }
    put(fd, ")");
  }
  put(fd, "\npid ");
  putNumber(fd, static_cast<unsigned long long>(::getpid()), 10);
  put(fd, ", thread ");
  putNumber(fd, static_cast<unsigned long long>(::syscall(SYS_gettid)), 10);
  put(fd, "\nbacktrace of the failing thread:\n");
  backtrace_symbols_fd(frames, nframes, fd);
  put(fd, "\n");
}

void report(const char* what, const char* detail, int sig, const void* addr) {
  if (g_reported.exchange(true)) return;
  void* frames[64];
  int n = backtrace(frames, 64);
  int fd = g_crash_fd.load();
  if (fd >= 0) writeReport(fd, what, detail, sig, addr, frames, n);
  writeReport(STDERR_FILENO, what, detail, sig, addr, frames, n);
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
  // A fault address exists only for a signal the kernel raised for a fault,
  // not for one sent by kill or raise (si_code <= 0).
  const bool fault = sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL;
  const bool from_kernel = info != nullptr && info->si_code > 0;
  report("fatal signal", nullptr, sig, fault && from_kernel ? info->si_addr : nullptr);
  // Die of the same signal: the handler was reset to the default on entry,
  // and the raised signal is delivered once this handler returns.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void onTerminate() {
  // Not a signal context: the exception's text may be read normally.
  const char* detail = "without an active exception";
  std::string text;
  if (std::exception_ptr ex = std::current_exception()) {
    try {
      std::rethrow_exception(ex);
    } catch (const std::exception& e) {
      text = std::string("uncaught exception: ") + e.what();
      detail = text.c_str();
    } catch (...) {
      detail = "uncaught exception of unknown type";
    }
  }
  report("terminate called", detail, 0, nullptr);
  std::abort();
}

alignas(16) char g_alt_stack[64 * 1024];

Error errnoError(const char* what) {
  return Errorf("%s: %s", what, std::strerror(errno));
}

Error installHandlers() {
  // backtrace() loads its unwinder on first use, which allocates; do that
  // now rather than inside a crashing thread.
  void* warm[1];
  (void)backtrace(warm, 1);

  // A thread that already has an alternate stack (a sanitizer's) keeps it;
  // replacing it would pull it from under its owner.
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0) return errnoError("read alternate signal stack");
  if ((current.ss_flags & SS_DISABLE) != 0) {
    stack_t ss{};
    ss.ss_sp = g_alt_stack;
    ss.ss_size = sizeof g_alt_stack;
    if (::sigaltstack(&ss, nullptr) != 0) return errnoError("install alternate signal stack");
  }
  struct sigaction sa {};
  sa.sa_sigaction = onFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) {
    if (::sigaction(sig, &sa, nullptr) != 0) return errnoError("install fatal signal handler");
  }
  std::set_terminate(onTerminate);
  return {};
}

// One routing at a time: the handlers are installed once.
sync::Mutex routeMu;
bool installed GUARDED_BY(routeMu) = false;

}  // namespace

Error RouteCrashOutput(int fd) {
  int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (held < 0) return errnoError("duplicate crash output descriptor");

  sync::MutexLock lock(routeMu);
  Error install_err;
  if (!installed) install_err = installHandlers();
  if (!install_err) installed = true;
  if (install_err) {
    ::close(held);
    return install_err;
  }
  int old = g_crash_fd.exchange(held);
  if (old >= 0) ::close(old);
  return {};
}

}  // namespace qb::platform
