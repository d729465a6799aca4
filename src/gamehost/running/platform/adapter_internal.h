// Pieces of the game platform adapter shared between its source files and
// its tests: the errors it reports, the names it gives accounts, resource
// groups and processes, and the resource group itself.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/sync/mutex.h"
#include "base/chan/signal.h"
#include "base/time/clock.h"
#include "base/error/error.h"
#include "base/fs/fs.h"
#include "gamehost/running/console/line_writer.h"
#include "gamehost/running/console/store.h"
#include "gamehost/protocol/wire/hostmetricswire.h"
#include "gamehost/running/playercount/console.h"
#include "gamehost/running/runtime/native_adapter.h"
#include "gamehost/running/runtime/records.h"
#include "platform/held_program.h"
#include "platform/nftables.h"
#include "platform/process_fd.h"
#include "platform/resource_group.h"

namespace qb::gamehost::hostplatform {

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
class instanceGroup {
 public:
  // Opens the instance's group, creating its folders when create is set.
  static Result<std::shared_ptr<instanceGroup>> Open(const std::string& name, bool create);
  ~instanceGroup() = default;
  instanceGroup(const instanceGroup&) = delete;
  instanceGroup& operator=(const instanceGroup&) = delete;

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
  explicit instanceGroup(qb::platform::ResourceGroup group) : group_(std::move(group)) {}
  qb::platform::ResourceGroup group_;
};

// Polls the group at once and then every 50 ms until it is empty, the count
// cannot be read, or ctx ends (its cause).
Error waitJobEmpty(const Context& ctx, instanceGroup& job);

// Whether a started game's main process still runs: its exit waiter has not
// seen it end (done open) and its held descriptor does not say it has
// exited. The kernel answers through the descriptor at once; the waiter may
// not have run yet on a loaded machine, and a stop request that met the
// gone process's closed pipe must not be taken for a refusal of a live one.
bool heldProcessRunning(const sync::Signal& done, const qb::platform::ProcessFD& process);

// The account a game runs under.
struct launchAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
};

// The game's environment: the entries asked for (a later entry of a name
// replacing an earlier one), except the profile variables, which are the
// instance account's: USER, LOGNAME, PATH, HOME and TMPDIR as the handed
// names of the profile folder and the temporary folder (kHandedHomeFd,
// kHandedTemporaryFd) and the XDG base directories below HOME. Nothing of
// the service's own environment.
std::vector<std::string> isolatedEnvironment(const std::vector<std::string>& explicit_entries,
                                             const launchAccount& account);

// Reads what a forked child reports through its close-on-exec pipe before
// it execs: an errno, or nothing once the exec succeeded (the pipe closed).
// Closes the pipe.
std::optional<int> readStartReport(int report_fd);

// The folders a start names to the program it starts (HOME, TMPDIR and the
// XDG folders, the library path, argv[0], the managed arguments, a mod
// loader's files) are handed as "/proc/self/fd/N/..." of a descriptor the
// service opened beneath the proven storage root and leaves open across the
// exec: the dynamic loader and the program look such a name up after the
// exec, and through the folder's path they would reach whatever the owner of
// a custom root's parent has put there by then. Each role has a number of
// its own, the same on every start, so a game that wrote its HOME into its
// settings finds it again on the next start. 3 to 5 are the console
// helper's; a held program's own descriptors lie at 10 and above.
inline constexpr int kHandedRootFd = 6;
inline constexpr int kHandedInstallFd = 7;
inline constexpr int kHandedHomeFd = 8;
inline constexpr int kHandedTemporaryFd = 9;
inline constexpr int kHandedFolderRoles = 4;

// "/proc/self/fd/N": the name of the folder handed on at number N.
std::string handedFolderName(int number);

// One folder a start hands on: the absolute path the start request names it by, the
// number the child finds it under, and the service's O_PATH handle of it.
struct handedFolder {
  std::string path;
  int number = -1;
  int fd = -1;
};

// A start names a folder its program would reach by a path, not by a
// handed descriptor.
inline const Error ErrFolderNotHanded = Error::New("a folder named to the program is not one the service holds");

// text with every absolute path that lies in one of folders (the deepest
// that holds it) replaced by that folder's handed name and the rest of the
// path below it; a path begins after a character that cannot be part of a
// file name's path ('=', ':', a quote, white space, the start) and the
// folder's path ends at '/' or such a character. Sets the bit 1 << i of
// used for each folders[i] it named.
std::string handOnFolders(std::string_view text, const std::vector<handedFolder>& folders, unsigned& used);

// Nothing when every variable of env that names folders for the program
// (HOME, TMPDIR, TMP, TEMP, the XDG_ folders, LD_LIBRARY_PATH, LD_PRELOAD,
// the DOORSTOP_ paths) names only handed folders or relative names; else
// UNSAFE_MANAGED_PATH "hand_folder_name" naming the variable, with cause
// ErrFolderNotHanded.
Error checkHandedEnvironment(const std::vector<std::string>& env);

// Nothing when no text names a path through root (an absolute path that
// handOnFolders left, glued to text before it); else the same failure,
// naming the text. An empty root is no folder.
Error checkNothingThrough(const std::vector<std::string>& texts, std::string_view root);

