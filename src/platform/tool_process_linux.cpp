#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <thread>

#include "base/chan/chan.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/sync/mutex.h"
#include "base/time/clock.h"
#include "platform/process_fd.h"
#include "platform/resource_group.h"
#include "platform/sid.h"
#include "platform/terminal_text.h"
#include "platform/tool_process.h"

namespace qb::platform {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxToolLine = 65536;
constexpr auto kJobPoll = 100ms;
constexpr auto kExitWait = 30s;

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The service's read end of one output pipe. Release wakes a consumer
// blocked in Read, which a plain close of the descriptor would not.
class pipeStream final : public ToolStream {
 public:
  explicit pipeStream(int fd) : fd_(fd), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~pipeStream() override {
    closeFd(fd_);
    closeFd(wake_);
  }
  pipeStream(const pipeStream&) = delete;
  pipeStream& operator=(const pipeStream&) = delete;

  long Read(char* buffer, std::size_t size) override {
    for (;;) {
      if (released_.load()) return -1;
      struct pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int rc = ::poll(p, wake_ >= 0 ? 2 : 1, wake_ >= 0 ? -1 : 100);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return -1;
      if (rc == 0 || (wake_ >= 0 && p[1].revents != 0)) continue;
      ssize_t got = ::read(fd_, buffer, size);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return got < 0 ? -1 : static_cast<long>(got);
    }
  }

  void Release() {
    released_.store(true);
    std::uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

 private:
  int fd_;
  int wake_;
  std::atomic<bool> released_{false};
};

class observedStream final : public ToolStream {
 public:
  observedStream(ToolStream& source, ToolOutputObserver* observer) : source_(source), observer_(observer) {}
  long Read(char* buffer, std::size_t size) override {
    long n = source_.Read(buffer, size);
    if (observer_ != nullptr) observer_->RecordRead(n > 0 ? static_cast<std::uint64_t>(n) : 0, n < 0);
    return n;
  }

 private:
  ToolStream& source_;
  ToolOutputObserver* observer_;
};

struct toolGroupMark {
  sync::Mutex mu;
  std::string text GUARDED_BY(mu) = "qb";
};

toolGroupMark& groupMark() {
  static toolGroupMark mark;
  return mark;
}

// "tool-<mark>-<service pid>-<counter>-<random>"
std::string groupName() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d-%u-%08x", static_cast<int>(::getpid()), counter++, rd());
  return ToolGroupPrefix() + buf;
}

bool isAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }
bool hasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// In the child, between fork and exec: only async-signal-safe calls. A
// failure before exec is reported as the negative errno.
[[noreturn]] void childFail(int report_fd, int err) {
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void runChild(const SystemAccount& account, const ToolProcessSpec& spec, char* const* argv,
                           char* const* envp, int null_fd, int out_fd, int err_fd, int gate_fd, int report_fd) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGQUIT}) ::signal(sig, SIG_DFL);
  // A process group of its own, as a new process group on the other
  // platform: a console interrupt meant for the service never reaches it.
  if (::setsid() < 0) childFail(report_fd, -errno);
  // The numbers a handed program or folder takes must not be ones the
  // child still needs; the held programs themselves lie above the low
  // numbers, a handed folder's own descriptor is copied above them first.
  constexpr int kAboveHanded = kHandedToolInstallFd + 1;
  for (int* fd : {&gate_fd, &report_fd}) {
    if (*fd >= kAboveHanded) continue;
    int moved = ::fcntl(*fd, F_DUPFD_CLOEXEC, kAboveHanded);
    if (moved < 0) childFail(report_fd, -errno);
    *fd = moved;
  }
  int handed[2] = {-1, -1};
  std::size_t handed_count = 0;
  for (const HandedToolFolder& h : spec.HandedFolders) {
    if (handed_count == std::size(handed)) break;
    handed[handed_count] = ::fcntl(h.Folder->fd(), F_DUPFD_CLOEXEC, kAboveHanded);
    if (handed[handed_count++] < 0) childFail(report_fd, -errno);
  }
  if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) childFail(report_fd, -errno);
