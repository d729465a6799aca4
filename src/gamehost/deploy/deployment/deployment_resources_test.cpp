#include "gamehost/deploy/deployment/deployment_resources.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/crypto/sha256.h"
#include "base/dialer/dialer.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "support/link_race.h"
#include "gamehost/adapter/manifest_test_util.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/deploy/deployment/http_provider.h"
#include "gamehost/adapter/distribution/refresh_client.h"
#include "gamehost/deploy/deployment/results.h"
#include "gamehost/deploy/download/resources.h"
#include "gamehost/adapter/adapter_fixture_test_util.h"
#include "gamehost/deploy/deployment/deployment_acquisition.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "support/https_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace qb::gamehost::deployment {
namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;

// The signed fixture adapter (its creation profile estimates 100 MiB of
// saves), a release budget and an instance policy with a pending commitment.
class DeploymentResourcesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = &test::SharedCliEd25519Key();
    json::Value body = adapter::testutil::Parse(adapter::testutil::kManifestBody);
    json::Value declarations = json::Value::ArrayOf();
    declarations.Push(adapter::testutil::SignedDeclaration("player-count", "PLAYER_COUNT", 5, "ACTIVE", *key_));
    adapter::testutil::Set(body, "capability_declarations", std::move(declarations));
    signed_ = new adapter::testutil::SignedManifest(adapter::testutil::Sign(std::move(body), *key_));
  }
  static void TearDownTestSuite() {
    delete signed_;
  }
  void SetUp() override {
    auto loaded = adapters_.Load(signed_->payload, *key_,
                                 {"CONFIG_RENDER_V1", "DISTRIBUTION_V2", "HEALTH_QUERY_V1", "PROCESS_V2"});
    ASSERT_TRUE(loaded) << loaded.error().Message();
    loaded_.emplace(std::move(*loaded));
    release_.SizeBudget = {.InstalledBytes = 4 * static_cast<std::int64_t>(kGiB),
                           .RuntimeCopyBytes = 1 * static_cast<std::int64_t>(kGiB),
                           .TemporaryPeakBytes = 2 * static_cast<std::int64_t>(kGiB)};
    release_.RuntimePackages = {{.PackageID = std::string(64, 'a'), .Version = "1", .SizeBytes = 100}};
    desired_.ResourcePolicy = {.PolicyRevision = 1, .MemoryLimitBytes = kGiB, .CPUWeight = 50,
                               .DiskReservePercent = 5, .EstimateRevision = 1,
                               .PendingDiskCommitmentBytes = 7 * kGiB};
    paths_ = {dir_.File("i"), dir_.File("i/install"), dir_.File("i/config"), dir_.File("i/save"),
              dir_.File("i/log"), dir_.File("i/tmp")};
  }
  DeploymentResourceInputs inputs() {
    return {.Release = &release_, .Adapter = &*loaded_, .Desired = &desired_, .Paths = paths_};
  }

  static inline const test::CliEd25519Key* key_ = nullptr;
  static inline adapter::testutil::SignedManifest* signed_ = nullptr;
  adapter::testutil::FixtureAdapterLoader adapters_;
  std::optional<adapter::Loaded> loaded_;
  distribution::GameReleaseV1 release_;
  DesiredInstance desired_;
  test::TempDir dir_;
  runtime::InstancePaths paths_;
};

