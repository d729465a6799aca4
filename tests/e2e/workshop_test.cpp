// The desktop's Workshop handoff operations in the real executable: the
// service offers them in its Hello only when local mod management carries
// the Workshop acquisition (a trusted SteamCMD package in its runtime
// settings), and then answers them behind the owner check of the bound node:
// a request that does not decode, a caller who is not the node's owner, and
// the owner asking for an acquisition no command handed over are each
// refused with their own code.
#include <sys/stat.h>

#include <algorithm>

#include <fstream>

#include "desktop/ipc/hello.h"
#include "e2e/service_roads.h"
#include "support/modplan/signed_release_plan.h"

namespace qb::e2e {
namespace {

// A mod-manager identifier (UUID v7), which every Workshop binding needs.
constexpr std::string_view kWorkshopAccount = "0190f5a2-4c1d-7b3e-8a9f-0123456789ab";
constexpr std::string_view kToolID = "0190a000-0000-7000-8000-000000000001";

class WorkshopRoad : public GameHostRoad {
 protected:
  void SetUp() override {
    GameHostRoad::SetUp();
    account = std::string(kWorkshopAccount);
  }

  // The runtime settings of the release road, with one trusted SteamCMD
  // package for Workshop downloads when trusted is set.
  void WriteRuntimeSettings(bool trusted) {
    test::ReleaseAsset asset{.Repository = "quill/mod", .Tag = "v1", .Name = "pkg.zip", .ReleaseID = 11,
                             .AssetID = 22, .Content = "zip"};
    test::SignedReleasePlan plan(asset, Time(std::chrono::system_clock::now()));
    std::string text = plan.RuntimeSettings();
    if (trusted) {
      ASSERT_EQ(text.back(), '}');
      text.pop_back();
      text += R"(,"workshop_tools":{")" + std::string(kToolID) + R"(":")" + std::string(64, 'b') + R"("}})";
    }
    const std::string path = ManagedRoot() + "/state/modmanager/runtime.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  }

  // Starts once to lay out the mod state, writes the settings, starts bound.
  std::unique_ptr<test::IPCClient> StartWithSettings(bool trusted) {
    StartService();
    if (HasFatalFailure()) return nullptr;
    StopService();
    WriteRuntimeSettings(trusted);
    if (HasFatalFailure()) return nullptr;
    return StartBound();
  }

  // A desktop client that asks for the Workshop operations in its Hello,
  // after the first one left (the pipe serves one client at a time);
  // whether the service offered them.
  std::pair<std::unique_ptr<test::IPCClient>, bool> ConnectWorkshop(std::unique_ptr<test::IPCClient> first) {
    (void)first->Close();
    first.reset();
    std::unique_ptr<test::IPCClient> client = Connect();
    if (!client) return {nullptr, false};
    auto hello = client->Hello({.Capabilities = {std::string(ipc::WorkshopAcquisitionCapability)}});
    EXPECT_TRUE(hello) << hello.error().Message();
    const bool offered = hello && std::count(hello->Capabilities.begin(), hello->Capabilities.end(),
                                             std::string(ipc::WorkshopAcquisitionCapability)) == 1;
    return {std::move(client), offered};
  }

  static std::string Binding(std::string_view accountID) {
    return R"({"account_id":")" + std::string(accountID) + R"(","host_id":")" + std::string(ControlRoad::kHostID) +
           R"(","instance_id":"0190f5a2-4c1d-7b3e-8a9f-00000000a001","operation_id":)"
           R"("0190f5a2-4c1d-7b3e-8a9f-00000000a002","attempt":"1","session_revision":"1"})";
  }
  ipc::Envelope Claim(test::IPCClient& client, const std::string& json) {
    encoding::Bytes payload;
    wire::AppendStringField(payload, 1, json);
    ipc::Envelope request;
    request.Operation = ipc::OperationClaimWorkshopAcquisition;
    request.Payload = std::move(payload);
    auto reply = client.Call(std::move(request));
    EXPECT_TRUE(reply) << reply.error().Message();
    return reply ? *reply : ipc::Envelope{};
  }
  static std::string CodeOf(const ipc::Envelope& e) {
    return e.Error ? e.Error->Code : "status " + std::to_string(e.Status);
  }
};

TEST_F(WorkshopRoad, TheHandoffAnswersOnlyTheOwnerOfTheBoundNode) {
  std::unique_ptr<test::IPCClient> owner = StartWithSettings(true);
  ASSERT_TRUE(owner);
  auto [client, offered] = ConnectWorkshop(std::move(owner));
  ASSERT_TRUE(client);
  ASSERT_TRUE(offered) << "the service offered no Workshop handoff although it trusts a SteamCMD package\n"
                       << readFile(ProgramRoot() + "/logs/service.log");

  const ipc::Envelope unknown = Claim(*client, R"({"binding":)" + Binding(kWorkshopAccount) + R"(,"unknown":"1"})");
  EXPECT_EQ(CodeOf(unknown), "WORKSHOP_REQUEST_INVALID");
  ASSERT_TRUE(unknown.Error);
  EXPECT_EQ(unknown.Error->Category, ipc::ErrorValidation);

  const ipc::Envelope foreign =
      Claim(*client, R"({"binding":)" + Binding("0190f5a2-4c1d-7b3e-8a9f-0123456789ac") + "}");
  EXPECT_EQ(CodeOf(foreign), "WORKSHOP_NOT_AUTHORIZED");

  // The owner passes the owner check; no command handed this acquisition
  // over, so its authority is stale.
  const ipc::Envelope none = Claim(*client, R"({"binding":)" + Binding(kWorkshopAccount) + "}");
  EXPECT_EQ(CodeOf(none), "WORKSHOP_AUTHORIZATION_STALE");
  ASSERT_TRUE(none.Error);
  EXPECT_FALSE(none.Error->Retryable);
  ResetAndStop(*client);
}

TEST_F(WorkshopRoad, WithoutATrustedSteamCMDPackageNoHandoffIsOffered) {
  std::unique_ptr<test::IPCClient> owner = StartWithSettings(false);
  ASSERT_TRUE(owner);
  auto [client, offered] = ConnectWorkshop(std::move(owner));
  ASSERT_TRUE(client);
  EXPECT_FALSE(offered) << "the service offered a Workshop handoff nothing could ever feed";
  // The session refuses the operations outright.
  const ipc::Envelope refused = Claim(*client, R"({"binding":)" + Binding(kWorkshopAccount) + "}");
  EXPECT_EQ(refused.Status, ipc::StatusError);
  EXPECT_NE(CodeOf(refused), "WORKSHOP_AUTHORIZATION_STALE");
  ResetAndStop(*client);
}

}  // namespace
}  // namespace qb::e2e
