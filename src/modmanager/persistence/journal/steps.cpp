/*
 * Stores an operation's planned file changes and moves each through PLANNED, INTENT, APPLIED and
 * RESTORED. Every write runs in a transaction that first checks the operation's state and its
 * whole binding, so a command of an older attempt changes nothing. The order of steps is kept by
 * the SQL itself: an update whose guard fails matches no row, and requireOne turns that into a
 * refusal. The single and the combined marks share changeStepIn, which treats a repeated change as
 * success without a write. The combined calls carry a refusal out beside the transaction, so that
 * the marks already made are committed.
 */
#include <string>
#include <vector>

#include "base/encoding/utf8.h"
#include "modmanager/persistence/journal/internal.h"

namespace qb::modmanager::journal {

namespace {


// Absence stays absence: a missing digest is handed on as no value, and scanStep reads it back as
// none.
std::optional<std::string> textOf(const std::optional<domain::Digest>& d) {
  if (!d) return std::nullopt;
  return d->String();
}

// The types and their order here must match the select list of kStepColumns; change both together.
// Backup is absent when the step has no row in before_images.
Result<Step> scanStep(sqlite::Statement& st) {
  auto [ordinal, root, rel, before, after, backup, state] =
      QB_TRY((st.Read<std::int64_t, std::string, std::string, std::optional<std::string>,
                      std::optional<std::string>, std::optional<std::string>, std::string>()));
  Step out;
  out.Ordinal = static_cast<std::uint64_t>(ordinal);
  out.Target = ManagedPath{.Root = root, .Relative = rel};
  if (before) out.Before = domain::Digest(*before);
  if (after) out.After = domain::Digest(*after);
  if (backup) out.Backup = domain::RelativePath(*backup);
  out.State = state;
  return out;
}

// The left join keeps steps without a before image. An inner join would drop them, so Steps would
// leave them out and PrepareSteps would take a stored step for a new one.
constexpr const char* kStepColumns =
    "SELECT s.ordinal, s.root, s.relative_path, s.before_sha256, s.after_sha256, b.backup_path, s.state"
    " FROM steps s LEFT JOIN before_images b ON b.operation_id = s.operation_id AND b.ordinal = s.ordinal";

}  // namespace

// Before and After must differ, which also rules out both being absent. A backup is required
// exactly when there is a Before, and must lie under a folder named by the operation's id; what
// follows the slash need not be the ordinal. Validate answers with an error, so a negated call
// means the value is valid.
Error validateStep(const StepSpec& step, const domain::ID& operation_id) {
  const bool ok =
      step.Ordinal >= 1 && step.Ordinal <= kMaxOrdinal &&
      (step.Target.Root == "INSTALL" || step.Target.Root == "CONFIG") && validPath(step.Target.Relative) &&
      step.Before != step.After && (!step.After || !step.After->Validate()) &&
      (step.Before ? !step.Before->Validate() && step.Backup && validPath(*step.Backup) &&
                         step.Backup->String().starts_with(operation_id.String() + "/")
                   : !step.Backup);
  return ok ? Error() : domain::ErrInvalidValue;
}

// Must run in the transaction that makes the change, so that the state cannot move between check
// and write. The whole binding is compared, attempt and command included, and an unknown operation
// is a conflict like a mismatch.
Error requireState(sqlite::Tx& tx, const char* state, const modwire::Binding& binding) {
  auto op = getOperation(tx.Conn(), binding.OperationID);
  if (!op) return Is(op.error(), ErrNotFound) ? ErrConflict.AsError() : op.error();
  if (op->Binding != binding || op->Status.State != state) return ErrConflict.AsError();
  return {};
}

// Counts only a request from another command with a higher sequence, for the same attempt,
// instance and host. A request made against attempt 1 therefore does not stop attempt 2.
Error checkCancellation(sqlite::Connection& conn, const modwire::Binding& binding) {
  bool pending = QB_TRY(conn.QueryOne<bool>(
      "SELECT EXISTS (SELECT 1 FROM cancellation_requests WHERE operation_id = ? AND instance_id = ?"
      " AND host_id = ? AND attempt = ? AND command_id <> ? AND command_sequence > ?)",
      binding.OperationID.String(), binding.InstanceID.String(), binding.HostID.String(), binding.Attempt,
      binding.CommandID.String(), binding.CommandSequence));
  return pending ? ErrCancelRequested : Error();
}

Error PrepareStep(Journal& journal, const Context& ctx, const modwire::Binding& binding, const StepSpec& step) {
  return PrepareSteps(journal, ctx, binding, {step});
}

Error PrepareSteps(Journal& journal, const Context& ctx, const modwire::Binding& binding,
                   const std::vector<StepSpec>& steps) {
  if (binding.Validate()) return domain::ErrInvalidValue;
  // The whole list is checked before the transaction opens, so one bad step refuses all of them
  // with nothing written.
  for (const StepSpec& step : steps) QB_CHECK(validateStep(step, binding.OperationID));
  // An empty list succeeds without reading the operation, whatever its state and even if it does
  // not exist.
  if (steps.empty()) return {};
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    QB_CHECK(requireState(tx, "VALIDATING", binding));
    const std::string& op = binding.OperationID.String();
    for (const StepSpec& step : steps) {
      sqlite::Statement st =
          QB_TRY(tx.Query(std::string(kStepColumns) + " WHERE s.operation_id = ? AND s.ordinal = ?", op,
                          step.Ordinal));
      if (QB_TRY(st.Step())) {
        Step stored = QB_TRY(scanStep(st));
        // Compared as StepSpec, which leaves out the stored state. An equal step is skipped, so a
        // caller may send its list again, extended at the end.
        if (static_cast<const StepSpec&>(stored) != step) return ErrConflict.AsError();
        continue;
      }
      // The select yields a row only for the ordinal after the highest stored: with steps 1 to 5
      // present, 6 goes in and 7 inserts nothing. Steps inserted earlier in this loop already
      // count. ON CONFLICT DO NOTHING makes a clash with another row end the same way, as a
      // refusal from requireOne.
      QB_CHECK(requireOne(
          tx.Conn(),
          tx.Exec("INSERT INTO steps (operation_id, ordinal, root, relative_path, before_sha256, after_sha256,"
                  " state) SELECT ?, ?, ?, ?, ?, ?, 'PLANNED'"
                  " WHERE ? = (SELECT coalesce(max(ordinal), 0) + 1 FROM steps WHERE operation_id = ?)"
                  " ON CONFLICT DO NOTHING",
                  op, step.Ordinal, step.Target.Root.String(), step.Target.Relative.String(), textOf(step.Before),
                  textOf(step.After), step.Ordinal, op)));
      // A backup path that another step holds inserts nothing and is refused, which also undoes
      // the step row just written and those before it.
      if (step.Backup) {
        QB_CHECK(requireOne(tx.Conn(), tx.Exec("INSERT INTO before_images (operation_id, ordinal, backup_path)"
                                               " VALUES (?, ?, ?) ON CONFLICT DO NOTHING",
                                               op, step.Ordinal, step.Backup->String())));
      }
    }
    return {};
  });
}

