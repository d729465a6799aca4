// The room jobs of the real service through the desktop pipe, in a network
// namespace of the test's own: with a room in force the desktop measures
// its peers, repairs the routes it owns after one went missing and
// disconnects the room; a new activation still fetching its snapshot is
// canceled by its owner.
#include <condition_variable>

#include "desktop/service/networksnapshot/snapshot_fetcher.h"
#include "e2e/network_road.h"

namespace qb::e2e {
namespace {

using namespace std::chrono_literals;

// The job a request started, from its accepted answer.
std::string acceptedJob(const ipc::Envelope& answer) {
  EXPECT_EQ(answer.Status, ipc::StatusAccepted) << (answer.Error ? answer.Error->Code : "");
  EXPECT_EQ(answer.PayloadField, ipc::JobResponsePayloadField);
  return decodeFields(answer.Payload).texts[1];
}

// The terminal event of a job whose events carry its ID and state in these
// fields: a diagnostics job's (a repair's) carry them in fields 2 and 3.
wireFields followJobIn(test::IPCClient& client, const std::string& jobID, std::uint32_t idField,
                       std::uint32_t stateField) {
  for (;;) {
    auto event = client.NextEvent();
    if (!event) {
      ADD_FAILURE() << event.error().Message();
      return {};
    }
    wireFields decoded = decodeFields(event->Payload);
    if (decoded.texts[idField] != jobID) continue;
    const std::string& state = decoded.texts[stateField];
    if (state == "SUCCEEDED" || state == "FAILED" || state == "CANCELED") return decoded;
  }
}

TEST_F(NetworkRoad, MeasuresRepairsDisconnectsAndCancelsRoomJobsThroughThePipe) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  std::unique_ptr<test::IPCClient> connected = Connect();
  ASSERT_TRUE(connected);
  test::IPCClient& client = *connected;
  ASSERT_TRUE(client.Hello());
  const auto [profileID, deviceID] = EnsureIdentity(client);
  ASSERT_FALSE(profileID.empty());
  const Time now = std::chrono::system_clock::now();
  svc::SignedNetworkSnapshot snapshot =
      svc::testing::validTestSnapshot(1, deviceID, std::string(kRoom), now - std::chrono::minutes(1));
  wireFields active = ActivateRoom(client, profileID, snapshot);
  ASSERT_EQ(active.texts[2], "SUCCEEDED") << active.texts[3] << " " << active.texts[4];
  const std::string routeOfPeer = "100.64.0.3 proto static scope link metric 5";
  ASSERT_NE(sh("ip -4 route show dev QuillBrook").find(routeOfPeer), std::string::npos);

