/*
 * Checks how a release's size budget and an instance's disk commitment become a resource policy,
 * and how disk admission is decided from the same inputs. One signed manifest serves the whole
 * suite, and each test loads it afresh into an adapter against fake keys and evidence. Tests then
 * alter the release or the desired instance and call inputs() again to see the effect. Capacity
 * readings come from lambdas, so results don't depend on the real disk.
 */
#include "gamehost/execution/deployment_resources.h"

#include <gtest/gtest.h>

#include "gamehost/adapter/manifest_test_util.h"
#include "gamehost/runtime/failure.h"
#include "support/temp_dir.h"

namespace qb::gamehost::execution {
namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;

// The signed fixture adapter (its creation profile estimates 100 MiB of
// saves), a release budget and an instance policy with a pending commitment.
class DeploymentResourcesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    key_ = new test::CliEd25519Key();
    json::Value body = adapter::testutil::Parse(adapter::testutil::kManifestBody);
    json::Value declarations = json::Value::ArrayOf();
    // The declaration goes into the body before Sign runs, so the signed payload contains it.
    declarations.Push(adapter::testutil::SignedDeclaration("player-count", "PLAYER_COUNT", 5, "ACTIVE", *key_));
    adapter::testutil::Set(body, "capability_declarations", std::move(declarations));
    signed_ = new adapter::testutil::SignedManifest(adapter::testutil::Sign(std::move(body), *key_));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete signed_;
  }
  void SetUp() override {
    // The lookup tables are filled for each test, under the IDs the manifest helpers use, since
    // gtest builds a new fixture object every time.
    keyring_.keys[std::string(adapter::testutil::kSigningKeyID)] = {key_->PublicKey().begin(), key_->PublicKey().end()};
    evidence_.entries[std::string(adapter::testutil::kEvidenceID)] = {"valheim", {"windows-amd64", "ubuntu-amd64"}};
    capabilities_.entries[std::string(adapter::testutil::kCapabilityEvidenceID)] = {
        "valheim", "PLAYER_COUNT", "valve_a2s", std::string(adapter::testutil::kCapabilityContentSHA256),
        "2026-11-02T08:00:00Z"};
    adapter::LoadOptions o;
    o.Purpose = adapter::PurposeCreate;
    o.Node.NodeVersion = "0.2.0";
    o.Node.OSFamily = "UBUNTU";
    o.Node.OSRelease = "24.04";
    o.Node.Architecture = "AMD64";
    o.Node.PrimitiveCapabilities = {"CONFIG_RENDER_V1", "DISTRIBUTION_V2", "HEALTH_QUERY_V1", "PROCESS_V2"};
    o.Keyring = &keyring_;
    o.Evidence = &evidence_;
    o.CapabilityEvidence = &capabilities_;
    auto loaded = adapter::Load(signed_->payload, o);
    // A fatal failure here keeps gtest from running the test body, so inputs() can dereference
    // loaded_ without a check.
    ASSERT_TRUE(loaded) << loaded.error().Message();
    loaded_.emplace(std::move(*loaded));
    // The budget fields are signed, hence the casts from the unsigned kGiB.
    release_.SizeBudget = {.InstalledBytes = 4 * static_cast<std::int64_t>(kGiB),
                           .RuntimeCopyBytes = 1 * static_cast<std::int64_t>(kGiB),
                           .TemporaryPeakBytes = 2 * static_cast<std::int64_t>(kGiB)};
    release_.RuntimePackages = {{.PackageID = std::string(64, 'a'), .Version = "1", .SizeBytes = 100}};
    // The 7 GiB commitment equals the budget's 4 + 1 + 2. Being non-zero, it also makes admission
    // take a measurement.
    desired_.ResourcePolicy = {.PolicyRevision = 1, .MemoryLimitBytes = kGiB, .CPUWeight = 50,
                               .DiskReservePercent = 5, .EstimateRevision = 1,
                               .PendingDiskCommitmentBytes = 7 * kGiB};
    paths_ = {dir_.File("i"), dir_.File("i/install"), dir_.File("i/config"), dir_.File("i/save"),
              dir_.File("i/log"), dir_.File("i/tmp")};
  }
  // Release, adapter and desired state are passed as pointers to fixture members, so the result
  // must not outlive the fixture.
  DeploymentResourceInputs inputs() {
    return {.Release = &release_, .Adapter = &*loaded_, .Desired = &desired_, .Paths = paths_};
  }

  static inline test::CliEd25519Key* key_ = nullptr;
  static inline adapter::testutil::SignedManifest* signed_ = nullptr;
  adapter::testutil::FakeKeyring keyring_;
  adapter::testutil::FakeEvidence evidence_;
  adapter::testutil::FakeCapabilityEvidence capabilities_;
  std::optional<adapter::Loaded> loaded_;
  distribution::GameReleaseV1 release_;
  DesiredInstance desired_;
  test::TempDir dir_;
  runtime::InstancePaths paths_;
};

