// A pinned Steam Workshop item applied through the real service: the
// instance's game is the signed release of the fake game (an adapter with a
// Linux installation profile, whose entrypoints are the game's protected
// paths the item must keep clear of); the scripted control server sends
// APPLY_MOD_PLAN whose one package is the item, in the NATIVE_SYNC_V1
// family of a signed Workshop integration; the node
// checks the item live at the Steam Web API (a loopback fake under the
// origin of the signed source) against the pin of its runtime settings,
// fetches the SteamCMD package those settings trust (a tarball on the mirror
// whose steamcmd.sh runs the fake SteamCMD, signed in the distribution
// catalog), downloads the item with it as the Workshop tool account, stages
// it on the commit batch and commits it below the app's Workshop content in
// the install; the operation's receipt and the command's result reach the
// server.
#include <fstream>

#include "base/json/json.h"
#include "e2e/executables.h"
#include "e2e/mod_apply_road.h"
#include "e2e/release_road.h"
#include "e2e/workshop_road.h"
#include "support/modplan/signed_workshop_sync_plan.h"
#include "support/steam_web_api.h"
#include "support/steamcmd/fake_steamcmd.h"

namespace qb::e2e {
namespace {

// The item's files as the fake SteamCMD writes them.
const std::map<std::string, std::string> kItemFiles = {{"Info.json", "{}"}, {"Mods/a.pak", "pak-bytes"}};

class WorkshopSyncRoad : public ModApplyRoadOnRelease {
 protected:
  // The item the fake SteamCMD downloads.
  virtual const std::map<std::string, std::string>& ItemFiles() const { return kItemFiles; }

  void SetUp() override {
    ModApplyRoadOnRelease::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The Steam Web API under the same test roots as the release source,
    // reached by the source's own origin.
    steam = std::make_unique<test::SteamWebAPI>(releaseCA);
    for (std::string& e : extraEnvironment) {
      if (!e.starts_with("QUILLBROOK_TEST_MOD_SOURCE_HOSTS=")) continue;
      for (const auto& [host, port] : steam->Hosts()) e += "," + host + "=" + std::to_string(port);
    }
    // The SteamCMD package of the Workshop tool: on the mirror, under the
    // road's CA (which the release road's artifact roots hold), and signed
    // in the distribution catalog.
    std::string files;
    std::size_t total = 0;
    for (const auto& [p, c] : ItemFiles()) {
      files += (files.empty() ? "" : ",") + json::Marshal(p).value() + ":" + json::Marshal(c).value();
      total += c.size();
    }
    const std::string transcript =
        R"x({"lines": ["Steam Console Client (c) Valve Corporation - version 1715811393",)x"
        R"x( "Logging in user 'anonymous' to Steam Public...OK",)x"
        R"x( "Success. Downloaded item {item} to \"{content}\" ()x" +
        std::to_string(total) + R"x( bytes)"], "workshop": {"files": {)x" + files + R"x(}, "manifest": "77"}})x";
    packageID = ServeSteamCmdPackage(dir, *mirror, road, transcript).packageID;
    ASSERT_FALSE(HasFailure());
    sync = std::make_unique<test::SignedWorkshopSyncPlan>(Time(std::chrono::system_clock::now()), ItemFiles(),
                                                          packageID);
    steam->SetResponse(sync->SteamDetails());
  }

  void WritePlanSettings(const std::string& state) override { sync->WriteRuntimeSettings(state); }

  // The node's hello, the welcome with the sync family and its driver, then
  // the desired state of the stopped instance.
  void OpenSync(test::ScriptedControlServer& script) {
    auto hello = script.Expect(gamehost::ControlFrameNodeHello);
    ASSERT_TRUE(hello) << hello.error().Message() << "\n" << readFile(ProgramRoot() + "/logs/service.log");
    ASSERT_FALSE(script.Welcome(
        {.Minor = minor,
         .ConnectionID = "conn-sync",
         .EnabledCapabilities = {"MOD_DRIVER_STEAM_WORKSHOP_V1", "MOD_FAMILY_NATIVE_SYNC_V1", "MOD_MANAGEMENT_V1"},
         .CumulativeACKInterval = 1s}));
    ASSERT_NO_FATAL_FAILURE(Want(script, desiredRevision, "STOPPED"));
  }

  // The item's plan, in the sync family with its Workshop driver.
  mw::Command PlanCommand(const test::ModPlanTarget& t) override { return sync->Command(t); }
  mw::Features PlanFeatures() const override {
    mw::Features features;
    features.Management = true;
    features.Families = {"NATIVE_SYNC_V1"};
    features.Drivers = {"STEAM_WORKSHOP_V1"};
    return features;
  }
  std::string PlanAuthority(const test::ModPlanTarget& t, encoding::ByteView body, bool materials) const override {
    return sync->Authority(t, body, materials);
  }

  // The road: the item downloaded by the Workshop tool and committed below
  // its app's content, byte for byte, with nothing else changed.
  void CommitsTheItem();

  std::unique_ptr<test::SteamWebAPI> steam;
  std::unique_ptr<test::SignedWorkshopSyncPlan> sync;
  std::string packageID;
};

