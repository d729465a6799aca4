/*
 * Drives a snapshot network actor through construction, start, drain, snapshot reads and
 * attachment checks, and pins down the route list derived from a snapshot. Most tests seed rows in
 * the fixture's database, call the actor, then compare three things: the calls the driver
 * recorded, the rows left behind and the error text. Start and Drain share one order: the driver
 * acts first and the rows change only after it succeeds, so a failure leaves the rows describing
 * what may still be installed. The owned-route tests need no actor, as they call a plain function.
 */
#include "desktop/service/network/network_actor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "desktop/service/network/network_actor_test_fixture.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "desktop/service/network/owned_routes.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;

// Each case breaks exactly one argument and still passes a clock, so the shared message can only
// come from that argument. The key lengths 31 and 33 sit on either side of the accepted 32.
TEST_F(SnapshotNetworkActorTest, ConstructionNeedsEveryPart) {
  auto root = signer.RootPublicKey();
  struct Case {
    const char* name;
    storage::Store* database;
    std::shared_ptr<SnapshotFetcher> fetcher;
    encoding::Bytes root;
    std::shared_ptr<NetworkDriver> driver;
  };
  const Case cases[] = {
      {"no database", nullptr, fetcher, root, driver},
      {"no fetcher", db.get(), nullptr, root, driver},
      {"no driver", db.get(), fetcher, root, nullptr},
      {"31-byte key", db.get(), fetcher, encoding::Bytes(31, 1), driver},
      {"33-byte key", db.get(), fetcher, encoding::Bytes(33, 1), driver},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = NewSnapshotNetworkActor(c.database, c.fetcher, c.root, c.driver, {.clock = &clock});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().Message(), "snapshot database, fetcher, root key, and network driver are required");
  }
  // Without a clock its leases and retries would run on real time while
  // its callers keep another.
  auto unclocked = NewSnapshotNetworkActor(db.get(), fetcher, root, driver, {});
  // Every other argument is valid here, which makes the missing clock the sole reason for refusal
  // and gives it a message of its own.
  ASSERT_FALSE(unclocked);
  EXPECT_EQ(unclocked.error().Message(), "snapshot network actor clock is required");
  // The actor keeps its own copy of the key.
  encoding::Bytes key = root;
  auto made = NewSnapshotNetworkActor(db.get(), fetcher, key, driver, {.clock = &clock, .logger = log::Discard()});
  ASSERT_TRUE(made) << made.error().Message();
  key.assign(32, 0);
}

TEST_F(SnapshotNetworkActorTest, StartRecoversFromAColdStart) {
  // One row to retire and one already retired: recovery must turn the ACTIVE row into PREVIOUS and
  // leave the other as it is.
  storeSnapshot(snapshot(), "ACTIVE");
  storeSnapshot(snapshot(6, 2), "PREVIOUS");
  // Stored in the order b, a, so the a, b order checked below cannot be plain insertion order.
  storeRoute(std::string(64, 'b'));
  storeRoute(std::string(64, 'a'), kProfileB);
  select(kProfileA, kRoom, 7, "ACTIVE", 123);

  // An Error converts to true when it holds a failure, so ASSERT_FALSE on a call means that it
  // succeeded.
  ASSERT_FALSE(actor->Start(Context()));
  EXPECT_EQ(driver->Calls(), (Calls{"start", "remove"}));
  // Every owned route, whatever its profile, in route order.
  auto removed = driver->Removed();
  ASSERT_EQ(removed.size(), 1u);
  ASSERT_EQ(removed[0].size(), 2u);
  EXPECT_EQ(removed[0][0].RouteID, std::string(64, 'a'));
  EXPECT_EQ(removed[0][1], (OwnedRoute{.RouteID = std::string(64, 'b'), .Destination = "100.64.0.3/32",
                                       .InterfaceLUID = 7, .Metric = 5}));
  EXPECT_EQ(count("SELECT count(*) FROM route_ownership"), 0);
  EXPECT_EQ(applyState(snapshot()), "PREVIOUS");
  EXPECT_EQ(applyState(snapshot(6, 2)), "PREVIOUS");
  // The room stays selected for the first resynchronisation.
  EXPECT_EQ(activeProfile(), (ActiveProfileRow{kProfileA, kRoom, 7, "DISCONNECTED", std::nullopt}));
  // The row is stamped from the fixture's clock, so the exact value can be compared.
  EXPECT_EQ(count("SELECT updated_at FROM active_profile"), UnixMilli(kNoon));

  // Nothing owned: the removal still runs (with no routes), and so does the
  // transaction.
  driver->Reset();
  // The first start already left DISCONNECTED behind. Moving the phase away from it means that
  // finding DISCONNECTED again proves the second transaction ran.
  exec("UPDATE active_profile SET phase='RESTORED'");
  ASSERT_FALSE(actor->Start(Context()));
  EXPECT_EQ(driver->Calls(), (Calls{"start", "remove"}));
  EXPECT_TRUE(driver->Removed().at(0).empty());
  EXPECT_EQ(activeProfile().phase, "DISCONNECTED");
}

