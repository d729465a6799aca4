// The contract the operating-system side of the game host fulfils for the
// process supervisor: instance accounts, directory rights, resource groups,
// ports, firewall rules, and starting, stopping and waiting for game
// processes. Abilities a platform may lack are separate small interfaces
// that the adapter names itself in Roles():
//
//   if (MainProcessProbe* probe = adapter.Roles().MainProcess) { ... }
//
// and a missing one gives the caller's fixed fallback or coded failure, so
// that wrapping an adapter can never switch an ability on or off by
// accident. All operations may be called from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "gamehost/running/runtime/ports.h"
#include "gamehost/running/runtime/records.h"
#include "gamehost/running/runtime/resources.h"
#include "platform/loopback_peer.h"

namespace qb::gamehost::console {
class Store;
struct Page;
}  // namespace qb::gamehost::console

namespace qb::gamehost::adapter {
struct ConsoleCount;
}  // namespace qb::gamehost::adapter

namespace qb::gamehost::playercount {
using ConsoleCount = adapter::ConsoleCount;
}  // namespace qb::gamehost::playercount

namespace qb::gamehost::runtime {

// Ports taken to prove them free, held until Close.
class PortGuard {
 public:
  virtual ~PortGuard() = default;
  virtual Error Close() = 0;
};

class ConsoleCapture;
class ConsolePlayerCounter;
class EncodedManagedStdinStop;
class GameListenerOwners;
class ImmediateProcessTerminator;
class InstanceProcessGroupObserver;
class InstanceResourceGroupReleaser;
class LayoutInstallDirectorySecurer;
class MainProcessProbe;
class ManagedStdinStop;
class ProcessExitObserver;
class ProcessExitReleaser;
class ProcessConsoleReader;
class ProcessMetricsSampler;
class SteamCMDEnvironmentPreparer;

// The optional abilities an adapter offers, each absent unless the adapter
// names it.
struct NativeAdapterRoles {
  ConsoleCapture* Console = nullptr;
  EncodedManagedStdinStop* EncodedStdinStop = nullptr;
  GameListenerOwners* ListenerOwners = nullptr;
  ImmediateProcessTerminator* Terminator = nullptr;
  InstanceProcessGroupObserver* ProcessGroups = nullptr;
  InstanceResourceGroupReleaser* ResourceGroupReleaser = nullptr;
  LayoutInstallDirectorySecurer* InstallDirectorySecurer = nullptr;
  LayoutAccessControl* LayoutAccess = nullptr;
  MainProcessProbe* MainProcess = nullptr;
  ManagedStdinStop* StdinStop = nullptr;
  ProcessExitObserver* ExitObserver = nullptr;
  ProcessExitReleaser* ExitReleaser = nullptr;
  ProcessConsoleReader* ProcessConsole = nullptr;
  ProcessMetricsSampler* MetricsSampler = nullptr;
  ConsolePlayerCounter* ConsolePlayers = nullptr;
  SteamCMDEnvironmentPreparer* SteamEnvironment = nullptr;
  LocalFreshInstallSealer* FreshInstallSealer = nullptr;
  LocalInheritedLayoutFastPath* InheritedLayout = nullptr;
};

// Whom an instance's loopback listeners must belong to: the account it runs
// as and the processes of its resource group now. A dial that carries a
// secret (an RCON password) goes only to a listener proven to be theirs.
class GameListenerOwners {
 public:
  virtual ~GameListenerOwners() = default;
  virtual Result<platform::LoopbackOwner> GameListenerOwner(const Context& ctx, std::string_view instance_id) = 0;
};

// Captures the output and the log files of every later start into the
// console store given; each call replaces the store given before.
class ConsoleCapture {
 public:
  virtual ~ConsoleCapture() = default;
  virtual void CaptureInto(std::shared_ptr<console::Store> store) = 0;
};

// What one started process has written so far: the page of its own console
// run, read forward from the run's beginning. A page with an empty RunID
// when the process is not (or no longer) this adapter's, was started without
// capture, or a later run has replaced its own.
class ProcessConsoleReader {
 public:
  virtual ~ProcessConsoleReader() = default;
  virtual Result<console::Page> ReadProcessConsole(const Context& ctx, const ProcessHandle& handle) = 0;
};

// Asks a running game server that tells its player count only on its
// console for that count: types the game's count command into its managed
// standard input (in stdin_encoding) and waits for the line of its output
// that answers it. playercount::ErrUnavailable for a process not (or no
// longer) recorded, one without a managed standard input or being stopped,
// or one that has exited.
class ConsolePlayerCounter {
 public:
  virtual ~ConsolePlayerCounter() = default;
  virtual Result<int> QueryConsolePlayerCount(const Context& ctx, const ProcessHandle& handle,
                                              std::string_view stdin_encoding,
                                              const playercount::ConsoleCount& game) = 0;
};

// Prepares and verifies the system environment SteamCMD runs in, before a
// remote node installs a Linux SteamCMD release.
class SteamCMDEnvironmentPreparer {
 public:
  virtual ~SteamCMDEnvironmentPreparer() = default;
  virtual Error PrepareSteamCMDEnvironment(const Context& ctx) = 0;
};

class NativeAdapter {
 public:
  virtual ~NativeAdapter() = default;

