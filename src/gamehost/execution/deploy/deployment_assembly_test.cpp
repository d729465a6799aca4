#include "gamehost/execution/deploy/deployment_assembly.h"
#include "gamehost/execution/assembly_for_tests.h"

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "gamehost/execution/assembly.h"
#include "gamehost/adapter/distribution/errors.h"
#include "gamehost/execution/execution_test_util.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/adapter/distribution/tool_errors.h"
#include "gamehost/deploy/toolworkspace/workshop_tool.h"
#include "gamehost/execution/core/native_mod_tools_slot.h"
#include "gamehost/execution/data/data_handlers.h"
#include "gamehost/execution/deploy/deploy_handlers.h"
#include "gamehost/execution/deploy/distribution_artifacts.h"
#include "gamehost/execution/core/workshop_values.h"
#include "gamehost/execution/running/running_handlers.h"
#include "gamehost/data/maintenance/executor.h"
#include "modmanager/integration/integration.h"

namespace qb::gamehost::execution::deploy {
namespace {

using fixtures::MakeCommand;
using testutil::AssemblyFixture;

// The assembly of a node with signed game distribution: the pipeline is
// composed, offered to the control processor's replay, and INSTALL of a
// signed release goes through it rather than the refusal of a node without.
constexpr std::string_view kInstallID = "0190f5a2-4c1d-7b3e-8a9f-00000000c001";

class DeploymentAssemblyTest : public AssemblyFixture {
 protected:
  Command install() {
    // A version-7 ID, as the install receipt's operation ID must be.
    Command c = MakeCommand(CommandType::Install, std::string(kHost), 1, std::string(kInstallID));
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

class NoPlayers final : public maintenance::PlayerCounter {
 public:
  Result<maintenance::PlayerCount> CountPlayers(const Context&, std::string_view) override {
    return Fail(Error::New("players are not counted in this test"));
  }
};

// Each road is whole when its factory returns, or is not made: what it needs
// and was not given is named at construction, never found missing by a
// command later.
TEST_F(DeploymentAssemblyTest, ARoadMissingAPartItNeedsIsRefusedAtConstruction) {
  struct Case {
    std::string name;
    std::function<void(Options&)> edit;
    bool artifacts = true;
    bool place = true;
    bool placeTaken = false;
    std::string want;
    bool viaNew = false;  // the same refusal from the one builder of the graph
  };
  const AuthenticatedClientFactory catalog = options().NewAuthenticatedClient;
  const std::vector<Case> cases = {
      {.name = "signed distribution without its catalog's client",
       .edit = [](Options& o) { o.GameDistribution = true; },
       .want = "signed game distribution requires the authenticated client factory of its catalog",
       .viaNew = true},
      {.name = "instance Workshop workspaces without their space reservation",
       .edit =
           [&](Options& o) {
             o.GameDistribution = true;
             o.GameDistributionClient = catalog;
             auto workshop = std::make_shared<WorkshopToolSettings>();
             workshop->Instances = toolworkspace::WorkshopInstanceWorkspace{
                 .ResolveDir = [](const Context&, std::string_view) -> Result<toolworkspace::WorkshopInstanceDir> {
                   return Fail(Error::New("not in this test"));
                 }};
             o.WorkshopTool = workshop;
           },
       .want = "the Workshop instance workspaces need their folder resolver and their space reservation",
       .viaNew = true},
      {.name = "no artifact sources of install downloads",
       .artifacts = false,
       .want = "game host deploy road requires the artifact sources of install downloads"},
      {.name = "no place for its native mod tools",
       .place = false,
       .want = "game host deploy road requires its native mod tools' place"},
      {.name = "a place another deploy road filled", .placeTaken = true, .want = "the native mod tools are already given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = options();
    if (c.edit) c.edit(o);
    auto slot = std::make_shared<NativeModToolsSlot>();
    auto host = Host::New(o, slot);
    ASSERT_TRUE(host) << host.error().Message();
    running::RunningRoad running(**host);
    NoPlayers players;
    // The occurrence gate is the one optional part: without it no
    // occurrence is vetoed.
    auto data = data::DataRoad::New(**host, running, players, nullptr, {});
    ASSERT_TRUE(data) << data.error().Message();
    std::unique_ptr<DeployRoad> first;
    if (c.placeTaken) {
      auto made = DeployRoad::New(**host, running, **data, NewDistributionArtifactSources((*host)->distribution()),
                                  slot, options());
      ASSERT_TRUE(made) << made.error().Message();
      first = std::move(*made);
    }
    auto refused = DeployRoad::New(**host, running, **data,
                                   c.artifacts ? NewDistributionArtifactSources((*host)->distribution()) : nullptr,
                                   c.place ? slot : nullptr, o);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Message(), c.want);
    if (c.viaNew) {
      auto whole = New(o);
      ASSERT_FALSE(whole);
      EXPECT_EQ(whole.error().Message(), c.want);
    }
  }
}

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
  EXPECT_TRUE(AssemblyForTests::Deploy(**a).GameDistributionReady());
  // Its tools manager, which a switched-on native mod installer needs.
  EXPECT_NE(AssemblyForTests::Deploy(**a).Tools(), nullptr);
  EXPECT_EQ((*a)->Roles().DeploymentResumer, &AssemblyForTests::Deploy(**a)) << "the deploy road resumes deployments";
  EXPECT_EQ((*a)->Roles().DownloadProgress, &AssemblyForTests::Deploy(**a));
  EXPECT_FALSE(AssemblyForTests::Deploy(**a).DeploymentDownloadProgress(kInstallID));
  // The adapter cannot be fetched (no service API): the pipeline refuses
  // the target before it journals anything.
  std::optional<CommandResult> got = dispatch(**a, install());
  ASSERT_TRUE(got && got->Failure);
  EXPECT_EQ(got->Failure->Code, "ADAPTER_UNAVAILABLE");
  auto record = deployment::LoadGameDeployment(*journal_, Background(), kInstallID);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->found);
  EXPECT_FALSE(AssemblyForTests::Deploy(**a).StopGameDeployments(Background()));
}

// The SteamCMD mirror base reaches the tools manager: a set base is tried
// before the official URL (a malformed one refuses the download before any
// request), an empty one leaves only the official URL.
TEST_F(DeploymentAssemblyTest, TheSteamCMDMirrorBaseReachesTheToolsManager) {
  installPair();
  distribution::ToolPackageV1 pack;
  pack.PackageID = pack.SHA256 = std::string(64, 'a');
  pack.Tool = "STEAMCMD";
  pack.PlatformID = "ubuntu-amd64";
  pack.ArchiveFormat = "TAR_GZ";
  pack.Entrypoint = "steamcmd.sh";
  pack.NativeSelfUpdatePolicy = "AUTHORIZED";
  pack.SizeBytes = 1;
  pack.URL = "https://127.0.0.1:1/steamcmd_linux.tar.gz";
  const std::string archive = (dir_.path() / "steamcmd.archive").string();
  auto download = [&](std::optional<std::string> base) {
    Options o = options();
    o.GameDistribution = true;
    o.GameDistributionClient = o.NewAuthenticatedClient;
    o.SteamCMDArchiveMirrorBaseURL = std::move(base);
    auto a = New(o);
    EXPECT_TRUE(a) << a.error().Message();
    auto folder = fs::Dir::Open(dir_.path().string());
    if (!folder) return folder.error();
    return AssemblyForTests::Deploy(**a).Tools()->downloadCandidates(Background(), *folder, "steamcmd.archive", pack);
  };
  Error mirrored = download("https://mirror.example/not-a-mirror-path");
  EXPECT_TRUE(Is(mirrored, distribution::ErrInvalid)) << mirrored.Message();
  EXPECT_FALSE(Is(mirrored, tools::ErrToolDownloadFailed)) << "the official URL was not tried";
  Error official = download("");
  EXPECT_TRUE(Is(official, tools::ErrToolDownloadFailed)) << official.Message();
  EXPECT_FALSE(std::filesystem::exists(archive));
}

TEST_F(DeploymentAssemblyTest, SignedDistributionLendsTheWorkshopToolOverItsToolsManager) {
  installPair();
  const std::string tool = "0190a000-0000-7000-8000-000000000001";
  const std::string digest(64, 'b');
  auto policy = [](const std::string& id, const std::string& sha) {
    modmanager::integration::WorkshopCheckPolicy p;
    p.SteamCMD = {modmanager::domain::ID(id), modmanager::domain::Digest(sha)};
    return p;
  };
  toolworkspace::WorkshopInstanceWorkspace hooks;
  hooks.ResolveDir = [](const Context&, std::string_view) -> Result<toolworkspace::WorkshopInstanceDir> {
    return Fail(Error::New("unused"));
  };
  hooks.ReservePath = [](const Context&, const std::string&, std::uint64_t) -> Result<std::function<void()>> {
    return std::function<void()>([] {});
  };
  auto assemble = [&](std::optional<WorkshopToolSettings> workshop) {
    Options o = options();
    o.GameDistribution = true;
    o.GameDistributionClient = o.NewAuthenticatedClient;
    if (workshop) o.WorkshopTool = std::make_shared<const WorkshopToolSettings>(std::move(*workshop));
    return New(o);
  };
  const std::string instance = "0190a000-0000-7000-8000-0000000000aa";

  // Without the trusted tools of mod management there is no tool.
  auto none = assemble(std::nullopt);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(AssemblyForTests::Deploy(**none).WorkshopTool(), nullptr);
  EXPECT_EQ(AssemblyForTests::Deploy(**none).WorkshopAcquisitionTool(policy(tool, digest)), nullptr);
  EXPECT_FALSE(AssemblyForTests::Deploy(**none).WorkshopToolReady());

  // With them the tool is lent under their trust check. One assembly at a
  // time holds the supervisor's exit hook.
  none->reset();
  auto a = assemble(WorkshopToolSettings{.Tools = {{tool, digest}}});
  ASSERT_TRUE(a) << a.error().Message();
  toolworkspace::WorkshopTool* lent = AssemblyForTests::Deploy(**a).WorkshopTool();
  ASSERT_NE(lent, nullptr);
  EXPECT_EQ(AssemblyForTests::Deploy(**a).WorkshopAcquisitionTool(policy(tool, digest)), lent);
  EXPECT_EQ(AssemblyForTests::Deploy(**a).WorkshopAcquisitionTool(policy(tool, std::string(64, 'c'))), nullptr)
      << "another package";
  EXPECT_EQ(
      AssemblyForTests::Deploy(**a).WorkshopAcquisitionTool(policy("0190a000-0000-7000-8000-000000000002", digest)),
      nullptr)
      << "another tool";

  // Without instance workspaces an instance gets the shared tool; with them
  // its own one, the same one every time, under the same trust check.
  EXPECT_TRUE(AssemblyForTests::Deploy(**a).WorkshopToolReady());
  EXPECT_EQ(AssemblyForTests::Deploy(**a).WorkshopToolForInstance(instance), lent);
  EXPECT_EQ(AssemblyForTests::Deploy(**a).WorkshopToolForInstance("not-an-id"), nullptr);
  a->reset();
  auto c = assemble(WorkshopToolSettings{.Tools = {{tool, digest}}, .Instances = hooks});
  ASSERT_TRUE(c) << c.error().Message();
  toolworkspace::WorkshopTool* shared = AssemblyForTests::Deploy(**c).WorkshopTool();
  toolworkspace::WorkshopTool* own = AssemblyForTests::Deploy(**c).WorkshopToolForInstance(instance);
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, shared);
  EXPECT_EQ(AssemblyForTests::Deploy(**c).WorkshopToolForInstance(instance), own);
  EXPECT_EQ(AssemblyForTests::Deploy(**c).WorkshopAcquisitionToolForInstance(instance, policy(tool, digest)), own);
  EXPECT_EQ(
      AssemblyForTests::Deploy(**c).WorkshopAcquisitionToolForInstance(instance, policy(tool, std::string(64, 'c'))),
      nullptr);
  EXPECT_FALSE(AssemblyForTests::Deploy(**c).CleanupInstanceWorkshopWorkspace(Background(), ""));

