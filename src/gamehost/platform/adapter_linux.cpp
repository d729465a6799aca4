// The game platform adapter on this platform. It keeps the records, keys and
// texts of the adapter's Windows design (job names, "windows-process:" keys,
// its error texts), since the supervisor, the journal and the instance
// operations store and compare them, and does the Linux equivalent of each
// step: a session per game for its process tree, SIGTERM and SIGKILL of the
// tree, waitpid for its exit, /proc to observe it.
#include <signal.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/sync/signal.h"
#include "base/time/clock.h"
#include "gamehost/platform/adapter.h"
#include "gamehost/platform/adapter_internal.h"
#include "gamehost/runtime/failure.h"
#include "platform/sid.h"

namespace qb::gamehost::platform {

using runtime::ExitStatus;
using runtime::InstanceIdentity;
using runtime::NewFailure;
using runtime::ProcessHandle;

namespace {

// Upper limit for a group to become empty after it has been terminated. It is separate from the
// caller's stop timeout, which covers just the graceful part of a stop.
constexpr auto kJobEmptyBound = std::chrono::seconds(30);
// This name has 16 characters, so instanceJobIDForm refuses it; ReadInstanceIdentity accepts it
// through a comparison of its own.
constexpr std::string_view kSteamToolIdentity = "qb-tool-steamcmd";

Error sysError(std::string_view what, int err) { return Errorf("%s: %s", what, std::strerror(err)); }

// The count is taken once, on the first call, and kept for the life of the process, so a later
// change of CPU affinity does not alter how caps are computed. The affinity mask comes first
// because it counts the CPUs this process may use, not those of the machine: pinned to 2 of 16
// CPUs, it returns 2. If the mask cannot be read, the hardware count stands in, and an unknown
// hardware count of 0 becomes 1.
std::uint32_t processorsAtStart() {
  static const std::uint32_t count = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
      int n = CPU_COUNT(&set);
      if (n > 0) return static_cast<std::uint32_t>(n);
    }
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1U;
  }();
  return count;
}

// 36 characters without separators, or the SteamCMD tool workspace.
bool instanceJobIDForm(std::string_view id) {
  return id.size() == 36 && id.find_first_of("/\\:") == std::string_view::npos;
}

// A state under a handle's key that names another PID or start.
template <typename State>
bool mismatched(const State& state, const ProcessHandle& handle) {
  return state.pid != handle.PID || state.startMarker != handle.StartMarker;
}

// The main process of a start is alive: present, not a zombie, and the same
// start (a reused PID is another process).
bool mainProcessRunning(pid_t pid, std::string_view start_marker) {
  auto st = readProcStat(pid);
  if (!st || st->state == 'Z' || st->state == 'X') return false;
  // The process can vanish between the two reads of /proc. The marker is then missing, and the
  // answer is false, as it is for a marker of another start.
  auto marker = startMarkerFor(pid);
  return marker && *marker == start_marker;
}

}  // namespace

// The adapter's record of one started game process.
struct windowsProcessState {
  std::string consoleRun;
  // Also the ID of the game's process group, so a signal to the negated value reaches the group.
  // Once the waiter has reaped the game, the kernel may give the number to another process.
  pid_t pid = 0;
  // It is -1 when the start had no managed stdin and again after the exit waiter has closed it.
  // Use and close both happen under the adapter's mutex_.
  int stdinWrite = -1;  // the service's end of the managed stdin socket
  // Tells this start from another that got the same PID. It is also a number: SampleProcessMetrics
  // parses it as nanoseconds since the epoch to work out the uptime.
  std::string startMarker;
  // Closed by the exit waiter as its last step under mutex_, after exitStatus and waitErr are set.
  // Whoever finds it closed and holds mutex_ therefore reads final values.
  sync::Signal done;
  ExitStatus exitStatus;
  Error waitErr;
  // Set by the stop calls under mutex_ and copied into the exit status by the waiter. A value set
  // after that copy no longer changes what is reported.
  bool expected = false;
  std::weak_ptr<jobObject> job;  // borrowed from the adapter's jobs
  std::unique_ptr<consoleCapture> capture;
  // The exit waiter; joined when the exit is released (it has returned by
  // then, or is about to) or when the adapter goes.
  std::thread waiter;

  // Destroying a joinable std::thread ends the whole program, hence the join. The waiter needs the
  // adapter's mutex_ to finish, so the last reference to a state must not be dropped while that
  // lock is held.
  ~windowsProcessState() {
    if (waiter.joinable()) waiter.join();
  }
};

