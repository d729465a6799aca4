#include "desktop/service/network/room_switch.h"

#include <gtest/gtest.h>

#include "desktop/ipc/messages_room.h"
#include "desktop/service/device/device_api_client.h"
#include "desktop/service/network/network_actor_test_fixture.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;

const std::string kOtherSID = "S-1-22-1-1001";
const encoding::Bytes kCorrelation(16, 0x7e);

encoding::Bytes operation(std::uint8_t n) { return encoding::Bytes(16, n); }

class FakeControls final : public ControlRuntime {
 public:
  Error Activate(std::string_view profileID) override { return note("activate " + std::string(profileID)); }
  Error Deactivate(std::string_view profileID) override { return note("deactivate " + std::string(profileID)); }
  std::vector<std::string> Calls() {
    sync::MutexLock lock(mu);
    return calls;
  }
  sync::Mutex mu;
  std::vector<std::string> calls GUARDED_BY(mu);
  Error err GUARDED_BY(mu);

 private:
  Error note(std::string call) {
    sync::MutexLock lock(mu);
    calls.push_back(std::move(call));
    return err;
  }
};

// Profiles of the test's users: A is the owner's, B the other user's.
class FakeProfiles final : public RoomSwitchProfiles {
 public:
  Result<DeviceIdentity> OwnedProfile(const Context&, std::string_view sid, std::string_view profileID) override {
    const bool owner = trimmedSID(sid) == kOwnerSID && profileID == kProfileA;
    const bool other = trimmedSID(sid) == kOtherSID && profileID == kProfileB;
    if (!owner && !other) return Fail(ErrIdentityNotFound);
    return DeviceIdentity{.ProfileID = std::string(profileID),
                          .DeviceID = owner ? kDeviceA : "d0000000-0000-4000-8000-00000000000b",
                          .CredentialEpoch = 1,
                          .State = "ACTIVE"};
  }
};

class RoomSwitchTest : public SnapshotNetworkActorTest {
 protected:
  void SetUp() override {
    SnapshotNetworkActorTest::SetUp();
    startActor();
    setDigest(kProfileA, kOwnerSID);
    setDigest(kProfileB, kOtherSID);
    beForeground(kOwnerSID);
    auto made = NewRoomSwitchManager(db.get(), std::make_unique<FakeProfiles>(), state.get(), actor.get(), &controls,
                                     clock, {.logger = log::Logger(logs), .events = events.get()});
    ASSERT_TRUE(made) << made.error().Message();
    rooms = *made;
    nextBundle(bundle(snapshot()));
  }
  void TearDown() override {
    release.Close();
    rooms.reset();
    SnapshotNetworkActorTest::TearDown();
  }
  void setDigest(const std::string& profile, const std::string& sid) {
    const auto digest = sidDigest(sid);
    exec("UPDATE device_identities SET sid_digest=? WHERE profile_id=?", encoding::Bytes(digest.begin(), digest.end()),
         profile);
  }
  void beForeground(const std::string& sid) {
    ASSERT_FALSE(state->SetForegroundSID(Context(), sid));
    ASSERT_TRUE(actor->ForegroundSIDChanged(Context(), sid));
  }
  void nextBundle(const SnapshotBundle& b) {
    sync::MutexLock lock(fetcher->mu);
    fetcher->next = b;
  }
  // Downloads wait until release closes.
  void holdDownloads() {
    sync::MutexLock lock(fetcher->mu);
    fetcher->duringFetch = [this] { release.Wait(); };
  }
  Result<ipcJob> activate(std::uint8_t op, bool confirmed = false, const std::string& sid = kOwnerSID,
                          const std::string& profile = kProfileA) {
    return rooms->Activate(Context(), sid, profile, kRoom, 7, confirmed, operation(op), kCorrelation);
  }
  struct jobRow {
    std::string state;
    std::int64_t progress;
    std::optional<std::string> error;
    std::optional<std::int64_t> finished;
  };
  jobRow row(const std::string& jobID) {
    auto r = db->DB.With([&](sqlite::Connection& c) {
      return c.QueryOne<std::string, std::int64_t, std::optional<std::string>, std::optional<std::int64_t>>(
          "SELECT state,progress,error_id,finished_at FROM service_jobs WHERE job_id=?", jobID);
    });
    EXPECT_TRUE(r) << r.error().Message();
    auto& [s, p, e, f] = *r;
    return {s, p, e, f};
  }
  // Waits for the job's end event and returns its payload.
  encoding::Bytes waitEnd(const std::string& jobID) {
    for (std::size_t n = 1; events->WaitFor(n); ++n) {
      auto all = events->Events();
      for (const auto& e : all) {
        if (e.Type == ipc::EventJobTerminal && e.ResourceID == jobID) return e.Payload;
      }
    }
    ADD_FAILURE() << "no end of " << jobID;
    return {};
  }
  static encoding::Bytes end(const std::string& jobID, std::string state, std::string code = "") {
    return ipc::MarshalRoomSwitchEvent(
        {.JobID = jobID, .State = std::move(state), .Progress = 100, .ErrorCode = std::move(code)});
  }

