/*
 * Runs one preflight as a single pass in which each step uses only what earlier steps have
 * confirmed: authority, sealed content, instance facts, documents, then files. Two channels carry
 * bad news. An Error ends the pass with an empty result, while a finding about the item or its
 * dependencies is added to the issue list and the pass goes on, so one run can report several.
 * Authority, instance facts, activation file and journal state are read near the start and
 * compared again at the end, so a verdict comes back without an error only if they held still. The
 * describer functions turn describer failures into issues and leave the decision to check.
 */
#include "desktop/service/workshop/workshop_preflight_check.h"

#include <charconv>

#include "desktop/service/workshop/workshop_output_conflict.h"
#include "desktop/service/workshop/workshop_preflight_tree.h"
#include "gamehost/modexecution/mod_authority_face.h"
#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/workshop_contents.h"
#include "modmanager/workshopgames/workshopgames.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;
namespace planner = mm::planner;

// Upper bound, inclusive, on the dependency contents one input may carry: 64 pass and 65 are
// refused before the authority is asked.
constexpr std::size_t maxDependencyContents = 64;

// The two refusals differ in meaning. Unavailable says the check cannot be made with this wiring,
// grant or platform; stale says two sources that must agree do not, or that something moved during
// the run.
Error unavailable() { return domain::CodeCapabilityUnavailable.AsError(); }
Error stale() { return domain::CodePlanStale.AsError(); }

// The issue of a describer's failure: its output error's, else the fallback.
void describerIssue(const Error& err, const std::string& code, const std::string& object, workshopIssues& issues,
                    bool withRule) {
  // An output error brings its own code and object, which are more precise than the fallback. Its
  // rule is optional, so it is copied only when it is present and the caller asked for it.
  if (const auto* out = As<palworld::WorkshopOutputError>(err)) {
    planner::WorkshopNativeIssue issue{.Code = out->Code, .Object = out->Object};
    if (withRule && out->Rule) issue.Rule = mm::workshoprules::DeclaredRule{out->Rule->Type, out->Rule->Target};
    issues.push_back(std::move(issue));
    return;
  }
  issues.push_back({.Code = code, .Object = object});
}

// The authority as a whole, for the proof that it did not move.
bool sameAuthorityThroughout(const workshopAuthority& a, const workshopAuthority& b) {
  // Comparing the serialized form covers the nested grant, binding and principal without listing
  // fields here. A failed Marshal on either side counts as a difference, so an authority that
  // cannot be compared ends as stale.
  Result<std::string> x = json::Marshal(a), y = json::Marshal(b);
  return x && y && *x == *y;
}

// A missing or non-text member reads as an empty string instead of an error, so the caller can
// compare directly.
std::string textMember(const json::Value& body, const std::string& key) {
  const json::Value* v = body.Find(key);
  return v != nullptr && v->is_string() ? v->string_value() : "";
}

}  // namespace

// The test and the creation happen under one lock, so two first callers at the same time get the
// same cache. The returned shared_ptr keeps the cache alive for callbacks that outlive the call.
std::shared_ptr<workshopPreflightDigestCache> localWorkshopPreflight::digestCache() {
  sync::MutexLock lock(cacheMu_);
  if (!cache_) cache_ = std::make_shared<workshopPreflightDigestCache>();
  return cache_;
}

