// Ownership baseline and reconciliation: the journal's committed state is
// proved to be the one the plan was made against, and every file the plan,
// the batch or the current ownership names gets one decision: written,
// removed, kept or left behind and reported. Apart from files marked
// mutable, nothing the system did not write itself, or that changed since
// it wrote it, is overwritten or removed.
#include <algorithm>
#include <set>

#include "base/sqlite/sqlite.h"
#include "modmanager/executor/commit/batch.h"
#include "modmanager/managedpaths/paths.h"

namespace qb::modmanager::commit {

namespace {

// Returned when the journal and the plan disagree about the installed state; conflict() when the
// files or the batch rule out a decision.
Error stale() { return domain::CodePlanStale.AsError(); }
Error conflict() { return domain::CodeFileConflict.AsError(); }

// The journal keeps root and path as separate fields; this joins them into the key used by all the
// maps here. addOwned() does the reverse.
ManagedPath pathOf(const journal::OwnedFile& f) { return ManagedPath{ports::RootName(f.Root), f.RelativePath}; }

// An empty digest means there is no file. This turns it into nullopt so it can be compared with a
// prepared file's optional expectation.
std::optional<Digest> digestPointer(const Digest& d) {
  if (d.empty()) return std::nullopt;
  return d;
}

}  // namespace

// Compares three views of the installed packages: the journal's set, the solver's Before and the
// displayed Before. The journal's set is returned, and any difference makes the plan stale.
Result<journal::ActualSet> Executor::readBaseline(const Context& ctx, const ID& instance, std::uint64_t generation,
                                                  const planner::PlanDocument& plan) const {
  const std::vector<planner::PlanPackage> none;
  const std::vector<planner::PlanPackage>& shown = plan.Before ? *plan.Before : none;
  Result<journal::ActualSet> set = Journal.Actual(ctx, instance);
  if (!set) {
    if (!Is(set.error(), journal::ErrNotFound)) return Fail(set.error());
    // No journal entry is fine only for an instance at generation 0 whose plan shows no packages.
    // Other journal errors are passed on unchanged.
    if (generation == 0 && shown.empty()) {
      // A time carried by the plan wins over the clock, so such a plan yields the same baseline
      // time on each call.
      return emptyBaseline(instance, plan.NativeCreatedEmptyAt ? *plan.NativeCreatedEmptyAt : journal::truncateMicros(Now()));
    }
    return Fail(stale());
  }
  Result<std::uint64_t> gen = set->Generation.Uint64();
  // The equal count catches packages only the plan has, the loop below those only the journal has.
  // Journal {A, B} against {A, B, C} fails here; against {A, C} it fails when B is looked up.
  if (!gen || *gen != generation || set->Items.size() != shown.size()) return Fail(stale());
  std::map<std::string, const planner::Installed*> solver;
  if (plan.Solver.Before) {
    for (const planner::Installed& p : *plan.Solver.Before) solver[p.Identity.PackageRef.String()] = &p;
  }
  std::map<std::string, const planner::PlanPackage*> display;
  for (const planner::PlanPackage& p : shown) display[p.Identity.PackageRef.String()] = &p;
  for (const journal::SetMember& m : set->Items) {
    const std::string ref = m.Package.Identity.PackageRef.String();
    auto s = solver.find(ref);
    auto d = display.find(ref);
    if (s == solver.end() || d == display.end()) return Fail(stale());
    if (m.Package.Identity != s->second->Identity || m.Package.Identity != d->second->Identity) return Fail(stale());
    if (m.Package.Enabled != s->second->Enabled || m.Package.Enabled != d->second->Enabled) return Fail(stale());
    if (m.Order != d->second->Order) return Fail(stale());
    // Version and digest go together: an installed version needs both to match, and a package
    // without one may have neither in the solver's list.
    if (m.Package.InstalledVersion) {
      if (!s->second->VersionID || !s->second->ContentSHA256 || *s->second->VersionID != m.Package.InstalledVersion->VersionID ||
          *s->second->ContentSHA256 != m.Package.InstalledVersion->ContentSHA256) {
        return Fail(stale());
      }
    } else if (s->second->VersionID || s->second->ContentSHA256) {
      return Fail(stale());
    }
  }
  return set;
}

namespace {

// The state one reconciliation builds up, beside the transaction.
struct reconciler {
  // Held by reference: the transaction is changed in place, and both must outlive this object.
  transaction& tx;
  const frozenSet& plan;
  // Packages that a removed package depended on and that something still depends on. Filled before
  // the first decision, as owned() reads it.
  std::set<std::string> shared;