#ifdef SYS_close_range
  (void)::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
  if (::setgroups(0, nullptr) != 0) childFail(report_fd, -errno);
  if (::setresgid(account.GID, account.GID, account.GID) != 0) childFail(report_fd, -errno);
  if (::setresuid(account.UID, account.UID, account.UID) != 0) childFail(report_fd, -errno);
  // The folder held, entered as the tool's account: it must be able to.
  if (::fchdir(spec.WorkingFolder->fd()) != 0) childFail(report_fd, -errno);
  // dup2 leaves the copy open across the exec.
  if (spec.HandedProgram != nullptr && ::dup2(spec.HandedProgram->fd(), kHandedProgramFd) < 0) {
    childFail(report_fd, -errno);
  }
  if (spec.HandedProgram != nullptr && spec.HandedProgram->folderFd() >= 0 &&
      ::dup2(spec.HandedProgram->folderFd(), kHandedFolderFd) < 0) {
    childFail(report_fd, -errno);
  }
  for (std::size_t i = 0; i < handed_count; ++i) {
    if (::dup2(handed[i], spec.HandedFolders[i].Number) < 0) childFail(report_fd, -errno);
  }
  char go = 0;
  ssize_t n;
  do {
    n = ::read(gate_fd, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(127);  // the parent gave up on this run
  childFail(report_fd, spec.Program->Exec(argv, envp));
}

// Waits until the group holds no process, polling every 100 ms. The kernel
// empties the group in real time, so the poll waits on the system clock.
Error waitGroupEmpty(const Context& ctx, const ResourceGroup& group) {
  for (;;) {
    if (ctx.Err()) return Cause(ctx);
    auto pids = group.Processes();
    if (!pids) return pids.error();
    if (pids->empty()) return {};
    if (SystemClockInstance().Sleep(ctx, kJobPoll)) return Cause(ctx);
  }
}

// Kills the group and waits, at most 30 s, until it is empty.
Error terminateGroup(ResourceGroup& group) {
  // Real time: the kernel ends the group's processes, no caller schedules it.
  auto [bounded, cancel] = WithTimeout(Background(), kExitWait);
  return group.Kill(bounded);
}

// Reaps the child, waiting at most 30 s for it to end.
Result<ChildExit> waitChild(const ProcessFD& child) {
  struct pollfd p {child.fd(), POLLIN, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kExitWait).count()));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return Fail(SysError("wait for tool process", errno));
  if (rc == 0) return Fail(Errorf("SteamCMD process exit wait did not complete: %d", 258));
  return child.Reap();
}

Error joinUnconfirmed(bool isolated, Error err) {
  if (!isolated || !err) return err;
  return Join(ErrToolTreeUnconfirmed, std::move(err));
}

}  // namespace

Result<SystemAccount> ResolveToolAccount(std::string_view sid) {
  std::optional<unsigned> uid = UIDForSID(sid);
  if (!uid) return Fail(Errorf("tool identity %q does not name an account of this machine", std::string(sid)));
  auto account = LookupSystemAccountByUID(*uid);
  if (!account) return Fail(Errorf("tool account %d: %w", *uid, account.error()));
  return account;
}

void MarkToolGroupsOf(std::string_view owner) {
  const std::string mark = encoding::HexEncode(crypto::Sha256Sum(owner)).substr(0, 8);
  toolGroupMark& m = groupMark();
  sync::MutexLock lock(m.mu);
  m.text = mark;
}

std::string ToolGroupPrefix() {
  toolGroupMark& m = groupMark();
  sync::MutexLock lock(m.mu);
  return "tool-" + m.text + "-";
}

Error SweepOrphanToolGroups(const Context& ctx) {
  const std::string prefix = ToolGroupPrefix();
  auto names = ResourceGroup::List(prefix);
  if (!names) return names.error();
  std::vector<Error> errors;
  for (const std::string& name : *names) {
    long owner = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (owner <= 0 || owner == ::getpid() || ::kill(static_cast<pid_t>(owner), 0) == 0 || errno == EPERM) continue;
    auto group = ResourceGroup::Open(name, false);
    if (!group) {
      errors.push_back(group.error());
      continue;
    }
    // Real time: the kernel ends the orphaned group's processes.
    auto [bounded, cancel] = WithTimeout(ctx, kExitWait);
    if (Error err = group->Kill(bounded)) {
      errors.push_back(err);
      continue;
    }
    if (Error err = group->Remove()) errors.push_back(err);
  }
  return Join(errors);
}

