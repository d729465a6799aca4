/*
 * Turns the outcome of a command into a result and, for a success, into the next actual snapshot
 * stored with it. The result builders all go through stableResult, so refusals, failures and
 * successes share one digest and finish-time rule. The snapshot builders hand a build function to
 * nextActualChange, which runs it once on the handler's read and keeps it for completeActual,
 * whose transaction runs it again on what is stored by then. A build function must therefore
 * depend only on the snapshots it is given and on values it captured by copy.
 */
#include "gamehost/execution/core/results.h"

#include <string>

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/dispatch/dispatcher.h"
#include "gamehost/nodestate/dispatch/guard.h"
#include "gamehost/running/lifecycle/start_failure.h"

namespace qb::gamehost::execution {

CommandResult stableResult(const Clock& clock, const Command& command, TerminalState state, ErrorCategory category,
                           std::string_view code, bool retryable) {
  // The same digest and finish time as the dispatcher's own refusals; a
  // result without a code carries no failure.
  CommandResult r = deniedCommandResult(clock, command, state, category, code, retryable);
  if (code.empty()) r.Failure.reset();
  return r;
}

CommandResult successfulResult(const Clock& clock, const Command& command, std::uint64_t actual_revision) {
  CommandResult r = stableResult(clock, command, 1, 0, "", false);
  // Overwrites the command's expected revision, which stableResult leaves in the result, with the
  // one the change leads to.
  r.ActualRevision = actual_revision;
  return r;
}

std::optional<CommandResult> runtimeFailureResult(const Clock& clock, const Error& err, const Command& command) {
  std::optional<lifecycle::FailureCode> code = lifecycle::runtimeFailureCode(err);
  if (!code) return std::nullopt;
  CommandResult r = stableResult(clock, command, 3, code->Category, code->Code, false);
  // Failure exists only when the code text is not empty, so this access relies on
  // runtimeFailureCode never giving details with an empty code.
  if (code->Details) r.Failure->Details = std::move(*code->Details);
  return r;
}

CommandResult startDeniedResult(const Clock& clock, const Error& err, const Command& command) {
  // Asked first because only this path can carry details; the start's own table is the fallback
  // and always yields a code.
  if (std::optional<CommandResult> r = runtimeFailureResult(clock, err, command)) return std::move(*r);
  const lifecycle::FailureCode code = lifecycle::startFailureCode(err);
  return stableResult(clock, command, 3, code.Category, code.Code, false);
}

Result<ActualChange> nextActualChange(const Context& ctx, Journal& journal, std::string_view host_id,
                                      ActualBuild build) {
  CurrentSnapshotPair snapshots = QB_TRY(CurrentSnapshots(journal, ctx, host_id));
  // Must run before the lambda below moves build away; a moved-from std::function can no longer be
  // relied on to hold the callable.
  ActualSnapshot expected = QB_TRY(build(snapshots));
  ActualUpdate update = [build = std::move(build)](
                            const CurrentSnapshotPair& stored) -> Result<std::optional<ActualSnapshot>> {
    ActualSnapshot next = QB_TRY(build(stored));
    return std::optional<ActualSnapshot>(std::move(next));
  };
  return ActualChange{std::move(expected), std::move(update)};
}

Result<CommandResult> completeActual(const Context& ctx, const Clock& clock, Execution& execution,
                                     const Command& command, const ActualChange& change) {
  // Only the revision of Expected is used here; the snapshot to store comes from Update.
  CommandResult r = successfulResult(clock, command, change.Expected.Revision);
  if (Error err = execution.CompleteWithActualState(ctx, r, change.Update, nullptr); err) return Fail(err);
  return r;
}

ActualSnapshot actualSnapshotBase(const DesiredSnapshot& desired, const std::optional<ActualSnapshot>& current) {
  // A stored snapshot keeps its own host and epochs, even where the desired snapshot's differ.
  if (current) return *current;  // the vectors are copied with it
  ActualSnapshot s;
  s.HostID = desired.HostID;
  s.CredentialEpoch = desired.CredentialEpoch;
  s.PermissionEpoch = desired.PermissionEpoch;
  return s;
}

Result<ActualSnapshot> actualWithInstanceState(const CurrentSnapshotPair& snapshots, const Command& command,
                                               ActualProcessState state) {
  ActualSnapshot next = actualSnapshotBase(snapshots.first, snapshots.second);
  const std::string health = state == ActualRunning ? "HEALTHY" : "";
  for (ActualInstance& in : next.Instances) {
    if (in.InstanceID != command.TargetID) continue;
    // Repeating a state is no change: neither revision advances, and the health already recorded
    // stays as it is.
    if (in.State == state) return next;
    const std::uint64_t revision =
        QB_TRY(advanceActualRevision(next.Revision, command.DesiredRevision, snapshots.first.Revision));
    in.State = state;
    // An instance leaving the running state keeps its last health, whereas one first recorded in
    // another state starts with an empty health.
    if (state == ActualRunning) in.HealthState = health;
    // The changed instance takes the snapshot's new revision. If the advance gives 8, both carry
    // 8, while an untouched instance last changed at 5 stays at 5.
    in.Revision = revision;
    next.Revision = revision;
    return next;
  }
  const std::uint64_t revision =
      QB_TRY(advanceActualRevision(next.Revision, command.DesiredRevision, snapshots.first.Revision));
  next.Instances.push_back(
      ActualInstance{.InstanceID = command.TargetID, .Revision = revision, .State = state, .HealthState = health});
  next.Revision = revision;
  return next;
}

Result<ActualChange> nextActualWithInstanceState(const Context& ctx, Journal& journal, const Command& command,
                                                 ActualProcessState state) {
  // The command is captured by copy because the function lives on in ActualChange::Update after
  // this call has returned.
  return nextActualChange(ctx, journal, command.HostID, [command, state](const CurrentSnapshotPair& snapshots) {
    return actualWithInstanceState(snapshots, command, state);
  });
}

Result<ActualChange> nextActualWithFence(const Context& ctx, Journal& journal, const Command& command) {
  return nextActualChange(ctx, journal, command.HostID,
                          [command](const CurrentSnapshotPair& snapshots) -> Result<ActualSnapshot> {
                            const Fence* fence = nullptr;
                            for (const Fence& f : snapshots.first.Fences) {
                              // The revision must match exactly, so a command for fence 4 is
                              // refused once the desired snapshot holds only fence 5 for that
                              // target. The check runs again at completion.
                              if (f.Kind == FenceNetworkRevocation && f.TargetID == command.TargetID &&
                                  f.Revision == command.FenceRevision) {
                                fence = &f;
                                break;
                              }
                            }
                            if (fence == nullptr) return Fail(ErrSafetyFence);
                            ActualSnapshot next = actualSnapshotBase(snapshots.first, snapshots.second);
                            for (const AppliedFence& applied : next.AppliedFences) {
                              // An equal or newer applied fence already covers this one. With
                              // fence 4, an applied 4 or 5 leaves the snapshot unchanged, while an
                              // applied 3 stays in the list and 4 is appended after it.
                              if (applied.Kind == fence->Kind && applied.TargetID == fence->TargetID &&
                                  applied.Revision >= fence->Revision) {
                                return next;
                              }
                            }
                            next.AppliedFences.push_back(AppliedFence{
                                .Kind = fence->Kind, .TargetID = fence->TargetID, .Revision = fence->Revision});
                            next.Revision = QB_TRY(advanceActualRevision(next.Revision, command.DesiredRevision,
                                                                         snapshots.first.Revision));
                            return next;
                          });
}

Result<ActualChange> unchangedActual(const Context& ctx, Journal& journal, const Command& command) {
  return nextActualChange(ctx, journal, command.HostID,
                          [](const CurrentSnapshotPair& snapshots) -> Result<ActualSnapshot> {
                            // No revision is advanced. If the handler read revision 7 and another
                            // write stored 8 before completion, the snapshot at 8 is kept.
                            return actualSnapshotBase(snapshots.first, snapshots.second);
                          });
}

std::array<std::uint8_t, 32> managedDataCheckpointDigest(const Command& command) {
  // The colons keep the fields apart: without them, target "i2" with revision 13 and target "i21"
  // with revision 3 would hash the same text.
  return crypto::Sha256Sum(command.ID + ":" + command.TargetID + ":" + std::to_string(command.FenceRevision));
}

}  // namespace qb::gamehost::execution
