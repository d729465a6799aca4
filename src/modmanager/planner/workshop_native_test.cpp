// The Workshop native package check over the validated Workshop
// integration, source and ruleset documents: an item that depends on a
// package the server delivers from its mirror.
#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"
#include "modmanager/integration/integration_test_documents.h"
#include "modmanager/planner/cycles/cycles.h"
#include "modmanager/planner/native.h"
#include "modmanager/planner/planner_test_plans.h"
#include "modmanager/workshoprules/tree.h"

namespace qb::modmanager::planner {
namespace {

using integration::testdocs::Edit;
using testutil::Dec;

const char* kEco = "palworld-official-workshop";
// The references differ only in their last two characters, which makes the order by key easy to
// foresee: d1 sorts before d2.
const ID kItemRef("01890f4e-3c2a-7b1d-8e4f-0000000000a1");
const ID kDepRef("01890f4e-3c2a-7b1d-8e4f-0000000000d1");
const ID kOtherRef("01890f4e-3c2a-7b1d-8e4f-0000000000d2");
const ID kSource("0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a62");
// Shared by the mirror binding, the candidate's download identity and the declared dependencies.
// The check compares these digests, so they have to stay equal.
const Digest kArchive(std::string(64, '3'));
// Written into the source document and into the target's ruleset reference, so that both name the
// same ruleset.
constexpr std::string_view kRulesetSHA256 = "f55ce325de22129e2bf65071cc4792120fb89393b07774c423336554924ee5c2";

// An empty answer from Edit fails the test and prints the text that was to be replaced, which
// points to the fixture and not to the check under test.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
  std::string out = Edit(s, from, to);
  EXPECT_FALSE(out.empty()) << from;
  return out;
}

// A document that does not validate is recorded as a failure and an empty one is returned, so the
// test goes on without reading a missing value.
integration::Document validated(std::string_view kind, const std::string& text) {
  Result<integration::Document> d = integration::Validate(kind, text);
  EXPECT_TRUE(d) << kind << ": " << d.error().Message();
  return d ? *d : integration::Document{};
}

// Rules and deps are pasted in as raw JSON, so the caller supplies quotes and commas; an empty
// string gives an empty list.
std::string itemInfo(const std::string& name, const std::string& rules, const std::string& deps) {
  return R"({"PackageName": ")" + name + R"(", "Version": "1", "MinRevision": 3, "Dependencies": [)" + deps +
         R"(], "InstallRule": [)" + rules + "]}";
}
const std::string kPaks = R"({"Type": "Paks", "IsServer": true, "Targets": ["."]})";

// Version 1.0, minimum revision 12 and the single Paks rule are repeated in the reviewed metadata
// that dynamic() writes. Changing one side alone turns the dependency into an Info.json mismatch.
std::string depInfo(const std::string& name, const std::string& deps = "") {
  return R"({"ModName": "Mod", "PackageName": ")" + name + R"(", "Thumbnail": "thumb.png", "Version": "1.0",
    "DebugMode": false, "MinRevision": 12, "Author": "me", "Dependencies": [)" + deps + R"(], "Tags": ["x"],
    "InstallRule": [{"Type": "Paks", "IsServer": true, "Targets": ["./Paks"]}]})";
}

