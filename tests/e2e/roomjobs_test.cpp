// The room jobs of the real service through the desktop pipe, in a network
// namespace of the test's own: with a room in force the desktop measures
// its peers, repairs the routes it owns after one went missing and
// disconnects the room; a new activation still fetching its snapshot is
// canceled by its owner; and a second user at the console takes the room
// over once they confirm it, which the first user learns at their next
// session.
#include <signal.h>

#include "base/sync/mutex.h"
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
      svc::testutil::validTestSnapshot(1, deviceID, std::string(kRoom), now - std::chrono::minutes(1));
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
  // In its first 10 s the service accepts no manual measurement and says
  // how long to wait; while the actor is busy it asks to try again.
  ipc::Envelope admitted;
  for (const auto until = std::chrono::steady_clock::now() + kHangLimit;;) {
    admitted = Call(client, ipc::OperationMeasurePeers, measure());
    if (admitted.Status != ipc::StatusError || std::chrono::steady_clock::now() >= until) break;
    ASSERT_TRUE(admitted.Error);
    if (admitted.Error->Code == "MEASUREMENT_RATE_LIMITED") {
      EXPECT_EQ(admitted.Error->Category, ipc::ErrorConflict);
      EXPECT_TRUE(admitted.Error->Retryable);
      const std::uint32_t wait = admitted.Error->RetryAfterMilliseconds.value_or(0);
      ASSERT_TRUE(wait >= 1 && wait <= 10'000) << wait;
      std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    } else {
      ASSERT_EQ(admitted.Error->Code, "MEASUREMENT_ADMISSION_BUSY");
      std::this_thread::sleep_for(50ms);
    }
  }
  const std::string measureJob = acceptedJob(admitted);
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
  wireFields repaired = FollowJob(client, repairJob, 2, 3);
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
    sync::Mutex mu;
    sync::CondVar cv;
    bool asked GUARDED_BY(mu) = false;
    bool released GUARDED_BY(mu) = false;
    void release() EXCLUDES(mu) {
      sync::MutexLock lock(mu);
      released = true;
      cv.NotifyAll();
    }
  };
  auto held = std::make_shared<hold>();
  api.server.Handle(std::string(svc::kNetworkSnapshotCurrentPath),
                    [held](const test::HttpRequest&, test::HttpResponse& res) {
                      sync::UniqueLock lock(held->mu);
                      held->asked = true;
                      held->cv.NotifyAll();
                      held->cv.WaitFor(lock, kHangLimit, [&]() REQUIRES(held->mu) { return held->released; });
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
    sync::UniqueLock lock(held->mu);
    ASSERT_TRUE(held->cv.WaitFor(lock, kHangLimit, [&]() REQUIRES(held->mu) { return held->asked; }))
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

  // The room is this user's again when another user takes the console and
  // activates it for a device of their own.
  api.ServeSnapshots();
  wireFields back = ActivateRoom(client, profileID, snapshot);
  ASSERT_EQ(back.texts[2], "SUCCEEDED") << back.texts[3] << " " << back.texts[4];
  (void)client.Close();
  connected.reset();
  auto restart = [&](std::optional<unsigned> user) {
    ASSERT_EQ(::kill(service.pid, SIGTERM), 0);
    EXPECT_EQ(waitExit(service.pid), 0);
    service.pid = -1;
    road.foregroundUID = user;
    ASSERT_NO_FATAL_FAILURE(StartService());
  };
  DesktopAccount second;
  ASSERT_NE(second.uid(), 0u);
  ASSERT_NO_FATAL_FAILURE(restart(second.uid()));
  std::unique_ptr<test::IPCClient> other = Connect();
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->Hello());
  const auto [otherProfile, otherDevice] = EnsureIdentity(*other);
  ASSERT_FALSE(otherProfile.empty());
  ASSERT_NE(otherProfile, profileID);
  svc::SignedNetworkSnapshot theirs =
      svc::testutil::validTestSnapshot(1, otherDevice, std::string(kRoom), std::chrono::system_clock::now() - 1min, 8, 4);
  api.SetSnapshot(signer.Sign(theirs), svc::testutil::TestSnapshotSigner::Manifest({signer.KeyRecord(api.clock.Now())}));
  encoding::Bytes take;
  wire::AppendStringField(take, 1, otherProfile);
  wire::AppendStringField(take, 2, kRoom);
  wire::AppendVarintField(take, 3, theirs.ConfigVersion);
  // Unconfirmed, the takeover is refused, and the session is told why.
  ipc::Envelope unconfirmedTake = Call(*other, ipc::OperationActivateRoom, take);
  ASSERT_EQ(unconfirmedTake.Status, ipc::StatusError);
  ASSERT_TRUE(unconfirmedTake.Error);
  EXPECT_EQ(unconfirmedTake.Error->Code, "TAKEOVER_REQUIRED");
  EXPECT_EQ(unconfirmedTake.Error->Category, ipc::ErrorConflict);
  EXPECT_EQ(unconfirmedTake.Error->MessageKey, "error.takeover_required");
  for (;;) {
    auto event = other->NextEvent();
    ASSERT_TRUE(event) << event.error().Message();
    wireFields f = decodeFields(event->Payload);
    if (f.texts[2] != "TAKEOVER_REQUIRED") continue;
    EXPECT_EQ(f.texts.count(1), 0u) << "a takeover notice names no job";
    EXPECT_EQ(f.numbers[3], 0u);
    EXPECT_EQ(f.texts[4], "TAKEOVER_REQUIRED");
    break;
  }
  wire::AppendVarintField(take, 4, 1);
  const std::string takeover = acceptedJob(Call(*other, ipc::OperationActivateRoom, take));
  wireFields taken = FollowJob(*other, takeover);
  ASSERT_EQ(taken.texts[2], "SUCCEEDED") << taken.texts[4];
  (void)other->Close();
  other.reset();

  // The first user, back at the console, is told at once that the room was
  // taken over.
  ASSERT_NO_FATAL_FAILURE(restart(std::nullopt));
  std::unique_ptr<test::IPCClient> first = Connect();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->Hello());
  for (;;) {
    auto event = first->NextEvent();
    ASSERT_TRUE(event) << event.error().Message();
    wireFields f = decodeFields(event->Payload);
    if (f.texts[2] != "TAKEOVER_COMPLETED") continue;
    EXPECT_EQ(f.texts.count(1), 0u);
    EXPECT_EQ(f.numbers[3], 100u);
    EXPECT_EQ(f.texts[4], "FOREGROUND_TAKEOVER");
    break;
  }
}

}  // namespace
}  // namespace qb::e2e
