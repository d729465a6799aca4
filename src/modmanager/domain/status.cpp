/*
 * Decides which statuses are well formed and which moves between them are allowed, for mod
 * operations and for native applications. Both Transition functions first validate the two
 * statuses, then hold fast what may not change once set (the rollback cause or the run
 * generation), and only then look at the states. They compute from their arguments alone and store
 * nothing.
 */
#include "modmanager/domain/status.h"

#include <initializer_list>

namespace qb::modmanager::domain {

namespace {

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (s == v) return true;
  }
  return false;
}

bool rollbackState(std::string_view state) {
  return oneOf(state, {"ROLLING_BACK", "RECOVERY_REQUIRED", "FAILED_ROLLED_BACK", "CANCELED_ROLLED_BACK"});
}

// Each state lists its successors. The end states fall through to false, and no state lists
// itself, so repeating a state is refused too. FAILED_UNCHANGED and CANCELED can be reached only
// before COMMITTING; after that a failure or cancellation has to pass through ROLLING_BACK.
bool operationMoveAllowed(std::string_view from, std::string_view to) {
  if (from == "QUEUED") return oneOf(to, {"PREPARING", "FAILED_UNCHANGED", "CANCELED"});
  if (from == "PREPARING") return oneOf(to, {"VALIDATING", "FAILED_UNCHANGED", "CANCELED"});
  if (from == "VALIDATING") return oneOf(to, {"COMMITTING", "FAILED_UNCHANGED", "CANCELED"});
  if (from == "COMMITTING") return oneOf(to, {"SUCCEEDED", "ROLLING_BACK"});
  if (from == "ROLLING_BACK") return oneOf(to, {"FAILED_ROLLED_BACK", "CANCELED_ROLLED_BACK", "RECOVERY_REQUIRED"});
  if (from == "RECOVERY_REQUIRED") return to == "ROLLING_BACK";
  return false;
}

}  // namespace

bool Terminal(const OperationState& state) {
  return oneOf(state.String(),
               {"SUCCEEDED", "FAILED_UNCHANGED", "CANCELED", "FAILED_ROLLED_BACK", "CANCELED_ROLLED_BACK"});
}

Error OperationStatus::Validate() const {
  // Must come first: an unknown state is not a rollback state, so without a cause it would pass
  // the next line.
  QB_CHECK(State.Validate());
  if (!rollbackState(State.String())) return RollbackCause ? ErrInvalidValue : Error();
  if (!RollbackCause) return ErrInvalidValue;
  QB_CHECK(RollbackCause->Validate());
  if (State == "FAILED_ROLLED_BACK" && *RollbackCause != "FAILURE") return ErrInvalidValue;
  if (State == "CANCELED_ROLLED_BACK" && *RollbackCause != "CANCELLATION") return ErrInvalidValue;
  return {};
}

Error Transition(const OperationStatus& current, const OperationStatus& next) {
  if (current.Validate() || next.Validate()) return ErrInvalidTransition;
  // COMMITTING carries no cause, so the move to ROLLING_BACK sets it; from then on each move must
  // repeat it.
  if (current.RollbackCause && next.RollbackCause != current.RollbackCause) return ErrInvalidTransition;
  if (!operationMoveAllowed(current.State.String(), next.State.String())) return ErrInvalidTransition;
  return {};
}

Error NativeStatus::Validate() const {
  QB_CHECK(State.Validate());
  if (State == "APPLIED" && !RunGeneration.Present()) return ErrInvalidValue;
  if (RunGeneration.Present()) {
    // A failed read counts as 0 and is refused like a real zero.
    if (RunGeneration.Validate() || RunGeneration.Uint64().value_or(0) == 0) return ErrInvalidValue;
    if (State == "PENDING" || State == "FAILED_UNCHANGED") return ErrInvalidValue;
  }
  return {};
}

Error Transition(const NativeStatus& current, std::string_view event, const NativeStatus& next) {
  if (current.Validate() || next.Validate()) return ErrInvalidTransition;
  const bool before = current.RunGeneration.Present();
  const bool after = next.RunGeneration.Present();
  // A bound run can be neither changed nor dropped, so the branches below need not compare the two
  // generations.
  if (before && next.RunGeneration != current.RunGeneration) return ErrInvalidTransition;
  const std::string_view from = current.State.String();
  const std::string_view to = next.State.String();
  bool allowed = false;
  if (event == NativeStartIntent) {
    allowed = from == "APPLYING" && to == "APPLYING" && !before && !after;
  } else if (event == NativeProcessBound) {
    allowed = from == "APPLYING" && to == "APPLYING" && !before && after;
  } else if (event == NativeApplyVerified) {
    // Requiring before is enough, as the check above makes next carry the same run.
    allowed = from == "APPLYING" && to == "APPLIED" && before;
  } else if (event == NativeStopObserved) {
    // APPLIED always has a run, so this event leaves the status exactly as it was.
    allowed = from == "APPLIED" && to == "APPLIED";
  } else if (event == NativeAbortUnchanged) {
    allowed = from == "APPLYING" && to == "FAILED_UNCHANGED" && !before && !after;
  } else if (event == NativeRecoveryNeeded) {
    // An APPLYING status without a run may gain one in this move.
    allowed = oneOf(from, {"APPLYING", "APPLIED", "RECOVERY_REQUIRED"}) && to == "RECOVERY_REQUIRED";
  } else if (event == NativeRestoreCompleted) {
    allowed = oneOf(from, {"APPLYING", "RECOVERY_REQUIRED"}) && to == "FAILED_RESTORED";
  }
  return allowed ? Error() : ErrInvalidTransition;
}

}  // namespace qb::modmanager::domain
