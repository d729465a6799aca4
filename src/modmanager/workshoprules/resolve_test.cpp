/*
 * Runs Resolve, CollectDependencies and ProjectFilePath against a small made-up game spec and
 * compares what they return. A Fixture indexes a list of paths into a tree, fills a rule catalog
 * and points a ResolveInput at both; a test then changes the spec, the input or the scripted
 * hooks, declares rules and resolves. Findings are compared as "code@object" texts in plan order,
 * so the order of issues is pinned as well. The hooks sit behind one shared pointer, so answers
 * set after the spec was copied still reach the resolution.
 */
#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"
#include "modmanager/workshoprules/rules.h"
#include "modmanager/workshoprules/workshoprules_test_util.h"

namespace qb::modmanager::workshoprules {
namespace {

const std::string kHexA(64, 'a');

// Tests the error itself first, so a call that unexpectedly succeeded counts as a mismatch.
bool hasCode(const Error& e, const domain::ErrorCode& c) { return e && domain::HasCode(e, c); }

// Hooks whose answers a test sets, counting the calls.
class ScriptedHooks final : public GameHooks {
 public:
  std::vector<ControlFileSpec> controls;
  std::vector<RuleIssue> post_issues;
  Error control_error;
  // Mutable because the hook methods are const, yet have to record that they ran.
  mutable int control_calls = 0;
  mutable std::vector<std::string> seen_dependency_outputs;

  Result<std::vector<ControlFileSpec>> BuildControlFiles(const ParsedPackage&, const SealedTree&) const override {
    ++control_calls;
    // A set error wins over any controls the test has also filled in.
    if (control_error) return Fail(control_error);
    return controls;
  }
  // The tests hand Resolve an already parsed package, so this refuses with the same code as
  // NoopHooks.
  Result<Manifest> ParseManifest(std::string_view, const SealedTree*) const override {
    return Fail(domain::CodeCapabilityUnavailable.AsError());
  }
  Result<std::vector<RuleIssue>> PostResolve(const ResolvedPlan&, const std::vector<std::string>& deps) const override {
    seen_dependency_outputs = deps;
    return post_issues;
  }
};

// Isolated ownership is the default here; the "Shared" entry of the fixture overrides it.
RuleSemantics rule(std::string root, bool package_root = true) {
  RuleSemantics s;
  s.RootTemplate = std::move(root);
  s.Ownership = kPackageIsolated;
  s.AllowPackageRoot = package_root;
  return s;
}

MutableDataPolicy policy(std::vector<std::string> ext, std::uint8_t depth, std::uint64_t bytes, std::uint64_t files) {
  MutableDataPolicy p;
  p.Enabled = true;
  p.AllowedExtensions = std::move(ext);
  p.MaxDepth = depth;
  p.DefaultMaxBytes = bytes;
  p.DefaultMaxFiles = files;
  return p;
}

// Do not copy or move a Fixture and go on using it: in.Tree points at the tree member of the
// object that was constructed.
struct Fixture {
  std::shared_ptr<ScriptedHooks> hooks = std::make_shared<ScriptedHooks>();
  GameSpec spec;
  SealedTree tree;
  ResolveInput in;