// The recovery commits without waiting for the disk (every start runs it
// again); every commit after it, on the database's one connection, is
// durable again: FULL (2), whether the recovery succeeded or failed.
TEST_F(SnapshotNetworkActorTest, StartLeavesTheDatabaseDurable) {
  storeSnapshot(snapshot(), "ACTIVE");
  select(kProfileA, kRoom, 7, "ACTIVE", 123);
  // Fixes the starting level, so the equal reading after Start means the setting was put back
  // rather than never having been 2.
  ASSERT_EQ(count("PRAGMA synchronous"), 2);
  ASSERT_FALSE(actor->Start(Context()));
  EXPECT_EQ(count("PRAGMA synchronous"), 2);
  EXPECT_EQ(activeProfile().phase, "DISCONNECTED");

  driver->Reset();
  // The trigger aborts the update inside the recovery transaction, which takes Start through its
  // failure path after the driver has already succeeded.
  exec("CREATE TRIGGER refuse_disconnect BEFORE UPDATE ON active_profile BEGIN SELECT RAISE(ABORT,'refused'); END");
  EXPECT_TRUE(actor->Start(Context()));
  EXPECT_EQ(count("PRAGMA synchronous"), 2);
}

// The three failures follow the order of Start's steps: driver start, route removal, database
// transaction. The rows are compared once at the end, so that check covers all three attempts.
TEST_F(SnapshotNetworkActorTest, StartFailuresLeaveTheRows) {
  storeSnapshot(snapshot(), "ACTIVE");
  storeRoute(std::string(64, 'b'));
  select(kProfileA, kRoom, 7, "ACTIVE", 123);
  const ActiveProfileRow before = activeProfile();

  driver->FailAt("start", Error::New("tunnel device check failed"));
  Error err = actor->Start(Context());
  EXPECT_EQ(err.Message(), "start network driver: tunnel device check failed");
  // A driver that did not start is not asked to remove routes.
  EXPECT_EQ(driver->Calls(), (Calls{"start"}));

  // Reset drops the injected failure as well as the recorded calls; otherwise the start step would
  // fail again and removal would never be reached.
  driver->Reset();
  driver->FailAt("remove", Error::New("route delete failed"));
  err = actor->Start(Context());
  EXPECT_EQ(err.Message(), "remove cold-start owned routes: route delete failed");

  // A failing statement rolls back the whole recovery.
  driver->Reset();
  // Only the update of active_profile is refused, yet the route row and the ACTIVE snapshot must
  // survive too: the three changes stand or fall together.
  exec("CREATE TRIGGER refuse_disconnect BEFORE UPDATE ON active_profile BEGIN SELECT RAISE(ABORT,'refused'); END");
  err = actor->Start(Context());
  EXPECT_TRUE(err.Message().starts_with("persist cold-start disconnect: ")) << err.Message();
  EXPECT_EQ(activeProfile(), before);
  EXPECT_EQ(count("SELECT count(*) FROM route_ownership"), 1);
  EXPECT_EQ(applyState(snapshot()), "ACTIVE");
}

