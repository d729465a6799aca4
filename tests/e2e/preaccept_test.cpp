// A command batch the node refuses at its pre-acceptance ends the control
// session, and only it: the node reconnects, the journal keeps what the
// refused batch had accepted, and the new connection reports those
// commands. Here the batch holds a stop and then a deletion that stops a
// creation whose INSTALL it names wrongly (the stop's identifier).
#include "e2e/service_roads.h"

namespace qb::e2e {
namespace {

constexpr std::string_view kOwner = "0190f5a2-4c1d-7b3e-8a9f-00000000aaaa";
constexpr std::string_view kDoomed = "0190f5a2-4c1d-7b3e-8a9f-0000000000b1";
constexpr std::string_view kStopID = "0190f5a2-4c1d-7b3e-8a9f-1000000000e1";
constexpr std::string_view kDeletionID = "0190f5a2-4c1d-7b3e-8a9f-1000000000e2";
constexpr std::string_view kCreationJob = "0190f5a2-4c1d-7b3e-8a9f-1000000000e3";

class PreacceptanceRoad : public GameHostRoad {
 protected:
  // "inst-a" stopped, and the doomed instance fenced for deletion.
  gamehost::ControlBytes desiredState() const {
    test::DesiredStateDocument desired{
        .Revision = 2, .CredentialEpoch = 1, .SigningKeyID = std::string(ControlRoad::kSigningKeyID)};
    desired.Instances.push_back({.InstanceID = std::string(kDoomed),
                                 .Revision = 2,
                                 .DesiredState = "DELETED",
                                 .DeletionState = "DELETE_PENDING",
                                 .AdapterRevision = road.adapterRevision});
    desired.Instances.push_back({.InstanceID = "inst-a", .AdapterRevision = road.adapterRevision});
    desired.Fences.push_back({.TargetID = std::string(kDoomed)});
    return test::SignedDesiredStatePayload(desired, road.signers.at("control-signing"));
  }

  // The welcome, the desired state and its acknowledgement.
  void open(test::ScriptedControlServer& script, CommandAnswers& answers, const std::string& connection) {
    auto hello = script.Expect(gamehost::ControlFrameNodeHello);
    ASSERT_TRUE(hello) << hello.error().Message() << "\n" << readFile(ProgramRoot() + "/logs/service.log");
    ASSERT_FALSE(script.Welcome({.ConnectionID = connection, .CumulativeACKInterval = std::chrono::seconds(1)}));
    ASSERT_FALSE(script.Send(gamehost::ControlFrameDesiredStateSnapshot, desiredState()));
    ASSERT_NO_FATAL_FAILURE(answers.Until(script, gamehost::ControlFrameCumulativeAcknowledgement, road.hostKey));
  }
};

TEST_F(PreacceptanceRoad, ARefusedCreationStopEndsTheSessionAndTheNextOneReportsWhatWasAccepted) {
  account = std::string(kOwner);
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);

  const test::CommandDocument stop = test::StopInstanceCommand(std::string(kStopID), "inst-a", road.now);
  test::DeletionIntentDocument intent{.InstanceID = std::string(kDoomed),
                                      .HostID = std::string(ControlRoad::kHostID),
                                      .OwnerID = std::string(kOwner),
                                      .StopCreationJobID = std::string(kCreationJob),
                                      .StopInstallCommandID = std::string(kStopID)};
  test::CommandDocument deletion = test::DeleteInstanceCommand(std::string(kDeletionID), intent, road.now);
  deletion.DesiredRevision = 2;

  CommandAnswers refused;
  test::WebSocketSession* connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the node never dialled its control server";
  {
    test::ScriptedControlServer script = road.Script(*connection);
    ASSERT_NO_FATAL_FAILURE(open(script, refused, "conn-1"));
    ASSERT_FALSE(script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(1, {stop, deletion})));
    // The node answers nothing more on this connection: it ends it.
    for (;;) {
      auto frame = script.Next(std::chrono::seconds(30));
      if (!frame) break;
      refused.Record(*frame, road.hostKey);
    }
    (void)script.socket().Close();
  }
  road.server->Release(connection);
  EXPECT_TRUE(refused.receipts.empty()) << "a refused batch sends no receipt";
  EXPECT_TRUE(refused.results.empty());

  CommandAnswers next;
  connection = road.server->NextConnection();
  ASSERT_NE(connection, nullptr) << "the node did not reconnect after the refused batch";
  {
    test::ScriptedControlServer script = road.Script(*connection);
    ASSERT_NO_FATAL_FAILURE(open(script, next, "conn-2"));
    ASSERT_NO_FATAL_FAILURE(next.UntilResults(script, {stop.ID}, road.hostKey));
    ASSERT_FALSE(script.Acknowledge());
    ASSERT_NO_FATAL_FAILURE(next.Until(script, gamehost::ControlFrameCumulativeAcknowledgement, road.hostKey));
    // The session goes on: the node keeps its heartbeats.
    ASSERT_NO_FATAL_FAILURE(next.Until(script, gamehost::ControlFrameNodeHeartbeat, road.hostKey));
    ASSERT_NO_FATAL_FAILURE(next.Until(script, gamehost::ControlFrameNodeHeartbeat, road.hostKey));
    (void)script.socket().Close();
  }
  road.server->Release(connection);
  // The stop the refused batch had accepted is announced as known and
  // reported once; the refused deletion was never stored and is not.
  ASSERT_EQ(next.receipts[stop.ID].size(), 1u);
  EXPECT_EQ(next.receipts[stop.ID][0].State, 2u) << "a duplicate: stored before the refusal";
  ASSERT_EQ(next.results[stop.ID].size(), 1u);
  EXPECT_EQ(next.results[stop.ID][0].State, 1u)
      << (next.results[stop.ID][0].Failure ? next.results[stop.ID][0].Failure->Code : "");
  EXPECT_FALSE(next.receipts.contains(deletion.ID));
  EXPECT_FALSE(next.results.contains(deletion.ID));
  EXPECT_EQ(JournalQuery("SELECT count(*) FROM command_journal WHERE command_id = '" + deletion.ID + "'"), "0\n");
  EXPECT_EQ(JournalQuery("SELECT count(*) FROM instance_creation_stop_fences"), "0\n");
  EXPECT_EQ(JournalQuery("SELECT count(*) FROM command_journal WHERE command_id = '" + stop.ID +
                         "' AND result_json IS NOT NULL"),
            "1\n");
  ResetAndStop(*client);
}

}  // namespace
}  // namespace qb::e2e
