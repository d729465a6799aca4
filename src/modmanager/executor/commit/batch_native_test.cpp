// Native plans in a batch: the material gate, the Workshop sources of a
// native plan checked file by file against the native target, native
// package sources narrowed to and checked against the target, and the
// native baseline against the real journal and install tree.
#include <gtest/gtest.h>

#include <filesystem>

#include "modmanager/executor/archive/archive_test_sources.h"
#include "modmanager/executor/commit/batch.h"
#include "modmanager/executor/commit/commit_test_files.h"
#include "modmanager/executor/commit/commit_test_plans.h"
#include "modmanager/integration/integration_test_documents.h"
#include "modmanager/signing/canonical_json.h"
#include "modmanager/signing/material.h"
#include "support/temp_dir.h"

namespace qb::modmanager::commit {
namespace {

using domain::CodeOf;
using testutil::CommitRig;
using testutil::ContentN;
using testutil::IdentityN;
using testutil::RefN;
using testutil::sha;
using testutil::stringStream;
namespace staging = executor::staging;
namespace stdfs = std::filesystem;

const ID kWorkshopRef = RefN(9);
// Install directory of the Workshop item; its last part is the package ID that workshopOwner and
// the binding use.
const std::string kDir = "game/Mods/Workshop/3000";

// The instance that the material is accepted for. Changing BuildIdentity alone is enough to have
// the material refused, as the first test shows.
domain::InstanceContext palworld() {
  domain::InstanceContext c;
  c.GameID = "palworld";
  c.RuntimeVariant = "dedicated";
  c.OS = "windows";
  c.Arch = "amd64";
  c.BuildIdentity = "25247047";
  return c;
}

integration::Document material() {
  auto d = integration::Validate("integration", integration::testdocs::kWorkshopIntegration);
  EXPECT_TRUE(d) << d.error().Message();
  return *d;
}

// One line per file with path, size and content digest, so "readme" with "hello" gives the path, a
// tab, 5, a tab and the digest of "hello". The map sorts by path in byte order, which makes the
// result independent of the order in which a tree lists its files.
std::string treeDigestOf(const std::map<std::string, std::string>& files) {
  std::string lines;
  for (const auto& [p, c] : files) lines += p + "\t" + std::to_string(c.size()) + "\t" + sha(c) + "\n";
  return sha(lines);
}

// A staging tree walking files from memory, in the order given.
staging::Tree treeOf(std::vector<std::pair<std::string, std::string>> files, domain::PackageIdentity owner) {
  staging::Tree t;
  t.Owner = std::move(owner);
  // The files are captured by value, so the tree outlives the arguments it was made from, and each
  // walk opens new streams, so it can be walked again. An error from the visitor ends the walk and
  // is returned.
  t.Walk = [files](const Context&, const executor::modarchive::Visitor& visit) -> Error {
    for (const auto& [path, content] : files) {
      stringStream body(content);
      QB_CHECK(visit({domain::RelativePath(path), static_cast<std::int64_t>(content.size())}, body));
    }
    return {};
  };
  return t;
}

// Fixture for native sources: SetUp gives a frozen set and checks that accept the material, a plan
// helper adds the package, and a test then changes one thing. The callbacks read policy and
// binding through this when they are called, so a test may change either field after SetUp.
class NativeBatch : public ::testing::Test {
 protected:
  // Tests also call this in mid-test to start again, which works because create_directory accepts
  // a directory that is already there. It does not reset policy, and the after and rules entries
  // stay until a plan helper overwrites them.
  void SetUp() override {
    stdfs::create_directory(dir.path() / "stage");
    root = *fs::Dir::Open((dir.path() / "stage").string());
    set.document.Command.Action = "INSTALL";
    set.native = journal::NativePreparation{};
    // A new, empty target each time: the plan helpers append to its Files, so without this a
    // second call would list files twice.
    set.nativeTarget = journal::ActualSet{};
    set.stagedBytes = 1 << 20;
    // The plan names the material by the digest of its canonical JSON, not of the text as stored,
    // so the document is put in canonical form before hashing.
    const std::string canonical = *signing::CanonicalJSON(material().JSON(), 1 << 20);
    set.document.Materials = {{"MOD_INTEGRATION_V1", material().ID(), *domain::NewDecimal(4), commandDigest(canonical)}};
    checks.IsNativeIntegration = [](const integration::Document&) { return true; };
    checks.NativeExecutionPolicy = [this](const planner::PlanDocument&, const integration::Document&) { return policy; };
    checks.WorkshopPlanBinding = [this](const planner::PlanDocument&) -> Result<workshopBinding> { return binding; };
  }
  staging::Request request() {
    staging::Request r;
    r.Root = &root;
    r.MaxStagedBytes = 1 << 20;
    // Grants each reservation, with a release that does nothing; disk space plays no part in these
    // tests.
    r.Reserve = [](const Context&, std::uint64_t, std::uint64_t) -> Result<staging::ReleaseFunc> {
      return staging::ReleaseFunc([] {});
    };
    return r;
  }
  // Identity 9 with the package ID replaced, so that it agrees with the binding made in
  // workshopPlan.
  domain::PackageIdentity workshopOwner() const {
    domain::PackageIdentity id = IdentityN(9);
    id.PackageID = "3000";
    return id;
  }
  // The plan installs the Workshop item with these files.
  void workshopPlan(const std::map<std::string, std::string>& files) {
    // The same files feed the binding's tree digest, the resolved package, the file count and byte
    // total, and the native target. All of these agree at first, so a case that alters one of
    // them, or the walked tree, creates exactly the mismatch it is about.
    binding = {kWorkshopRef, workshopOwner().SourceID, "3000", "v77", Digest(treeDigestOf(files))};
    planner::Resolved r;
    r.Identity = workshopOwner();
    r.VersionID = "v77";
    r.ContentSHA256 = binding.ContentSHA256;
    set.after[kWorkshopRef.String()] = r;
    set.rules[kWorkshopRef.String()] = {
        contentRule{"DIRECTORY_PACKAGE_V1", {ports::RootInstall, domain::RelativePath(kDir)}, "", false}};
    // For kItem the evidence is 3 files and 18 + 8 + 5 = 31 bytes; cases below are built around
    // these numbers.
    planner::WorkshopPlanEvidence e;
    e.FileCount = files.size();
    std::int64_t total = 0;
    for (const auto& [p, c] : files) {
      total += static_cast<std::int64_t>(c.size());
      // Target paths are relative to the install root, for example game/Mods/Workshop/3000/readme,
      // while the tree lists just readme.
      set.nativeTarget->Files.push_back({"INSTALL", domain::RelativePath(kDir + "/" + p), {kWorkshopRef}, sha(c), false});
    }
    e.TotalBytes = static_cast<std::uint64_t>(total);
    set.document.Workshop = e;
    // The plan keeps its own copy of Info.json under the ref and version v77; an item without the
    // file gets an empty object.
    const std::string info = files.contains("Info.json") ? files.at("Info.json") : "{}";
    set.document.NativeInfos = std::map<std::string, json::Bytes>{
        {planner::NativeInfoKey(kWorkshopRef, "v77"), json::Bytes(info.begin(), info.end())}};
  }
  // Runs the given tree against the current plan in a new Batch, so no prepared file of an earlier
  // call carries over. stagedTargets is replaced only on success; after a refusal it still holds
  // the previous result.
  Error workshopSources(std::vector<std::pair<std::string, std::string>> files, const Context& ctx = Background()) {
    Batch batch(set, journal::ActualSet{}, palworld(), SystemClockInstance());
    batch.useNative(&checks);
    Error err = batch.PrepareWorkshopSources(ctx, material(), request(), treeOf(std::move(files), workshopOwner()));
    if (!err) {
      stagedTargets.clear();
      for (const preparedFile& f : batch.files()) stagedTargets.push_back(f.target.Relative.String());
      // A batch that took the sources must also have kept the material they were checked under.
      EXPECT_EQ(batch.acceptedMaterial()->text, material().JSON());
    }
    return err;
  }

