// Native permission plans and steps: the plan of one native application
// (accounts, registered directories, output roots, mutable scopes and a
// snapshot of every target) frozen once, and one step per snapshot that
// records how far the grant of the game's write access, and its revocation
// after the stop, have come.
#include <algorithm>
#include <set>
#include <string>

#include "modmanager/managedpaths/paths.h"
#include "modmanager/persistence/journal/internal.h"

namespace qb::modmanager::journal {

using managedpaths::NativeFact;
using managedpaths::NativePermissionPlan;
using managedpaths::NativePermissionStep;
using managedpaths::NativeSnapshot;

namespace {

constexpr std::size_t kMaxSID = 184;
constexpr std::size_t kMaxSDDL = 65536;
constexpr std::size_t kMaxSnapshots = 100000;

Error invalid() { return domain::ErrInvalidValue; }
Error conflict() { return ErrConflict.AsError(); }

bool underOutputRoot(const std::string& relative, const std::vector<ManagedPath>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const ManagedPath& r) {
    const std::string& root = r.Relative.String();
    return relative == root || relative.starts_with(root + "/");
  });
}

bool validSnapshotFact(const domain::ID& application, const NativeSnapshot& s) {
  const NativeFact& b = s.Before;
  if (!b.Exists) return b.Zero() && !s.Backup;
  if (b.FileID == 0 || !nativeText(b.Security.SDDL, kMaxSDDL) || b.Size < 0) return false;
  if (b.Directory) return b.Size == 0 && b.SHA256.empty() && !s.Backup;
  return !b.SHA256.Validate() && s.Backup && managedpaths::validNativeBackup(application, *s.Backup);
}

// The checks of a plan that need nothing stored.
Error validatePlan(const modwire::NativeApplicationBinding& binding, const NativePermissionPlan& plan) {
  if (binding.Validate() || !nativeText(plan.ServiceSID, kMaxSID) || !nativeText(plan.GameSID, kMaxSID) ||
      plan.ServiceSID == plan.GameSID || plan.Snapshots.size() > kMaxSnapshots) {
    return invalid();
  }
  const std::vector<ManagedPath> roots = QB_TRY(managedpaths::NativeOutputRoots(plan.OutputRoots));
  const std::vector<ManagedPath> directories = plan.Directories.value_or(std::vector<ManagedPath>{});
  const std::set<ManagedPath> listed(directories.begin(), directories.end());
  std::vector<ManagedPath> files;
  for (std::size_t i = 0; i < plan.Snapshots.size(); ++i) {
    const NativeSnapshot& s = plan.Snapshots[i];
    const std::string& relative = s.Target.Relative.String();
    if (s.ApplicationID != binding.ApplicationID || s.Target.Root != ports::RootInstall ||
        !underOutputRoot(relative, roots) ||
        (i > 0 && !(plan.Snapshots[i - 1].Target.Relative.String() < relative)) ||
        !validSnapshotFact(binding.ApplicationID, s)) {
      return invalid();
    }
    const bool directory = listed.contains(s.Target);
    if (!directory) files.push_back(s.Target);
    if (s.Before.Exists && s.Before.Directory != directory) return invalid();
  }
  if (directories.size() + files.size() != plan.Snapshots.size()) return invalid();
  if (managedpaths::ValidatePathTree(files, directories) ||
      managedpaths::ValidateNativeMutableScopes(plan.MutableScopes, roots, directories) ||
      plan.Snapshots.size() + plan.CollisionSnapshots.size() > kMaxSnapshots ||
      managedpaths::ValidateCollisionSnapshots(binding.ApplicationID, plan.CollisionSnapshots, plan.MutableScopes,
                                               plan.Snapshots)) {
    return invalid();
  }
  return {};
}