struct spawnRequest {
  // What the child executes: opened and proven before the fork, run from
  // its descriptor (never looked up by name again).
  const qb::platform::HeldProgram* program = nullptr;
  std::vector<std::string> argv;  // argv[0] first
  std::vector<std::string> env;
  // The working directory, for messages, and its handle (any descriptor of
  // it, an O_PATH one included), opened before the fork: the child enters
  // it by fchdir, never by its name.
  std::string workingDirectory;
  int workingDirectoryFd = -1;
  const launchAccount* account = nullptr;
  int stdinFd = -1;  // -1: the null device
  int stdoutFd = -1;
  int stderrFd = -1;
  // Kept open in the child under its own number (the console helper's stop
  // channel); -1 for none.
  int extraFd = -1;
  // The game's held program, handed to the console helper under
  // kGameProgramFd; -1 for none. Needs extraFd.
  int gameProgramFd = -1;
  // The game's folder under kGameProgramFolderFd; -1 for none. Needs
  // gameProgramFd.
  int gameProgramFolderFd = -1;
  // The folders named to the program, each kept open under its number
  // (handedFolder::fd -1: none at that number).
  std::vector<handedFolder> handed;
};
struct spawnedProcess {
  pid_t pid = 0;
  std::string startMarker;
  qb::platform::ProcessFD process;
};
inline const Error ErrProfileIdentityUnsafe = Error::New("instance profile identity is unsafe");

// The instance account's profile folder (its HOME): "profile" in the
// instance's temporary folder held as temporary (temporary_path names it).
// Made there when missing, opened once without following a link and proven
// to be the folder just made before it is given to the account (owner, mode
// 0700). A folder already at the name is used only when it is the
// account's own; any other (one of the service's folders moved there, a
// folder of another account) is refused with ErrProfileIdentityUnsafe
// naming it, and nothing of it is changed.
struct heldProfile {
  fs::Dir dir;
  std::string path;
};
Result<heldProfile> prepareProfileFolder(const fs::Dir& temporary, const std::string& temporary_path,
                                         const launchAccount& account);

// Forks the program into a session of its own, held before exec until it has
// been put into the job, so nothing of it runs outside the job; it switches to
// the account before exec. An exec that fails is reaped here and classified
// (classifyStartErrno).
Result<spawnedProcess> spawnInJob(const spawnRequest& request, instanceGroup& job);

// Captures what a game prints into its console run: standard output
// (through the terminal filter when it comes from the console helper's
// pseudo-terminal, and through the player counter when the game has a
// managed standard input), standard error, and the text appended to the log
// files at the top of its log roots. One per launch: prepared before the
// process is created, its readers started once it runs; destroyed only after
// the process has ended, when it drains what is left and joins its threads.
class consoleCapture {
 public:
  // No capture (null, no error) without a store and without a managed input.
  static Result<std::unique_ptr<consoleCapture>> Prepare(std::shared_ptr<console::Store> store,
                                                         std::string_view instance_id, bool managed_stdin,
                                                         const std::vector<std::string>& log_roots,
                                                         const Clock& clock);
  ~consoleCapture();
  consoleCapture(const consoleCapture&) = delete;
  consoleCapture& operator=(const consoleCapture&) = delete;

  int stdoutWrite() const { return stdoutWrite_; }
  int stderrWrite() const { return stderrWrite_; }
  // The run's identifier; empty without a store.
  const std::string& runID() const { return runID_; }
  // The console player counter; null without a managed standard input.
  const std::shared_ptr<playercount::Console>& population() const { return population_; }
  // The service's copies of the child's ends, once the child has its own.
  void closeInherited();
  // Tears everything down after a failed launch.
  void abort();
  // A notice of the adapter's own in the run.
  void systemLine(std::string_view line);
  // Starts the readers; ended closes when the process has exited.
  void startReaders(sync::Signal ended, bool terminal_output);

  // One polling pass over the log roots with a fresh budget (the tailer's
  // step; exposed for tests).
  void pollLogsOnce();

  // Where the tailer is in one log file, found by its identity.
  struct logPosition {
    std::int64_t offset = 0;
    std::string prefix;  // the file's first bytes as last seen
    std::shared_ptr<console::LineWriter> writer;
  };

 private:
  consoleCapture(const Clock& clock) : clock_(clock) {}
  void readStream(int fd, std::shared_ptr<console::LineWriter> writer, bool terminal, bool count);
  void tailLogs(sync::Signal ended);
  void snapshotLogs();
  template <typename Visit>
  void visitGameLogs(Visit&& visit);
  logPosition* positionFor(const struct stat& st);

  const Clock& clock_;
  std::shared_ptr<console::Run> run_;
  std::string runID_;
  std::shared_ptr<playercount::Console> population_;
  std::vector<std::string> logRoots_;
  std::map<std::pair<dev_t, ino_t>, std::unique_ptr<logPosition>> positions_;  // the tailer's own
  int stdoutRead_ = -1, stdoutWrite_ = -1, stderrRead_ = -1, stderrWrite_ = -1;
  sync::Signal stop_;  // the capture is being destroyed
  std::vector<std::thread> threads_;
};

