/*
 * Supplies the Palworld game spec as data plus three hooks that the general rule engine calls.
 * Spec fills the catalog of install rules and attaches the hooks. ParseManifest turns Info.json
 * into a package, BuildControlFiles derives the two managed files from that package and its tree,
 * and PostResolve looks at the resolved plan for conflicts with dependencies. Faults in a manifest
 * travel as issues inside a successful result, whereas a tree that does not match is returned as
 * an error.
 */
#include "modmanager/workshopgames/palworld/palworld.h"

#include "modmanager/domain/errors.h"
#include "modmanager/domain/instance.h"
#include "modmanager/nativeformat/nativeformat.h"

namespace qb::modmanager::workshopgames::palworld {

using namespace workshoprules;

namespace {

// Installing from the package root is allowed for every rule built here; the rest is set by the
// caller. An empty policy leaves mutable data at its defaults.
RuleSemantics semantics(std::string root, OwnershipMode ownership, bool standard_parent,
                        std::vector<std::string> implicit, std::vector<std::string> excluded, MutableDataPolicy data) {
  RuleSemantics s;
  s.RootTemplate = std::move(root);
  s.Ownership = std::move(ownership);
  s.AllowPackageRoot = true;
  s.RecordStandardParentDir = standard_parent;
  s.ImplicitDependencies = std::move(implicit);
  s.ExcludedRelativeFiles = std::move(excluded);
  s.MutableData = std::move(data);
  return s;
}

MutableDataPolicy gameData(bool lua, std::uint64_t bytes, std::uint64_t files) {
  MutableDataPolicy p;
  p.Enabled = true;
  p.AllowLua = lua;
  p.DefaultMaxBytes = bytes;
  p.DefaultMaxFiles = files;
  p.MaxDepth = 8;
  return p;
}

Error stale() { return domain::CodePlanStale.AsError(); }

// Returns a manifest that holds one issue and an empty package, so a caller must look at Issues
// before it uses Package.
GameHooks::Manifest invalidManifest(std::string code = "WORKSHOP_INFO_INVALID", std::string object = "Info.json") {
  GameHooks::Manifest m;
  m.Issues.push_back({std::move(code), "", std::move(object), std::nullopt});
  return m;
}

}  // namespace

GameSpec Spec() {
  GameSpec spec;
  spec.GameID = kGameID;
  spec.RuntimeVariant = kRuntimeVariant;
  spec.EcosystemID = kEcosystemID;
  spec.SupportedPlatforms = {{std::string(domain::kOSWindows), "amd64"}};
  spec.ProtectedRoots = {"game/Mods/Workshop", std::string(kManagedModsRoot), "game/Mods/PalModSettings.ini",
                         "game/Pal/Binaries"};
  // The package name in the template gives each package a folder of its own, which is what lets
  // Paks be owned as a whole.
  spec.RuleCatalog["Paks"] = semantics("game/Pal/Content/Paks/~WorkshopMods/{PackageName}", kPackageIsolated, true,
                                       {}, {}, {});
  // There is no package name in this root: all packages put their files into the same folder, so
  // ownership has to be tracked file by file.
  spec.RuleCatalog["LogicMods"] = semantics("game/Pal/Content/Paks/LogicMods", kSharedByFile, true, {}, {}, {});
  // Mutable data is limited to 33554432 bytes, which is 32 MiB, in 128 files. The package's own
  // enabled.txt is left out of the install.
  spec.RuleCatalog["Lua"] = semantics(std::string(kUE4SSModsRoot) + "/{PackageName}", kPackageIsolated, false,
                                      {"UE4SSExperimentalPW"}, {"enabled.txt"}, gameData(true, 33554432, 128));
  // These packages live inside the folder of the PalSchema mod, hence the implicit dependency on
  // it. They get half of Lua's allowance, 16 MiB and 64 files, and may not write Lua.
  spec.RuleCatalog["PalSchema"] = semantics(std::string(kUE4SSModsRoot) + "/PalSchema/mods/{PackageName}",
                                            kPackageIsolated, false, {"PalSchema"}, {},
                                            gameData(false, 16777216, 64));
  spec.Hooks = std::make_shared<Hooks>();
  return spec;
}

Result<std::vector<ControlFileSpec>> Hooks::BuildControlFiles(const ParsedPackage& pkg, const SealedTree& tree) const {
  std::optional<SealedFile> info = tree.File("Info.json");
  // Size and digest of the managed copy come from the tree, so without a root Info.json there is
  // nothing to record.
  if (!info) return Fail(stale());
  const std::string dir = std::string(kManagedModsRoot) + "/" + pkg.PackageName;
  return std::vector<ControlFileSpec>{
      {"MANAGED_INFO_EXACT", dir + "/Info.json", info->Size, info->SHA256},
      // The system writes the install manifest itself; nothing is copied.
      {"INSTALL_MANIFEST_SIX_FIELDS", dir + "/InstallManifest.json", 0, domain::Digest()},
  };
}

Result<GameHooks::Manifest> Hooks::ParseManifest(std::string_view raw, const SealedTree* tree) const {
  // The size is checked before the tree, so an empty or oversized manifest is an issue even when
  // the tree would be stale.
  if (raw.empty() || raw.size() > nativeformat::kMaxInfoBytes) return invalidManifest();
  if (tree != nullptr) {
    std::optional<SealedFile> info = tree->File("Info.json");
    // Comparing sizes first avoids hashing bytes that cannot match. With a null tree the manifest
    // is parsed without this check.
    if (!info || info->Size != raw.size() || info->SHA256 != nativeformat::Digest(raw)) return Fail(stale());
  }
  Result<nativeformat::Info> info = nativeformat::ParseWorkshopInfo(raw);
  if (!info) {
    // An InfoError names its own code and object, such as the unknown rule type; any other failure
    // falls back to the general code for Info.json.
    if (const nativeformat::InfoError* e = As<nativeformat::InfoError>(info.error())) {
      return invalidManifest(e->Code, e->Object);
    }
    return invalidManifest();
  }
  Manifest m;
  m.Package.PackageName = info->PackageName;
  m.Package.Version = info->Version;
  m.Package.MinRevision = info->MinRevision;
  m.Package.ExplicitDependencies = info->Dependencies;
  for (const nativeformat::Rule& r : info->Rules) m.Package.ServerRules.push_back({r.Type, r.Target});
  m.Package.RawManifest = std::string(raw);
  return m;
}

Result<std::vector<RuleIssue>> Hooks::PostResolve(const ResolvedPlan& plan,
                                                  const std::vector<std::string>& dependencyOutputs) const {
  std::vector<RuleIssue> issues;
  const bool lua = std::any_of(plan.Rules.begin(), plan.Rules.end(),
                               [](const ResolvedRule& r) { return r.Rule.Type == "Lua"; });
  if (dependencyOutputs.empty() || !lua) return issues;
  const std::string& name = plan.Package.PackageName;
  // The slash is added after folding so that the match ends at a folder boundary: for package Foo,
  // a path under foobar does not count.
  const std::string prefix = foldPath(std::string(kUE4SSModsRoot) + "/" + name) + "/";
  for (const std::string& out : dependencyOutputs) {
    if (foldPath(out).starts_with(prefix)) {
      issues.push_back({"WORKSHOP_OUTPUT_CONFLICT", name, name, std::nullopt});
      // One issue is enough to report the package, however many outputs lie in its folder.
      break;
    }
  }
  return issues;
}

}  // namespace qb::modmanager::workshopgames::palworld
