// The loader plugin family's preparation: plan check, material, frozen
// layouts, start-up file protection and staging.
#include "modmanager/executor/families/loader/plugin.h"

#include <algorithm>

#include "base/json/reader.h"
#include "modmanager/domain/errors.h"
#include "modmanager/domain/instance.h"
#include "modmanager/executor/families/material.h"
#include "modmanager/integration/integration.h"
#include "modmanager/managedpaths/paths.h"
#include "modmanager/signing/canonical_json.h"

namespace qb::modmanager::executor::families::loader {
namespace {

constexpr std::int64_t kMaxMaterialBytes = 1048576;

Error invalidInput() { return domain::CodeInvalidInput.AsError(); }
Error unavailable() { return domain::CodeCapabilityUnavailable.AsError(); }
Error stale() { return domain::CodePlanStale.AsError(); }
Error dependency() { return domain::CodeDependencyConflict.AsError(); }

std::string textOf(const json::Value* v) { return v != nullptr && v->is_string() ? v->string_value() : ""; }

std::optional<ports::ManagedPath> pathOf(const json::Value* v) {
  if (v == nullptr || !v->is_object()) return std::nullopt;
  return ports::ManagedPath{ports::RootName(textOf(v->Find("root"))), domain::RelativePath(textOf(v->Find("relative")))};
}

struct loaderMaterial {
  staging::Layout layout;
  std::string version;
  domain::Digest sha256;
  std::string artifactRef;
};

Result<json::Value> parseDocument(std::string_view raw) {
  if (static_cast<std::int64_t>(raw.size()) > kMaxMaterialBytes) return Fail(invalidInput());
  json::ReadOptions opts;
  opts.max_bytes = kMaxMaterialBytes;
  auto parsed = json::Parse(raw, opts);
  if (!parsed || !parsed->is_object()) return Fail(invalidInput());
  return std::move(*parsed);
}

Result<std::pair<loaderMaterial, ports::StartupExtension>> readMaterial(std::string_view raw, std::string_view os) {
  json::Value doc = QB_TRY(parseDocument(raw));
  const json::Value* loader = doc.Find("loader");
  const json::Value* driver = doc.Find("driver");
  if (loader == nullptr || !loader->is_object() || driver == nullptr || !driver->is_object()) {
    return Fail(invalidInput());
  }
  loaderMaterial m;
  m.layout = QB_TRY(layoutOf(doc));
  m.version = textOf(loader->Find("version"));
  m.sha256 = textOf(loader->Find("sha256"));
  m.artifactRef = textOf(loader->Find("artifact_ref"));
  ports::StartupExtension e;
  e.Driver = textOf(driver->Find("driver"));
  e.LinuxABI = textOf(driver->Find("linux_doorstop_abi"));
  e.WindowsABI = textOf(driver->Find("windows_doorstop_abi"));
  auto library = pathOf(driver->Find("loader_library"));
  auto assembly = pathOf(driver->Find("target_assembly"));
  if (!library || !assembly) return Fail(invalidInput());
  e.LoaderLibrary = *library;
  e.TargetAssembly = *assembly;
  bool abi = os == domain::kOSLinux     ? ports::Supported(e.LinuxABI)
             : os == domain::kOSWindows ? ports::Supported(e.WindowsABI)
                                        : true;
  if (textOf(doc.Find("family")) != "LOADER_PLUGIN_V1" || textOf(loader->Find("engine")) != "MONO" ||
      e.Driver.String() != "DOORSTOP_MONO_V1" || !abi) {
    return Fail(unavailable());
  }
  if (!integration::Validate("family", raw)) return Fail(invalidInput());
  QB_CHECK(os == domain::kOSLinux ? validateLinuxExtension(e) : validateWindowsExtension(e));
  return std::pair{std::move(m), std::move(e)};
}

Result<staging::Layout> readLoaderLayout(std::string_view raw) {
  if (!integration::Validate("family", raw)) return Fail(invalidInput());
  json::Value doc = QB_TRY(parseDocument(raw));
  if (textOf(doc.Find("family")) != "DIRECTORY_PACKAGE_V1") return Fail(invalidInput());
  return layoutOf(doc);
}

}  // namespace

bool fixedContent(const Installed& item) {
  if (!item.VersionID || !item.ContentSHA256) return false;
  return !domain::InstalledVersion{*item.VersionID, *item.ContentSHA256}.Validate();
}

bool sameContent(const Installed& before, const Installed& after) {
  return fixedContent(before) && fixedContent(after) && *before.VersionID == *after.VersionID &&
         *before.ContentSHA256 == *after.ContentSHA256;
}

bool confirmsLoaderChange(const PlanCommand& command, const Installed& target) {
  return command.Action.String() == "CHANGE_LOADER" && command.Items.size() == 1 &&
         command.Items[0].PackageRef == target.Identity.PackageRef && command.Items[0].VersionID &&
         target.VersionID && *command.Items[0].VersionID == *target.VersionID;
}

Result<checkedPlan> checkPlan(const Request& request) {
  const SolverResult& solver = request.Plan.Solver;
  if (solver.Blocked || solver.Before.size() > kMaxPlanEntries || solver.After.size() > kMaxPlanEntries ||
      solver.Edges.size() > kMaxPlanEdges || request.Plugins.size() > kMaxPlanEntries ||
      request.PreviousRequiredBy.size() > kMaxPlanEntries || request.Plan.Command.Action.Validate()) {
    return Fail(invalidInput());
  }
  checkedPlan out;
  for (const Installed& b : solver.Before) {
    if (b.Identity.Validate() || !out.before.emplace(b.Identity.PackageRef.String(), b).second) {
      return Fail(invalidInput());
    }
  }
  for (const Resolved& a : solver.After) {
    const std::string ref = a.Identity.PackageRef.String();
    if (a.Identity.Validate() || !out.after.emplace(ref, a).second) return Fail(invalidInput());
    if (auto b = out.before.find(ref); b != out.before.end() && !b->second.Identity.SamePackage(a.Identity)) {
      return Fail(invalidInput());
    }
  }
  const std::string previous = request.PreviousLoader.String();
  const std::string loaderRef = request.Loader.String();
  const bool hadLoader = !previous.empty() && out.before.contains(previous);
  if (!previous.empty() && !hadLoader) return Fail(stale());
  std::set<std::string> priorRefs;
  std::vector<domain::ID> priorOrder;
  for (const domain::ID& p : request.PreviousRequiredBy) {
    if (!out.before.contains(p.String()) || p == request.PreviousLoader || !hadLoader ||
        !priorRefs.insert(p.String()).second) {
      return Fail(stale());
    }
    priorOrder.push_back(p);
  }
  if (hadLoader && previous != loaderRef && out.after.contains(previous)) return Fail(dependency());
  if (loaderRef.empty()) {
    if (!request.Plugins.empty()) return Fail(dependency());
    for (const std::string& p : priorRefs) {
      if (out.after.contains(p)) return Fail(dependency());
    }
    return out;
  }
  auto target = out.after.find(loaderRef);
  if (target == out.after.end() || !fixedContent(target->second) ||
      (hadLoader && !fixedContent(out.before.at(previous)))) {
    return Fail(dependency());
  }
  const Resolved& loader = target->second;
  out.loader = loader;
  const bool sameAsBefore = hadLoader && previous == loaderRef && sameContent(out.before.at(previous), loader);
  const bool replaced = hadLoader && !sameAsBefore;
  if (replaced && !confirmsLoaderChange(request.Plan.Command, loader)) return Fail(dependency());
  if (previous != loaderRef || !sameAsBefore) out.changed.insert(loaderRef);

  std::set<std::string> dependents;
  for (const Edge& e : solver.Edges) {
    if (e.To != request.Loader || !e.Required) continue;
    auto from = out.after.find(e.From.String());
    if (from == out.after.end() || e.From == request.Loader || e.VersionID != loader.VersionID ||
        (from->second.Enabled && !loader.Enabled) || !dependents.insert(e.From.String()).second) {
      return Fail(dependency());
    }
    out.dependents.push_back(e.From);
  }
  for (const domain::ID& p : priorOrder) {
    auto after = out.after.find(p.String());
    if (after == out.after.end() || dependents.contains(p.String())) continue;
    if (after->second.Enabled || out.changed.contains(loaderRef) ||
        !sameContent(out.before.at(p.String()), after->second)) {
      return Fail(dependency());
    }
    dependents.insert(p.String());
    out.dependents.push_back(p);
  }
  std::set<std::string> plugins;
  for (const domain::ID& p : request.Plugins) {
    auto after = out.after.find(p.String());
    if (!dependents.contains(p.String()) || !plugins.insert(p.String()).second || after == out.after.end() ||
        !fixedContent(after->second)) {
      return Fail(dependency());
    }
    auto before = out.before.find(p.String());
    if (before == out.before.end() || !sameContent(before->second, after->second)) out.changed.insert(p.String());
  }
  std::sort(out.dependents.begin(), out.dependents.end(),
            [](const domain::ID& a, const domain::ID& b) { return a.String() < b.String(); });
  return out;
}

bool matchesArtifact(const std::optional<VersionModel>& version, std::string_view artifactID,
                     const domain::Digest& digest) {
  if (!version || version->Kind != "ModPackageVersion") return false;
  auto parsed = json::Parse(version->JSON);
  if (!parsed || !parsed->is_object()) return false;
  const json::Value* identity = parsed->Find("download_identity");
  if (identity == nullptr || !identity->is_object()) return false;
  return textOf(identity->Find("artifact_id")) == artifactID && textOf(identity->Find("sha256")) == digest.String();
}

Error checkFrozenLayout(const std::vector<PlanFileIntent>& files, const domain::ID& owner, std::string_view rawLayout,
                        std::string_view familyKind, const staging::Layout& layout) {
  auto expected = signing::CanonicalJSON(rawLayout, kMaxMaterialBytes);
  if (!expected) return invalidInput();
  std::set<ports::ManagedPath> open;
  for (const staging::Mapping& m : layout.Mappings) open.insert(m.Target);
  for (const PlanFileIntent& f : files) {
    if (f.Kind != "EXPAND" || f.PackageRefs.size() != 1 || f.PackageRefs[0] != owner) continue;
    auto mapping = json::Parse(f.Mapping);
    if (!mapping || !mapping->is_object()) return invalidInput();
    if (textOf(mapping->Find("family")) != familyKind) continue;
    auto canonical = signing::CanonicalJSON(f.Mapping, kMaxMaterialBytes);
    if (!canonical || *canonical != *expected || !f.Root || !f.Path) return stale();
    if (open.erase(ports::ManagedPath{*f.Root, *f.Path}) == 0) return stale();
  }
  return open.empty() ? Error() : stale();
}

namespace {

Result<std::vector<staging::Package>> stagePackages(const Request& request, const checkedPlan& plan,
                                                    const loaderMaterial& material) {
  if (plan.changed.size() != request.Artifacts.size()) return Fail(dependency());
  std::set<std::string> seen;
  std::vector<staging::Package> out;
  for (const Artifact& a : request.Artifacts) {
    const std::string ref = a.PackageRef.String();
    auto after = plan.after.find(ref);
    if (!plan.changed.contains(ref) || !seen.insert(ref).second || after == plan.after.end() ||
        !after->second.ContentSHA256 || *after->second.ContentSHA256 != a.Digest || a.Digest.Validate()) {
      return Fail(dependency());
    }
    staging::Layout layout = material.layout;
    std::string_view raw = request.Family;
    std::string_view kind = "LOADER_PLUGIN_V1";
    if (a.PackageRef == request.Loader) {
      if (!matchesArtifact(after->second.Version, material.artifactRef, a.Digest)) return Fail(dependency());
      layout = QB_TRY(readLoaderLayout(request.LoaderLayout));
      raw = request.LoaderLayout;
      kind = "DIRECTORY_PACKAGE_V1";
    }
    QB_CHECK(checkFrozenLayout(request.Plan.Files, a.PackageRef, raw, kind, layout));
    out.push_back(staging::Package{after->second.Identity, a.Digest, a.Input, std::move(layout), a.Limits});
  }
  return out;
}

}  // namespace

Result<Prepared> Prepare(const Context& ctx, const Request& request, const Clock& clock) {
  if (ctx.Err()) return Fail(ctx.Err());
  QB_CHECK(request.Instance.RequireMutation());
  const bool windows = request.Instance.OS == domain::kOSWindows;
  if (request.InstalledEngine != "MONO" || request.Instance.Arch != request.ApprovedArch ||
      !(request.ApprovedArch == "amd64" || (!windows && request.ApprovedArch == "arm64"))) {
    return Fail(unavailable());
  }
  const PlanCommand& command = request.Plan.Command;
  if (command.ExpectedInstanceRevision != request.Instance.InstanceRevision ||
      command.ExpectedGeneration != request.Instance.ModGeneration) {
    return Fail(stale());
  }
  const staging::Request& fresh = request.Staging;
  if (!fresh.Packages.empty() || !fresh.RequiredFiles.empty() || fresh.VerifyPrepared ||
      fresh.MaxStagedBytes > kMaxLoaderStagedBytes) {
    return Fail(invalidInput());
  }
  checkedPlan plan = QB_TRY(checkPlan(request));
  QB_CHECK(managedpaths::ValidatePathTree(fresh.ReservedTargets, {}));
  const WindowsRequest* windowsRequest = request.Windows ? &*request.Windows : nullptr;

  Prepared out;
  if (request.Loader.empty()) {
    if (!request.Artifacts.empty()) return Fail(invalidInput());
    if (windows && !request.PreviousLoader.empty()) {
      out.Windows = QB_TRY(prepareWindows(ctx, windowsRequest, fresh.ReservedTargets, request.Loader,
                                          request.PreviousLoader, request.PreviousExtension, std::nullopt, false));
    }
    if (ctx.Err()) return Fail(ctx.Err());
    return out;
  }

  auto [material, extension] = QB_TRY(readMaterial(request.Family, request.Instance.OS));
  const Resolved& loader = *plan.loader;
  if (loader.VersionID != material.version || loader.ContentSHA256 != material.sha256) return Fail(dependency());
  out.RequiredBy = plan.dependents;
  out.Startup = extension;
  out.StartupEnabled = loader.Enabled;

  staging::Request stage = fresh;
  if (windows) {
    out.Windows = QB_TRY(prepareWindows(ctx, windowsRequest, fresh.ReservedTargets, request.Loader,
                                        request.PreviousLoader, request.PreviousExtension, extension,
                                        out.StartupEnabled));
    stage.ReservedTargets.push_back(out.Windows->Config);
  }
  if (std::none_of(stage.ReservedTargets.begin(), stage.ReservedTargets.end(),
                   [](const ports::ManagedPath& p) { return p.Root == ports::RootInstall; })) {
    return Fail(unavailable());
  }
  std::vector<ports::ManagedPath> protectedPaths = stage.ReservedTargets;
  protectedPaths.push_back(extension.LoaderLibrary);
  protectedPaths.push_back(extension.TargetAssembly);
  QB_CHECK(managedpaths::ValidatePathTree(protectedPaths, {}));
  if (plan.changed.contains(request.Loader.String())) {
    stage.RequiredFiles[extension.LoaderLibrary] = request.Loader;
    stage.RequiredFiles[extension.TargetAssembly] = request.Loader;
    if (windows) {
      const ports::ManagedPath proxy = extension.LoaderLibrary;
      stage.VerifyPrepared = [proxy](const Context& c, const staging::Manifest& m) {
        return verifyStagedWindowsProxy(c, m, proxy);
      };
    }
  } else {
    if (!request.PreviousExtension || *request.PreviousExtension != extension) return Fail(stale());
    stage.ReservedTargets = protectedPaths;
  }

  stage.Packages = QB_TRY(stagePackages(request, plan, material));
  if (!stage.Packages.empty()) {
    out.Content.emplace(QB_TRY(staging::Prepare(ctx, stage, clock)));
  } else if (ctx.Err()) {
    return Fail(ctx.Err());
  }
  return out;
}

}  // namespace qb::modmanager::executor::families::loader
