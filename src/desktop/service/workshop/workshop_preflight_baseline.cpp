// The instance's mod baseline for the Workshop preflight: the mod journal's
// actual set and native head, proof that the install still holds exactly
// what the journal says (owned files, the Workshop folder, the sources of
// the last preparation, the deployed native outputs and their generated
// controls), and one digest over all of it. An instance that never had a
// mod applied skips most of the proof.
#include <algorithm>
#include <limits>
#include <set>

#include "base/sqlite/sqlite.h"
#include "desktop/service/workshop/workshop_preflight_check.h"
#include "modmanager/domain/errors.h"
#include "modmanager/journalrecords/errors.h"
#include "modmanager/persistence/journal/native_heads.h"
#include "modmanager/persistence/journal/native_preparations.h"
#include "modmanager/persistence/journal/native_steps.h"
#include "modmanager/persistence/journal/receipts.h"
#include "modmanager/signing/material.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;
namespace ports = mm::ports;
namespace journal = mm::journal;

// This is the folder that proveWorkshopFolder lists. It must hold the same files as the owned
// paths collected under the prefix below, so the two constants have to change together.
constexpr std::string_view workshopFolder = "game/Mods/Workshop";
// The trailing slash keeps a sibling out: "game/Mods/WorkshopOld/a" does not start with this
// prefix, while "game/Mods/Workshop/3000/Info.json" does.
constexpr std::string_view workshopSourcePrefix = "game/Mods/Workshop/";
constexpr std::size_t workshopFolderLimit = 100000;
constexpr std::uint64_t ownedFileLimit = 8589934592ULL;  // 8 GiB

// Recovery required means that the journal's records are absent, unreadable or at odds with the
// authority. File conflict means that the disk differs from the records. Plan stale means that a
// preparation, a description or the journal no longer fits what was read.
Error recoveryRequired() { return domain::CodeRecoveryRequired.AsError(); }
Error fileConflict() { return domain::CodeFileConflict.AsError(); }
Error planStale() { return domain::CodePlanStale.AsError(); }

// Counting from position 0, substr cuts the length down to what is there, so a string shorter than
// the prefix compares unequal instead of throwing.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

ports::ManagedPath install(std::string_view relative) {
  return ports::ManagedPath{.Root = ports::RootInstall, .Relative = domain::RelativePath(std::string(relative))};
}

// The digest and size of an owned file, from the cache when the port can
// use one.
Result<std::pair<domain::Digest, std::int64_t>> digestOwned(const Context& ctx, const workshopInspectionPort& files,
                                                            const ports::ManagedPath& target,
                                                            const std::shared_ptr<workshopPreflightDigestCache>& cache) {
  // The cache and the port's cachedDigest are both needed. With either one absent the file is read
  // here instead, under the same size limit.
  if (cache && files.cachedDigest) {
    const ports::Decimal maximum = QB_TRY(domain::NewDecimal(ownedFileLimit));
    return files.cachedDigest(ctx, target, maximum, workshopPreflightDigestCache::lookupFor(cache),
                              workshopPreflightDigestCache::rememberFor(cache));
  }
  workshopInstanceFile read = QB_TRY(readWorkshopInstanceFile(ctx, *files.files, target, ownedFileLimit, false));
  return std::pair{read.digest, read.size};
}

// The descriptions of what is deployed now, in member order: the last
// application's members its inventory shows, enabled or kept disabled, and
// those of the one before that it retired.
struct deployedMembers {
  // A description goes into active or preserved by its member's Enabled flag. The retired ones
  // come from the prior application only, and the three lists stay apart up to CheckDeployment.
  std::vector<palworld::Description> active, preserved, retired;
};

// An output counts for a member only if it has an observed digest and names the member among its
// owners; one output can have several owners. With codeOnly set, outputs of other classes than
// code are passed over.
bool ownedInInventory(const std::vector<journal::NativeOutput>& inventory, const domain::ID& ref, bool codeOnly) {
  for (const journal::NativeOutput& f : inventory) {
    if (!f.ObservedSHA256 || (codeOnly && f.Classification != palworld::kClassCode)) continue;
    if (std::find(f.Owners.begin(), f.Owners.end(), ref) != f.Owners.end()) return true;
  }
  return false;
}

}  // namespace

