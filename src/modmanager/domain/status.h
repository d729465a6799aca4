// The two state machines of the mod manager: the status of a mod operation
// (a plan committed into an instance as one transaction) and the status of a
// native mod application around one game run. Whoever persists a change
// checks it with Transition first; a refused move is ErrInvalidTransition.
#pragma once

#include <optional>
#include <string>

#include "base/error/error.h"
#include "modmanager/domain/values.h"

namespace qb::modmanager::domain {

struct ActionValues {
  static constexpr std::array<std::string_view, 7> kValues = {"INSTALL", "UPDATE",  "ENABLE",       "DISABLE",
                                                              "UNINSTALL", "REORDER", "CHANGE_LOADER"};
};
// The kind of mod change a plan makes.
using Action = TextEnum<ActionValues>;

// The state of a signed frozen plan; its reader (not this module) accepts
// "READY" and "BLOCKED".
using PlanState = std::string;

struct OperationStateValues {
  static constexpr std::array<std::string_view, 11> kValues = {
      "QUEUED",   "PREPARING",         "VALIDATING",         "COMMITTING",          "SUCCEEDED", "FAILED_UNCHANGED",
      "CANCELED", "ROLLING_BACK",      "RECOVERY_REQUIRED",  "FAILED_ROLLED_BACK", "CANCELED_ROLLED_BACK"};
};
using OperationState = TextEnum<OperationStateValues>;

// True for SUCCEEDED, FAILED_UNCHANGED, CANCELED, FAILED_ROLLED_BACK and
// CANCELED_ROLLED_BACK; false for every other text.
bool Terminal(const OperationState& state);

struct RollbackCauseValues {
  static constexpr std::array<std::string_view, 2> kValues = {"FAILURE", "CANCELLATION"};
};
// Why a committing operation is rolled back; fixed once set.
using RollbackCause = TextEnum<RollbackCauseValues>;

struct OperationStatus {
  OperationState State;
  std::optional<domain::RollbackCause> RollbackCause;

  // The cause is present exactly in the rollback states, and the two rolled
  // back end states each require their own cause.
  Error Validate() const;
  friend bool operator==(const OperationStatus&, const OperationStatus&) = default;
};
QB_JSON_FIELDS(OperationStatus, field("state", &OperationStatus::State),
               field("rollback_cause", &OperationStatus::RollbackCause));

// Nothing when current may move to next, otherwise ErrInvalidTransition (also
// when either status is invalid).
Error Transition(const OperationStatus& current, const OperationStatus& next);

struct NativeStateValues {
  static constexpr std::array<std::string_view, 6> kValues = {"PENDING",         "APPLYING",
                                                              "APPLIED",         "FAILED_UNCHANGED",
                                                              "FAILED_RESTORED", "RECOVERY_REQUIRED"};
};
using NativeState = TextEnum<NativeStateValues>;

// The lifecycle events Transition of a native status knows.
inline constexpr std::string_view NativeStartIntent = "START_INTENT";
inline constexpr std::string_view NativeProcessBound = "PROCESS_BOUND";
inline constexpr std::string_view NativeApplyVerified = "APPLY_VERIFIED";
inline constexpr std::string_view NativeStopObserved = "STOP_OBSERVED";
inline constexpr std::string_view NativeAbortUnchanged = "ABORT_UNCHANGED";
inline constexpr std::string_view NativeRecoveryNeeded = "RECOVERY_NEEDED";
inline constexpr std::string_view NativeRestoreCompleted = "RESTORE_COMPLETED";
using NativeEventKind = std::string;

// The deployment fact of one native application. RunGeneration, the game run
// it is bound to, is absent (not Present) or at least 1.
struct NativeStatus {
  NativeState State;
  Decimal RunGeneration;

  Error Validate() const;
  friend bool operator==(const NativeStatus&, const NativeStatus&) = default;
};

// Nothing when the event moves current to next, otherwise
// ErrInvalidTransition (also for an unknown event or an invalid status).
Error Transition(const NativeStatus& current, std::string_view event, const NativeStatus& next);

}  // namespace qb::modmanager::domain
