/*
 * Exercises the Palworld spec together with the general rule engine, from manifest text to
 * resolved plan. Small builders make a manifest, a sealed tree that holds it, and a plan resolved
 * from both; the later tests freeze such a plan as a profile and check that any edit to it is
 * refused. The last test covers who may own files in the shared LogicMods folder and in isolated
 * package folders.
 */
#include "modmanager/workshopgames/palworld/palworld.h"

#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"
#include "modmanager/nativeformat/nativeformat.h"
#include "modmanager/workshoprules/profile.h"
#include "modmanager/workshoprules/workshoprules_test_util.h"

namespace qb::modmanager::workshopgames::palworld {
namespace {

using namespace workshoprules;

// A well-formed digest for files whose content does not matter; Info.json gets its real digest,
// because the hooks compare it.
const std::string kHexA(64, 'a');

// Tests that there is an error at all before asking for its code, so a call that succeeded counts
// as a mismatch.
bool hasCode(const Error& e, const domain::ErrorCode& c) { return e && domain::HasCode(e, c); }

// The rules are pasted in as raw JSON, so a test can declare kinds that the parser must reject.
// Dependencies stay empty, which means that any dependency in a plan was added by a rule.
std::string manifest(std::string_view name, std::string_view rules) {
  return R"({"PackageName": ")" + std::string(name) + R"(", "Version": "1", "MinRevision": 3, "Dependencies": [],
    "InstallRule": [)" + std::string(rules) + "]}";
}

// A tree of the given files plus the manifest as its root Info.json.
SealedTree treeOf(const std::string& info, std::initializer_list<std::string> paths) {
  std::vector<nativeformat::SourceFile> files = {{"Info.json", info.size(), nativeformat::Digest(info)}};
  // Every listed file counts 7 bytes, which the size totals below rely on.
  for (const std::string& p : paths) files.push_back({p, 7, kHexA});
  Result<SealedTree> t = IndexSealedTree(files, 0, 0);
  EXPECT_TRUE(t) << t.error().Message();
  // A failed index is reported above and an empty tree returned, so the test goes on without
  // reading a missing value.
  return t ? *t : SealedTree{};
}

Ruleset everyRule() {
  Ruleset rs;
  rs.AllowedRules = {"Paks", "LogicMods", "Lua", "PalSchema"};
  return rs;
}

// Runs the hooks and the engine in their real order: the manifest is parsed against its tree, and
// the resulting package is resolved with every rule allowed. It expects both steps to succeed, so
// conflicts are looked for in the Issues of the returned plan.
ResolvedPlan resolve(const std::string& info, const SealedTree& tree, std::vector<std::string> dependency_outputs = {}) {
  const GameSpec spec = Spec();
  Result<GameHooks::Manifest> m = spec.EffectiveHooks().ParseManifest(info, &tree);
  EXPECT_TRUE(m && m->Issues.empty());
  if (!m) return {};
  Result<ResolvedPlan> p = Resolve({spec, everyRule(), m->Package, &tree, 0, 0, std::move(dependency_outputs)});
  EXPECT_TRUE(p) << p.error().Message();
  return p ? *p : ResolvedPlan{};
}

using workshoprules::testutil::destinations;

