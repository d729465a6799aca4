// The mod plan commands through the real service: the node offers mod
// management to its control server, asks the server's host-control API for
// each command's mod authority over its mutual-TLS client, and answers a
// state synchronisation and a refused plan apply with their stable codes.
#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "base/json/bind.h"
#include "e2e/service_roads.h"
#include "modmanager/hostcontrol/client.h"
#include "modmanager/wire/commands.h"

namespace qb::e2e {
namespace {

namespace hc = ::qb::modmanager::hostcontrol;
namespace mw = ::qb::modmanager::modwire;

constexpr std::string_view kInstance = "0190f5a2-4c1d-7b3e-8a9f-00000000a001";
constexpr std::string_view kSync = "0190f5a2-4c1d-7b3e-8a9f-00000000c001";
constexpr std::string_view kHandlerApply = "0190f5a2-4c1d-7b3e-8a9f-00000000c002";
constexpr std::string_view kHandlerOperation = "0190f5a2-4c1d-7b3e-8a9f-00000000d001";
constexpr std::string_view kHandlerPrincipal = "0190f5a2-4c1d-7b3e-8a9f-00000000e001";
constexpr std::uint32_t kHandlerMinor = 32;  // what a node offering only mod management speaks

class ModHandlerRoad : public GameHostRoad {
 protected:
  // A mod command as the control server sends it: the mod manager's
  // encoding in the command's payload field.
  test::CommandDocument modCommand(std::string_view id, std::uint32_t type, const mw::Command& command) {
    mw::Features features;
    features.Management = true;
    auto encoded = mw::EncodeCommand(command, features, kHandlerMinor);
    EXPECT_TRUE(encoded) << encoded.error().Message();
    test::CommandDocument c{.ID = std::string(id), .Type = type, .TargetID = std::string(kInstance),
                            .IssuedAt = road.now, .DeclaredMinor = kHandlerMinor, .PayloadField = type + 8};
    if (encoded) c.Payload.assign(encoded->Bytes.begin(), encoded->Bytes.end());
    return c;
  }

  static mw::Binding binding(std::string_view command, std::uint64_t sequence) {
    return {.HostID = std::string(ControlRoad::kHostID), .InstanceID = std::string(kInstance),
            .CommandID = std::string(command), .OperationID = std::string(kHandlerOperation), .Attempt = 1,
            .CommandSequence = sequence};
  }

