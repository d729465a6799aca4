// Native application events and recovery claims. Every step of a native run
// is recorded here before it is published: the journal decides whether the
// step is possible (the next of its application, allowed by the status rule,
// agreeing with the frozen file and permission steps, the inventories and
// the package results), then advances the application and its head and
// puts the event into the outbox, all in one transaction.
#include <map>
#include <string>

#include "modmanager/persistence/journal/internal.h"

namespace qb::modmanager::journal {

namespace {

// Counts the bytes of the encoded JSON; a body of exactly 2097152 bytes still passes.
constexpr std::size_t kMaxEventBody = 2 * 1024 * 1024;

Error conflict() { return ErrConflict.AsError(); }

// A missing run generation becomes a default Decimal, so stored and incoming statuses reach
// domain::Transition in the same form.
domain::NativeStatus statusOf(const domain::NativeState& state, const std::optional<domain::Decimal>& run) {
  return domain::NativeStatus{state, run.value_or(domain::Decimal())};
}

// The rows of native_steps an event of kind may not find.
const char* stepRefusal(std::string_view kind) {
  // Each text describes a step that blocks the event. Binding a process allows only INTENT and
  // APPLIED steps, verifying needs every step APPLIED, aborting unchanged needs every step
  // PLANNED, and a finished restore may leave none at INTENT or APPLIED. An application without
  // steps passes each of these conditions.
  if (kind == domain::NativeProcessBound) return "state NOT IN ('INTENT', 'APPLIED')";
  if (kind == domain::NativeApplyVerified) return "state <> 'APPLIED'";
  if (kind == domain::NativeAbortUnchanged) return "state <> 'PLANNED'";
  if (kind == domain::NativeRestoreCompleted) return "state IN ('INTENT', 'APPLIED')";
  return nullptr;
}

Error checkNativeSteps(sqlite::Tx& tx, std::string_view kind, const NativeApplication& app) {
  // The step query alone would accept an application with no steps, so binding a process also
  // demands that the journal digest is already recorded.
  if (kind == domain::NativeProcessBound && !app.JournalSHA256) return conflict();
  const char* refusal = stepRefusal(kind);
  if (refusal == nullptr) return {};
  const bool found = QB_TRY(tx.QueryOne<bool>(
      std::string("SELECT EXISTS (SELECT 1 FROM native_steps WHERE application_id = ? AND ") + refusal + ")",
      app.Begin.Binding.ApplicationID.String()));
  return found ? conflict() : Error();
}

// The package results of an APPLY_VERIFIED event against the application's
// target and the versions its predecessor verified as applied.
Error nativeResults(sqlite::Tx& tx, const NativeApplication& app, const hostcontrol::NativeApplicationEvent& event) {
  // Stays empty when the baseline has no earlier verified application, as on an instance's first
  // native run.
  std::map<std::string, domain::InstalledVersion> previous;
  if (const auto& last = app.Baseline.LastAppliedApplicationID) {
    // LastAppliedApplicationID is set when an APPLY_VERIFIED event is recorded, so that event is
    // looked up here and its absence fails the check.
    const std::int64_t seq = QB_TRY(tx.QueryOne<std::int64_t>(
        "SELECT event_seq FROM native_event_outbox WHERE application_id = ? AND kind = 'APPLY_VERIFIED'"
        " ORDER BY event_seq DESC LIMIT 1",
        last->String()));
    const NativeOutbox verified = QB_TRY(nativeEvent(tx.Conn(), *last, static_cast<std::uint64_t>(seq)));
    for (const hostcontrol::NativePackageResult& p : verified.Event.Packages) {
      if (p.AppliedVersion) previous[p.PackageRef.String()] = *p.AppliedVersion;
    }
  }
  std::vector<domain::CommittedPackage> target;
  for (const SetMember& m : app.Target) target.push_back(m.Package);
  return hostcontrol::VerifyNativePackageResults(target, previous, event.Packages);
}

// These kinds end an application: Stopped becomes true, after which RecordNativeEvent accepts no
// new event for it. On the head, the same flag is what lets a later preparation or begin through.
bool stops(std::string_view kind) {
  return kind == domain::NativeStopObserved || kind == domain::NativeRestoreCompleted ||
         kind == domain::NativeAbortUnchanged;
}

}  // namespace

Result<NativeOutbox> RecordNativeEvent(Journal& journal, const Context& ctx,
                                       const hostcontrol::NativeApplicationEvent& event,
                                       const std::optional<journal::NativeInventory>& inventory, Time now) {
  if (event.Validate() || !validBodyTime(now)) return Fail(domain::ErrInvalidValue);
  // Encoded once before the transaction, so the size check, the stored body and its digest all use
  // the same bytes.
  Result<std::string> body = json::Marshal(event);
  if (!body || body->size() > kMaxEventBody) return Fail(domain::ErrInvalidValue);
  const std::uint64_t seq = QB_TRY(event.EventSeq.Uint64());
  const std::uint64_t recovery = QB_TRY(event.RecoveryRevision.Uint64());
  const modwire::NativeApplicationBinding& binding = event.Binding;
  const std::string id = binding.ApplicationID.String();
  const std::string_view kind = event.Kind;
  NativeOutbox out;
  QB_CHECK(journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    journal::NativeApplication app = QB_TRY(readNativeApplication(tx.Conn(), binding));
    // A replay has to be looked up before the sequence check, since its number is no longer the
    // next one. The same event digest returns the stored row, and a different digest under that
    // number conflicts.
    Result<NativeOutbox> stored = nativeEvent(tx.Conn(), binding.ApplicationID, seq);
    if (stored) {
      if (stored->Event.EventSHA256 != event.EventSHA256) return conflict();
      out = std::move(*stored);
      return {};
    }
    if (!Is(stored.error(), ErrNotFound)) return stored.error();

    // With EventSeq at 4 only 5 is accepted. The last comparison ties the start intent to the
    // first event: it must come first and cannot come again.
    if (app.EventSeq >= kMaxCounter || app.Revision >= kMaxCounter || seq != app.EventSeq + 1 ||
        (app.EventSeq == 0) != (kind == domain::NativeStartIntent)) {
      return conflict();
    }
    const domain::NativeStatus next = statusOf(domain::NativeState(event.State), event.RunGeneration);
    // The event must quote the recovery revision and digests the application holds now, so one
    // built before ClaimNativeRecovery raised the revision is refused. Transition yields an error
    // when the status rule forbids the step.
    if (recovery != app.RecoveryRevision || !sameNativeDigest(event.SnapshotSHA256, app.SnapshotSHA256) ||
        !sameNativeDigest(event.JournalSHA256, app.JournalSHA256) || app.Stopped ||
        domain::Transition(statusOf(app.Status.State, app.Status.RunGeneration), kind, next)) {
      return conflict();
    }
    QB_CHECK(checkNativePermissions(tx, kind, app));
    QB_CHECK(checkNativeSteps(tx, kind, app));
    // A run generation may belong to only one application of an instance. The query sees the
    // column that writeNativeApplication fills on updates.
    if (kind == domain::NativeProcessBound) {
      const auto run = static_cast<std::int64_t>(QB_TRY(event.RunGeneration->Uint64()));
      const bool used = QB_TRY(tx.QueryOne<bool>(
          "SELECT EXISTS (SELECT 1 FROM native_applications WHERE instance_id = ? AND run_generation = ?)",
          binding.InstanceID.String(), run));
      if (used) return conflict();
    }
    // Observing the stop must report the inventory of the previous event; a changed one conflicts.
    if (kind == domain::NativeStopObserved && !sameNativeDigest(event.InventorySHA256, app.InventorySHA256)) {
      return conflict();
    }
    // A finished restore must arrive back at the inventory from before the begin. Without a
    // baseline inventory there is nothing to compare, and the check is skipped.
    if (kind == domain::NativeRestoreCompleted && app.Baseline.InventorySHA256 &&
        !sameNativeDigest(event.InventorySHA256, app.Baseline.InventorySHA256)) {
      return conflict();
    }
    if (kind == domain::NativeApplyVerified) QB_CHECK(nativeResults(tx, app, event));
    QB_CHECK(saveNativeInventory(tx, app, event, inventory));

    const std::int64_t at = nativeMicros(now);
    // Both times are set to now, so the first attempt is due at once.
    QB_CHECK(tx.Exec("INSERT INTO native_event_outbox (application_id, event_seq, kind, body, digest, created_at,"
                     " next_attempt_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                     id, static_cast<std::int64_t>(seq), event.Kind, encoding::AsBytes(*body), digest(*body), at,
                     at));
    // Changed only after the checks above, which compare the event with the application's previous
    // state.
    app.Status = NativeRunStatus{domain::NativeState(event.State), event.RunGeneration};
    app.EventSeq = seq;
    app.Revision += 1;
    app.InventorySHA256 = event.InventorySHA256;
    app.UpdatedAt = now;
    app.Stopped = stops(kind);
    QB_CHECK(writeNativeApplication(tx, app, false));

    journal::NativeHead head = QB_TRY(readNativeHead(tx.Conn(), binding.InstanceID));
    const std::uint64_t prepared = QB_TRY(binding.PreparedGeneration.Uint64());
    // Keeps a head that has moved on to another application or preparation from being overwritten;
    // the event itself is still recorded.
    if (head.ApplicationID == binding.ApplicationID && head.PreparedGeneration == prepared) {
      if (head.Revision >= kMaxCounter) return conflict();
      head.State = domain::NativeState(event.State);
      head.Stopped = app.Stopped;
      head.Revision += 1;
      // The prepared set becomes the applied one. The next begin copies these fields into its
      // baseline, where nativeResults finds the predecessor.
      if (kind == domain::NativeApplyVerified) {
        head.AppliedGeneration = head.PreparedGeneration;
        head.AppliedSetSHA256 = head.SetSHA256;
        head.InventorySHA256 = event.InventorySHA256;
        head.LastAppliedApplicationID = binding.ApplicationID;
      } else if (kind == domain::NativeRestoreCompleted) {
        // Undoes the applied fields even if this application had already been verified. The
        // prepared generation and set stay as they are.
        head.AppliedGeneration = app.Baseline.AppliedGeneration;
        head.AppliedSetSHA256 = app.Baseline.AppliedSetSHA256;
        head.InventorySHA256 = app.Baseline.InventorySHA256;
        head.LastAppliedApplicationID = app.Baseline.LastAppliedApplicationID;
      }
      QB_CHECK(writeNativeHead(tx, head));
    }
    // Read back through the same call as a replay, so the first call and a retry return the same
    // stored form.
    out = QB_TRY(nativeEvent(tx.Conn(), binding.ApplicationID, seq));
    return {};
  }));
  return out;
}

