// The family router through the real executor: a signed plan whose one
// directory package is a zip archive of a loopback release source, fetched
// by the artifact downloader, staged by the directory family and committed
// into a temporary install tree; a tampered artifact is refused by the
// downloader, and nothing of it reaches the install.
#include <algorithm>
#include <gtest/gtest.h>

#include "base/time/clock.h"
#include "gamehost/modexecution/release_runtime.h"
#include "modmanager/executor/archive/archive_test_sources.h"
#include "modmanager/executor/commit/commit_test_apply.h"
#include "modmanager/executor/commit/commit_test_files.h"
#include "modmanager/integration/integration_test_documents.h"
#include "modmanager/executor/commit/commit_test_plans.h"
#include "modmanager/executor/commit/commit_test_signed.h"
#include "modmanager/providers/providers_test_network.h"
#include "modmanager/providers/providers_test_scope.h"
#include "modmanager/signing/signing_test_util.h"
#include "support/read_file.h"
#include "support/release_source.h"
#include "support/temp_dir.h"

namespace qb::gamehost::modexecution {
namespace {

using namespace ::qb::modmanager::commit::testutil;
namespace st = ::qb::modmanager::signing::testutil;
namespace dm = ::qb::modmanager::domain;
namespace commit = ::qb::modmanager::commit;
namespace td = ::qb::modmanager::integration::testdocs;
using namespace std::chrono_literals;

// The family entry used as both the mapping text of file intents and the family list of an
// integration. The router compares the two byte for byte, so tests that vary the entry edit this
// text rather than write their own.
const std::string kFamily = td::kDirectoryFamily;

// Joins the executor rig to a loopback release source. SetUp builds one archive and puts its
// digest into the plan, exec.Prepare hands the plan to the runtime's router, and the router calls
// back into fetch for each package it needs. The source mode and the fetch count are what the
// tests vary or read.
class ReleaseCommit : public ::testing::Test, public ApplyRig {
 protected:
  // The order matters: the archive must exist before its digest can go into the plan, and every
  // edit of the plan must come before signAndGrant, because a signature covers the document as it
  // stood when signed.
  void SetUp() override {
    open(tree.path());
    stdfs::create_directory(tree.path() / "stage");
    stdfs::create_directory(tree.path() / "cache");
    // The entry strips the leading "package" folder and maps "plugins" to "mods/pkg-1", so
    // "package/plugins/sub/b.dll" ends up as "mods/pkg-1/sub/b.dll" in the install tree.
    const stdfs::path zip = mm::executor::modarchive::testutil::zipFiles(
        tree.path(), "pkg.zip", {{"package/plugins/a.dll", "alpha"}, {"package/plugins/sub/b.dll", "beta!"}});
    content = ::qb::test::ReadFile(zip);
    // The release and asset numbers return in fetch, where the version is "github:11:22:" followed
    // by the digest and the artifact is "22". Change them in both places together.
    source.Add({.Repository = "quill/mod", .Tag = "v1", .Name = "pkg.zip", .ReleaseID = 11, .AssetID = 22,
                .Content = content});

    issueFirstCommit();
    // 1 << 20 is 1048576 bytes, far above the 10 bytes that the two files unpack to, so the budget
    // never decides the outcome here.
    fixture.doc.Budget.InstalledBytes = st::Dec(1 << 20);
    fixture.doc.Budget.BackupBytes = st::Dec(1 << 20);
    fixture.doc.Budget.RequiredFreeBytes = st::Dec(4 << 20);
    fixture.doc.Files->back().Mapping.text = kFamily;
    // The digest is of the whole zip as served, not of the files in it. It ties the signed plan to
    // these exact bytes.
    fixture.doc.Solver.After->back().ContentSHA256 = dm::Digest(test::ReleaseSource::Digest(content));
    signAndGrant();

    // A fatal assertion in SetUp keeps the test body from running, so no test goes on with an
    // empty document.
    auto validated = mm::integration::Validate("integration", td::DirectoryIntegration());
    ASSERT_TRUE(validated) << validated.error().Message();
    document = *validated;
    // The stage folder is opened anew on each call, so the router gets its own handle and the
    // tests can still inspect the folder by path afterwards.
    runtime.OpenStage = [this](const Context&, const dm::ID&) { return fs::Dir::Open((tree.path() / "stage").string()); };
    // The native acquisition, the last argument, stays empty because the plan's one mapping is a
    // directory family. Package downloads go to fetch.
    exec.Prepare = [this](const Context& ctx, const commit::Preparation& work, commit::Batch& batch) {
      return runtime.prepareFamilies(ctx, document, {}, work, batch, {},
                                     [this](const Context& c, const mm::planner::PlanPackage& p) { return fetch(c, p); },
                                     {});
    };
  }