// True only for a head still as it was seeded for this very instance, host and account: both
// generations 0, the seed's empty set, and no trace of an application. Its state reads "APPLIED"
// although nothing was applied, so the state alone proves nothing, and the head must be stopped
// too.
bool isInitialEmptyNativeHead(const journal::NativeHead& head, const workshopAuthority& authority) {
  const journal::NativeSeed& seed = head.Seed;
  const bool initial = seed.InstanceID == authority.Binding.InstanceID && seed.HostID == authority.Binding.HostID &&
                       seed.AccountID == authority.Principal.AccountID && seed.Ownership == "NEW" &&
                       head.PreparedGeneration == 0 && head.AppliedGeneration == 0 &&
                       head.SetSHA256 == seed.EmptySetSHA256 && head.Target.empty() && !head.AppliedSetSHA256 &&
                       !head.InventorySHA256 && !head.ApplicationID && !head.LastAppliedApplicationID &&
                       head.State == "APPLIED";
  return initial && head.Stopped;
}

// Accepts a recorded set as empty in two steps: its fields must show nothing installed at the
// authority's generation, then the digest of its encoding must equal the one in the head's seed.
// The seed is trusted as given, so the caller runs isInitialEmptyNativeHead first.
bool isVerifiedEmptyZeroActual(const journal::ActualSet& actual, const journal::NativeHead& head,
                               const workshopAuthority& authority) {
  if (!(actual.InstanceID == authority.Binding.InstanceID) ||
      !(actual.Generation == authority.Grant.Context.ModGeneration) || actual.Consistency != "CONSISTENT" ||
      !actual.Items.empty() || !actual.Files.empty() || !actual.Dependencies.empty() || actual.Loader) {
    return false;
  }
  Result<std::string> encoded = json::Marshal(actual);
  // A set that cannot be encoded or digested counts as not proved empty. The caller then demands
  // the full proof rather than getting this error.
  if (!encoded) return false;
  Result<domain::Digest> digest = mm::signing::NativeSetDigest(*encoded);
  return digest && *digest == head.Seed.EmptySetSHA256;
}