  ::qb::test::TempDir dir;
  // Declared after dir, so it is destroyed before dir.
  fs::Dir root;
  frozenSet set;
  NativeChecks checks;
  // Answer of the policy check; a default Error means the policy accepts.
  Error policy;
  workshopBinding binding;
  std::vector<std::string> stagedTargets;
};

const std::map<std::string, std::string> kItem = {
    {"Info.json", "{\"ModName\":\"Chat\"}"}, {"Scripts/main.lua", "print(1)"}, {"readme", "hello"}};

// An Error converts to true when it holds a failure, so ASSERT_FALSE on a call here means that it
// succeeded.
TEST_F(NativeBatch, MaterialMustBeThePlansSignedNativeIntegration) {
  workshopPlan(kItem);
  std::vector<std::pair<std::string, std::string>> files(kItem.begin(), kItem.end());
  // The unchanged plan has to pass first; otherwise the refusals below could come from something
  // other than the change each case makes.
  ASSERT_FALSE(workshopSources(files));

  struct Case {
    const char* name;
    std::function<void()> change;
    domain::ErrorCode want;
  };
  // The first three cases lack a needed part or check and give a missing capability; the others
  // contradict the plan and make it stale. SetUp leaves policy alone, so a case added after the
  // last one would still run with the policy refusing.
  const std::vector<Case> cases = {
      {"no native part", [this] { set.native.reset(); }, domain::CodeCapabilityUnavailable},
      {"not native", [this] { checks.IsNativeIntegration = [](const integration::Document&) { return false; }; },
       domain::CodeCapabilityUnavailable},
      {"no policy check", [this] { checks.NativeExecutionPolicy = nullptr; }, domain::CodeCapabilityUnavailable},
      {"another digest", [this] { set.document.Materials[0].SHA256 = Digest(std::string(64, 'e')); },
       domain::CodePlanStale},
      {"another purpose", [this] { set.document.Materials[0].Purpose = "MOD_SOURCE_V1"; }, domain::CodePlanStale},
      {"policy refused", [this] { policy = domain::CodePlanStale.AsError(); }, domain::CodePlanStale},
  };
  // SetUp and workshopPlan run before each change, since the changes would otherwise add up from
  // case to case.
  for (const Case& c : cases) {
    NativeBatch::SetUp();
    workshopPlan(kItem);
    c.change();
    EXPECT_EQ(CodeOf(workshopSources(files)), c.want) << c.name;
  }
  // Another instance than the material's.
  NativeBatch::SetUp();
  workshopPlan(kItem);
  // Differs from the accepted context in its build alone. nativeMaterial is called directly here,
  // so no staging is involved.
  domain::InstanceContext other = palworld();
  other.BuildIdentity = "1";
  Batch batch(set, journal::ActualSet{}, other, SystemClockInstance());
  batch.useNative(&checks);
  EXPECT_EQ(CodeOf(batch.nativeMaterial(material())), domain::CodeCapabilityUnavailable);
  // useNative is left out on purpose: a batch without checks has to refuse the material instead of
  // accepting it unchecked.
  Batch without(set, journal::ActualSet{}, palworld(), SystemClockInstance());
  EXPECT_EQ(CodeOf(without.nativeMaterial(material())), domain::CodeCapabilityUnavailable) << "no checks";
}

TEST_F(NativeBatch, WorkshopSourcesAreTheBoundTreeExactly) {
  workshopPlan(kItem);
  // Listed in another order, the files give the same tree digest.
  ASSERT_FALSE(workshopSources({{"readme", "hello"}, {"Scripts/main.lua", "print(1)"},
                                {"Info.json", kItem.at("Info.json")}}));
  // The prepared files come out in byte order of their paths, capitals before small letters,
  // although readme was walked first.
  EXPECT_EQ(stagedTargets, (std::vector<std::string>{kDir + "/Info.json", kDir + "/Scripts/main.lua", kDir + "/readme"}));

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    domain::ErrorCode want;
  };
  // The other Info.json has the same 18 bytes, so its size cannot give it away. The extra file is
  // empty and leaves the total at 31, so it has to be noticed as a file. In the last case
  // print(12) is 9 bytes, which makes 18 + 9 + 5 = 32 against the planned 31. A .dll is a file
  // conflict, while an unknown text file makes the plan stale.
  const std::vector<Case> cases = {
      {"no Info.json", {{"Scripts/main.lua", "print(1)"}, {"readme", "hello"}}, domain::CodePlanStale},
      {"another Info.json", {{"Info.json", "{\"ModName\":\"Chad\"}"}, {"Scripts/main.lua", "print(1)"},
                             {"readme", "hello"}}, domain::CodePlanStale},
      {"an extra file",
       {{"Info.json", kItem.at("Info.json")}, {"Scripts/main.lua", "print(1)"}, {"readme", "hello"}, {"x.txt", ""}},
       domain::CodePlanStale},
      {"a program", {{"Info.json", kItem.at("Info.json")}, {"Scripts/evil.dll", "MZ"}, {"readme", "hello"}},
       domain::CodeFileConflict},
      {"over the total", {{"Info.json", kItem.at("Info.json")}, {"Scripts/main.lua", "print(12)"}, {"readme", "hello"}},
       domain::CodeFileConflict},
  };
  // No new SetUp is needed between these cases, because only the walked tree differs and the plan
  // stays the same.
  for (const Case& c : cases) EXPECT_EQ(CodeOf(workshopSources(c.files)), c.want) << c.name;

