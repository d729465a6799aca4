// The family router through the real executor: a signed plan whose one
// directory package is a zip archive of a loopback release source, fetched
// by the artifact downloader, staged by the directory family and committed
// into a temporary install tree; a tampered artifact is refused by the
// downloader, and nothing of it reaches the install.
#include <gtest/gtest.h>

#include "base/time/clock.h"
#include "gamehost/modexecution/release_runtime.h"
#include "modmanager/executor/archive/test_sources.h"
#include "modmanager/executor/commit/test_files.h"
#include "modmanager/integration/test_documents.h"
#include "modmanager/executor/commit/test_plans.h"
#include "modmanager/executor/commit/test_signed.h"
#include "modmanager/providers/test_network.h"
#include "modmanager/providers/test_scope.h"
#include "modmanager/signing/test_util.h"
#include "support/release_source.h"
#include "support/temp_dir.h"

namespace qb::gamehost::modexecution {
namespace {

using namespace ::qb::modmanager::commit::testing;
namespace st = ::qb::modmanager::signing::testutil;
namespace dm = ::qb::modmanager::domain;
namespace commit = ::qb::modmanager::commit;
namespace td = ::qb::modmanager::integration::testdocs;
using namespace std::chrono_literals;

const std::string kFamily = td::kDirectoryFamily;

std::string fileText(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ReleaseCommit : public ::testing::Test, public CommitRig {
 protected:
  void SetUp() override {
    open(tree.path());
    stdfs::create_directory(tree.path() / "stage");
    stdfs::create_directory(tree.path() / "cache");
    const stdfs::path zip = mm::executor::archive::test::zipFiles(
        tree.path(), "pkg.zip", {{"package/plugins/a.dll", "alpha"}, {"package/plugins/sub/b.dll", "beta!"}});
    content = fileText(zip);
    source.Add({.Repository = "quill/mod", .Tag = "v1", .Name = "pkg.zip", .ReleaseID = 11, .AssetID = 22,
                .Content = content});

    auth.Plan.Grant.Context.ModGeneration = st::Dec(0);
    fixture.doc.Command.Generation = st::Dec(0);
    fixture.doc.Command.InstanceRevision = st::Dec(4);
    fixture.doc.Budget.InstalledBytes = st::Dec(1 << 20);
    fixture.doc.Budget.BackupBytes = st::Dec(1 << 20);
    fixture.doc.Budget.RequiredFreeBytes = st::Dec(4 << 20);
    fixture.doc.Files->back().Mapping.text = kFamily;
    fixture.doc.Solver.After->back().ContentSHA256 = dm::Digest(test::ReleaseSource::Digest(content));
    fixture.payload().RequiredFamilies = {"DIRECTORY_PACKAGE_V1"};
    fixture.payload().ExpectedGeneration = 0;
    fixture.req.Principal.AccountID = auth.Scope.AccountID;
    fixture.req.ProtocolMinor = 32;
    fixture.req.Features.Management = true;
    fixture.req.Features.Families = {"DIRECTORY_PACKAGE_V1"};
    SignPlan(fixture, auth);
    access.grant = mm::ports::AccessGrant{auth.Plan.Grant.Context, auth.Plan.Grant.AuthorizationRevision};
    wireSigned(access, locker, storage, verifier, st::kPlanNow);

    auto validated = mm::integration::Validate("integration", td::DirectoryIntegration());
    ASSERT_TRUE(validated) << validated.error().Message();
    document = *validated;
    runtime.OpenStage = [this](const Context&, const dm::ID&) { return fs::Dir::Open((tree.path() / "stage").string()); };
    exec.Prepare = [this](const Context& ctx, const commit::Preparation& work, commit::Batch& batch) {
      return runtime.prepareFamilies(ctx, document, {}, work, batch, {},
                                     [this](const Context& c, const mm::planner::PlanPackage& p) { return fetch(c, p); });
    };
  }

  // The release route's download, its grant given directly.
  Result<acquiredArtifact> fetch(const Context& ctx, const mm::planner::PlanPackage& package) {
    ++fetches;
    mm::providers::Scope scope = mm::providers::testing::TestScope();
    scope.Source = {dm::ID(mm::planner::testing::kSourceID), st::Dec(3)};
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
    auto http = QB_TRY(mm::providers::HTTP::New(
        {.Network = mm::providers::testing::LoopbackNetwork(source.Hosts()), .RootCAs = ca.cert_pem()},
        {.Scope = scope, .Hosts = {test::kReleaseWebHost, test::kReleaseStorageHost}}));
    mm::download::Endpoint endpoint{
        .Download = {.Package = package.Identity, .Identity = request.Identity,
                     .URL = std::string("https://") + test::kReleaseWebHost + "/quill/mod/releases/download/v1/pkg.zip",
                     .Workshop = std::nullopt, .ExpiresAt = SystemClockInstance().Now() + 1h},
        .HTTP = http};
    auto downloader = QB_TRY(mm::download::Downloader::New(
        {.Root = (tree.path() / "cache").string(),
         .AvailableBytes = [](const Context&) -> Result<std::uint64_t> { return 1ull << 40; },
         .Authorize = [endpoint](const Context&, const mm::download::Request&) -> Result<mm::download::Grant> {
           return mm::download::Grant{.Endpoints = {endpoint}};
         }}));
    auto artifact = QB_TRY(downloader->Fetch(ctx, request, nullptr));
    downloaders.push_back(std::move(downloader));
    acquiredArtifact out;
    out.Input = {mm::executor::archive::FormatZip, artifact.get(), artifact->Size(), {}};
    out.Artifact = std::move(artifact);
    return out;
  }

  std::map<std::string, std::string> install() { return treeDigest(tree.path() / "install"); }

  ::qb::test::TempDir tree;
  ::qb::test::TestCA ca;
  ::qb::test::ReleaseSource source{ca};
  std::string content;
  PlanFixture fixture;
  mm::signing::PlanAuthorization auth = st::authorization();
  fakeAccess access;
  rigLocker locker{*this, auth.Scope.InstanceID};
  rigStorage storage{*this};
  mm::signing::Verifier verifier = mm::signing::NewVerifier(
      st::TrustFor(st::Key(), st::At("2026-01-01T00:00:00Z"), st::At("2027-01-01T00:00:00Z"), 1, 4),
      [] { return st::kPlanNow; });
  mm::integration::Document document;
  ReleaseRuntime runtime;
  std::vector<std::unique_ptr<mm::download::Downloader>> downloaders;
  int fetches = 0;
};

TEST_F(ReleaseCommit, FetchesTheReleaseArtifactStagesItsFamilyAndCommits) {
  auto [receipt, err] = exec.Apply(Background(), fixture.req);
  ASSERT_TRUE(receipt) << err.Message();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(receipt->Body.Event.Status.State, "SUCCEEDED");
  EXPECT_EQ(install(), (std::map<std::string, std::string>{{"mods/pkg-1/a.dll", sha("alpha")},
                                                           {"mods/pkg-1/sub/b.dll", sha("beta!")}}));
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(source.ArtifactRequests(), 1u);
  EXPECT_TRUE(stdfs::is_empty(tree.path() / "stage"));
}

TEST_F(ReleaseCommit, ATamperedArtifactIsRefusedBeforeAnyByteReachesTheInstall) {
  put("keep/user.txt", "the user's own file");
  const auto before = install();
  source.SetArtifactMode(test::ArtifactMode::kTampered);
  auto [receipt, err] = exec.Apply(Background(), fixture.req);
  EXPECT_TRUE(dm::HasCode(err, dm::CodeFileConflict)) << err.Message();
  if (receipt) EXPECT_NE(receipt->Body.Event.Status.State, "SUCCEEDED");
  EXPECT_EQ(install(), before);
  // The downloader kept nothing of it either.
  for (const auto& e : stdfs::directory_iterator(tree.path() / "cache")) {
    EXPECT_EQ(e.path().filename(), "owner.lock");
  }
}

}  // namespace
}  // namespace qb::gamehost::modexecution
