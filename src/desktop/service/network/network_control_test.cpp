/*
 * Drives the actor's control events and resynchronisation against the fixture's real database and
 * fake driver and fetcher. A test typically writes the selection with select or applyCurrent,
 * queues the next download, calls the actor, then compares the returned room and kind of change
 * with the driver's calls, the fetch count and the stored rows. Fetch counts matter as much as
 * results, since they show whether an event was stopped before or after the download. Fetcher
 * fields are set under its own lock.
 */
#include <gtest/gtest.h>

#include <thread>

#include "desktop/service/device/device_api_client.h"
#include "desktop/service/network/network_actor.h"
#include "desktop/service/network/network_actor_test_fixture.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;

// The code is what the actor looks at; the status merely completes the response.
const Error kAccessDenied = deviceAPIResponseError{.statusCode = 403, .code = "ROOM_ACCESS_DENIED"}.Err();

// Begins with a started actor and an empty driver record, so the calls a test sees are its own.
class ControlEventsTest : public SnapshotNetworkActorTest {
 protected:
  void SetUp() override {
    SnapshotNetworkActorTest::SetUp();
    startActor();
  }
  void nextBundle(const SnapshotBundle& b) {
    sync::MutexLock lock(fetcher->mu);
    fetcher->next = b;
  }
  // Defaults stand for an event that names no version and no room. The relay admission notice is
  // left unset.
  controlNetworkResult event(std::string type, std::uint64_t version = 0, std::string room = "") {
    return actor->handleControlEvent(Context(), identity,
                                     ControlEvent{.EventID = "e1", .EventType = std::move(type), .RoomID = std::move(room),
                                                  .ConfigVersion = version});
  }
};

TEST_F(ControlEventsTest, ResynchronizeAppliesTheRoomKeptAtColdStart) {
  // Selected before the restart, left DISCONNECTED by the cold start.
  select(kProfileA, kRoom, 7, "DISCONNECTED");
  nextBundle(bundle(snapshot()));
  auto room = actor->Resynchronize(Context(), identity);
  ASSERT_TRUE(room) << room.error().Message();
  EXPECT_EQ(*room, kRoom);
  EXPECT_EQ(driver->Calls(), (Calls{"apply 7", "health"}));
  EXPECT_EQ(applyState(snapshot()), "ACTIVE");
  EXPECT_EQ(activeProfile().phase, "ACTIVE");

  // An older download than what is applied changes nothing.
  driver->Reset();
  // Version 6 loses to the applied 7 although its revision 9 is higher than 3: the config version
  // alone decides here.
  nextBundle(bundle(snapshot(6, 9)));
  room = actor->Resynchronize(Context(), identity);
  ASSERT_TRUE(room);
  EXPECT_EQ(*room, kRoom);
  EXPECT_TRUE(driver->Calls().empty());
}

TEST_F(ControlEventsTest, NothingToSynchroniseForOthersOrARevokedForeground) {
  struct row {
    std::optional<std::string> profile, room;
    std::string phase;
  };
  // In turn: nothing selected, a room selected by another profile, and the caller's own room after
  // its foreground was revoked.
  for (const row& r : {row{std::nullopt, std::nullopt, "DISCONNECTED"}, row{kProfileB, kRoom, "ACTIVE"},
                       row{kProfileA, kRoom, "FOREGROUND_REVOKED"}}) {
    select(r.profile, r.room, 7, r.phase);
    auto room = actor->Resynchronize(Context(), identity);
    ASSERT_TRUE(room);
    EXPECT_EQ(*room, "");
    // Version 8 is newer than the stored 7, so the event is not stopped as stale; the selection
    // itself has to stop it.
    controlNetworkResult result = event("room-config-changed", 8);
    EXPECT_FALSE(result.err);
    EXPECT_EQ(result.change, controlNetworkUnchanged);
    EXPECT_EQ(result.activeRoomID, "");
  }
  EXPECT_EQ(fetcher->Fetches(), 0);
  EXPECT_TRUE(driver->Calls().empty());
}

