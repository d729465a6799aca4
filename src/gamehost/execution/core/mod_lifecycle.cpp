/*
 * Decides whether an instance, or the whole host, is free of unfinished mod work, and turns a
 * refusal into a stable code and a command result. The base guard compares the owner of the
 * recovery gate with the caller's operation, then the native head with the caller's start request,
 * and last asks for the local protection; the maintenance, game replacement and relocation guards
 * run it first and add narrower tests. An empty Error means go ahead. A missing row counts as no
 * state, while a failed read is handed to the caller, so an unreadable journal refuses the work
 * instead of letting it through.
 */
#include "gamehost/execution/core/mod_lifecycle.h"

#include "base/sqlite/sqlite.h"
#include "gamehost/execution/core/host.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/persistence/journal/native_heads.h"
#include "modmanager/persistence/journal/protection.h"
#include "modmanager/persistence/journal/receipts.h"

namespace qb::gamehost::execution {

namespace mdomain = modmanager::domain;

namespace {

// An instance the mod manager cannot name (not a lower-case UUIDv7) has no
// mod state to guard.
bool validModID(std::string_view id) { return !mdomain::ID(std::string(id)).Validate(); }

// Tells "nothing recorded" from a failed read. Callers go on after the first and return the
// second.
bool noRow(const Error& err) { return Is(err, modmanager::journal::ErrNotFound); }

// modLifecycleDenial has no case of its own for this error, so it ends as
// MOD_LIFECYCLE_STATE_UNAVAILABLE, category 5, retryable.
Error capabilityUnavailable() { return mdomain::CodeCapabilityUnavailable.AsError(); }

// The mod manager's journal, read by the guards and the deployments.
class modJournalView final : public ModLifecycleJournal, public ModLocalProtectionStore {
 public:
  explicit modJournalView(std::shared_ptr<modmanager::journal::Journal> journal) : journal_(std::move(journal)) {}
  Result<ModSet> Actual(const Context& ctx, const std::string& instance_id) override {
    return modmanager::journal::Actual(*journal_, ctx, instance_id);
  }
  Result<modmanager::journal::NativeApplication> CurrentNativeApplication(const Context& ctx,
                                                                          const std::string& instance_id) override {
    return modmanager::journal::CurrentNativeApplication(*journal_, ctx, instance_id);
  }
  // Unwraps the typed ID to text, because the base guard compares it with the caller's operation
  // as a plain string.
  Result<std::string> GateOwner(const Context& ctx, const std::string& instance_id) override {
    mdomain::ID owner = QB_TRY(journal_->GateOwner(ctx, instance_id));
    return owner.String();
  }
  Result<bool> HasLifecycleRecovery(const Context& ctx) override { return modmanager::journal::HasLifecycleRecovery(*journal_, ctx); }
  Result<bool> HasRelocationProtection(const Context& ctx, const std::string& instance_id) override {
    return modmanager::journal::HasRelocationProtection(*journal_, ctx, instance_id);
  }
  Result<bool> LocalProtectionRequired(const Context& ctx, const std::string& instance_id) override {
    return modmanager::journal::LocalProtectionRequired(*journal_, ctx, instance_id);
  }
  Result<modmanager::journal::NativeHead> NativeHead(const Context& ctx, const std::string& instance_id) override {
    return modmanager::journal::GetNativeHead(*journal_, ctx, instance_id);
  }
  Error PurgeDeletedInstance(const Context& ctx, const std::string& instance_id) override {
    return modmanager::journal::PurgeDeletedInstance(*journal_, ctx, instance_id);
  }
  // The view is its own protection store, so the pointer is good only while the view lives and the
  // caller does not own it.
  ModLocalProtectionStore* LocalProtection() override { return this; }
  Result<std::string> LocalProtectionRoots(const Context& ctx, const std::string& instance_id) override {
    mdomain::Digest d = QB_TRY(modmanager::journal::LocalProtectionRoots(*journal_, ctx, instance_id));
    return d.String();
  }
  Error RebindLocalProtection(const Context& ctx, const std::string& instance_id, const std::string& old_roots,
                              const std::string& new_roots) override {
    return modmanager::journal::RebindLocalProtection(*journal_, ctx, instance_id, old_roots, new_roots);
  }