  // A listed file missing is found by the count.
  NativeBatch::SetUp();
  workshopPlan(kItem);
  // Takes off the 5 bytes of readme: 31 - 5 = 26 = 18 + 8, so the byte total fits the two files
  // that are walked and cannot be what reveals the missing one.
  set.document.Workshop->TotalBytes -= 5;
  EXPECT_EQ(CodeOf(workshopSources({{"Info.json", kItem.at("Info.json")}, {"Scripts/main.lua", "print(1)"}})),
            domain::CodePlanStale);

  // Right content under a cancelled run is the cancellation.
  NativeBatch::SetUp();
  workshopPlan(kItem);
  auto [ctx, cancel] = WithCancel(Background());
  set.rules[kWorkshopRef.String()].front().prefix = {ports::RootInstall, domain::RelativePath(kDir)};
  Batch batch(set, journal::ActualSet{}, palworld(), SystemClockInstance());
  batch.useNative(&checks);
  staging::Tree t = treeOf({kItem.begin(), kItem.end()}, workshopOwner());
  auto walk = t.Walk;
  // Cancels only after the inner walk has delivered each file, so the content is complete and
  // correct and the cancellation is met in the work that follows the walk. The result must be
  // ErrCanceled, not a stale plan or a conflict.
  t.Walk = [walk, cancel](const Context& c, const executor::modarchive::Visitor& v) {
    Error err = walk(c, v);
    cancel();
    return err;
  };
  Error err = batch.PrepareWorkshopSources(ctx, material(), request(), t);
  EXPECT_TRUE(Is(err, ErrCanceled)) << err.Message();

