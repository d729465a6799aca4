/*
 * Drives the activation guards with the journal, layout and native adapter of the shared fixture;
 * only the distribution facts and the bootstrap bindings are faked. A guard is asked about state
 * that was written beforehand: desired state, deployment records or a registered budget. Several
 * tests then change that state and ask again, to show that an earlier pass does not carry over. An
 * empty Error is false, so EXPECT_FALSE means that the guard let the activation through, while
 * refusals are matched by message, failure code or error identity.
 */
#include "gamehost/execution/deploy/deployment_guards.h"

#include <gtest/gtest.h>

#include "gamehost/nodestate/command/errors.h"
#include "gamehost/deploy/deployment/deployment_journal.h"
#include "gamehost/deploy/deployment/errors.h"
#include "gamehost/execution/execution_test_util.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/runtime/failure.h"

namespace qb::gamehost::execution::deploy {
namespace {

using testutil::AssemblyFixture;
using gamehost::fixtures::MakeCommand;
using gamehost::fixtures::MakeDesired;

// Answers with whatever error the test last put into authorization; the default empty one allows
// the release.
class FakeFacts final : public GameDistributionFacts {
 public:
  Error ResolveAuthorization(const Context&, std::string_view) override { return authorization; }
  Result<std::pair<distribution::GameReleaseV1, distribution::SourcePolicyV2>> ResolveGameRelease(
      const Context&, std::string_view) override {
    distribution::SourcePolicyV2 policy;
    // The release authorization test depends on this provider, as it expects a bootstrap binding
    // to be fetched for the release.
    policy.ProviderConfig.Provider = "STEAMCMD";
    return std::make_pair(distribution::GameReleaseV1{}, policy);
  }
  Result<distribution::ToolPackageV1> ResolveToolPackage(const Context&, std::string_view) override {
    // An unexpected lookup shows up as an error instead of an empty package that might pass for a
    // real one.
    return Fail(Error::New("no tool package in this test"));
  }
  Error authorization;
};

// Counts the lookups, so a test can tell a binding that was never fetched from one that was
// fetched and judged.
class FakeBindings final : public SteamBootstrapBindings {
 public:
  Result<Binding> ResolveSteamBootstrapBinding(const Context&, std::string_view) override {
    ++resolved;
    return binding;
  }
  Error SaveSteamBootstrapBinding(const Context&, std::string_view) override { return {}; }
  Binding binding;
  int resolved = 0;
};

class DeploymentGuardsTest : public AssemblyFixture {
 protected:
  // Each call builds a separate guards object. Registered budgets live in that object, so a test
  // that registers one has to keep the pointer.
  std::unique_ptr<deploymentActivationGuards> guards(GameDistributionFacts* facts = nullptr,
                                                     SteamBootstrapBindings* bindings = nullptr) {
    DeploymentGuardParts parts;
    parts.Journal = journal_.get();
    parts.Layout = [this](const Context& ctx, std::string_view id) { return env_.layout->Instance(ctx, id); };
    parts.Native = env_.native.get();
    parts.Facts = facts;
    parts.Bindings = bindings;
    parts.HostID = [](const Context&) -> Result<std::string> { return std::string(kHost); };
    return std::move(*deploymentActivationGuards::New(std::move(parts)));
  }

