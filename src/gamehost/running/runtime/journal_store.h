// The supervisor's state store kept in the game host journal: per instance
// the port bundle with its lease rows and committed memory, the crash
// circuit, the recorded process with its firewall ownership, and the
// evidence that a start's process tree has exited. Every value is stored as
// JSON beside the SHA-256 of its exact bytes; every read checks the digest
// and the invariants between the columns and the lease rows, and anything
// that does not hold is ErrJournalCorrupt, never repaired in place.
//
//   auto store = std::make_shared<JournalStateStore>(journal);
//   auto supervisor = QB_TRY(NewProcessSupervisor(adapter, store, &clock, hooks, logger));
//   QB_CHECK(store->WithinTransaction(ctx, [&](StateStore& tx) -> Error {
//     QB_CHECK(tx.SaveProcess(ctx, handle, firewall));   // together or not at all
//     return tx.SaveCircuit(ctx, instance, circuit);
//   }));
//
// The mutation leases are the journal's own (gamehost/nodestate/journal/
// mutation_leases.h), so the supervisor, the dispatcher and every other
// holder exclude each other per instance.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/memorybudget/snapshot.h"
#include "gamehost/running/runtime/circuit.h"
#include "gamehost/running/runtime/ports.h"
#include "gamehost/running/runtime/records.h"
#include "gamehost/running/runtime/state_store.h"

namespace qb::gamehost::runtime {

// The decoded runtime row of one instance.
struct RuntimeState {
  std::string InstanceID;
  // 0 exactly when no bundle is reserved.
  std::uint64_t CommittedMemoryBytes = 0;
  std::optional<PortBundle> Ports;
  // The zero circuit when none is stored.
  CircuitState Circuit;
  std::optional<ProcessHandle> Process;
  // Present exactly when Process is.
  std::optional<FirewallOwnership> Firewall;
  // The highest deletion fence under which the bundle was released.
  std::uint64_t DeletionFenceRevision = 0;
  friend bool operator==(const RuntimeState&, const RuntimeState&) = default;
};

// The journal as the supervisor's StateStore. Reads run on the journal's
// connection; each write runs alone in its own transaction. Inside
// WithinTransaction the work gets a view bound to the open transaction, on
// which every operation joins it; that view must not outlive the work, and
// the work must not call back into this store (the connection is held:
// sqlite::ErrReentrant). Thread-safe; the journal must outlive it.
//
// Every operation that takes an instance identifier refuses one that is not
// a portable managed path identifier (validateManagedPathIdentifier,
// "instance ID"). An instance without a runtime row gives ErrRecordNotFound
// where a row is needed.
// A built memory budget snapshot with the verdict of its checks: the
// snapshot is returned also when Invalid is set.
struct RuntimeMemorySnapshotReport {
  std::optional<memorybudget::Snapshot> Snapshot;  // none while the budget is off
  Error Invalid;                                   // the error of Snapshot::Validate
};

class JournalStateStore final : public StateStore, public ProcessTreeExitStore, public RuntimeMemoryStore {
 public:
  explicit JournalStateStore(Journal& journal) : journal_(journal) {}

  StateStoreRoles Roles() override { return {.TreeExits = this, .MemoryBudget = this}; }

  // The journal's lease of the instance: the operation must be an
  // upper-case stable key ("%w: runtime mutation operation is invalid"
  // wrapping ErrInvalidCommand); re-entrant under a context that carries
  // the held lease of the same instance, whatever the operation. A context
  // that ends while waiting gives its cause. The lease offers
  // MutationContext; Release may be called more than once.
  Result<std::unique_ptr<MutationLease>> AcquireMutation(const Context& ctx, std::string_view instance_id,
                                                         std::string_view operation) override;
  // Also arms the process-tree exit evidence for the start marker and frees
  // the instance's runtime memory, or, with the memory budget on and the
  // context's restart hold set, keeps it booked for the next start.
  Error ClearProcess(const Context& ctx, std::string_view instance_id, std::string_view start_marker) override;
  Result<std::uint64_t> CommittedMemoryBytes(const Context& ctx, std::string_view excluded_instance_id) override;
  Result<CircuitState> LoadCircuit(const Context& ctx, std::string_view instance_id) override;
  Result<PortBundle> LoadPortBundle(const Context& ctx, std::string_view instance_id) override;
  Result<std::optional<RunningProcess>> LoadProcess(const Context& ctx, std::string_view instance_id) override;
  // Needs a journaled DELETE_INSTANCE command of the instance with exactly
  // that fence revision (else ErrSequenceConflict) and no recorded process
  // (else ErrCommandTerminal). Keeps the row and its circuit.
  Error ReleasePortBundleAfterDeletion(const Context& ctx, std::string_view instance_id,
                                       std::uint64_t deletion_fence_revision) override;
  // The identical bundle again only refreshes the committed memory, also
  // while a process runs; another bundle then is ErrCommandTerminal. A port
  // leased to another instance is refused with a constraint error.
  Error ReservePortBundle(const Context& ctx, std::string_view instance_id, const PortBundle& bundle,
                          std::uint64_t committed_memory_bytes) override;
  Error SaveCircuit(const Context& ctx, std::string_view instance_id, const CircuitState& state) override;
  Error SaveProcess(const Context& ctx, const ProcessHandle& process, const FirewallOwnership& firewall) override;
  Error WithinTransaction(const Context& ctx, const std::function<Error(StateStore& tx)>& fn) override;