  // The release route's download, its grant given directly.
  Result<acquiredArtifact> fetch(const Context& ctx, const mm::planner::PlanPackage& package) {
    // Counted before anything can fail, so a refused download counts too. The number also names
    // the cache folder below.
    ++fetches;
    mm::providers::Scope scope = mm::providers::testutil::TestScope();
    // Revision 3 stands here and again as source_revision in the identity JSON below; the two
    // describe the same source and have to change together.
    scope.Source = {dm::ID(mm::planner::testutil::kSourceID), st::Dec(3)};
    scope.EcosystemID = package.Identity.EcosystemID;
    const std::string digest = test::ReleaseSource::Digest(content);
    mm::download::Request request;
    request.Scope = scope;
    request.Package = package.Identity;
    request.Identity = *mm::providers::NewModel(
        "ModDownloadIdentity", R"({"source_revision":"3","version_id":"github:11:22:)" + digest +
                                   R"(","artifact_id":"22","content_revision":")" + digest + R"(","sha256":")" +
                                   digest + R"(","pinning":"REVIEWED_SNAPSHOT"})");
    request.Size = dm::NewDecimal(content.size()).value();
    // The client trusts the test's own CA and resolves through the loopback network, so nothing
    // leaves the machine. Both release hosts are allowed, although the download URL names the web
    // host alone.
    auto http = QB_TRY(mm::providers::HTTP::New(
        {.Network = mm::providers::testutil::LoopbackNetwork(source.Hosts()), .RootCAs = ca.cert_pem(),
         .Clock = &SystemClockInstance()},
        {.Scope = scope, .Hosts = {test::kReleaseWebHost, test::kReleaseStorageHost}}));
    // The endpoint repeats the package and identity of the request, as a grant is for one
    // particular artifact. Its expiry is taken from the system clock, the same clock the client
    // and the downloader use, and lies an hour ahead.
    mm::download::Endpoint endpoint{
        .Download = {.Package = package.Identity, .Identity = request.Identity,
                     .URL = std::string("https://") + test::kReleaseWebHost + "/quill/mod/releases/download/v1/pkg.zip",
                     .Workshop = std::nullopt, .ExpiresAt = SystemClockInstance().Now() + 1h},
        .HTTP = http};
    // One cache per fetch, so that several artifacts can be open at once.
    const stdfs::path cache = fetches == 1 ? tree.path() / "cache" : tree.path() / ("cache-" + std::to_string(fetches));
    // The first fetch uses the "cache" folder that SetUp made, which create_directories accepts as
    // it is. The second creates "cache-2", the third would create "cache-3".
    stdfs::create_directories(cache);
    // Free space is reported as a fixed 1 << 40 bytes (1 TiB), so the result does not depend on
    // the disk of the test machine. Authorize holds a copy of the endpoint, because the downloader
    // lives on after this function has returned.
    auto downloader = QB_TRY(mm::download::Downloader::New(
        {.Root = *fs::Dir::Open(cache.string()),
         .AvailableBytes = [](const Context&) -> Result<std::uint64_t> { return 1ull << 40; },
         .Authorize = [endpoint](const Context&, const mm::download::Request&) -> Result<mm::download::Grant> {
           return mm::download::Grant{.Endpoints = {endpoint}};
         },
         .clock = &SystemClockInstance()}));
    auto artifact = QB_TRY(downloader->Fetch(ctx, request, nullptr));
    // The downloader has to outlive the artifact it handed out, so the fixture keeps it. It is
    // added only after a successful Fetch, hence the size of this list is the number of artifacts
    // that were really opened.
    downloaders.push_back(std::move(downloader));
    acquiredArtifact out;
    // The input takes the raw pointer and the size before the next line moves the artifact away;
    // in the other order it would read a null pointer. The pointer stays valid as long as
    // out.Artifact owns the object.
    out.Input = {mm::executor::modarchive::FormatZip, artifact.get(), artifact->Size(), {}};
    out.Artifact = std::move(artifact);
    return out;
  }

  // The install tree as a map from relative path to content digest, so that one comparison finds
  // added, missing and changed files alike.
  std::map<std::string, std::string> install() { return treeDigest(tree.path() / "install"); }

  ::qb::test::TempDir tree;
  ::qb::test::TestCA ca;
  ::qb::test::ReleaseSource source{ca};
  std::string content;
  mm::integration::Document document;
  ReleaseRuntime runtime;
  // Declared after tree and source, and so destroyed before the folders and the server that the
  // downloaders work with.
  std::vector<std::unique_ptr<mm::download::Downloader>> downloaders;
  int fetches = 0;
};

// Apply runs the preparation set in SetUp, so one call covers the download, the unpacking and the
// commit. The receipt is checked first because the later expectations dereference it.
TEST_F(ReleaseCommit, FetchesTheReleaseArtifactStagesItsFamilyAndCommits) {
  auto [receipt, err] = exec.Apply(Background(), fixture.req);
  ASSERT_TRUE(receipt) << err.Message();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(receipt->Body.Event.Status.State, "SUCCEEDED");
  EXPECT_EQ(install(), (std::map<std::string, std::string>{{"mods/pkg-1/a.dll", sha("alpha")},
                                                           {"mods/pkg-1/sub/b.dll", sha("beta!")}}));
  // One package means one acquisition and one request at the server; a retry or a second download
  // for the same plan would show in these two counts.
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(source.ArtifactRequests(), 1u);
  // Files pass through the stage on their way to the install tree, and a finished commit leaves
  // none of them behind.
  EXPECT_TRUE(stdfs::is_empty(tree.path() / "stage"));
}

TEST_F(ReleaseCommit, ATamperedArtifactIsRefusedBeforeAnyByteReachesTheInstall) {
  // A file that no package owns gives the snapshot something to lose. Without it an empty tree
  // would be compared, and damage to existing files would go unseen.
  put("keep/user.txt", "the user's own file");
  const auto before = install();
  // The mode changes after SetUp has signed the plan, so the plan still holds the digest of the
  // honest archive while the server now sends other bytes.
  source.SetArtifactMode(test::ArtifactMode::kTampered);
  auto [receipt, err] = exec.Apply(Background(), fixture.req);
  EXPECT_TRUE(dm::HasCode(err, dm::CodeFileConflict)) << err.Message();
  // The refusal may or may not come with a receipt, so both are accepted, provided that a receipt
  // does not report success.
  if (receipt) EXPECT_NE(receipt->Body.Event.Status.State, "SUCCEEDED");
  EXPECT_EQ(install(), before);
  // The downloader kept nothing of it either.
  for (const auto& e : stdfs::directory_iterator(tree.path() / "cache")) {
    // The lock file belongs to the open downloader folder and says nothing about the artifact. Any
    // other name in the cache fails the test.
    EXPECT_EQ(e.path().filename(), "owner.lock");
  }
}

// The plan gets three packages and the third acquisition fails. The router must then release the
// two artifacts it already holds, although none of them was staged.
TEST_F(ReleaseCommit, AnAcquisitionFailureClosesTheArtifactsAlreadyOpened) {
  // The router reads the plan it is handed; the batch is never reached.
  PlanFixture other;
  auto set = other.read();
  ASSERT_TRUE(set) << set.error().Message();
  fixture.install(2);
  fixture.install(3);
  // All intents share one entry, so each of the three packages goes the directory route and asks
  // for an artifact.
  for (mm::planner::FileIntent& f : *fixture.doc.Files) f.Mapping.text = kFamily;
  mm::commit::Batch batch(*set, mm::journal::ActualSet{}, {}, SystemClockInstance());
  mm::commit::Preparation work{.Document = fixture.doc};
  int calls = 0;
  Error err = runtime.prepareFamilies(
      Background(), document, {}, work, batch, {},
      [&](const Context& c, const mm::planner::PlanPackage& p) -> Result<acquiredArtifact> {
        // The count rises before the comparison: calls 1 and 2 download for real, call 3 fails
        // without touching the network. That is why exactly two downloaders are expected below.
        if (++calls == 3) return Fail(Error::New("the third source is down"));
        return fetch(c, p);
      },
      {});
  // The callback's error comes back with its text unchanged, which also shows that the third call
  // was the one that stopped the router.
  EXPECT_EQ(err.Message(), "the third source is down");
  ASSERT_EQ(downloaders.size(), 2u);
  // A downloader refuses to close while one of its artifacts is open.
  for (auto& d : downloaders) EXPECT_FALSE(d->Close()) << "an artifact was left open";
}