TEST_F(DeploymentResourcesTest, ReleasePolicyCountsTheBudgetAndTheBootstrapSubstitution) {
  // Installed 4 GiB plus runtime copy 1 GiB gives the 5 GiB install estimate. The temporary peak
  // stays separate at 2 GiB, and the saves are 100 * 1024 * 1024 = 104857600 bytes.
  auto policy = releaseResourcePolicy(inputs());
  ASSERT_TRUE(policy) << policy.error().Message();
  EXPECT_EQ(policy->InstallEstimateBytes, 5 * kGiB);
  EXPECT_EQ(policy->TemporaryBytes, 2 * kGiB);
  EXPECT_EQ(policy->SaveBytes, 104857600u);
  EXPECT_FALSE(policy->PayloadStaged);
  EXPECT_EQ(policy->PendingDiskCommitmentBytes, 7 * kGiB);

  // The binding names the release's only runtime package, whose ID is 64 times 'a', as the one
  // replaced.
  distribution::SteamBootstrapBindingV1 binding{.OriginalPackageID = std::string(64, 'a')};
  distribution::ToolPackageV1 tool{.PackageID = std::string(64, 'b'), .SizeBytes = 1000};
  DeploymentResourceInputs bound = inputs();
  bound.Bootstrap = &binding;
  bound.BootstrapTool = &tool;
  // 2147483648 + 1000 + 536870912 = 2684355560: the tool's size and a fixed 512 MiB are added to
  // the temporary peak.
  EXPECT_EQ(releaseResourcePolicy(bound)->TemporaryBytes, 2 * kGiB + 1000 + 536870912);

  // Negative and overflowing signed sizes are refused, never wrapped.
  for (std::int64_t bad : {std::int64_t{-1}, INT64_MAX}) {
    // INT64_MAX plus the 4 GiB already installed no longer fits a signed 64-bit sum.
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
  // Captures by reference, so changing free_bytes later changes the next reading, and measured
  // counts the calls.
  CapacityMeter meter = [&](const Context&, const runtime::InstancePaths&) -> Result<runtime::CapacityMeasurement> {
    ++measured;
    return runtime::CapacityMeasurement{64 * kGiB, 1000 * kGiB, free_bytes, true};
  };
  EXPECT_FALSE(admitDiskBeforeAcquire(Background(), inputs(), meter));
  // 1 GiB free cannot hold the 7 GiB commitment, whatever the reserve.
  free_bytes = 1 * kGiB;
  Error refused = admitDiskBeforeAcquire(Background(), inputs(), meter);
  ASSERT_TRUE(refused);
  EXPECT_EQ(As<runtime::Failure>(refused)->Code, "RESOURCE_EXHAUSTED");
  // A count of 2 shows that the second admission did not reuse the first reading.
  EXPECT_EQ(measured, 2);

  // Nothing pending: admitted without a measurement.
  desired_.ResourcePolicy.PendingDiskCommitmentBytes = 0;
  // free_bytes is still 1 GiB, so this passes because nothing is pending and not because there is
  // room.
  EXPECT_FALSE(admitDiskBeforeAcquire(Background(), inputs(), meter));
  EXPECT_EQ(measured, 2);

  // A commitment is needed again, or the missing meter would go unnoticed.
  desired_.ResourcePolicy.PendingDiskCommitmentBytes = kGiB;
  Error unmeasured = admitDiskBeforeAcquire(Background(), inputs(), {});
  EXPECT_EQ(As<runtime::Failure>(unmeasured)->Code, "DISK_MEASUREMENT_UNAVAILABLE");
  // Differs from the first, admitted reading only in the final false, so 900 GiB free does not
  // help when that flag is unset.
  CapacityMeter partial = [](const Context&, const runtime::InstancePaths&) -> Result<runtime::CapacityMeasurement> {
    return runtime::CapacityMeasurement{64 * kGiB, 1000 * kGiB, 900 * kGiB, false};
  };
  EXPECT_EQ(As<runtime::Failure>(admitDiskBeforeAcquire(Background(), inputs(), partial))->Code,
            "DISK_MEASUREMENT_UNAVAILABLE");
}

}  // namespace
}  // namespace qb::gamehost::execution