TEST_F(ControlEventsTest, AccessDeniedDisconnects) {
  applyCurrent(snapshot());
  {
    sync::MutexLock lock(fetcher->mu);
    fetcher->err = kAccessDenied;
  }
  auto room = actor->Resynchronize(Context(), identity);
  ASSERT_TRUE(room) << room.error().Message();
  EXPECT_EQ(*room, "");
  // The refusal takes the network down once, and no snapshot is applied.
  EXPECT_EQ(driver->Calls(), (Calls{"remove"}));
  EXPECT_EQ(activeProfile(), (ActiveProfileRow{std::nullopt, std::nullopt, std::nullopt, "DISCONNECTED", std::nullopt}));

  // Another failure is handed back with the room, nothing changed.
  select(kProfileA, kRoom, 7, "ACTIVE");
  {
    sync::MutexLock lock(fetcher->mu);
    fetcher->err = Error::New("offline");
  }
  room = actor->Resynchronize(Context(), identity);
  ASSERT_FALSE(room);
  // The prefix comes from the download step; Resynchronize passes the error on unchanged.
  EXPECT_EQ(room.error().Message(), "download full network snapshot: offline");
  EXPECT_EQ(activeProfile().phase, "ACTIVE");
}

TEST_F(ControlEventsTest, ADownloadOvertakenByACommitIsDiscarded) {
  applyCurrent(snapshot());
  // Version 8 is newer than the applied 7, so the version check would let it through. Only the
  // moved lease generation can discard it.
  nextBundle(bundle(snapshot(8, 1)));
  {
    sync::MutexLock lock(fetcher->mu);
    // A room switch commits while the download runs.
    fetcher->duringFetch = [&] {
      // Takes the actor's lock from inside the download, which would deadlock if Resynchronize
      // still held it there.
      locked([&](LockedNetworkActor& a) {
        a.armLeaseLocked(kProfileA, 10min, snapshot());
        return 0;
      });
    };
  }
  auto room = actor->Resynchronize(Context(), identity);
  ASSERT_TRUE(room);
  EXPECT_EQ(*room, kRoom);
  EXPECT_TRUE(driver->Calls().empty());
  // No row at all: the bundle was dropped before being stored even as pending.
  EXPECT_EQ(applyState(snapshot(8, 1)), "");

  // The same for an event; with the phase no longer connected no room is
  // reported.
  select(kProfileA, kRoom, 7, "EXPIRY_FAILED");
  controlNetworkResult result = event("peer-joined");
  EXPECT_FALSE(result.err);
  EXPECT_EQ(result.change, controlNetworkUnchanged);
  EXPECT_EQ(result.activeRoomID, "");
}