namespace {

// The owned files, proved unchanged: each as the baseline digests it, and
// the Workshop sources among them by relative path.
struct ownedFileProof {
  // These paths carry the root in front, unlike the plain relative paths that key the sources.
  std::vector<palworld::File> observed;
  std::map<std::string, palworld::File> sources;  // by relative path
  // Holds the same paths as the keys of sources. proveWorkshopFolder needs only the names,
  // proveCurrentPreparation also the sizes and digests.
  std::set<std::string> ownedWorkshop;
};

Result<ownedFileProof> proveOwnedFiles(const Context& ctx, const workshopInspectionPort& files,
                                       const journal::ActualSet& set,
                                       const std::shared_ptr<workshopPreflightDigestCache>& cache) {
  ownedFileProof out;
  for (const journal::OwnedFile& f : set.Files) {
    const ports::ManagedPath target{.Root = ports::RootName(f.Root), .Relative = f.RelativePath};
    Result<std::pair<domain::Digest, std::int64_t>> digest = digestOwned(ctx, files, target, cache);
    // A file that cannot be read, a missing one included, is a conflict like a changed one; the
    // read's own error stays joined to it.
    if (!digest) return Fail(Join(fileConflict(), digest.error()));
    // An owned file marked mutable fails even when its digest matches the record.
    if (f.Mutable || !(digest->first == f.SHA256)) return Fail(fileConflict());
    const std::string& rel = f.RelativePath.String();
    // The root is tested as well as the path, since the same relative path under another root is
    // not a Workshop source.
    if (f.Root == ports::RootInstall && startsWith(rel, workshopSourcePrefix)) {
      out.sources[rel] = palworld::File{.Path = f.RelativePath,
                                        .Size = static_cast<std::uint64_t>(digest->second),
                                        .SHA256 = digest->first};
      out.ownedWorkshop.insert(rel);
    }
    // The root in front keeps equal relative paths under two roots apart: "a/b" under root R
    // becomes "R:a/b". The size stays 0 here, so the digest alone stands for the content.
    out.observed.push_back(
        palworld::File{.Path = domain::RelativePath(f.Root + ":" + rel), .Size = 0, .SHA256 = digest->first});
  }
  return out;
}

// The Workshop folder holds the owned Workshop files and nothing else.
Error proveWorkshopFolder(const Context& ctx, const workshopInspectionPort& files,
                          const std::set<std::string>& ownedWorkshop) {
  Result<std::vector<ports::ManagedPath>> listed = files.files->Inventory(ctx, install(workshopFolder), workshopFolderLimit);
  std::vector<ports::ManagedPath> folder;
  if (listed) {
    // A folder that does not exist counts as an empty one, which passes only if the journal owns
    // no Workshop file. Any other listing error is returned as it is.
    folder = std::move(*listed);
  } else if (!domain::HasCode(listed.error(), domain::CodeNotFound)) {
    return listed.error();
  }
  // Equal counts plus the membership test below prove both directions. With 3 owned files, a
  // listing of 2 fails here, and a listing of 3 with one stranger fails in the loop.
  if (folder.size() != ownedWorkshop.size()) return fileConflict();
  for (const ports::ManagedPath& p : folder) {
    if (!(p.Root == ports::RootInstall) || !ownedWorkshop.contains(p.Relative.String())) return fileConflict();
  }
  return Error();
}

// The current preparation is what the install holds: its generation and
// set are the head's, its sources the owned Workshop files, its members
// describable and its activation the one taken.
Error proveCurrentPreparation(const Context& ctx, journal::Journal& j,
                              const localWorkshopPreflight::DescriptionsFunc& descriptions,
                              const domain::ID& instanceID, const journal::ActualSet& set,
                              const journal::NativeHead& head,
                              const std::map<std::string, palworld::File>& sources,
                              const workshopActivationSnapshot& activation) {
  // Runs only for an instance with mods, after the caller has made sure that the head was read. It
  // reports a mismatch of records as plan stale and a mismatch of sources as file conflict.
  Result<journal::NativePreparation> preparation = journal::GetNativePreparation(j, ctx, instanceID);
  Result<std::uint64_t> setGeneration = set.Generation.Uint64();
  // Comparing the number of sources here lets the loop below look in one direction only. A
  // preparation without a source list counts as having none.
  if (!preparation || !setGeneration || *setGeneration != head.PreparedGeneration ||
      !(preparation->SetSHA256 == head.SetSHA256) ||
      preparation->Sources.value_or(std::vector<journal::NativeSourceFile>{}).size() != sources.size()) {
    return Join(planStale(), preparation ? Error() : preparation.error());
  }
  for (const journal::NativeSourceFile& s : preparation->Sources.value_or(std::vector<journal::NativeSourceFile>{})) {
    auto found = sources.find(s.Path.String());
    if (found == sources.end() || found->second.Size != s.Size || !(found->second.SHA256 == s.SHA256)) {
      return fileConflict();
    }
  }
  // Only the success of describing the members matters here, and the descriptions are dropped.
  // deployedNow builds its own from the applications' targets.
  if (Result<std::map<domain::ID, palworld::Description>> d = descriptions(set.Items, *preparation); !d) {
    return d.error();
  }
  // Sources and descriptions are judged before the activation, so a changed source shows up as a
  // file conflict even when the activation has changed too.
  if (preparation->ActivationSHA256 != activation.hash) return planStale();
  return Error();
}

// What is deployed now, read from the last application and the one before
// it, with the inventories their bindings recorded.
Result<deployedMembers> deployedNow(const Context& ctx, journal::Journal& j,
                                    const localWorkshopPreflight::DescriptionsFunc& descriptions,
                                    const domain::ID& instanceID, const journal::NativeHead& head) {
  deployedMembers out;
  // With nothing ever applied there is nothing deployed, and the three lists stay empty.
  if (!head.LastAppliedApplicationID) return out;
  // Reads one application in full. The application comes first because its target is what gets
  // described and its binding is what finds the inventory; the preparation of the given generation
  // supplies the rest of the description's input. The first failing read ends it.
  auto readApplication = [&](const domain::ID& id, std::uint64_t generation)
      -> Result<std::tuple<journal::NativeApplication, std::map<domain::ID, palworld::Description>,
                           std::vector<journal::NativeOutput>>> {
    journal::NativeApplication app = QB_TRY(journal::NativeApplicationByID(j, ctx, instanceID, id));
    journal::NativePreparation prepared = QB_TRY(journal::NativePreparationGeneration(j, ctx, instanceID, generation));
    std::map<domain::ID, palworld::Description> described = QB_TRY(descriptions(app.Target, prepared));
    std::vector<journal::NativeOutput> inventory = QB_TRY(journal::LatestNativeInventory(j, ctx, app.Begin.Binding));
    return std::tuple{std::move(app), std::move(described), std::move(inventory)};
  };
  auto last = QB_TRY(readApplication(*head.LastAppliedApplicationID, head.AppliedGeneration));
  const auto& [app, described, inventory] = last;
  for (const journal::SetMember& m : app.Target) {
    const domain::ID& ref = m.Package.Identity.PackageRef;
    // A member of the target with no observed output is not deployed and is left out. Outputs of
    // any class count here, unlike for the prior application below.
    if (!ownedInInventory(inventory, ref, false)) continue;
    auto d = described.find(ref);
    // A member that the inventory shows as deployed must have a description, or its files could
    // not be accounted for on disk.
    if (d == described.end()) return Fail(planStale());
    (m.Package.Enabled ? out.active : out.preserved).push_back(d->second);
  }
  // The last application's baseline is the state it started from, so it names the application
  // before it. The first application has none, and then nothing can be retired.
  if (!app.Baseline.LastAppliedApplicationID) return out;
  auto prior = QB_TRY(readApplication(*app.Baseline.LastAppliedApplicationID, app.Baseline.AppliedGeneration));
  const auto& [priorApp, priorDescribed, priorInventory] = prior;
  for (const journal::SetMember& m : priorApp.Target) {
    const domain::ID& ref = m.Package.Identity.PackageRef;
    // For the prior application only observed code outputs make a member count as once deployed.
    if (!ownedInInventory(priorInventory, ref, true)) continue;
    auto kept = std::find_if(app.Target.begin(), app.Target.end(),
                             [&](const journal::SetMember& n) { return n.Package.Identity.PackageRef == ref; });
    // A member is retired when the last target lacks it or holds another version of it. If the
    // prior target had version 1.0 and the last has 1.1, the description of 1.0 is retired. If
    // only Enabled changed, the versions are equal and it is not.
    if (kept != app.Target.end() && kept->Package.InstalledVersion == m.Package.InstalledVersion) continue;
    auto d = priorDescribed.find(ref);
    if (d == priorDescribed.end()) return Fail(planStale());
    out.retired.push_back(d->second);
  }
  return out;
}

// The native outputs on disk: every output file the deployed descriptions
// name, with the content of their generated controls.
Result<palworld::Observation> observeNativeOutputs(const Context& ctx, const workshopInspectionPort& files,
                                                   const deployedMembers& deployed) {
  // Several descriptions can name the same output path, so both lists are kept free of duplicates.
  std::vector<ports::ManagedPath> targets, controls;
  for (const auto* list : {&deployed.active, &deployed.preserved, &deployed.retired}) {
    for (const palworld::Description& d : *list) {
      for (const palworld::Output& o : d.Outputs()) {
        const ports::ManagedPath t = install(o.File.Path.String());
        if (std::find(targets.begin(), targets.end(), t) == targets.end()) targets.push_back(t);
        // The control list has its own duplicate test, apart from the one for targets: a path
        // first named as another class and later as a generated control must still become a
        // control.
        if (o.Class == palworld::kClassGeneratedControl && std::find(controls.begin(), controls.end(), t) == controls.end()) {
          controls.push_back(t);
        }
      }
    }
  }
  // The roots go in beside the targets so that files no description names come to light too. For a
  // new instance targets and controls are both empty, and the roots are all there is to inspect.
  const std::vector<ports::ManagedPath> roots{install(palworld::kNativeRoot), install(palworld::kManagedRoot)};
  std::vector<ports::InspectedFile> inspected = QB_TRY(files.files->NativeOutputs(ctx, targets, controls, roots));
  palworld::Observation observation;
  for (const ports::InspectedFile& f : inspected) {
    observation.Files.push_back(palworld::File{.Path = f.Target.Relative, .Size = f.Size, .SHA256 = f.SHA256});
    // Content is kept for the controls only; other outputs are represented by size and digest.
    if (std::find(controls.begin(), controls.end(), f.Target) != controls.end()) {
      observation.Controls[f.Target.Relative.String()] = f.Content;
    }
  }
  return observation;
}

}  // namespace

