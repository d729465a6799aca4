// The game host's adapter road in the real executable: an instance's signed
// adapter manifest and its release evidence come from the service API on the
// control server's origin (mutual TLS), are verified and cached under the
// service root, and an apply-configuration is checked against the adapter's
// schema. After a restart the same road runs from the caches alone, while the
// routes answer 503.
#include "e2e/served_adapter.h"

namespace qb::e2e {
namespace {

// The schema revision of the fixture manifest's configuration schema.
constexpr std::string_view kAdapterSchemaRevision = "4b1d0e6c8a2f3b5d7e9f1a3c5e7b9d1f2a4c6e8b0d2f4a6c8e0b2d4f6a8c0e2b";

class AdapterRoad : public GameHostRoad {
 protected:
  void SetUp() override {
    GameHostRoad::SetUp();
    if (IsSkipped()) return;
    // The adapters this road serves are made for Ubuntu; the service sees
    // the machine as one.
    served.ServeOn(road, dir, overlays);
  }

  void RoutesDown() { served.RoutesDown(road); }

  // One connection that runs one apply-configuration and answers it; the
  // command's result.
  test::CommandResultDocument ApplyOnce(const std::string& connection, const std::string& id) {
    test::WebSocketSession* session = road.server->NextConnection();
    EXPECT_NE(session, nullptr) << "the node never dialled its control server";
    if (session == nullptr) return {};
    CommandAnswers answers;
    {
      test::ScriptedControlServer script = road.Script(*session);
      OpenConnection(script, answers, connection);
      // A configuration is applied to a stopped instance, at the actual
      // revision the node reports: a stop of the instance, which runs no
      // game, records it stopped and answers that revision.
      const test::CommandDocument stop = test::StopInstanceCommand(id + "-stop", "inst-a", road.now);
      test::CommandDocument apply =
          test::ApplyConfigCommand(id, "inst-a", 1, std::string(kAdapterSchemaRevision), road.now);
      if (!HasFatalFailure()) {
        EXPECT_FALSE(
            script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(nextSequence++, {stop})));
        answers.UntilResults(script, {stop.ID}, road.hostKey);
      }
      if (!HasFatalFailure()) {
        EXPECT_EQ(answers.results[stop.ID][0].State, 1u) << "the stop succeeded";
        apply.ExpectedActualRevision = answers.results[stop.ID][0].ActualRevision;
        EXPECT_FALSE(
            script.Send(gamehost::ControlFrameCommandBatch, test::CommandBatchPayload(nextSequence++, {apply})));
        answers.UntilResults(script, {id}, road.hostKey);
      }
      if (!HasFatalFailure()) {
        EXPECT_FALSE(script.Acknowledge());
        answers.Until(script, gamehost::ControlFrameCumulativeAcknowledgement, road.hostKey);
      }
      (void)script.socket().Close();
    }
    road.server->Release(session);
    EXPECT_EQ(answers.results[id].size(), 1u) << id;
    return answers.results[id].empty() ? test::CommandResultDocument{} : answers.results[id][0];
  }

  ServedAdapter served;
  const gamehost::adapter::testutil::SignedManifest& manifest = served.manifest;
  const std::string& evidence = served.evidence;
  const std::string& bundlePath = served.bundlePath;
  const std::string& evidencePath = served.evidencePath;
  std::uint64_t nextSequence = 1;
};

TEST_F(AdapterRoad, AppliesAConfigurationWithAFetchedAdapterAndAgainFromItsCachesAfterARestart) {
  std::unique_ptr<test::IPCClient> client = StartBound();
  ASSERT_TRUE(client);

  test::CommandResultDocument first = ApplyOnce("conn-1", "cmd-apply-1");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(first.State, 1u) << (first.Failure ? first.Failure->Code : "") << "\n"
                             << readFile(ProgramRoot() + "/logs/service.log");
  EXPECT_FALSE(first.Failure);
  // The manifest needed its evidence: the first verification proved it
  // missing, the evidence was fetched once and the manifest verified again.
  EXPECT_GE(road.server->Requests(bundlePath), 1);
  EXPECT_EQ(road.server->Requests(evidencePath), 1);
  // Both are kept under the service root, the manifest as it was served.
  std::string cached;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ProgramRoot())) {
    if (entry.path().filename() == manifest.revision + ".json" && entry.path().parent_path().filename() == "adapters") {
      cached = entry.path().string();
    }
  }
  ASSERT_FALSE(cached.empty()) << "no cached manifest under " << ProgramRoot();
  EXPECT_EQ(readFile(cached), manifest.payload);
  const std::string serviceRoot = std::filesystem::path(cached).parent_path().parent_path().string();
  EXPECT_EQ(readFile(serviceRoot + "/adapter-evidence/" + manifest.revision + ".json"), evidence);

  // The service restarts while the service API is down: the adapter comes
  // from the caches and nothing is asked of the routes.
  (void)client->Close();
  client.reset();
  StopService();
  road.server->ReleaseWaiting();
  RoutesDown();
  const int bundleRequests = road.server->Requests(bundlePath);
  const int evidenceRequests = road.server->Requests(evidencePath);
  ASSERT_NO_FATAL_FAILURE(StartService());
  test::CommandResultDocument second = ApplyOnce("conn-2", "cmd-apply-2");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(second.State, 1u) << (second.Failure ? second.Failure->Code : "") << "\n"
                              << readFile(ProgramRoot() + "/logs/service.log");
  EXPECT_EQ(road.server->Requests(bundlePath), bundleRequests);
  EXPECT_EQ(road.server->Requests(evidencePath), evidenceRequests);

  client = Connect();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->Hello());
  ResetAndStop(*client);
}

}  // namespace
}  // namespace qb::e2e
