// The staged deletion through the real service: the control server fences
// an instance for deletion and sends a DELETE_INSTANCE of scope 0 that
// keeps the live save; the instance's adapter comes from the service API. The service removes the instance root, keeps every
// save file whole in the retained dataset with its index, journals the
// deletion's summary with every planned action done.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "e2e/served_adapter.h"

namespace qb::e2e {
namespace {

namespace fsys = std::filesystem;

constexpr std::string_view kOwner = "0190f5a2-4c1d-7b3e-8a9f-00000000aaaa";
constexpr std::string_view kInstance = "0190f5a2-4c1d-7b3e-8a9f-0000000000b2";
constexpr std::string_view kDataset = "0190f5a2-4c1d-7b3e-8a9f-0000000000e2";

class StagedDeletionRoad : public GameHostRoad {
 protected:
  // The instance's adapter, which names the game's save roots (its Ubuntu
  // profile names none: the save is the instance's save folder).
  void SetUp() override {
    GameHostRoad::SetUp();
    if (IsSkipped()) return;
    adapter.ServeOn(road, dir, overlays);
  }
  ServedAdapter adapter;

  fsys::path instanceRoot() const { return fsys::path(ManagedRoot()) / "instances" / std::string(kInstance); }
  fsys::path retainedRoot() const { return fsys::path(ManagedRoot()) / "retained" / std::string(kDataset); }

  gamehost::ControlBytes DeletionDesiredState() const {
    test::DesiredStateDocument desired{
        .Revision = 2, .CredentialEpoch = 1, .SigningKeyID = std::string(ControlRoad::kSigningKeyID)};
    desired.Instances.push_back({.InstanceID = std::string(kInstance),
                                 .Revision = 2,
                                 .DesiredState = "DELETED",
                                 .DeletionState = "DELETE_PENDING",
                                 .AdapterRevision = road.adapterRevision});
    desired.Fences.push_back({.TargetID = std::string(kInstance)});
    return test::SignedDesiredStatePayload(desired, road.signers.at("control-signing"));
  }
};

TEST_F(StagedDeletionRoad, KeepsTheSaveAsARetainedDatasetAndRemovesTheInstance) {
  account = std::string(kOwner);
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);
  for (int i = 0; i < 60; ++i) {
    WriteTestFile(instanceRoot() / "save" / "world" / ("chunk" + std::to_string(i)),
                  std::string(100 + i * 37, 'a' + i % 26));
  }
  WriteTestFile(instanceRoot() / "save" / "players.json", "[\"ada\"]");
  WriteTestFile(instanceRoot() / "config" / "server.ini", "port=27015");
  WriteTestFile(instanceRoot() / "install" / "server.bin", std::string(8192, 'b'));
  const auto save = TreeDigests(instanceRoot() / "save");

  test::DeletionIntentDocument intent{.InstanceID = std::string(kInstance),
                                      .HostID = std::string(ControlRoad::kHostID),
                                      .OwnerID = std::string(kOwner),
                                      .DeletionScope = 0,
                                      .DeleteConfig = true,
                                      .DeleteLiveSave = false,
                                      .RetainedDatasetID = std::string(kDataset)};
  test::CommandDocument staged = test::DeleteInstanceCommand("0190f5a2-4c1d-7b3e-8a9f-1000000000e1", intent, road.now);
  staged.DesiredRevision = 2;
  CommandAnswers answers;
  test::WebSocketSession* connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*connection);
    ASSERT_NO_FATAL_FAILURE(OpenConnection(script, answers, "conn-1"));
    ASSERT_FALSE(script.Send(gamehost::ControlFrameDesiredStateSnapshot, DeletionDesiredState()));
    ASSERT_NO_FATAL_FAILURE(answers.Until(script, gamehost::ControlFrameCumulativeAcknowledgement, road.hostKey));
    ASSERT_FALSE(script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(1, {staged})));
    ASSERT_NO_FATAL_FAILURE(answers.UntilResults(script, {staged.ID}, road.hostKey));
    ASSERT_FALSE(script.Acknowledge());
    ASSERT_NO_FATAL_FAILURE(answers.Until(script, gamehost::ControlFrameCumulativeAcknowledgement, road.hostKey));
    (void)script.socket().Close();
  }
  road.server->Release(connection);

  ASSERT_EQ(answers.results[staged.ID].size(), 1u);
  const test::CommandResultDocument& done = answers.results[staged.ID][0];
  EXPECT_EQ(done.State, 1u) << (done.Failure ? done.Failure->Code : "") << readFile(ProgramRoot() + "/logs/service.log");
  EXPECT_FALSE(done.Failure);
  EXPECT_EQ(done.ActualRevision, 2u);
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(instanceRoot())));

  // Every save file whole in the dataset, nothing else kept, and the index
  // whose digest the journal's summary of the deletion answers for.
  EXPECT_EQ(TreeDigests(retainedRoot() / "save"), save);
  EXPECT_FALSE(fsys::exists(retainedRoot() / "config.json"));
  EXPECT_FALSE(fsys::exists(retainedRoot() / "install"));
  auto index = TreeDigests(retainedRoot());
  ASSERT_TRUE(index.contains("./.quillbrook-index.json"));
  EXPECT_EQ(index.size(), save.size() + 1);
  EXPECT_EQ(JournalQuery("SELECT count(*) FROM instance_deletion_summaries WHERE instance_id='" + std::string(kInstance) + "'"),
            "1\n");
  EXPECT_EQ(JournalQuery("SELECT p.next_action = json_array_length(CAST(d.record_json AS TEXT), '$.actions') "
                "FROM instance_deletion_journal d JOIN instance_deletion_progress p USING(command_id)"),
            "1\n")
      << "every planned action is done";
  const std::string index_text = readFile((retainedRoot() / ".quillbrook-index.json").string());
  EXPECT_NE(index_text.find("\"former_instance_id\":\"" + std::string(kInstance) + "\""), std::string::npos);

  ResetAndStop(*client);
}

}  // namespace
}  // namespace qb::e2e
