// The game host's ports for the mod manager's commit executor: the
// per-instance mod management lease (MutationLocker), the trust lookup
// (ModTrust) and the lease-bound per-instance storage (StorageForLease). The lease holds the instance's runtime
// mutation lease under "MOD_MANAGEMENT" and, every time it is asked, confirms that the instance is still the one the
// server granted, still stopped and untouched by any other kind of work (what it read from the journal is read again
// once the journal changed).
//
//   auto ports = QB_TRY(NewModManagementPorts(assembly.DesktopModManagement(), options));
//   auto lease = QB_TRY(ports->Acquire(ctx, request));   // executor side
//   ManagedStorage* storage = QB_TRY(ports->StorageForLease(*lease));
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "gamehost/execution/desktop_faces.h"
#include "gamehost/execution/modstorage/mod_instance_storage.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/modexecution/host_authority.h"
#include "gamehost/running/runtime/records.h"
#include "modmanager/ports/ports.h"

namespace qb::gamehost::modexecution {

// The mod journal's recovery gate and the server's grants, as the lease
// needs them.
struct ModManagementOptions {
  const DesiredInstanceAccess* Access = nullptr;  // required: the server's grant (the mod host authority)
  mm::ports::RecoveryGate* Recovery = nullptr;  // required: the mod journal's gate
  const mm::ports::ModTrust* Trust = nullptr;   // required: the trust records of LookupModTrust
  execution::ModManagementFileFactory Files;    // required: opens an instance's managed files
  // The commits take the install over locally: an instance's roots carry the
  // paths its game writes itself.
  bool LocalTakeoverLayout = false;
};

class modManagementLease;

class ModManagementPorts final : public mm::ports::MutationLocker, public mm::ports::ModTrust {
 public:
  Result<std::unique_ptr<mm::ports::MutationLease>> Acquire(const Context& ctx,
                                                            const mm::ports::MutationRequest& request) override;
  // The checked trust record, its public key copied.
  Result<mm::ports::ModTrustRecord> LookupModTrust(const Context& ctx,
                                                   const mm::ports::ModTrustQuery& query) const override;
  // The per-instance storage bound to a lease these ports handed out and
  // that is still held; MOD_OPERATION_CONFLICT for any other lease. The
  // storage lives as long as the lease.
  Result<mm::ports::ManagedStorage*> StorageForLease(mm::ports::MutationLease& lease) const;

  const execution::ModManagementFace& execution() const { return execution_; }
  const ModManagementOptions& options() const { return options_; }

 private:
  friend Result<std::unique_ptr<ModManagementPorts>> NewModManagementPorts(execution::ModManagementFace,
                                                                           ModManagementOptions);
  friend class modManagementLease;
  ModManagementPorts(execution::ModManagementFace execution, ModManagementOptions options)
      : execution_(std::move(execution)), options_(std::move(options)) {}
  execution::ModManagementFace execution_;
  ModManagementOptions options_;
  // The leases handed out and not yet destroyed: only these get storage.
  mutable sync::Mutex leasesMu_;
  mutable std::set<const modManagementLease*> leases_ GUARDED_BY(leasesMu_);
};

// MOD_CAPABILITY_UNAVAILABLE unless the options are complete and, with the
// local takeover layout, the execution's face has the paths the game writes
// itself.
Result<std::unique_ptr<ModManagementPorts>> NewModManagementPorts(execution::ModManagementFace execution,
                                                                  ModManagementOptions options);

// The lease of one plan commit; the per-instance storage borrows its
// validity from it.
class modManagementLease final : public mm::ports::MutationLease, public execution::ModStorageLease {
 public:
  modManagementLease(const ModManagementPorts& bridge, mm::ports::MutationRequest request,
                     std::unique_ptr<gamehost::MutationLease> locked);
  ~modManagementLease() override;

  Error ConfirmStopped(const Context& ctx) override;
  Error HoldRecoveryGate(const Context& ctx, const mm::domain::ID& operation) override;
  Error Release() override;

  // The full re-check.
  Error confirm(const Context& ctx) REQUIRES(mu_);
  // Serialises the checks and every file operation opened under the lease.
  sync::Mutex& mu() RETURN_CAPABILITY(mu_) { return mu_; }
  bool released() const { return released_.load(std::memory_order_acquire); }
  // Writes of the per-instance files wait for this.
  bool gateHeld() const REQUIRES(mu_) { return gateHeld_; }
  const mm::ports::MutationRequest& request() const { return request_; }

  // ---- ModStorageLease
  std::string InstanceID() const override { return request_.Expected.Context.InstanceID.String(); }
  Error Confirm(const Context& ctx, bool fresh) REQUIRES(mu_) override {
    return confirm(fresh ? withFreshModAuthority(ctx) : ctx);
  }
  bool GateHeld() const REQUIRES(mu_) override { return gateHeld_; }
  bool Live() const override;
  sync::Mutex& Mutex() RETURN_CAPABILITY(mu_) override { return mu_; }

 private:
  friend class ModManagementPorts;
  sync::Mutex mu_;
  const ModManagementPorts& bridge_;
  mm::ports::MutationRequest request_;
  // The journal's lease, given back by Release. Live reads it without mu_
  // (a replace holds mu_ while it reads its content, which may be a stream
  // of this lease, asking Live on each read), so it has a lock of its own,
  // taken after mu_ and held only to look at the lease.
  mutable sync::Mutex lockedMu_ ACQUIRED_AFTER(mu_);
  std::unique_ptr<gamehost::MutationLease> locked_ GUARDED_BY(lockedMu_);
  std::atomic<bool> released_{false};
  bool gateHeld_ GUARDED_BY(mu_) = false;
  // Made on the first StorageForLease; it outlives every use the executor
  // makes of it, which ends before the lease goes.
  std::unique_ptr<execution::ModInstanceStorage> storage_ GUARDED_BY(mu_);

  // MOD_INSTANCE_NOT_STOPPED unless the recorded process has ended.
  Error processStopped(const Context& ctx, const std::string& instance, const runtime::ProcessHandle& process) const;
  // The journal's answers of the last passing confirm, with the stamp they
  // were read at and the desired revision they were checked against.
  struct keptJournalAnswers {
    JournalChangeStamp stamp;
    std::uint64_t desiredRevision = 0;
    std::optional<runtime::ProcessHandle> process;
  };
  std::optional<keptJournalAnswers> kept_ GUARDED_BY(mu_);
};

}  // namespace qb::gamehost::modexecution