// A native package version's archive prefix, from the operator's source
// mappings.
TEST(NativeArchivePrefix, TheFirstVersionOfTheSamePackageDecides) {
  // The reference is the source ID together with a revision, here 1. The lookups at the end of the
  // test change one half at a time.
  const mm::integration::Reference ref{dm::ID("0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a71"), st::Dec(1)};
  dm::PackageIdentity identity = IdentityN(1);
  identity.SourceID = ref.ID;
  // An absent prefix and an empty one are different values: absent means that the operator stated
  // nothing, empty means the archive root.
  auto versionWith = [](std::string id, std::optional<dm::RelativePath> prefix) {
    mm::releases::Version v;
    v.ID = std::move(id);
    v.ArchiveStripPrefix = std::move(prefix);
    return v;
  };
  ReleaseRuntime runtime;
  mm::releases::SourceMapping mapping;
  mapping.ID = ref.ID;
  mm::releases::Package other;
  other.Identity = identity;
  // This package differs from the wanted one just by its runtime identity and also has a "v1". It
  // is listed first, so a lookup that ignored the runtime identity would return "wrong".
  other.Identity.RuntimeIdentity = "server";  // present differs from absent
  other.Versions = {versionWith("v1", dm::RelativePath("wrong"))};
  mm::releases::Package package;
  package.Identity = identity;
  package.Versions = {versionWith("v0", std::nullopt), versionWith("v1", dm::RelativePath("BetterChat")),
                      versionWith("v2", dm::RelativePath("")), versionWith("v3", dm::RelativePath("../up"))};
  mapping.Packages = {other, package};
  runtime.Sources[ref] = mapping;
  // On an error value_or gives "none", which matches neither expected prefix, so a failed lookup
  // cannot pass for the empty prefix of "v2".
  EXPECT_EQ(runtime.nativeArchivePrefix(ref, identity, "v1").value_or("none").String(), "BetterChat");
  EXPECT_EQ(runtime.nativeArchivePrefix(ref, identity, "v2").value_or("none").String(), "") << "the archive root";
  // Four ways to have no usable prefix: "v0" states none, "v3" climbs out of the archive with
  // "..", "v9" is not listed, and the empty version names nothing. All of them give the same code.
  for (const char* version : {"v0", "v3", "v9", ""}) {
    EXPECT_EQ(dm::CodeOf(runtime.nativeArchivePrefix(ref, identity, version).error()), dm::CodeCapabilityUnavailable)
        << version;
  }
  // The identity names another source than the reference it is looked up under, so the package
  // does not match even though the reference itself is known.
  dm::PackageIdentity elsewhere = identity;
  elsewhere.SourceID = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a72";
  EXPECT_EQ(dm::CodeOf(runtime.nativeArchivePrefix(ref, elsewhere, "v1").error()), dm::CodeCapabilityUnavailable);
  // The right source at revision 2 is not found, because the mappings are kept per revision.
  EXPECT_EQ(dm::CodeOf(runtime.nativeArchivePrefix({ref.ID, st::Dec(2)}, identity, "v1").error()),
            dm::CodeCapabilityUnavailable);
}

// A Workshop tool that is present, so that Workshop sync is offered, and
// never opened by these tests.
struct unusedTool final : mm::executor::families::nativesync::Tool {
  Result<std::unique_ptr<mm::executor::families::nativesync::Workspace>> Open(const Context&, const dm::ID&,
                                                                            std::int64_t) override {
    return Fail(dm::CodeCapabilityUnavailable.AsError());
  }
};

// The router's decisions through a real batch over a temporary install
// tree: what each family entry, layout and protected path allows, what is
// acquired, and what the batch is handed.
class FamilyRoutes : public ::testing::Test, public CommitRig {
 public:
  // The runtime starts with a stage and nothing else, which is enough for the directory family.
  // Tests that need layouts, protected paths or the Workshop tool call offerAll as well.
  void SetUp() override {
    open(tree.path());
    stdfs::create_directory(tree.path() / "stage");
    SetUpInstance();
    freshPlan();
    runtime.OpenStage = [this](const Context&, const dm::ID&) {
      ++stages;
      return fs::Dir::Open((tree.path() / "stage").string());
    };
  }

  // The fixture's plan, allowed the families and drivers of these tests.
  void freshPlan() {
    // The old plan is thrown away whole, so changes such as keepInstalled or field have to be made
    // again after this call.
    fixture = PlanFixture{};
    fixture.payload().RequiredFamilies = {"DIRECTORY_PACKAGE_V1", "STRUCTURED_ACTIVATION_V1", "NATIVE_SYNC_V1"};
    fixture.payload().RequiredDrivers = {"STRUCTURED_FILE_V1", "STEAM_WORKSHOP_V1"};
    fixture.doc.Files->back().Mapping.text = kFamily;
    fixture.doc.Budget.InstalledBytes = st::Dec(1 << 20);
    fixture.doc.Budget.BackupBytes = st::Dec(1 << 20);
    fixture.doc.Budget.RequiredFreeBytes = st::Dec(4 << 20);
  }
  // Package 1 already installed as the plan leaves it: nothing of it to
  // acquire.
  void keepInstalled() {
    // With no file intents and the same version and content before and after, the plan leaves
    // package 1 untouched. The last entry of After is taken as package 1, so call this before
    // another package is added to the plan.
    fixture.doc.Files->clear();
    fixture.doc.Solver.Before->push_back({IdentityN(1), "1.0.1", ContentN(1), true});
    fixture.doc.Before->push_back(fixture.doc.After->back());
  }

  // A Linux instance of kIntegration's game and build, and its layout.
  void SetUpInstance() {
    // Instance and layout agree on game, variant, system, architecture and build; a test that
    // changes one of these must change it on both sides to keep the match. Calling this again also
    // restores a build identity that a case has reset.
    instance.InstanceID = binding.InstanceID;
    instance.GameID = "valheim";
    instance.RuntimeVariant = "vanilla";
    instance.OS = "linux";
    instance.Arch = "amd64";
    instance.BuildIdentity = "0.218.21";
    layout.GameID = "valheim";
    layout.RuntimeVariant = "vanilla";
    layout.OS = "linux";
    layout.Arch = "amd64";
    layout.BuildIdentity = "0.218.21";
    layout.Entrypoint = "valheim_server.x86_64";
    // The two fields are those that kActivationFamily writes. The router refuses a field that the
    // layout does not declare.
    layout.ModFields = {{{mm::ports::RootConfig, "mods.json"}, "enabled"}, {{mm::ports::RootConfig, "mods.json"}, "name"}};
  }