// Runs the numbered steps in order and stops at the first failure. The baseline is returned beside
// the error with what was filled in so far, so the error must be checked before the digest is
// used; the digest is set in the last step only.
std::pair<workshopBaseline, Error> localWorkshopPreflight::baselineWithActivation(
    const Context& ctx, const workshopAuthority& authority, const ModWorkshopInstance& fact,
    const workshopInspectionPort& files, const workshopActivationSnapshot& activation,
    const std::shared_ptr<workshopPreflightDigestCache>& cache) {
  workshopBaseline out;
  if (journal == nullptr || !files.files) return {out, domain::CodeCapabilityUnavailable.AsError()};
  const domain::ID& instanceID = authority.Binding.InstanceID;

  // 1. What the journal holds.
  Result<journal::ActualSet> actual = journal::Actual(*journal, ctx, instanceID);
  // Neither read's failure is returned at once, because a missing record is normal for a new
  // instance. Step 2 decides whether it is acceptable.
  Result<journal::NativeHead> head = journal::GetNativeHead(*journal, ctx, instanceID);
  if (actual) {
    out.journal.hasActual = true;
    out.journal.actual = *actual;
    out.actual = *actual;
  }
  // The journal part keeps the head exactly as read, for verifyJournalStateUnchanged to compare
  // with later. The other copy goes into the digest.
  if (head) {
    out.journal.hasHead = true;
    out.journal.head = *head;
    out.head = *head;
  }

  // 2. Whether the instance has ever had a mod applied.
  const domain::Decimal& modGeneration = authority.Grant.Context.ModGeneration;
  // A grant without a generation becomes a failed result, so the instance does not count as empty.
  // This plan stale error itself is not returned; step 3 decides what is.
  Result<std::uint64_t> generation = modGeneration.Present() ? modGeneration.Uint64() : Fail(planStale());
  const bool generationZero = generation &&
                              *generation <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
                              *generation == 0;
  const bool headNew = head && isInitialEmptyNativeHead(*head, authority);
  const bool actualEmpty = actual && headNew && generationZero && isVerifiedEmptyZeroActual(*actual, *head, authority);
  // Only a plain not-found makes a record missing. Any other read error leaves these flags false,
  // so the instance is not empty and step 3 reports the error.
  const bool actualMissing = !actual && Is(actual.error(), mm::journal::ErrNotFound);
  const bool headMissing = !head && Is(head.error(), mm::journal::ErrNotFound);
  // Empty needs generation 0 and either a verified empty set with a new head, or no set with a new
  // or missing head. A set without a head never qualifies, since its emptiness is proved by the
  // head's seed. Generation 3 is never empty, whatever the journal holds.
  const bool empty = generationZero && (actualEmpty || (actualMissing && (headNew || headMissing)));

  // 3. An instance with mods must be exactly where its journal left it.
  if (!empty) {
    if (!actual || !head) {
      // The read errors are joined in, so a caller can still find the cause behind the code.
      return {out, Join(recoveryRequired(), actual ? Error() : actual.error(), head ? Error() : head.error())};
    }
    // Both records exist from here on. They must agree with the authority on instance, generation,
    // host and account, and an application under way or one awaiting recovery is refused.
    if (!(actual->InstanceID == instanceID) || !(actual->Generation == modGeneration) ||
        actual->Consistency != "CONSISTENT" || !(head->Seed.HostID == authority.Binding.HostID) ||
        !(head->Seed.AccountID == authority.Principal.AccountID) || head->State == "APPLYING" ||
        head->State == "RECOVERY_REQUIRED") {
      return {out, recoveryRequired()};
    }
  }
  // 4. A brand-new instance starts from the empty set.
  if (empty && actualMissing) {
    // Only the working copy is filled in. The journal part still says that no set was read, so the
    // later check insists that none has appeared. The zero time instead of the clock keeps
    // repeated runs alike.
    out.actual = journal::ActualSet{.InstanceID = instanceID,
                                    .Generation = *domain::NewDecimal(0),
                                    .Items = {},
                                    .Files = {},
                                    .Dependencies = {},
                                    .Loader = std::nullopt,
                                    .Consistency = "CONSISTENT",
                                    .ObservedAt = Time{}};
  }
  const journal::ActualSet& set = out.actual;

  // 5. Owned files.
  Result<ownedFileProof> owned = proveOwnedFiles(ctx, files, set, cache);
  if (!owned) return {out, owned.error()};
  // 6. The Workshop folder.
  if (Error err = proveWorkshopFolder(ctx, files, owned->ownedWorkshop)) return {out, err};

  deployedMembers deployed;
  if (!empty) {
    // Descriptions are needed only once mods were applied, so a new instance passes without the
    // function being set.
    if (!descriptions) return {out, domain::CodeCapabilityUnavailable.AsError()};
    // 7. The current preparation.
    if (Error err =
            proveCurrentPreparation(ctx, *journal, descriptions, instanceID, set, *head, owned->sources, activation)) {
      return {out, err};
    }
    // 8. What is deployed now.
    Result<deployedMembers> now = deployedNow(ctx, *journal, descriptions, instanceID, *head);
    if (!now) return {out, now.error()};
    // For an empty instance this stays without members, so the check of step 10 gets no
    // description that would allow an output.
    deployed = std::move(*now);
  }

  // 9. The native outputs on disk.
  Result<palworld::Observation> observation = observeNativeOutputs(ctx, files, deployed);
  if (!observation) return {out, observation.error()};
  // 10. Exactly what the descriptions allow.
  if (Error err = palworld::CheckDeployment(deployed.active, deployed.preserved, deployed.retired, *observation)) {
    return {out, err};
  }

  // 11-12. One digest over the baseline.
  std::vector<palworld::File>& observed = owned->observed;
  // Owned files and native outputs go into one list, sorted by path so that the order in which the
  // port listed them does not reach the digest.
  observed.insert(observed.end(), observation->Files.begin(), observation->Files.end());
  std::sort(observed.begin(), observed.end(),
            [](const palworld::File& a, const palworld::File& b) { return a.Path.String() < b.Path.String(); });
  // The set, the head, the files, the activation and the instance facts all go in, so a change to
  // one of them gives another baseline.
  Result<domain::Digest> digest = workshopSnapshotListDigest(set, out.head, observed, activation.hash, fact.SHA256);
  if (!digest) return {out, digest.error()};
  out.digest = *digest;
  return {out, {}};
}

// Reads both records again and compares them with what the baseline saw. Presence counts as much
// as content: a record that appeared, vanished or changed makes the plan stale.
Error localWorkshopPreflight::verifyJournalStateUnchanged(const Context& ctx, const domain::ID& instanceID,
                                                          const workshopBaselineJournalState& before) {
  if (journal == nullptr) return domain::CodeCapabilityUnavailable.AsError();
  Result<journal::ActualSet> actual = journal::Actual(*journal, ctx, instanceID);
  if (before.hasActual) {
    if (!actual || !(*actual == before.actual)) return planStale();
  } else if (actual || !Is(actual.error(), mm::journal::ErrNotFound)) {
    // The set was absent before, so only a clear not-found will do. Another read error leaves its
    // absence unproved and is reported as stale too.
    return planStale();
  }
  Result<journal::NativeHead> head = journal::GetNativeHead(*journal, ctx, instanceID);
  if (before.hasHead) {
    if (!head || !(*head == before.head)) return planStale();
  } else if (head || !Is(head.error(), mm::journal::ErrNotFound)) {
    return planStale();
  }
  return {};
}

}  // namespace qb::desktop::service