// Every step row of the application, in ordinal order and numbered 1..n
// for the plan's n snapshots; ErrConflict for a gap, a surplus row or a body
// that does not verify.
Result<std::vector<NativePermissionStep>> readSteps(sqlite::Connection& c, const domain::ID& application,
                                                    std::size_t snapshots) {
  sqlite::Statement st = QB_TRY(c.Query(
      "SELECT ordinal, body, digest FROM native_permission_steps WHERE application_id = ? ORDER BY ordinal",
      application.String()));
  std::vector<NativePermissionStep> steps;
  while (QB_TRY(st.Step())) {
    auto [ordinal, body, sum] = QB_TRY((st.Read<std::int64_t, encoding::Bytes, std::string>()));
    if (ordinal != static_cast<std::int64_t>(steps.size() + 1) || steps.size() >= snapshots) return Fail(conflict());
    Result<NativePermissionStep> step = nativeDecode<NativePermissionStep>(std::string(body.begin(), body.end()), sum);
    if (!step) return Fail(conflict());
    steps.push_back(std::move(*step));
  }
  if (steps.size() != snapshots) return Fail(conflict());
  return steps;
}

Result<bool> anyRecovery(sqlite::Connection& c, const domain::ID& application) {
  return c.QueryOne<bool>(
      "SELECT EXISTS (SELECT 1 FROM native_permission_steps WHERE application_id = ?"
      " AND json_type(body, '$.Recovery') = 'object')",
      application.String());
}

// One move of a permission step: the states it leaves, whether it takes a
// fact, whether the application must still be applying without a process,
// and the rows that block it (lower ordinals not yet granted, or higher ones
// not yet revoked).
struct PermissionMove {
  std::string_view to;
  std::vector<std::string_view> from;
  bool fact;
  bool unbound;
  const char* blocking;
};

const std::vector<PermissionMove> kPermissionMoves = {
    {managedpaths::kPermissionIntent,
     {managedpaths::kPermissionPlanned},
     true,
     true,
     "ordinal < ? AND json_extract(body, '$.State') <> 'GRANTED'"},
    {managedpaths::kPermissionGranted,
     {managedpaths::kPermissionIntent},
     false,
     true,
     "ordinal < ? AND json_extract(body, '$.State') <> 'GRANTED'"},
    {managedpaths::kPermissionRevokeIntent,
     {managedpaths::kPermissionPlanned, managedpaths::kPermissionIntent, managedpaths::kPermissionGranted},
     true,
     false,
     "ordinal > ? AND json_extract(body, '$.State') <> 'REVOKED'"},
    {managedpaths::kPermissionRevoked,
     {managedpaths::kPermissionRevokeIntent},
     false,
     false,
     "ordinal > ? AND json_extract(body, '$.State') <> 'REVOKED'"},
};

}  // namespace

Result<NativePermissionPlan> readNativePermissionPlan(sqlite::Connection& c, const NativeApplication& app) {
  auto row = c.QueryOne<encoding::Bytes, std::string>(
      "SELECT body, digest FROM native_permission_plans WHERE application_id = ?",
      app.Begin.Binding.ApplicationID.String());
  if (!row) return Fail(row.error());
  const auto& [body, sum] = *row;
  if (!app.PermissionSHA256 || app.PermissionSHA256->String() != sum) return Fail(conflict());
  Result<NativePermissionPlan> plan = nativeDecode<NativePermissionPlan>(std::string(body.begin(), body.end()), sum);
  if (!plan) return Fail(conflict());
  return plan;
}

Result<StoredPermissionStep> readNativePermissionStep(sqlite::Connection& c, const domain::ID& application,
                                                      std::int64_t ordinal) {
  auto row = c.QueryOne<encoding::Bytes, std::string>(
      "SELECT body, digest FROM native_permission_steps WHERE application_id = ? AND ordinal = ?",
      application.String(), ordinal);
  if (!row) return Fail(row.error());
  auto& [body, sum] = *row;
  Result<NativePermissionStep> step = nativeDecode<NativePermissionStep>(std::string(body.begin(), body.end()), sum);
  if (!step) return Fail(conflict());
  return StoredPermissionStep{std::move(*step), std::move(sum)};
}