  // Offers every family that is not native for the instance's build.
  void offerAll() {
    // The layout is copied here. Set the layout member before this call, or edit
    // runtime.Layouts[0] after it.
    runtime.Layouts = {layout};
    // The callback reads protect when it is called, not when it is set, so a path added after
    // offerAll still counts in the next route.
    runtime.ProtectedPaths = [this](const Context&, const dm::InstanceContext&, const dm::RelativePath& entry)
        -> Result<std::vector<mm::ports::ManagedPath>> {
      entrypoints.push_back(entry.String());
      return protect;
    };
    runtime.WorkshopTool = &tool;
  }

  // The valid integration of kIntegration's game with these families.
  static std::string integrationWith(const std::vector<std::string>& families) {
    std::string list;
    for (const std::string& f : families) list += (list.empty() ? "" : ",") + f;
    // The list is replaced as text, so each entry keeps its exact bytes and still equals the
    // mapping text of the file intents.
    std::string doc = td::Edit(td::DirectoryIntegration(), std::string("[") + kFamily + "]", "[" + list + "]");
    return td::Edit(doc, R"("verification": "VERIFIED")", R"("verification": "UNVERIFIED")");
  }

  // The plan frozen as it stands, then routed; late changes only the
  // router's copy of the plan.
  Error route(const std::string& integration, const std::function<void(mm::planner::PlanDocument&)>& late = {}) {
    // Everything is rebuilt on each call, so a test can route several times. The recorded
    // acquisitions, native calls and stage count are not reset and add up until the test clears
    // them.
    auto doc = mm::integration::Validate("integration", integration);
    if (!doc) return Errorf("integration: %w", doc.error());
    auto set = fixture.read();
    if (!set) return Errorf("plan: %w", set.error());
    // The old batch was built on the frozen plan and the view, so it goes first; replacing those
    // two under a live batch would leave it with dangling references.
    batch.reset();
    frozen = std::move(*set);
    view.emplace(*files, files.get());
    batch.emplace(*frozen, &*view, mm::journal::ActualSet{}, instance, SystemClockInstance());
    work = {fixture.doc, {}, instance, {}, &*view};
    // The batch keeps the frozen plan as it was read, and only the document that the router sees
    // is changed. Tests can thus show the router values without first getting them through the
    // plan reader.
    if (late) late(work.Document);
    return runtime.prepareFamilies(
        Background(), *doc, bindings, work, *batch, {},
        [this](const Context&, const mm::planner::PlanPackage& p) -> Result<acquiredArtifact> {
          // The call is recorded and then fails on purpose. A route that reaches an acquisition
          // therefore ends with "no artifact here", and a route that succeeds has acquired nothing
          // this way.
          acquired.push_back(p.Identity.PackageRef.String());
          return Fail(Error::New("no artifact here"));
        },
        [this](const Context&, const mm::planner::PlanPackage& p, const std::string& family,
               const mm::executor::staging::Request& r) -> Error {
          // Native acquisition succeeds without doing anything, so the recorded pair is the
          // evidence of what the router asked for. The request must already carry an open stage
          // root.
          natives.push_back({p.Identity.PackageID, family});
          EXPECT_NE(r.Root, nullptr);
          return {};
        });
  }

  // A field intent on CONFIG mods.json for package 1.
  void field(const std::string& ref, const std::string& type, std::vector<std::optional<std::string>> identities) {
    mm::planner::FieldIntent f;
    f.Root = mm::ports::RootConfig;
    f.Path = "mods.json";
    f.FieldRef = ref;
    f.ValueType = type;
    // Each element adds one enabled package: a missing value is a package without a runtime
    // identity, while an empty list leaves the intent with no package at all. The driver treats
    // these two differently.
    for (const auto& runtimeIdentity : identities) {
      mm::planner::PlanPackage p;
      p.Identity = IdentityN(1);
      p.Identity.RuntimeIdentity = runtimeIdentity;
      p.Enabled = true;
      f.Packages.push_back(p);
    }
    fixture.doc.Fields->push_back(f);
  }

