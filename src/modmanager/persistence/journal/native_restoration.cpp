// Native restoration: the two journaled stages of putting one snapshotted
// target back after a failed run, kept on the target's permission step. The
// fact found is recorded before the target is touched and the fact left
// after it is restored, so a restore interrupted by a crash is recognised
// and finished, and a finished one is never recorded twice with other facts.
#include "modmanager/persistence/journal/internal.h"

namespace qb::modmanager::journal {

using managedpaths::NativeFact;
using managedpaths::NativeRestoreStep;

namespace {

Error advanceNativeRestore(sqlite::Database& db, const Context& ctx, const modwire::NativeApplicationBinding& binding,
                           std::int64_t ordinal, bool complete, const NativeFact& fact) {
  if (binding.Validate() || ordinal < 1 || ordinal > kMaxOrdinal) return domain::ErrInvalidValue;
  const Error conflict = ErrConflict.AsError();
  return db.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    const NativeApplication app = QB_TRY(readNativeApplication(tx.Conn(), binding));
    const std::string& state = app.Status.State.String();
    if (!app.PermissionSHA256 || !app.JournalSHA256 || app.Stopped ||
        (state != "APPLYING" && state != "RECOVERY_REQUIRED")) {
      return conflict;
    }
    const managedpaths::NativePermissionPlan plan = QB_TRY(readNativePermissionPlan(tx.Conn(), app));
    if (plan.Snapshots.size() < static_cast<std::size_t>(ordinal)) return conflict;
    StoredPermissionStep stored = QB_TRY(readNativePermissionStep(tx.Conn(), binding.ApplicationID, ordinal));
    std::optional<NativeRestoreStep>& record = stored.Step.Recovery;
    if (!complete) {
      if (record) return !record->After && record->Before == fact ? Error() : conflict;
      record = NativeRestoreStep{fact, std::nullopt};
    } else {
      if (!record || !fact.Restores(plan.Snapshots[ordinal - 1].Before)) return conflict;
      if (record->After) return *record->After == fact ? Error() : conflict;
      record->After = fact;
    }
    return rewriteNativePermissionStep(tx, binding.ApplicationID, ordinal, stored.Step, stored.Digest);
  });
}

}  // namespace

Error BeginNativeRestore(Journal& journal, const Context& ctx, const modwire::NativeApplicationBinding& binding,
                         std::int64_t ordinal, const NativeFact& fact) {
  return advanceNativeRestore(journal.DB(), ctx, binding, ordinal, false, fact);
}

Error CompleteNativeRestore(Journal& journal, const Context& ctx, const modwire::NativeApplicationBinding& binding,
                            std::int64_t ordinal, const NativeFact& fact) {
  return advanceNativeRestore(journal.DB(), ctx, binding, ordinal, true, fact);
}

}  // namespace qb::modmanager::journal