  // Settings without a trusted tool: none to lend, also with instance
  // workspaces.
  c->reset();
  auto b = assemble(WorkshopToolSettings{.Instances = hooks});
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(AssemblyForTests::Deploy(**b).WorkshopTool(), nullptr);
  EXPECT_FALSE(AssemblyForTests::Deploy(**b).WorkshopToolReady());
  EXPECT_EQ(AssemblyForTests::Deploy(**b).WorkshopToolForInstance(instance), nullptr);

  // Instance workspaces lacking one of their functions refuse the assembly.
  for (bool resolver : {false, true}) {
    toolworkspace::WorkshopInstanceWorkspace half = hooks;
    if (resolver) {
      half.ReservePath = nullptr;
    } else {
      half.ResolveDir = nullptr;
    }
    auto refused = assemble(WorkshopToolSettings{.Tools = {{tool, digest}}, .Instances = half});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().Message().find("Workshop instance workspaces"), std::string::npos)
        << refused.error().Message();
  }
}

TEST_F(DeploymentAssemblyTest, WithoutSignedDistributionASignedReleaseIsRefusedUnavailable) {
  installPair();
  saveState(5, DesiredStopped, std::nullopt);
  // Trusted Workshop tools change nothing without signed distribution.
  Options o = options();
  o.WorkshopTool = std::make_shared<const WorkshopToolSettings>(
      WorkshopToolSettings{.Tools = {{"0190a000-0000-7000-8000-000000000001", std::string(64, 'b')}}});
  auto a = New(o);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_FALSE(AssemblyForTests::Deploy(**a).GameDistributionReady());
  EXPECT_EQ((*a)->Roles().DeploymentResumer, nullptr);
  EXPECT_EQ((*a)->Roles().DownloadProgress, nullptr);
  EXPECT_TRUE(
      Is(AssemblyForTests::Deploy(**a).ResumeGameDeployment(Background(), install()), ErrGameDistributionUnavailable));
  // No tools: the native mod installer refuses, and no Workshop tool is lent.
  EXPECT_EQ(AssemblyForTests::Deploy(**a).Tools(), nullptr);
  EXPECT_EQ(AssemblyForTests::Deploy(**a).WorkshopTool(), nullptr);
  std::optional<CommandResult> got = dispatch(**a, install());
  ASSERT_TRUE(got && got->Failure);
  EXPECT_EQ(got->Failure->Code, "CAPABILITY_UNAVAILABLE");
}

}  // namespace
}  // namespace qb::gamehost::execution::deploy
