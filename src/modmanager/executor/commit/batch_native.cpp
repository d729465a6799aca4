// Native plans in a commit: the gate that proves the batch's integration
// material is the signed native document the plan names, the native
// packages' sources staged and checked against the plan's native target,
// the first-install baseline, the check that the instance's native head is
// the one the plan was made against, and the check of the Workshop source
// tree on disk.
#include <algorithm>

#include "base/crypto/sha256.h"
#include "base/encoding/ascii.h"
#include "base/encoding/hex.h"
#include "base/json/json.h"
#include "base/sqlite/sqlite.h"
#include "modmanager/executor/commit/batch.h"
#include "modmanager/executor/commit/native_plan.h"
#include "modmanager/executor/families/material.h"
#include "modmanager/executor/streams.h"
#include "modmanager/signing/canonical_json.h"
#include "modmanager/signing/material.h"

namespace qb::modmanager::commit {

namespace staging = executor::staging;

namespace {

constexpr std::int64_t kMaxCanonicalMaterial = 1048576;
// Upper bound handed to the inventory for one directory listing.
constexpr std::size_t kMaxListing = 100000;
constexpr std::string_view kWorkshopSources = "game/Mods/Workshop";
// The Workshop directory has to stay first: confirmNativeSourcesObserved skips the first entry and
// compares that directory with the recorded files instead of requiring it to be empty.
constexpr std::string_view kNativeDirectories[] = {"game/Mods/Workshop", "game/Mods/NativeMods/UE4SS",
                                                   "game/Mods/ManagedMods"};

// The three refusals used below: stale when the request or journal disagrees with the plan,
// conflict when files differ from what is expected, unavailable when a needed hook, inventory or
// matching target is absent.
Error stale() { return domain::CodePlanStale.AsError(); }
Error conflict() { return domain::CodeFileConflict.AsError(); }
Error unavailable() { return domain::CodeCapabilityUnavailable.AsError(); }

std::string bytesText(const json::Bytes& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// The extension of a path's last segment, from its last dot on, lower-cased;
// empty without a dot.
std::string extensionOf(std::string_view rest) {
  // Only the last segment counts: "Scripts/Main.LUA" gives ".lua", "v1.2/LICENSE" gives an empty
  // string, and ".config" gives ".config".
  const std::size_t slash = rest.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string() : encoding::ToLowerASCII(last.substr(dot));
}

// substr shortens its count to what s holds, so an s shorter than p compares unequal instead of
// failing.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The files of the target that package alone owns.
std::vector<const journal::OwnedFile*> ownedBy(const journal::ActualSet& target, const ID& package) {
  // A file that has a second owner is left out. The pointers lead into target, so they hold only
  // while target lives and its file list is unchanged.
  std::vector<const journal::OwnedFile*> out;
  for (const journal::OwnedFile& f : target.Files) {
    if (f.Owners == std::vector<ID>{package}) out.push_back(&f);
  }
  return out;
}

// Each native directory is absent or empty.
Error requireEmpty(const Context& ctx, ports::InventoryFiles* inventory, std::span<const std::string_view> dirs) {
  // A directory that is not found counts as empty; any other listing error is returned, so an
  // unreadable directory is never taken for an empty one.
  if (inventory == nullptr) return unavailable();
  for (std::string_view dir : dirs) {
    Result<std::vector<ManagedPath>> listed =
        inventory->Inventory(ctx, {ports::RootInstall, domain::RelativePath(std::string(dir))}, kMaxListing);
    if (!listed) {
      if (domain::HasCode(listed.error(), domain::CodeNotFound)) continue;
      return listed.error();
    }
    if (!listed->empty()) return conflict();
  }
  return {};
}

// A staged Info.json the plan carries although the archive does not.
struct synthesizedInfoFile {
  ManagedPath target;
  ID owner;
  std::string raw;
  Digest digest;
};

}  // namespace

// The error code stays CodePlanStale and the reason travels in its details. If such an error
// cannot be built, the caller still gets the plain stale error, so a refusal never turns into
// success.
Error nativePlanFailure(const ID& correlation, std::string_view reason) {
  domain::ErrorDetails details;
  details.NativeReasonCode = domain::NativeReasonCode(std::string(reason));
  Result<domain::ModError> e = domain::NewModError(domain::CodePlanStale, correlation, details);
  return e ? e->AsError() : stale();
}

// Accepts material only if it is native, fits this instance and has the digest the plan lists for
// it. material_ is set as the last step, so a refused document leaves it untouched.
Error Batch::nativeMaterial(const integration::Document& material) {
  if (!plan_.native || native_ == nullptr || !native_->IsNativeIntegration || !native_->NativeExecutionPolicy ||
      !native_->IsNativeIntegration(material)) {
    return unavailable();
  }
  const integration::Target target{instance_.GameID, instance_.RuntimeVariant, instance_.OS, instance_.Arch,
                                   instance_.BuildIdentity};
  if (!material.Matches(target)) return unavailable();
  // The digest is taken over the canonical form, so spacing and key order in the document do not
  // matter.
  Result<std::string> canonical = signing::CanonicalJSON(material.JSON(), kMaxCanonicalMaterial);
  if (!canonical) return stale();
  const planner::PlanDocument& doc = plan_.document;
  const ID id = material.ID();
  auto ref = std::find_if(doc.Materials.begin(), doc.Materials.end(), [&](const signing::MaterialReference& m) {
    return m.Purpose == "MOD_INTEGRATION_V1" && m.ID == id;
  });
  // The reference is looked up by purpose and ID together, and an empty ID is refused even if a
  // reference with an empty ID exists.
  if (id.empty() || ref == doc.Materials.end() || ref->SHA256 != commandDigest(*canonical)) return stale();
  // A returned error means that the policy refuses the material; the caller sees it as a stale
  // plan.
  if (native_->NativeExecutionPolicy(doc, material)) return stale();
  material_ = json::RawJSON{material.JSON()};
  return {};
}

// Works in three stages: each package is matched to the plan and given a layout derived from the
// native target, staging runs with a check of the staged files, and Info.json files that only the
// plan carries are added to the batch. Any failure is remembered by the batch, so ignoring the
// returned error does not let the commit go on.
Error Batch::PrepareNativeSources(const Context& ctx, const integration::Document& material,
                                  staging::Request request) {
  auto run = [&]() -> Error {
    QB_CHECK(nativeMaterial(material));
    if (!native_->NativeBindings || !native_->DynamicPlanBindings || !plan_.nativeTarget) return unavailable();
    const planner::PlanDocument& doc = plan_.document;
    // Shared because the VerifyPrepared callback below keeps its own hold on these lists.
    auto bindings = std::make_shared<std::vector<nativeBinding>>(QB_TRY(native_->NativeBindings(material)));
    std::vector<nativeBinding> dynamic = QB_TRY(native_->DynamicPlanBindings(doc));
    auto dynamicKeys = std::make_shared<std::set<std::string>>();
    for (const nativeBinding& b : dynamic) dynamicKeys->insert(planner::NativeInfoKey(b.PackageRef, b.Version));

    for (staging::Package& p : request.Packages) {
      const ID& ref = p.Owner.PackageRef;
      // A package needs a version, the identity the plan resolved and exactly one rule, since that
      // rule's prefix becomes its only target directory. The callback below relies on these checks
      // when it uses at() and dereferences VersionID.
      auto pkg = plan_.after.find(ref.String());
      auto rules = plan_.rules.find(ref.String());
      if (pkg == plan_.after.end() || !pkg->second.VersionID || !(pkg->second.Identity == p.Owner) ||
          rules == plan_.rules.end() || rules->second.size() != 1) {
        return stale();
      }
      QB_CHECK(checkArtifact(ctx, ref, p.ArtifactDigest, p.Input.Reader, p.Input.Size));
      const std::string& version = *pkg->second.VersionID;
      const bool catalog = std::any_of(bindings->begin(), bindings->end(), [&](const nativeBinding& b) {
        return b.PackageRef == ref && b.Version == version;
      });
      // Every package that gets past this line has a catalogue binding or a dynamic one; the
      // callback relies on that when it looks up the binding.
      if (!catalog && !dynamicKeys->contains(planner::NativeInfoKey(ref, version))) return stale();

      // Only StripPrefix is kept from the caller's layout. The mapping and the permitted files
      // come from the plan, so a request cannot widen what may be staged.
      const ManagedPath& prefix = rules->second.front().prefix;
      staging::Layout layout;
      layout.StripPrefix = p.Layout.StripPrefix;
      layout.Mappings = {{domain::RelativePath("."), prefix}};
      // The trailing slash keeps a sibling out: with prefix "mods/1", the file "mods/10/a.lua"
      // does not start with "mods/1/".
      const std::string below = prefix.Relative.String() + "/";
      for (const journal::OwnedFile* f : ownedBy(*plan_.nativeTarget, ref)) {
        if (!startsWith(f->RelativePath.String(), below)) return conflict();
        const std::string rest = f->RelativePath.String().substr(below.size());
        // With prefix "mods/1", the target file "mods/1/Scripts/main.lua" allows the extension
        // ".lua", while "mods/1/LICENSE" has no extension and is listed by its exact path.
        // Extensions let in more than the target names, so the staged files are checked again in
        // VerifyPrepared.
        const std::string ext = extensionOf(rest);
        if (ext.empty()) {
          layout.ExactFiles.push_back(domain::RelativePath(rest));
        } else if (std::find(layout.AllowedExtensions.begin(), layout.AllowedExtensions.end(), ext) ==
                   layout.AllowedExtensions.end()) {
          layout.AllowedExtensions.push_back(ext);
        }
      }
      p.Layout = std::move(layout);
    }
    // The inner min keeps the subtraction from going below zero: with 100 bytes planned and 130
    // used, the rest is 100 - 100 = 0. With 30 used it is 70, and a request limit of 50 still
    // wins.
    request.MaxStagedBytes =
        std::min(request.MaxStagedBytes, plan_.stagedBytes - std::min(plan_.stagedBytes, bytes_));

    // Filled by the callback during staging and read after staging::Prepare has returned.
    auto synthesized = std::make_shared<std::vector<synthesizedInfoFile>>();
    const std::vector<staging::Package> packages = request.Packages;
    const NativeChecks* checks = native_;
    // Holds what was staged to the plan before it becomes part of the batch. material is captured
    // by reference, so the callback must not be run after this call has ended.
    request.VerifyPrepared = [this, packages, bindings, dynamicKeys, synthesized, checks, &material](
                                 const Context& c, const staging::Manifest& m) -> Error {
      // Starting from an empty list keeps a repeated call from adding the same Info.json twice.
      synthesized->clear();
      const planner::PlanDocument& doc = plan_.document;
      const std::vector<staging::File> staged = m.Files();
      for (const staging::Package& p : packages) {
        const ID& ref = p.Owner.PackageRef;
        const std::string& version = *plan_.after.at(ref.String()).VersionID;
        const ManagedPath& prefix = plan_.rules.at(ref.String()).front().prefix;
        const std::string key = planner::NativeInfoKey(ref, version);
        std::optional<std::string> info;
        if (doc.NativeInfos) {
          auto it = doc.NativeInfos->find(key);
          if (it != doc.NativeInfos->end()) info = bytesText(it->second);
        }
        std::vector<const staging::File*> mine;
        for (const staging::File& f : staged) {
          if (f.Owner.PackageRef == ref) mine.push_back(&f);
        }
        // A dynamic package must match the plan's target file by file, path and digest; a
        // catalogue package is handed to Describe further down.
        if (dynamicKeys->contains(key)) {
          std::map<std::string, Digest> expected;
          for (const journal::OwnedFile* f : ownedBy(*plan_.nativeTarget, ref)) {
            expected[f->RelativePath.String()] = f->SHA256;
          }
          std::set<std::string> seen;
          for (const staging::File* f : mine) {
            auto e = expected.find(f->Target.Relative.String());
            // Refuses a file the target does not name, one with another digest, and a second file
            // for the same path.
            if (e == expected.end() || e->second != f->SHA256 || !seen.insert(e->first).second) return conflict();
          }
          if (seen.size() < expected.size()) {
            const std::string infoPath = prefix.Relative.String() + "/Info.json";
            auto missing = expected.find(infoPath);
            // One file may be absent from the archive, and only Info.json, provided the plan
            // carries its text and that text has the target's digest. With three expected files
            // and two seen, 2 + 1 == 3 passes if the absent one is Info.json; with one seen, 1 + 1
            // != 3 is a conflict.
            if (seen.size() + 1 != expected.size() || missing == expected.end() || seen.contains(infoPath) || !info ||
                info->empty() || planner::contentDigest(*info) != missing->second) {
              return conflict();
            }
            synthesized->push_back({ManagedPath{ports::RootInstall, domain::RelativePath(infoPath)}, ref, *info,
                                    missing->second});
          }
          continue;
        }
        if (!checks->Describe) return unavailable();
        // The search finds an entry: a package without a dynamic key got past the first loop only
        // because such a binding exists.
        auto binding = std::find_if(bindings->begin(), bindings->end(), [&](const nativeBinding& b) {
          return b.PackageRef == ref && b.Version == version;
        });
        nativeDescription d;
        d.Material = &material;
        d.Source = binding->Source;
        d.Identity = p.Owner;
        d.VersionID = version;
        d.ContentSHA256 = p.ArtifactDigest;
        d.ContentRevision = binding->ContentRevision;
        d.Info = info.value_or(std::string());
        const std::string below = prefix.Relative.String() + "/";
        for (const staging::File* f : mine) {
          // Describe gets paths relative to the package's own directory, not to the install root.
          std::string path = f->Target.Relative.String();
          if (startsWith(path, below)) path = path.substr(below.size());
          d.Files.push_back({path, f->Size, f->SHA256});
        }
        QB_CHECK(checks->Describe(c, d));
      }
      // A cancellation during the loop fails the preparation even if every package matched.
      return c.Err();
    };
    staging::Manifest staged = QB_TRY(staging::Prepare(ctx, request, clock_));
    // The manifest passes to the batch before the synthesized files are added, so the batch
    // already holds the staged files if one of those additions fails.
    QB_CHECK(addManifest(std::make_unique<stagedManifest>(std::move(staged)), {"DIRECTORY_PACKAGE_V1"}));
    for (const synthesizedInfoFile& s : *synthesized) {
      preparedFile f;
      f.target = s.target;
      f.digest = s.digest;
      f.size = static_cast<std::int64_t>(s.raw.size());
      f.owners = {s.owner};
      // The text is copied into the closure because synthesized is gone once this call returns.
      // Each open builds a new stream, so the file can be read more than once from its start.
      const std::string raw = s.raw;
      f.open = [raw]() -> Result<std::unique_ptr<ports::ReadCloser>> {
        return std::unique_ptr<ports::ReadCloser>(std::make_unique<executor::families::textStream>(raw));
      };
      QB_CHECK(addFile(std::move(f)));
    }
    return {};
  };
  return rememberFailure(run());
}

// Records the seed of an instance's native history on a first install and does nothing for any
// other plan. The recorded set must be empty, and the native directories are looked at before the
// seed is written, so files already on disk stop it. before is taken by value because its time is
// changed below.
Error Executor::initializeNativeBaseline(const Context& ctx, const frozenSet& plan, journal::ActualSet before,
                                         ports::InventoryFiles* inventory) const {
  if (!plan.document.NativeCreatedEmptyAt) return {};
  if (!plan.native) return stale();
  if (!before.Items.empty() || !before.Files.empty() || !before.Dependencies.empty()) return stale();
  if (Native == nullptr || !Native->NativeBasePolicyDigest) return unavailable();
  Digest policy = QB_TRY(Native->NativeBasePolicyDigest(plan.document));
  QB_CHECK(requireEmpty(ctx, inventory, kNativeDirectories));
  // The digest is computed from an encoding that carries the plan's time, the same one stored as
  // CreatedEmptyAt, and not the time at which the set was read.
  before.ObservedAt = *plan.document.NativeCreatedEmptyAt;
  std::string encoded = QB_TRY(json::Marshal(before));
  Digest empty = QB_TRY(signing::NativeSetDigest(encoded));
  journal::NativeSeed seed;
  seed.InstanceID = before.InstanceID;
  seed.HostID = plan.native->HostID;
  seed.AccountID = plan.native->AccountID;
  seed.Ownership = domain::OwnerMode("NEW");
  seed.CreatedEmptyAt = *plan.document.NativeCreatedEmptyAt;
  seed.EmptySetSHA256 = empty;
  seed.PolicySHA256 = policy;
  return Journal.InitializeNative(ctx, seed);
}

Error Executor::checkNativeBaseline(const Context& ctx, const frozenSet& plan, const ID& instance,
                                    std::uint64_t generation) const {
  if (!plan.native) return {};
  const journal::NativePreparation& prep = *plan.native;
  Result<journal::NativeHead> head = Journal.GetNativeHead(ctx, instance);
  if (!head) {
    // No head at all gets its own reason code, so a caller can tell an unknown baseline from a
    // plan made against an older one.
    if (Is(head.error(), journal::ErrNotFound)) {
      return nativePlanFailure(plan.document.Command.Key, "NATIVE_BASELINE_UNKNOWN");
    }
    return head.error();
  }
  // Host, account, revision and both generations must all agree; a difference in any one means the
  // head is not the one the plan was made against.
  if (head->Seed.HostID != prep.HostID || head->Seed.AccountID != prep.AccountID ||
      head->Revision != prep.ExpectedRevision || head->PreparedGeneration != generation ||
      head->AppliedGeneration != prep.AppliedGeneration) {
    return stale();
  }
  // Tested after the comparison, so a plan that does not fit is reported as stale even when the
  // head is blocked.
  if (head->Blocked()) return domain::CodeRecoveryRequired.AsError();
  // Before the first generation the comparison with the journal's recorded set is skipped.
  if (generation == 0) return {};
  journal::ActualSet actual = QB_TRY(Journal.Actual(ctx, instance));
  std::string encoded = QB_TRY(json::Marshal(actual));
  Result<Digest> digest = signing::NativeSetDigest(encoded);
  // Catches a recorded set that no longer has the digest the head stores, although revision and
  // generations still match.
  if (!digest || *digest != head->SetSHA256) return stale();
  return {};
}

// Compares the Workshop directory with the set's files, first by path and then by size and digest,
// and stores the result as the transaction's native sources. Does nothing when the plan is not
// native.
Error transaction::confirmNativeSourcesObserved(const Context& ctx, const journal::ActualSet& set,
                                                const std::map<ManagedPath, inspection>* observed) {
  if (!native) return {};
  // Cleared first, so a value from an earlier call cannot outlive a check that fails this time.
  native->EmptyBaselineVerified = false;
  if (set.Items.empty() && set.Files.empty()) {
    journal::NativeHead head = QB_TRY(executor->Journal.GetNativeHead(ctx, set.InstanceID));
    // The baseline counts as verified empty only for an instance that has never applied anything
    // and has no inventory digest. The Workshop directory is left out here because the listing
    // below covers it: with no files in the set, any file found there is a conflict.
    if (!head.LastAppliedApplicationID && !head.InventorySHA256) {
      QB_CHECK(requireEmpty(ctx, inventory, std::span(kNativeDirectories).subspan(1)));
      native->EmptyBaselineVerified = true;
    }
  }
  if (inventory == nullptr) return unavailable();
  Result<std::vector<ManagedPath>> listed = inventory->Inventory(
      ctx, {ports::RootInstall, domain::RelativePath(std::string(kWorkshopSources))}, kMaxListing);
  if (!listed) {
    // A missing directory is fine only if the set expects no files in it.
    if (domain::HasCode(listed.error(), domain::CodeNotFound) && set.Files.empty()) return {};
    return listed.error();
  }
  std::set<std::pair<std::string, std::string>> want;
  for (const journal::OwnedFile& f : set.Files) want.emplace(f.Root, f.RelativePath.String());
  std::set<std::pair<std::string, std::string>> got;
  for (const ManagedPath& p : *listed) {
    if (!got.emplace(p.Root.String(), p.Relative.String()).second) return conflict();
  }
  // The sets alone would hide a path recorded twice: two equal entries in set.Files make one
  // element in want, but 1 listed file != 2 recorded ones is still a conflict.
  if (got != want || listed->size() != set.Files.size()) return conflict();

  std::vector<journal::NativeSourceFile> sources;
  for (const journal::OwnedFile& f : set.Files) {
    const ManagedPath path{ports::RootName(f.Root), f.RelativePath};
    // A file that was already inspected is judged by that result and not read again. Without a
    // map, or when the path is not in it, the file is read from disk below.
    if (observed != nullptr) {
      auto seen = observed->find(path);
      if (seen != observed->end()) {
        if (seen->second.size > kMaxFileBytes || seen->second.digest != f.SHA256) return conflict();
        sources.push_back({f.RelativePath, seen->second.size, f.SHA256});
        continue;
      }
    }
    std::unique_ptr<ports::ReadCloser> in =
        QB_TRY(files->Read(ctx, path, *domain::NewDecimal(kMaxFileBytes)));
    // Reading may go one byte past the limit so that an oversized file shows itself: a file of
    // exactly kMaxFileBytes passes, while a longer one measures kMaxFileBytes + 1 and is refused
    // instead of being cut off unnoticed.
    executor::limitedReader bounded(*in, static_cast<std::int64_t>(kMaxFileBytes) + 1);
    Result<executor::streamMeasure> measured =
        executor::measureStream(ctx, bounded, static_cast<std::int64_t>(kMaxFileBytes) + 1);
    // Closed before the measurement is judged, so a failed read does not leave the stream open;
    // both errors are reported together.
    Error closed = in->Close();
    if (!measured || closed) return Join(measured ? Error() : measured.error(), closed);
    if (measured->size > kMaxFileBytes || measured->digest != f.SHA256) return conflict();
    sources.push_back({f.RelativePath, measured->size, f.SHA256});
  }
  // Replaced as a whole, and only after every file has matched.
  native->Sources = std::move(sources);
  return {};
}

}  // namespace qb::modmanager::commit

namespace qb::modmanager::commit {

namespace {

constexpr std::int64_t kMaxCanonicalPolicy = 524288;

// One package version from the policy's catalogue, with the native name and version the plan must
// use for it.
struct qualification {
  ID package_ref;
  std::string version_id;
  nativePackageRecord native_package;
};
QB_JSON_FIELDS(qualification, field("package_ref", &qualification::package_ref),
               field("version_id", &qualification::version_id),
               field("native_package", &qualification::native_package));
struct policyQualifications {
  std::vector<qualification> catalog_qualifications;
};
QB_JSON_FIELDS(policyQualifications, field("catalog_qualifications", &policyQualifications::catalog_qualifications));

// The names and native versions of every bound package version, by key.
struct nativeTables {
  std::map<std::string, std::string> names;
  std::map<std::string, std::string> versions;