  // An owner the binding does not name.
  NativeBatch::SetUp();
  workshopPlan(kItem);
  // The tree still belongs to package 3000, so owner and binding now disagree while the files
  // themselves are right.
  binding.PackageID = "3001";
  EXPECT_EQ(CodeOf(workshopSources({kItem.begin(), kItem.end()})), domain::CodePlanStale);
}

// ---- native package sources

class NativeSources : public NativeBatch {
 protected:
  // Package 5 delivered with the plan (dynamic), its archive one raw file.
  void dynamicPlan(const std::vector<std::pair<std::string, std::string>>& target) {
    // Sets up package 5 with a directory rule for pkg5. target is what the native target lists,
    // with full paths, and may differ from what the archive delivers; that difference is what most
    // tests here are about.
    const ID ref = RefN(5);
    planner::Resolved r;
    r.Identity = IdentityN(5);
    r.VersionID = "2.0.0";
    // The digest is that of the archive bytes, the same value packageRequest gives as
    // ArtifactDigest.
    r.ContentSHA256 = Digest(sha(archive));
    set.after[ref.String()] = r;
    set.rules[ref.String()] = {
        contentRule{"DIRECTORY_PACKAGE_V1", {ports::RootInstall, domain::RelativePath("game/Mods/Workshop/pkg5")}, "",
                    false}};
    for (const auto& [path, content] : target) {
      set.nativeTarget->Files.push_back({"INSTALL", domain::RelativePath(path), {ref}, sha(content), false});
    }
    // No catalog binding, so the package can be found only through the dynamic bindings set below.
    checks.NativeBindings = [](const integration::Document&) -> Result<std::vector<nativeBinding>> {
      return std::vector<nativeBinding>{};
    };
    checks.DynamicPlanBindings = [ref](const planner::PlanDocument&) -> Result<std::vector<nativeBinding>> {
      return std::vector<nativeBinding>{{{}, ref, "pkg-5", "2.0.0", "r1"}};
    };
  }
  staging::Request packageRequest() {
    staging::Request r = request();
    // Kept in the fixture because the request holds only a raw pointer to it, which has to stay
    // valid while the batch reads the archive.
    source = std::make_shared<executor::modarchive::testutil::memorySource>(archive);
    staging::Package p;
    p.Owner = IdentityN(5);
    p.ArtifactDigest = Digest(sha(archive));
    // A raw input has no file list of its own, so the path is given here; its capital LUA is
    // spelled as in the target.
    p.Input = {executor::modarchive::FormatRaw, source.get(), static_cast<std::int64_t>(archive.size()),
               domain::RelativePath("Scripts/main.LUA")};
    r.Packages = {p};
    return r;
  }
  // Uses a new Batch for each call, so a test can change the plan or the checks and simply call it
  // again.
  Result<std::vector<preparedFile>> prepare() {
    Batch batch(set, journal::ActualSet{}, palworld(), SystemClockInstance());
    batch.useNative(&checks);
    QB_CHECK(batch.PrepareNativeSources(Background(), material(), packageRequest()));
    return batch.files();
  }

  std::string archive = "print('dynamic')";
  std::shared_ptr<executor::modarchive::testutil::memorySource> source;
};

TEST_F(NativeSources, ADynamicPackageGetsThePlansInfoJson) {
  const std::string info = "{\"ModName\":\"Five\"}";
  // The target lists two files while the archive holds only main.LUA; Info.json has to come from
  // the plan's NativeInfos.
  dynamicPlan({{"game/Mods/Workshop/pkg5/Scripts/main.LUA", archive}, {"game/Mods/Workshop/pkg5/Info.json", info}});
  set.document.NativeInfos = std::map<std::string, json::Bytes>{
      {planner::NativeInfoKey(RefN(5), "2.0.0"), json::Bytes(info.begin(), info.end())}};
  auto files = prepare();
  ASSERT_TRUE(files) << files.error().Message();
  // One file from the archive, then the Info.json added from the plan, which must have package 5
  // as its owner like any other file of the package.
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].target.Relative.String(), "game/Mods/Workshop/pkg5/Scripts/main.LUA");
  EXPECT_EQ((*files)[1].target.Relative.String(), "game/Mods/Workshop/pkg5/Info.json");
  EXPECT_EQ((*files)[1].digest, Digest(sha(info)));
  EXPECT_EQ((*files)[1].owners, std::vector<ID>{RefN(5)});
  EXPECT_FALSE(verifyPrepared(Background(), (*files)[1]));

  // The plan's Info.json must be the one the target lists.
  set.document.NativeInfos = std::map<std::string, json::Bytes>{
      {planner::NativeInfoKey(RefN(5), "2.0.0"), json::Bytes(info.begin(), info.end() - 1)}};
  // The stored copy lost its closing brace, so its digest is no longer the one the target lists.
  EXPECT_EQ(CodeOf(prepare().error()), domain::CodeFileConflict);
}

