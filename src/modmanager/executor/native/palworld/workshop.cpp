// Workshop packages as native packages: the preflight's description from
// the package's own rules resolved under the integration's Workshop policy
// and ruleset, the launch's description rebuilt from the frozen record of a
// committed plan, and the two finishing steps both share: the dependency
// binding by package name and the projection of the resolved plan onto
// outputs.
#include <algorithm>
#include <set>

#include "base/encoding/ascii.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/native/palworld/internal.h"
#include "modmanager/integration/ruleset.h"
#include "modmanager/managedpaths/paths.h"
#include "modmanager/workshopgames/workshopgames.h"
#include "modmanager/workshoprules/profile.h"
#include "modmanager/workshoprules/tree.h"

namespace qb::modmanager::executor::native::palworld {

namespace {

// Two entry points turn a Workshop item into a Description: DescribeWorkshop resolves the item's
// rules under a policy and a ruleset, while describePreparedWorkshop rebuilds one from a stored
// declaration and profile and refuses when a fresh resolution no longer matches them. Both fill
// descriptionData without outputs, let bindWorkshopDependencies check the given dependencies and
// record their pins, and finish in projectResolvedDescription, which turns the plan's files and
// controls into outputs. That order is needed: the binding compares materialSHA256 and reads the
// rules, and the projection reads the package name and both output limits.
constexpr std::size_t kMaxSealedFiles = 100000;
constexpr std::size_t kMaxDependencies = 64;
// 512 MiB (512 * 1024 * 1024), handed to the check of the frozen mutable scopes as its last bound,
// whatever snapshot limit the profile itself carries.
constexpr std::uint64_t kSnapshotCeiling = 536870912;
constexpr std::string_view kWorkshopTask = "WORKSHOP_TASK";

// Names go through the same folding as paths, so two names that fold to one path count as the same
// package. The owners map and its lookups use ASCII lower case instead.
bool sameIgnoringCase(std::string_view a, std::string_view b) {
  return managedpaths::foldPath(a) == managedpaths::foldPath(b);
}

// Only the server rules are carried over, so the Lua test in bindWorkshopDependencies looks at
// nothing else. The dependencies set here are the manifest's explicit ones and last only until the
// binding replaces them with the resolved list.
nativeformat::Info infoOf(const workshoprules::ParsedPackage& p) {
  nativeformat::Info info;
  info.PackageName = p.PackageName;
  info.Version = p.Version;
  info.MinRevision = p.MinRevision;
  info.Dependencies = p.ExplicitDependencies;
  for (const workshoprules::DeclaredRule& r : p.ServerRules) info.Rules.push_back({r.Type, r.Target});
  return info;
}

// A flat list in the order of the dependencies, with repeats kept. It feeds both the resolver and
// the collision check at the end of the projection, so the two judge the item against the same
// paths.
std::vector<std::string> dependencyOutputs(const std::vector<Description>& dependencies) {
  std::vector<std::string> out;
  for (const Description& d : dependencies) {
    for (const Output& o : descriptionFields::of(d).outputs) out.push_back(o.File.Path.String());
  }
  return out;
}

// Whether a catalogue qualification vouches for exactly this dependency.
bool vouches(const json::Value& q, const descriptionData& dep) {
  // Seven fields must agree at once, and the name is compared byte for byte here. The dependency's
  // Info.json is hashed from the bytes it holds, so a changed manifest fails even when its pin
  // still matches.
  const json::Value* native = obj(q.Find("native_package"));
  return str(obj(q.Find("source_ref")), "id") == dep.pin.source && str(&q, "package_ref") == dep.pin.packageRef &&
         str(&q, "version_id") == dep.pin.version && str(&q, "content_revision") == dep.pin.revision &&
         str(&q, "content_sha256") == dep.pin.sha256 && str(native, "package_name") == dep.info.PackageName &&
         str(native, "info_sha256") == digest(dep.infoBytes);
}

// The depth-first walk over the dependency owners.
struct dependencyWalk {
  // Held by reference, so the map must outlive the walk; bindWorkshopDependencies keeps both on
  // its stack.
  const std::map<std::string, const Description*>& owners;
  // The names on the path now being walked, while visited holds the finished ones. With A
  // requiring B and B requiring A, the walk enters A, then B, and meets A again while it is still
  // here, which is a cycle; a package shared by two others is found in visited instead and passes.
  std::set<std::string> visiting;
  std::set<std::string> visited;

