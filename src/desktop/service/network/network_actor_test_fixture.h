// The fixture of the network actor's tests: a real service.db in a
// temporary folder with two device profiles, a manual clock at noon, the
// fake driver, fetcher and timers, and signed snapshots that verify.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/sqlite/sqlite.h"
#include "base/time/clock.h"
#include "desktop/service/network/network_actor.h"
#include "desktop/service/network/network_test_fakes.h"
#include "desktop/service/networksnapshot/snapshot_test_bundles.h"
#include "desktop/storage/store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {

inline const std::string kProfileA = "a0000000-0000-4000-8000-00000000000a";
inline const std::string kProfileB = "b0000000-0000-4000-8000-00000000000b";
inline const std::string kDeviceA = "d0000000-0000-4000-8000-00000000000a";
inline const std::string kRoom = "f7a1c3e5-0b2d-4f6a-8c9e-1d3b5a7c9e0f";
inline const std::string kOtherRoom = "f7a1c3e5-0b2d-4f6a-8c9e-1d3b5a7c9e10";
// The peers and the game host of the test snapshots, and the desktop user
// who owns profile A in the tests that need an owner.
inline const std::string kPeer1 = "20000000-0000-4000-8000-000000000001";
inline const std::string kPeer2 = "20000000-0000-4000-8000-000000000002";
inline const std::string kHost = "30000000-0000-4000-8000-000000000001";
inline const std::string kOwnerSID = "S-1-22-1-1000";
inline const Time kNoon = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(12);

// The driver calls a test expects, in order (testutil::FakeDriver::Calls).
using Calls = std::vector<std::string>;

// What active_profile holds.
struct ActiveProfileRow {
  std::optional<std::string> profile, room;
  std::optional<std::int64_t> version;
  std::string phase;
  std::optional<std::int64_t> deadline;
  friend bool operator==(const ActiveProfileRow&, const ActiveProfileRow&) = default;
};

// The actor's lock-requiring steps, for tests that drive them one by one
// with the lock held (see SnapshotNetworkActorTest::locked). The lock is
// taken there and the steps run in the test's callback, which the analysis
// cannot follow: each step states that it is held.
class LockedNetworkActor {
 public:
  explicit LockedNetworkActor(SnapshotNetworkActor& actor) : actor(actor) {}
  void armLeaseLocked(std::string_view profileID, Duration remaining, const SignedNetworkSnapshot& snapshot) {
    actor.mutex_.AssertHeld();
    actor.armLeaseLocked(profileID, remaining, snapshot);
  }
  void cancelLeaseLocked() {
    actor.mutex_.AssertHeld();
    actor.cancelLeaseLocked();
  }
  auto readActiveSnapshot(const Context& ctx) {
    actor.mutex_.AssertHeld();
    return actor.readActiveSnapshot(ctx);
  }
  auto readCurrentSnapshot(const Context& ctx, std::string_view profileID, std::string_view roomID) {
    actor.mutex_.AssertHeld();
    return actor.readCurrentSnapshot(ctx, profileID, roomID);
  }
  SignedNetworkSnapshot restoreSnapshotPolicyClock(Time serverTime, Time start, SignedNetworkSnapshot snapshot) const {
    actor.mutex_.AssertHeld();
    return actor.restoreSnapshotPolicyClock(serverTime, start, std::move(snapshot));
  }
  Error validateSnapshotWatermark(const Context& ctx, std::string_view profileID,
                                  const SignedNetworkSnapshot& incoming) {
    actor.mutex_.AssertHeld();
    return actor.validateSnapshotWatermark(ctx, profileID, incoming);
  }
  void startMeasurementsLocked(const SignedNetworkSnapshot& snapshot, const std::vector<OwnedRoute>& routes,
                               encoding::ByteView correlationID = {}) {
    actor.mutex_.AssertHeld();
    actor.startMeasurementsLocked(snapshot, routes, correlationID);
  }
  Error cancelMeasurementsLocked(const Context& ctx) {
    actor.mutex_.AssertHeld();
    return actor.cancelMeasurementsLocked(ctx);
  }
  Error waitSnapshotJitter(const Context& ctx) { return actor.waitSnapshotJitter(ctx); }
  bool acceptRelayNoticeLocked(const std::optional<relayAdmissionNotice>& notice, const DeviceIdentity& identity) {
    actor.mutex_.AssertHeld();
    return actor.acceptRelayNoticeLocked(notice, identity);
  }
  Error disconnectProfileLocked(const Context& ctx, std::string_view profileID, std::string_view phase) {
    actor.mutex_.AssertHeld();
    return actor.disconnectProfileLocked(ctx, profileID, phase);
  }

  SnapshotNetworkActor& actor;
};

class SnapshotNetworkActorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = storage::OpenService(Context(), dir.File("service.db"), SystemClockInstance());
    ASSERT_TRUE(store) << store.error().Message();
    db = std::move(*store);
    addProfile(kProfileA, kDeviceA, 1);
    addProfile(kProfileB, "d0000000-0000-4000-8000-00000000000b", 2);
    identity = {.ProfileID = kProfileA, .DeviceID = kDeviceA, .CredentialEpoch = 1, .State = "ACTIVE"};
    makeActor(std::make_shared<testutil::FakeDriver>());
  }
  void TearDown() override {
    actor.reset();
    if (db) {
      EXPECT_FALSE(db->Close());
    }
  }

  void makeActor(std::shared_ptr<testutil::FakeDriver> d, NetworkDriverRoles roles = {},
                 NetworkObserverRoles observers = {}) {
    actor.reset();
    driver = std::move(d);
    auto made = NewSnapshotNetworkActor(db.get(), fetcher, signer.RootPublicKey(), driver,
                                        {.clock = &clock,
                                         .schedule = timers.Schedule(),
                                         .snapshotJitter = [] { return Duration::zero(); },
                                         .driverRoles = roles,
                                         .observers = std::move(observers),
                                         .logger = log::Logger(logs),
                                         .events = publisher});
    ASSERT_TRUE(made) << made.error().Message();
    actor = *made;
  }

  void addProfile(const std::string& profile, const std::string& device, int n) {
    exec("INSERT INTO device_identities(profile_id,sid_digest,account_id,device_id,device_name,auth_public_key,"
         "network_public_key,auth_secret_id,network_secret_id,credential_epoch,state,network_revision,created_at,"
         "last_used_at) VALUES(?,?,?,?,'PC',?,?,?,?,1,'ACTIVE','r',0,0)",
         profile, encoding::Bytes(32, static_cast<std::uint8_t>(n)),
         "c0000000-0000-4000-8000-00000000000" + std::to_string(n), device,
         encoding::Bytes(32, static_cast<std::uint8_t>(0x10 + n)), encoding::Bytes(32, static_cast<std::uint8_t>(0x20 + n)),
         std::string(31, 'a') + std::to_string(n), std::string(31, 'b') + std::to_string(n));
  }

  template <typename... A>
  void exec(std::string_view sql, const A&... args) {
    Error err = db->DB.With([&](sqlite::Connection& c) { return c.Exec(sql, args...); });
    ASSERT_FALSE(err) << err.Message();
  }
  std::int64_t count(std::string_view sql) {
    auto n = db->DB.With([&](sqlite::Connection& c) { return c.QueryOne<std::int64_t>(sql); });
    EXPECT_TRUE(n) << n.error().Message();
    return n ? *n : -1;
  }
  ActiveProfileRow activeProfile() {
    auto row = db->DB.With([&](sqlite::Connection& c) {
      return c.QueryOne<std::optional<std::string>, std::optional<std::string>, std::optional<std::int64_t>,
                        std::string, std::optional<std::int64_t>>(
          "SELECT profile_id,room_id,config_version,phase,offline_deadline FROM active_profile");
    });
    EXPECT_TRUE(row) << row.error().Message();
    auto& [p, r, v, ph, d] = *row;
    return {p, r, v, ph, d};
  }
  void select(std::optional<std::string> profile, std::optional<std::string> room, std::optional<std::int64_t> version,
              std::string phase, std::optional<std::int64_t> deadline = std::nullopt) {
    exec("UPDATE active_profile SET profile_id=?,room_id=?,config_version=?,phase=?,offline_deadline=?", profile, room,
         version, phase, deadline);
  }
  // The apply_state of the snapshot's row, or "" when there is none.
  std::string applyState(const SignedNetworkSnapshot& s, const std::string& profile = kProfileA) {
    auto st = db->DB.With([&](sqlite::Connection& c) {
      return c.QueryOne<std::string>(
          "SELECT apply_state FROM network_snapshots WHERE profile_id=? AND room_id=? AND config_version=? AND "
          "snapshot_revision=? AND schema_version=?",
          profile, s.RoomID, s.ConfigVersion, s.SnapshotRevision, s.SchemaVersion);
    });
    return st ? *st : "";
  }
  std::vector<OwnedRoute> ownedRoutes() {
    auto r = db->DB.With([&](sqlite::Connection& c) { return queryOwnedRoutes(c, kAllOwnedRoutesQuery); });
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : std::vector<OwnedRoute>{};
  }
  // Stores a snapshot row in the given state, as an earlier run left it.
  void storeSnapshot(const SignedNetworkSnapshot& s, std::string state, const std::string& profile = kProfileA) {
    auto decoded = *unmarshalSignedNetworkSnapshot(signer.Sign(s));
    Error err;
    {
      sync::MutexLock lock(actor->mutex_);
      err = actor->persistPending(Context(), profile, decoded);
    }
    ASSERT_FALSE(err) << err.Message();
    exec("UPDATE network_snapshots SET apply_state=? WHERE snapshot_id=?", state, s.SnapshotID);
  }
  void storeRoute(const std::string& id, const std::string& profile = kProfileA) {
    exec("INSERT INTO route_ownership(route_id,profile_id,room_id,destination,next_hop,interface_luid,metric,created_at)"
         " VALUES(?,?,?,'100.64.0.3/32',NULL,7,5,0)",
         id, profile, kRoom);
  }

  // A schema 1 (or 2) snapshot of the room for device A.
  SignedNetworkSnapshot snapshot(std::uint64_t version = 7, std::uint64_t revision = 3, std::uint32_t schema = 1,
                                 Time issued = kNoon - std::chrono::minutes(1)) {
    return testutil::validTestSnapshot(schema, kDeviceA, kRoom, issued, version, revision);
  }
  SnapshotBundle bundle(const SignedNetworkSnapshot& s, Time serverTime = kNoon) {
    return signer.Bundle(s, serverTime);
  }
  // One synchronisation as its callers run it: the download without the
  // lock, the rest with it.
  Error sync(const SnapshotBundle& b, const Context& ctx = Context()) {
    {
      sync::MutexLock lock(fetcher->mu);
      fetcher->next = b;
    }
    auto prepared = actor->prepareSynchronization(ctx, kRoom, identity);
    if (!prepared) return prepared.error();
    sync::MutexLock lock(actor->mutex_);
    return actor->synchronizePreparedLocked(ctx, kRoom, prepared->start, identity, prepared->bundle);
  }
  // The actor after its start, with the driver's record cleared.
  void startActor() {
    ASSERT_FALSE(actor->Start(Context()));
    driver->Reset();
  }
  // Applies s as the current snapshot of the room.
  void applyCurrent(const SignedNetworkSnapshot& s) {
    Error err = sync(bundle(s));
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(applyState(s), "ACTIVE");
    driver->Reset();
  }
  // Makes profile A the caller's and the caller the foreground user.
  void ownProfileAsForeground(const std::string& sid) {
    const auto digest = sidDigest(sid);
    exec("UPDATE device_identities SET sid_digest=? WHERE profile_id=?", encoding::Bytes(digest.begin(), digest.end()),
         kProfileA);
    ASSERT_TRUE(actor->ForegroundSIDChanged(Context(), sid));
  }
  // Applies the snapshot and waits for its background run: a peer path event
  // per peer and game host, then a refresh.
  void applyAndMeasure(const SignedNetworkSnapshot& s, testutil::RecordingPublisher& events) {
    applyCurrent(s);
    ASSERT_TRUE(events.WaitFor(s.Peers.size() + s.GameHosts.size() + 1));
    events.Clear();
  }
  // Runs f with the actor's lock held.
  template <typename F>
  auto locked(F&& f) {
    sync::MutexLock lock(actor->mutex_);
    LockedNetworkActor access(*actor);
    return f(access);
  }
  std::uint64_t leaseGeneration() {
    sync::MutexLock lock(actor->mutex_);
    return actor->leaseGeneration_;
  }
  bool policyUncommitted() {
    sync::MutexLock lock(actor->mutex_);
    return actor->policyUncommitted_;
  }
  void setPolicyUncommitted(bool uncommitted) {
    sync::MutexLock lock(actor->mutex_);
    actor->policyUncommitted_ = uncommitted;
  }
  void offerError(const Error& err) {
    sync::MutexLock lock(actor->mutex_);
    actor->offerError(err);
  }
  std::optional<Error> queuedError() {
    auto got = actor->Errors().TryRecv();
    if (!got) return std::nullopt;
    return *got;
  }

  test::TempDir dir;
  std::unique_ptr<storage::Store> db;
  ManualClock clock{kNoon};
  testutil::TestSnapshotSigner signer;
  std::shared_ptr<testutil::FakeFetcher> fetcher = std::make_shared<testutil::FakeFetcher>();
  std::shared_ptr<testutil::FakeDriver> driver;
  testutil::FakeTimers timers;
  std::shared_ptr<test::LogCapture> logs = std::make_shared<test::LogCapture>();
  // The publisher the next actor is made with; none runs no background
  // measurement.
  RoomEventPublisher* publisher = nullptr;
  DeviceIdentity identity;
  std::shared_ptr<SnapshotNetworkActor> actor;
};

}  // namespace qb::desktop::service