  // None by default.
  virtual NativeAdapterRoles Roles() { return {}; }

  // Creates the inbound rules the ownership record describes for every lease
  // of the bundle. The returned record, as applied, is what is persisted and
  // later handed to RemoveFirewall.
  virtual Result<FirewallOwnership> ApplyFirewall(const Context& ctx, const PortBundle& bundle,
                                                  const FirewallOwnership& ownership) = 0;
  // Moves a staged file or tree to its target in one step.
  virtual Error AtomicPublish(const Context& ctx, const PublishRequest& request) = 0;
  virtual Result<runtime::Capabilities> Capabilities(const Context& ctx) = 0;
  // True while any process of that start runs, false once the whole tree is
  // gone; an error when it cannot tell (a handle that does not match the
  // adapter's record).
  virtual Result<bool> CheckProcessAlive(const Context& ctx, const ProcessHandle& handle) = 0;
  // The group that confines every process of the instance with the policy's
  // memory and CPU limits.
  virtual Result<ResourceHandle> CreateResourceGroup(const Context& ctx, const InstanceIdentity& identity,
                                                     const ResourcePolicy& policy) = 0;
  // Undoes CreateResourceGroup while a failed preparation unwinds.
  virtual Error DestroyResourceGroup(const Context& ctx, const ResourceHandle& handle) = 0;
  // The host's memory and the volume that holds the instance.
  virtual Result<CapacityMeasurement> MeasureCapacity(const Context& ctx, const InstancePaths& paths) = 0;
  // Creates or refreshes the instance's own account.
  virtual Result<InstanceIdentity> PrepareIdentity(const Context& ctx, std::string_view instance_id) = 0;
  // Takes every port of the bundle with its protocol; an error when any is
  // taken.
  virtual Result<std::unique_ptr<PortGuard>> ProbePortBundle(const Context& ctx, const PortBundle& bundle) = 0;
  // Removes the rules the record describes; no error once none remains.
  virtual Error RemoveFirewall(const Context& ctx, const FirewallOwnership& ownership) = 0;
  // Restricts the instance directories, the install directory included, to
  // the instance account.
  virtual Error SecureDirectories(const Context& ctx, const InstanceIdentity& identity, const InstancePaths& paths) = 0;
  // Starts the program as the instance account inside the group. The handle
  // names the instance and carries a positive PID, a start marker and an
  // opaque identifier. START_EXECUTABLE_UNAVAILABLE, START_PERMISSION_DENIED
  // and START_EXECUTABLE_INVALID failures reach the caller unchanged.
  virtual Result<ProcessHandle> StartProcess(const Context& ctx, const InstanceIdentity& identity,
                                             const ResourceHandle& resources, const ProcessSpec& spec) = 0;
  // Asks the process tree to stop and waits up to timeout for it. With force
  // the tree is ended when the timeout passes (after the adapter's own short
  // grace for a timeout of 0); without, a tree still running is an error. No
  // error once the tree is gone, also when it was gone before the call.
  virtual Error StopProcess(const Context& ctx, const ProcessHandle& handle, Duration timeout, bool force) = 0;
  // Blocks until the tree has exited. When ctx ends first, fails with an
  // error matching ErrDeadlineExceeded if its deadline passed.
  virtual Result<ExitStatus> WaitProcess(const Context& ctx, const ProcessHandle& handle) = 0;