Error ClaimNativeRecovery(Journal& journal, const Context& ctx, const modwire::NativeApplicationBinding& binding,
                          std::uint64_t revision, const domain::Digest& command_sha256,
                          const domain::Digest& snapshot_sha256, const domain::Digest& journal_sha256) {
  if (binding.Validate() || revision < 1 || revision > kMaxCounter || command_sha256.Validate() ||
      snapshot_sha256.Validate() || journal_sha256.Validate()) {
    return domain::ErrInvalidValue;
  }
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    journal::NativeApplication app = QB_TRY(readNativeApplication(tx.Conn(), binding));
    // A digest the application has not recorded yet is unequal to any given one, so recovery
    // cannot be claimed before both are present.
    if (app.SnapshotSHA256 != snapshot_sha256 || app.JournalSHA256 != journal_sha256) return conflict();
    // The same claim again succeeds before Stopped and the state are looked at, so a retry works
    // even after the run has ended.
    if (revision == app.RecoveryRevision && app.RecoveryCommandSHA256 == command_sha256) return {};
    // The revision must rise but may skip numbers: with 2 stored, 3 or 5 is accepted, and 2 with
    // another command conflicts.
    if (app.Stopped || app.Status.State != "RECOVERY_REQUIRED" || app.RecoveryRevision >= revision) {
      return conflict();
    }
    // Neither the application's Revision nor the head changes; the effect is that later events
    // must quote the new recovery revision.
    app.RecoveryRevision = revision;
    app.RecoveryCommandSHA256 = command_sha256;
    return writeNativeApplication(tx, app, false);
  });
}

}  // namespace qb::modmanager::journal
