/*
 * Holds processes by pidfd and runs system tools on top of that. A ProcessFD owns one descriptor,
 * which names the same process even after its PID is reused. RunSystemTool forks a child, opens it
 * as a ProcessFD, gathers its output through a pipe until that closes or time runs out, and then
 * reaps it. RunSystemToolChecked turns a bad exit into an error whose payload SubprocessExitCode
 * reads back. Waits on the context poll in slices of 25 ms, so a cancelled context is noticed
 * soon.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/held_program.h"
#include "platform/process_fd.h"

#ifndef P_PIDFD
// Lets waitid take a pidfd in Reap where the headers define no such macro.
#define P_PIDFD 3
#endif

namespace qb::platform {
namespace {

// pidfd_send_signal's flag for the group of the process (Linux 6.9).
constexpr unsigned kPidfdSignalProcessGroup = 1U << 2;

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

ChildExit exitOf(const siginfo_t& info) {
  ChildExit exit;
  if (info.si_code == CLD_EXITED) {
    exit.Code = info.si_status;
  } else {
    exit.Signaled = true;
    exit.Signal = info.si_status;
    // A child killed by signal 9 gets code 137, so a death by signal never reads as code 0.
    exit.Code = 128 + info.si_status;
  }
  return exit;
}

}  // namespace

ProcessFD::~ProcessFD() {
  if (fd_ >= 0) ::close(fd_);
}

ProcessFD::ProcessFD(ProcessFD&& other) noexcept : fd_(other.fd_), pid_(other.pid_) { other.fd_ = -1; }

ProcessFD& ProcessFD::operator=(ProcessFD&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    pid_ = other.pid_;
    other.fd_ = -1;
  }
  return *this;
}

Result<ProcessFD> ProcessFD::Open(pid_t pid) {
  int fd = pidfdOpen(pid);
  if (fd < 0) {
    if (errno == ESRCH) return Fail(Errorf("open process %d: %w", pid, ErrProcessGone));
    return Fail(SysError("open process " + std::to_string(pid), errno));
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ProcessFD p;
  p.fd_ = fd;
  p.pid_ = pid;
  return p;
}

Error ProcessFD::Signal(int sig) const {
  if (::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) != 0) {
    if (errno == ESRCH) return Errorf("signal process %d: %w", pid_, ErrProcessGone);
    return SysError("signal process " + std::to_string(pid_), errno);
  }
  return {};
}

Error ProcessFD::SignalGroup(int sig) const {
  if (::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, kPidfdSignalProcessGroup) == 0) return {};
  if (errno == ESRCH) return Errorf("signal process group %d: %w", pid_, ErrProcessGone);
  // EINVAL is how a kernel that does not know the group flag refuses the call; only then is the
  // older way below tried.
  if (errno != EINVAL) return SysError("signal process group " + std::to_string(pid_), errno);
  // A kernel that signals only the process itself through the descriptor:
  // the group's number is the leader's PID, which is not given to another
  // process while the leader runs (for a child, until it is reaped).
  if (Exited()) return Errorf("signal process group %d: %w", pid_, ErrProcessGone);
  if (::kill(-pid_, sig) != 0) {
    if (errno == ESRCH) return Errorf("signal process group %d: %w", pid_, ErrProcessGone);
    return SysError("signal process group " + std::to_string(pid_), errno);
  }
  return {};
}

bool ProcessFD::Exited() const {
  // A pidfd becomes readable when its process exits. The timeout of 0 makes this a check that does
  // not block.
  struct pollfd p {fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

Error ProcessFD::WaitExited(const Context& ctx) const {
  for (;;) {
    // The context is looked at first, so one that has already ended gives its cause even if the
    // process has exited too.
    if (ctx.Err()) return Cause(ctx);
    struct pollfd p {fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, 25);
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return SysError("wait for process " + std::to_string(pid_), errno);
  }
}

Result<ChildExit> ProcessFD::Reap() const {
  siginfo_t info{};
  for (;;) {
    // Without WNOHANG this blocks until the exit. The child is gone afterwards, so a second Reap
    // fails.
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd_), &info, WEXITED) == 0) return exitOf(info);
    if (errno != EINTR) return Fail(SysError("wait for process " + std::to_string(pid_), errno));
  }
}

Result<ToolRun> RunSystemTool(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout, std::size_t output_limit) {
  // Run as root: only a program that no other account could have put or
  // changed at its name, and from the descriptor that was checked.
  HeldProgram program = QB_TRY(OpenSystemProgram(ctx, path));
  // The pointers refer to path and args, and the arrays are filled before the fork so that the
  // child need not build them.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), const_cast<char*>("LC_ALL=C"), nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(SysError("run " + path, errno));
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) {
    int err = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Fail(SysError("run " + path, err));
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // A blocked signal mask survives exec, so it is cleared lest the tool start with the caller's
    // signals blocked. If the exec fails, the child ends with 127, which callers see as an
    // ordinary exit code.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(null_fd, 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    (void)program.Exec(argv.data(), envp);
    ::_exit(127);
  }
  // Saved before the closes, which may change errno. The parent must also drop its write end, or
  // the read below would never see the end of the output.
  int fork_err = errno;
  ::close(null_fd);
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    return Fail(SysError("run " + path, fork_err));
  }
  // Opened before any wait here, because reaping the child would free its PID for another process.
  auto child = ProcessFD::Open(pid);
  if (!child) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    return Fail(child.error());
  }
  // Real time: the child's output and exit are kernel waits, polled below.
  auto [bounded, cancel] = WithTimeout(ctx, timeout);
  ToolRun run;
  bool open = true;
  while (open) {
    if (bounded.Err()) break;
    struct pollfd p {out[0], POLLIN, 0};
    int rc = ::poll(&p, 1, 25);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      open = false;
      break;
    }
    // With a limit of 65536 and 65000 bytes held, room is 536: a read of 4096 adds 536 and sets
    // Truncated. Reading goes on past the limit so that a full pipe does not stall the tool.
    const std::size_t room = output_limit - std::min(output_limit, run.Output.size());
    if (static_cast<std::size_t>(n) > room) run.Truncated = true;
    run.Output.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), room));
  }
  ::close(out[0]);
  Error ended = Cause(bounded);
  if (ended) {
    (void)child->Signal(SIGKILL);
  } else {
    // The output closed; a tool that left a child holding it open is given
    // until the deadline to exit itself.
    ended = child->WaitExited(bounded);
    if (ended) (void)child->Signal(SIGKILL);
  }
  cancel();
  // Reaped on failure too, so no zombie is left. This wait has no deadline, which is why the kill
  // comes before it. An ended context then takes precedence over the exit.
  auto reaped = child->Reap();
  if (ended) return Fail(Errorf("run %s: %w", path, ended));
  if (!reaped) return Fail(reaped.error());
  run.Exit = *reaped;
  return run;
}

std::optional<int> SubprocessExitCode(const Error& err) {
  const auto* failed = As<ChildExitError>(err);
  if (failed == nullptr) return std::nullopt;
  // -1 stands for a failed child whose exit is unknown, while no value means the chain holds no
  // child failure.
  return failed->Exit ? failed->Exit->Code : -1;
}

Error RunSystemToolChecked(const Context& ctx, const std::string& path, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout) {
  ToolRun run = QB_TRY(RunSystemTool(ctx, path, args, timeout));
  if (run.Exit.Code == 0 && !run.Exit.Signaled) return {};
  std::string last = run.Output;
  while (!last.empty() && (last.back() == '\n' || last.back() == ' ')) last.pop_back();
  // Trailing blanks are gone by now, so "usage\nno such user\n" leaves "no such user".
  if (std::size_t nl = last.rfind('\n'); nl != std::string::npos) last.erase(0, nl + 1);
  return Error::Typed(path + " exited with status " + std::to_string(run.Exit.Code) + ": " + last,
                      ChildExitError{run.Exit});
}

}  // namespace qb::platform