Error rewriteNativePermissionStep(sqlite::Tx& tx, const domain::ID& application, std::int64_t ordinal,
                                  const NativePermissionStep& step, const std::string& read_digest) {
  const NativeEncoded e = QB_TRY(nativeEncode(step));
  return requireOne(tx.Conn(), tx.Exec("UPDATE native_permission_steps SET body = ?, digest = ?"
                                       " WHERE application_id = ? AND ordinal = ? AND digest = ?",
                                       encoding::AsBytes(e.body), e.sum, application.String(), ordinal,
                                       read_digest));
}

Error checkNativePermissions(sqlite::Tx& tx, std::string_view kind, const NativeApplication& app) {
  if (!app.PermissionSHA256) return {};
  std::string_view state;
  bool restored = false;
  if (kind == domain::NativeProcessBound) {
    state = managedpaths::kPermissionGranted;
  } else if (kind == domain::NativeStopObserved) {
    state = managedpaths::kPermissionRevoked;
  } else if (kind == domain::NativeAbortUnchanged) {
    state = managedpaths::kPermissionPlanned;
  } else if (kind == domain::NativeRestoreCompleted) {
    restored = true;
  } else {
    return {};
  }
  const NativePermissionPlan plan = QB_TRY(nativeRead<NativePermissionPlan>(
      tx.Conn(), "SELECT body, digest FROM native_permission_plans WHERE application_id = ?",
      app.Begin.Binding.ApplicationID.String()));
  sqlite::Statement st = QB_TRY(tx.Query("SELECT body, digest FROM native_permission_steps WHERE application_id = ?",
                                         app.Begin.Binding.ApplicationID.String()));
  std::size_t count = 0;
  while (QB_TRY(st.Step())) {
    auto [body, sum] = QB_TRY((st.Read<encoding::Bytes, std::string>()));
    Result<NativePermissionStep> step = nativeDecode<NativePermissionStep>(std::string(body.begin(), body.end()), sum);
    if (!step) return conflict();
    ++count;
    const bool fits = restored ? step->Recovery && step->Recovery->After : !step->Recovery && step->State == state;
    if (!fits) return conflict();
  }
  return count == plan.Snapshots.size() ? Error() : conflict();
}

Error FreezeNativePermissions(Journal& journal, const Context& ctx, const modwire::NativeApplicationBinding& binding,
                              const NativePermissionPlan& plan) {
  QB_CHECK(validatePlan(binding, plan));
  const NativeEncoded e = QB_TRY(nativeEncode(plan));
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    journal::NativeApplication app = QB_TRY(readNativeApplication(tx.Conn(), binding));
    if (app.PermissionSHA256) return app.PermissionSHA256->String() == e.sum ? Error() : conflict();
    if (app.JournalSHA256 || app.Status.State != "APPLYING" || app.Status.RunGeneration || app.Stopped) {
      return conflict();
    }
    const std::string id = binding.ApplicationID.String();
    QB_CHECK(tx.Exec("INSERT INTO native_permission_plans (application_id, body, digest) VALUES (?, ?, ?)", id,
                     encoding::AsBytes(e.body), e.sum));
    const NativeEncoded fresh = QB_TRY(nativeEncode(
        NativePermissionStep{std::string(managedpaths::kPermissionPlanned), std::nullopt, std::nullopt, std::nullopt}));
    for (std::size_t k = 1; k <= plan.Snapshots.size(); ++k) {
      QB_CHECK(tx.Exec("INSERT INTO native_permission_steps (application_id, ordinal, body, digest) VALUES (?, ?, ?, ?)",
                       id, static_cast<std::int64_t>(k), encoding::AsBytes(fresh.body), fresh.sum));
    }
    app.PermissionSHA256 = domain::Digest(e.sum);
    return writeNativeApplication(tx, app, false);
  });
}