TEST_F(SnapshotNetworkActorTest, DrainRemovesOwnedRoutesAndClosesTheDriver) {
  storeRoute(std::string(64, 'b'));
  storeRoute(std::string(64, 'a'), kProfileB);
  storeSnapshot(snapshot(), "ACTIVE");
  select(kProfileA, kRoom, 7, "ACTIVE", 123);

  ASSERT_FALSE(actor->Drain(Context()));
  // Routes go before the driver is closed.
  EXPECT_EQ(driver->Calls(), (Calls{"remove", "close"}));
  EXPECT_EQ(driver->Removed().at(0).size(), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM route_ownership"), 0);
  EXPECT_EQ(activeProfile(), (ActiveProfileRow{kProfileA, kRoom, 7, "DISCONNECTED", std::nullopt}));
  // The applied row waits for the next start to retire it.
  EXPECT_EQ(applyState(snapshot()), "ACTIVE");
  // Closed: no lease is armed any more; a start opens the actor again.
  locked([&](LockedNetworkActor& a) {
    // The lease call itself reports nothing, so the timer list is the evidence: empty after the
    // drain, one entry once Start has run again. The callback returns 0 because locked hands back
    // its callback's result.
    a.armLeaseLocked(kProfileA, 1min, snapshot());
    return 0;
  });
  EXPECT_TRUE(timers.All().empty());
  ASSERT_FALSE(actor->Start(Context()));
  locked([&](LockedNetworkActor& a) {
    a.armLeaseLocked(kProfileA, 1min, snapshot());
    return 0;
  });
  EXPECT_EQ(timers.All().size(), 1u);
}

TEST_F(SnapshotNetworkActorTest, DrainCollectsEveryFailureAndStillCloses) {
  storeRoute(std::string(64, 'b'));
  select(kProfileA, kRoom, 7, "ACTIVE", 123);
  const ActiveProfileRow before = activeProfile();

  driver->FailAt("remove", Error::New("route delete failed"));
  driver->FailAt("close", Error::New("firewall rule removal failed"));
  Error err = actor->Drain(Context());
  // A failed removal does not skip the close, and both messages are kept, joined by a newline in
  // the order the steps ran.
  EXPECT_EQ(err.Message(), "route delete failed\nfirewall rule removal failed");
  EXPECT_EQ(driver->Calls(), (Calls{"remove", "close"}));
  // The row has to outlive the failed removal. Start takes the routes to remove from this table,
  // so deleting the row here would leave nothing to retry from.
  EXPECT_EQ(count("SELECT count(*) FROM route_ownership"), 1);
  EXPECT_EQ(activeProfile(), before);

  // The routes cannot be read: the driver still removes what it can (no
  // routes) and closes; the rows stay.
  driver->Reset();
  // Renaming the table makes the read fail while the driver has no failure injected, so the error
  // below comes from the database alone.
  exec("ALTER TABLE route_ownership RENAME TO route_ownership_gone");
  err = actor->Drain(Context());
  // (A statement compiled before the rename fails at its first step, a new
  // one when it is prepared.)
  EXPECT_TRUE(err.Message().starts_with("read route ownership: ") ||
              err.Message().starts_with("iterate route ownership: "))
      << err.Message();
  EXPECT_NE(err.Message().find("no such table: route_ownership"), std::string::npos) << err.Message();
  EXPECT_EQ(driver->Calls(), (Calls{"remove", "close"}));
  EXPECT_TRUE(driver->Removed().at(0).empty());
  // Removal and close both succeeded this time, but the selection still does not change, because
  // the owned routes could not be read.
  EXPECT_EQ(activeProfile(), before);
}

// ---- owned routes

TEST(SnapshotOwnedRoutes, AreStableSortedAndDistinct) {
  SignedNetworkSnapshot s = testutil::validTestSnapshot(1, kDeviceA, kRoom, kNoon);
  s.Peers[1].AllowedIPv4.push_back("100.64.9.0/24");  // also peer 0's
  s.GameHosts[0].AllowedIPv4.push_back("100.64.0.3/32");  // also a peer's
  s.GameHosts[0].AllowedIPv4.push_back("10.0.0.1/24");   // host bits kept
  auto routes = snapshotOwnedRoutes(kDeviceA, 7, 5, s);
  ASSERT_TRUE(routes) << routes.error().Message();
  std::set<std::string> destinations;
  for (const auto& r : *routes) {
    destinations.insert(r.Destination);
    EXPECT_EQ(r.InterfaceLUID, 7u);
    EXPECT_EQ(r.Metric, 5u);
    EXPECT_TRUE(r.NextHop.empty());
    // SHA-256 of owner, room, destination and interface, NUL-separated.
    auto digest = crypto::Sha256Sum(kDeviceA + '\0' + kRoom + '\0' + r.Destination + '\0' + "7");
    EXPECT_EQ(r.RouteID, encoding::HexEncode(encoding::ByteView(digest.data(), digest.size())));
  }
  EXPECT_EQ(destinations, (std::set<std::string>{"100.64.0.3/32", "100.64.9.0/24", "100.64.0.4/32",
                                                 "100.64.0.9/32", "10.0.0.1/24"}));
  // The set above would hide a repeated destination; the size of the list shows that the two
  // repeated prefixes added no second route.
  EXPECT_EQ(routes->size(), 5u);
  // The order is that of the hashes, so it has no relation to the order of the destinations.
  EXPECT_TRUE(std::is_sorted(routes->begin(), routes->end(),
                             [](const auto& a, const auto& b) { return a.RouteID < b.RouteID; }));
  EXPECT_EQ(*snapshotOwnedRoutes(kDeviceA, 7, 5, s), *routes);

  // Another interface or room changes every identifier.
  for (auto other : {*snapshotOwnedRoutes(kDeviceA, 8, 5, s),
                     *snapshotOwnedRoutes(kDeviceA, 7, 5, testutil::validTestSnapshot(1, kDeviceA, kOtherRoom, kNoon))}) {
    for (const auto& r : other) {
      // Compares every pair rather than equal positions, since new hashes also sort differently.
      for (const auto& mine : *routes) EXPECT_NE(r.RouteID, mine.RouteID);
    }
  }

  SignedNetworkSnapshot none = s;
  for (auto& p : none.Peers) p.AllowedIPv4.clear();
  none.GameHosts.clear();
  // A snapshot without prefixes is valid and yields an empty list, not an error.
  EXPECT_TRUE(snapshotOwnedRoutes(kDeviceA, 7, 5, none)->empty());
}

TEST(SnapshotOwnedRoutes, RefuseAnyNonCanonicalPrefix) {
  for (std::string bad : {"10.0.0.0/24 ", "10.0.0.0", "fd00::/64", "::ffff:10.0.0.0/120", "010.0.0.0/8",
                          "10.0.0.0/33", "10.0.0.0/08"}) {
    SCOPED_TRACE(bad);
    SignedNetworkSnapshot s = testutil::validTestSnapshot(1, kDeviceA, kRoom, kNoon);
    // The other prefixes stay valid, so one bad entry refuses the whole snapshot instead of being
    // dropped from the list.
    s.GameHosts[0].AllowedIPv4.push_back(bad);
    auto routes = snapshotOwnedRoutes(kDeviceA, 7, 5, s);
    ASSERT_FALSE(routes);
    EXPECT_EQ(routes.error(), ErrSnapshotInvalid);
  }
}

TEST_F(SnapshotNetworkActorTest, ReadsTheNewestActiveSnapshot) {
  auto none = locked([&](LockedNetworkActor& a) { return a.readCurrentSnapshot(Context(), kProfileA, kRoom); });
  ASSERT_TRUE(none) << none.error().Message();
  // Two layers: the read succeeded, and the optional inside it is empty. Finding no snapshot is
  // not an error.
  EXPECT_FALSE(*none);

  // Version ranks before revision, and only ACTIVE rows count. 7/9 and 9/1 drop out by state, 8/1
  // and 8/2 beat 7/3 by version, and 8/2 wins by revision.
  storeSnapshot(snapshot(7, 9), "PREVIOUS");
  storeSnapshot(snapshot(7, 3), "ACTIVE");
  storeSnapshot(snapshot(8, 1), "ACTIVE");
  storeSnapshot(snapshot(8, 2), "ACTIVE");
  storeSnapshot(snapshot(9, 1), "PERSIST_PENDING");
  auto current = locked([&](LockedNetworkActor& a) { return a.readCurrentSnapshot(Context(), kProfileA, kRoom); });
  ASSERT_TRUE(current && *current);
  EXPECT_EQ((*current)->ConfigVersion, 8u);
  EXPECT_EQ((*current)->SnapshotRevision, 2u);
  EXPECT_FALSE((*current)->policyReceivedAt);

  // The selection decides which one readActiveSnapshot means.
  auto active = locked([&](LockedNetworkActor& a) { return a.readActiveSnapshot(Context()); });
  ASSERT_TRUE(active);
  // ACTIVE snapshots are stored by now, but with no profile selected the result is empty and still
  // a success.
  EXPECT_EQ(active->profileID, "");
  EXPECT_FALSE(active->snapshot);
  select(kProfileA, kRoom, 8, "ACTIVE");
  active = locked([&](LockedNetworkActor& a) { return a.readActiveSnapshot(Context()); });
  ASSERT_TRUE(active && active->snapshot);
  EXPECT_EQ(active->profileID, kProfileA);
  EXPECT_EQ(active->snapshot->SnapshotRevision, 2u);

  // Damages only the newest row. 8/1 is still ACTIVE and readable, yet the read must fail rather
  // than quietly fall back to older configuration.
  exec("UPDATE network_snapshots SET payload=x'08' WHERE config_version=8 AND snapshot_revision=2");
  auto broken = locked([&](LockedNetworkActor& a) { return a.readCurrentSnapshot(Context(), kProfileA, kRoom); });
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "decode current network snapshot: network snapshot is invalid");
}