// Kept apart from the gtest class so that a table test can build a fresh, passing input for each
// case.
struct workshopFixture {
  // Builds an input that passes; the tests then change one thing in it. The steps have an order:
  // Info must be set before SourceFiles, which records its size and digest.
  void build() {
    const std::string integrationText =
        replaced(integration::testdocs::kWorkshopIntegration, R"("ecosystem_id": "palworld-workshop")",
                 R"("ecosystem_id": "palworld-official-workshop")");
    std::string source = replaced(integration::testdocs::kWorkshopSource, R"("authorization": "UNVERIFIED")",
                                  R"("authorization": "AUTHORIZED")");
    source = replaced(source, R"("license_evidence": [])", R"("license_evidence": ["https://store.steampowered.com/eula"])");
    source = replaced(source, R"("ecosystem_id": "palworld-workshop")", R"("ecosystem_id": "palworld-official-workshop")");
    // Swaps the placeholder digest of 64 twos for the ruleset digest that the target names below.
    source = replaced(source, std::string(64, '2'), std::string(kRulesetSHA256));
    in.Integration = {validated("integration", integrationText), "ACTIVE"};
    in.Source = {validated("source", source), "ACTIVE"};
    in.Ruleset = validated("ruleset", integration::testdocs::kRuleset);
    // Platform and variant must equal those set in candidate(), or the candidate is filtered out
    // and the dependency counts as unverified.
    in.Target.Target = {"palworld", "dedicated", "windows", "amd64", std::string("25247047")};
    in.Target.HostMode = "LOCAL_SERVICE";
    in.Target.Ownership = "NEW";
    in.Target.SteamCMD = {"0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a63", std::string(64, '1')};
    in.Target.Ruleset = {"0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a64", Dec(2), std::string(kRulesetSHA256)};
    in.PackageRef = kItemRef;
    in.Info = itemInfo("PalPak", kPaks, R"("Dep")");
    in.SourceFiles = {{"Info.json", in.Info.size(), contentDigest(in.Info)}, {"x.pak", 7, Digest(std::string(64, 'a'))}};
    in.DynamicPackages.push_back(dynamic(kDepRef, "Dep"));
    in.Candidates.push_back(candidate(kDepRef));
    // The key takes the binding's version, 1.0.0, and not the 1.0 written inside the Info.json.
    in.DependencyInfos[NativeInfoKey(kDepRef, "1.0.0")] = depInfo("Dep");
  }

  // A package of the mirror named name, one pak (a Lua script would
  // bring the implicit dependency on the script loader).
  // It depends on the packages named in deps, bound exactly as declared
  // (NativeDependency objects).
  DynamicNativePackage dynamic(const ID& ref, const std::string& name, const std::string& deps = "",
                               const std::string& declared = "") {
    DynamicNativePackage d;
    // The reference has 36 characters, so substr(34) keeps the last two: the one ending in d1
    // gives the package ID pkg-d1.
    d.Identity = PackageIdentity{ref, kSource, kEco, "pkg-" + ref.String().substr(34), std::nullopt};
    const std::string info = depInfo(name, deps);
    d.Content.Info = json::Bytes(info.begin(), info.end());
    d.Content.Files = {{"Paks/main.pak", 5, Digest(std::string(64, 'b'))}};
    std::vector<nativeformat::SourceFile> files = {{"Paks/main.pak", 5, Digest(std::string(64, 'b'))}};
    // Computed from the same single pak as Content.Files, because the binding below states this
    // digest as package_tree_sha256.
    const Digest tree = workshoprules::IndexSealedTree(files, 100000, 0)->Digest();
    d.OutputProfile = *json::Parse(R"({"ref":"dyn-)" + name + R"("})");
    // Source revision 7, version 1.0.0, content revision c1, the archive digest and the size 2048
    // all reappear in candidate(); the two must describe the same artifact for the candidate to
    // count as verified.
    d.Binding = NativeBinding{Reference{kSource, Dec(7)}, ref, d.Identity.PackageID, "1.0.0", "c1", kArchive, Dec(2048),
                              json::RawJSON{R"({"content_scope":"COS_MIRROR","source_directory_id":")" +
                                            DynamicSourceDirectoryID(ref) + R"(","package_tree_sha256":")" +
                                            tree.String() + R"(","output_profile_ref":"dyn-)" + name +
                                            R"(","info_sha256":")" + contentDigest(info).String() +
                                            R"(","package_name":")" + name +
                                            R"(","package_version":"1.0","min_revision":"12","server_rule_types":["Paks"],"dependency_bindings":[)" + declared + "]}"}};
    return d;
  }

