/*
 * Checks both status machines against tables of moves, along with the validity rules and the JSON
 * form of an operation status. Small helpers build statuses from plain text, including invalid
 * ones, because the text is judged by Validate and not when the value is built. Each table row
 * names a start, an end and whether the move is allowed; the native table adds the event. An Error
 * converts to true when set, so EXPECT_FALSE means that a status or move was accepted.
 */
#include "modmanager/domain/status.h"

#include <gtest/gtest.h>

namespace qb::modmanager::domain {
namespace {

// A null cause leaves the optional absent, which is what states outside a rollback need. Any other
// text is stored as given, so "TIMEOUT" can be used to test an unknown cause.
OperationStatus statusOf(const char* state, const char* cause = nullptr) {
  OperationStatus s{.State = state, .RollbackCause = std::nullopt};
  if (cause) s.RollbackCause = RollbackCause(cause);
  return s;
}

TEST(OperationStatusTest, CauseBelongsToTheRollbackStates) {
  EXPECT_FALSE(statusOf("QUEUED").Validate());
  EXPECT_FALSE(statusOf("ROLLING_BACK", "FAILURE").Validate());
  EXPECT_FALSE(statusOf("FAILED_ROLLED_BACK", "FAILURE").Validate());
  EXPECT_FALSE(statusOf("CANCELED_ROLLED_BACK", "CANCELLATION").Validate());
  // In order: a missing cause, a cause where none belongs, the two end states with each other's
  // cause, an unknown cause, a state in the wrong case and an empty state.
  for (const OperationStatus& bad :
       {statusOf("ROLLING_BACK"), statusOf("SUCCEEDED", "FAILURE"), statusOf("FAILED_ROLLED_BACK", "CANCELLATION"),
        statusOf("CANCELED_ROLLED_BACK", "FAILURE"), statusOf("RECOVERY_REQUIRED", "TIMEOUT"), statusOf("queued"), statusOf("")}) {
    EXPECT_TRUE(Is(bad.Validate(), ErrInvalidValue)) << bad.State.String();
  }
  EXPECT_FALSE(Action("CHANGE_LOADER").Validate());
  EXPECT_TRUE(Is(Action("MOVE").Validate(), ErrInvalidValue));
}

TEST(OperationStatusTest, Transitions) {
  struct Case {
    OperationStatus from;
    OperationStatus to;
    bool allowed;
  };
  // Some rows differ only in the cause: ROLLING_BACK to RECOVERY_REQUIRED is allowed with
  // CANCELLATION on both sides and refused when the cause turns into FAILURE. RECOVERY_REQUIRED
  // cannot reach an end state directly; it has to go back to ROLLING_BACK first. The last row
  // starts from a state that does not exist.
  for (const Case& c : {
           Case{statusOf("QUEUED"), statusOf("PREPARING"), true},
           Case{statusOf("QUEUED"), statusOf("VALIDATING"), false},
           Case{statusOf("PREPARING"), statusOf("PREPARING"), false},
           Case{statusOf("VALIDATING"), statusOf("CANCELED"), true},
           Case{statusOf("VALIDATING"), statusOf("COMMITTING"), true},
           Case{statusOf("COMMITTING"), statusOf("ROLLING_BACK", "CANCELLATION"), true},
           Case{statusOf("COMMITTING"), statusOf("FAILED_UNCHANGED"), false},
           Case{statusOf("ROLLING_BACK", "CANCELLATION"), statusOf("RECOVERY_REQUIRED", "FAILURE"), false},
           Case{statusOf("ROLLING_BACK", "CANCELLATION"), statusOf("RECOVERY_REQUIRED", "CANCELLATION"), true},
           Case{statusOf("RECOVERY_REQUIRED", "FAILURE"), statusOf("ROLLING_BACK", "FAILURE"), true},
           Case{statusOf("RECOVERY_REQUIRED", "FAILURE"), statusOf("FAILED_ROLLED_BACK", "FAILURE"), false},
           Case{statusOf("ROLLING_BACK", "FAILURE"), statusOf("FAILED_ROLLED_BACK", "FAILURE"), true},
           Case{statusOf("ROLLING_BACK", "FAILURE"), statusOf("CANCELED_ROLLED_BACK", "CANCELLATION"), false},
           Case{statusOf("SUCCEEDED"), statusOf("ROLLING_BACK", "FAILURE"), false},
           Case{statusOf("SUCCEEDED"), statusOf("SUCCEEDED"), false},
           Case{statusOf("QUEUD"), statusOf("PREPARING"), false},
       }) {
    Error err = Transition(c.from, c.to);
    if (c.allowed) {
      EXPECT_FALSE(err) << c.from.State.String() << " -> " << c.to.State.String();
    } else {
      // An invalid status must also be reported as ErrInvalidTransition and not as the
      // ErrInvalidValue its own Validate returns.
      EXPECT_EQ(err, ErrInvalidTransition) << c.from.State.String() << " -> " << c.to.State.String();
    }
  }
  EXPECT_TRUE(Terminal("CANCELED_ROLLED_BACK"));
  EXPECT_TRUE(Terminal("SUCCEEDED"));
  // RECOVERY_REQUIRED is not an end, since the operation can still return to ROLLING_BACK.
  EXPECT_FALSE(Terminal("RECOVERY_REQUIRED"));
  EXPECT_FALSE(Terminal("ROLLING_BACK"));
  // Terminal does not validate; text in the wrong case simply matches no end state.
  EXPECT_FALSE(Terminal("succeeded"));
}

TEST(OperationStatusTest, JSONForm) {
  EXPECT_EQ(json::Marshal(statusOf("ROLLING_BACK", "FAILURE")).value(), R"({"state":"ROLLING_BACK","rollback_cause":"FAILURE"})");
  // An absent cause is written as null, not left out.
  EXPECT_EQ(json::Marshal(statusOf("QUEUED")).value(), R"({"state":"QUEUED","rollback_cause":null})");
  OperationStatus s;
  // Both values are known on their own; the pairing is wrong, so decoding has to apply the rule
  // that joins the two fields.
  EXPECT_TRUE(Is(DecodeJSON(R"({"state":"SUCCEEDED","rollback_cause":"FAILURE"})", &s), ErrInvalidValue));
}

// Generation 0 stands for no run here and leaves RunGeneration not present.
NativeStatus native(const char* state, std::uint64_t generation = 0) {
  NativeStatus s{.State = state, .RunGeneration = {}};
  if (generation) s.RunGeneration = NewDecimal(generation).value();
  return s;
}

// Builds a present zero, which native cannot do because it reads 0 as absent.
NativeStatus withZeroGeneration(const char* state) {
  NativeStatus s{.State = state, .RunGeneration = NewDecimal(0).value()};
  return s;
}

TEST(NativeStatusTest, RunGenerationRules) {
  EXPECT_FALSE(native("PENDING").Validate());
  EXPECT_FALSE(native("APPLYING").Validate());
  EXPECT_FALSE(native("APPLYING", 3).Validate());
  EXPECT_FALSE(native("APPLIED", 1).Validate());
  // APPLIED needs a run, PENDING and FAILED_UNCHANGED may not have one, and a present zero is
  // refused in whatever state it appears.
  for (const NativeStatus& bad : {native("APPLIED"), native("PENDING", 2), native("FAILED_UNCHANGED", 2),
                                  withZeroGeneration("APPLYING"), withZeroGeneration("RECOVERY_REQUIRED"),
                                  native("DONE")}) {
    EXPECT_TRUE(Is(bad.Validate(), ErrInvalidValue)) << bad.State.String();
  }
}

TEST(NativeStatusTest, Transitions) {
  struct Case {
    NativeStatus from;
    // Held as plain text so that a row can name something that is no event, such as "APPLIED",
    // which is a state.
    const char* event;
    NativeStatus to;
    bool allowed;
  };
  // The generation decides many rows. PROCESS_BOUND works once, from no run to run 4, and is
  // refused when run 4 is already bound. ABORT_UNCHANGED is refused after binding. RECOVERY_NEEDED
  // may bring in run 9 where none was bound, but may not drop run 4. No event leads out of PENDING
  // or FAILED_RESTORED.
  for (const Case& c : {
           Case{native("APPLYING"), "START_INTENT", native("APPLYING"), true},
           Case{native("APPLYING"), "PROCESS_BOUND", native("APPLYING", 4), true},
           Case{native("APPLYING", 4), "PROCESS_BOUND", native("APPLYING", 4), false},
           Case{native("APPLYING", 4), "APPLY_VERIFIED", native("APPLIED", 4), true},
           Case{native("APPLYING"), "APPLY_VERIFIED", native("APPLIED", 4), false},
           Case{native("APPLIED", 4), "STOP_OBSERVED", native("APPLIED", 4), true},
           Case{native("APPLIED", 4), "STOP_OBSERVED", native("APPLIED", 5), false},
           Case{native("APPLYING"), "ABORT_UNCHANGED", native("FAILED_UNCHANGED"), true},
           Case{native("APPLYING", 4), "ABORT_UNCHANGED", native("FAILED_UNCHANGED"), false},
           Case{native("APPLIED", 4), "RECOVERY_NEEDED", native("RECOVERY_REQUIRED", 4), true},
           Case{native("APPLIED", 4), "RECOVERY_NEEDED", native("RECOVERY_REQUIRED"), false},
           Case{native("APPLYING"), "RECOVERY_NEEDED", native("RECOVERY_REQUIRED", 9), true},
           Case{native("RECOVERY_REQUIRED", 2), "RESTORE_COMPLETED", native("FAILED_RESTORED", 2), true},
           Case{native("APPLYING"), "RESTORE_COMPLETED", native("FAILED_RESTORED"), true},
           Case{native("APPLIED", 4), "RESTORE_COMPLETED", native("FAILED_RESTORED", 4), false},
           Case{native("APPLYING"), "APPLIED", native("APPLYING"), false},
           Case{native("PENDING"), "START_INTENT", native("APPLYING"), false},
           Case{native("FAILED_RESTORED"), "RECOVERY_NEEDED", native("RECOVERY_REQUIRED"), false},
       }) {
    Error err = Transition(c.from, c.event, c.to);
    if (c.allowed) {
      EXPECT_FALSE(err) << c.from.State.String() << " " << c.event << " " << c.to.State.String();
    } else {
      EXPECT_EQ(err, ErrInvalidTransition) << c.from.State.String() << " " << c.event << " " << c.to.State.String();
    }
  }
}

}  // namespace
}  // namespace qb::modmanager::domain
