// Pieces of the game platform adapter shared between its source files and
// its tests: the errors it reports, the names it gives accounts, resource
// groups and processes, and the resource group itself.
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
#include "platform/process_fd.h"
#include "platform/resource_group.h"

namespace qb::gamehost::platform {

inline const Error ErrJobStillRunning = Error::New("managed job still contains processes");
inline const Error ErrProcessOwnership = Error::New("process ownership marker is unavailable");
inline const Error ErrIdentityOrJobUnavailable = Error::New("low privilege identity or resource group is unavailable");
inline const Error ErrInstanceTokenUnavailable = Error::New("instance token is unavailable");
inline const Error ErrJobOwnershipInvalid = Error::New("resource group ownership is invalid");
inline const Error ErrCPUCapExceedsHost = Error::New("CPU hard cap exceeds host processors");
inline const Error ErrProcessWaitState = Error::New("process wait state is unavailable");
inline const Error ErrUnsupportedPortProtocol = Error::New("unsupported port protocol");
inline const Error ErrFirewallIncomplete = Error::New("firewall ownership is incomplete");
inline const Error ErrFirewallCharacter = Error::New("firewall ownership contains unsupported character");
inline const Error ErrFirewallUnavailable = Error::New("firewall primitive is unavailable");
inline const Error ErrFirewallRuleCreation = Error::New("firewall rule creation failed");
inline const Error ErrFirewallOwnershipUnavailable = Error::New("firewall ownership is unavailable");
inline const Error ErrFirewallOwnerChanged = Error::New("firewall owner marker or hash changed");
inline const Error ErrFirewallDeletion = Error::New("firewall ownership deletion failed");
inline const Error ErrInstanceIdentityPrivileged = Error::New("local instance account is privileged");
inline const Error ErrAccountProvisioning = Error::New("local instance account provisioning failed");
inline const Error ErrACLIdentityUnavailable = Error::New("instance ACL identity is unavailable");
inline const Error ErrRootIdentityUnsafe = Error::New("managed instance root identity is unsafe");
inline const Error ErrDirectoryIdentityUnsafe = Error::New("managed directory identity is unsafe");
inline const Error ErrRootUnsafe = Error::New("managed publish root is unsafe");
inline const Error ErrRootChanged = Error::New("managed publish root identity changed");
inline const Error ErrParentUnsafe = Error::New("publish parent identity is unsafe");
inline const Error ErrParentChanged = Error::New("publish parent identity changed");
inline const Error ErrTargetUnsafe = Error::New("publish target already exists or is unsafe");
inline const Error ErrStagingUnsafe = Error::New("staging file identity is unsafe");
inline const Error ErrStagingChanged = Error::New("staging file identity changed");
inline const Error ErrStagingInvalid = Error::New("staging file identity or length is invalid");

// "qbgh" and 12 hexadecimal digits of the instance's digest: the system
// account an instance runs under, found again from the instance ID alone.
std::string instanceAccountName(std::string_view instance_id);
// "quillbrook-game-" and 32 hexadecimal digits of the instance's digest:
// every caller that knows the instance ID reaches the same resource group.
std::string instanceGroupName(std::string_view instance_id);
// "cgroup:" and the group name: the OpaqueID of the resource handle.
std::string resourceGroupKey(std::string_view instance_id);

// A hard cap in thousandths of a processor, or ErrCPUCapExceedsHost for a cap
// above processors x 1000.
Error checkCPUCap(std::uint32_t cap_milli, std::uint32_t processors);

// The handle is one this adapter could have made: an instance, a positive
// PID, a start marker and the OpaqueID "linux-process:<pid>:<marker>".
Error validateProcessOwnership(const runtime::ProcessHandle& handle);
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

// The resource group of an instance: a cgroup of its own under the service's
// subtree, found again by name after a restart of the service.
class jobObject {
 public:
  // Opens the instance's group, creating its folders when create is set.
  static Result<std::shared_ptr<jobObject>> Open(const std::string& name, bool create);
  ~jobObject() = default;
  jobObject(const jobObject&) = delete;
  jobObject& operator=(const jobObject&) = delete;

  const std::string& name() const { return group_.Name(); }
  qb::platform::ResourceGroup& group() { return group_; }

  Error SetLimits(const qb::platform::ResourceLimits& limits) { return group_.SetLimits(limits); }
  // Moves a newly forked process, held before exec, into the group.
  Error Assign(pid_t pid) { return group_.AddProcess(pid); }

  // The live members (zombies waiting to be reaped do not count).
  Result<std::uint32_t> ActiveProcesses();
  // At most max process IDs, in ascending order.
  Result<std::vector<pid_t>> ProcessIDs(std::size_t max);
  // Kills every process of the group and waits (bounded by ctx) until it is
  // empty.
  Error Terminate(const Context& ctx);
  Result<qb::platform::ResourceUsage> Usage() { return group_.Usage(); }
  // Removes the group's folders; ErrJobStillRunning while it holds processes.
  Error Remove();

 private:
  explicit jobObject(qb::platform::ResourceGroup group) : group_(std::move(group)) {}
  qb::platform::ResourceGroup group_;
};

// Polls the group at once and then every 50 ms until it is empty, the count
// cannot be read, or ctx ends (its cause).
Error waitJobEmpty(const Context& ctx, jobObject& job);

// The account a game runs under.
struct launchAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};

// The game's environment: the entries asked for (a later entry of a name
// replacing an earlier one), except the profile variables, which come from
// the instance account's profile folder: HOME, TMPDIR, USER, LOGNAME and
// PATH. Nothing of the service's own environment.
std::vector<std::string> isolatedEnvironment(const std::vector<std::string>& explicit_entries,
                                             const launchAccount& account, const std::string& profile_dir,
                                             const std::string& temporary_dir);

struct spawnRequest {
  std::string executable;
  std::vector<std::string> argv;  // argv[0] first
  std::vector<std::string> env;
  std::string workingDirectory;
  const launchAccount* account = nullptr;
  int stdinFd = -1;  // -1: the null device
  int stdoutFd = -1;
  int stderrFd = -1;
  // Kept open in the child under its own number (the console helper's stop
  // channel); -1 for none.
  int extraFd = -1;
};
struct spawnedProcess {
  pid_t pid = 0;
  std::string startMarker;
  qb::platform::ProcessFD process;
};
// Forks the program into a session of its own, held before exec until it has
// been put into the job, so nothing of it runs outside the job; it switches to
// the account before exec. An exec that fails is reaped here and classified
// (classifyStartErrno).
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
// The rule names of a bundle: "QuillBrook-<marker>-<16 of the hash>-NN".
std::vector<std::string> firewallRuleNames(const runtime::PortBundle& bundle,
                                           const runtime::FirewallOwnership& ownership);
// The nftables table that holds one owner's rules: "quillbrook_" and the
// marker with '-' as '_'.
std::string firewallTableName(std::string_view marker);
// The table's body: inbound the bundle's ports, outbound the instance
// account's traffic from them, each rule commented with its name.
std::string firewallRuleset(const runtime::PortBundle& bundle, const std::vector<std::string>& names, uid_t account);

// Moves the verified staging file onto the target in one rename.
Error atomicPublish(const runtime::PublishRequest& request);

}  // namespace qb::gamehost::platform