  // An explicit measurement of the room's peers is a job of its own, ended
  // with its terminal event.
  auto measure = [&] {
    encoding::Bytes m;
    wire::AppendStringField(m, 1, profileID);
    wire::AppendStringField(m, 2, kRoom);
    wire::AppendVarintField(m, 4, static_cast<std::uint64_t>(UnixMilli(std::chrono::system_clock::now() + 15s)));
    return m;
  };
  // In its first 10 s the service accepts no manual measurement, and says
  // how long to wait.
  ipc::Envelope early = Call(client, ipc::OperationMeasurePeers, measure());
  std::uint32_t wait = 0;
  if (early.Status == ipc::StatusError) {
    ASSERT_TRUE(early.Error);
    EXPECT_EQ(early.Error->Code, "MEASUREMENT_RATE_LIMITED");
    EXPECT_EQ(early.Error->Category, ipc::ErrorConflict);
    EXPECT_TRUE(early.Error->Retryable);
    wait = early.Error->RetryAfterMilliseconds.value_or(0);
    EXPECT_TRUE(wait >= 1 && wait <= 10'000) << wait;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
  }
  const std::string measureJob = acceptedJob(Call(client, ipc::OperationMeasurePeers, measure()));
  ASSERT_EQ(measureJob.size(), 36u);
  wireFields measured = FollowJob(client, measureJob);
  EXPECT_EQ(measured.texts[2], "SUCCEEDED") << measured.texts[4];
  EXPECT_EQ(measured.numbers[3], 100u);

  // A route of the room removed behind the service's back comes back with
  // a repair of the routes it owns; an unconfirmed repair is refused.
  ASSERT_EQ(test::RunCommand("ip route del 100.64.0.3 dev QuillBrook").first, 0);

  encoding::Bytes unconfirmed;
  wire::AppendStringField(unconfirmed, 1, "ROUTES");
  ipc::Envelope refused = Call(client, ipc::OperationRepairOwnedNetworkResources, unconfirmed);
  EXPECT_EQ(refused.Status, ipc::StatusError);
  encoding::Bytes repair = unconfirmed;
  wire::AppendVarintField(repair, 2, 1);
  const std::string repairJob = acceptedJob(Call(client, ipc::OperationRepairOwnedNetworkResources, repair));
  ASSERT_EQ(repairJob.size(), 36u);
  wireFields repaired = followJobIn(client, repairJob, 2, 3);
  EXPECT_EQ(repaired.texts[3], "SUCCEEDED") << repaired.texts[5];
  EXPECT_NE(sh("ip -4 route show dev QuillBrook").find(routeOfPeer), std::string::npos)
      << sh("ip -4 route show dev QuillBrook");

  // The user disconnects the room: the job ends, and the tunnel device and
  // its routes are gone.
  encoding::Bytes disconnect;
  wire::AppendStringField(disconnect, 1, profileID);
  wire::AppendStringField(disconnect, 2, "USER_REQUEST");
  const std::string disconnectJob = acceptedJob(Call(client, ipc::OperationDisconnectRoom, disconnect));
  ASSERT_EQ(disconnectJob.size(), 36u);
  wireFields disconnected = FollowJob(client, disconnectJob);
  EXPECT_EQ(disconnected.texts[2], "SUCCEEDED") << disconnected.texts[4];
  EXPECT_NE(test::RunCommand("ip -o link show QuillBrook").first, 0) << "the room's device stayed";
  EXPECT_NE(test::RunCommand("nft list table inet quillbrook_network_v1").first, 0) << "the room's firewall stayed";

  // An activation whose snapshot fetch the device API holds back is
  // canceled by its owner before its commit point: the room stays out.
  // The held fetch's state outlives this test body: the service may fetch
  // again after the hold is released.
  struct hold {
    std::mutex mu;
    std::condition_variable cv;
    bool asked = false, released = false;
    void release() {
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    }
  };
  auto held = std::make_shared<hold>();
  api.server.Handle(std::string(svc::kNetworkSnapshotCurrentPath),
                    [held](const test::HttpRequest&, test::HttpResponse& res) {
                      std::unique_lock lock(held->mu);
                      held->asked = true;
                      held->cv.notify_all();
                      held->cv.wait_for(lock, kHangLimit, [&] { return held->released; });
                      res.status = 503;
                    });
  struct releaseOnExit {
    std::shared_ptr<hold> h;
    ~releaseOnExit() { h->release(); }
  } released{held};
  encoding::Bytes activate;
  wire::AppendStringField(activate, 1, profileID);
  wire::AppendStringField(activate, 2, kRoom);
  wire::AppendVarintField(activate, 3, snapshot.ConfigVersion);
  const std::string heldJob = acceptedJob(Call(client, ipc::OperationActivateRoom, activate));
  ASSERT_EQ(heldJob.size(), 36u);
  {
    std::unique_lock lock(held->mu);
    ASSERT_TRUE(held->cv.wait_for(lock, kHangLimit, [&] { return held->asked; }))
        << "the activation never fetched its snapshot";
  }
  encoding::Bytes cancel;
  wire::AppendStringField(cancel, 1, heldJob);
  ipc::Envelope canceling = Call(client, ipc::OperationCancelJob, cancel);
  ASSERT_EQ(canceling.Status, ipc::StatusOK) << (canceling.Error ? canceling.Error->Code : "");
  EXPECT_EQ(decodeFields(canceling.Payload).texts[1], heldJob);
  EXPECT_EQ(decodeFields(canceling.Payload).texts[2], "PRECHECK") << "its state when it was canceled";
  wireFields canceled = FollowJob(client, heldJob);
  EXPECT_EQ(canceled.texts[2], "CANCELED") << canceled.texts[4];
  EXPECT_NE(test::RunCommand("ip -o link show QuillBrook").first, 0) << "a canceled activation brought the room up";
  // Canceling it again changes nothing and answers its recorded end.
  ipc::Envelope again = Call(client, ipc::OperationCancelJob, cancel);
  ASSERT_EQ(again.Status, ipc::StatusOK) << (again.Error ? again.Error->Code : "");
  EXPECT_EQ(decodeFields(again.Payload).texts[2], "CANCELED");
}

}  // namespace
}  // namespace qb::e2e