TEST_F(DeploymentResourcesTest, ReleasePolicyCountsTheBudgetAndTheBootstrapSubstitution) {
  auto policy = releaseResourcePolicy(inputs());
  ASSERT_TRUE(policy) << policy.error().Message();
  EXPECT_EQ(policy->InstallEstimateBytes, 5 * kGiB);
  EXPECT_EQ(policy->TemporaryBytes, 2 * kGiB);
  EXPECT_EQ(policy->SaveBytes, 104857600u);
  EXPECT_FALSE(policy->PayloadStaged);
  EXPECT_EQ(policy->PendingDiskCommitmentBytes, 7 * kGiB);

  distribution::SteamBootstrapBindingV1 binding{.OriginalPackageID = std::string(64, 'a')};
  distribution::ToolPackageV1 tool{.PackageID = std::string(64, 'b'), .SizeBytes = 1000};
  DeploymentResourceInputs bound = inputs();
  bound.Bootstrap = &binding;
  bound.BootstrapTool = &tool;
  EXPECT_EQ(releaseResourcePolicy(bound)->TemporaryBytes, 2 * kGiB + 1000 + 536870912);

  // Negative and overflowing signed sizes are refused, never wrapped.
  for (std::int64_t bad : {std::int64_t{-1}, INT64_MAX}) {
    release_.SizeBudget.RuntimeCopyBytes = bad;
    auto refused = releaseResourcePolicy(inputs());
    ASSERT_FALSE(refused);
    const auto* failure = As<runtime::Failure>(refused.error());
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->Code, "RESOURCE_EXHAUSTED");
  }
}

TEST_F(DeploymentResourcesTest, AdmissionMeasuresTheVolumeAgainEveryTime) {
  int measured = 0;
  std::uint64_t free_bytes = 900 * kGiB;
  CapacityMeter meter = [&](const Context&, const runtime::InstancePaths&) -> Result<runtime::CapacityMeasurement> {
    ++measured;
    return runtime::CapacityMeasurement{64 * kGiB, 1000 * kGiB, free_bytes, true};
  };
  EXPECT_FALSE(admitDiskBeforeAcquire(Background(), inputs(), meter));
  free_bytes = 1 * kGiB;
  Error refused = admitDiskBeforeAcquire(Background(), inputs(), meter);
  ASSERT_TRUE(refused);
  EXPECT_EQ(As<runtime::Failure>(refused)->Code, "RESOURCE_EXHAUSTED");
  EXPECT_EQ(measured, 2);

  // Nothing pending: admitted without a measurement.
  desired_.ResourcePolicy.PendingDiskCommitmentBytes = 0;
  EXPECT_FALSE(admitDiskBeforeAcquire(Background(), inputs(), meter));
  EXPECT_EQ(measured, 2);

  desired_.ResourcePolicy.PendingDiskCommitmentBytes = kGiB;
  Error unmeasured = admitDiskBeforeAcquire(Background(), inputs(), {});
  EXPECT_EQ(As<runtime::Failure>(unmeasured)->Code, "DISK_MEASUREMENT_UNAVAILABLE");
  CapacityMeter partial = [](const Context&, const runtime::InstancePaths&) -> Result<runtime::CapacityMeasurement> {
    return runtime::CapacityMeasurement{64 * kGiB, 1000 * kGiB, 900 * kGiB, false};
  };
  EXPECT_EQ(As<runtime::Failure>(admitDiskBeforeAcquire(Background(), inputs(), partial))->Code,
            "DISK_MEASUREMENT_UNAVAILABLE");
}

// The tools manager as the acquisition sees it: records what it was asked.
class RecordingTools final : public deployment::DeploymentTools {
 public:
  Error PreparePackage(const Context&, const distribution::ToolPackageV1& p) override {
    prepared.push_back(p.PackageID);
    return {};
  }
  Error CopyJavaRuntime(const Context&, const distribution::ToolPackageV1& p, const fs::Dir& to) override {
    copied.emplace_back(p.PackageID, to.name());
    // Written through the handle given, as the tools manager copies.
    return to.WriteFile(fs::RelPath::MustParse("release"), p.PackageID);
  }
  std::vector<std::string> prepared;
  std::vector<std::pair<std::string, std::string>> copied;
};