  // A verified install candidate for the mirror package ref.
  Candidate candidate(const ID& ref) {
    std::string v = testutil::VersionJSON(ref.String(), "1.0.0");
    v = replaced(v, testutil::kSourceID, kSource.String());
    v = replaced(v, R"("ecosystem_id":"palworld")", R"("ecosystem_id":"palworld-official-workshop")");
    v = replaced(v, R"("size_bytes":"10")", R"("size_bytes":"2048")");
    v = replaced(v, R"("download_identity":null)",
                 R"("download_identity":{"source_revision":"7","version_id":"1.0.0","artifact_id":"a","content_revision":"c1","sha256":")" +
                     kArchive.String() + R"(","pinning":"IMMUTABLE"})");
    Candidate c;
    Result<providers::Model> m = providers::NewModel("ModPackageVersion", v);
    EXPECT_TRUE(m) << m.error().Message();
    // EXPECT_TRUE does not stop the function, so the model is read only if it was made.
    if (m) c.Version = *m;
    c.OS = "windows";
    c.Arch = "amd64";
    c.RuntimeVariant = "dedicated";
    return c;
  }

  // Gives each finding as code and object, in the order reported, so the comparisons below also
  // pin that order.
  std::vector<std::string> codes(const WorkshopNativeResult& r) {
    std::vector<std::string> out;
    for (const WorkshopNativeIssue& i : r.Issues) out.push_back(i.Code + ":" + i.Object);
    return out;
  }

  WorkshopNativeInput in;
};

class WorkshopNative : public ::testing::Test, public workshopFixture {
 protected:
  void SetUp() override { build(); }
};

// The plain passing case: one dependency gives one required edge from the item to the mirror
// package, and the plan is resolved because the files were supplied.
TEST_F(WorkshopNative, AnItemWhoseDependencyIsOneVerifiedMirrorPackagePasses) {
  Result<WorkshopNativeResult> r = CheckWorkshopNative(Background(), in, SystemClockInstance());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Issues.empty()) << ::testing::PrintToString(codes(*r));
  EXPECT_FALSE(r->Blocked);
  EXPECT_TRUE(r->Resolved);
  EXPECT_EQ(r->Info.PackageName, "PalPak");
  EXPECT_EQ(r->InfoBytes, in.Info);
  ASSERT_EQ(r->Dependencies.size(), 1u);
  EXPECT_EQ(r->Dependencies[0].PackageRef, kDepRef);
  ASSERT_EQ(r->Edges.size(), 1u);
  EXPECT_EQ(r->Edges[0].From, kItemRef);
  EXPECT_EQ(r->Edges[0].To, kDepRef);
  EXPECT_TRUE(r->Edges[0].Required);
}