// Describes each dependency from its binding, using the dynamic describer when a dynamic package
// has the same reference and version. A failed one is left out, so the result can be shorter than
// the input and positions then no longer match. In check this does no harm: the failure also
// leaves an issue, and with an issue on record the package itself is not described.
std::vector<palworld::Description> workshopDependencyDescriptions(
    const std::vector<planner::NativeBinding>& dependencies,
    const std::map<std::string, mm::hostaccess::PackageContent>& contents,
    const std::vector<planner::DynamicNativePackage>& dynamic, const mm::integration::Document& integration,
    const std::string& ecosystemID, workshopIssues& issues) {
  std::map<std::string, const planner::DynamicNativePackage*> dynamicByKey;
  for (const planner::DynamicNativePackage& p : dynamic) {
    // The map points into the caller's vector, which must stay unchanged during the call. If two
    // dynamic packages share a key, the later one wins.
    dynamicByKey[workshopDependencyContentKey(p.Binding.PackageRef, p.Binding.Version)] = &p;
  }
  std::vector<palworld::Description> out;
  for (const planner::NativeBinding& dep : dependencies) {
    const std::string key = workshopDependencyContentKey(dep.PackageRef, dep.Version);
    mm::hostaccess::PackageContent content;
    // Without supplied content the request goes out with empty Info and Files; the describer, not
    // this loop, decides whether that is enough.
    if (auto it = contents.find(key); it != contents.end()) content = it->second;
    palworld::Request request{
        .Material = &integration,
        .Source = mm::integration::Reference{.ID = dep.Source.ID, .Revision = dep.Source.Revision},
        .Identity = domain::PackageIdentity{.PackageRef = dep.PackageRef,
                                            .SourceID = dep.Source.ID,
                                            .EcosystemID = ecosystemID,
                                            .PackageID = dep.PackageID,
                                            .RuntimeIdentity = std::nullopt},
        .Version = domain::InstalledVersion{.VersionID = dep.Version, .ContentSHA256 = dep.SHA256},
        .ContentRevision = dep.ContentRevision,
        .InfoBytes = std::string(content.Info.begin(), content.Info.end()),
        .Files = content.Files};
    // Starts as a failure and is replaced in both branches below.
    Result<palworld::Description> described = Fail(unavailable());
    if (auto d = dynamicByKey.find(key); d != dynamicByKey.end()) {
      // A package without an output profile is passed on as the JSON text null. A profile that
      // cannot be written becomes a failed description and so ends as the same issue as a
      // describer's refusal.
      Result<std::string> profile =
          d->second->OutputProfile ? json::Write(*d->second->OutputProfile) : Result<std::string>("null");
      described = profile ? palworld::DescribeDynamic(request, d->second->Binding.Package.text, *profile)
                          : Result<palworld::Description>(Fail(profile.error()));
    } else {
      described = palworld::Describe(request);
    }
    // The cause is dropped here: the issue names only the package, and the loop continues so that
    // the other dependencies are still judged.
    if (!described) {
      issues.push_back({.Code = "WORKSHOP_DEPENDENCY_UNVERIFIED", .Object = dep.PackageID});
      continue;
    }
    out.push_back(std::move(*described));
  }
  return out;
}

// Builds the request for the item itself. Version and digest come from the seal and the revision
// from the observed target, so the description is tied to the sealed content and not to what the
// caller claimed. A missing Info becomes empty bytes. On failure the issue is recorded and an
// empty description returned, so the caller must look at the issues to tell the two apart.
palworld::Description workshopPackageDescription(const planner::WorkshopNativeInput& native,
                                                 const WorkshopContent& content, std::uint64_t sourceDirectory,
                                                 const std::optional<std::string>& info,
                                                 const std::vector<mm::hostaccess::NativeSourceFile>& tree,
                                                 const std::vector<palworld::Description>& dependencies,
                                                 const std::string& ecosystemID, bool privileged,
                                                 workshopIssues& issues) {
  palworld::WorkshopRequest request{
      .Integration = native.Integration,
      .Source = native.Source,
      .Target = native.Target,
      .Ruleset = &native.Ruleset,
      .Identity = domain::PackageIdentity{.PackageRef = native.PackageRef,
                                          .SourceID = content.Target.SourceID,
                                          .EcosystemID = ecosystemID,
                                          .PackageID = content.Target.ItemID,
                                          .RuntimeIdentity = std::nullopt},
      .Version = domain::InstalledVersion{.VersionID = content.Seal.Manifest, .ContentSHA256 = content.Seal.SHA256},
      .ContentRevision = content.Target.ObservationVersion.String(),
      .SourceDirectory = sourceDirectory,
      .InfoBytes = info.value_or(""),
      .Files = tree,
      .Dependencies = dependencies,
      .LowPrivilege = !privileged};
  Result<palworld::Description> described = palworld::DescribeWorkshop(request);
  if (described) return std::move(*described);
  describerIssue(described.error(), "WORKSHOP_OUTPUT_CONFLICT", "outputs", issues, true);
  return palworld::Description();
}