std::unique_ptr<ToolStream> ObservedToolStream(ToolStream& source, ToolOutputObserver* observer) {
  return std::make_unique<observedStream>(source, observer);
}

void StreamToolLines(ToolStream& stream, const std::function<void(std::string_view)>& line) {
  std::string current;
  current.reserve(256);
  char buf[8192];
  for (;;) {
    long n = stream.Read(buf, sizeof buf);
    if (n <= 0) break;
    if (!line) continue;
    for (long i = 0; i < n; ++i) {
      char c = buf[i];
      if (c == '\r' || c == '\n') {
        if (!current.empty()) line(current);
        current.clear();
      } else if (current.size() < kMaxToolLine) {
        current.push_back(c);
      }
    }
  }
  if (line && !current.empty()) line(current);
}

void StreamObservedToolOutput(ToolStream& stream, ToolOutputObserver* observer,
                              const std::function<void(std::string_view)>& line) {
  // Counted as it arrives, then filtered of terminal sequences.
  class filtered final : public ToolStream {
   public:
    explicit filtered(ToolStream& source) : source_(source) {}
    long Read(char* buffer, std::size_t size) override {
      for (;;) {
        if (!pending_.empty()) {
          std::size_t n = std::min(size, pending_.size());
          std::memcpy(buffer, pending_.data(), n);
          pending_.erase(0, n);
          return static_cast<long>(n);
        }
        char raw[8192];
        long got = source_.Read(raw, std::min(size, sizeof raw));
        if (got <= 0) return got;
        filter_.Feed(std::string_view(raw, static_cast<std::size_t>(got)), pending_);
      }
    }

   private:
    ToolStream& source_;
    TerminalTextFilter filter_{false};
    std::string pending_;
  };
  observedStream counted(stream, observer);
  filtered text(counted);
  StreamToolLines(text, line);
}

namespace {

// A tool process the service may run: a low-privilege account, absolute names
// without a zero character, and the program, the working folder and every
// handed folder held, each folder at a number of its own.
Error checkToolSpec(const SystemAccount& account, const ToolProcessSpec& spec) {
  if (account.UID == 0 || account.GID == 0 || account.Privileged()) {
    return Error::New("low privilege tool identity is unavailable");
  }
  if (!isAbsolute(spec.Executable) || !isAbsolute(spec.WorkingDirectory)) {
    return Error::New("tool process spec paths must be absolute");
  }
  // Nothing runs by a name: the program and the folder come held.
  if (spec.Program == nullptr || !spec.Program->valid() || spec.WorkingFolder == nullptr ||
      !spec.WorkingFolder->valid() || (spec.HandedProgram != nullptr && !spec.HandedProgram->valid())) {
    return Error::New("tool process needs its program and working directory held");
  }
  for (std::size_t i = 0; i < spec.HandedFolders.size(); ++i) {
    const HandedToolFolder& h = spec.HandedFolders[i];
    const bool known = h.Number == kHandedToolHomeFd || h.Number == kHandedToolInstallFd;
    if (h.Folder == nullptr || !h.Folder->valid() || !known || spec.HandedFolders.size() > 2 ||
        (i == 1 && spec.HandedFolders[0].Number == h.Number)) {
      return Error::New("tool process hands a folder that is not held or at no number of its own");
    }
  }
  if (hasNul(spec.Executable) || hasNul(spec.WorkingDirectory)) {
    return Error::New("tool process spec paths must be absolute");
  }
  return Error();
}

// The child's argument and environment vectors, built before fork; they
// point into the tool's process description.
struct toolExecVectors {
  std::vector<char*> argv;
  std::vector<char*> envp;
};

Result<toolExecVectors> toolExecVectorsOf(const ToolProcessSpec& spec) {
  toolExecVectors out;
  out.argv.push_back(const_cast<char*>(spec.Executable.c_str()));
  for (const std::string& a : spec.Arguments) {
    if (hasNul(a)) return Fail(Error::New("tool process argument holds a zero character"));
    out.argv.push_back(const_cast<char*>(a.c_str()));
  }
  out.argv.push_back(nullptr);
  for (const std::string& e : spec.Environment) {
    if (hasNul(e) || e.find('=') == std::string::npos || e.front() == '=') {
      return Fail(Errorf("tool process environment entry %q is malformed", e.substr(0, e.find('='))));
    }
    out.envp.push_back(const_cast<char*>(e.c_str()));
  }
  out.envp.push_back(nullptr);
  return out;
}

// The descriptors of one tool start; whatever the start still holds is
// closed when it ends.
struct toolStartFds {
  int null_fd = -1;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int gate[2] = {-1, -1};
  int report[2] = {-1, -1};