TEST_F(WorkshopNative, FindingsAreIssuesThatBlock) {
  struct finding {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing; they work on the
    // fixture passed to them.
    void (*change)(workshopFixture&) = nullptr;
    std::vector<std::string> want;
  };
  const std::vector<finding> cases = {
      {"two verified candidates", [](workshopFixture& t) { t.in.Candidates.push_back(t.in.Candidates[0]); },
       {"WORKSHOP_DEPENDENCY_UNVERIFIED:Dep"}},
      {"no candidate", [](workshopFixture& t) { t.in.Candidates.clear(); }, {"WORKSHOP_DEPENDENCY_UNVERIFIED:Dep"}},
      {"no package of that name", [](workshopFixture& t) { t.in.Info = itemInfo("PalPak", kPaks, R"("Nope")"); },
       {"WORKSHOP_DEPENDENCY_MISSING:Nope"}},
      {"a mirror package named like the item in another case",
       [](workshopFixture& t) { t.in.DynamicPackages.push_back(t.dynamic(kOtherRef, "PALPAK")); },
       {"WORKSHOP_PACKAGE_NAME_CONFLICT:PALPAK"}},
      {"two packages of the dependency's name",
       [](workshopFixture& t) { t.in.DynamicPackages.push_back(t.dynamic(kOtherRef, "Dep")); },
       {"WORKSHOP_DEPENDENCY_AMBIGUOUS:Dep"}},
      {"the dependency's Info.json not the reviewed one",
       [](workshopFixture& t) { t.in.DependencyInfos[NativeInfoKey(kDepRef, "1.0.0")] = depInfo("Other"); },
       {"WORKSHOP_DEPENDENCY_INFO_MISMATCH:Info.json"}},
  };
  for (const finding& f : cases) {
    // A new fixture each time, so that one case's change cannot leak into the next.
    workshopFixture t;
    t.build();
    f.change(t);
    // A case may have replaced Info after build() took its size and digest. The file entry is
    // brought back in line, so that the finding comes from the dependency and not from a file that
    // no longer fits.
    for (auto& file : t.in.SourceFiles) {
      if (file.Path.String() == "Info.json") file = {"Info.json", t.in.Info.size(), contentDigest(t.in.Info)};
    }
    Result<WorkshopNativeResult> r = CheckWorkshopNative(Background(), t.in, SystemClockInstance());
    ASSERT_TRUE(r) << f.name << ": " << r.error().Message();
    EXPECT_EQ(codes(*r), f.want) << f.name;
    EXPECT_TRUE(r->Blocked) << f.name;
  }

  // Without files every rule is checked against the Workshop game spec and
  // the ruleset, and the first one's target is missing; the rules' implicit
  // dependencies are still resolved.
  in.SourceFiles.clear();
  in.Info = itemInfo("PalPak",
                     R"({"Type": "LogicMods", "IsServer": true, "Targets": ["."]}, {"Type": "PalSchema", "IsServer": true, "Targets": ["."]})",
                     "");
  Result<WorkshopNativeResult> r = CheckWorkshopNative(Background(), in, SystemClockInstance());
  ASSERT_TRUE(r) << r.error().Message();
  // The order follows the check: unsupported rules first, then the one missing target for the
  // first rule, then the dependencies. PalSchema appears as a dependency though none is declared,
  // because its rule type implies it.
  EXPECT_EQ(codes(*r), (std::vector<std::string>{"WORKSHOP_RULE_UNSUPPORTED:LogicMods",
                                                 "WORKSHOP_RULE_UNSUPPORTED:PalSchema",
                                                 "WORKSHOP_RULE_TARGET_MISSING:LogicMods",
                                                 "WORKSHOP_DEPENDENCY_MISSING:PalSchema"}));
  EXPECT_FALSE(r->Resolved);
}

// These inputs yield an error and no result, unlike the findings above, which come back in a
// blocked result.
TEST_F(WorkshopNative, ErrorsEndTheCheck) {
  WorkshopNativeInput twice = in;
  twice.DynamicPackages.push_back(twice.DynamicPackages[0]);
  // The repeated package has the same reference and version, which the check answers as a stale
  // plan before any name is resolved.
  EXPECT_TRUE(domain::HasCode(CheckWorkshopNative(Background(), twice, SystemClockInstance()).error(), domain::CodePlanStale));

  WorkshopNativeInput big = in;
  // One byte more than 1 MiB. The answer is the invalid-input error, not ErrLimit, which belongs
  // to the walk over the dependencies.
  big.Info = std::string(1048577, ' ');
  EXPECT_TRUE(domain::HasCode(CheckWorkshopNative(Background(), big, SystemClockInstance()).error(), domain::CodeInvalidInput));

  // The item's own Info.json counts towards what may be examined once a
  // dependency's is read.
  WorkshopNativeInput large = in;
  // With no files there is no sealed entry whose size and digest the padded Info.json would have
  // to match.
  large.SourceFiles.clear();
  // The padding alone is 516,096 bytes, so the JSON in front of it already puts the item past the
  // limit. The error still comes only when the dependency's Info.json is about to be added.
  large.Info = itemInfo("PalPak", kPaks, R"("Dep")") + std::string(516096, ' ');
  Result<WorkshopNativeResult> limited = CheckWorkshopNative(Background(), large, SystemClockInstance());
  ASSERT_FALSE(limited);
  EXPECT_TRUE(Is(limited.error(), ErrLimit)) << limited.error().Message();
  // The same padding without a dependency: the walk has nothing to visit, so the byte count is
  // never tested. Success here means no error; the missing rule target is still a finding.
  large.Info = itemInfo("PalPak", kPaks, "") + std::string(516096, ' ');
  EXPECT_TRUE(CheckWorkshopNative(Background(), large, SystemClockInstance())) << "no dependency, no limit";

  auto [done, cancel] = WithCancel(Background());
  // Canceled before the call, so the check stops at its first look at the context, ahead of
  // selecting any policy.
  cancel();
  EXPECT_TRUE(Is(CheckWorkshopNative(done, in, SystemClockInstance()).error(), ErrCanceled));
  WorkshopNativeInput noRef = in;
  noRef.PackageRef = ID();
  EXPECT_TRUE(domain::HasCode(CheckWorkshopNative(Background(), noRef, SystemClockInstance()).error(), domain::CodeInvalidInput));
}