TEST(PalworldSpec, IsAValidSpec) {
  const GameSpec spec = Spec();
  // ValidateSpec returns an error, so false means that the spec is valid.
  EXPECT_FALSE(spec.ValidateSpec());
  EXPECT_EQ(spec.SharedDirectoryRoots(), std::vector<std::string>{"game/Pal/Content/Paks/LogicMods"});
  // Paths are matched without regard to case, but the answer uses the spelling of the catalog:
  // GAME in the question comes back as game.
  EXPECT_EQ(spec.StandardParentDirRoots("PalPak", {"GAME/Pal/Content/Paks/LogicMods/x"}),
            std::vector<std::string>{"game/Pal/Content/Paks/LogicMods"});
  // The package name is put into the template as given, so the folded palpak is answered with
  // PalPak.
  EXPECT_EQ(spec.StandardParentDirRoots("PalPak", {"game/pal/content/paks/~workshopmods/palpak"}),
            std::vector<std::string>{"game/Pal/Content/Paks/~WorkshopMods/PalPak"});
  // Protection covers everything below a protected root and ignores case, as the lower-case
  // binaries path shows.
  EXPECT_TRUE(hasCode(spec.ValidateProtectedPath("game/Mods/ManagedMods/X/Info.json"), domain::CodeFileConflict));
  EXPECT_TRUE(hasCode(spec.ValidateProtectedPath("game/pal/binaries/Win64"), domain::CodeFileConflict));
  EXPECT_TRUE(spec.SupportsPlatform("windows", "amd64"));
}

TEST(PalworldManifest, SizeAndTreeChecks) {
  const std::string info = manifest("PalPak", R"({"Type": "Paks", "IsServer": true, "Targets": ["."]})");
  const GameSpec spec = Spec();
  const GameHooks& hooks = spec.EffectiveHooks();

  std::string full = info;
  // Trailing spaces are legal JSON whitespace, so the text reaches the limit exactly and still
  // describes the same package.
  full.resize(nativeformat::kMaxInfoBytes, ' ');
  Result<GameHooks::Manifest> at_limit = hooks.ParseManifest(full, nullptr);
  ASSERT_TRUE(at_limit);
  EXPECT_TRUE(at_limit->Issues.empty());
  EXPECT_EQ(at_limit->Package.PackageName, "PalPak");
  EXPECT_EQ(at_limit->Package.ServerRules, (std::vector<DeclaredRule>{{"Paks", "."}}));
  EXPECT_EQ(at_limit->Package.RawManifest, full);

  // Too large: the issue, before the tree is looked at.
  const SealedTree no_info = *IndexSealedTree({{"sub/Info.json", info.size(), nativeformat::Digest(info)}}, 0, 0);
  // One text is a single byte too long and the other is empty. The tree has no root Info.json and
  // would be reported as stale, so getting an issue instead proves that the size is checked first.
  for (const std::string& bad : {full + " ", std::string()}) {
    Result<GameHooks::Manifest> m = hooks.ParseManifest(bad, &no_info);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->Issues.size(), 1u);
    EXPECT_EQ(m->Issues[0], (RuleIssue{"WORKSHOP_INFO_INVALID", "", "Info.json", std::nullopt}));
    EXPECT_EQ(m->Package, ParsedPackage{});
  }

  // The tree does hold the right bytes, but under sub/, and a nested Info.json does not count as
  // the manifest.
  EXPECT_TRUE(hasCode(hooks.ParseManifest(info, &no_info).error(), domain::CodePlanStale));
  // An empty package is enough here, because the missing Info.json is noticed before the package
  // name is used.
  EXPECT_TRUE(hasCode(hooks.BuildControlFiles({}, no_info).error(), domain::CodePlanStale));
  EXPECT_TRUE(hasCode(hooks.BuildControlFiles({}, SealedTree{}).error(), domain::CodePlanStale));
  std::string changed = info;
  // Replacing P with Q keeps the length the same, so the digest alone can reveal the change.
  changed[changed.find("PalPak")] = 'Q';
  const SealedTree tree = treeOf(info, {});
  EXPECT_TRUE(hasCode(hooks.ParseManifest(changed, &tree).error(), domain::CodePlanStale));
}