  // The content the batch would write to target, parsed.
  std::optional<json::Value> rendered(const mm::ports::ManagedPath& target) {
    // Returns nothing when no prepared file has this target, when it cannot be opened, or when its
    // text is not valid JSON. The tests therefore check the result before they look into it.
    for (const mm::commit::preparedFile& f : batch->files()) {
      if (f.target != target) continue;
      auto stream = f.open();
      if (!stream) return std::nullopt;
      std::string text;
      std::array<std::byte, 4096> buf;
      // The stream is read in pieces of up to 4096 bytes, and a read of zero bytes marks its end.
      for (;;) {
        auto n = (*stream)->Read(buf);
        if (!n || *n == 0) break;
        text.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      auto parsed = json::Parse(text);
      if (parsed) return *parsed;
    }
    return std::nullopt;
  }

  // Puts a file into the CONFIG root through the same file layer that the router reads from. A
  // failed assertion leaves this helper only, not the calling test.
  void configFile(const std::string& text) {
    stringStream in(text);
    ASSERT_FALSE(files->Replace(Background(), {mm::ports::RootConfig, "mods.json"}, in, dec(text.size()), std::nullopt));
  }

  ::qb::test::TempDir tree;
  PlanFixture fixture;
  dm::InstanceContext instance;
  mm::releases::RuntimeLayout layout;
  std::vector<mm::ports::ManagedPath> protect = {{mm::ports::RootInstall, "valheim_server.x86_64"}};
  unusedTool tool;
  ReleaseRuntime runtime;
  // The plan, the view and the batch are declared in the order in which they depend on each other,
  // so that destruction in reverse order removes the batch before what it refers to.
  std::optional<mm::commit::frozenSet> frozen;
  std::optional<mm::commit::readOnlyFiles> view;
  std::optional<mm::commit::Batch> batch;
  mm::commit::Preparation work;
  std::vector<std::string> acquired;
  std::vector<std::pair<std::string, std::string>> natives;  // package ID, family
  std::vector<std::string> entrypoints;
  std::map<std::string, mm::integration::SourceBinding> bindings;
  int stages = 0;
};

// An activation entry without mappings: it unpacks nothing and sets two fields of mods.json in the
// CONFIG root, "enabled" as a boolean and "name" as a string.
const std::string kActivationFamily =
    R"({"allowed_extensions":[],"driver":{"consumer_app_id":null,"driver":"STRUCTURED_FILE_V1",)"
    R"("fields":[{"field_ref":"enabled","value_type":"BOOLEAN"},{"field_ref":"name","value_type":"STRING"}],)"
    R"("file":{"relative":"mods.json","root":"CONFIG"},"format":"JSON","loader_library":null,)"
    R"("target_assembly":null,"trusted_tool_id":null},"family":"STRUCTURED_ACTIVATION_V1","loader":null,)"
    R"("mappings":[],"runtime_variant":null,"strip_prefix":null})";

TEST(ReleaseRuntimeFeatures, FamiliesThatWriteBesideTheGameNeedItsLayoutAndProtectedPaths) {
  unusedTool tool;
  // Differs from a default layout by its engine alone, which is what the loader family depends on.
  mm::releases::RuntimeLayout mono;
  mono.Engine = "MONO";
  auto protectedPaths = [](const Context&, const dm::InstanceContext&,
                           const dm::RelativePath&) -> Result<std::vector<mm::ports::ManagedPath>> { return {}; };
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<void(ReleaseRuntime&)> set;
    Names families, drivers;
  };
  // Each case switches on one more condition. The expected lists are compared in order, and in the
  // last case STRUCTURED_ACTIVATION_V1 appears once although both native application and the
  // layout with protected paths offer it. The plain layout brings no LOADER_PLUGIN_V1, as its
  // engine is not MONO, and no NATIVE_SYNC_V1, as there is no tool.
  const std::vector<Case> cases = {
      {"a Workshop tool without layouts", [&](ReleaseRuntime& r) { r.WorkshopTool = &tool; },
       {"DIRECTORY_PACKAGE_V1"}, {}},
      {"layouts without protected paths", [&](ReleaseRuntime& r) { r.Layouts = {mono}; }, {"DIRECTORY_PACKAGE_V1"}, {}},
      {"native application", [&](ReleaseRuntime& r) { r.NativeApplication = true; },
       {"DIRECTORY_PACKAGE_V1", "STRUCTURED_ACTIVATION_V1"}, {"PALWORLD_WORKSHOP_V1", "INI_REPEAT_V1"}},
      {"a plain layout with protected paths",
       [&](ReleaseRuntime& r) {
         r.Layouts = {mm::releases::RuntimeLayout{}};
         r.ProtectedPaths = protectedPaths;
       },
       {"DIRECTORY_PACKAGE_V1", "RUNTIME_CONTENT_V1", "STRUCTURED_ACTIVATION_V1"}, {"STRUCTURED_FILE_V1"}},
      {"everything",
       [&](ReleaseRuntime& r) {
         r.NativeApplication = true;
         r.Layouts = {mm::releases::RuntimeLayout{}, mono};
         r.ProtectedPaths = protectedPaths;
         r.WorkshopTool = &tool;
       },
       {"DIRECTORY_PACKAGE_V1", "STRUCTURED_ACTIVATION_V1", "RUNTIME_CONTENT_V1", "LOADER_PLUGIN_V1", "NATIVE_SYNC_V1"},
       {"PALWORLD_WORKSHOP_V1", "INI_REPEAT_V1", "STRUCTURED_FILE_V1", "DOORSTOP_MONO_V1", "STEAM_WORKSHOP_V1"}},
  };
  for (const Case& c : cases) {
    ReleaseRuntime runtime;
    c.set(runtime);
    mm::modwire::Features f = runtime.Features();
    EXPECT_EQ(f.Families, c.families) << c.name;
    EXPECT_EQ(f.Drivers, c.drivers) << c.name;
    // These two flags follow native application and nothing else; the flags in the last check are
    // the same for every case.
    EXPECT_EQ(f.NativeApplication, runtime.NativeApplication) << c.name;
    EXPECT_EQ(f.DirectoryExactFiles, runtime.NativeApplication) << c.name;
    EXPECT_TRUE(f.Management && f.DynamicCOSMirror && !f.NativeFirstInstall && !f.WorkshopAcquisition) << c.name;
  }
}

TEST(ProtectionPaths, NestedPathsReduceToTheirTopsAndCompareInLowerCase) {
  using mm::ports::ManagedPath;
  const mm::ports::RootName install = mm::ports::RootInstall;
  // "a/b" lies below "a" and is dropped. "ab" stays, because paths are compared by whole segments
  // and "ab" is a sibling of "a", not a child.
  auto reduced = normalizeProtection({{install, "a/b"}, {install, "ab"}, {install, "a"}});
  EXPECT_EQ(reduced, (std::vector<ManagedPath>{{install, "a"}, {install, "ab"}}));
  EXPECT_TRUE(intersectsProtection({install, "a/b/c"}, reduced));
  EXPECT_TRUE(intersectsProtection({install, "ab/c"}, reduced));
  // "abc" starts with the letters of "a" and of "ab" but is below neither, so a plain prefix
  // comparison would fail here.
  EXPECT_FALSE(intersectsProtection({install, "abc"}, reduced));
  EXPECT_TRUE(intersectsProtection({install, "A"}, reduced)) << "the path itself, in another letter case";
  EXPECT_TRUE(intersectsProtection({install, "Ä/x"}, {{install, "ä"}})) << "beyond ASCII";
  EXPECT_FALSE(intersectsProtection({mm::ports::RootConfig, "a"}, reduced)) << "another root";
}