  std::shared_ptr<StateActor> state = NewStateActor(clock);
  FakeControls controls;
  std::shared_ptr<testutil::RecordingPublisher> events = std::make_shared<testutil::RecordingPublisher>();
  std::shared_ptr<RoomSwitchManager> rooms;
  sync::Signal release;
};

TEST_F(RoomSwitchTest, ActivationRunsToSuccess) {
  auto job = activate(1);
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ(job->State, "PRECHECK");
  EXPECT_EQ(waitEnd(job->ID), end(job->ID, "SUCCEEDED"));
  ASSERT_FALSE(rooms->Wait(Context(), job->ID));
  auto all = events->Events();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Payload, ipc::MarshalRoomSwitchEvent({.JobID = job->ID, .State = "PRECHECK", .Progress = 5}));
  EXPECT_EQ(all[1].Payload, ipc::MarshalRoomSwitchEvent({.JobID = job->ID, .State = "COMMITTING", .Progress = 50}));
  EXPECT_EQ(all[1].Type, ipc::EventRoomSwitchProgress);
  EXPECT_EQ(all[2].CorrelationID, kCorrelation);
  const jobRow done = row(job->ID);
  EXPECT_EQ(done.state, "SUCCEEDED");
  EXPECT_EQ(done.progress, 100);
  EXPECT_EQ(done.error, std::nullopt);
  EXPECT_EQ(done.finished, UnixMilli(kNoon));
  EXPECT_EQ(controls.Calls(), (std::vector<std::string>{"deactivate " + kProfileA, "activate " + kProfileA}));
  EXPECT_EQ(applyState(snapshot()), "ACTIVE");
  EXPECT_EQ(activeProfile().phase, "ACTIVE");

  // The same client operation again: the stored job, nothing started.
  auto again = activate(1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, job->ID);
  EXPECT_EQ(again->State, "SUCCEEDED");
  EXPECT_EQ(rooms->Activate(Context(), kOtherSID, kProfileB, kRoom, 7, true, operation(1), kCorrelation).error(),
            ErrIdentityAuthorization);  // not the foreground user
  // A finished job of the caller answers its state when cancelled.
  auto cancelled = rooms->Cancel(Context(), kOwnerSID, job->ID);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->State, "SUCCEEDED");
  EXPECT_EQ(rooms->Cancel(Context(), kOtherSID, job->ID).error(), ErrRoomJobNotFound);
}

TEST_F(RoomSwitchTest, AdmissionRefusals) {
  EXPECT_EQ(rooms->Activate(Context(), kOtherSID, kProfileA, kRoom, 7, false, operation(1), kCorrelation).error(),
            ErrIdentityAuthorization);
  EXPECT_EQ(rooms->Activate(Context(), kOwnerSID, kProfileB, kRoom, 7, false, operation(1), kCorrelation).error(),
            ErrIdentityNotFound);
  EXPECT_EQ(rooms->Activate(Context(), kOwnerSID, kProfileA, kRoom, 7, false, encoding::Bytes(15, 1), kCorrelation)
                .error()
                .Message(),
            "client operation identifier must contain 16 bytes");
  EXPECT_EQ(count("SELECT count(*) FROM service_jobs"), 0);

  holdDownloads();
  auto running = activate(1);
  ASSERT_TRUE(running);
  EXPECT_EQ(activate(2).error(), ErrRoomSwitchBusy);
  auto repeat = activate(1);  // a repeat while it runs
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->ID, running->ID);
  EXPECT_EQ(repeat->State, "PRECHECK");
  EXPECT_EQ(count("SELECT count(*) FROM service_jobs"), 1);

  // Cancelled during the download: CANCELED, no code.
  EXPECT_EQ(rooms->Cancel(Context(), kOtherSID, running->ID).error(), ErrRoomJobNotFound);
  auto cancelled = rooms->Cancel(Context(), kOwnerSID, running->ID);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->State, "PRECHECK");
  release.Close();
  EXPECT_EQ(waitEnd(running->ID), end(running->ID, "CANCELED"));
  EXPECT_EQ(row(running->ID).error, std::nullopt);
  EXPECT_EQ(row(running->ID).state, "CANCELED");
  EXPECT_TRUE(driver->Calls().empty());
}