  explicit Fixture(std::initializer_list<std::string> paths, std::uint64_t size = 1) {
    spec.GameID = "game";
    spec.RuntimeVariant = "server";
    spec.EcosystemID = "game-workshop";
    spec.SupportedPlatforms = {{"windows", "amd64"}};
    spec.ProtectedRoots = {"game/Protected"};
    spec.RuleCatalog["Dir"] = rule("game/Dir/{PackageName}");
    spec.RuleCatalog["NoRoot"] = rule("game/NoRoot/{PackageName}", false);
    RuleSemantics shared = rule("game/Shared");
    shared.Ownership = kSharedByFile;
    spec.RuleCatalog["Shared"] = shared;
    RuleSemantics lua = rule("game/Lua/{PackageName}");
    // "Loader" here and "loader" in Lua2 differ only in letter case, which lets tests see that
    // dependency names are compared without it.
    lua.ImplicitDependencies = {"Loader"};
    lua.ExcludedRelativeFiles = {"enabled.txt"};
    lua.MutableData = policy({".json"}, 5, 1000, 10);
    spec.RuleCatalog["Lua"] = lua;
    RuleSemantics lua2 = rule("game/Lua/{PackageName}");
    lua2.ImplicitDependencies = {"loader", "Other"};
    lua2.MutableData = policy({".txt"}, 3, 2000, 5);
    spec.RuleCatalog["Lua2"] = lua2;
    spec.RuleCatalog["Protected"] = rule("game/Protected/x/{PackageName}");
    // Moves the rule out of the protected root game/Protected, so the entry causes no conflict
    // until ProtectedPrefixIsAConflict points it back inside.
    spec.RuleCatalog["Protected"].RootTemplate = "game/Open/{PackageName}";
    spec.Hooks = hooks;
    std::vector<nativeformat::SourceFile> files;
    for (const std::string& p : paths) files.push_back({p, size, kHexA});
    Result<SealedTree> indexed = IndexSealedTree(files, 0, 0);
    EXPECT_TRUE(indexed) << indexed.error().Message();
    if (indexed) tree = *indexed;
    in.Spec = spec;
    in.Ruleset.AllowedRules = {"Dir", "NoRoot", "Shared", "Lua", "Lua2", "Protected"};
    in.Package.PackageName = "Pkg";
    in.Tree = &tree;
  }
  Fixture& rules(std::initializer_list<DeclaredRule> r) {
    in.Package.ServerRules = r;
    return *this;
  }
  // Copies the spec in again, so edits to f.spec made after construction take effect. An error is
  // recorded as a test failure and yields an empty plan, so tests that expect an error call
  // Resolve directly.
  ResolvedPlan resolve() {
    in.Spec = spec;
    Result<ResolvedPlan> p = Resolve(in);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : ResolvedPlan{};
  }
};

using testutil::destinations;

std::vector<std::string> codes(const ResolvedPlan& p) {
  std::vector<std::string> out;
  for (const RuleIssue& i : p.Issues) out.push_back(i.Code + "@" + i.Object);
  return out;
}

// The same file is reached through five spellings of the target. Without a trailing slash "a/b"
// keeps its last element, giving game/Dir/Pkg/b/c.txt; with one, only the contents move, giving
// game/Dir/Pkg/c.txt. A leading "./" changes nothing, and "." keeps the whole path a/b/c.txt below
// the root.
TEST(WorkshopResolve, TargetShapes) {
  struct Case {
    std::string target;
    std::string destination;
    std::string shape;
  };
  const Case cases[] = {
      {"a/b", "game/Dir/Pkg/b/c.txt", "DIRECTORY_PRESERVE_LEAF"},
      {"a/b/", "game/Dir/Pkg/c.txt", "DIRECTORY_CONTENTS"},
      {"./a/b/", "game/Dir/Pkg/c.txt", "DIRECTORY_CONTENTS"},
      {".", "game/Dir/Pkg/a/b/c.txt", "PACKAGE_ROOT"},
      {"a/b/c.txt", "game/Dir/Pkg/c.txt", "FILE"},
  };
  for (const Case& c : cases) {
    Fixture f({"a/b/c.txt"});
    ResolvedPlan p = f.rules({{"Dir", c.target}}).resolve();
    EXPECT_TRUE(p.Issues.empty()) << c.target;
    EXPECT_EQ(destinations(p), std::vector<std::string>{c.destination}) << c.target;
    ASSERT_EQ(p.Rules.size(), 1u);
    EXPECT_EQ(p.Rules[0].Shape.String(), c.shape);
    EXPECT_EQ(p.OutputRoots, std::vector<std::string>{p.Rules[0].DestinationPrefix});
  }
}

// Issues follow the order of the declared rules, and one bad rule does not stop the next from
// being examined: "Unknown" and the missing target are both reported.
TEST(WorkshopResolve, RuleIssues) {
  struct Case {
    std::vector<DeclaredRule> rules;
    std::vector<std::string> issues;
  };
  const Case cases[] = {
      {{{"Dir", "a/b/c.txt/"}}, {"WORKSHOP_RULE_TARGET_KIND@Dir"}},
      {{{"Dir", "nothing"}}, {"WORKSHOP_RULE_TARGET_MISSING@Dir"}},
      {{{"Dir", "a//b"}}, {"WORKSHOP_RULE_TARGET_KIND@Dir"}},
      {{{"NoRoot", "."}}, {"WORKSHOP_RULE_TARGET_KIND@NoRoot"}},
      {{{"Lua", "only/"}}, {"WORKSHOP_RULE_TARGET_MISSING@Lua"}},  // only an excluded file
      {{{"Unknown", "."}, {"Dir", "nothing"}}, {"WORKSHOP_RULE_UNSUPPORTED@Unknown", "WORKSHOP_RULE_TARGET_MISSING@Dir"}},
      // Two rules onto one destination, in another letter case: one issue.
      {{{"Dir", "a/b/"}, {"Dir", "x/"}}, {"WORKSHOP_OUTPUT_CONFLICT@outputs"}},
  };
  for (const Case& c : cases) {
    // c.txt and C.TXT live in different directories, so they coexist in the tree; they collide
    // only when "a/b/" and "x/" both empty into game/Dir/Pkg.
    Fixture f({"a/b/c.txt", "x/C.TXT", "only/enabled.txt"});
    f.in.Package.ServerRules = c.rules;
    ResolvedPlan p = f.resolve();
    EXPECT_EQ(codes(p), c.issues) << c.rules[0].Target;
    for (const RuleIssue& i : p.Issues) EXPECT_EQ(i.PackageName, "Pkg");
  }
  // A rule the ruleset does not open still brings its dependencies.
  Fixture f({"a/b/c.txt"});
  f.in.Ruleset.AllowedRules = {"Dir"};
  ResolvedPlan p = f.rules({{"Lua", "a"}}).resolve();
  EXPECT_EQ(codes(p), std::vector<std::string>{"WORKSHOP_RULE_UNSUPPORTED@Lua"});
  // Has to be an ASSERT, since the next line dereferences the optional.
  ASSERT_TRUE(p.Issues[0].Rule);
  EXPECT_EQ(p.Issues[0].Rule->Target, "a");
  EXPECT_EQ(p.Dependencies, std::vector<std::string>{"Loader"});
}

TEST(WorkshopResolve, ProtectedPrefixIsAConflict) {
  Fixture f({"a/b/c.txt"});
  // ValidateSpec would refuse this spec, because its sample root overlaps game/Protected. Resolve
  // gets it without going through a Registry, so the conflict must come from its own check, which
  // names the rule type as the object.
  f.spec.RuleCatalog["Protected"].RootTemplate = "game/Protected/{PackageName}";
  ResolvedPlan p = f.rules({{"Protected", "."}}).resolve();
  EXPECT_EQ(codes(p), std::vector<std::string>{"WORKSHOP_OUTPUT_CONFLICT@Protected"});
}

TEST(WorkshopResolve, ClientOnlyPackage) {
  Fixture f({"a.txt"});
  // Three names shrink to one: "base" repeats "Base" in another letter case and the empty name is
  // dropped. The first spelling is the one kept.
  f.in.Package.ExplicitDependencies = {"Base", "base", ""};
  ResolvedPlan p = f.resolve();
  EXPECT_EQ(codes(p), std::vector<std::string>{"WORKSHOP_CLIENT_ONLY@Pkg"});
  EXPECT_EQ(p.Dependencies, std::vector<std::string>{"Base"});
  EXPECT_TRUE(p.Files.empty());
  EXPECT_TRUE(p.Controls.empty());
  // Without server rules the hook is not even asked for control files.
  EXPECT_EQ(f.hooks->control_calls, 0);
}

TEST(WorkshopResolve, Dependencies) {
  GameSpec spec = Fixture({"a"}).spec;
  ParsedPackage pkg;
  pkg.ExplicitDependencies = {"Mine", "LOADER"};
  // Lua adds "Loader" and Lua2 "loader", both already present as the explicit "LOADER", so only
  // "Other" is new. "Unknown" has no catalog entry and adds nothing. The targets play no part,
  // which is why no tree is needed.
  pkg.ServerRules = {{"Lua", "x"}, {"Unknown", "y"}, {"Lua2", "z"}};
  EXPECT_EQ(CollectDependencies(spec, pkg), (std::vector<std::string>{"Mine", "LOADER", "Other"}));
}

TEST(WorkshopResolve, Limits) {
  {
    Fixture f({"a"});
    ResolvedPlan p = f.rules({{"Dir", "."}}).resolve();
    // With neither a ruleset nor a policy limit, the plan carries kMaxOutputBytes and
    // kMaxOutputFiles.
    EXPECT_EQ(p.MaxOutputBytes, 268435456u);
    EXPECT_EQ(p.MaxOutputFiles, 500u);
  }
  {
    Fixture f({"a"});
    f.in.Ruleset.MaxOutputBytes = 1000;
    // The smaller of the two limits wins: 500 from the policy against 1000 from the ruleset.
    f.in.PolicyMaxBytes = 500;
    EXPECT_EQ(f.rules({{"Dir", "."}}).resolve().MaxOutputBytes, 500u);
  }
  // Two files of 10 bytes and a control file of 5: 25 bytes, 3 outputs.
  for (const auto& [bytes, files, ok] : std::vector<std::tuple<std::uint64_t, std::uint64_t, bool>>{
           {25, 3, true}, {24, 3, false}, {25, 2, false}}) {
    // Both limits are inclusive. 10 + 10 + 5 = 25 bytes in 3 outputs pass at exactly {25, 3};
    // lowering either number by one gives a single issue on "limits".
    Fixture f({"a", "b"}, 10);
    f.hooks->controls = {{"CONTROL", "game/Control/Pkg/Info.json", 5, kHexA}};
    f.in.Ruleset.MaxOutputBytes = bytes;
    f.in.Ruleset.MaxOutputFiles = files;
    ResolvedPlan p = f.rules({{"Dir", "."}}).resolve();
    EXPECT_EQ(p.Issues.empty(), ok) << bytes << " " << files;
    if (ok) EXPECT_EQ(p.TotalOutputBytes, 25u);
    if (!ok) EXPECT_EQ(codes(p), std::vector<std::string>{"WORKSHOP_OUTPUT_CONFLICT@limits"});
  }
}

TEST(WorkshopResolve, ControlFilesJoinTheOutputTree) {
  Fixture f({"Info.json"});
  // Differs from the mapped game/Dir/Pkg/Info.json only in letter case, so control files must go
  // through the same folded comparison as package files.
  f.hooks->controls = {{"CONTROL", "game/dir/PKG/info.json", 0, ""}};
  ResolvedPlan p = f.rules({{"Dir", "."}}).resolve();
  EXPECT_EQ(codes(p), std::vector<std::string>{"WORKSHOP_OUTPUT_CONFLICT@outputs"});
}

TEST(WorkshopResolve, MutableScopes) {
  {
    // Two mutable rule types on one root: one scope, union of extensions,
    // the smaller depth, the larger default quotas.
    Fixture f({"s/init.lua", "t/x.json", "s/enabled.txt"});
    ResolvedPlan p = f.rules({{"Lua", "s/"}, {"Lua2", "t/"}}).resolve();
    ASSERT_TRUE(p.Issues.empty()) << codes(p)[0];
    // s/enabled.txt is absent because Lua excludes that name directly below its destination.
    EXPECT_EQ(destinations(p), (std::vector<std::string>{"game/Lua/Pkg/init.lua", "game/Lua/Pkg/x.json"}));
    ASSERT_EQ(p.MutableScopes.size(), 1u);
    // The depth is min(5, 3) = 3; the quotas below are max(1000, 2000) = 2000 bytes and max(10, 5)
    // = 10 files.
    EXPECT_EQ(p.MutableScopes[0], (MutableScope{"game/Lua/Pkg", {".json", ".txt"}, 3}));
    EXPECT_EQ(p.MaxMutableBytes, 2000u);
    EXPECT_EQ(p.MaxMutableFiles, 10u);
    EXPECT_EQ(p.Dependencies, (std::vector<std::string>{"Loader", "Other"}));
  }
  {
    Fixture f({"s/init.lua"});
    // A present zero differs from an unset limit: it removes the scope although the policy of Lua
    // is enabled.
    f.in.Ruleset.MaxMutableBytes = 0;
    ResolvedPlan p = f.rules({{"Lua", "s/"}}).resolve();
    EXPECT_TRUE(p.Issues.empty());
    EXPECT_TRUE(p.MutableScopes.empty());
    EXPECT_EQ(p.MaxMutableBytes, 0u);
  }
  {
    Fixture f({"s/init.lua"});
    // Ruleset limits can lower the defaults of a rule but not raise them: 100 replaces 1000 bytes,
    // while 300 leaves the 10 files as they are.
    f.in.Ruleset.MaxMutableBytes = 100;
    f.in.Ruleset.MaxMutableFiles = 300;
    ResolvedPlan p = f.rules({{"Lua", "s/"}}).resolve();
    EXPECT_EQ(p.MaxMutableBytes, 100u);
    EXPECT_EQ(p.MaxMutableFiles, 10u);
  }
  {
    // A program file: the rule results stay, nothing after them runs.
    Fixture f({"s/init.lua", "s/x.dll"});
    ResolvedPlan p = f.rules({{"Lua", "s/"}}).resolve();
    EXPECT_EQ(codes(p), std::vector<std::string>{"WORKSHOP_PROGRAM_UNTRUSTED@s/x.dll"});
    // The refused x.dll stays in the mapping beside init.lua, so a caller must look at Issues
    // before using Files. The byte total is still 0 because it is worked out later.
    EXPECT_EQ(p.Files.size(), 2u);
    EXPECT_EQ(p.Rules.size(), 1u);
    EXPECT_TRUE(p.MutableScopes.empty());
    EXPECT_EQ(p.TotalOutputBytes, 0u);
  }
}

TEST(WorkshopResolve, HooksAndErrors) {
  {
    Fixture f({"a"});
    // The tree is the one required pointer of the input; leaving it out is an error, not an issue.
    f.in.Tree = nullptr;
    f.rules({{"Dir", "."}});
    EXPECT_TRUE(hasCode(Resolve(f.in).error(), domain::CodeInvalidInput));
  }
  {
    Fixture f({"a"});
    // Set after the constructor copied the spec, yet seen by Resolve, since both copies share this
    // hooks object. Its code must come back unchanged.
    f.hooks->control_error = domain::CodePlanStale.AsError();
    f.rules({{"Dir", "."}});
    EXPECT_TRUE(hasCode(Resolve(f.in).error(), domain::CodePlanStale));
  }
  {
    Fixture f({"a"});
    f.hooks->post_issues = {{"WORKSHOP_OUTPUT_CONFLICT", "Pkg", "Pkg", std::nullopt}};
    f.in.DependencyOutputs = {"game/x"};
    // Uses Lua because its mutable policy is enabled: the empty scope list then shows that a
    // finding from PostResolve withholds scopes too.
    ResolvedPlan p = f.rules({{"Lua", "."}}).resolve();
    EXPECT_EQ(codes(p), std::vector<std::string>{"WORKSHOP_OUTPUT_CONFLICT@Pkg"});
    EXPECT_EQ(f.hooks->seen_dependency_outputs, std::vector<std::string>{"game/x"});
    EXPECT_TRUE(p.MutableScopes.empty());
  }
}

// "a/b/c" loses its source "a" and lands at p/b/c. "ab/c" shares the letter but not the path
// element, so it is merely not selected. A directory source equal to a file, or a file source with
// something below it, contradicts the declared kind and is an error.
TEST(WorkshopResolve, Projection) {
  EXPECT_EQ(ProjectFilePath("a", kDirectory, "p", "a/b/c")->Destination, "p/b/c");
  EXPECT_FALSE(ProjectFilePath("a", kDirectory, "p", "ab/c")->Selected);
  EXPECT_TRUE(hasCode(ProjectFilePath("a", kDirectory, "p", "a").error(), domain::CodeFileConflict));
  EXPECT_TRUE(hasCode(ProjectFilePath("a", kFile, "p", "a/b").error(), domain::CodeFileConflict));
}

}  // namespace
}  // namespace qb::modmanager::workshoprules
