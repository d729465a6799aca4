/*
 * Prepares game instances and starts their processes, keeping the host and the durable store in
 * step. Both operations validate their input first, then work under the instance's mutation lease,
 * where they refuse an instance that already has a recorded process and admit it against freshly
 * measured capacity. Preparing ends with a resource group and a reserved port bundle, which
 * starting takes over and checks again. A start that fails midway undoes its own steps, and a
 * process that cannot be undone is put on record where possible, so that a later stop can find it.
 */
#include "gamehost/running/runtime/supervisor.h"

#include <limits>
#include <optional>
#include <utility>

#include "base/json/value.h"
#include "gamehost/nodestate/memorybudget/admit.h"
#include "gamehost/nodestate/memorybudget/budget_error.h"
#include "gamehost/nodestate/memorybudget/reserve.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/running/runtime/mutation.h"
#include "platform/protected_folder.h"

namespace qb::gamehost::runtime {

namespace {

using namespace std::chrono_literals;

// How long the clean-up of a failed start may take once the caller's
// context is gone.
constexpr Duration kCleanupTimeout = 45s;

// Selects the start failures whose own code the caller should see. StartProcess errors outside
// these three codes, including errors that are no Failure at all, are wrapped as a runtime state
// conflict by startLeased.
bool passedOnFromStart(const Error& err) {
  const Failure* f = As<Failure>(err);
  return f != nullptr && (f->Code == kStartExecutableUnavailable || f->Code == kStartPermissionDenied ||
                          f->Code == kStartExecutableInvalid);
}

// Either side may be empty, so clean-up errors can be gathered one by one starting from nothing.
// When both are set, the earlier error comes first.
Error joinCleanup(Error first, const Error& cleanup) {
  if (!cleanup) return first;
  if (!first) return cleanup;
  return Join(first, cleanup);
}

// Start receives the prepared instance from its caller, so nothing in it is taken for granted. The
// identity and the resource handle must both belong to the same instance ID, which is therefore
// validated before them. The first violation is returned and the later parts are not looked at.
Error checkPrepared(const PreparedInstance& prepared) {
  QB_CHECK(ValidateInstanceID(prepared.InstanceID));
  if (!IdentityUsable(prepared.Identity, prepared.InstanceID)) {
    return NewFailure(kInstanceIdentityUnsafe, "validate_instance_identity");
  }
  QB_CHECK(ValidateInstancePaths(prepared.Paths));
  if (!ResourceHandleUsable(prepared.Resources, prepared.InstanceID)) {
    return NewFailure(kRuntimeStateConflict, "validate_resource_handle");
  }
  QB_CHECK(prepared.Resources.Policy.Validate());
  return prepared.Ports.Validate();
}

}  // namespace

ProcessSupervisor::ProcessSupervisor(std::shared_ptr<NativeAdapter> native, std::shared_ptr<StateStore> store,
                                     const Clock& clock, const SupervisorHooks& hooks, log::Logger logger)
    : native_(std::move(native)),
      store_(std::move(store)),
      clock_(clock),
      logger_(std::move(logger)),
      hooks_{hooks.Guard.Function(), hooks.AfterExit.Function()} {}

Result<std::shared_ptr<ProcessSupervisor>> NewProcessSupervisor(std::shared_ptr<NativeAdapter> native,
                                                                std::shared_ptr<StateStore> store,
                                                                const Clock* clock, SupervisorHooks hooks,
                                                                log::Logger logger) {
  if (!native) return Fail(Error::New("game host native adapter is required"));
  if (!store) return Fail(Error::New("game host runtime state store is required"));
  if (clock == nullptr) return Fail(Error::New("game host supervisor clock is required"));
  // A hook must be declared, but its function may still be empty, which is why the start guard is
  // tested before each call.
  if (!hooks.Guard.Declared()) return Fail(Error::New("game host supervisor start guard is required"));
  if (!hooks.AfterExit.Declared()) return Fail(Error::New("game host supervisor after-exit hook is required"));
  return std::shared_ptr<ProcessSupervisor>(
      new ProcessSupervisor(std::move(native), std::move(store), *clock, hooks, std::move(logger)));
}

// ---- host and admission

Error ProcessSupervisor::ValidateHost(const Context& ctx) {
  // Two different outcomes: capabilities that cannot be read become a capability failure with the
  // cause attached, while capabilities that were read but do not suffice return their own error.
  auto capabilities = native_->Capabilities(ctx);
  if (!capabilities) return NewFailure(kCapabilityAbsent, "inspect_platform_capabilities", capabilities.error());
  return capabilities->ValidateForStart();
}

// Uses the reserve profile that Prepare and Start use, so its answer matches theirs for equal
// figures. Nothing is booked, and the extra check against the journaled memory budget is not part
// of it.
Result<AdmissionResult> ProcessSupervisor::AdmitResources(const ResourcePolicy& policy,
                                                          const CapacityMeasurement& measurement,
                                                          std::uint64_t committed_memory_bytes) const {
  return AdmitResourcesWithProfile(policy, measurement, committed_memory_bytes, memoryReserveProfile_);
}

// A store without the budget and a store with the budget switched off both give null, so callers
// need a single test.
RuntimeMemoryStore* ProcessSupervisor::memoryBudget(StateStore& store) const {
  RuntimeMemoryStore* memory = store.Roles().MemoryBudget;
  return memory != nullptr && memory->RuntimeMemoryBudgetEnabled() ? memory : nullptr;
}

// Runs just before the general admission and does nothing when the budget is off. With the budget
// on, an unusable measurement is therefore reported as a budget error, ahead of the disk
// measurement failure that the general admission would give.
Error ProcessSupervisor::admitRuntimeMemory(StateStore& store, const CapacityMeasurement& measurement,
                                            std::uint64_t committed, const ResourcePolicy& policy) const {
  if (memoryBudget(store) == nullptr) return {};
  if (!measurement.Complete || measurement.MemoryTotalBytes == 0) {
    return memorybudget::NewBudgetError("HOST_RUNTIME_MEMORY_UNCONFIRMED");
  }
  // The same profile and memory total serve for the reservation in startLeased; the two capacities
  // must stay equal, or a start could be admitted against one limit and booked against another.
  std::uint64_t capacity = memorybudget::AllocatableBytes(memoryReserveProfile_, measurement.MemoryTotalBytes);
  return memorybudget::Admit(capacity, committed, policy.MemoryBytes);
}

// ---- Prepare

Result<PreparedInstance> ProcessSupervisor::Prepare(const Context& ctx, const PrepareRequest& request) {
  // Checked before the lease is requested, so a malformed request does not wait for other work on
  // the instance.
  QB_CHECK(ValidateInstanceID(request.InstanceID));
  QB_CHECK(ValidateInstancePaths(request.Paths));
  QB_CHECK(request.Policy.Validate());
  const std::string& id = request.InstanceID;

  PreparedInstance prepared;
  Error err = withMutationLease(*store_, ctx, id, "PREPARE", "acquire_prepare_lease", [&](MutationLease&) -> Error {
    // Read under the lease, so no other lease holder can record a process between this check and
    // the changes below.
    auto recorded = store_->LoadProcess(ctx, id);
    if (!recorded) return NewFailure(kRuntimeStateConflict, "load_prepare_process", recorded.error());
    if (recorded->has_value()) return NewFailure(kRuntimeStateConflict, "prepare_running_instance");

    auto capabilities = native_->Capabilities(ctx);
    if (!capabilities) return NewFailure(kCapabilityAbsent, "inspect_platform_capabilities", capabilities.error());
    QB_CHECK(capabilities->ValidateForStart());

    auto measurement = native_->MeasureCapacity(ctx, request.Paths);
    if (!measurement) return NewFailure(kDiskMeasurementUnavailable, "measure_capacity", measurement.error());
    RuntimeMemoryStore* memory = memoryBudget(*store_);
    // The refresh has to come before the commitments are read, so that the sum is taken from the
    // refreshed state. The sum leaves this instance out; otherwise preparing it again would count
    // its earlier commitment as well as the new request.
    if (memory != nullptr) QB_CHECK(memory->RefreshRuntimeMemory(ctx, *native_));
    auto committed = store_->CommittedMemoryBytes(ctx, id);
    if (!committed) return NewFailure(kRuntimeStateConflict, "load_memory_commitments", committed.error());
    QB_CHECK(admitRuntimeMemory(*store_, *measurement, *committed, request.Policy));
    AdmissionResult admission =
        QB_TRY(AdmitResourcesWithProfile(request.Policy, *measurement, *committed, memoryReserveProfile_));
    // Built before the identity and the directories are touched, so an impossible port request
    // fails without changing them.
    PortBundle bundle = QB_TRY(BuildPortBundle(request.BasePort, request.PortRequirements));

    auto identity = native_->PrepareIdentity(ctx, id);
    if (!identity) return NewFailure(kInstanceIdentityUnsafe, "prepare_instance_identity", identity.error());
    if (!IdentityUsable(*identity, id)) return NewFailure(kInstanceIdentityUnsafe, "validate_instance_identity");
    // The variant that spares the install directory needs both the request's flag and an adapter
    // offering it; otherwise all directories take the ordinary path.
    LayoutInstallDirectorySecurer* except_install = native_->Roles().InstallDirectorySecurer;
    Error secured = request.InstallTreeByLayout && except_install != nullptr
                        ? except_install->SecureDirectoriesExceptInstall(ctx, *identity, request.Paths)
                        : native_->SecureDirectories(ctx, *identity, request.Paths);
    // A folder another account may change is the path's fault, not the
    // account's.
    if (secured) {
      return NewFailure(Is(secured, ::qb::platform::ErrNotOwnFolder) ? kUnsafeManagedPath : kInstanceIdentityUnsafe,
                        "secure_instance_directories", secured);
    }

    auto resources = native_->CreateResourceGroup(ctx, *identity, request.Policy);
    if (!resources) return NewFailure(kResourceExhausted, "create_resource_group", resources.error());
    // Everything after the group was made undoes it on failure; the account,
    // the directory rights and a reservation already made stay.
    auto afterGroup = [&]() -> Error {
      // The probe only tests the ports and is closed at once. What keeps the bundle for this
      // instance is the reservation in the store, and a start probes again.
      auto guard = native_->ProbePortBundle(ctx, bundle);
      if (!guard) return NewFailure(kPortConflict, "probe_port_bundle", guard.error());
      if (Error closed = (*guard)->Close()) return NewFailure(kPortConflict, "release_port_probe", closed);
      if (Error reserved = store_->ReservePortBundle(ctx, id, bundle, request.Policy.MemoryBytes)) {
        return NewFailure(kPortConflict, "reserve_port_bundle", reserved);
      }
      if (memory != nullptr) QB_CHECK(memory->RecordRuntimeMemoryPolicy(ctx, id, request.Policy.PolicyRevision));
      return {};
    };
    if (Error failed = afterGroup()) {
      (void)native_->DestroyResourceGroup(WithoutCancel(ctx), *resources);
      return failed;
    }
    // Filled in last because it moves from the identity, the group and the bundle, which the steps
    // above still use.
    prepared = PreparedInstance{id, std::move(*identity), request.Paths, std::move(*resources), std::move(bundle),
                                admission};
    return {};
  });
  if (err) return Fail(err);
  return prepared;
}

// ---- Start

Result<RunningProcess> ProcessSupervisor::Start(const Context& ctx, const StartRequest& request) {
  const PreparedInstance& prepared = request.Prepared;
  QB_CHECK(checkPrepared(prepared));
  QB_CHECK(request.Process.Validate(prepared.Paths));
  const Hooks& hook = hooks();
  // The first of two guard calls. This one refuses early, before waiting for the lease;
  // startLeased asks again just before the launch, because the answer may change in between.
  if (hook.startGuard) {
    if (Error refused = hook.startGuard(ctx, prepared.InstanceID)) {
      return Fail(NewFailure(kRoomDetached, "validate_start_network", refused));
    }
  }
  RunningProcess running;
  Error err = withMutationLease(*store_, ctx, prepared.InstanceID, "START", "acquire_start_lease",
                                [&](MutationLease&) -> Error {
                                  Error cleanup;
                                  auto started = startLeased(ctx, request, hook, cleanup);
                                  if (started) running = std::move(*started);
                                  // The step's error leads and clean-up errors are joined to it,
                                  // so a failed clean-up does not hide why the start failed.
                                  return joinCleanup(started ? Error() : started.error(), cleanup);
                                });
  if (err) return Fail(err);
  return running;
}

// The steps of a start under its lease. Each clean-up is armed once its
// step succeeded and runs on the way out in the reverse order of arming:
// the started process, the firewall rules, the port probe, the memory
// booking, and last the end of the memory start. Their errors land in
// cleanup; the step's own error is returned.
Result<RunningProcess> ProcessSupervisor::startLeased(const Context& ctx, const StartRequest& request,
                                                      const Hooks& hook, Error& cleanup) {
  const PreparedInstance& prepared = request.Prepared;
  const std::string& id = prepared.InstanceID;
  const ResourcePolicy& policy = prepared.Resources.Policy;
  RuntimeMemoryStore* memory = memoryBudget(*store_);

  // These locals record how far the steps have come. The clean-up below decides by them alone, so
  // each is set only after its step has succeeded.
  bool memory_armed = false;
  std::unique_ptr<PortGuard> guard;
  std::optional<FirewallOwnership> applied;
  std::optional<ProcessHandle> started;
  bool persisted = false;

  // Kept in a lambda so that an early return leaves only the steps, and the clean-up after the
  // call runs on every such path.
  auto steps = [&]() -> Result<RunningProcess> {
    auto recorded = store_->LoadProcess(ctx, id);
    if (!recorded) return Fail(NewFailure(kRuntimeStateConflict, "load_start_process", recorded.error()));
    if (recorded->has_value()) return Fail(NewFailure(kRuntimeStateConflict, "start_running_instance"));

    // The extension works on a copy, and its result is validated again because the check in Start
    // covered only the original specification.
    ProcessSpec spec = request.Process;
    if (request.Extension) {
      spec = QB_TRY(request.Extension(ctx, prepared, spec));
      QB_CHECK(spec.Validate(prepared.Paths));
    }

    auto loaded_circuit = store_->LoadCircuit(ctx, id);
    if (!loaded_circuit) {
      return Fail(NewFailure(kRuntimeStateConflict, "load_process_circuit", loaded_circuit.error()));
    }
    // The checked circuit stays in memory until the process is recorded. A start that fails before
    // then leaves the stored circuit as it was.
    CircuitState circuit =
        QB_TRY(CheckProcessCircuit(*loaded_circuit, request.Explicit, request.ResourcePolicyChanged));

    // The figures from Prepare may be out of date, so capacity is measured and admitted afresh.
    auto measurement = native_->MeasureCapacity(ctx, prepared.Paths);
    if (!measurement) return Fail(NewFailure(kDiskMeasurementUnavailable, "measure_capacity", measurement.error()));
    if (memory != nullptr) QB_CHECK(memory->RefreshRuntimeMemory(ctx, *native_));
    auto committed = store_->CommittedMemoryBytes(ctx, id);
    if (!committed) return Fail(NewFailure(kRuntimeStateConflict, "load_memory_commitments", committed.error()));
    QB_CHECK(admitRuntimeMemory(*store_, *measurement, *committed, policy));
    QB_CHECK(AdmitResourcesWithProfile(policy, *measurement, *committed, memoryReserveProfile_));
    if (memory != nullptr) {
      QB_CHECK(memory->RecordRuntimeMemoryPolicy(ctx, id, policy.PolicyRevision));
      std::uint64_t capacity = memorybudget::AllocatableBytes(memoryReserveProfile_, measurement->MemoryTotalBytes);
      QB_CHECK(memory->ReserveRuntimeMemory(ctx, id, capacity, policy.MemoryBytes, policy.PolicyRevision));
      // Armed only after the reservation went through: a refused reservation is neither released
      // nor completed below.
      memory_armed = true;
    }

    auto bundle = store_->LoadPortBundle(ctx, id);
    if (!bundle) return Fail(NewFailure(kPortConflict, "verify_persisted_port_bundle", bundle.error()));
    // The ports in use are those of the store, not those the caller handed in. A different bundle
    // ID means the reservation changed after Prepare; the prepared instance is then stale and must
    // not start.
    if (bundle->BundleID != prepared.Ports.BundleID || bundle->Validate()) {
      return Fail(NewFailure(kPortConflict, "verify_persisted_port_bundle"));
    }
    auto probe = native_->ProbePortBundle(ctx, *bundle);
    if (!probe) return Fail(NewFailure(kPortConflict, "probe_port_bundle", probe.error()));
    // The guard is kept across the firewall step and closed before the launch, since the game
    // process needs these ports itself. If closing fails, guard is still set and the clean-up
    // tries once more.
    guard = std::move(*probe);
    FirewallOwnership ownership = QB_TRY(FirewallOwnershipFor(id, *bundle));
    auto firewall = native_->ApplyFirewall(ctx, *bundle, ownership);
    if (!firewall) return Fail(NewFailure(kFirewallApplyFailed, "apply_instance_firewall", firewall.error()));
    applied = std::move(*firewall);
    if (Error closed = guard->Close()) return Fail(NewFailure(kPortConflict, "release_port_probe", closed));
    guard.reset();

    if (hook.startGuard) {
      if (Error refused = hook.startGuard(ctx, id)) {
        return Fail(NewFailure(kRoomDetached, "validate_start_network", refused));
      }
    }
    // Evidence of an earlier exit must be gone before a new process exists, or it could be taken
    // for the exit of this one.
    if (ProcessTreeExitStore* evidence = store_->Roles().TreeExits) {
      if (Error cleared = evidence->ClearProcessTreeExit(ctx, id)) {
        return Fail(NewFailure(kRuntimeStateConflict, "clear_process_tree_exit", cleared));
      }
    }

    auto handle = native_->StartProcess(ctx, prepared.Identity, prepared.Resources, spec);
    if (!handle) {
      if (passedOnFromStart(handle.error())) return Fail(handle.error());
      return Fail(NewFailure(kRuntimeStateConflict, "start_game_process", handle.error()));
    }
    // Noted before the handle is validated: even with an unusable handle a process may be running,
    // and the clean-up has to try to stop it.
    started = *handle;
    QB_CHECK(ValidateProcessHandle(*handle, id));
    circuit = circuit.RecordStarted(clock_.Now());
    // Process, firewall record and circuit are written together, so the store cannot show a
    // running process with a circuit that missed its start.
    Error saved = store_->WithinTransaction(ctx, [&](StateStore& tx) -> Error {
      QB_CHECK(tx.SaveProcess(ctx, *handle, *applied));
      return tx.SaveCircuit(ctx, id, circuit);
    });
    if (saved) return Fail(NewFailure(kRuntimeStateConflict, "persist_game_process", saved));
    // From here on the process belongs to the store, and the clean-up leaves it and its firewall
    // rules alone.
    persisted = true;
    return RunningProcess{std::move(*handle), *applied};
  };

  Result<RunningProcess> result = steps();

  // Clean-up must go ahead although the caller has given up, but not without end, so the bounded
  // context adds a time limit to the detached one.
  Context detached = WithoutCancel(ctx);
  auto [bounded, cancel_bounded] = WithTimeout(detached, kCleanupTimeout, clock_);
  // A started process implies applied firewall rules, because the launch comes after them; that
  // makes reading applied here valid.
  if (started && !persisted) {
    cleanup = joinCleanup(cleanup, cleanUpStartedProcess(bounded, id, *started, *applied));
    applied.reset();  // the process clean-up settled the firewall rules, whatever came of it
  }
  // Reached with rules in place only when the start failed between applying them and launching,
  // for example when the second guard call refused.
  if (applied && !persisted) {
    if (Error removed = native_->RemoveFirewall(bounded, *applied)) cleanup = joinCleanup(cleanup, removed);
  }
  if (guard) (void)guard->Close();
  if (memory_armed) {
    if (!result) {
      bool release = true;
      if (started) {
        // Memory is given back only when the process is known to be gone. If the check itself
        // fails, the booking stays, because releasing it could let another instance claim memory
        // still in use. The detached context is used since stopping the process may have used up
        // the bounded time.
        auto alive = native_->CheckProcessAlive(detached, *started);
        release = alive.has_value() && !*alive;
      }
      if (release) {
        if (Error released = memory->ReleaseRuntimeMemory(detached, id)) cleanup = joinCleanup(cleanup, released);
      }
    }
    // Ends the start phase after success and failure alike, once the reservation was made, and
    // after any release above.
    memory->CompleteRuntimeMemoryStart(id);
  }
  cancel_bounded();
  return result;
}

// Stops a process that was started but could not be recorded, and records
// its exit so the journal holds the evidence that its tree is gone. When it
// cannot be stopped it is recorded as running, for a later stop to find.
Error ProcessSupervisor::cleanUpStartedProcess(const Context& ctx, std::string_view instance_id,
                                               const ProcessHandle& handle, const FirewallOwnership& firewall) {
  // Each step runs only if those before it succeeded: the firewall rules go once the process has
  // been waited for, and the exit is recorded once the rules are gone. The first error skips the
  // rest and leads to the fallback below.
  Error err = native_->StopProcess(ctx, handle, Duration{0}, true);
  if (!err) {
    auto waited = native_->WaitProcess(ctx, handle);
    if (!waited) err = waited.error();
  }
  if (!err) err = native_->RemoveFirewall(ctx, firewall);
  if (!err) {
    // The process is saved and cleared in one transaction, so readers outside it do not see it as
    // running. The evidence store is taken from tx, not from store_, so that its write stands or
    // falls with the other two.
    err = store_->WithinTransaction(ctx, [&](StateStore& tx) -> Error {
      QB_CHECK(tx.SaveProcess(ctx, handle, firewall));
      QB_CHECK(tx.ClearProcess(ctx, handle.InstanceID, handle.StartMarker));
      if (ProcessTreeExitStore* evidence = tx.Roles().TreeExits) {
        QB_CHECK(evidence->SaveProcessTreeExit(ctx, handle));
      }
      return {};
    });
  }
  if (err) {
    // Only a valid handle is recorded, since a later stop must be able to rely on it. The fallback
    // also covers a process that did stop but whose rules or records could not be settled. An
    // error while saving is joined to the first one.
    if (!ValidateProcessHandle(handle, instance_id)) {
      err = joinCleanup(err, store_->SaveProcess(ctx, handle, firewall));
    }
    return err;
  }
  // Done only after the exit is on record; on the failing path the adapter is not told to release
  // it.
  if (ProcessExitReleaser* releaser = native_->Roles().ExitReleaser) releaser->ReleaseProcessExit(handle);
  return {};
}

}  // namespace qb::gamehost::runtime