  toolStartFds() = default;
  toolStartFds(const toolStartFds&) = delete;
  toolStartFds& operator=(const toolStartFds&) = delete;
  ~toolStartFds() { closeAll(); }
  void closeAll() {
    for (int* fd : {&null_fd, &out[0], &out[1], &err[0], &err[1], &gate[0], &gate[1], &report[0], &report[1]}) {
      closeFd(*fd);
    }
  }
};

// Waits for the child's end; only the starting thread reaps it.
void reapChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The child forked, put into the group before it leaves its gate, and
// past its exec; its output pipes' read ends stay in fds. A child that
// could not be placed or did not exec is killed and reaped.
Result<ProcessFD> startToolChild(const SystemAccount& account, const ToolProcessSpec& spec, toolExecVectors& vectors,
                                 ResourceGroup& group, toolStartFds& fds) {
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) return Fail(SysError("open null input", errno));
  fds.null_fd = null_fd;
  if (::pipe2(fds.out, O_CLOEXEC) != 0 || ::pipe2(fds.err, O_CLOEXEC) != 0) {
    int e = errno;
    fds.closeAll();
    return Fail(SysError("create tool output pipe", e));
  }
  // A socket for the gate: a child that failed early has closed its end,
  // and sending to it must not raise SIGPIPE in the service.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.gate) != 0 || ::pipe2(fds.report, O_CLOEXEC) != 0) {
    int e = errno;
    fds.closeAll();
    return Fail(SysError("create tool start gate", e));
  }

  pid_t pid = ::fork();
  if (pid == 0) {
    runChild(account, spec, vectors.argv.data(), vectors.envp.data(), fds.null_fd, fds.out[1], fds.err[1],
             fds.gate[0], fds.report[1]);
  }
  int fork_err = errno;
  // The write ends leave the service at once, so that each stream ends when
  // the last process holding it exits.
  closeFd(fds.null_fd);
  closeFd(fds.out[1]);
  closeFd(fds.err[1]);
  closeFd(fds.gate[0]);
  closeFd(fds.report[1]);
  if (pid < 0) {
    fds.closeAll();
    return Fail(SysError("create tool process", fork_err));
  }
  // Only this thread reaps the child, so its PID is not reused before the
  // descriptor is open.
  auto child = ProcessFD::Open(pid);
  // The child waits at its gate until it is inside the group.
  Error assigned = child ? group.AddProcess(pid) : child.error();
  if (assigned) {
    Error killed = ::kill(pid, SIGKILL) == 0 ? Error{} : SysError("terminate tool process", errno);
    reapChild(pid);
    fds.closeAll();
    return Fail(Join(std::move(assigned), joinUnconfirmed(spec.IsolatedToolTree, std::move(killed))));
  }
  char go = 1;
  ssize_t wrote;
  do {
    wrote = ::send(fds.gate[1], &go, 1, MSG_NOSIGNAL);
  } while (wrote < 0 && errno == EINTR);
  int send_err = errno;
  closeFd(fds.gate[1]);
  // The report pipe closes on a successful exec; an errno arrives otherwise.
  int child_err = 0;
  ssize_t got;
  do {
    got = ::read(fds.report[0], &child_err, sizeof child_err);
  } while (got < 0 && errno == EINTR);
  closeFd(fds.report[0]);
  if (got == static_cast<ssize_t>(sizeof child_err)) {
    reapChild(pid);
    fds.closeAll();
    if (child_err < 0) return Fail(SysError("prepare tool process", -child_err));
    return Fail(SysError("create tool process " + spec.Executable, child_err));
  }
  if (wrote != 1) {
    Error resume = SysError("resume tool process", send_err);
    Error terminated = joinUnconfirmed(spec.IsolatedToolTree, terminateGroup(group));
    reapChild(pid);
    fds.closeAll();
    return Fail(Join(std::move(resume), std::move(terminated)));
  }
  return std::move(*child);
}

