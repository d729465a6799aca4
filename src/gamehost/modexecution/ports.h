// The game host's ports for the mod manager's commit executor: the
// per-instance mod management lease (MutationLocker) and the trust lookup
// (ModTrust). The lease holds the instance's runtime mutation lease under
// "MOD_MANAGEMENT" and, every time it is asked, confirms from scratch that
// the instance is still the one the server granted, still stopped and
// untouched by any other kind of work.
//
//   auto ports = QB_TRY(NewModManagementPorts(&assembly, options));
//   auto lease = QB_TRY(ports->Acquire(ctx, request));   // executor side
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "base/context/context.h"
#include "base/error/error.h"
#include "gamehost/execution/assembly.h"
#include "gamehost/journal/mutation_leases.h"
#include "gamehost/modexecution/host_authority.h"
#include "modmanager/ports/ports.h"

namespace qb::gamehost::modexecution {

// The mod journal's recovery gate and the server's grants, as the lease
// needs them.
struct ModManagementOptions {
  const DesiredInstanceAccess* Access = nullptr;  // required: the server's grant (the mod host authority)
  mm::ports::RecoveryGate* Recovery = nullptr;  // required: the mod journal's gate
  const mm::ports::ModTrust* Trust = nullptr;   // required: the trust records of LookupModTrust
};

class ModManagementPorts final : public mm::ports::MutationLocker, public mm::ports::ModTrust {
 public:
  Result<std::unique_ptr<mm::ports::MutationLease>> Acquire(const Context& ctx,
                                                            const mm::ports::MutationRequest& request) override;
  // The checked trust record, its public key copied.
  Result<mm::ports::ModTrustRecord> LookupModTrust(const Context& ctx,
                                                   const mm::ports::ModTrustQuery& query) const override;

  execution::Assembly* assembly() const { return execution_; }
  const ModManagementOptions& options() const { return options_; }

 private:
  friend Result<std::unique_ptr<ModManagementPorts>> NewModManagementPorts(execution::Assembly*,
                                                                           ModManagementOptions);
  ModManagementPorts(execution::Assembly* execution, ModManagementOptions options)
      : execution_(execution), options_(options) {}
  execution::Assembly* execution_;
  ModManagementOptions options_;
};

// MOD_CAPABILITY_UNAVAILABLE unless the assembly has its journal,
// supervisor and host environment and the options are complete.
Result<std::unique_ptr<ModManagementPorts>> NewModManagementPorts(execution::Assembly* execution,
                                                                  ModManagementOptions options);

// The lease of one plan commit.
class modManagementLease final : public mm::ports::MutationLease {
 public:
  modManagementLease(const ModManagementPorts& bridge, mm::ports::MutationRequest request,
                     std::unique_ptr<gamehost::MutationLease> locked)
      : bridge_(bridge), request_(std::move(request)), locked_(std::move(locked)) {}
  ~modManagementLease() override;

  Error ConfirmStopped(const Context& ctx) override;
  Error HoldRecoveryGate(const Context& ctx, const mm::domain::ID& operation) override;
  Error Release() override;

  // The full re-check; callers hold mu() around it (Acquire excepted).
  Error confirm(const Context& ctx);
  // Serialises the checks and every file operation opened under the lease.
  std::mutex& mu() { return mu_; }
  bool released() const { return released_.load(std::memory_order_acquire); }
  // Writes of the per-instance files wait for this.
  bool gateHeld() const { return gateHeld_; }
  const mm::ports::MutationRequest& request() const { return request_; }

 private:
  std::mutex mu_;
  const ModManagementPorts& bridge_;
  mm::ports::MutationRequest request_;
  std::unique_ptr<gamehost::MutationLease> locked_;
  std::atomic<bool> released_{false};
  bool gateHeld_ = false;
};

}  // namespace qb::gamehost::modexecution