// Runs games in named jobs and tracks each start until its exit is released. The usual order is
// PrepareIdentity, CreateResourceGroup, StartProcess, a stop or wait, ReleaseProcessExit, then the
// release of the group. Each start gets a waiter thread that reaps the game and publishes its
// status under mutex_. Calls that find no record of a handle mostly fall back to the job of the
// instance's name, so they can answer for games this adapter object did not start. Where both
// locks are needed, profileMutex_ is taken before mutex_; the reverse order could deadlock.
class windowsAdapter final : public runtime::NativeAdapter,
                             public runtime::EncodedManagedStdinStop,
                             public runtime::ImmediateProcessTerminator,
                             public runtime::InstanceProcessGroupObserver,
                             public runtime::InstanceResourceGroupReleaser,
                             public runtime::MainProcessProbe,
                             public runtime::ManagedStdinStop,
                             public runtime::ProcessExitObserver,
                             public runtime::ProcessExitReleaser,
                             public runtime::ProcessMetricsSampler,
                             public InstanceJobInspector,
                             public SteamToolHelperSetter,
                             public LocalInstancePermissionLookupSetter,
                             public LocalModProtectionLookupSetter,
                             public ConsoleStoreSetter {
 public:
  // One path serves both helpers at first. The console helper's path is const, while the Steam
  // tool's can be replaced later through its setter.
  explicit windowsAdapter(std::string helper_executable)
      : consoleHelperExecutable_(std::move(helper_executable)) {
    SetSteamToolHelperExecutable(consoleHelperExecutable_);
  }

  // Every job was created to end its processes when the service lets go of
  // it, and the exit waiters return once they have.
  ~windowsAdapter() override {
    std::vector<std::shared_ptr<jobObject>> jobs;
    std::map<std::string, std::shared_ptr<windowsProcessState>> processes;
    {
      // The lock covers just the copying. Ending the jobs and joining the waiters happen after it
      // is released, because each waiter takes the same lock to record its exit.
      std::lock_guard lock(mutex_);
      for (auto& [key, job] : jobs_) jobs.push_back(job);
      processes.swap(processes_);
    }
    for (auto& job : jobs) (void)job->Terminate();
    for (auto& [key, state] : processes) {
      // A closed signal means the PID was reaped and its number may belong to another process, so
      // such a state gets no signal.
      if (!state->done.Closed()) {
        ::kill(-state->pid, SIGKILL);
        ::kill(state->pid, SIGKILL);
      }
    }
    // Each state joins its waiter, which records the exit under mutex_:
    // outside that lock.
    processes.clear();
  }

  // --- setters and lookups -------------------------------------------------

  void SetSteamToolHelperExecutable(std::string path) override {
    std::lock_guard lock(mutex_);
    steamToolHelperExecutable_ = std::move(path);
  }
  void SetLocalInstancePermissionLookup(LocalInstancePermissionLookup lookup) override {
    std::lock_guard lock(mutex_);
    localPermissionLookup_ = std::move(lookup);
  }
  void SetLocalModProtectionLookup(LocalModProtectionLookup lookup) override {
    std::lock_guard lock(mutex_);
    localModProtectionLookup_ = std::move(lookup);
  }
  void SetConsoleStore(std::shared_ptr<ConsoleStore> store) override {
    // StartProcess copies this pointer under the same lock, so a new store applies to later
    // starts. With a null store, a start opens no console capture.
    std::lock_guard lock(mutex_);
    consoleStore_ = std::move(store);
  }

  // --- capabilities and identity --------------------------------------------

  // Games here share one low-privilege account, run without directory access
  // lists, memory or CPU limits, and no firewall tool exists: only port
  // probing and atomic publication are real.
  Result<runtime::Capabilities> Capabilities(const Context&) override {
    {
      std::lock_guard lock(mutex_);
      icaclsPath_.clear();
      netshPath_.clear();
    }
    runtime::Capabilities caps;
    caps.PortInspection = true;
    caps.AtomicPublish = true;
    return caps;
  }

  // Registers the launch account under the instance ID. CreateResourceGroup and StartProcess both
  // refuse an instance without this entry, so this call has to come before them. A repeated call
  // replaces the entry with the account as it is now.
  Result<InstanceIdentity> PrepareIdentity(const Context& ctx, std::string_view instance_id) override {
    QB_CHECK(runtime::ValidateInstanceID(instance_id));
    if (ctx.Err()) return Fail(Cause(ctx));
    auto account = sharedLaunchAccount();
    if (!account) return Fail(NewFailure(runtime::kInstanceIdentityUnsafe, "prepare_identity", account.error()));
    InstanceIdentity identity{std::string(instance_id), account->name, qb::platform::SIDForUID(account->uid), false};
    std::lock_guard lock(mutex_);
    tokens_[std::string(instance_id)] = *account;
    return identity;
  }

  Error SecureDirectories(const Context&, const InstanceIdentity&, const runtime::InstancePaths&) override {
    return NewFailure(runtime::kCapabilityAbsent, "secure_instance_directories",
                      Error::New("directory access lists are not available on this platform"));
  }

  // --- capacity and resource groups -----------------------------------------

  Result<runtime::CapacityMeasurement> MeasureCapacity(const Context&, const runtime::InstancePaths& paths) override {
    QB_CHECK(runtime::ValidateInstancePaths(paths));
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page_size = ::sysconf(_SC_PAGE_SIZE);
    if (pages < 0 || page_size < 0) return Fail(sysError("read memory status", errno));
    // The volume that holds the root: the root itself, or its nearest
    // existing ancestor before it is created.
    std::string path = paths.Root;
    struct statvfs vfs {};
    // Climbs one directory at a time while the path does not exist. With only /srv present,
    // /srv/games/a becomes /srv/games and then /srv, which is measured. For /data the last slash
    // is at position 0, so the next path is "/" and not an empty string. An error other than
    // ENOENT ends the search at once.
    while (::statvfs(path.c_str(), &vfs) != 0) {
      if (errno != ENOENT || path == "/") return Fail(sysError("read disk space", errno));
      size_t slash = path.rfind('/');
      path = slash == 0 ? "/" : path.substr(0, slash);
    }
    runtime::CapacityMeasurement m;
    m.MemoryTotalBytes = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
    // Block counts are in units of f_frsize, and the cast makes the product 64 bits wide:
    // 1,000,000 blocks of 4096 bytes give 4,096,000,000. The free figure uses f_bavail, which
    // leaves out blocks reserved for the superuser.
    m.DiskTotalBytes = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
    m.DiskFreeBytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    // Free space is not part of this test: a full disk, with 0 bytes free, is still a complete
    // measurement.
    m.Complete = m.MemoryTotalBytes != 0 && m.DiskTotalBytes != 0;
    return m;
  }

  // Calling this again for the same instance replaces the registered job, but only if the earlier
  // one has no processes left; otherwise it returns ErrJobStillRunning and the old entry stays.
  // The new job is registered after its limits are set, so StartProcess cannot pick it up from the
  // map half configured.
  Result<runtime::ResourceHandle> CreateResourceGroup(const Context&, const InstanceIdentity& identity,
                                                      const runtime::ResourcePolicy& policy) override {
    // Held to the end, so that no start can slip in between the check that the earlier job is
    // empty and its replacement.
    std::lock_guard profile(profileMutex_);
    QB_CHECK(policy.Validate());
    std::string key = resourceGroupKey(identity.InstanceID);
    std::shared_ptr<jobObject> previous;
    {
      std::lock_guard lock(mutex_);
      if (!tokens_.contains(identity.InstanceID) || identity.Privileged) return Fail(ErrInstanceTokenUnavailable);
      if (auto it = jobs_.find(key); it != jobs_.end()) previous = it->second;
    }
    if (previous) QB_CHECK(releaseGameProfileLocked(*previous));
    std::shared_ptr<jobObject> job = jobsByName_.Open(windowsObjectName(identity.InstanceID));
    std::uint32_t flags = 3;
    // The weight applies unless the policy has a cap. The value carries one or the other, and
    // flags changes along with it, so the two must be set as a pair.
    std::uint32_t value = cpuRateWeight(policy.CPUWeight);
    if (policy.CPUCapMilli != 0) {
      flags = 5;
      // The cap is converted with the number of usable processors. A failed conversion returns
      // here, before the job is registered.
      value = QB_TRY(cpuHardCapRate(policy.CPUCapMilli, processorsAtStart()));
    }
    job->SetLimits(policy.MemoryBytes, flags, value);
    job->SetKillOnClose(true);
    {
      std::lock_guard lock(mutex_);
      jobs_[key] = job;
    }
    return runtime::ResourceHandle{identity.InstanceID, key, policy};
  }

  // Ends whatever still runs in the group and then forgets it. If the processes do not go in time,
  // or the wait is cancelled, the job stays registered and the call can be repeated. After a
  // success, a second call with the same handle gets ErrJobOwnershipInvalid, not success.
  Error DestroyResourceGroup(const Context& ctx, const runtime::ResourceHandle& handle) override {
    std::lock_guard profile(profileMutex_);
    std::shared_ptr<jobObject> job;
    {
      std::lock_guard lock(mutex_);
      // The key must be the one derived from the handle's own instance ID, so a handle that pairs
      // one instance with another's key finds no job.
      if (handle.OpaqueID == resourceGroupKey(handle.InstanceID)) {
        if (auto it = jobs_.find(handle.OpaqueID); it != jobs_.end()) job = it->second;
      }
    }
    if (!job) return ErrJobOwnershipInvalid;
    std::uint32_t active = QB_TRY(job->ActiveProcesses());
    if (active > 0) {
      QB_CHECK(job->Terminate());
      // Derived from the caller's context, so the wait ends at whichever comes first: the caller's
      // cancellation or the 30 seconds.
      auto [bounded, cancel] = WithTimeout(ctx, kJobEmptyBound);
      Error waited = waitWindowsJobEmpty(bounded, *job);
      cancel();
      if (waited) return waited;
    }
    QB_CHECK(releaseGameProfileLocked(*job));
    std::lock_guard lock(mutex_);
    jobs_.erase(handle.OpaqueID);
    return {};
  }

  // Unlike DestroyResourceGroup, this ends nothing: a group with live processes yields
  // ErrJobStillRunning. An instance that is not registered here is checked by its job name and, if
  // empty, counts as released.
  Error ReleaseInstanceResourceGroup(const Context&, std::string_view instance_id) override {
    std::lock_guard profile(profileMutex_);
    std::string key = resourceGroupKey(instance_id);
    std::shared_ptr<jobObject> job;
    bool registered = false;
    {
      std::lock_guard lock(mutex_);
      if (auto it = jobs_.find(key); it != jobs_.end()) {
        job = it->second;
        registered = true;
      }
    }
    if (!job) job = jobsByName_.Open(windowsObjectName(instance_id));
    std::uint32_t active = QB_TRY(job->ActiveProcesses());
    if (active > 0) return ErrJobStillRunning;
    if (registered) {
      QB_CHECK(releaseGameProfileLocked(*job));
      std::lock_guard lock(mutex_);
      // mutex_ was dropped while the job was being checked, so the entry is erased only if it
      // still holds that same job.
      if (auto it = jobs_.find(key); it != jobs_.end() && it->second == job) jobs_.erase(it);
    }
    return {};
  }

  Result<bool> InstanceProcessGroupAlive(const Context&, std::string_view instance_id) override {
    std::shared_ptr<jobObject> job = jobsByName_.Open(windowsObjectName(instance_id));
    std::uint32_t active = QB_TRY(job->ActiveProcesses());
    return active > 0;
  }

  // --- launch ---------------------------------------------------------------

  Result<ProcessHandle> StartProcess(const Context& ctx, const InstanceIdentity& identity,
                                     const runtime::ResourceHandle& resources,
                                     const runtime::ProcessSpec& spec) override {
    // Refused before a descriptor, capture or process exists, so there is nothing to undo.
    if (!spec.StartupEnvironment.empty()) return Fail(ErrStartupEnvironment);
    if (ctx.Err()) return Fail(Cause(ctx));
    std::lock_guard profile(profileMutex_);
    launchAccount account;
    std::shared_ptr<jobObject> job;
    std::shared_ptr<ConsoleStore> store;
    {
      // Account, job and store are copied out as one consistent set. The launch then works on the
      // copies without mutex_, so stops and observations of other games need not wait for it.
      std::lock_guard lock(mutex_);
      auto token = tokens_.find(identity.InstanceID);
      auto found = jobs_.find(resources.OpaqueID);
      if (token == tokens_.end() || found == jobs_.end() || identity.Privileged ||
          resources.InstanceID != identity.InstanceID) {
        return Fail(ErrIdentityOrJobUnavailable);
      }
      account = token->second;
      job = found->second;
      store = consoleStore_;
    }
    // One game per job: an earlier start whose processes still run keeps it.
    QB_CHECK(releaseGameProfileLocked(*job));
    // Asked a second time because waiting for profileMutex_ may have taken long enough for the
    // caller to give up.
    if (ctx.Err()) return Fail(Cause(ctx));

    spawnRequest request;
    request.executable = spec.Executable;
    // By convention argv[0] is the program itself. An executable /g/server with arguments -p and 1
    // gives the vector /g/server, -p, 1.
    request.argv.push_back(spec.Executable);
    request.argv.insert(request.argv.end(), spec.Arguments.begin(), spec.Arguments.end());
    request.env = isolatedEnvironment(spec.Environment, account);
    request.workingDirectory = spec.WorkingDirectory;
    // Points at the local copy, which has to outlive the spawn call below.
    request.account = &account;

    // Index 0 is the game's end and index 1 the service's. A slot goes back to -1 as soon as its
    // descriptor is closed or handed on, which lets close_stdin run on any failure path without
    // closing a number twice.
    int stdin_pair[2] = {-1, -1};
    auto close_stdin = [&] {
      for (int& fd : stdin_pair) {
        if (fd >= 0) ::close(fd);
        fd = -1;
      }
    };
    if (spec.ManagedStdin) {
      // A socket pair rather than a pipe, because the send in WriteEncodedStopLine and its flags
      // work on sockets alone. Close-on-exec keeps both ends from leaking into programs started at
      // the same moment.
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, stdin_pair) != 0) {
        return Fail(sysError("create managed stdin", errno));
      }
      // The game only reads; the service only writes.
      ::shutdown(stdin_pair[0], SHUT_WR);
      ::shutdown(stdin_pair[1], SHUT_RD);
      request.stdinFd = stdin_pair[0];
    }
    std::unique_ptr<consoleCapture> capture;
    if (store) {
      auto opened = consoleCapture::Open(store, identity.InstanceID);
      if (!opened) {
        close_stdin();
        return Fail(opened.error());
      }
      capture = std::move(*opened);
      request.stdoutFd = capture->stdoutWrite();
      request.stderrFd = capture->stderrWrite();
    }

    auto spawned = spawnInJob(request, *job);
    // Runs whether or not the spawn succeeded: while the service keeps write ends open, the
    // readers of the game's output could not see its end.
    if (capture) capture->closeInherited();
    // The service must give up its copy of the game's end. Otherwise that end would stay open
    // after the game is gone, and a stop line could still appear to be delivered.
    if (stdin_pair[0] >= 0) {
      ::close(stdin_pair[0]);
      stdin_pair[0] = -1;
    }
    if (!spawned) {
      close_stdin();
      return Fail(spawned.error());
    }

    auto state = std::make_shared<windowsProcessState>();
    state->pid = spawned->pid;
    state->startMarker = spawned->startMarker;
    // The state owns the service's end from here on, and the exit waiter closes it.
    state->stdinWrite = stdin_pair[1];
    stdin_pair[1] = -1;
    state->job = job;
    // PID and start marker together form the key, so a later start that happens to reuse the PID
    // gets a different entry. The same string goes out as the handle's OpaqueID, by which later
    // calls find the state.
    std::string key = processKey(spawned->pid, spawned->startMarker);
    // The raw pointer stays usable after the unique_ptr moves into the state, so the readers start
    // once the capture has its lasting owner.
    consoleCapture* readers = capture.get();
    state->capture = std::move(capture);
    if (readers != nullptr) readers->startReaders();
    {
      // Under the lock, so that no one finds the state before its waiter.
      std::lock_guard lock(mutex_);
      // The thread gets a raw pointer on purpose. With a shared one it could hold the last
      // reference itself, and the state's destructor would then try to join the thread it runs on.
      // The destructor's join keeps the raw pointer valid for as long as the thread runs. A game
      // that exits at once is still recorded after this block, since its waiter needs mutex_.
      state->waiter = std::thread([this, raw = state.get()] { waitWindowsProcess(*raw); });
      processes_[key] = state;
    }
    return ProcessHandle{identity.InstanceID, spawned->pid, spawned->startMarker, key};
  }

  // --- stop, wait and liveness ---------------------------------------------

  Result<bool> CheckProcessAlive(const Context&, const ProcessHandle& handle) override {
    QB_CHECK(validateWindowsProcessOwnership(handle));
    std::shared_ptr<windowsProcessState> state = QB_TRY(registeredState(handle));
    if (state) {
      // The main process is enough for a yes. Once it has ended, the rest of the job decides: if a
      // launcher starts a server and exits, this call still answers true while
      // CheckMainProcessAlive answers false.
      if (!state->done.Closed()) return true;
      std::uint32_t active = QB_TRY(jobOf(*state, handle.InstanceID)->ActiveProcesses());
      return active > 0;
    }
    std::shared_ptr<jobObject> job = jobsByName_.Open(windowsObjectName(handle.InstanceID));
    std::uint32_t active = QB_TRY(job->ActiveProcesses());
    return active > 0;
  }

  // Asks the process group to end with SIGTERM, waits for the whole job to empty and, if force is
  // set, terminates what is left. A game already gone is a success. A live one must have a record
  // in this adapter, since the signal goes to the recorded PID; ForceStopProcess has no such need.
  Error StopProcess(const Context& ctx, const ProcessHandle& handle, Duration timeout, bool force) override {
    if (ctx.Err()) return Cause(ctx);
    bool alive = QB_TRY(CheckProcessAlive(ctx, handle));
    if (!alive) return {};
    std::shared_ptr<windowsProcessState> state;
    Error control;
    {
      std::lock_guard lock(mutex_);
      auto it = processes_.find(handle.OpaqueID);
      if (it == processes_.end() || mismatched(*it->second, handle) || handle.StartMarker.empty()) {
        return ErrProcessOwnership;
      }
      state = it->second;
      // The waiter records an exit under this same lock. Even if the game dies the moment it is
      // signalled, expected is set before the waiter copies it, and the exit is not reported as a
      // crash.
      if (!state->done.Closed()) {
        // The game leads its own process group, as it leads its session.
        if (::kill(-state->pid, SIGTERM) != 0) {
          control = NewFailure(runtime::kStopChannelLost, "generate_console_control_event",
                               sysError("signal game process group", errno));
        } else {
          state->expected = true;
        }
      }
    }
    std::shared_ptr<jobObject> job = jobOf(*state, handle.InstanceID);
    // The signal can fail because the game ended in the meantime, so the job is asked again: empty
    // means stopped, while a live job or a failed check returns the signal's error. With force
    // set, that error is passed over, since termination follows anyway.
    if (control && !force) {
      auto again = CheckProcessAlive(ctx, handle);
      if (!again || *again) return control;
      return {};
    }
    // A zero or negative timeout becomes one second; a timeout of 10 seconds is used as given.
    Duration grace = timeout > Duration::zero() ? timeout : Duration(std::chrono::seconds(1));
    auto [bounded, cancel] = WithTimeout(ctx, grace);
    Error waited = waitWindowsJobEmpty(bounded, *job);
    cancel();
    if (!waited) return {};
    if (!Is(waited, ErrDeadlineExceeded)) return waited;
    // The caller's own deadline also ends the bounded wait with ErrDeadlineExceeded. Checking the
    // outer context tells the two apart, so a caller who ran out of time does not set off a forced
    // stop.
    if (ctx.Err()) return Cause(ctx);
    if (!force) return NewFailure(runtime::kGracefulStopTimedOut, "wait_windows_job_exit");
    {
      // Termination and the mark share one hold of the lock, so the waiter cannot record the exit
      // between them as unexpected. An exit recorded earlier keeps the value it had.
      std::lock_guard lock(mutex_);
      Error terminated = job->Terminate();
      if (terminated) return terminated;
      if (!state->done.Closed()) state->expected = true;
    }
    // A new limit, because the grace period has been used up by now.
    auto [bound, cancel_bound] = WithTimeout(ctx, kJobEmptyBound);
    Error emptied = waitWindowsJobEmpty(bound, *job);
    cancel_bound();
    return emptied;
  }

  // Skips the polite signal. It also works without a record, through the job's name, and an
  // already empty job is a success. A record under the key that names another PID or start is
  // refused, so nothing of a different start is ended.
  Error ForceStopProcess(const Context& ctx, const ProcessHandle& handle) override {
    if (ctx.Err()) return ctx.Err();
    QB_CHECK(validateWindowsProcessOwnership(handle));
    std::shared_ptr<jobObject> job;
    {
      std::lock_guard lock(mutex_);
      if (auto it = processes_.find(handle.OpaqueID); it != processes_.end()) {
        if (mismatched(*it->second, handle)) return ErrProcessOwnership;
        it->second->expected = true;
        job = jobOf(*it->second, handle.InstanceID);
      }
    }
    if (!job) job = jobsByName_.Open(windowsObjectName(handle.InstanceID));
    std::uint32_t active = QB_TRY(job->ActiveProcesses());
    if (active > 0) QB_CHECK(job->Terminate());
    // The wait runs even if nothing was active; termination is not taken as proof that the
    // processes are gone.
    auto [bounded, cancel] = WithTimeout(ctx, kJobEmptyBound);
    Error emptied = waitWindowsJobEmpty(bounded, *job);
    cancel();
    return emptied;
  }

  // Returns after two events: the main process has been reaped and the rest of its job has ended.
  // The status is that of the main process. Without a record it does not wait at all, but reports
  // a running job as an error.
  Result<ExitStatus> WaitProcess(const Context& ctx, const ProcessHandle& handle) override {
    std::shared_ptr<windowsProcessState> state = QB_TRY(registeredState(handle));
    if (state) {
      bool ended = false;
      chan::Select(sync::SignalCase(state->done), DoneCase(ctx, [&] { ended = true; }));
      // The exit and the cancellation can be ready together. An exit that is already recorded goes
      // ahead of the cancellation here.
      if (ended && !state->done.Closed()) return Fail(Cause(ctx));
      QB_CHECK(waitWindowsJobEmpty(ctx, *jobOf(*state, handle.InstanceID)));
      std::lock_guard lock(mutex_);
      if (state->waitErr) return Fail(state->waitErr);
      return state->exitStatus;
    }
    QB_CHECK(validateWindowsProcessOwnership(handle));
    std::shared_ptr<jobObject> job = jobsByName_.Open(windowsObjectName(handle.InstanceID));
    std::uint32_t active = QB_TRY(job->ActiveProcesses());
    if (active > 0) return Fail(ErrJobStillRunning);
    // No one reaped this game here, so its real status is unknown. An empty job yields this fixed
    // status in its place.
    return ExitStatus{0, false, true};
  }

  Error WriteStopLine(const Context& ctx, const ProcessHandle& handle, std::string_view line) override {
    return WriteEncodedStopLine(ctx, handle, line, runtime::kStdinEncodingUTF8);
  }

  Error WriteEncodedStopLine(const Context& ctx, const ProcessHandle& handle, std::string_view line,
                             std::string_view encoding) override {
    if (ctx.Err()) return Cause(ctx);
    // The limit counts the bytes of the line before it is encoded: 128 pass, 129 do not.
    if (handle.OpaqueID.empty() || handle.PID <= 0 || handle.StartMarker.empty() || line.empty() ||
        line.size() > 128) {
      return NewFailure(runtime::kStopChannelLost, "managed_stdin_request");
    }
    std::string bytes = QB_TRY(runtime::EncodeStopLine(line, encoding));
    std::lock_guard lock(mutex_);
    auto it = processes_.find(handle.OpaqueID);
    if (it == processes_.end()) return NewFailure(runtime::kStopChannelLost, "managed_stdin_unavailable");
    windowsProcessState& state = *it->second;
    if (mismatched(state, handle)) return NewFailure(runtime::kRuntimeStateConflict, "managed_stdin_ownership");
    // Tested before the descriptor, which the waiter sets to -1 on exit. In the other order, a
    // game that has ended would be reported as one that had no managed stdin.
    if (state.done.Closed()) return NewFailure(runtime::kStopChannelLost, "managed_stdin_process_exited");
    if (state.stdinWrite < 0) return NewFailure(runtime::kStopChannelLost, "managed_stdin_not_provisioned");
    // One write that never blocks: a game that stopped reading its input must
    // not hold the adapter's lock.
    ssize_t n = ::send(state.stdinWrite, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      return NewFailure(runtime::kStopChannelLost, "managed_stdin_write", sysError("write stop line", errno));
    }
    // A partial write is a failure and the rest is not sent: if 12 of 20 bytes were taken, the
    // game may hold a fragment of the line in its input.
    if (static_cast<size_t>(n) != bytes.size()) return NewFailure(runtime::kStopChannelLost, "managed_stdin_write");
    return {};
  }

  // --- observation ----------------------------------------------------------

  Result<bool> CheckMainProcessAlive(const Context& ctx, const ProcessHandle& handle) override {
    if (ctx.Err()) return Fail(Cause(ctx));
    QB_CHECK(validateWindowsProcessOwnership(handle));
    {
      std::lock_guard lock(mutex_);
      if (auto it = processes_.find(handle.OpaqueID); it != processes_.end()) {
        if (mismatched(*it->second, handle)) return Fail(ErrProcessOwnership);
        if (it->second->done.Closed()) return false;
        return mainProcessRunning(it->second->pid, it->second->startMarker);
      }
    }
    // Without a record, the handle's own PID and start marker are checked against /proc, which
    // needs neither the job nor the waiter.
    return mainProcessRunning(static_cast<pid_t>(handle.PID), handle.StartMarker);
  }

  // Reports what is known now and does not wait for the exit. An observation with neither Exited
  // nor WaitError set means that the game still runs or that there is no record of it; the caller
  // cannot tell which from this result.
  runtime::ProcessExitObservation ObserveProcessExit(const Context& ctx, const ProcessHandle& handle) override {
    runtime::ProcessExitObservation out;
    if (ctx.Err()) {
      out.WaitError = Cause(ctx);
      return out;
    }
    if (Error err = validateWindowsProcessOwnership(handle)) {
      out.WaitError = err;
      return out;
    }
    std::lock_guard lock(mutex_);
    auto it = processes_.find(handle.OpaqueID);
    if (it == processes_.end()) return out;
    if (mismatched(*it->second, handle)) {
      out.WaitError = ErrProcessOwnership;
      return out;
    }
    if (it->second->done.Closed()) {
      out.Status = it->second->exitStatus;
      out.Exited = true;
      // Can be set together with Exited: the waiter has finished, but waitpid failed, so the exit
      // code in the status carries no information.
      out.WaitError = it->second->waitErr;
    }
    return out;
  }

  // Drops the record of a game whose exit is recorded; for one still running, or another start, it
  // does nothing. Read the exit first: afterwards ObserveProcessExit finds no record and
  // WaitProcess can give no more than its fixed status.
  void ReleaseProcessExit(const ProcessHandle& handle) override {
    std::shared_ptr<windowsProcessState> released;
    {
      std::lock_guard lock(mutex_);
      auto it = processes_.find(handle.OpaqueID);
      if (it == processes_.end() || mismatched(*it->second, handle) || !it->second->done.Closed()) return;
      // Moving the reference out delays the destructor until the lock is free. A WaitProcess call
      // that still holds the state keeps it alive beyond that.
      released = std::move(it->second);
      processes_.erase(it);
    }
    // The capture's reader is joined here, outside the adapter's lock.
    released.reset();
  }

  // The figures differ in scope: CPU time is that of the whole job, while memory and uptime are
  // those of the main process alone.
  Result<runtime::ProcessMetricsSample> SampleProcessMetrics(const Context&, const ProcessHandle& handle) override {
    if (Error err = validateWindowsProcessOwnership(handle)) {
      return Fail(NewFailure(runtime::kRuntimeStateConflict, "sample_process_identity", err));
    }
    std::lock_guard lock(mutex_);
    auto it = processes_.find(handle.OpaqueID);
    if (it == processes_.end() || mismatched(*it->second, handle)) {
      return Fail(NewFailure(runtime::kRuntimeStateConflict, "sample_process_identity"));
    }
    windowsProcessState& state = *it->second;
    if (state.done.Closed()) return Fail(NewFailure(runtime::kRuntimeStateConflict, "sample_process_exited"));
    auto ticks = jobOf(state, handle.InstanceID)->CPUTicks();
    if (!ticks) return Fail(NewFailure(runtime::kRuntimeStateConflict, "sample_process_job", ticks.error()));
    auto resident = residentBytes(state.pid);
    if (!resident) return Fail(NewFailure(runtime::kRuntimeStateConflict, "sample_process_memory", resident.error()));
    runtime::ProcessMetricsSample sample;
    long per_second = ::sysconf(_SC_CLK_TCK);
    // Ticks become seconds: 250 ticks at 100 per second are 2.5. If the system does not give its
    // tick rate, 100 is used, which also rules out a division by zero.
    sample.CPUSeconds = static_cast<double>(*ticks) / static_cast<double>(per_second > 0 ? per_second : 100);
    sample.MemoryBytes = *resident;
    std::int64_t started = std::strtoll(state.startMarker.c_str(), nullptr, 10);
    std::int64_t now = SystemClockInstance().Now().time_since_epoch().count();
    // Whole seconds, rounded down: 90.5 seconds give 90. If the clock was set back to before the
    // start, the result is 0; the negative difference would otherwise turn into a huge unsigned
    // number.
    sample.UptimeSeconds = now > started ? static_cast<std::uint64_t>((now - started) / 1'000'000'000LL) : 0;
    return sample;
  }

  Result<std::vector<std::uint32_t>> InstanceJobProcessIDs(const Context& ctx, const ProcessHandle& handle) override {
    if (ctx.Err()) return Fail(ctx.Err());
    if (Error err = validateWindowsProcessOwnership(handle)) {
      return Fail(NewFailure(runtime::kRuntimeStateConflict, "inspect_instance_job_identity", err));
    }
    std::shared_ptr<jobObject> job;
    {
      std::lock_guard lock(mutex_);
      if (auto it = processes_.find(handle.OpaqueID); it != processes_.end()) {
        if (mismatched(*it->second, handle)) {
          return Fail(NewFailure(runtime::kRuntimeStateConflict, "inspect_instance_job_identity"));
        }
        job = jobOf(*it->second, handle.InstanceID);
      }
    }
    if (!job) job = jobsByName_.Open(windowsObjectName(handle.InstanceID));
    auto pids = job->ProcessIDs(256);
    if (!pids) return Fail(NewFailure(runtime::kRuntimeStateConflict, "inspect_instance_job_pids", pids.error()));
    return std::vector<std::uint32_t>(pids->begin(), pids->end());
  }

  // Works from the instance ID alone, for a caller that has no process handle. A count that cannot
  // be read is an error too, so an unknown state is not passed off as stopped.
  Error ConfirmInstanceStopped(const Context& ctx, std::string_view instance_id) override {
    if (!instanceJobIDForm(instance_id)) return NewFailure(runtime::kRuntimeStateConflict, "probe_instance_job");
    if (ctx.Err()) return ctx.Err();
    std::shared_ptr<jobObject> job = jobsByName_.Open(windowsObjectName(instance_id));
    auto active = job->ActiveProcesses();
    if (!active) return NewFailure(runtime::kRuntimeStateConflict, "inspect_instance_job", active.error());
    if (*active > 0) return NewFailure(runtime::kRuntimeStateConflict, "unbound_instance_job_running");
    return {};
  }

  // Builds the same identity as PrepareIdentity but registers no account, so it does not make the
  // instance ready for CreateResourceGroup or StartProcess.
  Result<InstanceIdentity> ReadInstanceIdentity(const Context& ctx, std::string_view instance_id) override {
    if (ctx.Err()) return Fail(ctx.Err());
    if (!instanceJobIDForm(instance_id) && instance_id != kSteamToolIdentity) {
      return Fail(NewFailure(runtime::kInstanceIdentityUnsafe, "read_instance_identity"));
    }
    auto account = sharedLaunchAccount();
    if (!account) return Fail(NewFailure(runtime::kInstanceIdentityUnsafe, "read_instance_account", account.error()));
    return InstanceIdentity{std::string(instance_id), account->name, qb::platform::SIDForUID(account->uid), false};
  }

  // --- ports, firewall and publication ------------------------------------

  Result<std::unique_ptr<runtime::PortGuard>> ProbePortBundle(const Context&,
                                                              const runtime::PortBundle& bundle) override {
    return probePortBundle(bundle);
  }
  Result<runtime::FirewallOwnership> ApplyFirewall(const Context&, const runtime::PortBundle& bundle,
                                                   const runtime::FirewallOwnership& ownership) override {
    // Checked first, so a request with invalid ownership gets its own error and not the one for
    // the absent firewall.
    QB_CHECK(validateFirewallOwnership(bundle, ownership));
    // This platform has no firewall tool the service may own rules in
    // (netshPath_ stays empty), so no rule is ever made.
    return Fail(ErrFirewallUnavailable);
  }
  Error RemoveFirewall(const Context&, const runtime::FirewallOwnership& ownership) override {
    QB_CHECK(checkFirewallRemoval(ownership));
    // No rule of this owner can exist here (see ApplyFirewall), but without
    // a firewall tool that cannot be confirmed either.
    return ErrFirewallOwnershipUnavailable;
  }
  Error AtomicPublish(const Context&, const runtime::PublishRequest& request) override {
    return atomicPublish(request);
  }

 private:
  // The state registered under the handle's key: null when there is none,
  // ErrProcessOwnership when it names another PID or start.
  Result<std::shared_ptr<windowsProcessState>> registeredState(const ProcessHandle& handle) {
    // The returned reference keeps the state alive after the lock is released, even if
    // ReleaseProcessExit erases the entry meanwhile. Its fields that change still need mutex_.
    std::lock_guard lock(mutex_);
    auto it = processes_.find(handle.OpaqueID);
    if (it == processes_.end()) return std::shared_ptr<windowsProcessState>();
    if (mismatched(*it->second, handle)) return Fail(ErrProcessOwnership);
    return it->second;
  }

  // This platform loads no user profile for a game; what remains of the
  // profile's release is its rule that a job still running a game keeps it.
  Error releaseGameProfileLocked(jobObject& job) {
    // The lock in the name is profileMutex_, which each of the four callers holds. It stops
    // StartProcess from filling the job between this check and what the caller does next.
    std::uint32_t active = QB_TRY(job.ActiveProcesses());
    return active > 0 ? ErrJobStillRunning : Error();
  }

  // The state's job, or the job of that name when the state's was closed.
  std::shared_ptr<jobObject> jobOf(const windowsProcessState& state, std::string_view instance_id) {
    // Touches none of the maps and takes no lock of the adapter, so it can be called with mutex_
    // held, as ForceStopProcess does, or without it, as WaitProcess does.
    if (auto job = state.job.lock()) return job;
    return jobsByName_.Open(windowsObjectName(instance_id));
  }

  static Result<std::uint64_t> residentBytes(pid_t pid) {
    // The "e" opens the file close-on-exec, so a game started at the same time does not inherit
    // it.
    FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/statm").c_str(), "re");
    if (f == nullptr) return Fail(sysError("read process memory", errno));
    unsigned long long size = 0, resident = 0;
    int n = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    if (n != 2) return Fail(Error::New("read process memory: malformed"));
    // The second field of statm is a count of resident pages: 2560 pages of 4096 bytes are
    // 10,485,760 bytes.
    return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE));
  }

  // The exit waiter: reaps the game and records how it ended.
  void waitWindowsProcess(windowsProcessState& st) {
    windowsProcessState* state = &st;
    int status = 0;
    Error wait_err;
    pid_t got;
    do {
      // Blocks until this one child ends. A signal handled by this thread can interrupt the call
      // without an exit, so EINTR starts it again.
      got = ::waitpid(state->pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) wait_err = sysError("wait for game process", errno);
    // The job learns that the leader is reaped before done closes, so a caller woken by done asks
    // a job that already knows.
    if (auto job = state->job.lock()) job->LeaderReaped(state->pid);
    std::lock_guard lock(mutex_);
    // Closed under the lock that WriteEncodedStopLine holds while sending. Otherwise the number
    // could be reused in between, and the stop line would go to some other descriptor.
    if (state->stdinWrite >= 0) {
      ::close(state->stdinWrite);
      state->stdinWrite = -1;
    }
    ExitStatus exit;
    // An exit with code 3 is stored as 3, an end by SIGTERM as 143 and one by SIGKILL as 137.
    // After a failed waitpid there is no status to decode, and the code keeps its initial value.
    if (!wait_err) {
      // A signal's end reads as the shell reports it, 128 plus the signal.
      exit.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    }
    // Without a memory limit of its own the group cannot tell an
    // out-of-memory kill from any other.
    exit.OOMKilled = false;
    exit.Expected = state->expected;
    state->exitStatus = exit;
    state->waitErr = wait_err;
    // This has to stay last: it wakes WaitProcess and lets ReleaseProcessExit drop the record, so
    // the results must be in place before it.
    state->done.Close();
  }

  // Serialises the creation, destruction and release of groups with the start of games, which
  // keeps a job found empty from gaining a game before the caller has acted.
  std::mutex profileMutex_;
  // Guards the maps, the lookups, the store and the changing fields of each process state. It is
  // not held while waiting for a job to empty or joining a waiter.
  std::mutex mutex_;
  std::map<std::string, launchAccount> tokens_;
  // Jobs registered by CreateResourceGroup, by resource group key. StartProcess accepts only
  // these, while the calls that merely inspect or end a job can also open it by name.
  std::map<std::string, std::shared_ptr<jobObject>> jobs_;
  std::map<std::string, std::shared_ptr<windowsProcessState>> processes_;
  std::string icaclsPath_;
  std::string netshPath_;
  LocalInstancePermissionLookup localPermissionLookup_;
  LocalModProtectionLookup localModProtectionLookup_;
  std::shared_ptr<ConsoleStore> consoleStore_;
  const std::string consoleHelperExecutable_;
  std::string steamToolHelperExecutable_;
  jobDirectory jobsByName_;

};

// The caller owns the adapter, and with it the games: destroying it terminates the registered jobs
// and waits for the exit waiters.
std::unique_ptr<runtime::NativeAdapter> CurrentForLocalDesktopWithConsoleHelper(std::string helper_executable) {
  return std::make_unique<windowsAdapter>(std::move(helper_executable));
}

}  // namespace qb::gamehost::platform