// The started tool to its end: both output streams consumed on threads of
// their own, the group waited empty (or killed when the context ends) and
// the child reaped; the exit code of the tool.
Result<int> superviseToolChild(const Context& ctx, const ToolProcessSpec& spec, ResourceGroup& group,
                               const ProcessFD& child, toolStartFds& fds, const ToolStreamConsumer& stdout_consumer,
                               const ToolStreamConsumer& stderr_consumer) {
  const pid_t pid = child.pid();
  pipeStream stdout_stream(fds.out[0]);
  pipeStream stderr_stream(fds.err[0]);
  fds.out[0] = fds.err[0] = -1;
  sync::Signal drained;
  std::atomic<int> remaining{2};
  auto consume = [&](const ToolStreamConsumer& consumer, pipeStream& stream) {
    if (consumer) {
      consumer(stream);
    } else {
      StreamToolLines(stream, nullptr);
    }
    if (remaining.fetch_sub(1) == 1) drained.Close();
  };
  std::thread stdout_task(consume, std::cref(stdout_consumer), std::ref(stdout_stream));
  std::thread stderr_task(consume, std::cref(stderr_consumer), std::ref(stderr_stream));
  auto releaseAndJoin = [&] {
    stdout_stream.Release();
    stderr_stream.Release();
    stdout_task.join();
    stderr_task.join();
  };

  if (Error waited = waitGroupEmpty(ctx, group)) {
    Error terminated = joinUnconfirmed(spec.IsolatedToolTree, terminateGroup(group));
    releaseAndJoin();
    reapChild(pid);
    return Fail(Join(std::move(waited), std::move(terminated)));
  }
  bool ended = false;
  chan::Select(sync::SignalCase(drained), sync::SignalCase(ctx.Done(), [&] { ended = true; }));
  if (ended && !drained.Closed()) {
    releaseAndJoin();
    reapChild(pid);
    return Fail(Cause(ctx));
  }
  stdout_task.join();
  stderr_task.join();
  auto exit = waitChild(child);
  if (!exit) {
    (void)terminateGroup(group);
    reapChild(pid);
    return Fail(exit.error());
  }
  return exit->Code;
}

}  // namespace

Result<int> RunToolProcess(const Context& ctx, const SystemAccount& account, const ToolProcessSpec& spec,
                           const ToolStreamConsumer& stdout_consumer, const ToolStreamConsumer& stderr_consumer) {
  if (ctx.Err()) return Fail(Cause(ctx));
  QB_CHECK(checkToolSpec(account, spec));
  // Everything the child needs is built before fork.
  toolExecVectors vectors = QB_TRY(toolExecVectorsOf(spec));

  auto opened = ResourceGroup::Open(groupName(), true);
  if (!opened) return Fail(opened.error());
  ResourceGroup group = std::move(*opened);
  // Closing the job: whatever is still in the group is killed, then the
  // group goes. The run's own result is already decided by then.
  struct groupCloser {
    ResourceGroup& g;
    ~groupCloser() {
      (void)terminateGroup(g);
      (void)g.Remove();
    }
  } closeGroup{group};

  toolStartFds fds;
  ProcessFD child = QB_TRY(startToolChild(account, spec, vectors, group, fds));
  return superviseToolChild(ctx, spec, group, child, fds, stdout_consumer, stderr_consumer);
}

}  // namespace qb::platform
