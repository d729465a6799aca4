/*
 * Decides whether a command may run by comparing the epochs, revisions and fences it carries with
 * a GuardState built from the stored snapshots. evaluateGuard tests the credential epoch, kill
 * switches, permission epoch, pending fences and revisions in that order, and the first refusal
 * wins. After an irreversible checkpoint several of those refusals become ExecutionSafetyOnly
 * instead. guardFailure and isStableGuardDenial then classify the error for the caller.
 */
#include "gamehost/nodestate/dispatch/guard.h"

#include <map>
#include <variant>

#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/nodestate/journal/snapshot_store.h"

namespace qb::gamehost {

namespace {


// The default is false, so a new command type is frozen by NON_SAFETY_MUTATION until it is listed
// here. The list is separate from IsSafetyCritical, which governs the permission epoch, fence and
// actual revision checks.
bool killSwitchExempt(CommandType t) {
  switch (t) {
    case CommandType::StopInstance:
    case CommandType::ForceStopInstance:
    case CommandType::DeleteBackup:
    case CommandType::DeleteInstance:
    case CommandType::DeleteManagedData:
    case CommandType::RevokeNetworkAttachment:
    case CommandType::Rollback:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<GuardState> CurrentGuard(Journal& journal, const Context& ctx, const GuardRequest& request) {
  QB_CHECK(validateIdentifier("guard target ID", request.TargetID));
  auto [desired, actual] = QB_TRY(guardSnapshots(journal, ctx, request.HostID));
  GuardState state;
  const bool host_target = request.TargetID == request.HostID;
  if (host_target) {
    state.DesiredRevision = desired.Revision;
    state.DesiredKnown = true;
  }
  for (const auto& in : desired.Instances) {
    if (in.InstanceID == request.TargetID) {
      state.DesiredRevision = in.Revision;
      state.DesiredKnown = true;
      break;
    }
  }
  std::map<std::string, std::uint64_t> applied;
  if (actual) {
    state.ActualRevision = host_target ? actual->Revision : 0;
    for (const auto& in : actual->Instances) {
      if (in.InstanceID == request.TargetID) {
        state.ActualRevision = in.Revision;
        break;
      }
    }
    // An instance absent from the actual snapshot, or listed at revision 0, stays unknown. The
    // host itself is known as soon as an actual snapshot exists.
    state.ActualKnown = host_target || state.ActualRevision != 0;
    for (const auto& f : actual->AppliedFences) applied[fenceKey(f.Kind, f.ResourceKind, f.TargetID)] = f.Revision;
  }
  // A fence is pending while its desired revision exceeds the applied one under the same key: 5
  // against 3 is kept, 5 against 5 is dropped. A fence never applied counts as 0.
  for (const auto& f : desired.Fences) {
    auto it = applied.find(fenceKey(f.Kind, f.ResourceKind, f.TargetID));
    if (f.Revision > (it == applied.end() ? 0 : it->second)) state.Fences.push_back(f);
  }
  state.DesiredFences = desired.Fences;
  state.KillSwitches = desired.KillSwitches;
  state.CredentialEpoch = desired.CredentialEpoch;
  state.PermissionEpoch = desired.PermissionEpoch;
  return state;
}

Result<GuardState> JournalGuard::CurrentGuard(const Context& ctx, const GuardRequest& request) {
  return ::qb::gamehost::CurrentGuard(journal_, ctx, request);
}


// Deletions and network revocations need a desired fence for the same target at exactly the
// command's FenceRevision: 7 is refused against a fence at 8. Deletions must also match the
// payload's resource kind and disposition, so one without a DeleteResourcePayload is refused.
// Other types need no fence.
bool safetyCommandAuthorized(const Command& command, const std::vector<Fence>& fences) {
  auto deletion = [&](FenceKind kind) {
    const auto* p = command.Payload ? std::get_if<DeleteResourcePayload>(&*command.Payload) : nullptr;
    if (p == nullptr) return false;
    for (const auto& f : fences) {
      if (f.Kind == kind && f.ResourceKind == p->ResourceKind && f.TargetID == command.TargetID &&
          f.Revision == command.FenceRevision && f.Disposition == p->Disposition) {
        return true;
      }
    }
    return false;
  };
  switch (command.Type) {
    case CommandType::DeleteInstance:
      return deletion(FenceInstanceDeletion);
    case CommandType::DeleteManagedData:
      return deletion(FenceManagedDataDeletion);
    case CommandType::RevokeNetworkAttachment:
      for (const auto& f : fences) {
        if (f.Kind == FenceNetworkRevocation && f.TargetID == command.TargetID && f.Revision == command.FenceRevision) {
          return true;
        }
      }
      return false;
    default:
      return true;
  }
}

// Names the same six errors that guardFailure maps to specific codes, so the two must change
// together. Stable is not the opposite of retryable: a revision mismatch is both.
bool isStableGuardDenial(const Error& err) {
  return Is(err, ErrPermissionEpoch) || Is(err, ErrEmergencySwitch) || Is(err, ErrSafetyFence) ||
         Is(err, ErrDesiredRevision) || Is(err, ErrActualRevision) || Is(err, ErrCredentialEpoch);
}

GuardFailure guardFailure(const Error& err) {
  auto make = [](TerminalState s, ErrorCategory c, const char* code, bool retry) {
    return GuardFailure{s, Failure{.Category = c, .Code = code, .Retryable = retry}};
  };
  if (Is(err, ErrPermissionEpoch) || Is(err, ErrEmergencySwitch)) return make(4, 2, "ACTION_FORBIDDEN", false);
  if (Is(err, ErrSafetyFence)) return make(4, 3, "DELETION_FENCED", false);
  if (Is(err, ErrDesiredRevision) || Is(err, ErrActualRevision)) return make(3, 3, "STALE_REVISION", true);
  if (Is(err, ErrCredentialEpoch)) return make(3, 2, "CREDENTIAL_REVOKED", false);
  // Whatever is not matched above, such as ErrInvalidSnapshot, ends up here and is retryable.
  return make(3, 5, "GUARD_UNAVAILABLE", true);
}

Result<ExecutionMode> evaluateGuard(DispatchGuard& guard, const Context& ctx, const Command& command,
                                    const std::optional<Checkpoint>& checkpoint,
                                    const std::function<Result<bool>(const Context&, std::string_view)>&
                                        has_deleted_directory) {
  auto read = guard.CurrentGuard(ctx, GuardRequest{command.HostID, command.TargetID});
  if (!read) return Fail(Wrap(read.error(), "read current game host dispatch guard: %w"));
  GuardState state = std::move(*read);
  if (!state.DesiredKnown && command.Type == CommandType::DeleteBackup && has_deleted_directory) {
    // A backup of a deleted instance is judged by the host's own authority.
    if (QB_TRY(has_deleted_directory(ctx, command.TargetID))) {
      // Reading again with the host as target supplies the host's revision and sets DesiredKnown.
      // Without this the command could get no further than the desired revision refusal at the
      // end.
      state = QB_TRY(guard.CurrentGuard(ctx, GuardRequest{command.HostID, command.HostID}));
    }
  }
  if (!state.DesiredKnown && command.Type == CommandType::DeleteManagedData) {
    // A retained dataset or a backup archive is no instance of the desired
    // state: it is judged by the host's authority, and its deletion still
    // needs the desired fence that names it.
    const auto* payload = command.Payload ? std::get_if<DeleteResourcePayload>(&*command.Payload) : nullptr;
    if (payload != nullptr && (payload->ResourceKind == "RETAINED" || payload->ResourceKind == "BACKUP")) {
      state = QB_TRY(guard.CurrentGuard(ctx, GuardRequest{command.HostID, command.HostID}));
    }
  }
  // Zero is rejected up front, since a command that also carried 0 would otherwise pass the epoch
  // comparison.
  if (state.CredentialEpoch == 0 || state.PermissionEpoch == 0) return Fail(ErrInvalidSnapshot);
  for (const auto* list : {&state.Fences, &state.DesiredFences}) {
    for (const auto& f : *list) {
      if (validateFence(f)) return Fail(ErrInvalidSnapshot);
    }
  }
  // Tested before the checkpoint is consulted, so a credential mismatch refuses even a command
  // past its irreversible step.
  if (command.CredentialEpoch != state.CredentialEpoch) return Fail(ErrCredentialEpoch);
  const bool committed = checkpoint && checkpoint->Irreversible;
  QB_CHECK(validateDesiredKillSwitches(state.KillSwitches));

  const bool safety = IsSafetyCritical(command.Type);
  bool frozen = false;
  if (!killSwitchExempt(command.Type)) {
    for (const auto& k : state.KillSwitches) {
      if (k.Capability == "NON_SAFETY_MUTATION" || (k.Capability == "CREATE" && command.Type == CommandType::Install)) {
        frozen = true;
      }
    }
  }
  if (frozen) return committed ? Result<ExecutionMode>(ExecutionSafetyOnly) : Fail(ErrEmergencySwitch);
  if (command.PermissionEpoch != state.PermissionEpoch && !safety) {
    return committed ? Result<ExecutionMode>(ExecutionSafetyOnly) : Fail(ErrPermissionEpoch);
  }
  bool fenced = false;
  // A pending host-abandon or network-revocation fence blocks non-safety commands whatever their
  // target; a pending deletion fence blocks only its own target.
  for (const auto& f : state.Fences) {
    if (f.Kind == FenceHostAbandon || f.Kind == FenceNetworkRevocation ||
        ((f.Kind == FenceInstanceDeletion || f.Kind == FenceManagedDataDeletion) && f.TargetID == command.TargetID)) {
      fenced = true;
    }
  }
  if (fenced && !safety) return committed ? Result<ExecutionMode>(ExecutionSafetyOnly) : Fail(ErrSafetyFence);

  if (state.DesiredKnown && state.DesiredRevision == command.DesiredRevision) {
    // Looks at all desired fences, not just the pending ones: an applied deletion fence has left
    // state.Fences, yet a repeated deletion must still find it.
    if (!safetyCommandAuthorized(command, state.DesiredFences)) return Fail(ErrSafetyFence);
    // A first install has no actual revision to match, so it must expect 0 while the journal knows
    // none.
    const bool initial_install = command.Type == CommandType::Install && command.TargetID != command.HostID &&
                                 command.ExpectedActualRevision == 0 && !state.ActualKnown &&
                                 state.ActualRevision == 0;
    if (state.ActualKnown && command.ExpectedActualRevision == state.ActualRevision) return ExecutionNormal;
    // A safety command that expects actual revision 4 while the instance is at 6 still runs
    // normally; only its desired revision has to match.
    if (safety || initial_install) return ExecutionNormal;
    return committed ? Result<ExecutionMode>(ExecutionSafetyOnly) : Fail(ErrActualRevision);
  }
  return committed ? Result<ExecutionMode>(ExecutionSafetyOnly) : Fail(ErrDesiredRevision);
}

}  // namespace qb::gamehost