TEST_F(SnapshotNetworkActorTest, GameHostAttachmentMustMatchTheAppliedRoom) {
  const SignedNetworkSnapshot s = snapshot();  // 100.64.0.2, expires 12:29
  storeSnapshot(s, "ACTIVE");
  const gamehost::DesiredNetworkAttachment good{
      .RoomID = kRoom, .State = "ACTIVE", .VirtualIPv4 = {100, 64, 0, 2}, .AuthorizationRevision = 3};

  // Nothing selected.
  EXPECT_EQ(actor->ValidateGameHostAttachment(Context(), kProfileA, good), ErrGameHostAttachmentMismatch);
  select(kProfileA, kRoom, 7, "ACTIVE");
  EXPECT_FALSE(actor->ValidateGameHostAttachment(Context(), kProfileA, good));

  struct Case {
    const char* name;
    std::string owner;
    gamehost::DesiredNetworkAttachment attachment;
  };
  // Copies the good attachment and changes one field, so each refusal below has a single cause.
  auto with = [&](auto bend) {
    auto a = good;
    bend(a);
    return a;
  };
  const Case cases[] = {
      {"other owner", kProfileB, good},
      {"no owner", "", good},
      {"other room", kProfileA, with([](auto& a) { a.RoomID = kOtherRoom; })},
      {"other address", kProfileA, with([](auto& a) { a.VirtualIPv4 = {100, 64, 0, 3}; })},
      {"not active", kProfileA, with([](auto& a) { a.State = "PENDING"; })},
      {"revision 0", kProfileA, with([](auto& a) { a.AuthorizationRevision = 0; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = actor->ValidateGameHostAttachment(Context(), c.owner, c.attachment);
    EXPECT_EQ(err, ErrGameHostAttachmentMismatch);
    // Every cause gives the same error and text, so the caller cannot tell from it which field
    // differed.
    EXPECT_EQ(err.Message(), "ROOM_DETACHED");
  }

  // Up to the last millisecond before ExpiresAt.
  clock.Set(Time(std::chrono::milliseconds(SnapshotUnixMilli(s.ExpiresAt))) - 1ns);
  EXPECT_FALSE(actor->ValidateGameHostAttachment(Context(), kProfileA, good));
  // With an expiry of 12:29, the attachment still holds at 12:28:59.999999999 and is refused at
  // 12:29:00.001.
  clock.Set(Time(std::chrono::milliseconds(SnapshotUnixMilli(s.ExpiresAt) + 1)));
  EXPECT_EQ(actor->ValidateGameHostAttachment(Context(), kProfileA, good), ErrGameHostAttachmentMismatch);

  // A failed read is not a detachment; a revision of 0 never reads.
  clock.Set(kNoon);
  // The selection cannot be read now. The good attachment gets the read error, while revision 0
  // still gets the mismatch, which shows that it is checked before the database is touched.
  exec("ALTER TABLE active_profile RENAME TO active_profile_gone");
  Error err = actor->ValidateGameHostAttachment(Context(), kProfileA, good);
  EXPECT_TRUE(err.Message().starts_with("read active room snapshot owner: ")) << err.Message();
  EXPECT_EQ(actor->ValidateGameHostAttachment(Context(), kProfileA, with([](auto& a) { a.AuthorizationRevision = 0; })),
            ErrGameHostAttachmentMismatch);
  // The drain below updates this table, so it needs its name back to succeed.
  exec("ALTER TABLE active_profile_gone RENAME TO active_profile");

  ASSERT_FALSE(actor->Drain(Context()));
  // The clock is back at noon and the attachment is the good one, so the refusal comes from the
  // drain and not from expiry.
  EXPECT_EQ(actor->ValidateGameHostAttachment(Context(), kProfileA, good), ErrGameHostAttachmentMismatch);
}

}  // namespace
}  // namespace qb::desktop::service
