// The game process supervisor: runs at most one game server process per
// game instance, reaching the operating system only through its
// NativeAdapter and keeping what it must remember only in its StateStore.
// It owns no thread and no process table: what is running is what the store
// records, and operations on one instance exclude each other only through
// that instance's mutation lease, so operations on different instances run
// in parallel. One supervisor is made by the local game host core and shared
// by every caller for the life of the service; its two hooks are declared
// when it is made (supervisor_hooks.h) and never replaced, and what a start
// adds to its process comes with that start's request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/log/log.h"
#include "base/time/clock.h"
#include "gamehost/nodestate/memorybudget/reserve.h"
#include "gamehost/running/runtime/circuit.h"
#include "gamehost/running/runtime/native_adapter.h"
#include "gamehost/nodestate/runtime/paths.h"
#include "gamehost/running/runtime/ports.h"
#include "gamehost/running/runtime/records.h"
#include "gamehost/running/runtime/resources.h"
#include "gamehost/running/runtime/state_store.h"
#include "gamehost/running/runtime/supervisor_hooks.h"

namespace qb::gamehost::runtime {

// What Prepare makes ready.
struct PrepareRequest {
  std::string InstanceID;
  InstancePaths Paths;
  ResourcePolicy Policy;
  std::uint16_t BasePort = 0;
  std::vector<PortRequirement> PortRequirements;
  // The game's layout permissions secure the install tree, so preparation
  // leaves it alone where the adapter can (LayoutInstallDirectorySecurer).
  bool InstallTreeByLayout = false;
};

// What preparation produced for a start; passed on unchanged to Start.
struct PreparedInstance {
  std::string InstanceID;
  InstanceIdentity Identity;
  InstancePaths Paths;
  ResourceHandle Resources;  // carries the policy
  PortBundle Ports;
  AdmissionResult Admission;
};

struct StartRequest {
  PreparedInstance Prepared;
  ProcessSpec Process;
  // Either flag lets the start through an open crash circuit and clears it.
  bool Explicit = false;
  bool ResourcePolicyChanged = false;
  // Rewrites Process once the start holds its lease, just before it is
  // launched (mod management's loader preparation); its refusal refuses the
  // start. Empty: Process is launched as given.
  StartExtension Extension;
};

// What recording an exit gives. Decision is the zero decision unless the
// exit was recorded; an error that came only after the recording (the
// after-exit hook, the lease release) stands beside the recorded decision.
struct ExitOutcome {
  RestartDecision Decision;
  Error Err;
};

// Every operation reports a Failure with its code and step (or passes a
// collaborator's error on unchanged where noted); clean-up errors are joined
// to the first error, never put in its place. State-changing operations run
// under the instance's mutation lease and give it back last.
class ProcessSupervisor {
 public:
  ProcessSupervisor(const ProcessSupervisor&) = delete;
  ProcessSupervisor& operator=(const ProcessSupervisor&) = delete;

  // ---- preparing and starting

  // The platform can enforce everything a start needs.
  Error ValidateHost(const Context& ctx);
  // Memory and disk admission with the supervisor's reserve profile.
  Result<AdmissionResult> AdmitResources(const ResourcePolicy& policy, const CapacityMeasurement& measurement,
                                         std::uint64_t committed_memory_bytes) const;
  // Admits the instance and makes its account, directory rights, resource
  // group and port reservation ready, under the lease "PREPARE". A failure
  // after the resource group was made destroys it again; nothing else is
  // undone.
  Result<PreparedInstance> Prepare(const Context& ctx, const PrepareRequest& request);
  // Launches a prepared instance under the lease "START" and records the
  // process, its firewall ownership and its circuit together. A failed start
  // leaves the instance prepared: a started process is stopped and its
  // exit recorded, or, when that fails, left recorded for a later stop.
  Result<RunningProcess> Start(const Context& ctx, const StartRequest& request);

  // ---- stopping, waiting and recording

  // Asks the process tree to stop within timeout (30 s to 600 s), ending it
  // afterwards when force is set. Records nothing.
  Error Stop(const Context& ctx, const RunningProcess& running, Duration timeout, bool force);
  // Ends the process tree at once, where the adapter can.
  Error ForceStop(const Context& ctx, const RunningProcess& running);
  // Asks the process to end as the directive says (a stop line on its
  // standard input, or the operating system's stop) and waits for it up to
  // the directive's timeout. A lost stdin channel falls back to the
  // operating system's stop once.
  Error StopGraceful(const Context& ctx, const RunningProcess& running, const StopDirective& directive);
  // Waits up to timeout (30 s to 900 s) for a process told to stop.
  Error WaitForExit(const Context& ctx, const RunningProcess& running, Duration timeout);
  // Wait for the exit without a lease, then under "PROCESS_EXIT" remove the
  // firewall rules, forget the process, keep its exit evidence and count the
  // exit in the circuit. WaitAndRecordStopped counts an exit that was not an
  // out-of-memory kill as expected.
  ExitOutcome WaitAndRecord(const Context& ctx, const RunningProcess& running);
  ExitOutcome WaitAndRecordStopped(const Context& ctx, const RunningProcess& running);
  // Records, as a crash, the exit of a recorded process that no longer runs
  // (lease "STARTUP_RECONCILE"); refused while its tree is alive.
  ExitOutcome ReconcileTerminated(const Context& ctx, const RunningProcess& running);