// Log tailing bounds: files tracked per capture and listed per root,
// entries read per listing, bytes per pass and per file and pass.
inline constexpr std::size_t kMaxLogPositions = 2048;
inline constexpr std::size_t kMaxLogListing = 4096;
inline constexpr std::int64_t kLogPassBudget = 4194304;
inline constexpr std::int64_t kLogFileChunk = 262144;
inline constexpr std::size_t kLogPrefixBytes = 64;

// The host metrics sampler over another /proc (tests give it files of their
// own).
std::unique_ptr<hostmetricswire::Sampler> newHostMetricsSampler(std::string proc_root);

// The processor's busy and total ticks from the aggregate "cpu" line of
// /proc/stat's text (user nice system idle iowait irq softirq steal; guest
// time is already part of user and nice).
struct cpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
std::optional<cpuTimes> parseCPUTimes(std::string_view text);
// MemTotal and MemAvailable of /proc/meminfo's text, in bytes.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parseMemInfo(std::string_view text);

// The console helper: the service executable run with kConsoleHelperFlag
// under the instance account inside its cgroup, which starts the game on a
// pseudo-terminal, copies what the terminal shows to its own standard output
// and types Ctrl+C to the game when the service asks over the stop channel.
inline constexpr std::string_view kConsoleHelperFlag = "--internal-game-console-v2";
inline constexpr std::string_view kStopResponsePrefix = "--stop-response-handle=";
// The descriptor number the helper finds its response pipe under.
inline constexpr int kStopResponseFd = 3;
// The descriptor number the helper finds the game's held program under: the
// service opened and proved it, and the helper runs it from there.
inline constexpr int kGameProgramFd = 4;
// And, for a game that is a script, its held folder (see HeldProgram::Exec).
inline constexpr int kGameProgramFolderFd = 5;

// Outcomes the helper reports, as the first of its two little-endian 32-bit
// response words; the second is the errno of a failed read or write.
inline constexpr std::uint32_t kStopDelivered = 1;
inline constexpr std::uint32_t kStopForwardFailed = 2;
inline constexpr std::uint32_t kStopFallbackUnavailable = 3;
inline constexpr std::uint32_t kStopRequestInvalid = 4;

inline const Error ErrPseudoTerminalUnavailable = Error::New("pseudo-terminal unavailable");

// The helper's command line (program first) for a game, or nothing when the
// game starts directly: a tool, a game fed stop lines on its standard input,
// no console store, no absolute helper path or no account SID.
std::optional<std::vector<std::string>> consoleHelperCommand(bool console_store, const std::string& helper,
                                                             const runtime::InstanceIdentity& identity,
                                                             const runtime::ProcessSpec& spec);

// The service's end of one helper's stop channel: a request pipe (the
// helper's standard input) and a response pipe. Thread-safe: the stop
// signals while the exit waiter asks delivered and closes.
class consoleStopChannel {
 public:
  struct ends;
  // The channel and the helper's two ends (its standard input and its
  // response write end), which the caller closes once the helper has them.
  static Result<ends> Open();
  ~consoleStopChannel();

  // Sends the request once and waits for the answer, done or ctx. Every
  // failure is STOP_CHANNEL_LOST with the step as operation.
  Error signal(const Context& ctx, const sync::Signal& done);
  // The helper confirmed delivery.
  bool delivered();
  // Closes both ends; an exchange still open completes as closed.
  Error close();

 private:
  consoleStopChannel(int request, int response) : request_(request), response_(response) {}
  void readResponseLocked() REQUIRES(mutex_);
  void completeLocked(Error failure) REQUIRES(mutex_);

  sync::Mutex mutex_;
  int request_ GUARDED_BY(mutex_) = -1;
  int response_ GUARDED_BY(mutex_) = -1;
  bool sent_ GUARDED_BY(mutex_) = false;
  bool completed_ GUARDED_BY(mutex_) = false;
  Error failure_ GUARDED_BY(mutex_);
};
struct consoleStopChannel::ends {
  std::unique_ptr<consoleStopChannel> channel;
  int helperStdin = -1;
  int responseWrite = -1;
};

// The receiver the helper parses from its stop argument.
struct consoleStopReceiver {
  int request = 0;  // standard input
  int response = -1;
  bool completed = false;
};
Result<consoleStopReceiver> parseConsoleStopReceiver(std::string_view argument);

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
// That table as the firewall applies and removes it: marked as the
// service's, and known by its rule names where an earlier version made it
// without the mark.
qb::platform::NftTable firewallTable(const runtime::FirewallOwnership& ownership);
// The table's body: inbound the bundle's ports, outbound the instance
// account's traffic from them, each rule commented with its name.
std::string firewallRuleset(const runtime::PortBundle& bundle, const std::vector<std::string>& names, uid_t account);

// Moves the verified staging file onto the target in one rename.
Error atomicPublish(const runtime::PublishRequest& request);

}  // namespace qb::gamehost::hostplatform