// Pages by ordinal: pass the last ordinal received as after_ordinal until a page is empty. With
// steps 1 to 5, after 3 and limit 1 gives step 4. An operation without steps gives an empty list,
// not an error.
Result<std::vector<Step>> Steps(Journal& journal, const Context& ctx, const domain::ID& operation_id,
                                std::uint64_t after_ordinal, std::uint64_t limit) {
  if (operation_id.Validate() || after_ordinal > kMaxOrdinal || limit < 1 || limit > 1000) {
    return Fail(domain::ErrInvalidValue);
  }
  return journal.With(ctx, [&](sqlite::Connection& conn) -> Result<std::vector<Step>> {
    sqlite::Statement st = QB_TRY(
        conn.Query(std::string(kStepColumns) + " WHERE s.operation_id = ? AND s.ordinal > ? ORDER BY s.ordinal LIMIT ?",
                   operation_id.String(), after_ordinal, limit));
    std::vector<Step> out;
    while (true) {
      auto more = st.Step();
      // A failure while reading drops the rows gathered so far, so a caller never takes a partial
      // page for the full one.
      if (!more) return Fail(more.error());
      if (!*more) return out;
      out.push_back(QB_TRY(scanStep(st)));
    }
  });
}

namespace {

// Step 1 has no predecessor row, so NOT EXISTS holds and it may begin. Step 2 matches no row while
// step 1 is still INTENT.
constexpr const char* kBeginUpdate =
    "UPDATE steps SET state = 'INTENT' WHERE operation_id = ? AND ordinal = ? AND state = 'PLANNED'"
    " AND NOT EXISTS (SELECT 1 FROM steps p WHERE p.operation_id = ? AND p.ordinal = ? - 1"
    " AND p.state <> 'APPLIED')";
constexpr const char* kAppliedUpdate =
    "UPDATE steps SET state = 'APPLIED' WHERE operation_id = ? AND ordinal = ? AND state = 'INTENT'";
// A later step that is INTENT or APPLIED blocks this one, while a later PLANNED or RESTORED step
// does not. With APPLIED, APPLIED, PLANNED, step 2 can be restored and step 1 has to wait for it.
constexpr const char* kRestoredUpdate =
    "UPDATE steps SET state = 'RESTORED' WHERE operation_id = ? AND ordinal = ?"
    " AND state IN ('INTENT', 'APPLIED') AND NOT EXISTS (SELECT 1 FROM steps l"
    " WHERE l.operation_id = ? AND l.ordinal > ? AND l.state IN ('INTENT', 'APPLIED'))";

// One state change inside the open transaction tx; true when it changed the
// row. A failure has changed nothing: the guarded update is the only write
// and a conflict is an update that matched no row.
Result<bool> changeStepIn(sqlite::Tx& tx, const modwire::Binding& binding, std::uint64_t ordinal,
                          const char* operation_state, const std::string& target, const std::string& update) {
  // Comes before the repeat checks below, so even a repeat is refused in the wrong operation state
  // or with an outdated binding.
  QB_CHECK(requireState(tx, operation_state, binding));
  // Only a new intent heeds a cancellation. Marks for applied and restored steps go through,
  // because they record what has already happened to a file.
  if (target == "INTENT") QB_CHECK(checkCancellation(tx.Conn(), binding));
  auto current = tx.QueryOne<std::string>("SELECT state FROM steps WHERE operation_id = ? AND ordinal = ?",
                                          binding.OperationID.String(), ordinal);
  if (!current) return Fail(Is(current.error(), ErrNotFound) ? ErrConflict.AsError() : current.error());
  if (*current == target) return false;
  // Beginning a step that was already applied is a repeat.
  if (target == "INTENT" && *current == "APPLIED") return false;
  const std::string& op = binding.OperationID.String();
  // The applied update has two placeholders; the begin and restore updates name operation and
  // ordinal a second time in their subquery. A new update text has to fit one of the two forms.
  Error exec = target == "APPLIED" ? tx.Exec(update, op, ordinal) : tx.Exec(update, op, ordinal, op, ordinal);
  QB_CHECK(requireOne(tx.Conn(), exec));
  return true;
}

}  // namespace

