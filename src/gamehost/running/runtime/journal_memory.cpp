// The runtime memory budget of JournalStateStore: reservations booked in the
// instance_runtime rows, the switch in runtime_memory_metadata, and the
// reconciliation that turns both into the numbered heartbeat snapshot.
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/crypto/sha256.h"
#include "base/sqlite/sqlite.h"
#include "base/sync/mutex.h"
#include "base/uuid/uuid.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/nodestate/command/journal_encoding.h"
#include "gamehost/nodestate/memorybudget/admit.h"
#include "gamehost/nodestate/memorybudget/budget_error.h"
#include "gamehost/running/runtime/journal_store.h"
#include "gamehost/running/runtime/memory_markers.h"
#include "gamehost/running/runtime/native_adapter.h"

namespace qb::gamehost::runtime {

namespace {

using sqlite::Connection;

// The largest value a signed 64-bit SQLite integer holds; policy revisions and snapshot byte
// counts above it are refused.
constexpr std::uint64_t kSignedMax = 0x7FFFFFFFFFFFFFFFULL;
// Frees a booking only while no process is recorded. For a row with a process it matches nothing,
// which is not an error; the policy revision is kept either way.
constexpr std::string_view kFreeRow =
    "UPDATE instance_runtime SET runtime_memory_bytes=0,memory_budget_state='FREE',memory_operation_id='' "
    "WHERE instance_id=? AND process_json IS NULL";

// The budget's in-memory state, one per journal.
struct memoryBudgetState {
  // Taken before the journal's connection, and held across the database work of reservations,
  // releases and snapshots so that they cannot interleave.
  sync::Mutex mu;
  // Operations in flight per instance; an entry exists only while above 0.
  std::map<std::string, int, std::less<>> operations GUARDED_BY(mu);
};

memoryBudgetState& budgetOf(Journal& journal) { return journal.Registry<memoryBudgetState>(); }

// Returned when memory use cannot be established: there is no process group observer, or an
// instance that is not free has no known size.
Error unconfirmed() { return memorybudget::NewBudgetError("HOST_RUNTIME_MEMORY_UNCONFIRMED"); }

// Updates and backups start the game only if their own RestartAfter says so; a command of another
// type, or one without a payload, does not.
bool restartsAfter(const Command& c) {
  if (c.Type == CommandType::StartInstance || c.Type == CommandType::RestartInstance) return true;
  if (!c.Payload) return false;
  if (const auto* update = std::get_if<UpdateInstancePayload>(&*c.Payload)) return update->RestartAfter;
  if (const auto* backup = std::get_if<BackupPayload>(&*c.Payload)) return backup->RestartAfter;
  return false;
}

// Per target instance, the last command without a result that will start
// the game: a start, a restart, or update and backup work that restarts it.
Result<std::map<std::string, std::string>> pendingStarts(Connection& db) {
  std::map<std::string, std::string> pending;
  auto st = db.Query("SELECT command_json,command_sha256 FROM command_journal WHERE result_json IS NULL");
  if (!st) return Fail(Wrap(st.error(), "read pending game host commands: %w"));
  for (;;) {
    auto row = st->Step();
    if (!row) return Fail(Wrap(row.error(), "iterate pending game host commands: %w"));
    if (!*row) break;
    sqlite::ByteView json = st->BlobView(0);
    sqlite::ByteView digest = st->BlobView(1);
    crypto::Sha256Digest actual = crypto::Sha256Sum(json);
    // The sizes are compared first because std::equal walks the full length of actual and would
    // read past the end of a shorter stored digest.
    if (digest.size() != actual.size() || !std::equal(actual.begin(), actual.end(), digest.begin())) {
      return Fail(ErrJournalCorrupt);
    }
    auto command = unmarshalCommand(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
    if (!command) return Fail(Wrap(command.error(), "%w: pending command does not decode", ErrJournalCorrupt));
    // Commands that start nothing are verified and decoded too, so a single damaged pending row
    // fails the whole read instead of hiding a start.
    if (restartsAfter(*command)) pending[command->TargetID] = command->ID;
  }
  return pending;
}

// Whether the operation that owns a booking is still under way: a command
// until it has a result, an occurrence until it ends, and an identifier
// known to neither (a generated one) always.
Result<bool> operationPending(Connection& db, std::string_view instance_id, std::string_view operation_id) {
  if (operation_id.empty()) return false;
  auto command = db.QueryOne<std::string, bool>(
      "SELECT target_id, result_json IS NULL FROM command_journal WHERE command_id=?", operation_id);
  if (command) {
    const auto& [target, open] = *command;
    // The booking names a command meant for another instance, so the two tables contradict each
    // other.
    if (target != instance_id) return Fail(ErrJournalCorrupt);
    return open;
  }
  if (!Is(command.error(), ErrRecordNotFound)) return Fail(command.error());
  auto occurrence = db.QueryOne<std::string, std::string>(
      "SELECT instance_id, state FROM occurrence_journal WHERE occurrence_id=?", operation_id);
  // ReserveRuntimeMemory and TrackRuntimeMemoryOperation generate identifiers that have no journal
  // row of their own. Treating them as pending keeps the memory booked until the row is explicitly
  // freed.
  if (!occurrence && Is(occurrence.error(), ErrRecordNotFound)) return true;
  if (!occurrence) return Fail(occurrence.error());
  const auto& [instance, state] = *occurrence;
  if (instance != instance_id) return Fail(ErrJournalCorrupt);
  // Only these end states count as finished. Any other text, including a state introduced later,
  // keeps the booking, which errs towards holding memory too long rather than giving it away
  // twice.
  return state != "FAILED" && state != "MISSED" && state != "REVOKED" && state != "SUCCEEDED" &&
         state != "SKIPPED_BLOCKED";
}

struct memoryRow {
  std::int64_t bytes = 0;
  std::int64_t policy_revision = 0;
  std::string state;
  std::string operation;
};

Result<memoryRow> readMemoryRow(Connection& db, std::string_view instance_id) {
  auto row = db.QueryOne<std::int64_t, std::int64_t, std::string, std::string>(
      "SELECT runtime_memory_bytes,memory_policy_revision,memory_budget_state,memory_operation_id "
      "FROM instance_runtime WHERE instance_id=?",
      instance_id);
  if (!row) return Fail(Wrap(row.error(), "read game host runtime memory: %w"));
  auto& [bytes, revision, state, operation] = *row;
  // Revisions start at 1, matching the refusal of 0 where they are written; a negative size would
  // turn into a huge one when cast to unsigned.
  if (bytes < 0 || revision < 1) return Fail(ErrJournalCorrupt);
  return memoryRow{bytes, revision, std::move(state), std::move(operation)};
}

}  // namespace

Error JournalStateStore::SetRuntimeMemoryBudgetEnabled(const Context& ctx, bool enabled) {
  sync::MutexLock lock(budgetOf(journal_).mu);
  QB_CHECK(journal_.With(ctx, [&](Connection& db) -> Error {
    if (Error err = db.Exec("UPDATE runtime_memory_metadata SET enabled=? WHERE singleton=1", enabled ? 1 : 0)) {
      return Wrap(err, "update runtime memory metadata: %w");
    }
    // An UPDATE that matches no row still succeeds in SQLite, so only the change count reveals the
    // missing singleton.
    if (db.Changes() != 1) return Errorf("%w: runtime memory metadata singleton is missing", ErrJournalCorrupt);
    return {};
  }));
  // Set only after the database accepted the change, so a failed update leaves the flag in memory
  // as it was.
  journal_.SetMemoryBudgetEnabledFlag(enabled);
  return {};
}

// Sums the other bookings, asks Admit whether the request fits, and writes the row, all in one
// transaction under the budget mutex, so two reservations cannot both claim the same free memory.
// It needs an existing instance row without a recorded process.
Error JournalStateStore::ReserveRuntimeMemory(const Context& ctx, std::string_view instance_id,
                                              std::uint64_t capacity_bytes, std::uint64_t requested_bytes,
                                              std::uint64_t policy_revision) {
  QB_CHECK(validateManagedPathIdentifier("instance ID", instance_id));
  if (policy_revision == 0 || policy_revision > kSignedMax) {
    return Errorf("%w: memory policy revision is invalid", ErrInvalidCommand);
  }
  memoryBudgetState& budget = budgetOf(journal_);
  sync::MutexLock lock(budget.mu);
  QB_CHECK(journal_.With(ctx, [&](Connection& db) -> Error {
    auto tx = db.Begin();
    if (!tx) return Wrap(tx.error(), "begin game host memory reservation: %w");
    // The instance's own row is left out because the new booking replaces the old one. If others
    // hold 6 GiB and this instance holds 2 and asks for 3, Admit sees 6 and 3, not 8 and 3.
    auto committed = db.QueryOne<std::int64_t>(
        "SELECT COALESCE(SUM(runtime_memory_bytes),0) FROM instance_runtime WHERE instance_id<>?", instance_id);
    if (!committed) return Wrap(committed.error(), "read game host memory reservations: %w");
    if (*committed < 0) return ErrJournalCorrupt;
    QB_CHECK(memorybudget::Admit(capacity_bytes, static_cast<std::uint64_t>(*committed), requested_bytes));
    std::string operation = MemoryOperation(ctx);
    // An identifier already in the context is kept, so the booking can be traced to its command or
    // occurrence; otherwise a fresh one marks it as pending.
    if (operation.empty()) operation = QB_TRY(uuid::NewV7()).String();
    if (Error err = db.Exec(
            "UPDATE instance_runtime SET runtime_memory_bytes=?,memory_budget_state='STARTING',"
            "memory_policy_revision=?,memory_operation_id=? WHERE instance_id=? AND process_json IS NULL",
            requested_bytes, policy_revision, operation, instance_id)) {
      return Wrap(err, "persist game host memory reservation: %w");
    }
    if (db.Changes() != 1) {
      return Errorf("%w: instance has no runtime state or a recorded process", ErrInvalidCommand);
    }
    if (Error err = tx->Commit()) return Wrap(err, "commit game host memory reservation: %w");
    return {};
  }));
  // Counted only after the commit, so a refused reservation leaves no entry. The count has to be
  // taken off by a CompleteRuntimeMemoryStart call of its own; until then snapshots will not free
  // the instance.
  ++budget.operations[std::string(instance_id)];
  return {};
}

Error JournalStateStore::ReleaseRuntimeMemory(const Context& ctx, std::string_view instance_id) {
  QB_CHECK(validateManagedPathIdentifier("instance ID", instance_id));
  sync::MutexLock lock(budgetOf(journal_).mu);
  // With a restart hold in the context the booking stays and success is returned, so the memory
  // still counts against other instances' reservations.
  if (MemoryRestartHold(ctx)) return {};
  return journal_.With(ctx, [&](Connection& db) { return db.Exec(kFreeRow, instance_id); });
}

// Marks an operation as in flight before it does any work, so a snapshot taken meanwhile does not
// free the instance. The caller must go on with the returned context, which carries the operation
// identifier, and call the returned function at the end. That function uses this store, which has
// to outlive it.
std::pair<Context, std::function<void()>> JournalStateStore::TrackRuntimeMemoryOperation(
    const Context& ctx, std::string_view instance_id) {
  if (!RuntimeMemoryBudgetEnabled()) return {ctx, [] {}};
  Context tagged = ctx;
  if (MemoryOperation(ctx).empty()) {
    // Without an identifier the booking still works; it is only not
    // attributed to this operation.
    if (auto id = uuid::NewV7()) tagged = WithMemoryOperation(ctx, id->String());
  }
  std::string id(instance_id);
  {
    sync::MutexLock lock(budgetOf(journal_).mu);
    ++budgetOf(journal_).operations[id];
  }
  // std::function can be copied, so the flag is shared between the copies. Calling the function
  // twice then takes off one count, not one that belongs to another operation.
  auto released = std::make_shared<std::once_flag>();
  return {tagged, [this, id, released] { std::call_once(*released, [&] { CompleteRuntimeMemoryStart(id); }); }};
}

void JournalStateStore::CompleteRuntimeMemoryStart(std::string_view instance_id) {
  memoryBudgetState& budget = budgetOf(journal_);
  sync::MutexLock lock(budget.mu);
  auto it = budget.operations.find(instance_id);
  // A call without a matching count is ignored, so the count cannot drop below zero.
  if (it == budget.operations.end()) return;
  if (it->second > 1) {
    --it->second;
  } else {
    // The last operation removes the entry instead of leaving a 0, because the snapshot tests only
    // whether the key is present.
    budget.operations.erase(it);
  }
}

// Changes only the revision, which the next snapshot reports with the allocation; size, phase and
// owner stay. An instance without a row is not an error.
Error JournalStateStore::RecordRuntimeMemoryPolicy(const Context& ctx, std::string_view instance_id,
                                                   std::uint64_t policy_revision) {
  QB_CHECK(validateManagedPathIdentifier("instance ID", instance_id));
  if (policy_revision == 0 || policy_revision > kSignedMax) {
    return Errorf("%w: memory policy revision is invalid", ErrInvalidCommand);
  }
  return journal_.With(ctx, [&](Connection& db) {
    return db.Exec("UPDATE instance_runtime SET memory_policy_revision=? WHERE instance_id=?", policy_revision,
                   instance_id);
  });
}

// Only the phase changes. The bytes stay booked while the process is stopping, so its memory is
// not promised to another instance too early.
Error JournalStateStore::MarkRuntimeMemoryStopping(const Context& ctx, std::string_view instance_id) {
  QB_CHECK(validateManagedPathIdentifier("instance ID", instance_id));
  return journal_.With(ctx, [&](Connection& db) {
    return db.Exec(
        "UPDATE instance_runtime SET memory_budget_state='STOPPING' WHERE instance_id=? AND process_json IS NOT NULL",
        instance_id);
  });
}

// Runs a snapshot for its effect on the stored rows and drops the result. A snapshot that fails
// validation comes back as an error here, although its rows and sequence number are already
// written.
Error JournalStateStore::RefreshRuntimeMemory(const Context& ctx, NativeAdapter& native) {
  auto report = RuntimeMemorySnapshot(ctx, native, journal_.Clock().Now());
  if (!report) return report.error();
  return report->Invalid;
}

// Reconciles each instance that has ports or a process: it combines the stored row, pending
// commands, operations in flight and the observed process group into a phase and a size, stores
// both, and adds them to the snapshot. The budget mutex is held throughout, so reservations wait
// for it. Rows are written one by one; an error midway leaves the earlier ones updated and the
// sequence number unchanged.
Result<RuntimeMemorySnapshotReport> JournalStateStore::RuntimeMemorySnapshot(const Context& ctx,
                                                                            NativeAdapter& native, Time now) {
  if (!RuntimeMemoryBudgetEnabled()) return RuntimeMemorySnapshotReport{};
  memoryBudgetState& budget = budgetOf(journal_);
  sync::MutexLock lock(budget.mu);
  InstanceProcessGroupObserver* observer = native.Roles().ProcessGroups;
  if (observer == nullptr) return Fail(unconfirmed());

  std::vector<runtime::RuntimeState> states = QB_TRY(RuntimeStates(ctx));
  std::map<std::string, std::string> pending_starts =
      QB_TRY(journal_.With(ctx, [&](Connection& db) { return pendingStarts(db); }));

  memorybudget::Snapshot snapshot;
  snapshot.ObservedAt = now;
  snapshot.Complete = true;
  for (const runtime::RuntimeState& state : states) {
    if (!state.Ports && !state.Process) continue;
    const std::string& id = state.InstanceID;
    bool recorded = state.Process.has_value();
    auto pending_start = pending_starts.find(id);
    // Once a process is recorded, a pending command such as a restart no longer decides the phase;
    // the stored row does.
    bool start_pending = pending_start != pending_starts.end() && !recorded;

    struct readout {
      memoryRow row;
      bool pending = false;
    };
    readout read = QB_TRY(journal_.With(ctx, [&](Connection& db) -> Result<readout> {
      readout r{QB_TRY(readMemoryRow(db, id)), false};
      // The owner matters only without a recorded process, since a recorded process keeps the
      // booking by itself.
      if (!recorded) r.pending = QB_TRY(operationPending(db, id, r.row.operation));
      return r;
    }));
    std::uint64_t bytes = static_cast<std::uint64_t>(read.row.bytes);
    std::string phase = read.row.state;
    std::string operation = read.row.operation;
    if (start_pending) {
      phase = "STARTING";
      // An owner still under way keeps the booking; the waiting command takes over only from one
      // that has finished or was never set.
      if (!read.pending) operation = pending_start->second;
    }
    // A start that has not booked yet is counted at its committed size: a row with 0 bytes and a
    // commitment of 4 GiB counts as 4 GiB. A larger booking is not lowered.
    if (!recorded && (read.pending || start_pending)) bytes = std::max(bytes, state.CommittedMemoryBytes);

    // The adapter is asked without the journal's connection held.
    std::string presence;
    // A failed query does not end the snapshot. The instance keeps its bytes, is reported as
    // UNKNOWN, and the snapshot is marked incomplete.
    if (auto alive = observer->InstanceProcessGroupAlive(ctx, id); !alive) {
      presence = "UNKNOWN";
      phase = "UNKNOWN";
      snapshot.Complete = false;
    } else {
      presence = *alive ? "PRESENT" : "ABSENT";
    }
    bool tracked = budget.operations.contains(id);
    // Memory is given back only if every source agrees that nothing runs or is about to. An absent
    // process group alone is not enough, because a start may have booked its memory before its
    // process exists.
    bool free = presence == "ABSENT" && !recorded && !read.pending && !start_pending && !tracked;
    if (free) {
      phase = "FREE";
      bytes = 0;
      operation.clear();
    } else if (phase == "FREE") {
      // The row says FREE but something contradicts it, for instance a process group that is still
      // present without a recorded process.
      phase = "UNKNOWN";
    }
    // An instance that is not free must not appear to cost nothing. The committed size stands in
    // for a missing booking; if that is 0 too, the whole snapshot fails rather than report a total
    // that is too low.
    if (phase != "FREE" && bytes == 0) {
      bytes = state.CommittedMemoryBytes;
      if (bytes == 0) {
        snapshot.Complete = false;
        return Fail(unconfirmed());
      }
    }
    // Compares with the room left instead of adding first, so the check itself cannot wrap. The
    // subtraction is sound because earlier passes kept TotalBytes within kSignedMax.
    if (bytes > kSignedMax || bytes > kSignedMax - snapshot.TotalBytes) return Fail(ErrJournalCorrupt);
    QB_CHECK(journal_.With(ctx, [&](Connection& db) -> Error {
      if (free) QB_CHECK(db.Exec(kFreeRow, id));
      // Stored so that the next reservation sums the reconciled sizes rather than the old ones.
      if (Error err = db.Exec(
              "UPDATE instance_runtime SET runtime_memory_bytes=?,memory_budget_state=?,memory_operation_id=? "
              "WHERE instance_id=?",
              bytes, phase, operation, id)) {
        return Wrap(err, "persist game host runtime memory: %w");
      }
      return {};
    }));
    snapshot.Allocations.push_back(memorybudget::Allocation{id, phase, presence, bytes,
                                                            static_cast<std::uint64_t>(read.row.policy_revision),
                                                            operation, 0});
    snapshot.TotalBytes += bytes;
  }

  // Taken after all rows are written, so a number is used up only by a snapshot that got through
  // every instance. RETURNING yields the raised value in the same statement, and no returned row
  // means the singleton is missing.
  std::int64_t sequence = QB_TRY(journal_.With(ctx, [&](Connection& db) -> Result<std::int64_t> {
    auto next = db.QueryOne<std::int64_t>(
        "UPDATE runtime_memory_metadata SET sequence=sequence+1 WHERE singleton=1 RETURNING sequence");
    if (!next && Is(next.error(), ErrRecordNotFound)) {
      return Fail(Errorf("%w: runtime memory metadata singleton is missing", ErrJournalCorrupt));
    }
    if (!next) return Fail(Wrap(next.error(), "update runtime memory metadata: %w"));
    return *next;
  }));
  snapshot.Sequence = static_cast<std::uint64_t>(sequence);
  RuntimeMemorySnapshotReport report;
  // A validation failure travels inside the report, so the caller gets both the snapshot and the
  // reason it is invalid.
  report.Invalid = snapshot.Validate();
  report.Snapshot = std::move(snapshot);
  return report;
}

}  // namespace qb::gamehost::runtime