// An HTTP release of one file served on loopback, acquired into the plan's
// staging directory.
class DeploymentAcquisitionTest : public DeploymentResourcesTest {
 protected:
  void SetUp() override {
    DeploymentResourcesTest::SetUp();
    server_ = std::make_unique<test::HttpsServer>(ca_.IssueServer());
    server_->Handle("/files/server.jar", [](const test::HttpRequest& req, test::HttpResponse& res) {
      res = test::RangeResponse(req, "jar-bytes");
    });
    policy_.ProviderConfig.Provider = "OFFICIAL_HTTP";
    policy_.ProviderConfig.MetadataSourceAllowlist = std::vector<std::string>{server_->URL("/meta/")};
    policy_.ProviderConfig.ArtifactSourceAllowlist = std::vector<std::string>{server_->URL("/files/")};
    policy_.CompatibilityPolicy.MaxFileCount = 10;
    release_.ReleaseID = "0190f5a2-4c1d-7b3e-8a9f-000000000005";
    release_.ProviderPayload.PayloadType = "OFFICIAL_HTTP_ARTIFACTS";
    release_.ProviderPayload.Artifacts = std::vector<distribution::HTTPArtifact>{
        {.ArtifactID = "server_jar", .URL = server_->URL("/files/server.jar"), .Filename = "server.jar",
         .Format = "FILE", .SizeBytes = 9, .SHA256 = encoding::HexEncode(crypto::Sha256Sum("jar-bytes")),
         .InstallTarget = "game"}};
    release_.RuntimePackages = {{.PackageID = std::string(64, 'j')}, {.PackageID = std::string(64, 'k')}};
    packages_[std::string(64, 'j')] = {.PackageID = std::string(64, 'j'), .Tool = "TEMURIN_JDK"};
    packages_[std::string(64, 'k')] = {.PackageID = std::string(64, 'k'), .Tool = "TEMURIN_JDK"};
    plan_.Resources = inputs();
    plan_.Policy = &policy_;
    plan_.StagingDir = paths_.Temporary + "/game-deploy/" + release_.ReleaseID;
    plan_.RequiredEntrypoints = {"game/server.jar"};
    record_ = deployment::GameDeploymentRecord{.OperationID = "0190f5a2-4c1d-7b3e-8a9f-000000000002",
                                               .InstanceID = "inst-1", .ReleaseID = release_.ReleaseID};
  }

  DeploymentAcquisitionParts parts() {
    DeploymentAcquisitionParts p;
    p.Providers.HTTP = deployment::HTTPProviderFactory(
        {.RootCAPEM = ca_.cert_pem(),
         .Dialer = std::make_shared<dialer::PinnedDialer>(
             dialer::PinnedDialerOptions{.lookup = {}, .admit_loopback_for_tests = true}),
         .Resources = &resources_,
         .Clock = &SystemClockInstance()});
    p.Tools = &tools_;
    p.Clock = &SystemClockInstance();
    p.StorageRoot = [this](const Context&, std::string_view) { return fs::Dir::Open(dir_.path().string()); };
    p.ResolveToolPackage = [this](const Context&, std::string_view id) -> Result<distribution::ToolPackageV1> {
      auto it = packages_.find(std::string(id));
      if (it == packages_.end()) return Fail(distribution::ErrObjectNotFound);
      return it->second;
    };
    p.Measure = [](const Context&, const runtime::InstancePaths&) -> Result<runtime::CapacityMeasurement> {
      return runtime::CapacityMeasurement{64 * kGiB, 1000 * kGiB, 900 * kGiB, true};
    };
    // A monitor without a journal moves no checkpoint; one that lists
    // another artifact refuses every report of the download.
    p.StartHTTPProgress = [this](const Context& ctx, const deployment::GameDeploymentRecord& r,
                                 const distribution::GameReleaseV1& release) {
      std::vector<download::HTTPArtifactSize> sizes;
      for (const auto& a : *release.ProviderPayload.Artifacts) {
        sizes.push_back({.artifact_id = refuseProgress_ ? "other" : a.ArtifactID, .size_bytes = a.SizeBytes});
      }
      return download::HTTPDeploymentProgress::Start(ctx, {.clock = &SystemClockInstance()}, {.operation_id = r.OperationID},
                                                     release.ProviderPayload.PayloadType, sizes);
    };
    return p;
  }

