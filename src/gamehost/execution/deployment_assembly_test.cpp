#include "gamehost/execution/deployment_assembly.h"

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "gamehost/execution/assembly.h"
#include "gamehost/execution/execution_test_util.h"
#include "gamehost/journal/acceptance.h"
#include "gamehost/toolworkspace/workshop_tool.h"
#include "modmanager/integration/integration.h"

namespace qb::gamehost::execution {
namespace {

using namespace testing;

// The assembly of a node with signed game distribution: the pipeline is
// composed, offered to the control processor's replay, and INSTALL of a
// signed release goes through it rather than the refusal of a node without.
class DeploymentAssemblyTest : public AssemblyFixture {
 protected:
  Command install() {
    Command c = MakeCommand(CommandType::Install, std::string(kHost), 1);
    c.DesiredRevision = 5;
    c.ExpectedActualRevision = 0;
    ApplyConfigPayload p{.ConfigRevision = "1", .AdapterSchemaRevision = "s1"};
    GameDeploymentTarget t{.GameReleaseID = "0190f5a2-4c1d-7b3e-8a9f-00000000a001", .SourceRevision = 3,
                           .ProfileID = "linux_http", .UpdatePolicy = "MANUAL_FORWARD_ONLY"};
    t.LicenseReceiptSHA256.fill(7);
    p.InstallationTarget = t;
    c.Payload = p;
    return c;
  }
  std::optional<CommandResult> dispatch(Assembly& a, const Command& c) {
    auto d = Dispatcher::New(journal_.get(), nullptr, a.HandlerSet(), nullptr);
    EXPECT_TRUE(d) << d.error().Message();
    Dispatched got = (*d)->Dispatch(Background(), c);
    EXPECT_FALSE(got.Err) << got.Err.Message();
    return got.Outcome.Result;
  }
};

TEST_F(DeploymentAssemblyTest, SignedDistributionComposesThePipelineAndRoutesInstallThroughIt) {
  installPair();
  saveState(5, DesiredStopped, std::nullopt);
  Options o = options();
  o.GameDistribution = true;
  // The catalog's reads need a client factory of their own.
  auto refused = New(o);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("authenticated client factory of its catalog"), std::string::npos);
  o.GameDistributionClient = o.NewAuthenticatedClient;
  auto a = New(o);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE((*a)->GameDistributionReady());
  // Its tools manager, which a switched-on native mod installer needs.
  EXPECT_NE((*a)->Tools(), nullptr);
  EXPECT_EQ((*a)->Roles().DeploymentResumer, a->get());
  EXPECT_EQ((*a)->Roles().DownloadProgress, a->get());
  EXPECT_FALSE((*a)->DeploymentDownloadProgress("cmd-1"));
  // The adapter cannot be fetched (no service API): the pipeline refuses
  // the target before it journals anything.
  std::optional<CommandResult> got = dispatch(**a, install());
  ASSERT_TRUE(got && got->Failure);
  EXPECT_EQ(got->Failure->Code, "ADAPTER_UNAVAILABLE");
  auto record = deployment::LoadGameDeployment(*journal_, Background(), "cmd-1");
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->found);
  EXPECT_FALSE((*a)->StopGameDeployments(Background()));
}

TEST_F(DeploymentAssemblyTest, SignedDistributionLendsTheWorkshopToolOverItsToolsManager) {
  installPair();
  Options o = options();
  o.GameDistribution = true;
  o.GameDistributionClient = o.NewAuthenticatedClient;
  auto a = New(o);
  ASSERT_TRUE(a) << a.error().Message();

  // Until mod management configures its trusted tools, there is no tool.
  const std::string tool = "0190a000-0000-7000-8000-000000000001";
  const std::string digest(64, 'b');
  auto policy = [](const std::string& id, const std::string& sha) {
    modmanager::integration::WorkshopCheckPolicy p;
    p.SteamCMD = {modmanager::domain::ID(id), modmanager::domain::Digest(sha)};
    return p;
  };
  EXPECT_EQ((*a)->WorkshopTool(), nullptr);
  EXPECT_EQ((*a)->WorkshopAcquisitionTool(policy(tool, digest)), nullptr);
  ASSERT_FALSE((*a)->ConfigureWorkshopTool({{tool, digest}}));
  toolworkspace::WorkshopTool* lent = (*a)->WorkshopTool();
  ASSERT_NE(lent, nullptr);
  EXPECT_EQ((*a)->WorkshopAcquisitionTool(policy(tool, digest)), lent);
  EXPECT_EQ((*a)->WorkshopAcquisitionTool(policy(tool, std::string(64, 'c'))), nullptr) << "another package";
  EXPECT_EQ((*a)->WorkshopAcquisitionTool(policy("0190a000-0000-7000-8000-000000000002", digest)), nullptr)
      << "another tool";
  EXPECT_TRUE((*a)->ConfigureWorkshopTool({})) << "configured once only";
  EXPECT_EQ((*a)->WorkshopTool(), lent);

  // Settings without a trusted tool: configured, but none to lend.
  auto b = New(o);
  ASSERT_TRUE(b) << b.error().Message();
  ASSERT_FALSE((*b)->ConfigureWorkshopTool({}));
  EXPECT_EQ((*b)->WorkshopTool(), nullptr);
}

TEST_F(DeploymentAssemblyTest, WithoutSignedDistributionASignedReleaseIsRefusedUnavailable) {
  installPair();
  saveState(5, DesiredStopped, std::nullopt);
  auto a = New(options());
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_FALSE((*a)->GameDistributionReady());
  EXPECT_EQ((*a)->Roles().DeploymentResumer, nullptr);
  EXPECT_EQ((*a)->Roles().DownloadProgress, nullptr);
  EXPECT_TRUE(Is((*a)->ResumeGameDeployment(Background(), install()), ErrGameDistributionUnavailable));
  // No tools: the native mod installer refuses, and no Workshop tool is lent.
  EXPECT_EQ((*a)->Tools(), nullptr);
  EXPECT_TRUE(Is((*a)->ConfigureWorkshopTool({{"0190a000-0000-7000-8000-000000000001", std::string(64, 'b')}}),
                 ErrGameDistributionUnavailable));
  EXPECT_EQ((*a)->WorkshopTool(), nullptr);
  std::optional<CommandResult> got = dispatch(**a, install());
  ASSERT_TRUE(got && got->Failure);
  EXPECT_EQ(got->Failure->Code, "CAPABILITY_UNAVAILABLE");
}

}  // namespace
}  // namespace qb::gamehost::execution