TEST_F(NativeSources, RefusesWhatTheTargetDoesNotListForThePackage) {
  // Two missing files, one of them Info.json.
  dynamicPlan({{"game/Mods/Workshop/pkg5/Scripts/main.LUA", archive},
               {"game/Mods/Workshop/pkg5/Info.json", "{}"},
               {"game/Mods/Workshop/pkg5/Scripts/other.lua", "x"}});
  set.document.NativeInfos = std::map<std::string, json::Bytes>{{planner::NativeInfoKey(RefN(5), "2.0.0"), {'{', '}'}}};
  // The plan could supply Info.json, but nothing supplies other.lua, so the gap is not filled in
  // part.
  EXPECT_EQ(CodeOf(prepare().error()), domain::CodeFileConflict);

  // A target file outside the package's directory.
  NativeBatch::SetUp();
  dynamicPlan({{"game/Mods/Workshop/elsewhere/x.lua", "x"}});
  // The path lies under the Workshop directory but not under the pkg5 prefix of the package's
  // content rule.
  EXPECT_EQ(CodeOf(prepare().error()), domain::CodeFileConflict);

  // The staged file has another digest than the target lists.
  NativeBatch::SetUp();
  dynamicPlan({{"game/Mods/Workshop/pkg5/Scripts/main.LUA", "print('other')"}});
  // Path and owner fit here; the digest alone differs.
  EXPECT_EQ(CodeOf(prepare().error()), domain::CodeFileConflict);

  // Neither a catalog nor a dynamic package.
  NativeBatch::SetUp();
  dynamicPlan({{"game/Mods/Workshop/pkg5/Scripts/main.LUA", archive}});
  // Set after dynamicPlan, which installs its own callback. With both binding lists empty, package
  // 5 is still in the plan but nothing describes it.
  checks.DynamicPlanBindings = [](const planner::PlanDocument&) -> Result<std::vector<nativeBinding>> {
    return std::vector<nativeBinding>{};
  };
  EXPECT_EQ(CodeOf(prepare().error()), domain::CodePlanStale);

  // Two content rules.
  NativeBatch::SetUp();
  dynamicPlan({{"game/Mods/Workshop/pkg5/Scripts/main.LUA", archive}});
  // Repeats the same rule, so even two equal rules are refused: a native package must have exactly
  // one.
  set.rules[RefN(5).String()].push_back(set.rules[RefN(5).String()].front());
  EXPECT_EQ(CodeOf(prepare().error()), domain::CodePlanStale);
}

TEST_F(NativeSources, ACatalogPackageIsDescribedByThePackageModel) {
  dynamicPlan({{"game/Mods/Workshop/pkg5/Scripts/main.LUA", archive}});
  checks.DynamicPlanBindings = [](const planner::PlanDocument&) -> Result<std::vector<nativeBinding>> {
    return std::vector<nativeBinding>{};
  };
  checks.NativeBindings = [](const integration::Document&) -> Result<std::vector<nativeBinding>> {
    // The revision differs from the r1 of the dynamic binding, so the check below shows which
    // binding the description was built from.
    return std::vector<nativeBinding>{{{}, RefN(5), "pkg-5", "2.0.0", "rev-9"}};
  };
  // The fixture leaves Describe unset. A dynamic package gets by without it, but a catalog package
  // cannot be accepted undescribed.
  EXPECT_EQ(CodeOf(prepare().error()), domain::CodeCapabilityUnavailable) << "no package model";
  std::optional<nativeDescription> seen;
  checks.Describe = [&](const Context&, const nativeDescription& d) -> Error {
    seen = d;
    return {};
  };
  ASSERT_TRUE(prepare());
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->ContentRevision, "rev-9");
  ASSERT_EQ(seen->Files.size(), 1u);
  // The description uses paths inside the package, without the game/Mods/Workshop/pkg5 prefix that
  // the target has.
  EXPECT_EQ(seen->Files[0].Path, "Scripts/main.LUA");
  // A refusal by the package model comes back with its own code.
  checks.Describe = [](const Context&, const nativeDescription&) { return domain::CodeFileConflict.AsError(); };
  EXPECT_EQ(CodeOf(prepare().error()), domain::CodeFileConflict);
}

// ---- native baseline

class NativeBaseline : public ::testing::Test, public CommitRig {
 protected:
  // Opens the rig on a temporary install tree and makes a first-install plan: revision 1 expected,
  // and NativeCreatedEmptyAt set.
  void SetUp() override {
    open(tree.path());
    plan.native = journal::NativePreparation{};
    plan.native->HostID = binding.HostID;
    plan.native->AccountID = journal::testutil::TestID(2);
    plan.native->ExpectedRevision = 1;
    plan.document.Command.Key = planner::testutil::kIdempotency;
    plan.document.NativeCreatedEmptyAt = FromUnixMilli(1765000000123);
    checks.NativeBasePolicyDigest = [](const planner::PlanDocument&) -> Result<Digest> {
      return journal::testutil::TestDigest('a');
    };
    // The executor keeps a pointer to the fixture's checks, so a test can change them later.
    exec.Native = &checks;
  }
  ::qb::test::TempDir tree;
  frozenSet plan;
  NativeChecks checks;
};

