// Starting a game process on this platform: fork into a new session, switch
// to the instance's account, wait at a gate until the parent has put the
// child into the instance's cgroup, then exec.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "gamehost/running/platform/adapter.h"
#include "gamehost/running/platform/adapter_internal.h"
#include "platform/directory_chain.h"

namespace qb::gamehost::hostplatform {
namespace {

constexpr const char* kGamePath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

using qb::platform::SysError;

// In the child, between fork and exec: only async-signal-safe calls.
// A failure before exec is reported as the negative errno, so that only
// exec's own errors are taken as the program's.
[[noreturn]] void childFail(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void runChild(const spawnRequest& request, char* const* argv, char* const* envp, int null_fd,
                           int gate_fd, int report_fd) {
  sigset_t all;
  sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGQUIT}) ::signal(sig, SIG_DFL);
  if (::setsid() < 0) childFail(report_fd, -errno);
  int in = request.stdinFd >= 0 ? request.stdinFd : null_fd;
  int out = request.stdoutFd >= 0 ? request.stdoutFd : null_fd;
  int err = request.stderrFd >= 0 ? request.stderrFd : null_fd;
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) childFail(report_fd, -errno);
  if (request.extraFd >= 0) {
    // dup2 onto itself keeps close-on-exec: clear it by hand then.
    if (request.extraFd == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(request.extraFd, 3) < 0) {
      childFail(report_fd, -errno);
    }
  }
  // Whatever else the service has open stays out of the game; the gate and
  // the report pipe are already close-on-exec.
#ifdef SYS_close_range
  (void)::syscall(SYS_close_range, request.extraFd >= 0 ? 4U : 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
  if (request.account != nullptr) {
    if (::setgroups(0, nullptr) != 0) childFail(report_fd, -errno);
    if (::setresgid(request.account->gid, request.account->gid, request.account->gid) != 0) {
      childFail(report_fd, -errno);
    }
    if (::setresuid(request.account->uid, request.account->uid, request.account->uid) != 0) {
      childFail(report_fd, -errno);
    }
  }
  if (::fchdir(request.workingDirectoryFd) != 0) childFail(report_fd, -errno);
  char go = 0;
  ssize_t n;
  do {
    n = ::read(gate_fd, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(127);  // the parent gave up on this start
  ::execve(request.executable.c_str(), argv, envp);
  childFail(report_fd, errno);
}

}  // namespace

std::vector<std::string> isolatedEnvironment(const std::vector<std::string>& explicit_entries,
                                             const launchAccount& account, const std::string& profile_dir,
                                             const std::string& temporary_dir) {
  static constexpr std::string_view kProfile[] = {"HOME",          "TMPDIR",        "USER",           "LOGNAME",
                                                  "PATH",          "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                                  "XDG_CACHE_HOME", "XDG_STATE_HOME"};
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (const std::string& e : explicit_entries) {
    std::string_view name = nameOf(e);
    if (std::find(std::begin(kProfile), std::end(kProfile), name) != std::end(kProfile)) continue;
    // A later entry of the same name wins, as a shell's assignment would.
    std::erase_if(env, [&](const std::string& kept) { return nameOf(kept) == name; });
    env.push_back(e);
  }
  env.push_back("HOME=" + profile_dir);
  // Where programs keep their settings, data and caches: inside the
  // profile, whatever the request asked for.
  env.push_back("XDG_CONFIG_HOME=" + profile_dir + "/.config");
  env.push_back("XDG_DATA_HOME=" + profile_dir + "/.local/share");
  env.push_back("XDG_CACHE_HOME=" + profile_dir + "/.cache");
  env.push_back("XDG_STATE_HOME=" + profile_dir + "/.local/state");
  env.push_back("TMPDIR=" + temporary_dir);
  env.push_back("USER=" + account.name);
  env.push_back("LOGNAME=" + account.name);
  env.push_back(kGamePath);
  return env;
}

// The game's profile folder, made and owned for its account beneath the
// instance's temporary folder held: the game's account writes that folder,
// so the profile is opened without following a link and changed only
// through its own handle.
Result<std::string> prepareProfileFolder(const std::string& temporary, const launchAccount& account) {
  std::string path = temporary + "/profile";
  auto chain = qb::platform::OpenDirectoryChain(temporary, qb::platform::ChainAccess::Readable);
  if (!chain) return Fail(Errorf("open instance temporary folder: %w", chain.error()));
  fs::Dir held = QB_TRY(chain->OpenDir());
  const fs::RelPath name = fs::RelPath::MustParse("profile");
  if (Error err = held.Mkdir(name, 0700); err && !Is(err, fs::ErrExists)) {
    return Fail(Errorf("create instance profile: %w", err));
  }
  auto profile = held.OpenDir(name);
  if (!profile) return Fail(Errorf("open instance profile: %w", profile.error()));
  const int fd = profile->fd();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysError("inspect instance profile", errno));
  if ((st.st_uid != account.uid || st.st_gid != account.gid) && ::fchown(fd, account.uid, account.gid) != 0) {
    return Fail(SysError("own instance profile", errno));
  }
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) return Fail(SysError("protect instance profile", errno));
  return path;
}

std::optional<int> readStartReport(int report_fd) {
  int child_err = 0;
  ssize_t got;
  do {
    got = ::read(report_fd, &child_err, sizeof child_err);
  } while (got < 0 && errno == EINTR);
  ::close(report_fd);
  if (got == static_cast<ssize_t>(sizeof child_err)) return child_err;
  return std::nullopt;
}

Result<spawnedProcess> spawnInJob(const spawnRequest& request, instanceGroup& job) {
  if (request.workingDirectoryFd < 0) {
    return Fail(Errorf("%w: the working directory %q is not held", ErrDirectoryIdentityUnsafe, request.workingDirectory));
  }
  // Everything the child needs is built before fork: after it, the child may
  // not allocate.
  std::vector<char*> argv;
  for (const std::string& a : request.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : request.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return Fail(SysError("open null device", errno));
  int gate[2];
  int report[2];
  // A socket, not a pipe: a child that failed early has closed its end, and
  // sending to it must not raise SIGPIPE in the service.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, gate) != 0) {
    int err = errno;
    ::close(null_fd);
    return Fail(SysError("create start gate", err));
  }
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(null_fd);
    ::close(gate[0]);
    ::close(gate[1]);
    return Fail(SysError("create start report", err));
  }
  pid_t pid = ::fork();
  if (pid == 0) runChild(request, argv.data(), envp.data(), null_fd, gate[0], report[1]);
  int fork_err = errno;
  ::close(null_fd);
  ::close(gate[0]);
  ::close(report[1]);
  if (pid < 0) {
    ::close(gate[1]);
    ::close(report[0]);
    return Fail(classifyStartErrno(fork_err, SysError("create game process", fork_err)));
  }