Result<managedpaths::NativePermissionRecord> NativePermissions(Journal& journal, const Context& ctx,
                                                               const modwire::NativeApplicationBinding& binding) {
  if (binding.Validate()) return Fail(invalid());
  managedpaths::NativePermissionRecord record;
  QB_CHECK(journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    const journal::NativeApplication app = QB_TRY(readNativeApplication(tx.Conn(), binding));
    record.Plan = QB_TRY(readNativePermissionPlan(tx.Conn(), app));
    record.Steps = QB_TRY(readSteps(tx.Conn(), binding.ApplicationID, record.Plan.Snapshots.size()));
    return {};
  }));
  return record;
}

Error AdvanceNativePermission(Journal& journal, const Context& ctx, const modwire::NativeApplicationBinding& binding,
                              std::int64_t ordinal, std::string_view from, std::string_view to,
                              const std::optional<NativeFact>& fact) {
  const auto move = std::find_if(kPermissionMoves.begin(), kPermissionMoves.end(),
                                 [&](const PermissionMove& m) { return m.to == to; });
  if (binding.Validate() || ordinal < 1 || ordinal > kMaxOrdinal || move == kPermissionMoves.end()) return invalid();
  return journal.Transact(ctx, [&](sqlite::Tx& tx) -> Error {
    const journal::NativeApplication app = QB_TRY(readNativeApplication(tx.Conn(), binding));
    if (!app.PermissionSHA256 || !app.JournalSHA256 || app.Stopped) return conflict();
    StoredPermissionStep stored = QB_TRY(readNativePermissionStep(tx.Conn(), binding.ApplicationID, ordinal));
    NativePermissionStep& step = stored.Step;
    if (step.State != from) return conflict();
    if (QB_TRY(anyRecovery(tx.Conn(), binding.ApplicationID))) return conflict();
    if (std::find(move->from.begin(), move->from.end(), from) == move->from.end() || fact.has_value() != move->fact ||
        (move->unbound && (app.Status.State != "APPLYING" || app.Status.RunGeneration)) ||
        (to == managedpaths::kPermissionRevoked && !step.RevokeFact)) {
      return conflict();
    }
    const bool blocked = QB_TRY(tx.Conn().QueryOne<bool>(
        std::string("SELECT EXISTS (SELECT 1 FROM native_permission_steps WHERE application_id = ? AND ") +
            move->blocking + ")",
        binding.ApplicationID.String(), ordinal));
    if (blocked) return conflict();
    if (to == managedpaths::kPermissionIntent) step.GrantFact = fact;
    if (to == managedpaths::kPermissionRevokeIntent) step.RevokeFact = fact;
    step.State = std::string(to);
    return rewriteNativePermissionStep(tx, binding.ApplicationID, ordinal, step, stored.Digest);
  });
}

Error NativePermissionStore::FreezeNativePermissions(const Context& ctx,
                                                     const modwire::NativeApplicationBinding& binding,
                                                     const managedpaths::NativePermissionPlan& plan) {
  return journal::FreezeNativePermissions(journal_, ctx, binding, plan);
}

Result<managedpaths::NativePermissionRecord> NativePermissionStore::NativePermissions(
    const Context& ctx, const modwire::NativeApplicationBinding& binding) {
  return journal::NativePermissions(journal_, ctx, binding);
}

Error NativePermissionStore::AdvanceNativePermission(const Context& ctx,
                                                     const modwire::NativeApplicationBinding& binding,
                                                     std::int64_t ordinal, std::string_view from, std::string_view to,
                                                     const std::optional<managedpaths::NativeFact>& fact) {
  return journal::AdvanceNativePermission(journal_, ctx, binding, ordinal, from, to, fact);
}

Error NativePermissionStore::BeginNativeRestore(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                                std::int64_t ordinal, const managedpaths::NativeFact& fact) {
  return journal::BeginNativeRestore(journal_, ctx, binding, ordinal, fact);
}

Error NativePermissionStore::CompleteNativeRestore(const Context& ctx, const modwire::NativeApplicationBinding& binding,
                                                   std::int64_t ordinal, const managedpaths::NativeFact& fact) {
  return journal::CompleteNativeRestore(journal_, ctx, binding, ordinal, fact);
}

}  // namespace qb::modmanager::journal