// The steps build on each other: check without a head, two refused attempts to create it, the
// successful one, then checks against the head it made. Moving the successful call earlier would
// empty the refusals of their meaning.
TEST_F(NativeBaseline, FirstInstallCreatesTheHeadThePlanIsCheckedAgainst) {
  const ID inst = binding.InstanceID;
  // No head yet: the baseline is unknown.
  Error unknown = exec.checkNativeBaseline(Background(), plan, inst, 0);
  ASSERT_TRUE(domain::HasCode(unknown, domain::CodePlanStale));
  // The code alone does not tell this case from other stale plans; the native reason in the
  // details does.
  const domain::ModError* e = As<domain::ModError>(unknown);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Details.NativeReasonCode->String(), "NATIVE_BASELINE_UNKNOWN");

  // A file in a native directory refuses the first install.
  put("game/Mods/ManagedMods/left.txt", "x");
  EXPECT_EQ(CodeOf(exec.initializeNativeBaseline(Background(), plan, emptyBaseline(inst, exec.Now()), files.get())),
            domain::CodeFileConflict);
  // Remove takes the digest of the content it is to delete. The file has to go before the
  // successful attempt below.
  ASSERT_FALSE(files->Remove(Background(), {ports::RootInstall, "game/Mods/ManagedMods/left.txt"}, sha("x")));
  // Without access to the files nobody can tell whether the native directories are empty, so the
  // baseline is not created.
  EXPECT_EQ(CodeOf(exec.initializeNativeBaseline(Background(), plan, emptyBaseline(inst, exec.Now()), nullptr)),
            domain::CodeCapabilityUnavailable);
  ASSERT_FALSE(exec.initializeNativeBaseline(Background(), plan, emptyBaseline(inst, exec.Now()), files.get()));
  // The head now stands at revision 1 and generation 0. The next two checks move one of these
  // numbers at a time, and each must be stale.
  EXPECT_FALSE(exec.checkNativeBaseline(Background(), plan, inst, 0));

  plan.native->ExpectedRevision = 2;
  EXPECT_EQ(CodeOf(exec.checkNativeBaseline(Background(), plan, inst, 0)), domain::CodePlanStale);
  plan.native->ExpectedRevision = 1;
  EXPECT_EQ(CodeOf(exec.checkNativeBaseline(Background(), plan, inst, 1)), domain::CodePlanStale) << "generation";
  // A plan with a before package is no first install.
  journal::ActualSet busy = emptyBaseline(inst, exec.Now());
  busy.Files.push_back({"INSTALL", "x", {RefN(1)}, sha("x"), false});
  EXPECT_EQ(CodeOf(exec.initializeNativeBaseline(Background(), plan, busy, files.get())), domain::CodePlanStale);
}

TEST_F(NativeBaseline, WorkshopSourcesOnDiskAreExactlyTheSet) {
  tx.native = journal::NativePreparation{};
  tx.inventory = files.get();
  journal::ActualSet set = emptyBaseline(binding.InstanceID, exec.Now());
  put("game/Mods/Workshop/a/Info.json", "{}");
  put("game/Mods/Workshop/a/main.lua", "print(1)");
  // The set gets one item besides its two files; the item's contents are left at their defaults.
  set.Items.push_back({});
  set.Files = {{"INSTALL", "game/Mods/Workshop/a/Info.json", {RefN(1)}, sha("{}"), false},
               {"INSTALL", "game/Mods/Workshop/a/main.lua", {RefN(1)}, sha("print(1)"), false}};
  // With nullptr nothing counts as hashed already, so the digests come from the files on disk.
  ASSERT_FALSE(tx.confirmNativeSourcesObserved(Background(), set, nullptr));
  // Success also records the sources with path, size and digest: 2 bytes for the empty object and
  // 8 for print(1).
  EXPECT_EQ(*tx.native->Sources, (std::vector<journal::NativeSourceFile>{{"game/Mods/Workshop/a/Info.json", 2, sha("{}")},
                                                                        {"game/Mods/Workshop/a/main.lua", 8, sha("print(1)")}}));
  // What was just hashed is taken as observed, and checked.
  std::map<ManagedPath, inspection> observed = {{{ports::RootInstall, "game/Mods/Workshop/a/main.lua"}, {sha("print(2)"), 8}}};
  // print(2) is as long as print(1), so the size agrees and the digest alone must cause the
  // conflict.
  EXPECT_EQ(CodeOf(tx.confirmNativeSourcesObserved(Background(), set, &observed)), domain::CodeFileConflict);
  // An extra file the set does not own.
  put("game/Mods/Workshop/a/extra.lua", "x");
  EXPECT_EQ(CodeOf(tx.confirmNativeSourcesObserved(Background(), set, nullptr)), domain::CodeFileConflict);
  // A file whose content changed.
  ASSERT_FALSE(files->Remove(Background(), {ports::RootInstall, "game/Mods/Workshop/a/extra.lua"}, sha("x")));
  // The set is changed instead of the file: disk still holds print(1) while the set now expects
  // print(3).
  set.Files[1].SHA256 = sha("print(3)");
  EXPECT_EQ(CodeOf(tx.confirmNativeSourcesObserved(Background(), set, nullptr)), domain::CodeFileConflict);
  tx.inventory = nullptr;
  EXPECT_EQ(CodeOf(tx.confirmNativeSourcesObserved(Background(), set, nullptr)), domain::CodeCapabilityUnavailable);
}

}  // namespace
}  // namespace qb::modmanager::commit