TEST(PalworldManifest, ProblemsAreIssues) {
  const GameSpec spec = Spec();
  const GameHooks& hooks = spec.EffectiveHooks();
  struct Case {
    std::string raw;
    RuleIssue issue;
  };
  // The object of the issue depends on the fault: the package name for a client-only package, the
  // rule type for an unknown rule, and the file name when the JSON cannot be read.
  const Case cases[] = {
      {manifest("Foo", R"({"Type": "Paks", "IsServer": false, "Targets": ["."]})"),
       {"WORKSHOP_CLIENT_ONLY", "", "Foo", std::nullopt}},
      {manifest("Foo", R"({"Type": "Nope", "IsServer": true, "Targets": ["."]})"),
       {"WORKSHOP_RULE_UNKNOWN", "", "Nope", std::nullopt}},
      {"{not json", {"WORKSHOP_INFO_INVALID", "", "Info.json", std::nullopt}},
  };
  for (const Case& c : cases) {
    Result<GameHooks::Manifest> m = hooks.ParseManifest(c.raw, nullptr);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Issues, std::vector<RuleIssue>{c.issue});
    // No part of a faulty manifest is handed on, not even a name that could be read.
    EXPECT_TRUE(m->Package.PackageName.empty());
  }
}

TEST(PalworldResolve, PaksAndLogicMods) {
  const std::string paks = manifest("PalPak", R"({"Type": "Paks", "IsServer": true, "Targets": ["."]})");
  // The target "." takes the whole tree, so Info.json is installed beside the paks and subfolders
  // are kept.
  ResolvedPlan p = resolve(paks, treeOf(paks, {"a.pak", "sub/b.pak"}));
  ASSERT_TRUE(p.Issues.empty());
  EXPECT_EQ(destinations(p), (std::vector<std::string>{"game/Pal/Content/Paks/~WorkshopMods/PalPak/Info.json",
                                                       "game/Pal/Content/Paks/~WorkshopMods/PalPak/a.pak",
                                                       "game/Pal/Content/Paks/~WorkshopMods/PalPak/sub/b.pak"}));
  // The managed copy of Info.json is separate from the one in the pak folder and has to carry the
  // size and digest of the original.
  ASSERT_EQ(p.Controls.size(), 2u);
  EXPECT_EQ(p.Controls[0], (ControlFileSpec{"MANAGED_INFO_EXACT", "game/Mods/ManagedMods/PalPak/Info.json",
                                            paks.size(), nativeformat::Digest(paks)}));
  EXPECT_EQ(p.Controls[1],
            (ControlFileSpec{"INSTALL_MANIFEST_SIX_FIELDS", "game/Mods/ManagedMods/PalPak/InstallManifest.json", 0, ""}));
  EXPECT_TRUE(p.MutableScopes.empty());
  // Info.json counts twice, once as an installed file and once as the managed copy, and the two
  // paks add 7 bytes each, which makes 14. The install manifest has size 0 and adds nothing.
  EXPECT_EQ(p.TotalOutputBytes, paks.size() * 2 + 14);

  const std::string logic = manifest("PalPak", R"({"Type": "LogicMods", "IsServer": true, "Targets": ["."]})");
  p = resolve(logic, treeOf(logic, {"a.pak"}));
  ASSERT_TRUE(p.Issues.empty());
  // The package name does not appear in these destinations, so two packages that both install
  // Info.json would meet at the same path.
  EXPECT_EQ(destinations(p), (std::vector<std::string>{"game/Pal/Content/Paks/LogicMods/Info.json",
                                                       "game/Pal/Content/Paks/LogicMods/a.pak"}));
}

