// A Workshop item synced into an install through the commit executor: the
// plan signed with the test key, the item downloaded by the fake SteamCMD
// into a real staging area and committed through the real file port; and
// the same commit rolled back when a staged file is tampered with while it
// is being written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "modmanager/executor/commit/commit_test_apply.h"
#include "modmanager/executor/families/nativesync/nativesync_test_tool.h"
#include "modmanager/persistence/journal/operations.h"
#include "modmanager/signing/canonical_json.h"
#include "modmanager/signing/signing_test_util.h"
#include "support/temp_dir.h"

namespace qb::modmanager::commit {
namespace {

using testutil::ApplyRig;
using testutil::PlanFixture;
using testutil::RefN;
using testutil::sha;
using testutil::treeDigest;
using namespace std::chrono_literals;
namespace st = signing::testutil;
namespace nativesync = executor::families::nativesync;
namespace stdfs = std::filesystem;

constexpr const char* kSyncFamily = R"({"family": "NATIVE_SYNC_V1", "strip_prefix": null, "mappings": [],
  "allowed_extensions": [], "runtime_variant": null, "loader": null,
  "driver": {"driver": "STEAM_WORKSHOP_V1", "file": null, "format": null, "fields": [], "loader_library": null,
             "target_assembly": null, "trusted_tool_id": "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a63",
             "consumer_app_id": "1623730"}})";
// A std::map keeps the paths in byte order, Info.json, Mods/a.pak, z.txt, and the tree digest
// depends on that order.
const std::map<std::string, std::string> kItem = {
    {"Info.json", "{\"name\":\"workshop\"}"}, {"Mods/a.pak", "alpha pak"}, {"z.txt", "zulu"}};
// The trailing slash lets a test append an item path directly; SetUp cuts it off again for the
// plan's folder path.
const std::string kContent = "steamapps/workshop/content/1623730/3000/";

// The tree digest, written out from its rule.
std::string treeDigestOf(const std::map<std::string, std::string>& files) {
  // One line per file: path, tab, byte count, tab, content digest, newline. The last file gives
  // z.txt, 4 and the digest of zulu. A changed name, size, content or order therefore changes the
  // result.
  std::string lines;
  for (const auto& [p, c] : files) lines += p + "\t" + std::to_string(c.size()) + "\t" + sha(c) + "\n";
  return sha(lines);
}
// For kItem this is 19 + 9 + 4 = 32 bytes, the figure used both for the request's Size and in the
// tool's success line.
std::int64_t totalOf(const std::map<std::string, std::string>& files) {
  std::int64_t n = 0;
  for (const auto& [p, c] : files) n += static_cast<std::int64_t>(c.size());
  return n;
}

// The sha256 here is the digest of the whole tree, not of a single file. The plan's version and
// the request's frozen identity are both built from this text, so they cannot drift apart.
std::string identityJSON() {
  return R"({"source_revision":"7","version_id":"steam:1623730:3000:77","artifact_id":"3000",)"
         R"("content_revision":"77","sha256":")" +
         treeDigestOf(kItem) + R"(","pinning":"REVIEWED_SNAPSHOT"})";
}

// RefN(7) ties everything together: the solver result, the file intent and the command selection
// refer to the package by this reference.
domain::PackageIdentity workshopIdentity() {
  domain::PackageIdentity id;
  id.PackageRef = RefN(7);
  id.SourceID = planner::testutil::kSourceID;
  id.EcosystemID = "palworld";
  id.PackageID = "3000";
  return id;
}

std::string versionJSON() {
  return R"({"identity":{"package_ref":")" + RefN(7).String() + R"(","source_id":")" +
         std::string(planner::testutil::kSourceID) +
         R"(","ecosystem_id":"palworld","package_id":"3000","runtime_identity":null},)"
         R"("version_id":"steam:1623730:3000:77","display_version":"77","release_channel":"STABLE",)"
         R"("dependency_edges":[],"compatibility":{"installability":"INSTALLABLE","runtime":"VERIFIED",)"
         R"("client_requirement":"NONE","issues":[]},"download_identity":)" +
         identityJSON() + R"(,"published_at":"2026-01-02T03:04:05Z","size_bytes":"33","publisher_signature":null})";
}