  Error visit(const std::string& name, const packagePin& pin) {
    auto it = owners.find(encoding::ToLowerASCII(name));
    if (it == owners.end()) return NewWorkshopOutputError("WORKSHOP_DEPENDENCY_UNVERIFIED", name);
    const auto& owner = descriptionFields::of(*it->second);
    // The map finds the owner by its lower-case name, and this then demands the exact spelling and
    // an equal pin. It runs before the visited test so that each edge leading to a package is
    // checked, not only the first one to reach it.
    if (owner.info.PackageName != name || owner.pin != pin) {
      return NewWorkshopOutputError("WORKSHOP_DEPENDENCY_UNVERIFIED", name);
    }
    if (visiting.contains(name)) return domain::CodeDependencyConflict.AsError();
    if (visited.contains(name)) return {};
    visiting.insert(name);
    for (const auto& [n, p] : owner.dependencies) QB_CHECK(visit(n, p));
    // An error below returns before this line and leaves the name in visiting. That has no effect,
    // because the first error ends the whole walk.
    visiting.erase(name);
    visited.insert(name);
    return {};
  }
};

}  // namespace

Error NewWorkshopOutputError(std::string code, std::string object, std::optional<nativeformat::Rule> rule) {
  // Built before code and object are moved into the typed error, since they can't be read
  // afterwards. The text reads like "WORKSHOP_DEPENDENCY_MISSING: UE4SSExperimentalPW", and the
  // wrapped cause lets a caller that knows only the domain codes see an unavailable capability.
  std::string message = code + ": " + object;
  return Error::Typed(std::move(message), WorkshopOutputError{std::move(code), std::move(object), std::move(rule)},
                      domain::CodeCapabilityUnavailable.AsError());
}

// Expects the name, rules, pin, directory and materialSHA256 of d to be set. It writes to d while
// it is still checking, so after an error d is partly filled and both describing functions drop
// it.
Error bindWorkshopDependencies(descriptionData& d, std::string_view integrationJSON,
                               const std::vector<Description>& dependencies,
                               const std::vector<std::string>& required) {
  // 1. Limits and body.
  if (dependencies.size() > kMaxDependencies) return invalid();
  const json::Value body = decodeLoose(integrationJSON);
  if (!body.is_object()) return invalid();
  const auto& qualifications = arr(body.Find("catalog_qualifications"));
  // 2. A Workshop package never stands in for a catalogue package.
  for (const json::Value& q : qualifications) {
    // The name is compared without regard to case and the package reference exactly, so a package
    // "Self" conflicts with a qualification for "SELF". Either match alone is enough to refuse.
    if (sameIgnoringCase(str(obj(q.Find("native_package")), "package_name"), d.info.PackageName) ||
        str(&q, "package_ref") == d.pin.packageRef) {
      return conflict();
    }
  }
  // 3. The owners, each vouched for.
  std::map<std::string, const Description*> owners;
  for (const Description& dep : dependencies) {
    const auto& f = descriptionFields::of(dep);
    // A dependency has to produce at least one output and may share neither name, package
    // reference nor directory with the item. It must also come from the same integration text,
    // which equal materialSHA256 values show. The map lookup refuses two dependencies whose names
    // differ only in ASCII case.
    if (f.outputs.empty() || sameIgnoringCase(f.info.PackageName, d.info.PackageName) ||
        owners.contains(encoding::ToLowerASCII(f.info.PackageName)) || f.pin.packageRef == d.pin.packageRef ||
        f.directory == d.directory || f.materialSHA256 != d.materialSHA256) {
      return conflict();
    }
    // A description marked dynamicCOS needs no catalogue entry; any other must be matched by a
    // single qualification in full, not by fields spread over several.
    if (!f.dynamicCOS && std::none_of(qualifications.begin(), qualifications.end(),
                                      [&](const json::Value& q) { return vouches(q, f); })) {
      return NewWorkshopOutputError("WORKSHOP_DEPENDENCY_UNVERIFIED", f.info.PackageName);
    }
    // Points into the caller's vector, which stays unchanged for the whole call.
    owners[encoding::ToLowerASCII(f.info.PackageName)] = &dep;
  }
  // 4. Shared enablement.
  if (std::any_of(d.info.Rules.begin(), d.info.Rules.end(), [](const nativeformat::Rule& r) { return r.Type == "Lua"; })) {
    d.sharedName = d.info.PackageName;
  }
  // 5, 6. The required dependencies and their pins.
  d.info.Dependencies = required;
  for (const std::string& name : required) {
    auto it = owners.find(encoding::ToLowerASCII(name));
    // The lookup ignores case but the name must match exactly, so "ue4ssexperimentalpw" given for
    // "UE4SSExperimentalPW" is found and still reported as missing.
    if (it == owners.end() || descriptionFields::of(*it->second).info.PackageName != name) {
      return NewWorkshopOutputError("WORKSHOP_DEPENDENCY_MISSING", name);
    }
    d.dependencies[name] = descriptionFields::of(*it->second).pin;
  }
  // 7, 8. Every given dependency is reached, and none through a cycle.
  dependencyWalk walk{owners, {}, {}};
  // The walk starts from the required packages only and follows the pins that each owner recorded
  // for its own dependencies, so an indirect one must be among the given dependencies too.
  for (const auto& [name, pin] : d.dependencies) QB_CHECK(walk.visit(name, pin));
  // visit admits one exact spelling for each owner, so visited can't hold more names than there
  // are owners, and a smaller count means that some given package was never reached. With the
  // loader and an unrequired "Spare", 1 < 2 gives the conflict.
  if (walk.visited.size() < owners.size()) return domain::CodeDependencyConflict.AsError();
  return {};
}

Result<Description> projectResolvedDescription(Description out, const workshoprules::ResolvedPlan& plan,
                                               const std::vector<Description>& dependencies) {
  descriptionData& d = descriptionFields::of(out);
  d.outputRoots = plan.OutputRoots;
  for (const workshoprules::MappedFile& f : plan.Files) {
    Output o;
    o.Owner = d.info.PackageName;
    o.File = {domain::RelativePath(f.DestinationPath), f.Size, f.SHA256};
    o.Class = kClassCode;
    o.Source = f.SourcePath;
    d.outputs.push_back(std::move(o));
  }
  for (const workshoprules::ControlFileSpec& c : plan.Controls) {
    Output o;
    o.Owner = d.info.PackageName;
    o.File = {domain::RelativePath(c.RelativePath), c.Size, c.SHA256};
    o.Class = kClassGeneratedControl;
    o.Control = c.Kind;
    d.outputs.push_back(std::move(o));
  }
  // Sorted by path, so the result doesn't depend on the order in which the plan lists files and
  // controls.
  std::sort(d.outputs.begin(), d.outputs.end(),
            [](const Output& a, const Output& b) { return a.File.Path.String() < b.File.Path.String(); });
  std::uint64_t sum = 0;
  std::vector<std::string> own;
  for (const Output& o : d.outputs) {
    // Subtracting keeps the test free of overflow: sum never exceeds maxBytes, so the difference
    // can't wrap. With a limit of 100 and 60 used, a file of 50 fails against the remaining 40,
    // while one of 40 just fits.
    if (o.File.Size > d.maxBytes - sum) return Fail(invalid());
    sum += o.File.Size;
    own.push_back(o.File.Path.String());
  }
  // The item's own paths are checked alone first, so a clash within the item is invalid input and
  // only a clash with a dependency's output becomes a conflict below.
  if (d.outputs.size() > d.maxFiles || outputTree(own)) return Fail(invalid());
  std::vector<std::string> all = dependencyOutputs(dependencies);
  all.insert(all.end(), own.begin(), own.end());
  if (outputTree(all)) return Fail(conflict());
  return out;
}

Error matchPreparedDependencies(const descriptionData& d, const json::Value* declaration) {
  const auto& bindings = arr(declaration->Find("dependency_bindings"));
  // Equal counts, names that all exist and no name twice together prove that both sets are the
  // same. With pins A and B, the bindings A, A pass the count but fail on the second insert.
  if (bindings.size() != d.dependencies.size()) return stale();
  std::set<std::string> seen;
  for (const json::Value& b : bindings) {
    const std::string name = str(&b, "package_name");
    auto it = d.dependencies.find(name);
    if (it == d.dependencies.end() || !seen.insert(name).second || it->second != bindingPin(&b)) return stale();
  }
  return {};
}

Result<Description> DescribeWorkshop(const WorkshopRequest& r) {
  // 1. The policy.
  integration::WorkshopCheckPolicy policy =
      QB_TRY(integration::SelectWorkshopCheck(r.Integration, r.Source, r.Target));
  // 2. The request.
  if (!r.LowPrivilege || r.Identity.Validate() || r.Version.Validate() || r.Identity.SourceID != policy.Source.ID ||
      std::to_string(r.SourceDirectory) != r.Identity.PackageID || r.Ruleset == nullptr) {
    // The directory number is compared as decimal text, so the package ID must be written in plain
    // form: directory 42 gives "42", which doesn't match an ID of "042".
    return Fail(invalid());
  }
  // 3. The revision.
  QB_CHECK(domain::ParseDecimal(r.ContentRevision));
  // 4, 5. The ruleset for this item and manifest, of the package's game.
  integration::WorkshopCheckTarget target = r.Target;
  // Item and manifest are taken from the request's identity and version, so the ruleset is
  // selected for exactly the package being described. The copy leaves r.Target as the caller gave
  // it.
  target.ItemID = r.Identity.PackageID;
  target.Manifest = r.Version.VersionID;
  integration::SelectedRuleset selected =
      QB_TRY(integration::SelectWorkshopRuleset(policy, *r.Ruleset, target, &workshopgames::DefaultRegistry()));
  if (selected.Spec.EcosystemID != r.Identity.EcosystemID) return Fail(invalid());
  // 6. The sealed tree.
  if (r.Files.empty() || r.Files.size() > kMaxSealedFiles) return Fail(invalid());
  auto tree = workshoprules::IndexSealedTree(r.Files, policy.MaxFiles, policy.MaxExpandedBytes);
  // Ties the listed files to the version: from here on everything is resolved against the content
  // that the version's digest names.
  if (!tree || tree->Digest() != r.Version.ContentSHA256) return Fail(invalid());
  // 7. The manifest; its first problem is the user's to act on.
  auto manifest = selected.Spec.EffectiveHooks().ParseManifest(r.InfoBytes, &*tree);
  if (!manifest) return Fail(invalid());
  if (!manifest->Issues.empty()) {
    return Fail(NewWorkshopOutputError(manifest->Issues.front().Code, manifest->Issues.front().Object));
  }
  // 8, 9. Resolution against the dependencies' outputs.
  workshoprules::ResolveInput input{selected.Spec,      selected.Ruleset,        manifest->Package,
                                    &*tree,             policy.MaxExpandedBytes, policy.MaxFiles,
                                    dependencyOutputs(r.Dependencies)};
  auto plan = workshoprules::Resolve(input);
  if (!plan) {
    // Both forms of invalid input are reduced to the plain invalid error; any other failure of the
    // resolver reaches the caller unchanged.
    if (domain::HasCode(plan.error(), domain::CodeInvalidInput) || Is(plan.error(), domain::ErrInvalidValue)) {
      return Fail(invalid());
    }
    return Fail(plan.error());
  }
  // 10. The first issue of the resolution.
  if (!plan->Issues.empty()) {
    const workshoprules::RuleIssue& issue = plan->Issues.front();
    // An output conflict takes the same error as the later collision checks. Other issues keep
    // their code and object, and the rule that caused them if there is one.
    if (issue.Code == workshoprules::kIssueOutputConflict) return Fail(conflict());
    std::optional<nativeformat::Rule> rule;
    if (issue.Rule) rule = nativeformat::Rule{issue.Rule->Type, issue.Rule->Target};
    return Fail(NewWorkshopOutputError(issue.Code, issue.Object, std::move(rule)));
  }
  // 11. The description, without outputs yet.
  Description out;
  // d refers into out, so it must not be used once out has been moved into the projection.
  descriptionData& d = descriptionFields::of(out);
  d.info = infoOf(manifest->Package);
  d.infoBytes = r.InfoBytes;
  d.directory = r.SourceDirectory;
  d.maxBytes = plan->MaxOutputBytes;
  d.maxFiles = plan->MaxOutputFiles;
  d.pin = {r.Identity.SourceID.String(), r.Identity.PackageRef.String(), r.Version.VersionID, r.ContentRevision,
           tree->Digest().String()};
  const std::string integrationJSON = r.Integration.Document.JSON();
  // The digest is taken over the very text that the binding then decodes, and dependencies must
  // carry the same one. Their descriptions therefore have to be made from this document's JSON()
  // text, not from an equal document in another layout.
  d.materialSHA256 = digest(integrationJSON);
  // 12, 13. Dependencies and outputs.
  QB_CHECK(bindWorkshopDependencies(d, integrationJSON, r.Dependencies, plan->Dependencies));
  return projectResolvedDescription(std::move(out), *plan, r.Dependencies);
}

Result<Description> DescribePreparedWorkshop(const Request& r, std::string_view declaration,
                                             std::string_view frozenProfile,
                                             const std::vector<Description>& dependencies) {
  if (r.Material == nullptr) return Fail(invalid());
  return describePreparedWorkshop(r.Material->JSON(), r, declaration, frozenProfile, dependencies);
}

// A record that no longer fits answers stale, sealed content that differs answers conflict, and a
// program file answers capability unavailable. Errors from the verification of the frozen profile
// and scopes and from the shared finishing steps pass through as they are.
Result<Description> describePreparedWorkshop(const std::string& materialJSON, const Request& r,
                                             std::string_view declarationText, std::string_view profileText,
                                             const std::vector<Description>& dependencies) {
  // 1. Decoding.
  const json::Value declaration = decodeLoose(declarationText);
  const json::Value profile = decodeLoose(profileText);
  if (!declaration.is_object() || !profile.is_object()) return Fail(stale());
  // 2. The frozen identity.
  const std::string ref = str(&profile, "ref");
  if (str(&declaration, "content_scope") != kWorkshopTask || r.Identity.Validate() || r.Version.Validate() ||
      r.Identity.SourceID != r.Source.ID || str(&declaration, "source_directory_id") != r.Identity.PackageID ||
      str(&declaration, "output_profile_ref") != ref || ref != "ws-" + r.Version.ContentSHA256.String().substr(0, 61)) {
    return Fail(stale());
  }
  // 3. The game.
  const workshoprules::GameSpec* spec = workshopgames::DefaultRegistry().LookupByEcosystem(r.Identity.EcosystemID);
  if (spec == nullptr) return Fail(stale());
  // 4. The sealed tree.
  if (r.Files.empty() || r.Files.size() > kMaxSealedFiles) return Fail(conflict());
  // No policy is at hand here, so no policy limits are passed. The file count was bounded just
  // above, and the output limits come from the frozen profile.
  auto tree = workshoprules::IndexSealedTree(r.Files, 0, 0);
  if (!tree || tree->Digest() != r.Version.ContentSHA256 ||
      str(&declaration, "package_tree_sha256") != tree->Digest().String()) {
    return Fail(conflict());
  }
  // 5. No programs.
  if (!tree->FirstProgramFile().empty()) return Fail(domain::CodeCapabilityUnavailable.AsError());
  // 6. The manifest against the declaration.
  auto manifest = spec->EffectiveHooks().ParseManifest(r.InfoBytes, &*tree);
  // The info digest covers the raw bytes, so even an edit that leaves name, version and minimum
  // revision as they were makes the record stale.
  if (!manifest || !manifest->Issues.empty() || manifest->Package.PackageName != str(&declaration, "package_name") ||
      manifest->Package.Version != str(&declaration, "package_version") ||
      manifest->Package.MinRevision != str(&declaration, "min_revision") ||
      str(&declaration, "info_sha256") != digest(r.InfoBytes)) {
    return Fail(stale());
  }
  // 7. Limits.
  const json::Value* limits = obj(profile.Find("limits"));
  const std::uint64_t maxOutputBytes = materialNumber(limits, "max_output_bytes");
  const std::uint64_t maxOutputFiles = materialNumber(limits, "max_output_files");
  const std::uint64_t maxMutableBytes = materialNumber(limits, "max_mutable_bytes");
  // materialNumber returns a plain integer, which can't show whether the field was there or had
  // the right type. The decimal check further down reads the fields again for that.
  const std::uint64_t maxMutableFiles = materialNumber(limits, "max_mutable_files");
  const std::uint64_t maxSnapshotBytes = materialNumber(limits, "max_snapshot_bytes");
  // 8. No fixed game-written paths.
  if (!arr(profile.Find("mutable_paths")).empty()) return Fail(stale());
  // 9. The frozen scopes.
  auto scopes = workshoprules::ParseFrozenMutableScopes(profile);
  if (!scopes) return Fail(stale());
  // 10. The limits are decimal texts.
  auto decimalText = [&](std::string_view key) {
    const json::Value* v = limits != nullptr ? limits->Find(key) : nullptr;
    return v != nullptr && v->is_string() && domain::ParseDecimal(v->string_value()).has_value();
  };
  // The file quota may be absent only while there are no scopes; once it is present it must be
  // decimal text, with or without scopes.
  const bool hasMutableFiles = limits != nullptr && limits->Find("max_mutable_files") != nullptr;
  if ((hasMutableFiles && !decimalText("max_mutable_files")) || (!hasMutableFiles && !scopes->empty()) ||
      !decimalText("max_mutable_bytes") || !decimalText("max_snapshot_bytes")) {
    return Fail(stale());
  }
  // 11. The frozen content.
  workshoprules::FrozenProfile frozen;
  for (const json::Value& rule : arr(profile.Find("rules"))) {
    frozen.Rules.push_back({str(&rule, "type"), str(&rule, "source_target"), str(&rule, "source_kind"),
                            str(&rule, "destination_prefix")});
  }
  for (const json::Value& f : arr(profile.Find("immutable_files"))) {
    // The entries here are bare path strings, so an entry given as an object makes the record
    // stale.
    if (!f.is_string()) return Fail(stale());
    frozen.ImmutableFiles.push_back(f.string_value());
  }
  for (const json::Value& c : arr(profile.Find("generated_controls"))) {
    frozen.Controls.push_back({str(&c, "kind"), str(&c, "relative_path"), domain::Digest(str(&c, "sha256"))});
  }
  frozen.MaxBytes = maxOutputBytes;
  frozen.MaxFiles = maxOutputFiles;
  // 12 to 14. The resolution must give exactly the frozen profile and scopes.
  workshoprules::ResolvedPlan plan =
      QB_TRY(workshoprules::VerifyFrozenProfile(*spec, manifest->Package, &*tree, frozen, dependencyOutputs(dependencies)));
  // Runs second because it needs the plan that the profile check returns: the frozen scopes and
  // quotas are held against what the rules give now.
  QB_CHECK(workshoprules::VerifyFrozenMutableScopes(plan, *scopes, maxMutableBytes, maxMutableFiles, maxSnapshotBytes,
                                                    kSnapshotCeiling));
  // 15. The source directory is the item number.
  auto directory = domain::ParseDecimal(r.Identity.PackageID);
  // The parse result is tested first, as it can't be read after a failure. Zero is refused as a
  // directory number.
  if (!directory || *directory->Uint64() == 0) return Fail(stale());
  // 16. The description, without outputs yet.
  Description out;
  descriptionData& d = descriptionFields::of(out);
  d.info = infoOf(manifest->Package);
  d.infoBytes = r.InfoBytes;
  d.directory = *directory->Uint64();
  d.maxBytes = plan.MaxOutputBytes;
  d.maxFiles = plan.MaxOutputFiles;
  // The mutable limits and scopes are set on this path only; a description from DescribeWorkshop
  // leaves them at their defaults.
  d.maxMutable = maxMutableBytes;
  d.maxMutableFiles = maxMutableFiles;
  d.mutableScopes = *scopes;
  d.pin = {r.Source.ID.String(), r.Identity.PackageRef.String(), r.Version.VersionID, r.ContentRevision,
           tree->Digest().String()};
  d.materialSHA256 = digest(materialJSON);
  // 17 to 19. Dependencies, exactly the frozen pins, and outputs.
  QB_CHECK(bindWorkshopDependencies(d, materialJSON, dependencies, plan.Dependencies));
  // Has to follow the binding, which fills the pins compared here. The binding shows that the
  // given dependencies are consistent, and this shows that they are the ones the plan was
  // committed with.
  QB_CHECK(matchPreparedDependencies(d, &declaration));
  return projectResolvedDescription(std::move(out), plan, dependencies);
}

}  // namespace qb::modmanager::executor::native::palworld