TEST(PalworldResolve, LuaSkipsEnabledTxtAndOwnsItsScope) {
  const std::string lua = manifest("Foo", R"({"Type": "Lua", "IsServer": true, "Targets": ["mod/"]})");
  // The file is spelled Enabled.TXT, while the rule excludes enabled.txt, so its absence from the
  // plan shows that exclusion ignores case.
  const SealedTree tree = treeOf(lua, {"mod/Scripts/init.lua", "mod/Enabled.TXT"});
  ResolvedPlan p = resolve(lua, tree);
  ASSERT_TRUE(p.Issues.empty());
  // The target ends in a slash, so the contents of mod go straight into the Foo folder and the
  // name mod disappears from the path.
  EXPECT_EQ(destinations(p), std::vector<std::string>{"game/Mods/NativeMods/UE4SS/Mods/Foo/Scripts/init.lua"});
  // The manifest lists no dependencies; this one comes from the Lua rule itself.
  EXPECT_EQ(p.Dependencies, std::vector<std::string>{"UE4SSExperimentalPW"});
  std::vector<std::string> extensions = nativeformat::DefaultMutableDataExtensions();
  // The Lua rule adds .lua to the default extensions, and the comparison is ordered, so it must be
  // inserted at its sorted place.
  extensions.insert(extensions.begin() + 7, ".lua");  // between .log and .sav
  ASSERT_EQ(p.MutableScopes.size(), 1u);
  // The scope is the package's own folder, with a depth limit of 8.
  EXPECT_EQ(p.MutableScopes[0], (MutableScope{"game/Mods/NativeMods/UE4SS/Mods/Foo", extensions, 8}));
  EXPECT_EQ(p.MaxMutableBytes, 33554432u);
  EXPECT_EQ(p.MaxMutableFiles, 128u);

  // A dependency already filling this package's UE4SS folder.
  p = resolve(lua, tree, {"game/mods/nativemods/ue4ss/mods/foo/x.lua"});
  EXPECT_EQ(p.Issues, (std::vector<RuleIssue>{{"WORKSHOP_OUTPUT_CONFLICT", "Foo", "Foo", std::nullopt}}));
  // The name foobar starts with foo but is another folder, so a plain prefix match without the
  // closing slash would wrongly report a conflict here.
  p = resolve(lua, tree, {"game/mods/nativemods/ue4ss/mods/foobar/x.lua"});
  EXPECT_TRUE(p.Issues.empty());
  const std::string paks = manifest("Foo", R"({"Type": "Paks", "IsServer": true, "Targets": ["."]})");
  // The dependency output is the same as in the conflict above, but a package without a Lua rule
  // does not install there.
  p = resolve(paks, treeOf(paks, {"a.pak"}), {"game/mods/nativemods/ue4ss/mods/foo/x.lua"});
  EXPECT_TRUE(p.Issues.empty());
}

TEST(PalworldResolve, PalSchemaScope) {
  // This target has no trailing slash, so the folder name s is kept in the destination, unlike
  // mod/ in the Lua test.
  const std::string schema = manifest("Bar", R"({"Type": "PalSchema", "IsServer": true, "Targets": ["s"]})");
  ResolvedPlan p = resolve(schema, treeOf(schema, {"s/blueprints/x.json"}));
  ASSERT_TRUE(p.Issues.empty());
  EXPECT_EQ(destinations(p),
            std::vector<std::string>{"game/Mods/NativeMods/UE4SS/Mods/PalSchema/mods/Bar/s/blueprints/x.json"});
  EXPECT_EQ(p.Dependencies, std::vector<std::string>{"PalSchema"});
  ASSERT_EQ(p.MutableScopes.size(), 1u);
  // Without the Lua permission the scope has the default extensions and nothing more.
  EXPECT_EQ(p.MutableScopes[0].AllowedExtensions, nativeformat::DefaultMutableDataExtensions());
  EXPECT_EQ(p.MaxMutableBytes, 16777216u);
  EXPECT_EQ(p.MaxMutableFiles, 64u);
}

// A package together with a frozen profile written out by hand to match it. Tests change one
// member and then call verify, which resolves the package anew and compares the result with the
// profile.
struct PalworldPackage {
  GameSpec spec = workshopgames::palworld::Spec();
  std::string info;
  SealedTree tree;
  ParsedPackage pkg;
  FrozenProfile frozen;