  // The server's mod authority of a state synchronisation: view rights on
  // the instance for the principal, under the connection's negotiation.
  std::string syncAuthority(const test::CommandDocument& command, std::uint64_t sequence) {
    const std::string context = std::string(R"({"instance_id":")") + std::string(kInstance) + R"(","host_id":")" +
                                std::string(ControlRoad::kHostID) +
                                R"(","game_id":"palworld","runtime_variant":"steam","os":"linux","arch":"amd64",)"
                                R"("build_identity":"build 1","instance_revision":"1","config_revision":"1",)"
                                R"("mod_generation":"0","owner_mode":"NEW","process_state":"STOPPED",)"
                                R"("permissions":{"view":true,"manage":false}})";
    hc::Authority a;
    a.Binding = binding(command.ID, sequence);
    a.Principal.AccountID = std::string(kHandlerPrincipal);
    a.Principal.SessionVersion = modmanager::domain::NewDecimal(1).value();
    a.Grant.Context = json::Unmarshal<modmanager::domain::InstanceContext>(context).value();
    a.Grant.AuthorizationRevision = modmanager::domain::NewDecimal(1).value();
    a.OwnershipRevision = modmanager::domain::NewDecimal(0).value();
    a.CredentialEpoch = 1;
    a.PermissionEpoch = command.PermissionEpoch;
    a.DesiredInstanceRevision = 1;
    a.Kind = command.Type;
    a.BodySHA256 = crypto::Sha256Sum(encoding::ByteView(command.Payload));
    a.Minor = kHandlerMinor;
    a.Features.Management = true;
    // The scope and trust revision of the node's runtime settings.
    a.Scope = "TEST";
    a.TrustRevision = modmanager::domain::NewDecimal(5).value();
    return json::Marshal(a).value();
  }
};

TEST_F(ModHandlerRoad, SynchronisesModStateAndRefusesAnUnauthorisedApply) {
  std::unique_ptr<test::IPCClient> client = StartBoundWithMods();
  ASSERT_TRUE(client);

  // The first command, a stop of the stopped instance, gives the actual
  // revision the mod commands expect.
  const test::CommandDocument stop = test::StopInstanceCommand("cmd-stop", std::string(kInstance), road.now);
  test::CommandDocument sync = modCommand(kSync, 25, mw::Command{binding(kSync, 2), mw::SyncState{}});
  // The payload of the refused apply is never opened: the server does not
  // know the command, so nothing is dispatched.
  test::CommandDocument apply = modCommand(kHandlerApply, 22, mw::Command{binding(kHandlerApply, 3), mw::SyncState{}});
  const std::string syncPath = std::string(hc::kModCommandsPath) + std::string(kSync);
  road.server->Route(std::string(hc::kModCommandsPath) + std::string(kHandlerApply),
                     [](test::WebSocketSession& s) { s.Respond(404, R"({"code":"MOD_NOT_FOUND"})"); });

  test::WebSocketSession* connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the node never dialled its control server";
  CommandAnswers answers;
  {
    test::ScriptedControlServer script = road.Script(*connection);
    auto hello = script.Expect(gamehost::ControlFrameNodeHello);
    ASSERT_TRUE(hello) << hello.error().Message() << "\n" << readFile(ProgramRoot() + "/logs/service.log");
    ASSERT_FALSE(script.Welcome({.Minor = kHandlerMinor,
                                 .ConnectionID = "conn-mods",
                                 .EnabledCapabilities = {"MOD_MANAGEMENT_V1"},
                                 .CumulativeACKInterval = std::chrono::seconds(1)}));
    test::DesiredStateDocument desired{.Revision = 1, .CredentialEpoch = 1,
                                       .SigningKeyID = std::string(ControlRoad::kSigningKeyID)};
    desired.Instances.push_back({.InstanceID = std::string(kInstance), .AdapterRevision = road.adapterRevision});
    ASSERT_FALSE(script.Send(gamehost::ControlFrameDesiredStateSnapshot,
                             test::SignedDesiredStatePayload(desired, road.signers.at("control-signing"))));
    ASSERT_NO_FATAL_FAILURE(answers.Until(script, gamehost::ControlFrameCumulativeAcknowledgement, road.hostKey));
    ASSERT_FALSE(script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(1, {stop})));
    ASSERT_NO_FATAL_FAILURE(answers.UntilResults(script, {stop.ID}, road.hostKey));
    sync.ExpectedActualRevision = apply.ExpectedActualRevision = answers.results[stop.ID][0].ActualRevision;
    const std::string authority = syncAuthority(sync, 2);
    road.server->Route(syncPath, [authority](test::WebSocketSession& s) {
      s.Respond(200, authority, {{"Content-Type", "application/json"}});
    });
    ASSERT_FALSE(script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(2, {sync, apply})));
    ASSERT_NO_FATAL_FAILURE(answers.UntilResults(script, {sync.ID, apply.ID}, road.hostKey));
    (void)script.socket().Close();
  }
  road.server->Release(connection);

  // The synchronisation reached the mod journal, which holds no such
  // operation; the apply was refused before anything was admitted.
  ASSERT_EQ(answers.results[sync.ID].size(), 1u);
  const test::CommandResultDocument& synced = answers.results[sync.ID][0];
  EXPECT_EQ(synced.State, 3u);
  ASSERT_TRUE(synced.Failure);
  EXPECT_EQ(synced.Failure->Code, "MOD_NOT_FOUND");
  EXPECT_EQ(synced.Failure->Category, 5u);
  ASSERT_EQ(answers.results[apply.ID].size(), 1u);
  const test::CommandResultDocument& refused = answers.results[apply.ID][0];
  EXPECT_EQ(refused.State, 3u);
  ASSERT_TRUE(refused.Failure);
  EXPECT_EQ(refused.Failure->Code, "MOD_DISPATCH_NOT_EXECUTED");
  EXPECT_EQ(road.server->Requests(syncPath), 1)
      << "one authority per command, reused by the grant check";
  EXPECT_EQ(road.server->Requests(std::string(hc::kModCommandsPath) + std::string(kHandlerApply)), 1);
  ResetAndStop(*client);
}

}  // namespace
}  // namespace qb::e2e