  // The adapter's grants of install layouts and managed files, where the
  // platform has them; none by default, and a start that needs them then
  // refuses.
  virtual LayoutAccessControl* LayoutAccess() { return nullptr; }
};

// Optional abilities of an adapter.

// Writes a stop line in a given encoding (EncodeStopLine); a lost channel is
// a STOP_CHANNEL_LOST failure.
class EncodedManagedStdinStop {
 public:
  virtual ~EncodedManagedStdinStop() = default;
  virtual Error WriteEncodedStopLine(const Context& ctx, const ProcessHandle& handle, std::string_view line,
                                     std::string_view encoding) = 0;
};

// Ends a process tree at once.
class ImmediateProcessTerminator {
 public:
  virtual ~ImmediateProcessTerminator() = default;
  virtual Error ForceStopProcess(const Context& ctx, const ProcessHandle& handle) = 0;
};

// Whether any process still runs in the instance's resource group.
class InstanceProcessGroupObserver {
 public:
  virtual ~InstanceProcessGroupObserver() = default;
  virtual Result<bool> InstanceProcessGroupAlive(const Context& ctx, std::string_view instance_id) = 0;
};

// Releases the resource group of a deleted instance.
class InstanceResourceGroupReleaser {
 public:
  virtual ~InstanceResourceGroupReleaser() = default;
  virtual Error ReleaseInstanceResourceGroup(const Context& ctx, std::string_view instance_id) = 0;
};

// What SecureDirectories does, leaving the install directory to the game's
// layout permissions.
class LayoutInstallDirectorySecurer {
 public:
  virtual ~LayoutInstallDirectorySecurer() = default;
  virtual Error SecureDirectoriesExceptInstall(const Context& ctx, const InstanceIdentity& identity,
                                               const InstancePaths& paths) = 0;
};

// Whether the main process of a start, not just its tree, still runs.
class MainProcessProbe {
 public:
  virtual ~MainProcessProbe() = default;
  virtual Result<bool> CheckMainProcessAlive(const Context& ctx, const ProcessHandle& handle) = 0;
};

// Writes a stop line as UTF-8 (EncodeStopLine); a lost channel is a
// STOP_CHANNEL_LOST failure.
class ManagedStdinStop {
 public:
  virtual ~ManagedStdinStop() = default;
  virtual Error WriteStopLine(const Context& ctx, const ProcessHandle& handle, std::string_view line) = 0;
};

// What ObserveProcessExit saw: Exited with the status once the process has
// exited, and WaitError when its wait ended with one; otherwise zero status
// and not exited.
struct ProcessExitObservation {
  ExitStatus Status;
  bool Exited = false;
  Error WaitError;
};

// Looks for an exit without blocking.
class ProcessExitObserver {
 public:
  virtual ~ProcessExitObserver() = default;
  virtual ProcessExitObservation ObserveProcessExit(const Context& ctx, const ProcessHandle& handle) = 0;
};

// Drops the adapter's bookkeeping of an exited process.
class ProcessExitReleaser {
 public:
  virtual ~ProcessExitReleaser() = default;
  virtual void ReleaseProcessExit(const ProcessHandle& handle) = 0;
};

class ProcessMetricsSampler {
 public:
  virtual ~ProcessMetricsSampler() = default;
  virtual Result<ProcessMetricsSample> SampleProcessMetrics(const Context& ctx, const ProcessHandle& handle) = 0;
};

}  // namespace qb::gamehost::runtime