  explicit PalworldPackage(std::vector<std::string> extra = {}) {
    info = R"({"PackageName": "Foo", "Version": "1", "MinRevision": 1, "Dependencies": [],
      "InstallRule": [{"Type": "Lua", "IsServer": true, "Targets": ["Scripts"]}]})";
    std::vector<nativeformat::SourceFile> files = {{"Info.json", info.size(), nativeformat::Digest(info)},
                                                   {"Scripts/main.lua", 10, kHexA}};
    // The additional files join the tree but not the frozen file list, so a test that wants the
    // two to agree must add the destination itself.
    for (const std::string& p : extra) files.push_back({p, 1, kHexA});
    tree = *IndexSealedTree(files, 0, 0);
    // The manifest is known to be valid, so the result is used without a check.
    pkg = spec.EffectiveHooks().ParseManifest(info, &tree)->Package;
    // The prefix ends in Scripts because the declared target has no trailing slash and so keeps
    // its folder name.
    frozen.Rules = {{"Lua", "Scripts", kDirectory, "game/Mods/NativeMods/UE4SS/Mods/Foo/Scripts"}};
    frozen.ImmutableFiles = {"game/Mods/NativeMods/UE4SS/Mods/Foo/Scripts/main.lua"};
    // A frozen control records the kind, path and digest; the digest of the install manifest is
    // empty because its content is not known in advance.
    frozen.Controls = {{"MANAGED_INFO_EXACT", "game/Mods/ManagedMods/Foo/Info.json", nativeformat::Digest(info)},
                       {"INSTALL_MANIFEST_SIX_FIELDS", "game/Mods/ManagedMods/Foo/InstallManifest.json", ""}};
    frozen.MaxBytes = 1 << 20;
    frozen.MaxFiles = 10;
  }
  Result<ResolvedPlan> verify() const { return VerifyFrozenProfile(spec, pkg, &tree, frozen, {}); }
};

TEST(FrozenProfile, MatchesAFreshResolution) {
  PalworldPackage p;
  Result<ResolvedPlan> plan = p.verify();
  ASSERT_TRUE(plan) << plan.error().Message();
  // Info.json lies outside the Scripts target, so main.lua is the single installed file; the
  // managed copy is listed as a control, not here.
  EXPECT_EQ(plan->Files.size(), 1u);
  EXPECT_EQ(plan->Dependencies, std::vector<std::string>{"UE4SSExperimentalPW"});
  EXPECT_EQ(plan->MutableScopes.size(), 1u);
}

TEST(FrozenProfile, Refusals) {
  struct Case {
    const char* name;
    void (*edit)(PalworldPackage&);
    domain::ErrorCode code;
  };
  // Each edit breaks one agreement between the profile and a fresh resolution. The prefix row
  // changes only the case of Foo, so prefixes are compared exactly. The value 268435457 is one
  // more than 256 MiB. A file limit of 0 is stale, while a limit of 2 is a file conflict, although
  // just one file is installed from the tree.
  const Case cases[] = {
      {"prefix case", [](PalworldPackage& p) { p.frozen.Rules[0].DestinationPrefix = "game/Mods/NativeMods/UE4SS/Mods/foo/Scripts"; },
       domain::CodePlanStale},
      {"kind", [](PalworldPackage& p) { p.frozen.Rules[0].SourceKind = kFile; }, domain::CodePlanStale},
      {"no rules", [](PalworldPackage& p) { p.frozen.Rules.clear(); }, domain::CodePlanStale},
      {"max bytes", [](PalworldPackage& p) { p.frozen.MaxBytes = 268435457; }, domain::CodePlanStale},
      {"max files", [](PalworldPackage& p) { p.frozen.MaxFiles = 0; }, domain::CodePlanStale},
      {"file missing", [](PalworldPackage& p) { p.frozen.ImmutableFiles[0] += "x"; }, domain::CodePlanStale},
      {"control digest", [](PalworldPackage& p) { p.frozen.Controls[0].SHA256 = kHexA; }, domain::CodePlanStale},
      {"control twice",
       [](PalworldPackage& p) { p.frozen.Controls[1] = p.frozen.Controls[0]; }, domain::CodePlanStale},
      {"too few files allowed", [](PalworldPackage& p) { p.frozen.MaxFiles = 2; }, domain::CodeFileConflict},
      {"tree absent", [](PalworldPackage& p) { p.tree = SealedTree{}; }, domain::CodePlanStale},
  };
  for (const Case& c : cases) {
    // The package is built anew for each row, so an edit cannot leak into the next one.
    PalworldPackage p;
    c.edit(p);
    // The name is a plain pointer, so it is wrapped in a string_view to compare text instead of
    // addresses. This row needs a direct call, because verify passes the address of its tree and
    // so can never pass null.
    Result<ResolvedPlan> r = c.name == std::string_view("tree absent")
                                 ? VerifyFrozenProfile(p.spec, p.pkg, nullptr, p.frozen, {})
                                 : p.verify();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(hasCode(r.error(), c.code)) << c.name << ": " << r.error().Message();
  }
  // Content that now holds a program is refused as such, not as stale.
  PalworldPackage with_dll({"Scripts/x.dll"});
  // The frozen list is extended to match the tree, so the profile is not outdated and the refusal
  // must come from the program file itself.
  with_dll.frozen.ImmutableFiles.push_back("game/Mods/NativeMods/UE4SS/Mods/Foo/Scripts/x.dll");
  EXPECT_TRUE(hasCode(with_dll.verify().error(), domain::CodeCapabilityUnavailable));
}

