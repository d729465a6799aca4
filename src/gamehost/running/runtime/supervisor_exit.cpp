// The rest of a game process's life: stopping it, waiting for it, recording
// its exit (or reconciling one that happened unseen), looking at it, and
// releasing what a deleted instance kept.
#include <chrono>

#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/running/runtime/mutation.h"
#include "gamehost/running/runtime/supervisor.h"
#include "gamehost/running/runtime/unknown_exit.h"

namespace qb::gamehost::runtime {

namespace {

using namespace std::chrono_literals;

// WaitForExit accepts waits up to and including this bound. It lies above the 600 s Stop allows,
// so 700 s is a valid wait but not a valid stop timeout.
constexpr Duration kMaximumExitWait = 900s;

// The handle is held against its own instance ID because these callers give no separate one. The
// observing methods pass the ID they were asked about instead, so there a handle of another
// instance can be refused.
Error checkHandle(const RunningProcess& running) {
  return ValidateProcessHandle(running.Process, running.Process.InstanceID);
}

// A hook that no owner holds (not bound yet, or released at teardown) was
// not told of the event: said here, with the instance and the event, since
// the caller may only see the error beside a recorded exit.
void logRefusedHook(const log::Logger& logger, const Error& err, const ProcessHandle& handle,
                    std::string_view event) {
  // completeExit passes the hook's result here without testing it first. No error, or a failure
  // from a hook that did run, gives null and logs nothing; such a failure reaches the caller only
  // as the returned error.
  const HookRefusal* refused = As<HookRefusal>(err);
  if (refused == nullptr) return;
  logger.Warn(refused->Released ? "game host supervisor hook declined after release; the event was not told"
                                : "game host supervisor hook not configured; the event was not told",
              {{"component", "gamehost_runtime"},
               {"event_name", "supervisor_hook_refused"},
               {"instance_id", handle.InstanceID},
               {"event", std::string(event)},
               {"hook", std::string(refused->Hook)},
               {"error", err}});
}

}  // namespace

// ---- stopping

Error ProcessSupervisor::Stop(const Context& ctx, const RunningProcess& running, Duration timeout, bool force) {
  // The handle and the timeout are checked before the lease is asked for, so a malformed call
  // neither waits for the instance nor blocks others.
  QB_CHECK(checkHandle(running));
  // Both bounds are inclusive, and a value outside them is refused, not clamped: 30 s and 600 s
  // pass, 29 s and 601 s fail before the process is touched.
  if (timeout < kMinimumStopTimeout || timeout > kMaximumStopTimeout) {
    return NewFailure(kRuntimeStateConflict, "validate_stop_timeout");
  }
  const ProcessHandle& handle = running.Process;
  return withMutationLease(*store_, ctx, handle.InstanceID, "STOP", "acquire_stop_lease", [&](MutationLease&) -> Error {
    // The memory budget learns of the stop before the process does. If the mark cannot be written,
    // the stop ends here and the game has not been signalled.
    if (RuntimeMemoryStore* memory = memoryBudget(*store_)) {
      QB_CHECK(memory->MarkRuntimeMemoryStopping(ctx, handle.InstanceID));
    }
    if (Error err = native_->StopProcess(ctx, handle, timeout, force)) {
      return NewFailure(kRuntimeStateConflict, "stop_game_process", err);
    }
    return {};
  });
}

Error ProcessSupervisor::ForceStop(const Context& ctx, const RunningProcess& running) {
  QB_CHECK(checkHandle(running));
  // Immediate termination is an optional adapter role. Its absence is reported before the lease is
  // taken and never turned into an ordinary stop, so the caller must choose Stop itself.
  ImmediateProcessTerminator* terminator = native_->Roles().Terminator;
  if (terminator == nullptr) return NewFailure(kRuntimeStateConflict, "force_stop_unavailable");
  const ProcessHandle& handle = running.Process;
  return withMutationLease(*store_, ctx, handle.InstanceID, "STOP", "acquire_stop_lease", [&](MutationLease&) -> Error {
    if (Error err = terminator->ForceStopProcess(ctx, handle)) {
      return NewFailure(kRuntimeStateConflict, "force_stop_game_process", err);
    }
    return {};
  });
}

// Passes force as false, so running past the timeout is not answered here by asking for a kill. It
// takes no lease: StopGraceful calls it with the instance's lease already held.
Error ProcessSupervisor::signalStop(const Context& ctx, const ProcessHandle& handle, Duration timeout) {
  if (Error err = native_->StopProcess(ctx, handle, timeout, false)) {
    return NewFailure(kRuntimeStateConflict, "stop_game_process", err);
  }
  return {};
}

// Needs the caller to hold the instance's lease, as StopGraceful and WaitForExit do. It only
// waits: an exit seen here is not recorded, which remains the work of waitAndRecord or
// ReconcileTerminated.
Error ProcessSupervisor::boundedWait(const Context& ctx, const ProcessHandle& handle, Duration timeout) {
  auto [bounded, cancel] = WithTimeout(ctx, timeout, clock_);
  auto waited = native_->WaitProcess(bounded, handle);
  // The timeout is given up before the result is looked at, so all three returns below leave no
  // pending deadline behind.
  cancel();
  if (waited) return {};
  // A passed deadline gets its own code, so a caller can tell a game that is still closing from a
  // wait that broke. Other wait errors are wrapped under the general conflict code.
  if (Is(waited.error(), ErrDeadlineExceeded)) return NewFailure(kGracefulStopTimedOut, "graceful_stop_timeout");
  return NewFailure(kRuntimeStateConflict, "wait_graceful_stop", waited.error());
}

// The lease is held through the signal and the whole wait, so other leased operations on this
// instance, including the recording of its exit, cannot run until this returns.
Error ProcessSupervisor::StopGraceful(const Context& ctx, const RunningProcess& running,
                                      const StopDirective& directive) {
  QB_CHECK(checkHandle(running));
  QB_CHECK(directive.Validate());
  const ProcessHandle& handle = running.Process;
  return withMutationLease(*store_, ctx, handle.InstanceID, "STOP", "acquire_stop_lease", [&](MutationLease&) -> Error {
    // Any mechanism other than the stdin line takes this path. No boundedWait follows, because
    // StopProcess is given the timeout itself.
    if (directive.Mechanism != kStopMechanismStdinLine) return signalStop(ctx, handle, directive.Timeout);

    // An empty encoding counts as UTF-8, so a directive that names none uses the plain writer
    // below.
    bool utf8 = directive.StdinEncoding.empty() || directive.StdinEncoding == kStdinEncodingUTF8;
    const NativeAdapterRoles roles = native_->Roles();
    ManagedStdinStop* writer = roles.StdinStop;
    if (writer == nullptr) {
      // Without a stdin channel the operating system's stop serves, except
      // for a line the game could only read in UTF-16.
      if (directive.StdinEncoding == kStdinEncodingUTF16LE) {
        return NewFailure(kRuntimeStateConflict, "write_stop_line");
      }
      return signalStop(ctx, handle, directive.Timeout);
    }
    Error written;
    // Having a stdin writer does not imply having the encoded one; they are separate roles. With a
    // non-UTF-8 line and no encoded role, the stop fails without sending a line or a signal.
    if (utf8) {
      written = writer->WriteStopLine(ctx, handle, directive.StdinLine);
    } else if (EncodedManagedStdinStop* encoded = roles.EncodedStdinStop) {
      written = encoded->WriteEncodedStopLine(ctx, handle, directive.StdinLine, directive.StdinEncoding);
    } else {
      return NewFailure(kRuntimeStateConflict, "write_stop_line");
    }
    // An Error tests true when it holds a failure, so this is the case where the line was written.
    // Writing it only asks the game to end; the wait decides whether the stop succeeded.
    if (!written) return boundedWait(ctx, handle, directive.Timeout);
    const Failure* failure = As<Failure>(written);
    // Only a lost channel leads on to the operating system's stop. Any other write error, coded or
    // not, ends the attempt here with the cause wrapped and no signal sent.
    if (failure == nullptr || failure->Code != kStopChannelLost) {
      return NewFailure(kRuntimeStateConflict, "write_stop_line", written);
    }
    // The fallback gets the directive's full timeout again, not what the failed write left of it.
    Error fallback = signalStop(ctx, handle, directive.Timeout);
    if (!fallback) return {};
    // The lost channel is reported only when the fallback failed too, and it comes first in the
    // joined error. If the fallback worked, the caller sees plain success.
    return Join(NewFailure(kStopChannelLost, "managed_stdin_unavailable"), fallback);
  });
}

// Sends no signal of its own, so a game that was not told to stop simply runs into the timeout.
// The lease is held for the whole wait.
Error ProcessSupervisor::WaitForExit(const Context& ctx, const RunningProcess& running, Duration timeout) {
  QB_CHECK(checkHandle(running));
  if (timeout < kMinimumStopTimeout || timeout > kMaximumExitWait) {
    return NewFailure(kRuntimeStateConflict, "validate_stop_timeout");
  }
  const ProcessHandle& handle = running.Process;
  return withMutationLease(*store_, ctx, handle.InstanceID, "STOP", "acquire_stop_lease",
                           [&](MutationLease&) { return boundedWait(ctx, handle, timeout); });
}

// ---- recording exits

ExitOutcome ProcessSupervisor::WaitAndRecord(const Context& ctx, const RunningProcess& running) {
  return waitAndRecord(ctx, running, false);
}

ExitOutcome ProcessSupervisor::WaitAndRecordStopped(const Context& ctx, const RunningProcess& running) {
  return waitAndRecord(ctx, running, true);
}

// Both callers hold the instance's lease and pass the context made from it. The three writes share
// one transaction, so a process is not forgotten without its exit also being counted.
Result<RestartDecision> ProcessSupervisor::recordExit(const Context& ctx, const ProcessHandle& handle,
                                                      bool expected, bool oom) {
  RestartDecision decision;
  Error err = store_->WithinTransaction(ctx, [&](StateStore& tx) -> Error {
    // The start marker goes along with the instance ID, so the call names this particular run and
    // not just whatever process the instance has recorded.
    QB_CHECK(tx.ClearProcess(ctx, handle.InstanceID, handle.StartMarker));
    // Keeping exit evidence is an optional store role, looked up on tx and not on store_ so that
    // the write belongs to the same transaction. Without the role the exit is still counted.
    if (ProcessTreeExitStore* evidence = tx.Roles().TreeExits) {
      QB_CHECK(evidence->SaveProcessTreeExit(ctx, handle));
    }
    CircuitState circuit = QB_TRY(tx.LoadCircuit(ctx, handle.InstanceID));
    // The decision is set before the circuit is saved, so it may only be used once the transaction
    // has succeeded; the error check below drops it otherwise.
    decision = circuit.RecordExit(clock_.Now(), expected, oom);
    return tx.SaveCircuit(ctx, handle.InstanceID, decision.State);
  });
  if (err) return Fail(err);
  return decision;
}

// Called only after recordExit has succeeded. The adapter's hold on the exit is released before
// the hook runs, so a hook that fails does not keep it.
Error ProcessSupervisor::completeExit(const Context& ctx, const ProcessHandle& handle) {
  if (ProcessExitReleaser* releaser = native_->Roles().ExitReleaser) releaser->ReleaseProcessExit(handle);
  const AfterExitHook& after = hooks().afterExit;
  if (!after) return {};
  // The exit is recorded already, in its own transaction: a refusal stands
  // beside the recorded decision and undoes nothing.
  Error err = after(ctx, handle);
  logRefusedHook(logger(), err, handle, "process_exit");
  return err;
}

// The wait runs before any lease is taken. Holding the lease here would shut out Stop for as long
// as the game runs, and only ctx bounds that time.
ExitOutcome ProcessSupervisor::waitAndRecord(const Context& ctx, const RunningProcess& running, bool stopped) {
  if (Error bad = checkHandle(running)) return {.Err = bad};
  const ProcessHandle& handle = running.Process;
  auto status = native_->WaitProcess(ctx, handle);
  // A failed wait proves no exit, so nothing is recorded: the process stays in the store and the
  // decision stays zero.
  if (!status) return {.Err = NewFailure(kRuntimeStateConflict, "wait_game_process", status.error())};
  // An exit nobody saw is never taken for a stop that was asked for.
  bool expected = !ExitUnknown(*status) && (status->Expected || (stopped && !status->OOMKilled));
  // Logged before the lease is sought, so the exit leaves a trace even when recording it fails.
  if (!expected) {
    logger().Warn("受管游戏进程异常退出", {{"component", "gamehost_runtime"},
                                           {"event_name", "game_process_exited"},
                                           {"pid", handle.PID},
                                           {"exit_code", status->ExitCode},
                                           {"oom_killed", status->OOMKilled}});
  }

  RestartDecision decision;
  Error err = withMutationLease(
      *store_, ctx, handle.InstanceID, "PROCESS_EXIT", "acquire_exit_lease", [&](MutationLease& lease) -> Error {
        Context held = LeaseContext(&lease, ctx);
        // The rules go before the process is forgotten. If removal fails, the process is still
        // recorded, and a later ReconcileTerminated can take up both steps again.
        if (Error removed = native_->RemoveFirewall(held, running.Firewall)) {
          return NewFailure(kFirewallOwnershipConflict, "remove_instance_firewall", removed);
        }
        auto recorded = recordExit(held, handle, expected, status->OOMKilled);
        if (!recorded) return NewFailure(kRuntimeStateConflict, "persist_process_exit", recorded.error());
        // Copied out before completeExit runs, so an error from the hook or the lease release is
        // returned beside the real decision and not a zero one.
        decision = *recorded;
        return completeExit(held, handle);
      });
  return {decision, err};
}

ExitOutcome ProcessSupervisor::ReconcileTerminated(const Context& ctx, const RunningProcess& running) {
  if (Error bad = checkHandle(running)) return {.Err = bad};
  const ProcessHandle& handle = running.Process;
  RestartDecision decision;
  Error err = withMutationLease(
      *store_, ctx, handle.InstanceID, "STARTUP_RECONCILE", "acquire_reconcile_lease",
      [&](MutationLease& lease) -> Error {
        Context held = LeaseContext(&lease, ctx);
        // Checked under the lease, so no Start of this instance can slip in between the check and
        // the recording. CheckProcessAlive takes no lease itself and can therefore be called while
        // one is held.
        bool alive = QB_TRY(CheckProcessAlive(held, handle.InstanceID, handle));
        if (alive) return NewFailure(kRuntimeStateConflict, "reconcile_running_process_tree");
        if (Error removed = native_->RemoveFirewall(held, running.Firewall)) {
          return NewFailure(kFirewallOwnershipConflict, "remove_stale_instance_firewall", removed);
        }
        // Nobody saw this exit, so there is no status to judge by: it counts as unexpected, and no
        // out-of-memory kill is claimed.
        auto recorded = recordExit(held, handle, false, false);
        if (!recorded) return NewFailure(kRuntimeStateConflict, "persist_reconciled_exit", recorded.error());
        decision = *recorded;
        return completeExit(held, handle);
      });
  return {decision, err};
}

// ---- observing

Result<bool> ProcessSupervisor::CheckProcessAlive(const Context& ctx, std::string_view instance_id,
                                                  const ProcessHandle& handle) {
  QB_CHECK(ValidateInstanceID(instance_id));
  QB_CHECK(ValidateProcessHandle(handle, instance_id));
  return native_->CheckProcessAlive(ctx, handle);
}

Result<bool> ProcessSupervisor::CheckMainProcessAlive(const Context& ctx, std::string_view instance_id,
                                                      const ProcessHandle& handle) {
  if (Error ended = Cause(ctx)) return Fail(ended);
  QB_CHECK(ValidateInstanceID(instance_id));
  QB_CHECK(ValidateProcessHandle(handle, instance_id));
  MainProcessProbe* probe = native_->Roles().MainProcess;
  // A missing probe is a coded failure, not false, because false would tell the caller that the
  // main process has ended.
  if (probe == nullptr) return Fail(NewFailure(kCapabilityAbsent, "inspect_main_process"));
  return probe->CheckMainProcessAlive(ctx, handle);
}

Result<platform::LoopbackOwner> ProcessSupervisor::GameListenerOwner(const Context& ctx,
                                                                     std::string_view instance_id) {
  if (Error ended = Cause(ctx)) return Fail(ended);
  QB_CHECK(ValidateInstanceID(instance_id));
  GameListenerOwners* owners = native_->Roles().ListenerOwners;
  if (owners == nullptr) {
    return Fail(NewFailure(kCapabilityAbsent, "inspect_game_listener_owner", platform::ErrLoopbackOwnerMissing));
  }
  return owners->GameListenerOwner(ctx, instance_id);
}

ProcessExitObservation ProcessSupervisor::ObserveProcessExit(const Context& ctx, const ProcessHandle& handle) {
  // An ended context or a bad handle is reported through WaitError with the exit not marked as
  // seen. A caller must therefore not read an error alone as proof that the process is gone.
  if (Error ended = Cause(ctx)) return ProcessExitObservation{.WaitError = ended};
  if (Error bad = ValidateProcessHandle(handle, handle.InstanceID)) return ProcessExitObservation{.WaitError = bad};
  ProcessExitObserver* observer = native_->Roles().ExitObserver;
  if (observer == nullptr) return ProcessExitObservation{};
  return observer->ObserveProcessExit(ctx, handle);
}

bool ProcessSupervisor::ProcessMetricsSamplingSupported() const {
  // Tests the same role SampleProcessMetrics needs, so callers can ask once instead of provoking
  // its error, which is a plain one without a code.
  return native_->Roles().MetricsSampler != nullptr;
}

Result<ProcessMetricsSample> ProcessSupervisor::SampleProcessMetrics(const Context& ctx, std::string_view instance_id,
                                                                     const ProcessHandle& handle) {
  QB_CHECK(ValidateInstanceID(instance_id));
  QB_CHECK(ValidateProcessHandle(handle, instance_id));
  ProcessMetricsSampler* sampler = native_->Roles().MetricsSampler;
  if (sampler == nullptr) return Fail(Error::New("game host native adapter does not provide process metrics sampling"));
  return sampler->SampleProcessMetrics(ctx, handle);
}

// ---- deleted instances

Error ProcessSupervisor::ReleaseDeletedPortBundle(const Context& ctx, std::string_view instance_id,
                                                  std::uint64_t deletion_fence_revision) {
  // The ID error is kept instead of returned at once, so both refusals share one code and step.
  // For a valid ID with revision 0 the attached cause is empty.
  Error bad_id = ValidateInstanceID(instance_id);
  if (bad_id || deletion_fence_revision == 0) {
    return NewFailure(kRuntimeStateConflict, "validate_deletion_port_release", bad_id);
  }
  return withMutationLease(*store_, ctx, instance_id, "DELETE_ACK", "acquire_delete_lease",
                           [&](MutationLease&) -> Error {
                             if (Error err = store_->ReleasePortBundleAfterDeletion(ctx, instance_id,
                                                                                    deletion_fence_revision)) {
                               return NewFailure(kRuntimeStateConflict, "release_deleted_port_bundle", err);
                             }
                             return {};
                           });
}

Error ProcessSupervisor::ReleaseDeletedResourceGroup(const Context& ctx, std::string_view instance_id) {
  QB_CHECK(ValidateInstanceID(instance_id));
  InstanceResourceGroupReleaser* releaser = native_->Roles().ResourceGroupReleaser;
  // Without the role the release fails instead of passing as done, so the caller does not take the
  // group for released. No lease has been taken at this point.
  if (releaser == nullptr) return NewFailure(kRuntimeStateConflict, "release_resource_group_unavailable");
  return withMutationLease(*store_, ctx, instance_id, "DELETE_RESOURCE_GROUP", "acquire_delete_resource_lease",
                           [&](MutationLease&) -> Error {
                             if (Error err = releaser->ReleaseInstanceResourceGroup(ctx, instance_id)) {
                               return NewFailure(kRuntimeStateConflict, "release_deleted_resource_group", err);
                             }
                             return {};
                           });
}

}  // namespace qb::gamehost::runtime