namespace qb::modmanager::commit {
namespace {

// ---- reading the native part of a plan

class NativePlanReading : public ::testing::Test {
 protected:
  // Package 1 updated from 1.0 to 2.0, native versions 1.0.0 and 2.0.0.
  void SetUp() override {
    req.Command.Binding = journal::testutil::TestBinding(1);
    modwire::ApplyPlan payload;
    // Generation 3 is what the command expects. The deployment in build was prepared at 3 and its
    // target set is generation 4, the one after it.
    payload.ExpectedGeneration = 3;
    payload.RequiredDrivers = {"PALWORLD_WORKSHOP_V1"};
    req.Command.Payload = payload;
    req.Principal.AccountID = journal::testutil::TestID(2);
    doc.Command.Action = "UPDATE";
    planner::Resolved r;
    r.Identity = IdentityN(1);
    r.VersionID = "2.0";
    r.ContentSHA256 = ContentN(2);
    r.Enabled = true;
    after[RefN(1).String()] = r;
    // Version 1.0 before and 2.0 in after, both enabled, is what makes this an update with a
    // native version to compare.
    doc.Solver.Before = std::vector<planner::Installed>{{IdentityN(1), "1.0", ContentN(1), true}};
    // Native version that the policy gives for 1.0. build reads it, so a test changes it first and
    // then builds again.
    oldNative = "1.0.0";
  }
  std::string identityJSON() const { return *json::Marshal(IdentityN(1)); }
  // An empty argument gives the valid deployment, "-" gives a plan without one, and any other text
  // replaces it entirely.
  frozenSet build(const std::string& deploymentEdit = "") {
    frozenSet set;
    set.document = doc;
    set.after = after;
    // The policy links plan versions to native versions: 1.0 to oldNative and 2.0 to 2.0.0, both
    // for the package named Chat.
    const std::string policy = R"({"catalog_qualifications":[{"package_ref":")" + RefN(1).String() +
                               R"(","version_id":"1.0","native_package":{"package_name":"Chat","package_version":")" +
                               oldNative + R"("}},{"package_ref":")" + RefN(1).String() +
                               R"(","version_id":"2.0","native_package":{"package_name":"Chat","package_version":"2.0.0"}}]})";
    set.document.NativePolicy.text = policy;
    journal::ActualSet target;
    target.InstanceID = req.Command.Binding.InstanceID;
    target.Generation = *domain::NewDecimal(4);
    target.Consistency = "CONSISTENT";
    target.ObservedAt = FromUnixMilli(1765000000000);
    set.document.NativeTarget.text = *json::Marshal(target);
    // Policy and target text must be final before this point, because the deployment carries the
    // digests of both; an edit to either one afterwards no longer matches.
    std::string deployment = R"({"driver":"PALWORLD_WORKSHOP_V1","mode":"ON_USER_START","application_revision":"3",)"
                             R"("prepared_generation":"3","last_applied_generation":"2","policy_sha256":")" +
                             commandDigest(*signing::CanonicalJSON(policy, 1 << 20)).String() +
                             R"(","target_set_sha256":")" +
                             signing::NativeSetDigest(set.document.NativeTarget.text)->String() +
                             R"(","packages":[{"identity":)" + identityJSON() +
                             R"(,"enabled":true,"native_package":{"package_version":"2.0.0","package_name":"Chat"}}]})";
    if (!deploymentEdit.empty()) deployment = deploymentEdit == "-" ? "" : deploymentEdit;
    set.document.NativeDeployment.text = deployment;
    return set;
  }
  // The checks are all unset here. A valid plan without retained packages is read without them.
  Error read(frozenSet& set) { return readNativePlan(set, req, &checks); }
  // Gives an empty string both for an error of another type and for a ModError without a native
  // reason, so plain stale plans compare equal to "".
  static std::string reasonOf(const Error& err) {
    const domain::ModError* e = As<domain::ModError>(err);
    return e != nullptr && e->Details.NativeReasonCode ? e->Details.NativeReasonCode->String() : "";
  }

  Request req;
  planner::PlanDocument doc;
  std::map<std::string, planner::Resolved> after;
  std::string oldNative;
  NativeChecks checks;
};

TEST_F(NativePlanReading, FillsThePreparationOfAValidNativePlan) {
  frozenSet set = build();
  ASSERT_FALSE(read(set)) << read(set).Message();
  ASSERT_TRUE(set.native);
  // 3 is the deployment's application_revision and 2 its last_applied_generation, both decoded
  // from strings.
  EXPECT_EQ(set.native->ExpectedRevision, 3u);
  EXPECT_EQ(set.native->AppliedGeneration, 2u);
  EXPECT_EQ(set.native->Action, "UPDATE");
  EXPECT_EQ(set.native->HostID, req.Command.Binding.HostID);
  ASSERT_TRUE(set.nativeTarget);
  EXPECT_EQ(set.nativeTarget->InstanceID, req.Command.Binding.InstanceID);

  // Without a native part nothing is read, and no native member may appear.
  frozenSet plain = build("-");
  // build fills in policy and target even for "-", so they are cleared to get a plan with no
  // native member at all.
  plain.document.NativePolicy = {};
  plain.document.NativeTarget = {};
  EXPECT_FALSE(read(plain));
  EXPECT_FALSE(plain.native);
  // An empty map is still a map that is present, and that is enough to make a plan without a
  // deployment stale.
  plain.document.NativeInfos = std::map<std::string, json::Bytes>{};
  EXPECT_EQ(CodeOf(read(plain)), domain::CodePlanStale);
  frozenSet spaced = build(" null ");
  EXPECT_EQ(CodeOf(read(spaced)), domain::CodePlanStale) << "null with white space is decoded and refused";
}