// Two installations compete for paths: self is the one asking, and other stands for any different
// owner. Claims are the paths that self wants, and the owners map says who holds each path now.
TEST(SharedOwnership, PalworldLogicMods) {
  const GameSpec spec = workshopgames::palworld::Spec();
  const domain::ID self = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a61";
  const domain::ID other = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a62";
  auto install = [](std::string rel) { return ports::ManagedPath{ports::RootInstall, rel}; };
  const ports::ManagedPath shared_file = install("game/Pal/Content/Paks/LogicMods/a.pak");
  const ports::ManagedPath own_file = install("game/Pal/Content/Paks/~WorkshopMods/Foo/x.pak");
  struct Case {
    const char* name;
    std::vector<ports::ManagedPath> claims;
    Owners owned;
    ports::ManagedPath observed;
    bool allowed;
  };
  // In the shared folder a file held by another is tolerated as long as self does not claim it,
  // but an unowned file is refused. Outside it, self must be the sole owner, so even joint
  // ownership fails. The folded rows show that claims and owners are matched without regard to
  // case.
  const Case cases[] = {
      {"unowned in shared, not claimed", {}, {}, shared_file, false},
      {"another's in shared", {}, {{shared_file, {other}}}, shared_file, true},
      {"another's in shared, folded", {}, {{install("GAME/pal/content/paks/logicmods/A.PAK"), {other}}}, shared_file,
       true},
      {"claimed but another's", {shared_file}, {{shared_file, {other}}}, shared_file, false},
      {"claimed and own", {install("game/pal/Content/Paks/LogicMods/A.pak")}, {{shared_file, {self}}}, shared_file, true},
      {"own outside", {}, {{own_file, {self}}}, own_file, true},
      {"two owners outside", {}, {{own_file, {self, other}}}, own_file, false},
      {"another's outside", {}, {{own_file, {other}}}, own_file, false},
  };
  for (const Case& c : cases) {
    // The result is empty when everything is allowed and otherwise names the refused path.
    EXPECT_EQ(CheckSharedOwnership(spec, c.claims, c.owned, self, {c.observed}),
              c.allowed ? "" : c.observed.Relative.String())
        << c.name;
  }
  // The first refused path is named as observed, not folded.
  const Owners owned = {{own_file, {self}}};
  // The first path is self's own file in other letter case and passes. Both game/b and game/c have
  // no owner, and the answer is the earlier of the two.
  EXPECT_EQ(CheckSharedOwnership(spec, {}, owned, self,
                                 {install("GAME/Pal/Content/Paks/~WorkshopMods/FOO/X.pak"), install("game/b"),
                                  install("game/c")}),
            "game/b");
}

}  // namespace
}  // namespace qb::modmanager::workshopgames::palworld