// The rig contributes the executor, the signed authority and the plan fixture; this class adds the
// staging directory and the tool that the request points into.
class WorkshopCommit : public ::testing::Test, public ApplyRig {
 protected:
  void SetUp() override {
    openSigned(tree.path());
    stdfs::create_directory(tree.path() / "stage");
    // The directory has to exist before it can be opened, and the handle is kept in a member
    // because syncRequest hands out its address.
    stageRoot = *fs::Dir::Open((tree.path() / "stage").string());

    PlanFixture& f = fixture;
    // The fixture arrives with packages and files of its own. All three lists are emptied so that
    // the item is the plan's whole content.
    f.doc.Solver.After->clear();
    f.doc.After->clear();
    f.doc.Files->clear();
    planner::Resolved r;
    r.Identity = workshopIdentity();
    r.VersionID = "steam:1623730:3000:77";
    r.ContentSHA256 = Digest(treeDigestOf(kItem));
    r.Enabled = true;
    r.Version = *providers::NewModel("ModPackageVersion", versionJSON());
    f.doc.Solver.After->push_back(r);
    planner::PlanPackage p;
    p.Identity = workshopIdentity();
    p.Enabled = true;
    p.Version = r.Version;
    f.doc.After->push_back(p);
    planner::FileIntent intent;
    intent.Kind = "ACQUIRE_NATIVE";
    intent.Root = ports::RootInstall;
    // Drops the final slash, leaving steamapps/workshop/content/1623730/3000. The intent names the
    // item's folder, not its single files.
    intent.Path = domain::RelativePath(kContent.substr(0, kContent.size() - 1));
    intent.PackageRefs = {RefN(7)};
    // The plan stores the family in canonical form, while syncRequest passes the raw text with its
    // line breaks; the two differ in layout but not in content.
    intent.Mapping.text = *signing::CanonicalJSON(kSyncFamily, 1 << 20);
    f.doc.Files->push_back(intent);
    f.doc.Command.Items = {planner::PlanSelection{RefN(7), "steam:1623730:3000:77", std::nullopt, std::nullopt}};
    f.doc.Command.Generation = st::Dec(0);
    f.doc.Budget.InstalledBytes = st::Dec(400);

    auth.Plan.Grant.Context.ModGeneration = st::Dec(0);
    // The family and driver required here are offered again in the request's Features below.
    f.payload().RequiredFamilies = {"NATIVE_SYNC_V1"};
    f.payload().RequiredDrivers = {"STEAM_WORKSHOP_V1"};
    f.payload().ExpectedGeneration = 0;
    f.req.Principal.AccountID = auth.Scope.AccountID;
    f.req.ProtocolMinor = 32;
    f.req.Features.Management = true;
    f.req.Features.Families = {"NATIVE_SYNC_V1"};
    f.req.Features.Drivers = {"STEAM_WORKSHOP_V1"};
    // Signing comes after the edits to the plan, since a later change to signed content would not
    // be covered by the signature.
    SignPlan(f, auth);

    // The request is built anew on each call, so its ten-minute deadline counts from the
    // preparation and not from SetUp.
    exec.Prepare = [this](const Context& ctx, const Preparation&, Batch& batch) {
      return batch.PrepareNative(ctx, &tool, syncRequest());
    };
    // Builds the inside of a JSON object from kItem. Names and contents pass through
    // TranscriptString because Info.json itself contains quotes.
    std::string files;
    for (const auto& [p, c] : kItem) {
      files += (files.empty() ? "" : ",") + ::qb::test::TranscriptString(p) + ":" + ::qb::test::TranscriptString(c);
    }
    // The raw string needs the j delimiter because its text contains a closing parenthesis
    // followed by a quote, which would end a plain raw string early.
    tool.script(R"j({"lines": ["Logging in user 'anonymous' to Steam Public...OK",
        "Success. Downloaded item {item} to \"{content}\" ()j" + std::to_string(totalOf(kItem)) + R"j( bytes)"],
        "workshop": {"files": {)j" + files + R"j(}, "manifest": "77"}})j");
  }
  // The request the release runtime makes for the plan's item.
  nativesync::Request syncRequest() {
    nativesync::Request r;
    r.Family = kSyncFamily;
    r.Owner = workshopIdentity();
    r.Frozen = *providers::NewModel("ModDownloadIdentity", identityJSON());
    r.Size = totalOf(kItem);
    // The app, item and manifest ids repeat the parts of the version id steam:1623730:3000:77, and
    // the manifest is also the content revision.
    r.Download = {r.Owner, r.Frozen, "", providers::WorkshopDownload{"1623730", "3000", "77"},
                  SystemClockInstance().Now() + 10min};
    r.Staging.Root = &stageRoot;
    r.Staging.MaxStagedBytes = 1 << 20;
    // Grants any reservation and releases nothing, so running out of space plays no part in these
    // tests.
    r.Staging.Reserve = [](const Context&, std::uint64_t, std::uint64_t) -> Result<executor::staging::ReleaseFunc> {
      return executor::staging::ReleaseFunc([] {});
    };
    return r;
  }

  ::qb::test::TempDir tree;
  fs::Dir stageRoot;
  nativesync::testutil::fakeTool tool;
};

