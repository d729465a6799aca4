// The durable runtime state the process supervisor keeps through the game
// host journal: each instance's port bundle, crash circuit and recorded
// process with its firewall rules, and the per-instance mutation lease under
// which every change to an instance runs. What is running is what the store
// records; the supervisor keeps no table of its own. Optional extensions are
// named by the store (and inside a transaction by its view) in Roles(), like
// the adapter's optional abilities.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/running/runtime/circuit.h"
#include "gamehost/running/runtime/ports.h"
#include "gamehost/running/runtime/records.h"

namespace qb::gamehost::runtime {

class NativeAdapter;

// A held mutation lease of one instance. Release gives it back; it must be
// called on every way out of the work it guards.
class MutationContextCarrier;
class MutationLease {
 public:
  virtual ~MutationLease() = default;
  virtual Error Release() = 0;
  // The lease's carrier of nested work, when it has one; none by default.
  virtual MutationContextCarrier* ContextCarrier() { return nullptr; }
};

// Offered by a lease whose holder's nested work should find the lease
// already held: acquisitions under the returned context do not block.
class MutationContextCarrier {
 public:
  virtual ~MutationContextCarrier() = default;
  virtual Context MutationContext(const Context& ctx) = 0;
};

class ProcessTreeExitStore;
class RuntimeMemoryStore;

// The optional extensions a store (or its transactional view) offers, each
// absent unless the store names it.
struct StateStoreRoles {
  ProcessTreeExitStore* TreeExits = nullptr;
  RuntimeMemoryStore* MemoryBudget = nullptr;
};

// The context nested work of a lease holder runs under: the lease's
// MutationContext when it offers one, else ctx.
Context LeaseContext(MutationLease* lease, const Context& ctx);

class StateStore {
 public:
  virtual ~StateStore() = default;

  // None by default.
  virtual StateStoreRoles Roles() { return {}; }

  // The instance's one lease, whatever the operation name, which only labels
  // the holder; re-entrant when ctx already carries the lease of that
  // instance.
  virtual Result<std::unique_ptr<MutationLease>> AcquireMutation(const Context& ctx, std::string_view instance_id,
                                                                 std::string_view operation) = 0;
  // Forgets the recorded process and its firewall record; refused when the
  // recorded start marker differs.
  virtual Error ClearProcess(const Context& ctx, std::string_view instance_id, std::string_view start_marker) = 0;
  // The memory committed by all instances but the one left out.
  virtual Result<std::uint64_t> CommittedMemoryBytes(const Context& ctx, std::string_view excluded_instance_id) = 0;
  virtual Result<CircuitState> LoadCircuit(const Context& ctx, std::string_view instance_id) = 0;
  virtual Result<PortBundle> LoadPortBundle(const Context& ctx, std::string_view instance_id) = 0;
  // The recorded process and firewall record, none when no process is
  // recorded.
  virtual Result<std::optional<RunningProcess>> LoadProcess(const Context& ctx, std::string_view instance_id) = 0;
  // Drops the port reservation of a deleted instance.
  virtual Error ReleasePortBundleAfterDeletion(const Context& ctx, std::string_view instance_id,
                                               std::uint64_t deletion_fence_revision) = 0;
  // Reserves the bundle and records the memory the instance commits.
  virtual Error ReservePortBundle(const Context& ctx, std::string_view instance_id, const PortBundle& bundle,
                                  std::uint64_t committed_memory_bytes) = 0;
  virtual Error SaveCircuit(const Context& ctx, std::string_view instance_id, const CircuitState& state) = 0;
  // Records a started process; needs a reserved bundle and no process
  // already recorded.
  virtual Error SaveProcess(const Context& ctx, const ProcessHandle& process, const FirewallOwnership& firewall) = 0;
  // Runs fn against a transactional view: all its writes take effect
  // together or not at all.
  virtual Error WithinTransaction(const Context& ctx, const std::function<Error(StateStore& tx)>& fn) = 0;
};

// The journaled runtime memory budget. The supervisor skips every use when
// the store lacks it or RuntimeMemoryBudgetEnabled answers false.
class RuntimeMemoryStore {
 public:
  virtual ~RuntimeMemoryStore() = default;
  virtual void CompleteRuntimeMemoryStart(std::string_view instance_id) = 0;
  virtual Error MarkRuntimeMemoryStopping(const Context& ctx, std::string_view instance_id) = 0;
  virtual Error RecordRuntimeMemoryPolicy(const Context& ctx, std::string_view instance_id,
                                          std::uint64_t policy_revision) = 0;
  virtual Error RefreshRuntimeMemory(const Context& ctx, NativeAdapter& adapter) = 0;
  virtual Error ReleaseRuntimeMemory(const Context& ctx, std::string_view instance_id) = 0;
  virtual Error ReserveRuntimeMemory(const Context& ctx, std::string_view instance_id, std::uint64_t capacity_bytes,
                                     std::uint64_t requested_bytes, std::uint64_t policy_revision) = 0;
  virtual bool RuntimeMemoryBudgetEnabled() = 0;
};

// Durable evidence that a start's process tree has exited.
class ProcessTreeExitStore {
 public:
  virtual ~ProcessTreeExitStore() = default;
  virtual Error ClearProcessTreeExit(const Context& ctx, std::string_view instance_id) = 0;
  virtual Error SaveProcessTreeExit(const Context& ctx, const ProcessHandle& process) = 0;
};

}  // namespace qb::gamehost::runtime