TEST(PlannerNativeChecks, EveryCheckWithThePackageModel) {
  const NativeChecks c = PlannerNativeChecks();
  EXPECT_TRUE(c.WorkshopPlanBinding && c.IsNativeIntegration && c.NativeExecutionPolicy && c.NativeBasePolicyDigest &&
              c.NativeBindings && c.DynamicPlanBindings && c.RetainedPlanBindings && c.Describe);
  // The package model refuses a package the document does not qualify.
  const integration::Document m = material();
  nativeDescription d;
  // The description only points to the material, so m has to live until Describe has returned.
  d.Material = &m;
  d.Identity = IdentityN(1);
  d.VersionID = "1.0.0";
  d.ContentSHA256 = Digest(sha("x"));
  d.Files = {{"Info.json", 2, Digest(sha("{}"))}};
  EXPECT_TRUE(Is(c.Describe(Background(), d), domain::ErrInvalidValue));
  // A plan without Workshop evidence binds nothing.
  EXPECT_EQ(CodeOf(c.WorkshopPlanBinding(planner::PlanDocument{}).error()), domain::CodePlanStale);
  // By the real check this test document is not a native integration, which is why NativeBatch
  // replaces that check with one that accepts it.
  EXPECT_FALSE(c.IsNativeIntegration(material()));
}

TEST_F(NativePlanReading, RefusesPlansThatNoLongerFit) {
  struct Case {
    const char* name;
    std::function<void(frozenSet&)> edit;
    std::string reason;  // empty: plain MOD_PLAN_STALE
  };
  // An empty reason stands for a stale plan without native details. The policy case alters the
  // text but not the digest in the deployment, and the generation case has 4 where the command
  // expects 3. Version 0.9 has no entry in the policy, so its native version cannot be known.
  const std::vector<Case> cases = {
      {"another driver",
       [](frozenSet& s) {
         s.document.NativeDeployment.text =
             integration::testdocs::Edit(s.document.NativeDeployment.text, "PALWORLD_WORKSHOP_V1", "OTHER_V1");
       },
       ""},
      {"policy changed", [](frozenSet& s) { s.document.NativePolicy.text = R"({"catalog_qualifications":[]})"; }, ""},
      {"another generation",
       [](frozenSet& s) {
         s.document.NativeDeployment.text =
             integration::testdocs::Edit(s.document.NativeDeployment.text, "\"prepared_generation\":\"3\"", "\"prepared_generation\":\"4\"");
       },
       ""},
      {"first install at revision 3",
       [](frozenSet& s) { s.document.NativeCreatedEmptyAt = FromUnixMilli(1765000000000); }, ""},
      {"native version not changed",
       [this](frozenSet& s) {
         // Plan version 1.0 still becomes 2.0, but both now map to native 2.0.0, so the game would
         // see no update. The new value stays for the cases after this one.
         oldNative = "2.0.0";
         s = build();
       },
       "NATIVE_VERSION_NOT_CHANGED"},
      {"disabled before",
       [](frozenSet& s) { (*s.document.Solver.Before)[0].Enabled = false; }, "NATIVE_DISABLED_UPDATE"},
      {"earlier version unknown",
       [](frozenSet& s) { (*s.document.Solver.Before)[0].VersionID = "0.9"; }, "NATIVE_BASELINE_UNKNOWN"},
      {"retained packages without their check",
       [](frozenSet& s) { s.document.RetainedPackages.push_back({}); }, "capability"},
  };
  for (const Case& c : cases) {
    frozenSet set = build();
    c.edit(set);
    Error err = read(set);
    // "capability" is a marker of this table, not a reason code: that case expects another error
    // code altogether.
    if (c.reason == "capability") {
      EXPECT_EQ(CodeOf(err), domain::CodeCapabilityUnavailable) << c.name;
      continue;
    }
    EXPECT_EQ(CodeOf(err), domain::CodePlanStale) << c.name << ": " << err.Message();
    EXPECT_EQ(reasonOf(err), c.reason) << c.name;
    // An error with a native reason must also name the operation it belongs to.
    if (!c.reason.empty()) EXPECT_EQ(As<domain::ModError>(err)->CorrelationID, req.Command.Binding.OperationID);
    // A refused plan must leave no preparation behind, or a later step could take it for a plan
    // that was read in full.
    EXPECT_FALSE(set.native) << c.name;
  }
}

}  // namespace
}  // namespace qb::modmanager::commit
