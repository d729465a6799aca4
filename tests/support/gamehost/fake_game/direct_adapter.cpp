/*
 * Runs game processes as plain child processes, so that code written against the runtime adapter
 * can be driven without real isolation. StartProcess forks and records the child under a fresh
 * marker; later calls look it up by the handle's marker and pid, under mu_. Its end is learned in
 * one place, reap, which keeps the wait status so that liveness checks, exit observation, stopping
 * and waiting can all answer from it. Calls about identities, resource groups, firewalls, ports
 * and capacity give fixed answers and change nothing on the machine.
 */
#include "support/gamehost/fake_game/direct_adapter.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/time/clock.h"
#include "gamehost/running/console/store.h"
#include "gamehost/nodestate/runtime/failure.h"

namespace qb::test {

namespace rt = gamehost::runtime;
using namespace std::chrono_literals;

namespace {

// Stands for a held port bundle, but no port was bound, so there is nothing to release.
class noGuard final : public rt::PortGuard {
 public:
  Error Close() override { return {}; }
};

// Returns -1 when the kernel gives no pidfd; poll ignores a negative descriptor, so the waits
// below then just sleep out their interval.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

DirectProcessAdapter::~DirectProcessAdapter() {
  sync::MutexLock lock(mu_);
  for (auto& [marker, c] : children_) {
    // The pid check matters, since kill with 0 or a negative pid would signal a whole group of
    // processes.
    if (!c.exited && c.pid > 0) {
      ::kill(c.pid, SIGKILL);
      // Blocks until the killed child is collected, so no zombie outlives the adapter.
      reap(c, true);
    }
    if (c.pidfd >= 0) ::close(c.pidfd);
    if (c.stdinFd >= 0) ::close(c.stdinFd);
  }
}

// Call with mu_ held. The kernel hands out an exit status once, so it is stored here and later
// calls answer from it. Until the child is reaped its pid cannot be reused, which is why signals
// are sent under the same lock and only while exited is false.
bool DirectProcessAdapter::reap(child& c, bool block) {
  if (c.exited) return true;
  int status = 0;
  const pid_t r = ::waitpid(c.pid, &status, block ? 0 : WNOHANG);
  if (r == c.pid) {
    c.exited = true;
    c.status = status;
  }
  return c.exited;
}

// Call with mu_ held; the pointer is good only until the lock is released, as ForgetAll may clear
// the map. Both marker and pid must match, so a handle from another adapter with the same marker
// but a different pid is not accepted.
DirectProcessAdapter::child* DirectProcessAdapter::find(const Handle& handle) {
  auto it = children_.find(handle.StartMarker);
  if (it == children_.end() || it->second.pid != handle.PID) return nullptr;
  return &it->second;
}

Result<rt::FirewallOwnership> DirectProcessAdapter::ApplyFirewall(const Context&, const rt::PortBundle&,
                                                                  const rt::FirewallOwnership& ownership) {
  rt::FirewallOwnership applied = ownership;
  applied.OpaqueID = "direct";
  return applied;
}
// Always fails, so a test that reaches publishing through this adapter sees an error.
Error DirectProcessAdapter::AtomicPublish(const Context&, const rt::PublishRequest&) {
  return Error::New("direct adapter does not publish");
}
Result<rt::Capabilities> DirectProcessAdapter::Capabilities(const Context&) {
  return rt::Capabilities{true, true, true, true, true, true, true};
}
Result<rt::ResourceHandle> DirectProcessAdapter::CreateResourceGroup(const Context&, const rt::InstanceIdentity& identity,
                                                                     const rt::ResourcePolicy& policy) {
  // Echoes the policy back without enforcing it: StartProcess ignores the resource handle.
  return rt::ResourceHandle{identity.InstanceID, "direct-" + identity.InstanceID, policy};
}
Error DirectProcessAdapter::DestroyResourceGroup(const Context&, const rt::ResourceHandle&) { return {}; }
Result<rt::CapacityMeasurement> DirectProcessAdapter::MeasureCapacity(const Context&, const rt::InstancePaths&) {
  constexpr std::uint64_t kGiB = 1ULL << 30;
  // Fixed figures, so results do not depend on the machine that runs the tests.
  return rt::CapacityMeasurement{64 * kGiB, 1000 * kGiB, 900 * kGiB, true};
}
Result<rt::InstanceIdentity> DirectProcessAdapter::PrepareIdentity(const Context&, std::string_view instance_id) {
  return rt::InstanceIdentity{std::string(instance_id), "QBGH000000000001", "S-1-22-1-" + std::to_string(::getuid()),
                              false};
}
Result<std::unique_ptr<rt::PortGuard>> DirectProcessAdapter::ProbePortBundle(const Context&, const rt::PortBundle&) {
  return std::unique_ptr<rt::PortGuard>(new noGuard());
}
Error DirectProcessAdapter::RemoveFirewall(const Context&, const rt::FirewallOwnership&) { return {}; }
Error DirectProcessAdapter::SecureDirectories(const Context&, const rt::InstanceIdentity&, const rt::InstancePaths&) {
  return {};
}

Result<rt::ProcessHandle> DirectProcessAdapter::StartProcess(const Context&, const rt::InstanceIdentity& identity,
                                                             const rt::ResourceHandle&, const rt::ProcessSpec& spec) {
  int in[2];
  // Close-on-exec keeps the write end out of the game and of other children; an inherited copy
  // would keep stdin from ever reaching its end.
  if (::pipe2(in, O_CLOEXEC) != 0) return Fail(rt::NewFailure(rt::kRuntimeStateConflict, "create_stdin_pipe"));
  std::vector<std::string> args{spec.Executable};
  args.insert(args.end(), spec.Arguments.begin(), spec.Arguments.end());
  // argv and envp point into args and env, which must not change before execve. All of this is
  // built before the fork, because a child forked from a threaded process should not allocate.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = spec.Environment;
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string console = consoleFile_;
  std::error_code sized;
  // Output is appended, so the file's size before the fork is where this run's output begins: with
  // 1200 bytes from earlier runs, reading starts at 1200.
  const std::uintmax_t consoleFrom = console.empty() ? 0 : std::filesystem::file_size(console, sized);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    if (!console.empty()) {
      const int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (out >= 0) {
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
      }
    }
    // A failed chdir or execve does not fail the start: the caller still gets a handle, and the
    // process is seen to exit with code 126 or 127.
    if (!spec.WorkingDirectory.empty() && ::chdir(spec.WorkingDirectory.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  if (pid < 0) {
    ::close(in[1]);
    return Fail(rt::NewFailure(rt::kStartExecutableUnavailable, "start_game_process"));
  }
  sync::MutexLock lock(mu_);
  child c;
  c.instance = identity.InstanceID;
  c.pid = pid;
  c.pidfd = pidfdOpen(pid);
  // Without managed stdin the write end is closed, so the game reads end of file at once and stop
  // lines are refused.
  if (spec.ManagedStdin) {
    c.stdinFd = in[1];
  } else {
    ::close(in[1]);
  }
  c.run = ++next_;
  // A file that did not exist yet sets the error code, and the run then starts at 0.
  c.consoleFrom = sized ? 0 : consoleFrom;
  const std::string marker = "direct-" + std::to_string(c.run);
  children_[marker] = c;
  return rt::ProcessHandle{identity.InstanceID, pid, marker, "direct"};
}

Result<platform::LoopbackOwner> DirectProcessAdapter::GameListenerOwner(const Context&,
                                                                        std::string_view instance_id) {
  // Members runs later and looks up the children afresh on each call, so the adapter must outlive
  // the returned owner and the caller must not hold mu_. The id is copied because the view may be
  // gone by then.
  return platform::LoopbackOwner{
      .UID = ::geteuid(), .Members = [this, instance = std::string(instance_id)]() -> Result<std::vector<pid_t>> {
        sync::MutexLock lock(mu_);
        std::vector<pid_t> running;
        for (auto& [marker, c] : children_) {
          if (c.instance == instance && !reap(c, false)) running.push_back(c.pid);
        }
        return running;
      }};
}

Result<bool> DirectProcessAdapter::CheckProcessAlive(const Context&, const Handle& handle) {
  sync::MutexLock lock(mu_);
  child* c = find(handle);
  // An unknown handle is an error, not false, so it is not mistaken for a process that has exited.
  if (c == nullptr) return Fail(rt::NewFailure(rt::kRuntimeStateConflict, "check_process_alive"));
  return !reap(*c, false);
}

Result<gamehost::console::Page> DirectProcessAdapter::ReadProcessConsole(const Context&, const Handle& handle) {
  std::uintmax_t from = 0;
  int run = 0;
  {
    sync::MutexLock lock(mu_);
    child* c = find(handle);
    if (c == nullptr || consoleFile_.empty()) return gamehost::console::Page{};
    from = c->consoleFrom;
    run = c->run;
  }
  gamehost::console::Page page;
  // Zero padding makes ids sort as text in run order: run 26 gives
  // "00000000000000000026-000000000000001a".
  page.RunID = fmt::format("{:020d}-{:016x}", run, run);
  page.ObservedAt = SystemClockInstance().Now();
  std::ifstream in(consoleFile_, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(from));
  for (std::string line; std::getline(in, line);) {
    // The file carries no times or stream names, so each line gets the time of this read and the
    // source STDOUT, stderr output included.
    page.Entries.push_back({.At = page.ObservedAt, .Source = "STDOUT", .Text = line, .Gap = false});
  }
  return page;
}

Result<bool> DirectProcessAdapter::CheckMainProcessAlive(const Context& ctx, const Handle& handle) {
  return CheckProcessAlive(ctx, handle);
}

rt::ProcessExitObservation DirectProcessAdapter::ObserveProcessExit(const Context&, const Handle& handle) {
  sync::MutexLock lock(mu_);
  child* c = find(handle);
  rt::ProcessExitObservation out;
  // An unknown handle gives the same untouched observation as a process still running.
  if (c == nullptr || !reap(*c, false)) return out;
  out.Exited = true;
  // A death by signal is reported the shell's way, as 128 plus the signal: SIGKILL (9) gives 137,
  // SIGTERM (15) gives 143.
  out.Status.ExitCode = WIFEXITED(c->status) ? WEXITSTATUS(c->status) : 128 + WTERMSIG(c->status);
  // A plain child has no memory limit to break, so killsAreOOM_ lets a SIGKILL stand for an
  // out-of-memory kill.
  out.Status.OOMKilled = killsAreOOM_ && WIFSIGNALED(c->status) && WTERMSIG(c->status) == SIGKILL;
  return out;
}

// Sends SIGTERM, then waits until the child exits, the timeout passes or the context ends. The
// last two both fail as a timeout unless force is set, in which case SIGKILL follows.
Error DirectProcessAdapter::StopProcess(const Context& ctx, const Handle& handle, Duration timeout, bool force) {
  int pidfd = -1;
  {
    sync::MutexLock lock(mu_);
    child* c = find(handle);
    if (c == nullptr) return rt::NewFailure(rt::kRuntimeStateConflict, "stop_game_process");
    if (reap(*c, false)) return {};
    pidfd = c->pidfd;
    ::kill(c->pid, SIGTERM);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    {
      // The lock is taken anew each round and not held during the poll, so other calls can
      // proceed. The child is looked up again because it may have been forgotten meanwhile.
      sync::MutexLock lock(mu_);
      child* c = find(handle);
      if (c == nullptr || reap(*c, false)) return {};
    }
    if (std::chrono::steady_clock::now() >= deadline || ctx.Err()) break;
    // The pidfd becomes readable when the process exits, so the wait ends early; the 20 ms limit
    // bounds how late the deadline or a cancelled context is noticed.
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, 20);
  }
  if (!force) return rt::NewFailure(rt::kGracefulStopTimedOut, "graceful_stop_timeout");
  return ForceStopProcess(ctx, handle);
}

// Only sends the signal and does not wait for the exit; WaitProcess or a later check collects it.
Error DirectProcessAdapter::ForceStopProcess(const Context&, const Handle& handle) {
  sync::MutexLock lock(mu_);
  child* c = find(handle);
  if (c == nullptr) return rt::NewFailure(rt::kRuntimeStateConflict, "force_stop_game_process");
  if (!c->exited) ::kill(c->pid, SIGKILL);
  return {};
}

Result<rt::ExitStatus> DirectProcessAdapter::WaitProcess(const Context& ctx, const Handle& handle) {
  for (;;) {
    int pidfd = -1;
    {
      sync::MutexLock lock(mu_);
      child* c = find(handle);
      if (c == nullptr) return Fail(rt::NewFailure(rt::kRuntimeStateConflict, "wait_game_process"));
      // Checked before the context, so an exit that has already happened is returned even when the
      // context is cancelled.
      if (reap(*c, false)) {
        rt::ExitStatus status;
        status.ExitCode = WIFEXITED(c->status) ? WEXITSTATUS(c->status) : 128 + WTERMSIG(c->status);
        return status;
      }
      pidfd = c->pidfd;
    }
    if (ctx.Err()) return Fail(Cause(ctx));
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, 20);
  }
}

Error DirectProcessAdapter::WriteStopLine(const Context& ctx, const Handle& handle, std::string_view line) {
  return WriteEncodedStopLine(ctx, handle, line, "UTF8");
}

// The encoding name is ignored: the bytes go out as given, with a newline added.
Error DirectProcessAdapter::WriteEncodedStopLine(const Context&, const Handle& handle, std::string_view line,
                                                 std::string_view) {
  sync::MutexLock lock(mu_);
  child* c = find(handle);
  if (c == nullptr || c->stdinFd < 0) return rt::NewFailure(rt::kStopChannelLost, "write_stop_line");
  std::string data(line);
  data.push_back('\n');
  if (::write(c->stdinFd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    return rt::NewFailure(rt::kStopChannelLost, "write_stop_line");
  }
  return {};
}

Result<rt::ProcessMetricsSample> DirectProcessAdapter::SampleProcessMetrics(const Context&, const Handle& handle) {
  MetricsScript script;
  {
    sync::MutexLock lock(mu_);
    child* c = find(handle);
    if (c == nullptr || reap(*c, false)) return Fail(rt::NewFailure(rt::kRuntimeStateConflict, "sample_process"));
    // Copied so that the script runs without mu_ held and may call the adapter itself.
    script = metrics_;
  }
  if (script) return script(handle);
  // utime and stime (fields 14 and 15) in clock ticks, the resident set
  // (field 24) in pages, the start (field 22) in ticks after boot.
  std::FILE* f = std::fopen(("/proc/" + std::to_string(handle.PID) + "/stat").c_str(), "r");
  if (f == nullptr) return Fail(rt::NewFailure(rt::kRuntimeStateConflict, "sample_process"));
  char buf[2048];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // The process name in parentheses may hold spaces and parentheses of its own, so parsing starts
  // after the last one.
  const char* rest = std::strrchr(buf, ')');
  if (rest == nullptr) return Fail(rt::NewFailure(rt::kRuntimeStateConflict, "sample_process"));
  std::vector<unsigned long long> fields;
  for (const char* p = rest + 2; *p != '\0';) {
    char* end = nullptr;
    fields.push_back(std::strtoull(p, &end, 10));
    // Nothing numeric was read here, so one character is skipped; this is how the state letter is
    // passed.
    if (end == p) {
      ++p;
      continue;
    }
    p = end;
  }
  // The state letter (field 3) is skipped: fields[0] is field 4.
  if (fields.size() < 21) return Fail(rt::NewFailure(rt::kRuntimeStateConflict, "sample_process"));
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  rt::ProcessMetricsSample sample;
  // fields[10] and fields[11] are fields 14 and 15: 250 and 50 ticks at 100 per second give 3.0
  // seconds.
  sample.CPUSeconds = static_cast<double>(fields[10] + fields[11]) / hz;
  sample.MemoryBytes = fields[20] * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
  return sample;
}

void DirectProcessAdapter::Kill(const Handle& handle, int sig) {
  sync::MutexLock lock(mu_);
  if (child* c = find(handle); c != nullptr && !c->exited) ::kill(c->pid, sig);
}

// Drops the records without signalling the processes, which run on and are no longer killed by the
// destructor. Closing a managed stdin lets the game see end of file, and old handles stop
// matching.
void DirectProcessAdapter::ForgetAll() {
  sync::MutexLock lock(mu_);
  for (auto& [marker, c] : children_) {
    if (c.pidfd >= 0) ::close(c.pidfd);
    if (c.stdinFd >= 0) ::close(c.stdinFd);
  }
  children_.clear();
}

}  // namespace qb::test
