// Pieces of the game platform adapter shared between its source files and
// its tests: the errors it reports, the names it gives resource groups and
// processes, and the resource group itself.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/runtime/native_adapter.h"
#include "gamehost/runtime/records.h"

namespace qb::gamehost::platform {

inline const Error ErrJobStillRunning = Error::New("managed job still contains processes");
inline const Error ErrProcessOwnership = Error::New("process ownership marker is unavailable");
inline const Error ErrIdentityOrJobUnavailable = Error::New("low privilege identity or Job Object is unavailable");
inline const Error ErrInstanceTokenUnavailable = Error::New("instance token is unavailable");
inline const Error ErrJobOwnershipInvalid = Error::New("job object ownership is invalid");
inline const Error ErrCPUCapExceedsHost = Error::New("windows CPU hard cap exceeds host processors");
inline const Error ErrStartupEnvironment = Error::New("cannot use Linux startup environment on Windows");
inline const Error ErrProcessWaitState = Error::New("process wait state is unavailable");
inline const Error ErrUnsupportedPortProtocol = Error::New("unsupported port protocol");
inline const Error ErrFirewallIncomplete = Error::New("firewall ownership is incomplete");
inline const Error ErrFirewallCharacter = Error::New("firewall ownership contains unsupported character");
inline const Error ErrFirewallUnavailable = Error::New("windows firewall primitive is unavailable");
inline const Error ErrFirewallOwnershipUnavailable = Error::New("windows firewall ownership is unavailable");
inline const Error ErrFirewallOwnerChanged = Error::New("windows firewall owner marker or hash changed");
inline const Error ErrRootUnsafe = Error::New("managed publish root is unsafe");
inline const Error ErrRootChanged = Error::New("managed publish root identity changed");
inline const Error ErrParentUnsafe = Error::New("publish parent identity is unsafe");
inline const Error ErrParentChanged = Error::New("publish parent identity changed");
inline const Error ErrTargetUnsafe = Error::New("publish target already exists or is unsafe");
inline const Error ErrStagingUnsafe = Error::New("staging file identity is unsafe");
inline const Error ErrStagingChanged = Error::New("staging file identity changed");
inline const Error ErrStagingInvalid = Error::New("staging file identity or length is invalid");

// "Global\QuillBrookGameHost-" and 32 hexadecimal digits of the instance's
// digest: every caller that knows the instance ID reaches the same group.
std::string windowsObjectName(std::string_view instance_id);
// "windows-job:" and the object name: the OpaqueID of the resource handle.
std::string resourceGroupKey(std::string_view instance_id);

// The policy's CPU weight 1..100 on the scale 1..9.
std::uint32_t cpuRateWeight(std::uint32_t cpu_weight);
// A hard cap in hundredths of a percent of the machine, or
// ErrCPUCapExceedsHost for a cap above processors x 1000.
Result<std::uint32_t> cpuHardCapRate(std::uint32_t cap_milli, std::uint32_t processors);

// The handle is one this adapter could have made: an instance, a positive
// PID, a start marker and the OpaqueID "windows-process:<pid>:<marker>".
Error validateWindowsProcessOwnership(const runtime::ProcessHandle& handle);
std::string processKey(std::int64_t pid, std::string_view start_marker);

// A failed exec's errno as a start failure "create_game_process", or the
// cause unchanged for an errno without a start code.
Error classifyStartErrno(int err, Error cause);

// One line of /proc/<pid>/stat.
struct procStat {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  std::uint64_t utime = 0, stime = 0, cutime = 0, cstime = 0;  // clock ticks
  std::uint64_t starttime = 0;                                  // clock ticks since boot
};
Result<procStat> readProcStat(pid_t pid);
// The process's creation time in nanoseconds since the Unix epoch, in decimal.
Result<std::string> startMarkerFor(pid_t pid);

// The resource group of an instance: the sessions its games were started in.
// A process belongs to it while it lives in one of those sessions; a session
// is forgotten once it is empty and its leader has been reaped, so a later
// session that happens to get the same number is never taken for it.
class jobObject {
 public:
  explicit jobObject(std::string name) : name_(std::move(name)) {}
  ~jobObject();
  jobObject(const jobObject&) = delete;
  jobObject& operator=(const jobObject&) = delete;

  const std::string& name() const { return name_; }

  // The limits the group was created with. This platform keeps them for the
  // record only; Capabilities says they are not enforced.
  void SetLimits(std::uint64_t memory_bytes, std::uint32_t cpu_flags, std::uint32_t cpu_value);
  // Ends every process of the group when its last handle goes.
  void SetKillOnClose(bool kill);

