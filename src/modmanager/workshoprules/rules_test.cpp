/*
 * Exercises the rule model in layers: where a rule installs, which paths are protected, which
 * mutable files a policy admits, then whole specs and the registry that holds them. Two result
 * conventions run through the checks. An Error is true when something failed, so EXPECT_FALSE on a
 * Validate call means the value was accepted, while a Result is true on success. The fixtures
 * build values that validate, and the negative tests start from a fresh copy and edit it, so a
 * change to a fixture reaches nearly all tests.
 */
#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"
#include "modmanager/workshoprules/rules.h"

namespace qb::modmanager::workshoprules {
namespace {

// Tests e first, so a call that unexpectedly succeeds makes the expectation fail instead of asking
// for the code of an empty error.
bool hasCode(const Error& e, const domain::ErrorCode& c) { return e && domain::HasCode(e, c); }

// Sets just the root and the ownership; every other field keeps its default, which the tests then
// override where they need to.
RuleSemantics isolated(std::string root) {
  RuleSemantics s;
  s.RootTemplate = std::move(root);
  s.Ownership = kPackageIsolated;
  return s;
}

// The baseline must pass ValidateSpec, as SpecQueries checks; otherwise the cases in
// MalformedSpecs would be refused whatever their edit did.
GameSpec sampleSpec() {
  GameSpec spec;
  spec.GameID = "game";
  spec.RuntimeVariant = "server";
  spec.EcosystemID = "game-workshop";
  spec.SupportedPlatforms = {{"windows", "amd64"}};
  spec.ProtectedRoots = {"game/Mods/Workshop"};
  spec.RuleCatalog["Iso"] = isolated("game/Mods/Packages/{PackageName}");
  RuleSemantics shared = isolated("game/Shared");
  shared.Ownership = kSharedByFile;
  shared.RecordStandardParentDir = true;
  spec.RuleCatalog["Shared"] = shared;
  // Two rules with the same root let SpecQueries show that SharedDirectoryRoots lists a root once.
  spec.RuleCatalog["Shared2"] = shared;
  return spec;
}

// Valid for package-isolated rules only: MutablePolicies expects the same policy to be refused
// under kSharedByFile.
MutableDataPolicy enabledPolicy() {
  MutableDataPolicy p;
  p.Enabled = true;
  p.DefaultMaxBytes = 1024;
  p.DefaultMaxFiles = 4;
  p.MaxDepth = 2;
  return p;
}

TEST(WorkshopRuleModel, DestinationRoots) {
  const RuleSemantics sem = isolated("game/Mods/{PackageName}");
  EXPECT_EQ(*sem.DestinationRoot("MyMod"), "game/Mods/MyMod");
  // The hyphen makes the package name invalid, so the call fails instead of putting the name into
  // the path.
  EXPECT_TRUE(hasCode(sem.DestinationRoot("my-mod").error(), domain::CodeInvalidInput));
  // A template without the placeholder does not need a package name, so an empty one is accepted
  // here.
  EXPECT_EQ(*isolated("game/Fixed").DestinationRoot(""), "game/Fixed");
  EXPECT_EQ(*isolated("game/{PackageName}/x/{PackageName}").DestinationRoot("A"), "game/A/x/A");
  // These two are failed Results: one root lies outside game/, the other contains a parent step.
  EXPECT_FALSE(isolated("other/{PackageName}").DestinationRoot("A"));
  EXPECT_FALSE(isolated("game/a/../b").DestinationRoot("A"));

  // A directory named without a trailing slash keeps its last component, so a/b lands in P/b. With
  // the slash its contents go straight into P. A file gets the plain root as prefix, and the
  // package root "." has no name to add.
  EXPECT_EQ(*sem.DestinationPrefix("P", "a/b", "a/b", kDirectory), "game/Mods/P/b");
  EXPECT_EQ(*sem.DestinationPrefix("P", "a/b/", "a/b", kDirectory), "game/Mods/P");
  EXPECT_EQ(*sem.DestinationPrefix("P", "a/b", "a/b", kFile), "game/Mods/P");
  EXPECT_EQ(*sem.DestinationPrefix("P", ".", ".", kDirectory), "game/Mods/P");
}

TEST(WorkshopRuleModel, ProtectedPathsFold) {
  const GameSpec spec = sampleSpec();
  // Protection works in both directions: game/Mods is refused because the protected
  // game/Mods/Workshop lies below it. The next path lies inside the protected root once case is
  // folded, and Workshopx merely shares leading letters, so it passes.
  EXPECT_TRUE(hasCode(spec.ValidateProtectedPath("game/Mods"), domain::CodeFileConflict));
  EXPECT_TRUE(hasCode(spec.ValidateProtectedPath("GAME/mods/WORKSHOP/x"), domain::CodeFileConflict));
  EXPECT_FALSE(spec.ValidateProtectedPath("game/Mods/Workshopx"));
}

TEST(WorkshopRuleModel, MutablePolicies) {
  MutableDataPolicy lua = enabledPolicy();
  lua.AllowLua = true;
  lua.AllowedExtensions = {".txt", ".lua"};
  // The extensions come back sorted, not in the order they were set.
  EXPECT_EQ(lua.EffectiveExtensions(), (std::vector<std::string>{".lua", ".txt"}));
  // Enabled with no list of its own, the policy falls back to the native format defaults; a
  // disabled policy yields no extensions at all.
  EXPECT_EQ(enabledPolicy().EffectiveExtensions(), nativeformat::DefaultMutableDataExtensions());
  EXPECT_TRUE(MutableDataPolicy{}.EffectiveExtensions().empty());
  EXPECT_FALSE(enabledPolicy().Validate(kPackageIsolated));
  EXPECT_FALSE(lua.Validate(kPackageIsolated));
  EXPECT_FALSE(MutableDataPolicy{}.Validate(kSharedByFile));

  std::vector<MutableDataPolicy> bad;
  MutableDataPolicy p = enabledPolicy();
  p.AllowedExtensions = {".lua", ".txt"};  // .lua without AllowLua
  bad.push_back(p);
  p = {};
  p.MaxDepth = 1;  // disabled yet not zero
  bad.push_back(p);
  // Lambdas without captures convert to plain function pointers, so they fit in one vector. Each
  // edit is applied to a fresh valid policy, which leaves the edited field as the sole cause of
  // the refusal.
  for (auto edit : std::vector<void (*)(MutableDataPolicy&)>{
           [](MutableDataPolicy& m) { m.DefaultMaxBytes = 0; },
           [](MutableDataPolicy& m) { m.DefaultMaxBytes = 67108865; },
           [](MutableDataPolicy& m) { m.DefaultMaxFiles = 257; },
           [](MutableDataPolicy& m) { m.MaxDepth = 9; },
           [](MutableDataPolicy& m) { m.AllowedExtensions = {".pak"}; }}) {
    p = enabledPolicy();
    edit(p);
    bad.push_back(p);
  }
  // Either error is accepted, so the test fixes that a policy is refused but not which of the two
  // errors reports it.
  for (const MutableDataPolicy& b : bad) EXPECT_TRUE(Is(b.Validate(kPackageIsolated), domain::ErrInvalidValue) ||
                                                     hasCode(b.Validate(kPackageIsolated), domain::CodeInvalidInput));
  // Enabled mutable data needs package isolation; the disabled policy above passed with shared
  // ownership.
  EXPECT_TRUE(enabledPolicy().Validate(kSharedByFile));

  const MutableScope scope{"game/Mods/P", {".json"}, 3};
  EXPECT_FALSE(scope.Validate());
  EXPECT_TRUE(scope.Equal(scope));
  // Equality compares the root as written, unlike the protected path check, which folds case.
  EXPECT_FALSE(scope.Equal({"game/mods/P", {".json"}, 3}));
  // The refusals are, in turn, a root outside game/, a zero in the last field and an empty
  // extension list.
  EXPECT_TRUE((MutableScope{"other/P", {".json"}, 3}).Validate());
  EXPECT_TRUE((MutableScope{"game/P", {".json"}, 0}).Validate());
  EXPECT_TRUE((MutableScope{"game/P", {}, 1}).Validate());
}

TEST(WorkshopRuleModel, RulesetMembership) {
  Ruleset rs;
  rs.Builds = {"", "123"};
  rs.AllowedRules = {"Iso"};
  // An empty build matches nothing, even though the list itself contains an empty entry.
  EXPECT_FALSE(rs.MatchesBuild(""));
  EXPECT_TRUE(rs.MatchesBuild("123"));
  EXPECT_TRUE(rs.AllowsRule("Iso"));
  EXPECT_FALSE(rs.AllowsRule("iso"));
}

TEST(WorkshopRuleModel, SpecQueries) {
  const GameSpec spec = sampleSpec();
  EXPECT_TRUE(spec.SupportsPlatform("windows", "amd64"));
  EXPECT_FALSE(spec.SupportsPlatform("linux", "amd64"));
  EXPECT_NE(spec.LookupRule("Iso"), nullptr);
  EXPECT_EQ(spec.LookupRule("iso"), nullptr);
  EXPECT_EQ(GameSpec{}.LookupRule("Iso"), nullptr);
  EXPECT_EQ(spec.SharedDirectoryRoots(), std::vector<std::string>{"game/Shared"});
  // The path is matched by folded key, but the result carries the rule's own spelling of the root.
  // game/Sharedx is not below that root, so it gives nothing.
  EXPECT_EQ(spec.StandardParentDirRoots("P", {"GAME/shared/x"}), std::vector<std::string>{"game/Shared"});
  EXPECT_TRUE(spec.StandardParentDirRoots("P", {"game/Sharedx"}).empty());
  EXPECT_FALSE(spec.ValidateSpec());
  // A spec without hooks cannot read manifests, and adds nothing else.
  EXPECT_TRUE(hasCode(spec.EffectiveHooks().ParseManifest("{}", nullptr).error(), domain::CodeCapabilityUnavailable));
  EXPECT_TRUE(spec.EffectiveHooks().BuildControlFiles({}, SealedTree{})->empty());
}

TEST(WorkshopRuleModel, MalformedSpecs) {
  const std::vector<void (*)(GameSpec&)> edits = {
      [](GameSpec& s) { s.GameID.clear(); },
      [](GameSpec& s) { s.EcosystemID.clear(); },
      [](GameSpec& s) { s.SupportedPlatforms.clear(); },
      [](GameSpec& s) { s.RuleCatalog.clear(); },
      [](GameSpec& s) { s.ProtectedRoots.push_back("game//x"); },
      [](GameSpec& s) { s.RuleCatalog["9Bad"] = isolated("game/B/{PackageName}"); },
      [](GameSpec& s) { s.RuleCatalog["Bad"] = isolated("game/B/{PackageName}"), s.RuleCatalog["Bad"].Ownership = "X"; },
      [](GameSpec& s) {
        // Shared ownership is paired here with a root that varies by package; the shared rules of
        // the sample use a fixed root.
        s.RuleCatalog["Bad"] = isolated("game/B/{PackageName}");
        s.RuleCatalog["Bad"].Ownership = kSharedByFile;
      },
      [](GameSpec& s) { s.RuleCatalog["Bad"] = isolated("mods/{PackageName}"); },
      [](GameSpec& s) { s.RuleCatalog["Bad"] = isolated("game/Mods/Workshop/{PackageName}"); },
      [](GameSpec& s) { s.RuleCatalog["Bad"] = isolated("game/B"), s.RuleCatalog["Bad"].ImplicitDependencies = {"a-b"}; },
      [](GameSpec& s) { s.RuleCatalog["Bad"] = isolated("game/B"), s.RuleCatalog["Bad"].ExcludedRelativeFiles = {"../x"}; },
      [](GameSpec& s) { s.RuleCatalog["Bad"] = isolated("game/B"), s.RuleCatalog["Bad"].MutableData.MaxDepth = 1; },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    // A new spec for each edit keeps the edits from adding up. The index is printed on failure
    // because the lambdas have no names.
    GameSpec spec = sampleSpec();
    edits[i](spec);
    EXPECT_TRUE(hasCode(spec.ValidateSpec(), domain::CodeInvalidInput)) << i;
  }
}

TEST(WorkshopRegistry, KeysAreUnique) {
  // Differs from the sample in GameID alone, so it still has the same ecosystem. The lambda below
  // changes that in a copy, and the unchanged value serves later as the duplicate.
  GameSpec other = sampleSpec();
  other.GameID = "other";
  Result<Registry> r = Registry::New({sampleSpec(), [&] {
                                        GameSpec s = other;
                                        s.EcosystemID = "other-workshop";
                                        return s;
                                      }()});
  ASSERT_TRUE(r);
  ASSERT_NE(r->Lookup("game", "server"), nullptr);
  EXPECT_EQ(r->Lookup("game", "server")->EcosystemID, "game-workshop");
  EXPECT_EQ(r->LookupByEcosystem("other-workshop")->GameID, "other");
  EXPECT_EQ(r->Lookup("game", "client"), nullptr);

  EXPECT_TRUE(hasCode(Registry::New({sampleSpec(), other}).error(), domain::CodeInvalidInput));  // same ecosystem
  // Game and variant together form a key of their own: a different ecosystem does not make a
  // second game/server entry acceptable.
  GameSpec same_game = sampleSpec();
  same_game.EcosystemID = "x";
  EXPECT_TRUE(hasCode(Registry::New({sampleSpec(), same_game}).error(), domain::CodeInvalidInput));
  GameSpec broken = sampleSpec();
  broken.RuleCatalog.clear();
  EXPECT_FALSE(Registry::New({broken}));

  // A default-constructed registry can be queried and answers null for both kinds of key.
  const Registry empty;
  EXPECT_EQ(empty.Lookup("game", "server"), nullptr);
  EXPECT_EQ(empty.LookupByEcosystem("game-workshop"), nullptr);
}

}  // namespace
}  // namespace qb::modmanager::workshoprules
