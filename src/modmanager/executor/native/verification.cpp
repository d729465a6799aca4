// Native output verification: nothing the platform reports is taken on
// trust. Every snapshot, observation and inventory the runtime returns is
// compared with what the mod journal froze before the run.
#include <map>
#include <set>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/native/internal.h"

namespace qb::modmanager::executor::native {

namespace {

Error fileConflict() { return domain::CodeFileConflict.AsError(); }
Error recoveryRequired() { return domain::CodeRecoveryRequired.AsError(); }

// The inventory's files, none for an absent list; the outputs stay where
// they are, so that an index may point at them.
const std::vector<journal::NativeOutput>& filesOf(const journal::NativeInventory& inventory) {
  static const std::vector<journal::NativeOutput> kNone;
  return inventory.Files ? *inventory.Files : kNone;
}

}  // namespace

// Both conditions count. MUTABLE_DATA without a scope root is not game-written, and
// checkStoppedInventory still holds it to its path, class and owners.
bool GameWritten(const journal::NativeOutput& output) {
  return output.Classification == "MUTABLE_DATA" && !output.MutableScopeRoot.empty();
}

// Keeps the template's descriptive fields and replaces what was observed. Comparing the result
// with the template itself therefore tests whether its hash, size and object agree with the fact.
// For a missing path or a directory they come out as no hash, size 0 and no object.
journal::NativeOutput OutputFromFact(const journal::NativeOutput& templ, const managedpaths::NativeFact& fact) {
  journal::NativeOutput out = templ;
  out.ObservedSHA256.reset();
  out.SizeBytes = 0;
  out.Object.reset();
  if (fact.Exists && !fact.Directory) {
    out.ObservedSHA256 = fact.SHA256;
    out.SizeBytes = static_cast<std::uint64_t>(fact.Size);
    out.Object = journal::NativeObject{std::to_string(fact.VolumeSerial), std::to_string(fact.FileID)};
  }
  return out;
}

// Requires a one-to-one match between the frozen steps and the permission snapshots of files.
Error checkSnapshot(const Snapshot& snapshot) {
  std::set<std::string> directories;
  for (const ports::ManagedPath& d : snapshot.Permissions.Directories.value_or(std::vector<ports::ManagedPath>{})) {
    directories.insert(d.Relative.String());
  }
  std::map<std::string, const managedpaths::NativeSnapshot*> files;
  for (const managedpaths::NativeSnapshot& s : snapshot.Permissions.Snapshots) {
    // Directories have no output step, so leaving them in would make the final emptiness check
    // fail.
    if (!directories.contains(s.Target.Relative.String())) files[s.Target.Relative.String()] = &s;
  }
  for (const journal::NativeStepSpec& step : snapshot.Steps) {
    const auto it = files.find(step.Output.Target.Relative.String());
    if (it == files.end()) return fileConflict();
    const managedpaths::NativeSnapshot& s = *it->second;
    if (!(OutputFromFact(step.Output, s.Before) == step.Output)) return fileConflict();
    // A file that existed needs what a restore depends on: a backup at the path the step names,
    // and the same access rules. A step that carries audit rules (SACL) is refused. A file that
    // did not exist has nothing to put back and skips this.
    if (s.Before.Exists) {
      if (!s.Backup || !step.Backup || s.Backup->Relative != *step.Backup || !step.Security ||
          step.Security->SDDL != s.Before.Security.SDDL ||
          step.Security->DACLProtected != s.Before.Security.DACLProtected || step.Security->SACLProtected ||
          step.Security->SACLIncluded) {
        return fileConflict();
      }
    }
    // Removing the match makes a second step for the same target fail, and leaves behind any
    // snapshot without a step for the check at the end.
    files.erase(it);
  }
  return files.empty() ? Error() : fileConflict();
}

// Compares the observation with the target set first and then its inventory with the deployed
// files. Both comparisons run in both directions, so extras fail as well as gaps.
Error checkObservation(const journal::NativeApplication& app, const Observation& observation) {
  // Called only for its error: an inventory that cannot be digested is refused before anything is
  // compared.
  QB_TRY(journal::NativeInventoryDigest(observation.Inventory));
  std::set<std::string> preservedRefs;
  for (const hostcontrol::NativePackageResult& p : observation.Packages) {
    if (p.DeploymentResult == "PRESERVED_DISABLED") preservedRefs.insert(p.PackageRef.String());
  }
  // Two matches are as wrong as none. It dereferences the installed version, so the loop below has
  // to reject members without one first.
  auto matchedOnce = [](const std::vector<palworld::Description>& among, const domain::CommittedPackage& member) {
    int n = 0;
    for (const palworld::Description& d : among) n += d.Matches(member.Identity, *member.InstalledVersion) ? 1 : 0;
    return n == 1;
  };
  std::size_t enabled = 0, preserved = 0;
  for (const journal::SetMember& m : app.Target) {
    if (!m.Package.InstalledVersion) return fileConflict();
    if (m.Package.Enabled) {
      ++enabled;
      if (!matchedOnce(observation.Active, m.Package)) return fileConflict();
    } else if (preservedRefs.contains(m.Package.Identity.PackageRef.String())) {
      ++preserved;
      if (!matchedOnce(observation.Preserved, m.Package)) return fileConflict();
    }
  }
  // Catches packages nobody asked for: three enabled members and four active descriptions fail
  // here, although each member found its match.
  if (enabled != observation.Active.size() || preserved != observation.Preserved.size()) return fileConflict();
  std::map<std::string, const journal::NativeOutput*> present;
  for (const journal::NativeOutput& o : filesOf(observation.Inventory)) {
    // An entry without a hash stands for a file that is not there, so it has no counterpart among
    // the outputs.
    if (o.ObservedSHA256) present[o.Target.Relative.String()] = &o;
  }
  for (const palworld::File& f : observation.Outputs.Files) {
    const auto it = present.find(f.Path.String());
    if (it == present.end() || it->second->SizeBytes != f.Size || *it->second->ObservedSHA256 != f.SHA256) {
      return fileConflict();
    }
    present.erase(it);
  }
  return present.empty() ? Error() : fileConflict();
}

// Proves a restore from two sides: the journal must show a recovery result for each permission
// snapshot, and the inventory must agree with those results file by file.
Error checkRestoredInventory(const Context& ctx, journal::NativeJournal& journal,
                             const modwire::NativeApplicationBinding& binding, const journal::NativeInventory& inventory) {
  QB_TRY(journal::NativeInventoryDigest(inventory));
  const managedpaths::NativePermissionRecord record = QB_TRY(journal.NativePermissions(ctx, binding));
  const managedpaths::NativePermissionPlan& plan = record.Plan;
  // Snapshots and steps are paired by index below, so unequal counts would pair the wrong ones or
  // run past the end.
  if (record.Steps.size() != plan.Snapshots.size()) return recoveryRequired();
  std::map<std::string, managedpaths::NativeFact> restored;
  for (std::size_t i = 0; i < plan.Snapshots.size(); ++i) {
    const managedpaths::NativeSnapshot& s = plan.Snapshots[i];
    const managedpaths::NativePermissionStep& step = record.Steps[i];
    // A missing or incomplete recovery result means the restore is unfinished, hence this code and
    // not a file conflict.
    if (!step.Recovery || !step.Recovery->After || !step.Recovery->After->Restores(s.Before)) {
      return recoveryRequired();
    }
    // Directories that existed before are left out, as the inventory is compared by file.
    if (!s.Before.Exists || !s.Before.Directory) restored[s.Target.Relative.String()] = *step.Recovery->After;
  }
  std::map<std::string, managedpaths::NativeFact> collisions;
  for (const managedpaths::NativeSnapshot& c : plan.CollisionSnapshots) {
    if (c.Before.Exists && !c.Before.Directory) collisions[c.Target.Relative.String()] = c.Before;
  }
  bool observed = false;
  for (const journal::NativeOutput& o : filesOf(inventory)) {
    const std::string path = o.Target.Relative.String();
    observed = observed || o.ObservedSHA256.has_value();
    // A collision file was there before the run and takes precedence over a restored fact for the
    // same path. Its hash and size must match, while its object need only be present, not the
    // same.
    if (const auto c = collisions.find(path); c != collisions.end()) {
      if (!o.ObservedSHA256 || *o.ObservedSHA256 != c->second.SHA256 ||
          o.SizeBytes != static_cast<std::uint64_t>(c->second.Size) || !o.Object) {
        return fileConflict();
      }
      collisions.erase(c);
    } else {
      const auto r = restored.find(path);
      if (r == restored.end() || !(OutputFromFact(o, r->second) == o)) return fileConflict();
    }
    // With the path gone from both maps, a duplicate entry for it finds nothing and fails.
    restored.erase(path);
  }
  if (!collisions.empty()) return fileConflict();
  for (const auto& [path, fact] : restored) {
    // A leftover path is fine only if it is absent: a newly installed file that was removed again
    // needs no inventory entry, but an existing file left out of the inventory is a conflict.
    if (fact.Exists) return fileConflict();
  }
  const journal::NativeApplication app = QB_TRY(journal.GetNativeApplication(ctx, binding));
  // Without a baseline inventory, even one observed file is a conflict.
  if (!app.Baseline.InventorySHA256 && observed) return fileConflict();
  return {};
}

// Walks back from the newest event to the latest verified apply. With EventSeq 5 and the apply at
// 3 it reads 5, 4 and 3. It gives up after 1000 events, and an application with no events fails at
// once.
Result<journal::NativeInventory> appliedInventory(const Context& ctx, journal::NativeJournal& journal,
                                                  const journal::NativeApplication& app) {
  const modwire::NativeApplicationBinding& binding = app.Begin.Binding;
  for (std::uint64_t seq = app.EventSeq, read = 0; seq >= 1 && read < 1000; --seq, ++read) {
    const journal::NativeOutbox entry = QB_TRY(journal.NativeEvent(ctx, binding, seq));
    if (entry.Event.Kind == domain::NativeApplyVerified) return journal.GetNativeInventory(ctx, binding, seq);
  }
  return Fail(fileConflict());
}

// Compares the install after the stop with the applied one, leaving room for what the game may
// write itself.
Error checkStoppedInventory(const journal::NativeInventory& applied, const journal::NativeInventory& stopped) {
  QB_TRY(journal::NativeInventoryDigest(stopped));
  std::map<std::string, const journal::NativeOutput*> index;
  for (const journal::NativeOutput& o : filesOf(applied)) {
    // Game-written files stay out of the index, so one that the game deleted is not missed at the
    // end.
    if (!GameWritten(o)) index[o.Target.Relative.String()] = &o;
  }
  for (const journal::NativeOutput& o : filesOf(stopped)) {
    const auto it = index.find(o.Target.Relative.String());
    if (GameWritten(o)) {
      // New game-written files are accepted if they have exactly one owner. A path applied as
      // anything else may not turn into one, or a changed file could slip past the comparison
      // below.
      if (it != index.end() || o.Owners.size() != 1) return fileConflict();
      continue;
    }
    // MUTABLE_DATA without a scope root may change its contents but not its class or owners. Other
    // classes must be equal in every compared field, so a new hash alone is a conflict.
    if (it == index.end() || it->second->Classification != o.Classification || it->second->Owners != o.Owners ||
        (o.Classification != "MUTABLE_DATA" && !(*it->second == o))) {
      return fileConflict();
    }
    index.erase(it);
  }
  // Whatever is left was applied but is missing after the stop.
  return index.empty() ? Error() : fileConflict();
}

}  // namespace qb::modmanager::executor::native