  test::TestCA ca_;
  std::unique_ptr<test::HttpsServer> server_;
  download::HTTPDownloadResources resources_{SystemClockInstance()};
  distribution::SourcePolicyV2 policy_;
  std::map<std::string, distribution::ToolPackageV1> packages_;
  RecordingTools tools_;
  DeploymentAcquisitionPlan plan_;
  deployment::GameDeploymentRecord record_;
  bool refuseProgress_ = false;
};

TEST_F(DeploymentAcquisitionTest, HTTPReleaseIsStagedVerifiedAndCompletedWithOnlyTheFirstJavaRuntime) {
  // Leftovers of an earlier attempt never survive into the new staging.
  std::filesystem::create_directories(plan_.StagingDir + "/stale");
  DeploymentAcquisition acq(parts());
  ASSERT_FALSE(acq.prepareDeploymentRuntime(Background(), plan_));
  EXPECT_EQ(tools_.prepared, (std::vector<std::string>{std::string(64, 'j'), std::string(64, 'k')}));
  auto staged = acq.acquireDeploymentPayload(Background(), plan_, record_);
  ASSERT_TRUE(staged) << staged.error().Message();
  EXPECT_EQ(*staged, plan_.StagingDir);
  EXPECT_TRUE(std::filesystem::exists(*staged + "/game/server.jar"));
  EXPECT_FALSE(std::filesystem::exists(*staged + "/stale"));
  ASSERT_EQ(tools_.copied.size(), 1u);
  EXPECT_EQ(tools_.copied[0], std::pair(std::string(64, 'j'), *staged + "/runtime/java"));
}

TEST_F(DeploymentAcquisitionTest, RefusalsNameTheirStepOrChannel) {
  // A report the progress monitor refuses stops the download under its step.
  refuseProgress_ = true;
  Error saved = basedetail::errorOf(DeploymentAcquisition(parts()).acquireDeploymentPayload(Background(), plan_, record_));
  const auto* step = As<deployment::deploymentStepError>(saved);
  ASSERT_NE(step, nullptr) << saved.Message();
  EXPECT_EQ(step->step, "save_http_download_checkpoint");
  EXPECT_TRUE(Is(saved, download::ErrHTTPPayloadInvalid)) << saved.Message();
  refuseProgress_ = false;
  // Without a monitor the HTTP channel refuses to download at all.
  DeploymentAcquisitionParts unmonitored = parts();
  unmonitored.StartHTTPProgress = nullptr;
  EXPECT_TRUE(basedetail::errorOf(DeploymentAcquisition(unmonitored).acquireDeploymentPayload(Background(), plan_, record_)));

  // A SteamCMD release on a node given no SteamCMD provider: after the
  // staging was prepared and the disk admitted.
  policy_.ProviderConfig.Provider = "STEAMCMD";
  policy_.ProviderConfig.ToolPackageID = std::string(64, 'j');
  std::filesystem::remove_all(plan_.StagingDir);
  Error steam = basedetail::errorOf(DeploymentAcquisition(parts()).acquireDeploymentPayload(Background(), plan_, record_));
  EXPECT_EQ(deployment::deploymentErrorCode(steam), "DEPLOYMENT_PROVIDER_UNAVAILABLE") << steam.Message();
  EXPECT_TRUE(std::filesystem::is_directory(plan_.StagingDir));

  // A runtime package the catalog cannot resolve fails the Java copy before
  // any Java package is reached.
  policy_.ProviderConfig.Provider = "OFFICIAL_HTTP";
  release_.RuntimePackages.insert(release_.RuntimePackages.begin(), {.PackageID = std::string(64, 'x')});
  Error java = basedetail::errorOf(DeploymentAcquisition(parts()).acquireDeploymentPayload(Background(), plan_, record_));
  ASSERT_NE(As<deployment::deploymentStepError>(java), nullptr) << java.Message();
  EXPECT_EQ(As<deployment::deploymentStepError>(java)->step, "copy_java_runtime");
}