// How the mirror package ref is declared as a dependency.
std::string declaredAs(const ID& ref, const std::string& name) {
  return R"({"source_id":")" + kSource.String() + R"(","package_ref":")" + ref.String() +
         R"(","version_id":"1.0.0","content_revision":"c1","content_sha256":")" + kArchive.String() +
         R"(","package_name":")" + name + R"("})";
}

TEST_F(WorkshopNative, DependenciesOfDependenciesAndTheirCycle) {
  // Dep needs Dep2 and Dep2 needs Dep: each is chosen once, every edge is
  // kept, and the cycle blocks the item.
  in.DynamicPackages = {dynamic(kDepRef, "Dep", R"("Dep2")", declaredAs(kOtherRef, "Dep2")),
                        dynamic(kOtherRef, "Dep2", R"("Dep")", declaredAs(kDepRef, "Dep"))};
  // The order of the candidates has no effect, since they are looked up by reference and version.
  in.Candidates = {candidate(kOtherRef), candidate(kDepRef)};
  // Replaces the text stored by build(), which named no dependency and would no longer have the
  // digest of the new package.
  in.DependencyInfos[NativeInfoKey(kDepRef, "1.0.0")] = depInfo("Dep", R"("Dep2")");
  in.DependencyInfos[NativeInfoKey(kOtherRef, "1.0.0")] = depInfo("Dep2", R"("Dep")");
  Result<WorkshopNativeResult> r = CheckWorkshopNative(Background(), in, SystemClockInstance());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(codes(*r), std::vector<std::string>{"DEPENDENCY_CYCLE:Dependencies"});
  EXPECT_TRUE(r->Blocked);
  // The edges are item to Dep, Dep to Dep2 and Dep2 to Dep. The last one finds Dep already chosen,
  // so it adds an edge but no third dependency.
  ASSERT_EQ(r->Edges.size(), 3u);
  ASSERT_EQ(r->Dependencies.size(), 2u);
  // Sorted by key text: ...d1 before ...d2.
  EXPECT_EQ(r->Dependencies[0].PackageRef, kDepRef);
  EXPECT_EQ(r->Dependencies[1].PackageRef, kOtherRef);
  ASSERT_FALSE(r->Issues.empty());
  EXPECT_FALSE(r->Issues[0].DependencyPath.empty());
}

TEST(WorkshopNativeNames, MatchAsMultisetsExactly) {
  // Fills in the package name alone, as that is the one field the comparison reads.
  auto deps = [](std::vector<std::string> names) {
    std::vector<NativeDependency> out;
    for (std::string& n : names) out.push_back(NativeDependency{{}, {}, {}, {}, {}, std::move(n)});
    return out;
  };
  // Order does not matter but the number of repeats does: two a's match two a's here, while the
  // next line has one against two. Case counts as well, so A is not a.
  EXPECT_TRUE(nativeDependencyNamesMatch({"b", "a", "a"}, deps({"a", "b", "a"})));
  EXPECT_FALSE(nativeDependencyNamesMatch({"a", "b"}, deps({"a", "b", "a"})));
  EXPECT_FALSE(nativeDependencyNamesMatch({"A"}, deps({"a"})));
  EXPECT_TRUE(nativeDependencyNamesMatch({}, deps({})));
}

}  // namespace
}  // namespace qb::modmanager::planner