  // Varies only the operation, epoch, release and platform; the record always belongs to inst-1. A
  // failed ASSERT leaves this helper, not the calling test, which carries on with the failure
  // recorded.
  void saveDeployment(std::string op, std::uint64_t epoch, std::string release = "rel-1",
                      std::string platform = "ubuntu-amd64") {
    deployment::GameDeploymentRecord r;
    r.OperationID = std::move(op);
    r.InstanceID = "inst-1";
    r.GameID = "palworld";
    r.ReleaseID = std::move(release);
    r.SourceID = "steam";
    r.SourceRevision = 4;
    r.PlatformID = std::move(platform);
    r.Phase = "VALIDATING";
    r.PermissionEpoch = epoch;
    r.CredentialEpoch = 1;
    ASSERT_FALSE(deployment::SaveGameDeployment(*journal_, Background(), r));
  }
};

TEST_F(DeploymentGuardsTest, DeletionFenceAndPermissionEpoch) {
  auto g = guards();
  saveState(2, DesiredRunning, 1);
  EXPECT_FALSE(g->VerifyDeletionFence(Background(), "inst-1"));
  EXPECT_EQ(g->VerifyDeletionFence(Background(), "inst-2").Message(),
            "instance is absent from the signed desired state");
  // Revision 3 keeps inst-1 listed, but as deleted and with a deletion fence, so this refusal
  // differs from that of the unlisted inst-2.
  auto deleted = MakeDesired(std::string(kHost), 3);
  deleted.Instances.push_back({.InstanceID = "inst-1", .Revision = 3, .State = DesiredDeleted});
  deleted.Fences.push_back(Fence{.Kind = FenceInstanceDeletion, .ResourceKind = "INSTANCE", .TargetID = "inst-1",
                                 .Revision = 3, .Disposition = "DESTROY"});
  ASSERT_FALSE(SaveDesired(*journal_, Background(), deleted));
  EXPECT_EQ(g->VerifyDeletionFence(Background(), "inst-1").Message(),
            "instance is deleted in the signed desired state");

  // Without a record there is no epoch to compare, and that must refuse rather than pass.
  EXPECT_EQ(g->VerifyPermissionEpoch(Background(), "op-missing", "inst-1").Message(),
            "deployment record op-missing is unreadable");
  saveDeployment("op-1", 1);
  EXPECT_FALSE(g->VerifyPermissionEpoch(Background(), "op-1", "inst-1"));
  // The current epoch is 1. The record of op-1 carries 1 and passed; this one carries 7 and must
  // not.
  saveDeployment("op-2", 7);
  EXPECT_EQ(g->VerifyPermissionEpoch(Background(), "op-2", "inst-1").Message(), "permission epoch moved from 7 to 1");
  // The creation command shares its ID with deployment op-1, which passed above. The revocation
  // row alone must now turn it into a refusal.
  Command creation = MakeCommand(CommandType::Install, std::string(kHost), 1, "op-1");
  creation.DesiredRevision = 3;
  ASSERT_TRUE(Accept(*journal_, Background(), creation));
  ASSERT_FALSE(journal_->With(Background(), [](RuntimeStatement& db) -> Error {
    return db.Exec("INSERT INTO instance_creation_revocations(command_id,tombstoned_at_unix_ms) VALUES('op-1',1)");
  }));
  EXPECT_TRUE(Is(g->VerifyPermissionEpoch(Background(), "op-1", "inst-1"), ErrPermissionEpoch));
}

TEST_F(DeploymentGuardsTest, SpaceBudgetIsTheLastRegistered) {
  auto g = guards();
  // A missing budget is a refusal, not an unlimited allowance.
  EXPECT_EQ(g->VerifySpaceBudget(Background(), "inst-1").Message(),
            "space budget was not registered for this deployment");
  // An absolute reserve of the 5 GiB minimum, so that the admission does not
  // hang on the size of the volume the test runs on (5 % of a small tmpfs is
  // below the minimum and would be refused).
  runtime::ResourcePolicy policy{.PolicyRevision = 1, .MemoryBytes = 64ull << 20, .CPUWeight = 10,
                                 .InstallEstimateBytes = 1 << 20, .DiskReserveBytes = 5ull << 30,
                                 .DiskReservePercent = 5, .EstimateRevision = 1};
  g->registerBudget("inst-1", policy);
  EXPECT_FALSE(g->VerifySpaceBudget(Background(), "inst-1"));
  // 2^60 bytes is 1 EiB, far beyond the test volume. The refusal shows that this policy replaced
  // the 1 MiB one that was admitted before.
  policy.InstallEstimateBytes = std::uint64_t{1} << 60;
  g->registerBudget("inst-1", policy);
  Error refused = g->VerifySpaceBudget(Background(), "inst-1");
  const auto* failure = As<runtime::Failure>(refused);
  ASSERT_NE(failure, nullptr) << refused.Message();
  EXPECT_EQ(failure->Code, "RESOURCE_EXHAUSTED");
}

TEST_F(DeploymentGuardsTest, ProcessStoppedWithoutRuntimeRow) {
  EXPECT_FALSE(guards()->VerifyProcessStopped(Background(), "inst-1"));
}

TEST_F(DeploymentGuardsTest, ReleaseAuthorization) {
  EXPECT_EQ(guards()->VerifyReleaseAuthorized(Background(), "inst-1", "rel-1").Message(),
            "distribution facts resolver is unavailable");
  FakeFacts facts;
  FakeBindings bindings;
  // The resolver's error must keep its identity on the way through the guard, hence Is and not a
  // message comparison.
  facts.authorization = deployment::ErrDeploymentAuthorizationRevoked;
  EXPECT_TRUE(Is(guards(&facts, &bindings)->VerifyReleaseAuthorized(Background(), "inst-1", "rel-1"),
                 deployment::ErrDeploymentAuthorizationRevoked));
  facts.authorization = {};
  // Bindings are an optional role, so without them the release passes on the authorization alone.
  EXPECT_FALSE(guards(&facts)->VerifyReleaseAuthorized(Background(), "inst-1", "rel-1"));

  saveDeployment("op-1", 1);
  // Another release than the open deployment's: no binding is fetched.
  EXPECT_FALSE(guards(&facts, &bindings)->VerifyReleaseAuthorized(Background(), "inst-1", "rel-2"));
  EXPECT_EQ(bindings.resolved, 0);
  // The instance matches and the release does not, so the mismatch comes from a binding that was
  // really fetched, as the count of 1 confirms.
  bindings.binding.Record.InstanceID = "inst-1";
  bindings.binding.Record.GameReleaseID = "rel-other";
  EXPECT_TRUE(Is(guards(&facts, &bindings)->VerifyReleaseAuthorized(Background(), "inst-1", "rel-1"),
                 deployment::ErrDeploymentTargetMismatch));
  EXPECT_EQ(bindings.resolved, 1);
}

}  // namespace
}  // namespace qb::gamehost::execution::deploy