  // Refuses a record without a name or version and a key that is already present, so a retained,
  // dynamic or Workshop package cannot replace the entry of a catalogue one.
  Error add(const ID& ref, std::string_view version, const json::RawJSON& package) {
    Result<nativePackageRecord> record =
        json::Unmarshal<nativePackageRecord>(package.text, json::DecodeOptions::Lenient());
    const std::string key = planner::NativeInfoKey(ref, version);
    if (!record || record->package_name.empty() || record->package_version.empty() || names.contains(key)) {
      return stale();
    }
    names[key] = record->package_name;
    versions[key] = record->package_version;
    return {};
  }
};

// A value that cannot be brought into canonical form within the size limit counts as a stale plan;
// an encoding error is returned as it is.
template <class T>
Result<json::RawJSON> canonicalOf(const T& value) {
  std::string encoded = QB_TRY(json::Marshal(value));
  Result<std::string> canonical = signing::CanonicalJSON(encoded, kMaxCanonicalPolicy);
  if (!canonical) return Fail(stale());
  return json::RawJSON{*canonical};
}

// Two absent digests are equal; an absent one differs from any present one.
bool sameOptional(const std::optional<Digest>& a, const std::optional<Digest>& b) { return a == b; }

}  // namespace

// Checks the native part of a plan against the request, the policy and the resolved packages.
// set.native and set.nativeTarget are written only at the very end, so after an error the set
// holds no half-read native plan.
Error readNativePlan(frozenSet& set, const Request& request, const NativeChecks* checks) {
  const planner::PlanDocument& doc = set.document;
  // A plan without a deployment must not carry any other native member; one left over makes it
  // stale instead of being ignored.
  if (doc.NativeDeployment.empty() || doc.NativeDeployment.text == "null") {
    if (!doc.NativePolicy.empty() || !doc.NativeTarget.empty() || doc.NativeCreatedEmptyAt || doc.NativeInfos ||
        doc.NativeApplied) {
      return stale();
    }
    return {};
  }
  const modwire::ApplyPlan* payload = std::get_if<modwire::ApplyPlan>(&request.Command.Payload);
  if (payload == nullptr) return domain::CodeInvalidInput.AsError();
  Result<nativePlan> plan = json::Unmarshal<nativePlan>(doc.NativeDeployment.text, json::DecodeOptions::Lenient());
  if (!plan || plan->driver != "PALWORLD_WORKSHOP_V1" || plan->mode != "ON_USER_START") return stale();
  // Validate returns an error, so a true value here means an invalid number. The plan must also
  // have been prepared for the generation the command expects.
  if (!plan->application_revision || plan->application_revision->Validate() || !plan->last_applied_generation ||
      plan->last_applied_generation->Validate() || !plan->prepared_generation ||
      plan->prepared_generation->Uint64() != payload->ExpectedGeneration) {
    return stale();
  }
  // Equal counts, together with the lookup and the duplicate test in the loop below, make the
  // plan's packages and the resolved ones match one to one.
  if (set.after.size() != plan->packages.size()) return stale();
  if (std::find(payload->RequiredDrivers.begin(), payload->RequiredDrivers.end(), "PALWORLD_WORKSHOP_V1") ==
      payload->RequiredDrivers.end()) {
    return stale();
  }
  // The canonical policy is both hashed here and stored later, so the recorded text is the one
  // whose digest the plan names.
  Result<std::string> policy = signing::CanonicalJSON(doc.NativePolicy.text, kMaxCanonicalPolicy);
  if (!policy || commandDigest(*policy) != plan->policy_sha256) return stale();
  Result<journal::ActualSet> target = json::Unmarshal<journal::ActualSet>(doc.NativeTarget.text);
  // The digest is computed from the document's own text, not from the decoded set encoded again.
  Result<Digest> targetDigest = signing::NativeSetDigest(doc.NativeTarget.text);
  if (!target || !targetDigest || *targetDigest != plan->target_set_sha256 ||
      target->InstanceID != request.Command.Binding.InstanceID) {
    return stale();
  }
  const std::uint64_t revision = plan->application_revision->Uint64().value_or(0);
  const std::uint64_t applied = plan->last_applied_generation->Uint64().value_or(0);
  if (doc.NativeCreatedEmptyAt) {
    // A first install has to start from nothing: expected and applied generation 0, revision 1, a
    // non-zero time and no packages before or applied.
    if (!request.Features.NativeFirstInstall || doc.Command.Action != "INSTALL" || payload->ExpectedGeneration != 0 ||
        applied != 0 || revision != 1 || *doc.NativeCreatedEmptyAt == Time{} ||
        (doc.Solver.Before && !doc.Solver.Before->empty()) || (doc.NativeApplied && !doc.NativeApplied->empty())) {
      return stale();
    }
  }

  journal::NativePreparation prep;
  prep.HostID = request.Command.Binding.HostID;
  prep.AccountID = request.Principal.AccountID;
  prep.ExpectedRevision = revision;
  prep.AppliedGeneration = applied;
  prep.SetSHA256 = plan->target_set_sha256;
  prep.PolicySHA256 = plan->policy_sha256;
  prep.Deployment = doc.NativeDeployment;
  prep.Policy = json::RawJSON{*policy};
  prep.Action = doc.Command.Action.String();
  prep.Infos = doc.NativeInfos;

  nativeTables tables;
  Result<policyQualifications> qualified =
      json::Unmarshal<policyQualifications>(*policy, json::DecodeOptions::Lenient());
  if (!qualified) return stale();
  // Catalogue entries are written straight into the tables, so they must come before the add calls
  // below, which refuse a key that is already taken.
  for (const qualification& q : qualified->catalog_qualifications) {
    const std::string key = planner::NativeInfoKey(q.package_ref, q.version_id);
    tables.names[key] = q.native_package.package_name;
    tables.versions[key] = q.native_package.package_version;
  }
  const bool applies = doc.NativeApplied && !doc.NativeApplied->empty();
  if (!doc.RetainedPackages.empty()) {
    if (checks == nullptr || !checks->RetainedPlanBindings) return unavailable();
    Result<std::vector<nativeBinding>> retained = checks->RetainedPlanBindings(doc);
    if (!retained) return stale();
    for (const nativeBinding& b : *retained) QB_CHECK(tables.add(b.PackageRef, b.Version, b.Package));
    prep.RetainedPackages = QB_TRY(canonicalOf(doc.RetainedPackages));
    // The applied list is recorded only when the plan has retained or dynamic packages. The branch
    // below fills it if this one did not.
    if (applies) prep.NativeApplied = QB_TRY(canonicalOf(*doc.NativeApplied));
  }
  if (!doc.DynamicPackages.empty()) {
    if (checks == nullptr || !checks->DynamicPlanBindings) return unavailable();
    Result<std::vector<nativeBinding>> dynamic = checks->DynamicPlanBindings(doc);
    if (!dynamic) return stale();
    for (const nativeBinding& b : *dynamic) QB_CHECK(tables.add(b.PackageRef, b.Version, b.Package));
    prep.DynamicPackages = QB_TRY(canonicalOf(doc.DynamicPackages));
    if (applies && prep.NativeApplied.empty()) prep.NativeApplied = QB_TRY(canonicalOf(*doc.NativeApplied));
  }
  if (doc.Workshop) {
    if (checks == nullptr || !checks->WorkshopPlanBinding) return unavailable();
    Result<workshopBinding> bound = checks->WorkshopPlanBinding(doc);
    // The Workshop binding must name the instance and host of this command, so a binding made for
    // another instance is refused.
    if (!bound || doc.Workshop->Binding.InstanceID != request.Command.Binding.InstanceID ||
        doc.Workshop->Binding.HostID != request.Command.Binding.HostID) {
      return stale();
    }
    QB_CHECK(tables.add(bound->PackageRef, bound->Version, bound->Package));
    prep.Workshop = json::RawJSON{QB_TRY(json::Marshal(*doc.Workshop))};
  }

  const ID& correlation = request.Command.Binding.OperationID;
  std::set<std::string> seen;
  for (const nativeMember& m : plan->packages) {
    const std::string ref = m.identity.PackageRef.String();
    auto after = set.after.find(ref);
    // Refuses a package that the plan did not resolve, one listed twice, and one whose identity
    // differs from the resolved package.
    if (after == set.after.end() || !seen.insert(ref).second || !(after->second.Identity == m.identity)) {
      return stale();
    }
    const planner::Resolved& now = after->second;
    if (now.Enabled != m.enabled || !now.VersionID || !now.ContentSHA256) return stale();
    const std::string key = planner::NativeInfoKey(m.identity.PackageRef, *now.VersionID);
    auto name = tables.names.find(key);
    auto version = tables.versions.find(key);
    // The name and version the deployment states must be those of the binding for this exact
    // package version.
    if (name == tables.names.end() || name->second.empty() || name->second != m.native_package.package_name ||
        version == tables.versions.end() || version->second != m.native_package.package_version) {
      return stale();
    }
    // Gathers the earlier states of this package from the solver's starting set and from the
    // applied list, which can differ. Only the starting set decides whether the package was
    // disabled before.
    bool disabledBefore = false;
    std::vector<const planner::Installed*> earlier;
    if (doc.Solver.Before) {
      for (const planner::Installed& e : *doc.Solver.Before) {
        if (e.Identity.PackageRef != m.identity.PackageRef) continue;
        if (!e.Enabled) disabledBefore = true;
        earlier.push_back(&e);
      }
    }
    if (doc.NativeApplied) {
      for (const planner::Installed& e : *doc.NativeApplied) {
        if (e.Identity.PackageRef == m.identity.PackageRef) earlier.push_back(&e);
      }
    }
    for (const planner::Installed* e : earlier) {
      if (!e->VersionID) continue;
      // Another version ID or another content digest counts as a change, so new content under the
      // same ID is caught as well.
      const bool changed = *e->VersionID != *now.VersionID || !sameOptional(e->ContentSHA256, now.ContentSHA256);
      // A package may change only if it is enabled now and was not disabled before; switching it
      // on and updating it therefore take two plans.
      if (changed && (!now.Enabled || disabledBefore)) return nativePlanFailure(correlation, "NATIVE_DISABLED_UPDATE");
      auto was = tables.versions.find(planner::NativeInfoKey(m.identity.PackageRef, *e->VersionID));
      // The earlier native version has to be known even if nothing changed, because without it the
      // comparison below would have nothing to compare with.
      if (was == tables.versions.end() || was->second.empty()) {
        return nativePlanFailure(correlation, "NATIVE_BASELINE_UNKNOWN");
      }
      // Going from v1 to v2 while both have package_version "1.0" is refused here. From "1.0" to
      // "1.1" passes, and so does an unchanged package, whose versions are equal by nature.
      if (changed && was->second == m.native_package.package_version) {
        return nativePlanFailure(correlation, "NATIVE_VERSION_NOT_CHANGED");
      }
    }
  }
  set.native = std::move(prep);
  set.nativeTarget = std::move(*target);
  return {};
}

}  // namespace qb::modmanager::commit

#include "modmanager/executor/native/palworld/palworld.h"
#include "modmanager/planner/native.h"

namespace qb::modmanager::commit {

namespace {

namespace palworld = executor::native::palworld;

// A staged catalogue package described by the Palworld package model; the
// description itself is not kept.
Error describePalworld(const Context& ctx, const nativeDescription& d) {
  // Only the outcome of Describe counts: a package the model cannot describe fails the
  // preparation.
  QB_CHECK(ctx.Err());
  palworld::Request r;
  r.Material = d.Material;
  r.Source = d.Source;
  r.Identity = d.Identity;
  r.Version = domain::InstalledVersion{d.VersionID, d.ContentSHA256};
  r.ContentRevision = d.ContentRevision;
  r.InfoBytes = d.Info;
  for (const nativeDescription::file& f : d.Files) {
    // Checked before the cast, which would turn a size of -1 into the largest unsigned value.
    if (f.Size < 0) return domain::ErrInvalidValue;
    r.Files.push_back({domain::RelativePath(f.Path), static_cast<std::uint64_t>(f.Size), f.SHA256});
  }
  auto described = palworld::Describe(r);
  return described ? Error() : described.error();
}

// The values are matched by position, so their order must follow the member order of
// nativeBinding.
nativeBinding fromPlanner(const planner::NativeBinding& b) {
  return {b.Source, b.PackageRef, b.PackageID, b.Version,
          b.ContentRevision, b.Package};
}

// An error from the planner is passed on unchanged, and an empty list stays a valid, empty result.
Result<std::vector<nativeBinding>> fromPlanner(Result<std::vector<planner::NativeBinding>> list) {
  if (!list) return Fail(list.error());
  std::vector<nativeBinding> out;
  for (const planner::NativeBinding& b : *list) out.push_back(fromPlanner(b));
  return out;
}

}  // namespace

// Fills the hooks with the planner's functions and the Palworld description. The code above tests
// each hook before calling it and answers with CodeCapabilityUnavailable if it is empty, so a hook
// left out here would turn off the plans that need it.
NativeChecks PlannerNativeChecks() {
  NativeChecks c;
  c.WorkshopPlanBinding = [](const planner::PlanDocument& doc) -> Result<workshopBinding> {
    planner::NativeBinding b = QB_TRY(planner::WorkshopPlanBinding(doc));
    // Also matched by position; of the binding's source only the ID is kept.
    return workshopBinding{b.PackageRef, b.Source.ID, b.PackageID, b.Version, b.SHA256, b.Package};
  };
  c.IsNativeIntegration = [](const integration::Document& d) { return planner::IsNativeIntegration(d); };
  c.NativeExecutionPolicy = [](const planner::PlanDocument& doc, const integration::Document& d) {
    return planner::NativeExecutionPolicy(doc, d);
  };
  c.NativeBasePolicyDigest = [](const planner::PlanDocument& doc) { return planner::NativeBasePolicyDigest(doc); };
  c.NativeBindings = [](const integration::Document& d) { return fromPlanner(planner::NativeBindings(d)); };
  c.DynamicPlanBindings = [](const planner::PlanDocument& doc) { return fromPlanner(planner::DynamicPlanBindings(doc)); };
  c.RetainedPlanBindings = [](const planner::PlanDocument& doc) {
    return fromPlanner(planner::RetainedPlanBindings(doc));
  };
  c.Describe = describePalworld;
  return c;
}

}  // namespace qb::modmanager::commit