TEST_F(ControlEventsTest, EventKinds) {
  applyCurrent(snapshot());

  // Another room: nothing downloaded.
  controlNetworkResult other = event("room-config-changed", 9, kOtherRoom);
  // Version 9 would be news for the selected room, but the room is compared first.
  EXPECT_EQ(other.activeRoomID, kRoom);
  EXPECT_EQ(other.change, controlNetworkUnchanged);
  // Stale: the selection already has a newer version.
  controlNetworkResult stale = event("room-config-changed", 6);
  EXPECT_EQ(stale.change, controlNetworkUnchanged);
  EXPECT_EQ(fetcher->Fetches(), 1);  // the apply of the current snapshot

  // A newer version is announced: synchronised, kind 2.
  nextBundle(bundle(snapshot(8, 4)));
  controlNetworkResult newer = event("room-config-changed", 8);
  ASSERT_FALSE(newer.err) << newer.err.Message();
  EXPECT_EQ(newer.change, controlNetworkProfileChanged);
  EXPECT_EQ(newer.activeRoomID, kRoom);
  EXPECT_EQ(applyState(snapshot(8, 4)), "ACTIVE");

  // Same or no version: kind 1.
  nextBundle(bundle(snapshot(8, 5)));
  controlNetworkResult same = event("room-config-changed", 8);
  ASSERT_FALSE(same.err) << same.err.Message();
  EXPECT_EQ(same.change, controlNetworkStateRefreshed);
  // With version 0 neither the stale test nor the config change test applies, which leaves a plain
  // refresh.
  controlNetworkResult none = event("peer-joined");
  EXPECT_EQ(none.change, controlNetworkStateRefreshed);

  // A relay admission notice with no runtime to take it is refused.
  controlNetworkResult relay = event("relay-admission-changed");
  EXPECT_EQ(relay.change, controlNetworkUnchanged);
  EXPECT_EQ(relay.activeRoomID, kRoom);
  const int fetches = fetcher->Fetches();

  // Revocation of access: disconnected at once, without a download.
  driver->Reset();
  controlNetworkResult revoked = event("room-access-revoked");
  ASSERT_FALSE(revoked.err);
  EXPECT_EQ(revoked.change, controlNetworkProfileChanged);
  EXPECT_EQ(revoked.activeRoomID, "");
  // Compared with the count taken just before, so the earlier downloads of this test do not
  // matter.
  EXPECT_EQ(fetcher->Fetches(), fetches);
  EXPECT_EQ(driver->Calls(), (Calls{"remove"}));
  EXPECT_EQ(activeProfile().profile, std::nullopt);

  // The same answer through the exported form.
  auto room = actor->HandleControlEvent(Context(), identity, ControlEvent{.EventType = "room-access-revoked"});
  ASSERT_TRUE(room);
  EXPECT_EQ(*room, "");
}

TEST_F(ControlEventsTest, ConfigChangeWaitsItsDelayOrTheContext) {
  // The fixture's actor has a zero delay; this one waits three seconds on the manual clock, which
  // nobody advances, so the cancel is what ends the wait.
  auto made = NewSnapshotNetworkActor(db.get(), fetcher, signer.RootPublicKey(), driver,
                                      {.clock = &clock, .schedule = timers.Schedule(), .snapshotJitter = [] {
                                         return Duration(3s);
                                       }});
  ASSERT_TRUE(made);
  actor.reset();
  actor = *made;
  ASSERT_FALSE(actor->Start(Context()));
  // Written after Start, because a cold start leaves the phase DISCONNECTED.
  select(kProfileA, kRoom, 7, "ACTIVE");
  auto [ctx, cancel] = WithCancel(Context());
  controlNetworkResult result;
  std::thread waiting([&] {
    result = actor->handleControlEvent(ctx, identity,
                                       ControlEvent{.EventType = "room-config-changed", .ConfigVersion = 8});
  });
  // Makes sure the thread is inside the delay before the cancel; otherwise the context could be
  // cancelled before the wait began.
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  cancel();
  // The join also orders the thread's write to result before the reads below.
  waiting.join();
  EXPECT_TRUE(Is(result.err, ErrCanceled));
  EXPECT_EQ(result.activeRoomID, kRoom);
  EXPECT_EQ(fetcher->Fetches(), 0);
}

TEST_F(ControlEventsTest, ClosedActorIgnoresEverything) {
  // An open actor would synchronise this selection, as the cold start test shows, so the empty
  // answers below come from the drain.
  select(kProfileA, kRoom, 7, "DISCONNECTED");
  ASSERT_FALSE(actor->Drain(Context()));
  auto room = actor->Resynchronize(Context(), identity);
  ASSERT_TRUE(room);
  EXPECT_EQ(*room, "");
  EXPECT_EQ(event("peer-joined").activeRoomID, "");
  EXPECT_EQ(fetcher->Fetches(), 0);
}

}  // namespace
}  // namespace qb::desktop::service
