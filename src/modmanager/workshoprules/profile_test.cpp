#include "modmanager/workshoprules/profile.h"

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "modmanager/domain/errors.h"
#include "modmanager/workshopgames/palworld/palworld.h"

namespace qb::modmanager::workshoprules {
namespace {

const std::string kHexA(64, 'a');

bool hasCode(const Error& e, const domain::ErrorCode& c) { return e && domain::HasCode(e, c); }

Result<std::vector<MutableScope>> scopesOf(std::string_view json) {
  return ParseFrozenMutableScopes(*json::Parse(json));
}

TEST(FrozenScopes, Parse) {
  for (std::string_view none : {R"({})", R"({"mutable_scopes": null})", R"({"mutable_scopes": []})"}) {
    Result<std::vector<MutableScope>> s = scopesOf(none);
    ASSERT_TRUE(s) << none;
    EXPECT_TRUE(s->empty());
  }
  Result<std::vector<MutableScope>> three =
      scopesOf(R"({"mutable_scopes": [{"root_path": "game/A", "allowed_extensions": [".json"], "max_depth": 3.0}]})");
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, (std::vector<MutableScope>{{"game/A", {".json"}, 3}}));

  std::string nine = R"({"mutable_scopes": [)";
  for (int i = 0; i < 9; ++i) {
    nine += std::string(i ? "," : "") + R"({"root_path": "game/S)" + std::to_string(i) +
            R"(", "allowed_extensions": [".json"], "max_depth": 1})";
  }
  nine += "]}";
  const std::string stale_cases[] = {
      nine,
      R"({"mutable_scopes": [{"root_path": "game/A", "allowed_extensions": [".json"], "max_depth": 1, "x": 1}]})",
      R"({"mutable_scopes": [{"root_path": "game/A", "allowed_extensions": [".json"], "max_depth": 0}]})",
      R"({"mutable_scopes": [{"root_path": "game/A", "allowed_extensions": [".json"], "max_depth": 9}]})",
      R"({"mutable_scopes": [{"root_path": "game/A", "allowed_extensions": [".json"], "max_depth": 2.5}]})",
      R"({"mutable_scopes": [{"root_path": "game/A", "allowed_extensions": [1], "max_depth": 1}]})",
      R"({"mutable_scopes": [{"root_path": "game/A", "allowed_extensions": [".json"], "max_depth": "1"}]})",
      R"({"mutable_scopes": [{"root_path": "A", "allowed_extensions": [".json"], "max_depth": 1}]})",
      R"({"mutable_scopes": {}})",
      R"({"mutable_scopes": [{"root_path": "game/A", "allowed_extensions": [".json"], "max_depth": 1},
                            {"root_path": "game/a/b", "allowed_extensions": [".json"], "max_depth": 1}]})",
      R"({"mutable_scopes": [{"root_path": "game/B", "allowed_extensions": [".json"], "max_depth": 1},
                            {"root_path": "game/A", "allowed_extensions": [".json"], "max_depth": 1}]})",
  };
  for (const std::string& c : stale_cases) {
    Result<std::vector<MutableScope>> s = scopesOf(c);
    ASSERT_FALSE(s) << c;
    EXPECT_TRUE(hasCode(s.error(), domain::CodePlanStale));
  }
}

TEST(FrozenScopes, VerifyQuotasAndBounds) {
  ResolvedPlan plan;
  plan.MaxOutputBytes = 1000;
  EXPECT_FALSE(VerifyFrozenMutableScopes(plan, {}, 0, 0, 1000, 1000));
  EXPECT_TRUE(hasCode(VerifyFrozenMutableScopes(plan, {}, 1, 0, 1000, 1000), domain::CodePlanStale));
  EXPECT_TRUE(VerifyFrozenMutableScopes(plan, {}, 0, 0, 999, 1000));
  EXPECT_TRUE(VerifyFrozenMutableScopes(plan, {}, 0, 0, 1000, 999));

  plan.MutableScopes = {{"game/A", {".json"}, 3}};
  plan.MaxMutableBytes = 500;
  plan.MaxMutableFiles = 10;
  const std::vector<MutableScope> frozen = {{"game/A", {".json"}, 3}};
  EXPECT_FALSE(VerifyFrozenMutableScopes(plan, frozen, 500, 10, 1500, 1500));
  EXPECT_FALSE(VerifyFrozenMutableScopes(plan, frozen, 400, 1, 1400, 2000));
  const std::tuple<std::vector<MutableScope>, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t> bad[] = {
      {{{"game/a", {".json"}, 3}}, 500, 10, 1500, 1500},
      {{{"game/A", {".json"}, 2}}, 500, 10, 1500, 1500},
      {frozen, 501, 10, 1501, 1501},
      {frozen, 0, 10, 1500, 1500},
      {frozen, 500, 11, 1500, 1500},
      {frozen, 500, 10, 1499, 1500},
      {frozen, 500, 10, 1500, 1499},
      {{}, 500, 10, 1500, 1500},
  };
  for (const auto& [scopes, bytes, files, snapshot, cap] : bad) {
    EXPECT_TRUE(hasCode(VerifyFrozenMutableScopes(plan, scopes, bytes, files, snapshot, cap), domain::CodePlanStale));
  }
}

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
    for (const std::string& p : extra) files.push_back({p, 1, kHexA});
    tree = *IndexSealedTree(files, 0, 0);
    pkg = spec.EffectiveHooks().ParseManifest(info, &tree)->Package;
    frozen.Rules = {{"Lua", "Scripts", kDirectory, "game/Mods/NativeMods/UE4SS/Mods/Foo/Scripts"}};
    frozen.ImmutableFiles = {"game/Mods/NativeMods/UE4SS/Mods/Foo/Scripts/main.lua"};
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
    PalworldPackage p;
    c.edit(p);
    Result<ResolvedPlan> r = c.name == std::string_view("tree absent")
                                 ? VerifyFrozenProfile(p.spec, p.pkg, nullptr, p.frozen, {})
                                 : p.verify();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(hasCode(r.error(), c.code)) << c.name << ": " << r.error().Message();
  }
  // Content that now holds a program is refused as such, not as stale.
  PalworldPackage with_dll({"Scripts/x.dll"});
  with_dll.frozen.ImmutableFiles.push_back("game/Mods/NativeMods/UE4SS/Mods/Foo/Scripts/x.dll");
  EXPECT_TRUE(hasCode(with_dll.verify().error(), domain::CodeCapabilityUnavailable));
}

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
    EXPECT_EQ(CheckSharedOwnership(spec, c.claims, c.owned, self, {c.observed}),
              c.allowed ? "" : c.observed.Relative.String())
        << c.name;
  }
  // The first refused path is named as observed, not folded.
  const Owners owned = {{own_file, {self}}};
  EXPECT_EQ(CheckSharedOwnership(spec, {}, owned, self,
                                 {install("GAME/Pal/Content/Paks/~WorkshopMods/FOO/X.pak"), install("game/b"),
                                  install("game/c")}),
            "game/b");
}

}  // namespace
}  // namespace qb::modmanager::workshoprules