TEST_F(WorkshopCommit, SyncsTheItemIntoTheInstall) {
  // A file outside the item's folder, to show that the sync leaves unrelated content alone.
  put("keep/user.txt", "the user's own file");
  auto [receipt, err] = exec.Apply(Background(), fixture.req);
  ASSERT_TRUE(receipt) << err.Message();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(receipt->Body.Event.Status.State, "SUCCEEDED");
  // The expected map covers the entire install, so a surplus file fails the comparison just as a
  // missing one does.
  std::map<std::string, std::string> want = {{"keep/user.txt", sha("the user's own file")}};
  for (const auto& [p, c] : kItem) want[kContent + p] = sha(c);
  EXPECT_EQ(treeDigest(tree.path() / "install"), want);
  EXPECT_TRUE(treeDigest(tree.path() / "journal").empty());
  EXPECT_TRUE(stdfs::is_empty(tree.path() / "stage")) << "the stage outlived the commit";
  EXPECT_EQ(tool.runs, 1);
  // Equal counts show that what the tool opened was closed again.
  EXPECT_EQ(tool.closed, tool.opened);
}

TEST_F(WorkshopCommit, ATamperedStagedFileRollsTheInstallBack) {
  put("keep/user.txt", "the user's own file");
  const auto before = treeDigest(tree.path() / "install");
  bool tampered = false;
  // Once the commit writes, the staged copy of the last file is changed.
  exec.OnReceiptRecorded = [this, &tampered] {
    // The hook is not told which state was recorded, so it reads the operation back from the
    // journal and ignores the states other than COMMITTING.
    journal::Operation op = *journal::GetOperation(j_, Background(), fixture.req.Command.Binding.OperationID);
    if (op.Status.State != "COMMITTING") return;
    // Slots are recognised by content, not by name, so the test does not depend on how staging
    // names its files.
    for (const auto& stage : stdfs::directory_iterator(tree.path() / "stage")) {
      for (const auto& slot : stdfs::directory_iterator(stage.path())) {
        std::ifstream in(slot.path(), std::ios::binary);
        const std::string content{std::istreambuf_iterator<char>(in), {}};
        if (content == kItem.at("z.txt")) {
          // ZULU has the same four bytes of length as zulu, so a size check alone would miss the
          // change. Once written it no longer matches, and later calls of the hook leave it alone.
          std::ofstream(slot.path(), std::ios::binary) << "ZULU";
          tampered = true;
        }
      }
    }
  };
  auto [receipt, err] = exec.Apply(Background(), fixture.req);
  ASSERT_TRUE(receipt) << err.Message();
  EXPECT_EQ(receipt->Body.Event.Status.State.String(), "FAILED_ROLLED_BACK") << err.Message();
  // Guards against a pass for the wrong reason: without this, a rollback from some other failure
  // could look like the expected one.
  EXPECT_TRUE(tampered) << "the commit never reached the last file";
  EXPECT_TRUE(domain::HasCode(err, domain::CodeFileConflict)) << err.Message();
  // Whatever the commit had already written must be gone again, and the user's file must be as it
  // was.
  EXPECT_EQ(treeDigest(tree.path() / "install"), before);
  EXPECT_TRUE(treeDigest(tree.path() / "journal").empty());
}