  // A native plan keeps the game's mutable files out of the owned set: the
  // installed state it was signed for names only the package sources.
  bool native() const { return plan.native.has_value(); }

  // Disabled packages count as kept too; only absence from the next set means dropped.
  bool kept(const ID& ref) const { return plan.after.contains(ref.String()); }

  // True if the intent is RECONCILE_OWNED and every owner brings content rules, so its files are
  // supplied anew. A target without a previous intent gives false, whatever its owners.
  bool replacesOwned(const ManagedPath& target, const std::vector<ID>& owners) const {
    auto intent = plan.previous.find(target);
    if (intent == plan.previous.end() || intent->second.Kind != "RECONCILE_OWNED") return false;
    for (const ID& owner : owners) {
      auto rules = plan.rules.find(owner.String());
      if (rules == plan.rules.end() || rules->second.empty()) return false;
    }
    return true;
  }

  void addOwned(const ManagedPath& target, std::vector<ID> owners, const Digest& digest, bool mutable_) {
    tx.after.Files.push_back(
        journal::OwnedFile{target.Root.String(), target.Relative, std::move(owners), digest, mutable_});
  }

  void reportRetained(const ManagedPath& target, const char* reason) {
    tx.retained.push_back(journal::RetainedFile{target.Relative, reason});
  }

  // Decides a target the batch writes. All checks come before the transaction is touched, so a
  // refusal adds no step and no owned file.
  Error output(const Context& ctx, const ManagedPath& t, const journal::OwnedFile* old, const preparedFile& p,
               const inspection& live, bool replaceOwned) {
    // The file must be in the very state it was prepared against; nullopt on both sides means it
    // is absent.
    if (p.strictBefore && digestPointer(live.digest) != p.expected) return conflict();
    if (p.mutable_) {
      if (old != nullptr && !old->Mutable) return conflict();
    } else if (old == nullptr) {
      // With no owner on record the place must be empty. Even a file with identical bytes is
      // refused.
      if (!live.digest.empty()) return conflict();
    } else {
      // The file must be as recorded, with the same owners in the same order. New bytes then need
      // a reason: with D1 recorded and on disk, writing D2 takes replaceOwned or strictBefore,
      // while writing D1 passes and adds no step.
      if (old->Mutable || live.digest != old->SHA256 || p.owners != old->Owners) return conflict();
      if (live.digest != p.digest && !replaceOwned && !p.strictBefore) return conflict();
    }
    QB_CHECK(verifyPrepared(ctx, p));
    tx.expected[t] = p.digest;
    if (!p.owners.empty()) {
      if (!(native() && p.mutable_)) addOwned(t, p.owners, p.digest, p.mutable_);
    } else {
      reportRetained(t, "MUTABLE_CONFIG");
    }
    // Bytes already in place need no step, though the target is still recorded above.
    if (live.digest != p.digest) tx.addStep(t, live.digest, p.digest, live.size, p);
    return {};
  }

