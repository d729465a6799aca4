// The inventories native events report: put into their one order, proved
// against the digest and totals the event carries, tested to cover exactly
// what the journal expects (the last applied inventory, the frozen file
// steps, the mutable scopes of the permission plan, the package results),
// and stored under the event's sequence.
#include <limits>
#include <map>
#include <string>

#include "modmanager/managedpaths/paths.h"
#include "modmanager/nativeformat/nativeformat.h"
#include "modmanager/persistence/journal/internal.h"

namespace qb::modmanager::journal {

namespace {

Error conflict() { return ErrConflict.AsError(); }

bool scopedData(const NativeOutput& o) { return o.Classification == "MUTABLE_DATA" && !o.MutableScopeRoot.empty(); }
bool present(const NativeOutput& o) { return o.ObservedSHA256.has_value(); }

struct PackageUse {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool present = false;
};

// What the inventory is expected to hold, by relative path: the files of the
// last applied application's newest applied or stop inventory, replaced by
// the outputs of this application's frozen steps.
struct Expectation {
  std::map<std::string, NativeOutput> outputs;
  std::map<std::string, NativeStepSpec> steps;
};

Result<Expectation> expected(sqlite::Connection& c, const NativeApplication& app) {
  Expectation e;
  if (const auto& last = app.Baseline.LastAppliedApplicationID) {
    const NativeInventory inv = QB_TRY(nativeRead<NativeInventory>(
        c,
        "SELECT i.body, i.digest FROM native_inventory i JOIN native_event_outbox o"
        " ON o.application_id = i.application_id AND o.event_seq = i.event_seq"
        " WHERE i.application_id = ? AND o.kind IN ('APPLY_VERIFIED', 'STOP_OBSERVED')"
        " ORDER BY i.event_seq DESC LIMIT 1",
        last->String()));
    if (!inv.Files) return Fail(conflict());
    for (const NativeOutput& o : *inv.Files) e.outputs[o.Target.Relative.String()] = o;
  }
  sqlite::Statement st = QB_TRY(c.Query(
      "SELECT body, digest FROM native_steps WHERE application_id = ? ORDER BY ordinal",
      app.Begin.Binding.ApplicationID.String()));
  while (QB_TRY(st.Step())) {
    auto [body, sum] = QB_TRY((st.Read<encoding::Bytes, std::string>()));
    Result<NativeStepSpec> step = nativeDecode<NativeStepSpec>(std::string(body.begin(), body.end()), sum);
    if (!step) return Fail(conflict());
    const std::string path = step->Output.Target.Relative.String();
    e.outputs[path] = step->Output;
    e.steps[path] = std::move(*step);
  }
  return e;
}

Error checkNativeInventoryCoverage(sqlite::Connection& c, const NativeApplication& app, std::string_view kind,
                                   const std::vector<NativeOutput>& files,
                                   const std::vector<hostcontrol::NativePackageResult>& packages) {
  Expectation want = QB_TRY(expected(c, app));
  std::map<std::string, managedpaths::NativeMutableScope> scopes;
  if (app.PermissionSHA256) {
    const managedpaths::NativePermissionPlan plan = QB_TRY(readNativePermissionPlan(c, app));
    for (const managedpaths::NativeMutableScope& s : plan.MutableScopes) scopes[s.Root.Relative.String()] = s;
  }
  std::map<domain::ID, PackageUse> use;
  for (const NativeOutput& f : files) {
    const std::string path = f.Target.Relative.String();
    const auto step = want.steps.find(path);
    const auto expect = want.outputs.find(path);
    if (scopedData(f)) {
      const auto scope = scopes.find(f.MutableScopeRoot.String());
      if (scope == scopes.end() || scope->second.CleanupOnApply || f.Owners.size() != 1 ||
          f.Owners.front() != scope->second.PackageRef) {
        return conflict();
      }
      if (step != want.steps.end() && !scopedData(step->second.Output)) return conflict();
      if (expect != want.outputs.end()) {
        if (!scopedData(expect->second)) return conflict();
        want.outputs.erase(expect);
      }
      const managedpaths::NativeMutableScope& s = scope->second;
      const auto [depth, inside] = managedpaths::MutableScopeRelativeDepth(s.Root.Relative.String(), path, false);
      if (!inside || depth > s.MaxDepth || !nativeformat::MatchesMutableExtension(path, s.AllowedExtensions)) {
        return conflict();
      }
      if (!present(f)) continue;
      PackageUse& u = use[s.PackageRef];
      if (u.files >= s.MaxFiles || u.bytes > s.MaxBytes || f.SizeBytes > s.MaxBytes - u.bytes) return conflict();
      u.files += 1;
      u.bytes += f.SizeBytes;
      u.present = true;
      continue;
    }
    if (expect == want.outputs.end()) return conflict();
    const NativeOutput& e = expect->second;
    const bool codeForScoped = scopedData(e) && f.Classification == "CODE" && f.Owners == e.Owners;
    if ((e.Classification != f.Classification && !codeForScoped) || f.Owners != e.Owners) return conflict();
    if (f.Classification == "CODE") {
      const std::optional<domain::Digest>& after =
          step != want.steps.end() ? step->second.AfterSHA256 : e.ObservedSHA256;
      if (!sameNativeDigest(f.ObservedSHA256, after)) return conflict();
    }
    if (present(f)) {
      for (const domain::ID& owner : f.Owners) use[owner].present = true;
    }
    want.outputs.erase(expect);
  }
  for (const auto& [path, left] : want.outputs) {
    if (!scopedData(left)) return conflict();
  }
  if (kind == domain::NativeApplyVerified) {
    for (const hostcontrol::NativePackageResult& p : packages) {
      if (p.DeploymentResult != "VERIFIED" && p.DeploymentResult != "PRESERVED_DISABLED") continue;
      const auto u = use.find(p.PackageRef);
      if (u == use.end() || !u->second.present) return conflict();
    }
  }
  return {};
}

}  // namespace

Error saveNativeInventory(sqlite::Tx& tx, const NativeApplication& app,
                          const hostcontrol::NativeApplicationEvent& event,
                          const std::optional<NativeInventory>& inventory) {
  const std::string_view kind = event.Kind;
  const bool needs = kind == domain::NativeApplyVerified || kind == domain::NativeRestoreCompleted;
  const bool takes = needs || (kind == domain::NativeStopObserved && inventory);
  if (!takes) return inventory ? domain::ErrInvalidValue : Error();
  if (!inventory || !event.InventorySHA256) return domain::ErrInvalidValue;
  const std::set<domain::ID> owners = QB_TRY(nativeApplicationOwners(tx.Conn(), app));
  const NormalizedInventory normal = QB_TRY(normalizeNativeInventory(inventory->Files, owners));
  const bool verified = kind == domain::NativeApplyVerified || kind == domain::NativeStopObserved;
  if (verified) QB_CHECK(checkNativeInventoryCoverage(tx.Conn(), app, kind, normal.Files, event.Packages));
  std::uint64_t count = 0, bytes = 0;
  for (const NativeOutput& f : normal.Files) {
    if (!present(f)) continue;
    if (f.SizeBytes > kMaxCounter - bytes) return domain::ErrInvalidValue;
    if (verified && f.Classification == "CODE" && !sameNativeDigest(f.ObservedSHA256, f.ExpectedSHA256)) return conflict();
    count += 1;
    bytes += f.SizeBytes;
  }
  if (normal.SHA256 != *event.InventorySHA256 || event.FileCount.String() != std::to_string(count) ||
      event.ByteCount.String() != std::to_string(bytes)) {
    return conflict();
  }
  const NativeEncoded e = QB_TRY(nativeEncode(NativeInventory{normal.Files}));
  const auto seq = static_cast<std::int64_t>(QB_TRY(event.EventSeq.Uint64()));
  return tx.Exec("INSERT INTO native_inventory (application_id, event_seq, body, digest) VALUES (?, ?, ?, ?)",
                 app.Begin.Binding.ApplicationID.String(), seq, encoding::AsBytes(e.body), e.sum);
}

}  // namespace qb::modmanager::journal