Result<bool> changeStep(Journal& journal, const Context& ctx, const modwire::Binding& binding, std::uint64_t ordinal,
                        const char* operation_state, const char* step_state, const std::string& update) {
  if (binding.Validate() || ordinal < 1 || ordinal > kMaxOrdinal) return Fail(domain::ErrInvalidValue);
  const std::string target = step_state;
  bool changed = false;
  Error err = journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    changed = QB_TRY(changeStepIn(tx, binding, ordinal, operation_state, target, update));
    return {};
  });
  // The flag is set inside the transaction, so it is reported only once the transaction has
  // succeeded.
  if (err) return Fail(err);
  return changed;
}

Result<bool> BeginStep(Journal& journal, const Context& ctx, const modwire::Binding& binding, std::uint64_t ordinal) {
  return changeStep(journal, ctx, binding, ordinal, "COMMITTING", "INTENT", kBeginUpdate);
}

Error MarkApplied(Journal& journal, const Context& ctx, const modwire::Binding& binding, std::uint64_t ordinal) {
  // Whether the row changed is dropped here: a first mark and a repeated one are both success.
  auto r = changeStep(journal, ctx, binding, ordinal, "COMMITTING", "APPLIED", kAppliedUpdate);
  return r ? Error() : r.error();
}

Result<bool> MarkAppliedAndBegin(Journal& journal, const Context& ctx, const modwire::Binding& binding,
                                 std::uint64_t ordinal) {
  // The bound is strict because ordinal + 1 must be a valid ordinal too.
  if (binding.Validate() || ordinal < 1 || ordinal >= kMaxOrdinal) return Fail(domain::ErrInvalidValue);
  bool changed = false;
  // Holds the refusal of the next intent outside the transaction. Returning it from the lambda
  // would undo the mark.
  Error begun;
  Error err = journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    // A refused mark leaves here, before the next step is touched. A repeated mark is no refusal
    // and goes on to the intent.
    QB_CHECK(changeStepIn(tx, binding, ordinal, "COMMITTING", "APPLIED", kAppliedUpdate));
    // The mark stands whatever the next step's intent meets: its file holds
    // the after content, and a refused intent (a pending cancellation, a
    // conflict) or a failed statement changed nothing of the next step.
    Result<bool> next = changeStepIn(tx, binding, ordinal + 1, "COMMITTING", "INTENT", kBeginUpdate);
    if (next) {
      changed = *next;
    } else {
      begun = next.error();
    }
    return {};
  });
  // A failed transaction is answered first, since then the mark was not stored either. With begun
  // alone set, the mark stands.
  if (err) return Fail(err);
  if (begun) return Fail(begun);
  return changed;
}

Error MarkRestored(Journal& journal, const Context& ctx, const modwire::Binding& binding, std::uint64_t ordinal) {
  auto r = changeStep(journal, ctx, binding, ordinal, "ROLLING_BACK", "RESTORED", kRestoredUpdate);
  return r ? Error() : r.error();
}

Error MarkRestoredSteps(Journal& journal, const Context& ctx, const modwire::Binding& binding,
                        const std::vector<std::uint64_t>& ordinals) {
  if (binding.Validate()) return domain::ErrInvalidValue;
  // All ordinals are checked before any is marked: {3, 0} is refused as a whole, although 3 alone
  // might be accepted.
  for (std::uint64_t ordinal : ordinals) {
    if (ordinal < 1 || ordinal > kMaxOrdinal) return domain::ErrInvalidValue;
  }
  if (ordinals.empty()) return {};
  Error refused;
  Error err = journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    for (std::uint64_t ordinal : ordinals) {
      Result<bool> r = changeStepIn(tx, binding, ordinal, "ROLLING_BACK", "RESTORED", kRestoredUpdate);
      // The marks before a refused one stand, as they would have one
      // transaction each: their files are back.
      if (!r) {
        refused = r.error();
        break;
      }
    }
    return {};
  });
  // If the transaction itself failed, no mark was stored and that error outranks a refusal met
  // inside it.
  return err ? err : refused;
}

}  // namespace qb::modmanager::journal