 private:
  // Shared, so the journal object stays alive as long as a view of it does.
  std::shared_ptr<modmanager::journal::Journal> journal_;
};

}  // namespace

std::shared_ptr<ModLifecycleJournal> NewModLifecycleJournal(std::shared_ptr<modmanager::journal::Journal> journal) {
  return std::make_shared<modJournalView>(std::move(journal));
}

Error ModLifecycleGuards::checkModLifecycleForOperation(const Context& ctx, std::string_view instance_id,
                                                        std::string_view operation_id) const {
  // With no journal there is no gate to compare a named operation with, so it is refused; a caller
  // without one passes.
  if (!Mods) return operation_id.empty() ? Error{} : capabilityUnavailable();
  // Must come before the ID check: an empty string is no valid ID either, and the question about
  // the whole host would pass unasked.
  if (instance_id.empty()) {
    const bool recovering = QB_TRY(Mods->HasLifecycleRecovery(ctx));
    return recovering ? ErrModRecoveryRequired : Error{};
  }
  if (!validModID(instance_id)) return {};
  const std::string id(instance_id);
  const std::string owner = QB_TRY(Mods->GateOwner(ctx, id));
  // Two empty strings match: no gate and no operation. A gate held by A refuses a caller naming B
  // or nothing, and a caller naming A is refused too if no gate is held.
  if (owner != operation_id) return ErrModRecoveryRequired;

  Result<modmanager::journal::NativeHead> head = Mods->NativeHead(ctx, id);
  if (!head && !noRow(head.error())) return head.error();
  if (head) {
    const std::string state = head->State.String();
    // Any one of the three marks unsettled native work. Below, only APPLYING can still pass; a
    // head that is APPLIED but not stopped is refused even to a start that carries a request.
    if (state == "RECOVERY_REQUIRED" || state == "APPLYING" || !head->Stopped) {
      // Native work in flight belongs to the start that began it, and to
      // nothing else.
      const auto* request = ctx.Value(modNativeStartKey);
      if (request == nullptr || state != "APPLYING") return ErrModRecoveryRequired;
      // The request must name this instance, or a running start of one instance would excuse
      // native work on another.
      if (request->InstanceID.String() != id) return ErrModRecoveryRequired;
      Result<modmanager::journal::NativeApplication> app = Mods->CurrentNativeApplication(ctx, id);
      // The join keeps the recovery error findable, so the refusal still maps to
      // MOD_RECOVERY_REQUIRED; the read error alone would come out as the retryable fallback.
      if (!app) return Join(ErrModRecoveryRequired, app.error());
      if (app->Begin.Binding.StartCommandID != request->StartCommandID) return ErrModRecoveryRequired;
    }
    // Also reached by a settled head. Generation 0 means nothing is prepared; with any other, even
    // the start that owns the application is refused when no native lifecycle is installed.
    if (head->PreparedGeneration != 0 && !NativeLifecycle) return capabilityUnavailable();
  }
  // The flag itself is ignored: a settled protection does not hinder a start. A pending one
  // arrives as an error, and that refuses.
  Result<bool> protection = Mods->LocalProtectionRequired(ctx, id);
  return protection ? Error{} : protection.error();
}

// Stricter than the base guard, which lets a start pass over its own APPLYING head. Here an
// existing head must be APPLIED and stopped, whoever asks.
Error ModLifecycleGuards::checkModMaintenance(const Context& ctx, std::string_view instance_id) const {
  QB_CHECK(checkModLifecycle(ctx, instance_id));
  if (!Mods || !validModID(instance_id)) return {};
  Result<modmanager::journal::NativeHead> head = Mods->NativeHead(ctx, std::string(instance_id));
  if (!head) return noRow(head.error()) ? Error{} : head.error();
  if (head->State.String() == "APPLIED" && head->Stopped) return {};
  return ErrModRecoveryRequired;
}

// Ownership is tested before the gate, so an instance with both a settled protection and a held
// gate reports the ownership mismatch. A committed set counts even when it is empty.
Error ModLifecycleGuards::requireLegacyModWriter(const Context& ctx, std::string_view instance_id) const {
  if (!Mods || !validModID(instance_id)) return {};
  const std::string id(instance_id);
  Result<ModSet> actual = Mods->Actual(ctx, id);
  if (actual) return ErrModManagerOwnershipMismatch;
  if (!noRow(actual.error())) return actual.error();
  if (QB_TRY(Mods->LocalProtectionRequired(ctx, id))) return ErrModManagerOwnershipMismatch;
  const std::string owner = QB_TRY(Mods->GateOwner(ctx, id));
  return owner.empty() ? Error{} : ErrModRecoveryRequired;
}

Error checkLegacyModGameReplacement(const Context& ctx, ::qb::gamehost::Journal& journal,
                                    std::string_view instance_id) {
  const std::int64_t mods = QB_TRY(journal.With(ctx, [&](RuntimeStatement& db) {
    // Counts rows whatever their other columns say, so a single row is enough to refuse.
    return db.QueryOne<std::int64_t>("SELECT count(*) FROM instance_mod_states WHERE instance_id = ?", instance_id);
  }));
  return mods > 0 ? ErrModCandidateUnverified : Error{};
}

Error ModLifecycleGuards::checkLegacyModGameReplacement(const Context& ctx, std::string_view instance_id) const {
  if (Common == nullptr) return capabilityUnavailable();
  // The qualifier is needed: inside the member, the bare name finds the member itself and hides
  // the free function.
  return execution::checkLegacyModGameReplacement(ctx, *Common, instance_id);
}

Error ModLifecycleGuards::checkModGameReplacement(const Context& ctx, std::string_view instance_id) const {
  QB_CHECK(checkModMaintenance(ctx, instance_id));
  // Runs before the early return below, so mods of the older channel also block where mod
  // management is absent or the instance ID is not one the mod manager can name.
  QB_CHECK(checkLegacyModGameReplacement(ctx, instance_id));
  if (!Mods || !validModID(instance_id)) return {};
  const std::string id(instance_id);
  if (QB_TRY(Mods->LocalProtectionRequired(ctx, id))) return ErrModCandidateUnverified;
  Result<ModSet> actual = Mods->Actual(ctx, id);
  if (!actual) return noRow(actual.error()) ? Error{} : actual.error();
  // Either list alone blocks: a set with no items but one file is refused, and only a set with
  // both empty passes.
  return actual->Items.empty() && actual->Files.empty() ? Error{} : ErrModCandidateUnverified;
}

Error ModLifecycleGuards::checkModRelocation(const Context& ctx, std::string_view host_id) const {
  if (!Mods) return {};
  // The empty instance asks for the whole host, so unfinished work on an instance outside the
  // desired snapshot stops the move as well.
  QB_CHECK(checkModLifecycle(ctx, ""));
  if (Common == nullptr) return capabilityUnavailable();
  CurrentSnapshotPair snapshots = QB_TRY(guardSnapshots(*Common, ctx, host_id));
  // Walks the desired half of the snapshot pair and stops at the first protected instance.
  for (const DesiredInstance& instance : snapshots.first.Instances) {
    if (!validModID(instance.InstanceID)) continue;
    if (QB_TRY(Mods->HasRelocationProtection(ctx, instance.InstanceID))) return ErrModRootProtected;
  }
  return {};
}

Error ModLifecycleGuards::purgeDeletedInstanceModState(const Context& ctx, std::string_view instance_id) const {
  if (!Mods || !validModID(instance_id)) return {};
  return Mods->PurgeDeletedInstance(ctx, std::string(instance_id));
}

// The guards share the mod journal but hold the game host journal as a bare pointer, so they must
// not be kept longer than that journal.
ModLifecycleGuards Host::modLifecycleGuards() const {
  // Without the native mod lifecycle (start-up reconciliation and the
  // after-stop settlement) a native preparation is refused rather than left
  // unsettled.
  return ModLifecycleGuards{.Mods = mods_.Read().second.lifecycle, .NativeLifecycle = modNativeLifecycle() != nullptr,
                            .Common = journal_};
}

// The first match wins, which decides the code when a cause joins several errors. Recovery is
// matched in two ways, because a pending protection carries the mod manager's own code and not the
// guards' error. Whatever matches nothing, such as a failed read, gets the last line, the only
// retryable one.
ModLifecycleDenial modLifecycleDenial(const Error& cause) {
  if (Is(cause, ErrModManagerOwnershipMismatch)) return {3, "MOD_MANAGER_OWNERSHIP_MISMATCH", false};
  if (Is(cause, ErrModRecoveryRequired) || mdomain::HasCode(cause, mdomain::CodeRecoveryRequired)) {
    return {3, "MOD_RECOVERY_REQUIRED", false};
  }
  if (Is(cause, ErrModCandidateUnverified)) return {8, "MOD_GAME_UPDATE_COMPATIBILITY_UNKNOWN", false};
  if (Is(cause, ErrModRootProtected)) return {3, "MOD_STORAGE_ROOT_PROTECTED", false};
  return {5, "MOD_LIFECYCLE_STATE_UNAVAILABLE", true};
}

CommandResult modLifecycleDenied(const Clock& clock, const Command& command, const Error& cause) {
  const ModLifecycleDenial denial = modLifecycleDenial(cause);
  return stableResult(clock, command, 3, denial.Category, denial.Code, denial.Retryable);
}

}  // namespace qb::gamehost::execution