TEST_F(RoomSwitchTest, FailureCodes) {
  struct row {
    Error fetchErr;
    std::string code;
  };
  const std::vector<row> rows = {
      {deviceAPIResponseError{.statusCode = 429}.Err(), "RATE_LIMITED"},
      {deviceAPIResponseError{.statusCode = 426, .code = "CLIENT_UPGRADE_REQUIRED"}.Err(), "CLIENT_UPGRADE_REQUIRED"},
      {Error::New("offline"), "ROOM_PREFLIGHT_FAILED"},
  };
  std::uint8_t op = 1;
  for (const auto& r : rows) {
    {
      sync::MutexLock lock(fetcher->mu);
      fetcher->err = r.fetchErr;
    }
    auto job = activate(op++);
    ASSERT_TRUE(job) << job.error().Message();
    EXPECT_EQ(waitEnd(job->ID), end(job->ID, "FAILED", r.code)) << r.code;
  }
  {
    sync::MutexLock lock(fetcher->mu);
    fetcher->err = {};
    // The preflight takes so long that the lease is gone by the commit.
    fetcher->duringFetch = [this] { clock.Advance(31min); };
  }
  auto late = activate(op++);
  ASSERT_TRUE(late);
  EXPECT_EQ(waitEnd(late->ID), end(late->ID, "FAILED", "SNAPSHOT_INVALID"));
  bool logged = false;
  for (const auto& rec : logs->Records()) logged = logged || rec.message == "房间切换失败";
  EXPECT_TRUE(logged);
}

TEST_F(RoomSwitchTest, TakeoverNeedsConfirmationAndLeavesANotice) {
  // The other user's network is selected.
  select(kProfileB, kOtherRoom, 3, "FOREGROUND_REVOKED");
  EXPECT_EQ(activate(1).error(), ErrTakeoverConfirmationRequired);
  ASSERT_TRUE(events->WaitFor(1));
  EXPECT_EQ(events->Events()[0].Type, ipc::EventTakeoverRequired);
  EXPECT_EQ(events->Events()[0].ResourceID, kProfileA);
  EXPECT_EQ(events->Events()[0].Payload,
            ipc::MarshalRoomSwitchEvent({.State = "TAKEOVER_REQUIRED", .ErrorCode = "TAKEOVER_REQUIRED"}));
  EXPECT_EQ(count("SELECT count(*) FROM service_jobs"), 0);

  auto job = activate(1, true);
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ(waitEnd(job->ID), end(job->ID, "SUCCEEDED"));
  auto notices = rooms->PendingTakeoverEvents(Context(), kOtherSID, kCorrelation);
  ASSERT_TRUE(notices) << notices.error().Message();
  ASSERT_EQ(notices->size(), 1u);
  EXPECT_EQ((*notices)[0].Type, ipc::EventTakeoverCompleted);
  EXPECT_EQ((*notices)[0].Payload, ipc::MarshalRoomSwitchEvent({.State = "TAKEOVER_COMPLETED",
                                                                .Progress = 100,
                                                                .ErrorCode = "FOREGROUND_TAKEOVER"}));
  // Offered again on every call, for 24 hours.
  EXPECT_EQ(rooms->PendingTakeoverEvents(Context(), kOtherSID, kCorrelation)->size(), 1u);
  EXPECT_TRUE(rooms->PendingTakeoverEvents(Context(), kOwnerSID, kCorrelation)->empty());
  clock.Advance(24h);
  EXPECT_TRUE(rooms->PendingTakeoverEvents(Context(), kOtherSID, kCorrelation)->empty());
  EXPECT_FALSE(rooms->PendingTakeoverEvents(Context(), "  ", kCorrelation));
  EXPECT_FALSE(rooms->PendingTakeoverEvents(Context(), kOtherSID, encoding::Bytes(8, 1)));
}

TEST_F(RoomSwitchTest, DisconnectAndDrain) {
  applyCurrent(snapshot());
  auto job = rooms->Disconnect(Context(), kOwnerSID, kProfileA, operation(9), kCorrelation);
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ(waitEnd(job->ID), end(job->ID, "SUCCEEDED"));
  EXPECT_EQ(activeProfile().profile, std::nullopt);
  EXPECT_EQ(controls.Calls(), (std::vector<std::string>{"deactivate " + kProfileA}));

  // A failed disconnect.
  applyCurrent(snapshot(8, 4));
  driver->FailAt("remove", Error::New("route delete failed"));
  auto failed = rooms->Disconnect(Context(), kOwnerSID, kProfileA, operation(10), kCorrelation);
  ASSERT_TRUE(failed);
  EXPECT_EQ(waitEnd(failed->ID), end(failed->ID, "FAILED", "DISCONNECT_FAILED"));

  // Draining cancels the running job and refuses new ones; repeats still
  // find their jobs.
  nextBundle(bundle(snapshot()));
  holdDownloads();
  auto running = activate(1);
  ASSERT_TRUE(running);
  auto [ended, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(Is(rooms->Drain(ended), ErrCanceled));  // the job still runs
  release.Close();
  EXPECT_FALSE(rooms->Drain(Context()));
  EXPECT_EQ(row(running->ID).state, "CANCELED");
  EXPECT_EQ(activate(2).error(), ErrRoomSwitchDraining);
  auto repeat = rooms->Disconnect(Context(), kOwnerSID, kProfileA, operation(9), kCorrelation);
  ASSERT_TRUE(repeat);
  EXPECT_EQ(repeat->ID, job->ID);
}

}  // namespace
}  // namespace qb::desktop::service