TEST_F(WorkshopSyncRoad, APinnedItemIsDownloadedByTheWorkshopToolAndCommittedBelowItsAppsContent) {
  CommitsTheItem();
}

void WorkshopSyncRoad::CommitsTheItem() {
  std::unique_ptr<test::SharedSteamToolAccount> toolAccount = SharedToolAccount("qb-tool-workshop");
  std::unique_ptr<test::IPCClient> client = StartWithRuntimeSettings();
  ASSERT_TRUE(client);
  test::WebSocketSession* connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the node never dialled its control server";
  std::map<std::string, std::string> before;
  test::CommandResultDocument result;
  {
    test::ScriptedControlServer script = road.Script(*connection);
    ASSERT_NO_FATAL_FAILURE(OpenSync(script));
    ASSERT_NO_FATAL_FAILURE(Install(script));
    before = TreeDigests(InstallDir());
    result = Apply(script);
    if (result.State == 1) UntilReceipt(script, "SUCCEEDED");
    (void)script.socket().Close();
  }
  road.server->Release(connection);
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_EQ(result.State, 1u) << (result.Failure ? result.Failure->Code : "") << "\n"
                              << readFile(ProgramRoot() + "/logs/service.log");
  EXPECT_FALSE(result.Failure);
  ASSERT_FALSE(receipts.empty());
  EXPECT_EQ(receipts.back().state, "SUCCEEDED");
  EXPECT_EQ(encoding::HexEncode(result.TerminalStateSHA256), receipts.back().digest);
  // The item was checked live once, by its published file identifier.
  EXPECT_GE(steam->Requests(), 1u);
  EXPECT_NE(steam->LastInput().find(std::string(test::kSyncItem)), std::string::npos) << steam->LastInput();

  // The item's files, byte for byte as SteamCMD wrote them, below the app's
  // Workshop content beside the game; nothing else changed.
  std::map<std::string, std::string> want = before;
  for (const auto& [p, c] : ItemFiles()) {
    want["./" + sync->ContentDir() + "/" + p] = encoding::HexEncode(crypto::Sha256Sum(c));
  }
  EXPECT_EQ(TreeDigests(InstallDir()), want);
  ResetAndStop(*client);
}

// The same road at scale, with the service's soft limit of open files at
// systemd's default of 1024: an item of 20,000 files in nested folders is
// downloaded, sealed and committed, every file checked where the commit
// observes it, within the handles that limit leaves.
class WorkshopSyncRoadAtScale : public WorkshopSyncRoad {
 protected:
  const std::map<std::string, std::string>& ItemFiles() const override {
    return TwentyThousandFileItem();
  }
  void SetUp() override {
    serviceOpenFiles = 1024;
    // The commit checks every file where it reads and writes it (the lease,
    // the private paths, the walk by handles from the root with each
    // folder's access list, a flush per file), about 20 ms a file in the
    // test build: the answer comes some minutes after the plan.
    frameWait = std::chrono::minutes(10);
    WorkshopSyncRoad::SetUp();
  }
};

TEST_F(WorkshopSyncRoadAtScale, AnItemOfTwentyThousandFilesIsCommittedUnderSystemdsOpenFileLimit) {
  CommitsTheItem();
}

}  // namespace
}  // namespace qb::e2e