TEST_F(DeploymentAcquisitionTest, LimitsAndEffectiveRuntimePackages) {
  policy_.CompatibilityPolicy.MaxFileCount = 250000;
  release_.SizeBudget.DownloadBytes = 0;
  auto limits = deploymentHTTPAcquireLimits(release_, policy_);
  EXPECT_EQ(limits.MaxFileCount, 100000);
  EXPECT_EQ(limits.MaxDownloadBytes, release_.SizeBudget.InstalledBytes);
  policy_.CompatibilityPolicy.MaxFileCount = -5;
  release_.SizeBudget.DownloadBytes = 12;
  limits = deploymentHTTPAcquireLimits(release_, policy_);
  EXPECT_EQ(limits.MaxFileCount, 0);
  EXPECT_EQ(limits.MaxDownloadBytes, 12);

  distribution::SteamBootstrapBindingV1 binding{.OriginalPackageID = std::string(64, 'k')};
  distribution::ToolPackageV1 tool{.PackageID = std::string(64, 'b'), .Version = "2", .SizeBytes = 77};
  plan_.Resources.Bootstrap = &binding;
  plan_.Resources.BootstrapTool = &tool;
  auto effective = effectiveRuntimePackages(plan_);
  ASSERT_EQ(effective.size(), 2u);
  EXPECT_EQ(effective[1].PackageID, std::string(64, 'b'));
  EXPECT_EQ(effective[1].SizeBytes, 77);
  EXPECT_EQ(effective[1].ExpandedSizeBytes, 0);
}

// The game's account owns its temporary folder; the staging below it is the
// service's. A folder of root's beside the instance must never be cleared,
// made into or have its mode changed through a link the account puts there.
class DeploymentStagingLinkTest : public DeploymentAcquisitionTest {
 protected:
  static constexpr uid_t kGame = 60001;
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the game's account";
    DeploymentAcquisitionTest::SetUp();
    // Stops right after the staging is made and the disk admitted: no
    // SteamCMD provider on this node.
    policy_.ProviderConfig.Provider = "STEAMCMD";
    policy_.ProviderConfig.ToolPackageID = std::string(64, 'j');
    std::filesystem::create_directories(paths_.Temporary);
    for (const std::string& p : {dir_.path().string(), paths_.Root}) ::chmod(p.c_str(), 0755);
    ASSERT_EQ(::chown(paths_.Temporary.c_str(), kGame, kGame), 0);
    victim_ = dir_.File("root-owned");
    std::filesystem::create_directories(victim_ + "/" + release_.ReleaseID);
    std::ofstream(victim_ + "/" + release_.ReleaseID + "/keep.txt") << "root's own";
    ::chmod((victim_ + "/" + release_.ReleaseID).c_str(), 0755);
  }
  std::string victim_;
};

TEST_F(DeploymentStagingLinkTest, LinkedDeployFolderIsNeitherClearedNorMadeInto) {
  const std::string deploy = paths_.Temporary + "/game-deploy";
  const std::string line = "setpriv --reuid=60001 --regid=60001 --clear-groups ln -s " + victim_ + " " + deploy;
  ASSERT_EQ(std::system(line.c_str()), 0);
  const test::TreeState before = test::SnapshotTree(victim_);
  Error err = basedetail::errorOf(DeploymentAcquisition(parts()).acquireDeploymentPayload(Background(), plan_, record_));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("clear_payload_staging"), std::string::npos) << err.Message();
  EXPECT_TRUE(Is(err, fs::ErrIsLink)) << err.Message();
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim_)), "");
}