std::pair<WorkshopPreflightResult, Error> localWorkshopPreflight::check(const Context& ctx,
                                                                       const gamehost::Command& command,
                                                                       const WorkshopPreflightInput& given) {
  // Every early return before the end goes through here, so a half-filled result never leaves
  // beside an error.
  auto failed = [](Error err) { return std::pair{WorkshopPreflightResult{}, std::move(err)}; };
  // 1. Admission.
  if (acquisition == nullptr || journal == nullptr || !instance || !files || acquisition->contents == nullptr ||
      given.Contents.size() > maxDependencyContents) {
    return failed(unavailable());
  }
  if (clock == nullptr) return failed(Error::New("Workshop preflight check clock is required"));
  // The steps below overwrite parts of the native input, so they work on a copy and the caller's
  // input stays as it was.
  WorkshopPreflightInput input = given;
  planner::WorkshopNativeInput& native = input.Native;

  // 2-3. The authority and its grant.
  auto [authority, authorization, verr] = acquisition->verify(ctx, command);
  if (verr) return failed(verr);
  // A reference into authority, which therefore has to stay unchanged to the end; the second
  // answer goes into a variable of its own.
  const domain::InstanceContext& grant = authority.Grant.Context;
  // Validate returns an error, so a true value here means an invalid grant. Both View and Manage
  // are needed, although the check only reads.
  if (grant.Validate() || !grant.Permissions.View || !grant.Permissions.Manage || !(grant.OwnerMode == "NEW") ||
      !authority.ManagedModFiles) {
    return failed(unavailable());
  }
  // 4-6. The sealed content, for this very target.
  Result<WorkshopContent> content = mm::journal::GetWorkshopContent(*journal, ctx, authority.Binding,
                                                                    authority.Principal.AccountID,
                                                                    authority.Principal.SessionVersion, input.OwnerSID);
  if (!content) return failed(content.error());
  // The stored content must be for the target that was authorized. The scope test refuses both
  // mixtures: a TEST authority with a non-test target, and the reverse.
  if (!(content->Target == authorization.Binding.Target) || (authority.Scope == "TEST") != native.Target.TestScope) {
    return failed(stale());
  }
  // Item and manifest are taken from the sealed content, so whatever the caller put there has no
  // effect on the plan check.
  native.Target.ItemID = content->Target.ItemID;
  native.Target.Manifest = content->Seal.Manifest;

  // 7-8. The instance facts agree with the authority.
  Result<ModWorkshopInstance> fact = instance(ctx, grant.InstanceID);
  if (!fact) return failed(fact.error());
  // The grant holds the revision as a decimal and the instance as an integer. A revision that does
  // not fit 64 bits is treated as stale below, not as an error of its own.
  Result<std::uint64_t> configRevision = grant.ConfigRevision.Uint64();
  // Any single mismatch refuses the run. A privileged identity is refused here too, so the package
  // description further down is always requested with LowPrivilege set.
  if (!(fact->Desired.InstanceID == grant.InstanceID) || authority.DesiredInstanceRevision != fact->Desired.Revision ||
      !configRevision || fact->Desired.ConfigRevision != *configRevision ||
      fact->Identity.InstanceID != grant.InstanceID.String() || fact->Identity.Privileged ||
      fact->Identity.OpaqueID.empty() || fact->SHA256.Validate()) {
    return failed(stale());
  }
  // 9. The documents describe the granted target and the sealed content.
  const mm::integration::Document& source = native.Source.Document;
  Result<domain::Decimal> sourceRevision = source.Revision();
  const mm::integration::Target& target = native.Target.Target;
  // The name of the source's id member is built from its kind: a kind of "abc" is looked up as
  // "abc_id". That id and the revision must equal those of the sealed target.
  if (!sourceRevision || target.GameID != grant.GameID || target.RuntimeVariant != grant.RuntimeVariant ||
      target.OS != grant.OS || target.Arch != grant.Arch || target.BuildIdentity != grant.BuildIdentity ||
      native.Target.HostMode != "LOCAL_SERVICE" || native.Target.Ownership != "NEW" ||
      textMember(source.Body(), source.Kind() + "_id") != content->Target.SourceID.String() ||
      !(*sourceRevision == content->Target.SourceRevision)) {
    return failed(stale());
  }
  // 10. The instance's read-only files.
  Result<workshopInspectionPort> port = files(ctx, fact->Roots, fact->Identity);
  if (!port) return failed(port.error());
  if (!port->files) return failed(unavailable());

  // 11. The result begins.
  WorkshopPreflightResult result;
  result.Binding = authority.Binding;
  result.AccountID = authority.Principal.AccountID;
  result.SessionRevision = authority.Principal.SessionVersion;
  result.Content = *content;
  // A running instance is reported and not refused: this flag does not enter Blocked. One sign of
  // activity out of the three is enough to set it.
  result.WaitingForStop =
      fact->Running || fact->Desired.State != gamehost::DesiredStopped || !(grant.ProcessState == "STOPPED");

  // 12-14. Activation, cache and runtime.
  Result<workshopActivationSnapshot> activationBefore = readWorkshopActivation(ctx, *port->files);
  if (!activationBefore) return failed(activationBefore.error());
  const std::shared_ptr<workshopPreflightDigestCache> cache = digestCache();
  if (Error err = checkWorkshopRuntimeWithOptions(ctx, native.Integration.Document, *fact, grant, *port,
                                                  *activationBefore, cache)) {
    // The context is looked at first, so a cancelled run is reported as cancelled and not as a
    // runtime finding. Only an output error becomes an issue; other errors end the check.
    if (Error ended = ctx.Err()) return failed(ended);
    const auto* out = As<palworld::WorkshopOutputError>(err);
    if (out == nullptr) return failed(err);
    result.Issues.push_back({.Code = out->Code, .Object = out->Object});
  }
  // 15. The instance's mod baseline.
  auto [baseline, berr] = baselineWithActivation(ctx, authority, *fact, *port, *activationBefore, cache);
  if (berr) return failed(berr);
  // 16-17. What the integration binds, and who claims the item's directory.
  Result<std::vector<planner::NativeBinding>> declared = planner::NativeBindings(native.Integration.Document);
  if (!declared) return failed(declared.error());
  if (Error err = workshopSourceDirectoryClaims(input.SourceDirectory, content->Target.ItemID, *declared,
                                                result.Issues)) {
    return failed(err);
  }
  // 18-19. The dependencies' Info bytes and the sealed tree.
  native.Info.clear();
  native.DependencyInfos.clear();
  for (const auto& [key, c] : input.Contents) native.DependencyInfos[key] = std::string(c.Info.begin(), c.Info.end());
  Result<workshopSealedTree> tree =
      readWorkshopSealedTree(ctx, *content, workshopSealedTreeSource::of(*acquisition->contents));
  if (!tree) return failed(tree.error());
  native.Info = tree->info.value_or("");
  // 20. What was checked.
  result.SourceDirectory = input.SourceDirectory;
  if (tree->info) result.SourceContent.Info = json::Bytes(tree->info->begin(), tree->info->end());
  result.SourceContent.Files = tree->files;
  result.ActivationSHA256 = activationBefore->hash;
  // 21-22. The seal, then the native plan check.
  if (Error err = verifyWorkshopSeal(tree->files, content->Seal)) return failed(err);
  native.SourceFiles = result.SourceContent.Files;
  Result<planner::WorkshopNativeResult> checked = planner::CheckWorkshopNative(ctx, native, *clock);
  if (!checked) return failed(checked.error());
  result.Native = std::move(*checked);
  // 23. The game's Workshop rules.
  const mm::workshoprules::GameSpec* spec =
      mm::workshopgames::DefaultRegistry().Lookup(grant.GameID, grant.RuntimeVariant);
  // A game without a registered spec, or one that does not support this OS and architecture,
  // cannot be judged, whatever the plan check said.
  if (spec == nullptr || !spec->SupportsPlatform(grant.OS, grant.Arch)) return failed(unavailable());
  // 24. Descriptions, unless the plan check blocked.
  if (!result.Native.Blocked) {
    result.Dependencies = workshopDependencyDescriptions(result.Native.Dependencies, input.Contents,
                                                         native.DynamicPackages, native.Integration.Document,
                                                         spec->EcosystemID, result.Issues);
    // The list also holds issues from the runtime check and the directory claims, so one of those
    // alone is enough to skip the package description.
    if (result.Issues.empty()) {
      result.Description = workshopPackageDescription(native, *content, input.SourceDirectory, tree->info,
                                                      tree->files, result.Dependencies, spec->EcosystemID,
                                                      fact->Identity.Privileged, result.Issues);
    }
  }
  // 25. The dependencies against what is installed.
  workshopDependencyBaseline(result.Native.Dependencies, baseline.actual, result.Issues);
  // 26. Output conflicts.
  const std::vector<palworld::Output> outputs = result.Description.Outputs();
  if (!outputs.empty()) {
    auto describedOutputs = [](const palworld::Description& d) {
      workshopDescribedOutputs out;
      for (const palworld::Output& o : d.Outputs()) out.push_back({o.File.Path.String(), o.Class});
      return out;
    };
    std::vector<workshopDescribedOutputs> deps;
    for (const palworld::Description& d : result.Dependencies) deps.push_back(describedOutputs(d));
    journalWorkshopOutputs outputJournal(*journal);
    // An instance whose head could not be read is compared using an empty head.
    const mm::journal::NativeHead head = baseline.head.value_or(mm::journal::NativeHead{});
    Result<std::string> conflict =
        workshopOutputConflict(ctx, *spec, head, outputJournal, *port->files, native.PackageRef,
                               describedOutputs(result.Description), result.Native.Dependencies, deps);
    if (!conflict) return failed(conflict.error());
    // Success carries either an empty string, meaning no conflict, or the object to name in the
    // issue.
    if (!conflict->empty()) result.Issues.push_back({.Code = "WORKSHOP_OUTPUT_CONFLICT", .Object = *conflict});
  }
  // 27. The authority, asked afresh, has not moved.
  auto [again, againAuthorization, aerr] =
      acquisition->verify(gamehost::modexecution::withFreshModAuthority(ctx), command);
  if (aerr) return failed(aerr);
  // A grant that changed during the run makes the whole verdict stale, even if the new one would
  // also have passed.
  if (!sameAuthorityThroughout(authority, again)) return failed(stale());
  // 28-30. Nor have the instance, its activation file or its journal.
  Result<ModWorkshopInstance> factAfter = instance(ctx, grant.InstanceID);
  if (!factAfter) return failed(factAfter.error());
  // One digest stands for all the instance facts, so no field list has to be kept in step here.
  if (!(factAfter->SHA256 == fact->SHA256)) return failed(stale());
  Result<workshopActivationSnapshot> activationAfter = readWorkshopActivation(ctx, *port->files);
  if (!activationAfter) return failed(activationAfter.error());
  if (!activationAfter->unchanged(*activationBefore)) return failed(stale());
  if (Error err = verifyJournalStateUnchanged(ctx, authority.Binding.InstanceID, baseline.journal)) return failed(err);
  // 31. The verdict bound to what it was judged against.
  Result<domain::Digest> digest = workshopSnapshotListDigest(authority.Binding, authority.Principal, authority.Grant,
                                                             baseline.digest, fact->SHA256);
  if (!digest) return failed(digest.error());
  result.BaselineSHA256 = *digest;
  // 32.
  result.Blocked = result.Native.Blocked || !result.Issues.empty();
  return {std::move(result), ctx.Err()};
}

}  // namespace qb::desktop::service
