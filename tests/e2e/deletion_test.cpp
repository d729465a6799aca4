// Instance deletion through the real service: the control server sends a
// desired state that fences three instances for deletion and then one
// DELETE_INSTANCE by the direct path, which removes the instance root and
// keeps the instance's backups. The staged and directory paths have their
// own roads (deletion2_test.cpp, dirdelete_test.cpp); their instances here
// stay fenced and untouched.
#include <filesystem>
#include <fstream>

#include "e2e/service_roads.h"

namespace qb::e2e {
namespace {

namespace fsys = std::filesystem;

// Lower-case version-7 identifiers, as deletion intents require.
constexpr std::string_view kOwner = "0190f5a2-4c1d-7b3e-8a9f-00000000aaaa";
constexpr std::string_view kDirect = "0190f5a2-4c1d-7b3e-8a9f-0000000000a1";
constexpr std::string_view kStaged = "0190f5a2-4c1d-7b3e-8a9f-0000000000a2";
constexpr std::string_view kDirectory = "0190f5a2-4c1d-7b3e-8a9f-0000000000a3";

class DeletionRoad : public GameHostRoad {
 protected:
  std::string managed() const { return ProgramRoot() + "/gamehost"; }
  fsys::path instanceRoot(std::string_view id) const { return fsys::path(managed()) / "instances" / std::string(id); }

  static void write(const fsys::path& p, std::string_view content) {
    fsys::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }

  // The desired state at revision 2: the three instances to delete, each
  // with its deletion fence at revision 1.
  gamehost::ControlBytes DeletionDesiredState() const {
    test::DesiredStateDocument desired{
        .Revision = 2, .CredentialEpoch = 1, .SigningKeyID = std::string(ControlRoad::kSigningKeyID)};
    for (std::string_view id : {kDirect, kStaged, kDirectory}) {
      desired.Instances.push_back({.InstanceID = std::string(id),
                                   .Revision = 2,
                                   .DesiredState = "DELETED",
                                   .DeletionState = "DELETE_PENDING",
                                   .AdapterRevision = road.adapterRevision});
      desired.Fences.push_back({.TargetID = std::string(id)});
    }
    return test::SignedDesiredStatePayload(desired, road.signers.at("control-signing"));
  }

  test::CommandDocument deletion(std::string id, std::string_view instance, std::uint32_t scope) const {
    test::DeletionIntentDocument intent{.InstanceID = std::string(instance),
                                        .HostID = std::string(ControlRoad::kHostID),
                                        .OwnerID = std::string(kOwner),
                                        .DeletionScope = scope};
    if (scope == 0) {
      intent.DeleteConfig = intent.DeleteLiveSave = false;
      intent.RetainedDatasetID = "0190f5a2-4c1d-7b3e-8a9f-0000000000d2";
    }
    test::CommandDocument c = test::DeleteInstanceCommand(std::move(id), intent, road.now);
    c.DesiredRevision = 2;
    return c;
  }
};

TEST_F(DeletionRoad, DeletesAnInstanceByTheDirectPathAndLeavesTheOthersUntouched) {
  account = std::string(kOwner);
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  ASSERT_TRUE(fsys::exists(fsys::path(managed()) / "state" / "gamehost.db")) << "the managed root is " << managed();

  for (std::string_view id : {kDirect, kStaged, kDirectory}) {
    for (int i = 0; i < 40; ++i) write(instanceRoot(id) / "save" / "world" / ("chunk" + std::to_string(i)), "chunk");
    write(instanceRoot(id) / "config" / "server.ini", "port=27015");
  }
  // The instance's backups live outside its root and stay.
  write(fsys::path(managed()) / "backups" / std::string(kDirect) / "b1.zip", std::string(4096, 'z'));
  auto [sum_status, backups_before] =
      test::RunCommand("cd '" + managed() + "/backups' && find . -type f -print0 | sort -z | xargs -0r sha256sum");
  ASSERT_EQ(sum_status, 0);

  const test::CommandDocument direct = deletion("0190f5a2-4c1d-7b3e-8a9f-1000000000d1", kDirect, 2);
  CommandAnswers answers;
  test::WebSocketSession* connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*connection);
    ASSERT_NO_FATAL_FAILURE(OpenConnection(script, answers, "conn-1"));
    ASSERT_FALSE(script.Send(gamehost::ControlFrameDesiredStateSnapshot, DeletionDesiredState()));
    ASSERT_NO_FATAL_FAILURE(answers.Until(script, gamehost::ControlFrameCumulativeAcknowledgement, road.hostKey));
    ASSERT_FALSE(script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(1, {direct})));
    ASSERT_NO_FATAL_FAILURE(answers.UntilResults(script, {direct.ID}, road.hostKey));
    // The acknowledgement settles the results; the node re-applies the
    // finished deletion to its actual state before it answers.
    ASSERT_FALSE(script.Acknowledge());
    ASSERT_NO_FATAL_FAILURE(answers.Until(script, gamehost::ControlFrameCumulativeAcknowledgement, road.hostKey));
    (void)script.socket().Close();
  }
  road.server->Release(connection);

  for (const auto& c : {direct}) {
    ASSERT_EQ(answers.receipts[c.ID].size(), 1u) << c.ID;
    EXPECT_EQ(answers.receipts[c.ID][0].State, 1u) << c.ID << ": accepted";
    ASSERT_EQ(answers.results[c.ID].size(), 1u) << c.ID;
  }
  const test::CommandResultDocument& removed = answers.results[direct.ID][0];
  EXPECT_EQ(removed.State, 1u) << (removed.Failure ? removed.Failure->Code : "")
                               << readFile(ProgramRoot() + "/logs/service.log");
  EXPECT_FALSE(removed.Failure);
  EXPECT_EQ(removed.ActualRevision, 2u) << "the deletion moved the actual state to the desired revision";
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(instanceRoot(kDirect))));
  auto [after_status, backups_after] =
      test::RunCommand("cd '" + managed() + "/backups' && find . -type f -print0 | sort -z | xargs -0r sha256sum");
  EXPECT_EQ(after_status, 0);
  EXPECT_EQ(backups_after, backups_before) << "the instance's backups are not part of its root";

  for (std::string_view id : {kStaged, kDirectory}) {
    EXPECT_TRUE(fsys::exists(instanceRoot(id) / "config" / "server.ini")) << id << " is untouched";
  }

  ResetAndStop(*client);
}

}  // namespace
}  // namespace qb::e2e