  // Adds the session a newly forked leader is about to create.
  void Assign(pid_t leader, std::uint64_t leader_start_time);
  // The leader of that session has been reaped by its parent.
  void LeaderReaped(pid_t leader);

  Result<std::uint32_t> ActiveProcesses();
  // At most max process IDs, in ascending order.
  Result<std::vector<pid_t>> ProcessIDs(std::size_t max);
  // Kills every process of the group; a process already gone is no error.
  Error Terminate();
  // Processor time of the live processes, and what the leaders collected of
  // their reaped children, in clock ticks.
  Result<std::uint64_t> CPUTicks();

 private:
  struct session {
    std::uint64_t leaderStartTime = 0;
    bool leaderReaped = false;
  };
  Result<std::vector<std::pair<pid_t, procStat>>> membersLocked();

  const std::string name_;
  std::mutex mu_;
  std::map<pid_t, session> sessions_;
  bool killOnClose_ = false;
  std::uint64_t memoryBytes_ = 0;
  std::uint32_t cpuFlags_ = 0;
  std::uint32_t cpuValue_ = 0;
};

// The job objects of one adapter, found by name: opening a name that has no
// open group makes a new, empty one, which goes away with its last handle.
class jobDirectory {
 public:
  std::shared_ptr<jobObject> Open(const std::string& name);

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<jobObject>> jobs_;
};

// Polls the group at once and then every 50 ms until it is empty, the count
// cannot be read, or ctx ends (its cause).
Error waitWindowsJobEmpty(const Context& ctx, jobObject& job);

// The account a game runs under: the service's own, or when the service runs
// as root, the unprivileged "nobody" the child switches to before exec.
struct launchAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  bool switchUser = false;
};
// The low-privilege account this host can offer every instance.
Result<launchAccount> sharedLaunchAccount();

// The game's environment: the entries asked for, then HOME, USER, LOGNAME
// and PATH of the account unless asked for; nothing of the service's own.
std::vector<std::string> isolatedEnvironment(const std::vector<std::string>& explicit_entries,
                                             const launchAccount& account);

struct spawnRequest {
  std::string executable;
  std::vector<std::string> argv;  // argv[0] first
  std::vector<std::string> env;
  std::string workingDirectory;
  const launchAccount* account = nullptr;
  int stdinFd = -1;  // -1: the null device
  int stdoutFd = -1;
  int stderrFd = -1;
};
struct spawnedProcess {
  pid_t pid = 0;
  std::string startMarker;
};
// Forks the game into a session of its own, held before exec until it has
// been put into the job, so nothing of the game runs outside it. An exec
// that fails is reaped here and classified (classifyStartErrno).
Result<spawnedProcess> spawnInJob(const spawnRequest& request, jobObject& job);

class ConsoleStore;

// Captures a game's standard output and error into the console store, line
// by line, on one reader thread. The reader ends at the end of both streams
// or when the capture is destroyed.
class consoleCapture {
 public:
  static Result<std::unique_ptr<consoleCapture>> Open(std::shared_ptr<ConsoleStore> store, std::string instance_id);
  ~consoleCapture();
  consoleCapture(const consoleCapture&) = delete;
  consoleCapture& operator=(const consoleCapture&) = delete;

  int stdoutWrite() const { return stdoutWrite_; }
  int stderrWrite() const { return stderrWrite_; }
  // The service's copies of the child's ends, once the child has its own.
  void closeInherited();
  void systemLine(std::string_view line);
  void startReaders();

 private:
  consoleCapture() = default;
  void readLoop();

  std::shared_ptr<ConsoleStore> store_;
  std::string instanceID_;
  int stdoutRead_ = -1, stdoutWrite_ = -1, stderrRead_ = -1, stderrWrite_ = -1;
  int wakeRead_ = -1, wakeWrite_ = -1;
  std::unique_ptr<std::thread> reader_;
};

// Takes every port of the bundle on the any-address with its protocol.
Result<std::unique_ptr<runtime::PortGuard>> probePortBundle(const runtime::PortBundle& bundle);
// The bundle is valid and the ownership complete, with a marker and hash of
// "-", digits and lower-case letters only.
Error validateFirewallOwnership(const runtime::PortBundle& bundle, const runtime::FirewallOwnership& ownership);
// The checks of a rule removal before any rule is touched: a complete
// ownership record whose rule names all carry that owner's prefix.
Error checkFirewallRemoval(const runtime::FirewallOwnership& ownership);

// Moves the verified staging file onto the target in one rename.
Error atomicPublish(const runtime::PublishRequest& request);

}  // namespace qb::gamehost::platform
