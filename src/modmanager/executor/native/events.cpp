// Native application events: each state change of an application becomes
// the next event of its sequence, computed from the application as the
// journal holds it and stored with the change in one journal transaction;
// the outbox then delivers the events in order until the control server
// acknowledges each one.
#include <algorithm>

#include "base/time/format.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/native/native.h"

namespace qb::modmanager::executor::native {

namespace {

// Turns a kind and its input into a complete event with its digest, stores it through the journal
// and hands stored events to the control server by two routes. RecordEvent reads the application,
// has BuildEvent compute the event and passes the result back to the journal. Synchronize drains
// one application at once and gives up at the first error, whereas ReplayEvents takes what is due
// at a given time and goes on past a failed publish. Neither route keeps progress of its own; it
// lives in the acknowledgements and retry times the journal stores.
constexpr std::uint64_t kSynchronizeLimit = 1000;
constexpr std::uint64_t kReplayLimit = 16;
constexpr Duration kFirstBackoff = std::chrono::seconds(5);
constexpr Duration kMaxBackoff = std::chrono::seconds(300);

bool failedState(std::string_view state) {
  return state == "FAILED_UNCHANGED" || state == "FAILED_RESTORED" || state == "RECOVERY_REQUIRED";
}

}  // namespace

Result<hostcontrol::NativeApplicationEvent> BuildEvent(const journal::NativeApplication& app,
                                                       const EventInput& input, Time now) {
  // Checked before the addition, so EventSeq + 1 stays within kMaxDecimal.
  if (app.EventSeq >= domain::kMaxDecimal) return Fail(domain::CodeOperationConflict.AsError());
  const modwire::NativeApplicationBinding& binding = app.Begin.Binding;
  hostcontrol::NativeApplicationEvent e;
  e.ApplicationID = binding.ApplicationID;
  e.EventSeq = QB_TRY(domain::NewDecimal(app.EventSeq + 1));
  e.Kind = input.Kind;
  e.Binding = binding;
  e.RunGeneration = app.Status.RunGeneration;
  e.State = app.Status.State.String();
  e.InventorySHA256 = app.InventorySHA256;
  e.SnapshotSHA256 = app.SnapshotSHA256;
  e.FileCount = QB_TRY(domain::NewDecimal(0));
  e.ByteCount = e.FileCount;
  e.ObservedAt = FormatRFC3339Nano(now);
  e.RecoveryRevision = QB_TRY(domain::NewDecimal(app.RecoveryRevision));
  e.JournalSHA256 = app.JournalSHA256;
  // A kind without a branch here keeps the state the journal holds: START_INTENT on an application
  // in APPLYING gives an event in APPLYING.
  if (input.Kind == domain::NativeProcessBound) {
    e.RunGeneration = input.RunGeneration;
  } else if (input.Kind == domain::NativeApplyVerified) {
    e.State = "APPLIED";
    e.Packages = input.Packages;
  } else if (input.Kind == domain::NativeAbortUnchanged) {
    e.State = "FAILED_UNCHANGED";
  } else if (input.Kind == domain::NativeRecoveryNeeded) {
    e.State = "RECOVERY_REQUIRED";
  } else if (input.Kind == domain::NativeRestoreCompleted) {
    e.State = "FAILED_RESTORED";
  }
  // Tests the state after the kind has set it, so a failed state taken over from the journal gets
  // an error too, whatever the kind.
  if (failedState(e.State)) {
    domain::ErrorDetails details;
    details.NativeReasonCode = domain::NativeReasonCode("NATIVE_APPLY_FAILED");
    e.Error = QB_TRY(domain::NewModError(domain::CodeWriteFailed, binding.StartCommandID, details));
  }
  if (input.Inventory) {
    e.InventorySHA256 = QB_TRY(journal::NativeInventoryDigest(*input.Inventory));
    std::uint64_t files = 0, bytes = 0;
    for (const journal::NativeOutput& o : input.Inventory->Files.value_or(std::vector<journal::NativeOutput>{})) {
      // An output without an observed digest is an absent file: it is part of the inventory digest
      // but of neither count.
      if (!o.ObservedSHA256) continue;
      // Compares with the room left rather than with the sum, which could wrap: with 7 bytes
      // counted, a file of kMaxDecimal bytes exceeds kMaxDecimal - 7 and is refused.
      if (o.SizeBytes > domain::kMaxDecimal - bytes) return Fail(domain::CodeFileConflict.AsError());
      files += 1;
      bytes += o.SizeBytes;
    }
    e.FileCount = QB_TRY(domain::NewDecimal(files));
    e.ByteCount = QB_TRY(domain::NewDecimal(bytes));
  }
  // Has to come last, since the digest covers the fields set above; a later change to one would
  // leave it stale.
  e.EventSHA256 = QB_TRY(e.ComputeSHA256());
  return e;
}

Error RecordEvent(const Context& ctx, journal::NativeJournal& journal,
                  const modwire::NativeApplicationBinding& binding, const EventInput& input, Time now) {
  const journal::NativeApplication app = QB_TRY(journal.GetNativeApplication(ctx, binding));
  const hostcontrol::NativeApplicationEvent event = QB_TRY(BuildEvent(app, input, now));
  Result<journal::NativeOutbox> stored = journal.RecordNativeEvent(ctx, event, input.Inventory, now);
  return stored ? Error() : stored.error();
}

std::pair<bool, Error> Synchronize(const Context& ctx, journal::NativeJournal& journal, Control& control,
                                   const modwire::NativeApplicationBinding& binding) {
  Result<std::vector<journal::NativeOutbox>> pending =
      journal.PendingNativeApplicationEvents(ctx, binding, kSynchronizeLimit);
  if (!pending) return {true, pending.error()};
  for (const journal::NativeOutbox& entry : *pending) {
    Result<hostcontrol::NativeEventAck> ack = control.Publish(ctx, entry.Event);
    if (!ack) return {true, ack.error()};
    if (Error err = journal.AcknowledgeNativeEvent(ctx, binding, *ack)) return {true, err};
  }
  // The first query is capped, so a finished loop does not prove the outbox empty: of 1001 pending
  // events 1000 are acknowledged, and this query finds the last.
  Result<std::vector<journal::NativeOutbox>> more = journal.PendingNativeApplicationEvents(ctx, binding, 1);
  if (!more) return {true, more.error()};
  return {!more->empty(), Error()};
}

Duration ReplayBackoff(std::uint64_t attempts) {
  Duration wait = kFirstBackoff;
  // Stops once the cap is reached, so a huge attempt count costs six doublings and cannot
  // overflow: 5 s grows to 320 s, which the return cuts to 300 s.
  for (std::uint64_t i = 0; i < attempts && wait < kMaxBackoff; ++i) wait *= 2;
  return std::min(wait, kMaxBackoff);
}

Error ReplayEvents(const Context& ctx, journal::NativeJournal& journal, Control& control, Time now) {
  const std::vector<journal::NativeOutbox> due = QB_TRY(journal.PendingNativeEvents(ctx, now, kReplayLimit));
  std::vector<Error> failures;
  for (const journal::NativeOutbox& entry : due) {
    // Checked before scheduling, so a cancelled round leaves the retry times of the remaining
    // entries as they were.
    if (Error ended = ctx.Err()) {
      failures.push_back(ended);
      return Join(failures);
    }
    const hostcontrol::NativeApplicationEvent& event = entry.Event;
    const std::uint64_t seq = QB_TRY(event.EventSeq.Uint64());
    // If the retry time cannot be stored, the event is not published and the round ends.
    if (Error err = journal.ScheduleNativeRetry(ctx, event.Binding, seq, event.EventSHA256, entry.Attempts,
                                                now + ReplayBackoff(entry.Attempts))) {
      failures.push_back(err);
      return Join(failures);
    }
    Result<hostcontrol::NativeEventAck> ack = control.Publish(ctx, event);
    if (!ack) {
      failures.push_back(ack.error());
      continue;
    }
    if (Error err = journal.AcknowledgeNativeEvent(ctx, event.Binding, *ack)) failures.push_back(err);
  }
  return Join(failures);
}

}  // namespace qb::modmanager::executor::native