// Each case changes one thing in a setup that otherwise routes successfully. The package counts as
// installed, so the result comes from the router's checks and not from a download.
TEST_F(FamilyRoutes, FamiliesLayoutsAndProtectedPaths) {
  configFile(R"({"enabled": false, "name": "old"})");
  struct Case {
    const char* name;
    std::vector<std::string> families;
    bool offer;
    void (*change)(FamilyRoutes&) = nullptr;
    dm::ErrorCode want;  // empty: success
  };
  // The case that succeeds protects "mods" under CONFIG. The mapping to "mods/pkg-1" is under
  // INSTALL and so not affected, and "mods.json" is a sibling of "mods", not a path below it. In
  // the "MODS" case the root is INSTALL and the letter case does not matter, so "mods/pkg-1" is
  // caught.
  const std::vector<Case> cases = {
      {"a second family on a runtime without layouts or protected paths", {kFamily, kActivationFamily}, false,
       {}, dm::CodeCapabilityUnavailable},
      {"no layout for the instance's build", {kFamily, kActivationFamily}, true,
       [](FamilyRoutes& t) { t.runtime.Layouts[0].BuildIdentity = "0.218.20"; }, dm::CodeCapabilityUnavailable},
      {"an instance without a build identity matches no layout", {kFamily, kActivationFamily}, true,
       [](FamilyRoutes& t) { t.instance.BuildIdentity.reset(); }, dm::CodeCapabilityUnavailable},
      {"a mapping below a protected path in another letter case", {kFamily, kActivationFamily}, true,
       [](FamilyRoutes& t) { t.protect.push_back({mm::ports::RootInstall, "MODS"}); }, dm::CodeFileConflict},
      {"a driver file that the layout protects", {kFamily, kActivationFamily}, true,
       [](FamilyRoutes& t) { t.runtime.Layouts[0].Protected = {{mm::ports::RootConfig, "Mods.json"}}; },
       dm::CodeFileConflict},
      {"the same path under another root", {kFamily, kActivationFamily}, true,
       [](FamilyRoutes& t) { t.protect.push_back({mm::ports::RootConfig, "mods"}); }, {}},
      {"a field the layout does not declare", {kFamily, kActivationFamily}, true,
       [](FamilyRoutes& t) { t.runtime.Layouts[0].ModFields.pop_back(); }, dm::CodeFileConflict},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Runtime, protected paths, instance and plan are all put back, since a case may have changed
    // any of them. The change runs last, after offerAll has copied the layout, because several
    // cases edit that copy.
    runtime = ReleaseRuntime{};
    runtime.OpenStage = [this](const Context&, const dm::ID&) {
      ++stages;
      return fs::Dir::Open((tree.path() / "stage").string());
    };
    protect = {{mm::ports::RootInstall, "valheim_server.x86_64"}};
    SetUpInstance();
    freshPlan();
    keepInstalled();  // nothing to acquire
    field("enabled", "BOOLEAN", {"a"});
    field("name", "STRING", {"a"});
    if (c.offer) offerAll();
    if (c.change) c.change(*this);
    Error err = route(integrationWith(c.families));
    // A route without an error has the empty code, so successes and refusals go through the same
    // comparison.
    EXPECT_EQ(dm::CodeOf(err), c.want) << err.Message();
  }
  // The protected paths are asked for with the entrypoint of the layout that matched the instance.
  ASSERT_FALSE(entrypoints.empty());
  EXPECT_EQ(entrypoints.front(), "valheim_server.x86_64");
  EXPECT_TRUE(acquired.empty());
  EXPECT_EQ(stages, 0) << "nothing needed, no stage";
}

