// Starting a game process on this platform: fork into a new session, switch
// to the instance's account, wait at a gate until the parent has put the
// child into the instance's cgroup, then exec. Console capture of its output
// streams.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "gamehost/platform/adapter.h"
#include "gamehost/platform/adapter_internal.h"

namespace qb::gamehost::platform {
namespace {

constexpr const char* kGamePath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr size_t kMaxConsoleLine = 64 * 1024;

using qb::platform::SysError;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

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
  if (request.extraFd >= 0 && ::dup2(request.extraFd, 3) < 0) childFail(report_fd, -errno);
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
  if (::chdir(request.workingDirectory.c_str()) != 0) childFail(report_fd, -errno);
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
  static constexpr std::string_view kProfile[] = {"HOME", "TMPDIR", "USER", "LOGNAME", "PATH"};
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
  env.push_back("TMPDIR=" + temporary_dir);
  env.push_back("USER=" + account.name);
  env.push_back("LOGNAME=" + account.name);
  env.push_back(kGamePath);
  return env;
}

Result<spawnedProcess> spawnInJob(const spawnRequest& request, jobObject& job) {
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
  // The report pipe closes on a successful exec; an errno arrives otherwise.
  int child_err = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &child_err, sizeof child_err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof child_err)) {
    reap();
    if (child_err < 0) return Fail(SysError("prepare game process", -child_err));
    return Fail(classifyStartErrno(child_err, SysError("create game process", child_err)));
  }
  if (wrote != 1) {
    // The child was never let through and has ended by itself.
    reap();
    return Fail(Error::New("create game process: start gate failed"));
  }
  return spawnedProcess{pid, marker, std::move(*opened)};
}

Result<std::unique_ptr<consoleCapture>> consoleCapture::Open(std::shared_ptr<ConsoleStore> store,
                                                             std::string instance_id) {
  std::unique_ptr<consoleCapture> c(new consoleCapture());
  c->store_ = std::move(store);
  c->instanceID_ = std::move(instance_id);
  int out[2], err[2], wake[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(SysError("create console pipe", errno));
  c->stdoutRead_ = out[0];
  c->stdoutWrite_ = out[1];
  if (::pipe2(err, O_CLOEXEC) != 0) return Fail(SysError("create console pipe", errno));
  c->stderrRead_ = err[0];
  c->stderrWrite_ = err[1];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(SysError("create console pipe", errno));
  c->wakeRead_ = wake[0];
  c->wakeWrite_ = wake[1];
  return c;
}

consoleCapture::~consoleCapture() {
  if (reader_) {
    char b = 1;
    ssize_t ignored = ::write(wakeWrite_, &b, 1);
    (void)ignored;
    reader_->join();
  }
  closeInherited();
  closeFd(stdoutRead_);
  closeFd(stderrRead_);
  closeFd(wakeRead_);
  closeFd(wakeWrite_);
}

void consoleCapture::closeInherited() {
  closeFd(stdoutWrite_);
  closeFd(stderrWrite_);
}

void consoleCapture::systemLine(std::string_view line) {
  if (store_) store_->AppendConsoleLine(instanceID_, "SYSTEM", line);
}

void consoleCapture::startReaders() {
  reader_ = std::make_unique<std::thread>([this] { readLoop(); });
}

void consoleCapture::readLoop() {
  struct stream {
    int fd;
    const char* source;
    std::string pending;
    bool open = true;
  };
  stream streams[2] = {{stdoutRead_, "STDOUT", {}}, {stderrRead_, "STDERR", {}}};
  auto deliver = [&](stream& s, bool flush) {
    size_t start = 0;
    for (;;) {
      size_t nl = s.pending.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(s.pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      store_->AppendConsoleLine(instanceID_, s.source, line);
      start = nl + 1;
    }
    s.pending.erase(0, start);
    if (s.pending.size() >= kMaxConsoleLine || (flush && !s.pending.empty())) {
      store_->AppendConsoleLine(instanceID_, s.source, s.pending);
      s.pending.clear();
    }
  };
  while (streams[0].open || streams[1].open) {
    struct pollfd fds[3] = {{streams[0].open ? streams[0].fd : -1, POLLIN, 0},
                            {streams[1].open ? streams[1].fd : -1, POLLIN, 0},
                            {wakeRead_, POLLIN, 0}};
    int rc = ::poll(fds, 3, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (fds[2].revents & POLLIN) != 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(streams[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        streams[i].open = false;
        deliver(streams[i], true);
        continue;
      }
      streams[i].pending.append(buf, static_cast<size_t>(n));
      deliver(streams[i], false);
    }
  }
  for (stream& s : streams) deliver(s, true);
}

}  // namespace qb::gamehost::platform