  // Only this process reaps the child, so its PID cannot be reused before
  // the descriptor is open.
  auto opened = qb::platform::ProcessFD::Open(pid);
  auto reap = [&] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  // The child waits at the gate: put it into the job first.
  std::string marker;
  Error setup = opened ? job.Assign(pid) : opened.error();
  if (!setup) {
    auto m = startMarkerFor(pid);
    if (m) {
      marker = *m;
    } else {
      setup = m.error();
    }
  }
  if (setup) {
    ::kill(pid, SIGKILL);
    ::close(gate[1]);
    ::close(report[0]);
    reap();
    return Fail(setup);
  }
  char go = 1;
  ssize_t wrote;
  do {
    wrote = ::send(gate[1], &go, 1, MSG_NOSIGNAL);
  } while (wrote < 0 && errno == EINTR);
  ::close(gate[1]);
  if (std::optional<int> child_err = readStartReport(report[0])) {
    reap();
    if (*child_err < 0) return Fail(SysError("prepare game process", -*child_err));
    return Fail(classifyStartErrno(*child_err, SysError("create game process", *child_err)));
  }
  if (wrote != 1) {
    // The child was never let through and has ended by itself.
    reap();
    return Fail(Error::New("create game process: start gate failed"));
  }
  return spawnedProcess{pid, marker, std::move(*opened)};
}

}  // namespace qb::gamehost::hostplatform