TEST_F(FamilyRoutes, FieldIntentsBecomeTheDriverFilesValues) {
  const mm::ports::ManagedPath target{mm::ports::RootConfig, "mods.json"};
  // The old values differ from those the successful cases expect, so a file passed through
  // unchanged would be noticed.
  configFile(R"({"enabled": false, "name": "old"})");
  struct Case {
    const char* name;
    void (*fields)(FamilyRoutes&) = nullptr;
    dm::ErrorCode want;
    std::string name_value;  // of a success
    bool enabled = false;
  };
  // For a string, one identity is the value, no package gives the empty string, and anything else
  // is a conflict: "a" with "b" has no single answer, and a package without an identity has none
  // to write. A boolean needs no identity, so an enabled package without one still yields true.
  const std::vector<Case> cases = {
      {"one identity each",
       [](FamilyRoutes& t) {
         t.field("enabled", "BOOLEAN", {"a"});
         t.field("name", "STRING", {"a"});
       },
       {}, "a", true},
      {"a string of no enabled package is empty; a boolean without identities is active",
       [](FamilyRoutes& t) {
         t.field("enabled", "BOOLEAN", {std::nullopt});
         t.field("name", "STRING", {});
       },
       {}, "", true},
      {"two identities for one string",
       [](FamilyRoutes& t) {
         t.field("enabled", "BOOLEAN", {"a"});
         t.field("name", "STRING", {"a", "b"});
       },
       dm::CodeDependencyConflict},
      {"an enabled package without identity on a string",
       [](FamilyRoutes& t) {
         t.field("enabled", "BOOLEAN", {"a"});
         t.field("name", "STRING", {std::nullopt});
       },
       dm::CodeDependencyConflict},
      {"no intent on the driver file", [](FamilyRoutes&) {}, dm::CodePlanStale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshPlan();
    keepInstalled();
    c.fields(*this);
    // The new runtime has no OpenStage. That is enough here, because the package is already
    // installed and nothing has to be staged.
    runtime = ReleaseRuntime{};
    offerAll();
    Error err = route(integrationWith({kFamily, kActivationFamily}));
    EXPECT_EQ(dm::CodeOf(err), c.want) << err.Message();
    // After a refusal there is no rendered file to look at, so only successes go on.
    if (err) continue;
    auto out = rendered(target);
    ASSERT_TRUE(out && out->Find("name") && out->Find("enabled"));
    EXPECT_EQ(out->Find("name")->string_value(), c.name_value);
    EXPECT_EQ(out->Find("enabled")->bool_value(), c.enabled);
    EXPECT_FALSE(batch->inventory()) << "only an uninstall lists files";
  }
}

TEST_F(FamilyRoutes, OnlyExpandAndNativeIntentsAcquire) {
  offerAll();
  keepInstalled();
  // A PRESERVE intent names a file that stays as it is. It carries the family entry like any other
  // intent, yet must lead to neither a download nor a stage.
  mm::planner::FileIntent keep;
  keep.Kind = "PRESERVE";
  keep.Root = mm::ports::RootInstall;
  keep.Path = "mods/pkg-1/a.dll";
  keep.PackageRefs = {RefN(1)};
  keep.ExpectedSHA256 = dm::Digest(sha("a"));
  keep.Mapping.text = kFamily;
  fixture.doc.Files->push_back(keep);
  Error preserved = route(integrationWith({kFamily}));
  EXPECT_FALSE(preserved) << preserved.Message();
  EXPECT_TRUE(acquired.empty());
  EXPECT_EQ(stages, 0);

  freshPlan();
  // The fresh plan brings back its own file intent. The stage is opened once and the package is
  // asked for once, and the callback's error then ends the route.
  EXPECT_EQ(route(integrationWith({kFamily})).Message(), "no artifact here");
  EXPECT_EQ(acquired, std::vector<std::string>{RefN(1).String()});
  EXPECT_EQ(stages, 1);

  // A mapping that is not the family entry byte for byte.
  fixture.doc.Files->back().Mapping.text = td::Edit(kFamily, "mods/pkg-1", "mods/pkg-2");
  EXPECT_EQ(dm::CodeOf(route(integrationWith({kFamily}))), dm::CodePlanStale);
}

TEST_F(FamilyRoutes, WorkshopTargetsMustBeCanonicalNumbers) {
  // Instance and layout move to the other game together and before offerAll copies the layout; the
  // architecture stays as SetUpInstance left it.
  instance.GameID = "palworld";
  instance.RuntimeVariant = "dedicated";
  instance.OS = "windows";
  instance.BuildIdentity = "25247047";
  layout.GameID = "palworld";
  layout.RuntimeVariant = "dedicated";
  layout.OS = "windows";
  layout.BuildIdentity = "25247047";
  offerAll();
  const std::string integration = td::kWorkshopIntegration;
  auto body = json::Parse(integration);
  ASSERT_TRUE(body);
  // The entry is cut out of the document by its source offsets. Writing the parsed value out again
  // could change spacing or key order, and then the mapping would no longer match byte for byte.
  const json::Value& entry = body->Find("families")->array().front();
  const std::string raw = integration.substr(entry.source_begin(), entry.source_end() - entry.source_begin());
  fixture.doc.Files->back().Mapping.text = raw;

  // Zero, a leading zero, a sign and spaces are all refused, although a lenient parser would
  // accept them. The last value is 2^64, one more than 64 bits can hold. Each ID is tried as an
  // install and as an uninstall, twelve routes in all.
  for (const std::string id : {"0", "007", "+7", " 7", "7 ", "18446744073709551616"}) {
    for (bool uninstall : {false, true}) {
      SCOPED_TRACE(id + (uninstall ? " (uninstall)" : ""));
      natives.clear();
      Error err = route(integration, [&](mm::planner::PlanDocument& plan) {
        // The ID is set in both lists that name the package after the change, so that they agree
        // and the ID itself is the one thing wrong.
        plan.Solver.After->back().Identity.PackageID = id;
        plan.After->back().Identity.PackageID = id;
        if (!uninstall) return;
        // An uninstall has no file intents, so the ID reaches the router through the package lists
        // alone and has to be checked there too.
        plan.Command.Action = "UNINSTALL";
        plan.Files->clear();
        plan.Solver.Before->push_back({plan.Solver.After->back().Identity, "1.0.1", ContentN(1), true});
      });
      EXPECT_EQ(dm::CodeOf(err), dm::CodeFileConflict) << err.Message();
      // The refusal comes before the native acquisition is called, so a malformed ID never leaves
      // the router.
      EXPECT_TRUE(natives.empty());
    }
  }
  // A canonical one goes to the native acquisition with its family entry;
  // it is inside a protected path when the game protects the content root.
  Error err = route(integration, [](mm::planner::PlanDocument& plan) {
    plan.Solver.After->back().Identity.PackageID = "2869457362";
    plan.After->back().Identity.PackageID = "2869457362";
  });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(natives, (std::vector<std::pair<std::string, std::string>>{{"2869457362", raw}}));
  // The item's folder is "steamapps/workshop/content/" followed by app and item, which lies below
  // this path once letter case is ignored.
  protect.push_back({mm::ports::RootInstall, "SteamApps/Workshop"});
  natives.clear();
  err = route(integration, [](mm::planner::PlanDocument& plan) {
    plan.Solver.After->back().Identity.PackageID = "2869457362";
    plan.After->back().Identity.PackageID = "2869457362";
  });
  EXPECT_EQ(dm::CodeOf(err), dm::CodeFileConflict) << err.Message();
  EXPECT_TRUE(natives.empty());
}

// The consumer app is held to the Steam application rule (32 bits), the
// item to the Steam ID rule (64 bits).
TEST(WorkshopTarget, TheAppIsASteamApplicationAndTheItemASteamID) {
  struct Case {
    std::string app, item;
    bool ok;
  };
  // The limits are tested from both sides: 4294967295 is 2^32 - 1 and passes as an app, one more
  // fails; 18446744073709551615 is 2^64 - 1 and passes as an item, one more fails. Zero and a
  // leading zero are refused as well.
  for (const Case& c : std::vector<Case>{{"1623730", "2869457362", true},
                                         {"4294967295", "18446744073709551615", true},
                                         {"4294967296", "2869457362", false},
                                         {"0", "2869457362", false},
                                         {"01623730", "2869457362", false},
                                         {"1623730", "18446744073709551616", false},
                                         {"1623730", "0", false}}) {
    releaseFamily family;
    family.Kind = "NATIVE_SYNC_V1";
    family.Driver = releaseFamily::driverFacts{std::nullopt, c.app};
    dm::PackageIdentity identity;
    identity.PackageID = c.item;
    auto target = workshopTarget(family, identity);
    // Fatal, because the branches below read either the value or the error and must not touch the
    // wrong one.
    ASSERT_EQ(target.has_value(), c.ok) << c.app << " " << c.item;
    if (c.ok) {
      EXPECT_EQ(target->Relative.String(), "steamapps/workshop/content/" + c.app + "/" + c.item);
    } else {
      // The code is CodePlanStale here, whereas a whole route reports a malformed item ID as
      // CodeFileConflict.
      EXPECT_EQ(dm::CodeOf(target.error()), dm::CodePlanStale) << c.app << " " << c.item;
    }
  }
  // A family without a kind or a driver gives an error rather than a path with empty parts.
  EXPECT_FALSE(workshopTarget(releaseFamily{}, dm::PackageIdentity{}));
}

// Two directory packages are both qualified as the loader's pinned content, and the plan must not
// hold two loaders. The same plan with ordinary versions then shows that having no loader is
// allowed.
TEST_F(FamilyRoutes, OnePackageAtMostIsTheLoader) {
  const std::string source = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a61";
  const std::string pin(64, '5');
  // Binds the source at revision 3, the revision that the qualifications below name.
  bindings[source] = {.Reference = {dm::ID(source), st::Dec(3)}};
  std::string quals;
  // Four qualifications result, two for each package: version 5.4.2202 with the pinned content
  // digest and version 2.0 without one. A test can thus turn a package into the loader by changing
  // its version and content.
  for (int n : {1, 2}) {
    quals += R"(, {"source_ref": {"id": ")" + source + R"(", "revision": "3"}, "package_id": "pkg-)" +
             std::to_string(n) + R"(", "version_id": "5.4.2202", "server_support": "SERVER", "runtime": "VERIFIED",)"
             R"( "client_requirement": "REQUIRED", "evidence_refs": ["https://evidence.example.org/pack"],)"
             R"( "install_family": "DIRECTORY_PACKAGE_V1", "content_sha256": ")" + pin + R"("})";
    quals += R"(, {"source_ref": {"id": ")" + source + R"(", "revision": "3"}, "package_id": "pkg-)" +
             std::to_string(n) + R"(", "version_id": "2.0", "server_support": "SERVER", "runtime": "VERIFIED",)"
             R"( "client_requirement": "REQUIRED", "evidence_refs": ["https://evidence.example.org/pack"],)"
             R"( "install_family": "DIRECTORY_PACKAGE_V1"})";
  }
  std::string integration = td::Edit(td::kIntegration, R"("install_family": "LOADER_PLUGIN_V1"})",
                                     R"("install_family": "LOADER_PLUGIN_V1"})" + quals);
  integration = td::Edit(integration, R"("verification": "VERIFIED")", R"("verification": "UNVERIFIED")");
  ASSERT_FALSE(integration.empty());
  // The loader family needs this engine, and offerAll copies the layout, so it is set first.
  layout.Engine = "MONO";
  offerAll();
  // Package 1 is marked as installed before package 2 is added, because keepInstalled works on the
  // last package of the plan. Package 2 then gets the same treatment by hand, including the
  // removal of its file intents.
  keepInstalled();
  fixture.install(2);
  fixture.doc.Files->clear();
  fixture.doc.Solver.Before->push_back({IdentityN(2), "1.0.2", ContentN(2), true});
  fixture.doc.Before->push_back(fixture.doc.After->back());
  // The first count members match the loader's pin, the others are plain
  // directory packages of another version.
  auto asLoader = [&](mm::planner::PlanDocument& plan, int count) {
    // With count 2 both packages carry the loader version and its pin, which is the conflict. With
    // count 0 both have version 2.0 and keep their own content digest.
    for (int i = 0; i < 2; ++i) {
      mm::planner::Resolved& m = (*plan.Solver.After)[i];
      m.Identity.SourceID = source;
      m.Identity.EcosystemID = "valheim";
      m.VersionID = i < count ? "5.4.2202" : "2.0";
      if (i < count) m.ContentSHA256 = dm::Digest(pin);
    }
  };
  Error err = route(integration, [&](mm::planner::PlanDocument& plan) { asLoader(plan, 2); });
  EXPECT_EQ(dm::CodeOf(err), dm::CodeDependencyConflict) << err.Message();
  // The conflict is found before the batch is told about a loader, so it is left unprepared.
  EXPECT_FALSE(batch->loaderPrepared());

  // Without a loader package in the plan the loader is still prepared,
  // with no loader named.
  fixture.payload().RequiredFamilies.push_back("LOADER_PLUGIN_V1");
  fixture.payload().RequiredDrivers.push_back("DOORSTOP_MONO_V1");
  err = route(integration, [&](mm::planner::PlanDocument& plan) { asLoader(plan, 0); });
  EXPECT_TRUE(batch->loaderPrepared()) << err.Message();
  EXPECT_TRUE(acquired.empty());
}