  // ---- observing; no lease, nothing changed

  Result<bool> CheckProcessAlive(const Context& ctx, std::string_view instance_id, const ProcessHandle& handle);
  Result<bool> CheckMainProcessAlive(const Context& ctx, std::string_view instance_id, const ProcessHandle& handle);
  // Never blocks: the status once the process has exited (with the error its
  // wait ended with); a zero status and not exited where the adapter cannot
  // tell.
  ProcessExitObservation ObserveProcessExit(const Context& ctx, const ProcessHandle& handle);
  bool ProcessMetricsSamplingSupported() const;
  // Whom the instance's loopback listeners must belong to, for a dial that
  // carries a secret; a coded failure where the adapter cannot say.
  Result<platform::LoopbackOwner> GameListenerOwner(const Context& ctx, std::string_view instance_id);
  // Where the supervisor and the dials it proves log.
  const log::Logger& logger() const { return logger_; }
  Result<ProcessMetricsSample> SampleProcessMetrics(const Context& ctx, std::string_view instance_id,
                                                    const ProcessHandle& handle);

  // ---- what a deleted instance kept

  // Frees the port bundle under a journaled deletion fence (lease
  // "DELETE_ACK").
  Error ReleaseDeletedPortBundle(const Context& ctx, std::string_view instance_id,
                                 std::uint64_t deletion_fence_revision);
  // Releases the instance's resource group (lease "DELETE_RESOURCE_GROUP").
  Error ReleaseDeletedResourceGroup(const Context& ctx, std::string_view instance_id);

 private:
  friend Result<std::shared_ptr<ProcessSupervisor>> NewProcessSupervisor(std::shared_ptr<NativeAdapter>,
                                                                         std::shared_ptr<StateStore>, const Clock*,
                                                                         SupervisorHooks, log::Logger);
  ProcessSupervisor(std::shared_ptr<NativeAdapter> native, std::shared_ptr<StateStore> store, const Clock& clock,
                    const SupervisorHooks& hooks, log::Logger logger);

  struct Hooks {
    StartGuard startGuard;
    AfterExitHook afterExit;
  };
  const Hooks& hooks() const { return hooks_; }
  // The store's runtime memory budget when it has one and it is on.
  RuntimeMemoryStore* memoryBudget(StateStore& store) const;
  Error admitRuntimeMemory(StateStore& store, const CapacityMeasurement& measurement, std::uint64_t committed,
                           const ResourcePolicy& policy) const;
  Result<RunningProcess> startLeased(const Context& ctx, const StartRequest& request, const Hooks& hooks,
                                     Error& cleanup);
  Error cleanUpStartedProcess(const Context& ctx, std::string_view instance_id, const ProcessHandle& handle,
                              const FirewallOwnership& firewall);
  Error boundedWait(const Context& ctx, const ProcessHandle& handle, Duration timeout);
  Error signalStop(const Context& ctx, const ProcessHandle& handle, Duration timeout);
  ExitOutcome waitAndRecord(const Context& ctx, const RunningProcess& running, bool stopped);
  // The exit transaction: forget the process, keep its evidence, count the
  // exit in the circuit.
  Result<RestartDecision> recordExit(const Context& ctx, const ProcessHandle& handle, bool expected, bool oom);
  Error completeExit(const Context& ctx, const ProcessHandle& handle);

  // Set at construction, never replaced.
  const std::shared_ptr<NativeAdapter> native_;
  const std::shared_ptr<StateStore> store_;
  const Clock& clock_;
  // The host memory reserve admission keeps back; the default profile, fixed.
  const memorybudget::ReserveProfile memoryReserveProfile_ = memorybudget::DefaultReserveProfile;
  const log::Logger logger_;
  // Declared at construction, never replaced; an empty one is a hook the
  // configuration declared none.
  const Hooks hooks_;
};

// A supervisor over the adapter and the store with its hooks and logger
// (where unexpected exits and refused hooks are logged; a discarding
// log::Logger() is the explicit "none"). Both are required ("game host native adapter is required", "game
// host runtime state store is required"), and so is the clock ("game host
// supervisor clock is required"), which dates the circuit and bounds waits
// and clean-up; it must outlive the supervisor. Each hook must be declared,
// given or none ("game host supervisor start guard is required", and the
// same for the "after-exit hook").
Result<std::shared_ptr<ProcessSupervisor>> NewProcessSupervisor(std::shared_ptr<NativeAdapter> native,
                                                                std::shared_ptr<StateStore> store, const Clock* clock,
                                                                SupervisorHooks hooks, log::Logger logger);

}  // namespace qb::gamehost::runtime