  // Forgets the instance's exit evidence (before a start).
  Error ClearProcessTreeExit(const Context& ctx, std::string_view instance_id) override;
  // Marks the armed evidence of this start marker as exited; ErrSequenceConflict
  // while a process is still recorded or when another marker is armed.
  Error SaveProcessTreeExit(const Context& ctx, const ProcessHandle& process) override;

  // ---- the runtime memory budget. Reservation, release, tracking,
  // completion, switching and snapshots are serialised per journal.

  // Persists the switch and mirrors it in the journal's flag.
  Error SetRuntimeMemoryBudgetEnabled(const Context& ctx, bool enabled);
  bool RuntimeMemoryBudgetEnabled() override { return journal_.MemoryBudgetEnabled(); }
  // Books requested of capacity bytes for the instance, which must have a
  // runtime row and no recorded process (else ErrInvalidCommand); refusals
  // are memorybudget::BudgetError. Counts one operation in flight.
  Error ReserveRuntimeMemory(const Context& ctx, std::string_view instance_id, std::uint64_t capacity_bytes,
                             std::uint64_t requested_bytes, std::uint64_t policy_revision) override;
  // Frees the booking of an instance without a recorded process, unless ctx
  // carries the restart hold. Works whether the budget is on or off.
  Error ReleaseRuntimeMemory(const Context& ctx, std::string_view instance_id) override;
  // Marks an operation on the instance in flight until the returned release
  // runs (exactly once); the context is tagged with a new operation
  // identifier when it has none. Does nothing while the budget is off.
  std::pair<Context, std::function<void()>> TrackRuntimeMemoryOperation(const Context& ctx,
                                                                       std::string_view instance_id);
  // Ends one operation in flight on the instance.
  void CompleteRuntimeMemoryStart(std::string_view instance_id) override;
  Error RecordRuntimeMemoryPolicy(const Context& ctx, std::string_view instance_id,
                                  std::uint64_t policy_revision) override;
  Error MarkRuntimeMemoryStopping(const Context& ctx, std::string_view instance_id) override;
  // Builds a snapshot at the journal clock's time and returns its error or
  // that of its checks.
  Error RefreshRuntimeMemory(const Context& ctx, NativeAdapter& native) override;
  // Reconciles every booking with the journal and the adapter's process
  // group probe, rewrites the rows and numbers the snapshot. A snapshot that
  // fails midway keeps the rows already rewritten.
  Result<RuntimeMemorySnapshotReport> RuntimeMemorySnapshot(const Context& ctx, NativeAdapter& native, Time now);

  // The decoded, checked row of one instance.
  Result<runtime::RuntimeState> RuntimeState(const Context& ctx, std::string_view instance_id);
  // Every instance's row in identifier order; the first bad row fails the
  // whole call.
  Result<std::vector<runtime::RuntimeState>> RuntimeStates(const Context& ctx);
  // The instance's recorded process with its firewall rules: nothing without
  // a runtime row or without a recorded process; ErrJournalCorrupt when only
  // one of process and firewall ownership is recorded.
  Result<std::optional<RunningProcess>> RecordedProcess(const Context& ctx, std::string_view instance_id);
  // Whether the whole process tree of exactly this start has exited and
  // nothing was recorded since. Only the instance and start marker count.
  Result<bool> ConfirmProcessTreeExit(const Context& ctx, const ProcessHandle& process);

 private:
  Journal& journal_;
};

// Whether the instance's latest cleared start is known to have left no
// process behind, asked inside the caller's open journal transaction (the
// actual-state snapshot reads it with the instance).
Result<bool> processTreeExitedForWire(const Context& ctx, RuntimeStatement& tx, std::string_view instance_id);
// The decoded, checked runtime row of an instance, read inside the caller's
// open transaction (ErrRecordNotFound without one).
Result<RuntimeState> runtimeStateForWire(RuntimeStatement& tx, std::string_view instance_id);

}  // namespace qb::gamehost::runtime