TEST_F(FamilyRoutes, AnUninstallListsTheFilesBelowItsFamiliesUpToTheLimit) {
  const std::string twoTargets = td::Edit(
      kFamily, R"([{"source":"plugins","target":{"relative":"mods/pkg-1","root":"INSTALL"}}])",
      R"([{"source":"plugins","target":{"relative":"mods/pkg-1","root":"INSTALL"}},)"
      R"({"source":"config","target":{"relative":"mods/pkg-2","root":"INSTALL"}}])");
  ASSERT_FALSE(twoTargets.empty());
  // The action stands in the document and in the plan around it, and both have to say the same.
  // The plan is changed directly here, not through late, so it is the frozen one too.
  fixture.doc.Command.Action = "UNINSTALL";
  fixture.plan.Action = "UNINSTALL";
  fixture.doc.Command.Items = {mm::planner::PlanSelection{RefN(2), std::nullopt, std::nullopt, std::nullopt}};
  // Package 2 is in the state before but not in the state after, which makes it the one removed.
  // Package 1 is in both, through keepInstalled, and stays.
  fixture.doc.Solver.Before->push_back({IdentityN(2), "1.0.2", ContentN(2), true});
  mm::planner::PlanPackage was;
  was.Identity = IdentityN(2);
  was.Enabled = true;
  fixture.doc.Before->push_back(was);
  keepInstalled();
  put("mods/pkg-2/b.dll", "b");
  put("mods/pkg-2/sub/c.dll", "c");
  put("keep/user.txt", "the user's");

  // The runtime has no layouts here, and none are needed for a single directory family.
  Error err = route(integrationWith({twoTargets}));
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(batch->inventory());
  // The walk lists a folder in the file system's own order.
  std::vector<mm::ports::ManagedPath> listed = *batch->inventory();
  std::sort(listed.begin(), listed.end());
  // Both files of package 2 are listed, the one in the subfolder too. "keep/user.txt" is outside
  // the two target folders and so does not appear, although it is in the same install tree.
  EXPECT_EQ(listed, (std::vector<mm::ports::ManagedPath>{{mm::ports::RootInstall, "mods/pkg-2/b.dll"},
                                                         {mm::ports::RootInstall, "mods/pkg-2/sub/c.dll"}}));

  // 10000 files in the first scope leave no room for the second.
  stdfs::create_directories(tree.path() / "install" / "mods" / "pkg-1");
  for (int i = 0; i < 10000; ++i) {
    std::ofstream(tree.path() / "install" / "mods" / "pkg-1" / ("f" + std::to_string(i) + ".dll")) << "x";
  }
  // The limit is shared by all folders of the uninstall: 10000 files below "mods/pkg-1" and the 2
  // below "mods/pkg-2" are too many together. The route is refused instead of returning a list
  // that was cut short.
  EXPECT_EQ(dm::CodeOf(route(integrationWith({twoTargets}))), dm::CodeFileConflict);
}

}  // namespace
}  // namespace qb::gamehost::modexecution