  // Decides an owned file the batch does not write. The order matters: an uninstall tolerates
  // missing or changed files, and the checks after it refuse them.
  Error owned(const ManagedPath& t, const journal::OwnedFile& old, const inspection& live) {
    std::vector<ID> keptOwners;
    for (const ID& o : old.Owners) {
      if (kept(o)) keptOwners.push_back(o);
    }
    const bool uninstall = plan.document.Command.Action == "UNINSTALL";
    const bool dropped = keptOwners.size() != old.Owners.size();
    // Stands before the uninstall branch, so a native plan does not get its leniency for changed
    // files.
    if (native() && !old.Mutable && live.digest != old.SHA256) return conflict();
    if (uninstall && dropped) {
      // The file is already gone and nobody needs it: absence is the expected result, without a
      // step.
      if (keptOwners.empty() && live.digest.empty()) {
        tx.expected[t] = Digest();
        return {};
      }
      if (!live.digest.empty() && !old.Mutable && live.digest != old.SHA256) {
        // The user changed it: it stays, and is reported.
        if (!keptOwners.empty()) addOwned(t, keptOwners, old.SHA256, false);
        // The changed bytes are what must remain. For remaining owners the line above records the
        // old digest, so the file still counts as changed later.
        tx.expected[t] = live.digest;
        reportRetained(t, "USER_MODIFIED");
        return {};
      }
    }
    if (live.digest.empty()) return conflict();
    if (live.digest != old.SHA256 && !old.Mutable) return conflict();
    // Mutable files are not removed. Their current content is taken over for the remaining owners,
    // or reported if none is left.
    if (old.Mutable) {
      tx.expected[t] = live.digest;
      if (!keptOwners.empty()) {
        if (!native()) addOwned(t, keptOwners, live.digest, true);
      } else {
        reportRetained(t, "MUTABLE_CONFIG");
      }
      return {};
    }
    // at() finds an entry because step 1 of reconcile() has checked an intent for each owned file.
    const std::string& kind = plan.previous.at(t).Kind;
    // Two ways to a removal: no owner is left, or all are kept and their renewed content no longer
    // includes this file. With one of two owners kept, REMOVE_OWNED does not apply and the code
    // ends in conflict().
    if ((kind == "REMOVE_OWNED" && keptOwners.empty()) ||
        (replacesOwned(t, old.Owners) && keptOwners.size() == old.Owners.size())) {
      // An empty digest as the result means deletion, so there is no prepared file to go with it.
      tx.addStep(t, live.digest, Digest(), live.size, preparedFile{});
      tx.expected[t] = Digest();
      return {};
    }
    if (kind == "PRESERVE" && !keptOwners.empty()) {
      tx.expected[t] = live.digest;
      addOwned(t, keptOwners, live.digest, false);
      if (uninstall) {
        bool sharedOwner = std::any_of(keptOwners.begin(), keptOwners.end(),
                                       [&](const ID& o) { return shared.contains(o.String()); });
        if (dropped || sharedOwner) reportRetained(t, "SHARED_DEPENDENCY");
      }
      return {};
    }
    // Combinations not handled above are refused, for instance PRESERVE when no owner is kept.
    return conflict();
  }
};

}  // namespace

// Fills after, expected, original, retained and the steps from before, the plan and the batch. It
// returns at the first contradiction, when these may be half filled, so they count only if no
// error comes back.
Error transaction::reconcile(const Context& ctx, const frozenSet& plan, const Batch& batch) {
  // 1. One previous intent per owned file, naming it exactly.
  if (plan.previous.size() != before.Files.size()) return stale();
  // Points into before.Files, which must not change while the decisions are made.
  std::map<ManagedPath, const journal::OwnedFile*> owned;
  std::set<ManagedPath> targets;
  for (const journal::OwnedFile& f : before.Files) {
    const ManagedPath t = pathOf(f);
    auto intent = plan.previous.find(t);
    if (intent == plan.previous.end() || intent->second.ExpectedSHA256 != f.SHA256 ||
        intent->second.PackageRefs != f.Owners) {
      return stale();
    }
    owned[t] = &f;
    targets.insert(t);
  }
  // 2. and 3. Outputs, configurations and the inventory.
  std::map<ManagedPath, const preparedFile*> outputs;
  for (const preparedFile& p : batch.files()) {
    // One writer per target. A mutable output may share its target with a configuration, whose
    // digest is checked in the loop below; loader configurations share with no output.
    if (outputs.contains(p.target) || (!p.mutable_ && batch.configsView().contains(p.target)) ||
        batch.loaderConfigView().contains(p.target)) {
      return conflict();
    }
    outputs[p.target] = &p;
    targets.insert(p.target);
  }
  for (const auto& [t, digest] : batch.configsView()) targets.insert(t);
  for (const auto& [t, state] : batch.loaderConfigView()) {
    if (batch.configsView().contains(t)) return conflict();
    targets.insert(t);
  }
  // Adds what was found on disk, so files that nobody names get reported too.
  if (batch.inventory()) {
    for (const ManagedPath& t : *batch.inventory()) targets.insert(t);
  }
  // 4. The targets must be able to exist side by side; std::set already
  // orders them by root, then relative path, as plain bytes.
  std::vector<ManagedPath> list(targets.begin(), targets.end());
  QB_CHECK(managedpaths::ValidatePathTree(list, {}));

  // 5. The next set.
  after = before;
  // A baseline at generation 0 becomes 1. Files are emptied next and come back one by one through
  // addOwned().
  after.Generation = QB_TRY(domain::NewDecimal(generation + 1));
  after.Files.clear();
  after.Items.clear();
  if (plan.document.After) {
    for (const planner::PlanPackage& shown : *plan.document.After) {
      auto r = plan.after.find(shown.Identity.PackageRef.String());
      if (r == plan.after.end()) return domain::CodeDependencyConflict.AsError();
      journal::SetMember m;
      m.Package.Identity = r->second.Identity;
      m.Package.Enabled = r->second.Enabled;
      if (r->second.VersionID) {
        m.Package.InstalledVersion =
            domain::InstalledVersion{*r->second.VersionID, r->second.ContentSHA256.value_or(Digest())};
      }
      // Every package gets the new generation, changed or not.
      m.Package.Generation = after.Generation;
      m.Package.Consistency = "CONSISTENT";
      m.Package.LoadState = "NOT_CHECKED";
      m.Order = shown.Order;
      after.Items.push_back(std::move(m));
    }
  }
  after.Loader = batch.loaderView();
  after.Dependencies = QB_TRY(committedDependencies(before, plan));

  // 6. Dependencies still shared after an uninstall.
  reconciler r{*this, plan, {}};
  std::set<std::string> newTo;
  for (const journal::DependencyRef& d : after.Dependencies) newTo.insert(d.To.String());
  // Example: A and B both depend on C and A is uninstalled. A is missing from the next set, B
  // still points to C, so C is shared.
  for (const journal::DependencyRef& d : before.Dependencies) {
    if (!plan.after.contains(d.From.String()) && newTo.contains(d.To.String())) r.shared.insert(d.To.String());
  }

  // 7. and 8. One decision per target, in order.
  retained.clear();
  // expected is the digest a target shall end up with, original the one found now.
  expected.clear();
  original.clear();
  std::unique_ptr<ports::InstanceFiles> run = files->Run();
  for (const ManagedPath& t : list) {
    inspection live = QB_TRY(inspect(ctx, *run, t));
    original[t] = live.digest;
    auto config = batch.configsView().find(t);
    // Checked ahead of all branches, so it also guards a mutable output written over a
    // configuration that has changed since the batch recorded it.
    if (config != batch.configsView().end() && live.digest != config->second) return conflict();
    auto out = outputs.find(t);
    auto own = owned.find(t);
    const journal::OwnedFile* old = own == owned.end() ? nullptr : own->second;
    // The order of the branches is the precedence. Loader configurations are owned files as well
    // and would otherwise be judged by their previous intent in owned().
    if (auto kept = batch.loaderConfigView().find(t); kept != batch.loaderConfigView().end()) {
      // A loader configuration the plan leaves alone: it must be exactly
      // the file its one owner already has.
      const loaderConfigState& state = kept->second;
      if (old == nullptr || live.digest != state.digest || live.digest != old->SHA256 || old->Mutable ||
          old->Owners != std::vector<ID>{state.owner}) {
        return conflict();
      }
      if (!plan.after.contains(state.owner.String())) return domain::CodeDependencyConflict.AsError();
      expected[t] = live.digest;
      r.addOwned(t, old->Owners, live.digest, false);
    } else if (out != outputs.end()) {
      QB_CHECK(r.output(ctx, t, old, *out->second, live, r.replacesOwned(t, old ? old->Owners : std::vector<ID>{})));
    } else if (old != nullptr) {
      QB_CHECK(r.owned(t, *old, live));
    } else if (config != batch.configsView().end()) {
      // A configuration that is neither written nor owned stays as it is. It may be missing only
      // during an uninstall.
      if (live.digest.empty() && plan.document.Command.Action != "UNINSTALL") return conflict();
      expected[t] = live.digest;
    } else {
      // Left untouched, without owner or step. A file that has vanished since the inventory is not
      // reported.
      if (!live.digest.empty()) r.reportRetained(t, "UNKNOWN_FILE");
      expected[t] = live.digest;
    }
  }
  return {};
}

}  // namespace qb::modmanager::commit