TEST_F(WorkshopCommit, ADownloadThatIsNotThePinChangesNothing) {
  put("keep/user.txt", "mine");
  const auto before = treeDigest(tree.path() / "install");
  // Only the case of PAK differs, so the item still totals 32 bytes and the tree digest alone
  // gives the mismatch away.
  tool.script(R"j({"lines": ["Success. Downloaded item {item} to \"{content}\""],
      "workshop": {"files": {"Info.json": "{\"name\":\"workshop\"}", "Mods/a.pak": "alpha PAK", "z.txt": "zulu"},
                   "manifest": "77"}})j");
  auto [receipt, err] = exec.Apply(Background(), fixture.req);
  ASSERT_TRUE(receipt) << err.Message();
  // FAILED_UNCHANGED, unlike the rollback in the test above: the wrong content is refused without
  // anything to undo in the install.
  EXPECT_EQ(receipt->Body.Event.Status.State, "FAILED_UNCHANGED");
  EXPECT_TRUE(domain::HasCode(err, domain::CodePlanStale)) << err.Message();
  EXPECT_EQ(treeDigest(tree.path() / "install"), before);
  EXPECT_TRUE(stdfs::is_empty(tree.path() / "stage"));
}

TEST_F(WorkshopCommit, TheSyncRequestMustBeThePlansPinAndMaterial) {
  struct Case {
    const char* name;
    void (*edit)(nativesync::Request&) = nullptr;
  };
  // Each case departs from the plan in one respect: source revision 8 instead of 7, app id 1623731
  // instead of 1623730, or package reference 8 instead of 7.
  const std::vector<Case> cases = {
      {"another frozen identity",
       [](nativesync::Request& r) {
         // Frozen and Download.Identity change together, so the request stays consistent in itself
         // and disagrees only with the plan.
         r.Frozen = r.Download.Identity = *providers::NewModel(
             "ModDownloadIdentity", R"({"source_revision":"8","version_id":"steam:1623730:3000:77",)"
                                    R"("artifact_id":"3000","content_revision":"77","sha256":")" +
                                        treeDigestOf(kItem) + R"(","pinning":"REVIEWED_SNAPSHOT"})");
       }},
      {"another family material",
       [](nativesync::Request& r) { r.Family = std::string(kSyncFamily).replace(r.Family.find("1623730"), 7, "1623731"); }},
      {"a package the plan does not install", [](nativesync::Request& r) { r.Owner.PackageRef = RefN(8); }},
  };
  // Kept for restoring at the end, because the replacement hooks capture the loop's variables by
  // reference and must not outlast them.
  auto prepare = exec.Prepare;
  for (const Case& c : cases) {
    exec.Prepare = [&](const Context& ctx, const Preparation&, Batch& batch) {
      nativesync::Request r = syncRequest();
      c.edit(r);
      return batch.PrepareNative(ctx, &tool, std::move(r));
    };
    // The counter is compared with its value before the call, which proves that the refusal came
    // before the tool was started.
    const int runs = tool.runs;
    Result<frozenSet> read = readPlan(auth.Plan, fixture.req, nullptr);
    ASSERT_TRUE(read) << read.error().Message();
    const frozenSet& set = *read;
    Batch real(set, journal::ActualSet{}, {}, SystemClockInstance());
    EXPECT_EQ(domain::CodeOf(exec.Prepare(Background(), Preparation{}, real)), domain::CodePlanStale) << c.name;
    EXPECT_EQ(tool.runs, runs) << c.name << ": the tool ran";
  }
  exec.Prepare = prepare;
}

}  // namespace
}  // namespace qb::modmanager::commit