// The game's account exchanges its deploy folder and a link to root's folder
// in a loop while the staging is cleared, made and protected, round after
// round. Each round either refuses or makes the staging inside the
// instance's own tree; root's folder never changes.
TEST_F(DeploymentStagingLinkTest, RacedDeployFolderOnlyEverHoldsTheStaging) {
  const std::string deploy = paths_.Temporary + "/game-deploy";
  std::filesystem::create_directories(deploy);
  ASSERT_EQ(::chown(deploy.c_str(), kGame, kGame), 0);
  const test::TreeState before = test::SnapshotTree(victim_);
  std::size_t swaps = 0;
  int made = 0;
  // Repeated while the racer has not exchanged yet: under load a round can
  // end before its turn.
  for (test::RaceRounds raced(24); raced.More(swaps > 0);) {
    const int round = raced.Attempt();
    SCOPED_TRACE("round " + std::to_string(round));
    // A blind loop, and exchanges timed by the service's first and second
    // open of the folder.
    auto racer = test::LinkRacer::Start({.uid = kGame,
                                         .gid = kGame,
                                         .folder = deploy,
                                         .decoy = victim_,
                                         .max_swaps = 120,
                                         .after_opens = round % 3,
                                         .pause_us = 1});
    ASSERT_TRUE(racer) << racer.error().Message();
    Error err =
        basedetail::errorOf(DeploymentAcquisition(parts()).acquireDeploymentPayload(Background(), plan_, record_));
    swaps += racer->Stop();
    ASSERT_TRUE(err);
    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim_)), "");
    if (deployment::deploymentErrorCode(err) == "DEPLOYMENT_PROVIDER_UNAVAILABLE") {
      // The staging was made, and where it belongs: the service's own,
      // owner-only, in the instance's deploy folder.
      ++made;
      struct stat st {};
      ASSERT_EQ(::lstat(plan_.StagingDir.c_str(), &st), 0) << err.Message();
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, 0u);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
    }
  }
  EXPECT_GT(swaps, 0u);
  RecordProperty("made", made);
  RecordProperty("swaps", static_cast<int>(swaps));
}

// The game's account renames its deploy folder away and puts a link to
// root's folder in its place while the artifact downloads. The staging made
// is held from then on: the artifact, the Java runtime and the entrypoint
// check all stay in it, wherever it was moved, and root's folder is
// untouched.
TEST_F(DeploymentStagingLinkTest, DeployFolderSwappedDuringTheDownloadKeepsEverythingInTheHeldStaging) {
  policy_.ProviderConfig.Provider = "OFFICIAL_HTTP";
  const std::string deploy = paths_.Temporary + "/game-deploy";
  const std::string away = paths_.Temporary + "/away";
  const test::TreeState before = test::SnapshotTree(victim_);
  bool swapped = false;
  server_->Handle("/files/server.jar", [&](const test::HttpRequest& req, test::HttpResponse& res) {
    if (!swapped) {
      swapped = true;
      const std::string line = "setpriv --reuid=60001 --regid=60001 --clear-groups sh -c \"mv '" + deploy + "' '" +
                               away + "' && ln -s '" + victim_ + "' '" + deploy + "'\"";
      EXPECT_EQ(std::system(line.c_str()), 0);
    }
    res = test::RangeResponse(req, "jar-bytes");
  });
  auto staged = DeploymentAcquisition(parts()).acquireDeploymentPayload(Background(), plan_, record_);
  EXPECT_TRUE(swapped);
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim_)), "");
  ASSERT_TRUE(staged) << staged.error().Message();
  const std::string held = away + "/" + release_.ReleaseID;
  std::ifstream jar(held + "/game/server.jar");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(jar), {}), "jar-bytes");
  std::ifstream java(held + "/runtime/java/release");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(java), {}), std::string(64, 'j'));
}

}  // namespace
}  // namespace qb::gamehost::deployment
