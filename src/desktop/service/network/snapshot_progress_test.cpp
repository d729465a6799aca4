/*
 * Runs both snapshot comparisons through tables of small edits. Each case starts from fresh copies
 * of the same fixture and applies a function that changes a field or two, so the expected result
 * follows from that edit alone. The fixture must therefore yield equal snapshots on each call and
 * hold counters that the edits can undercut.
 */
#include "desktop/service/network/snapshot_progress.h"

#include <gtest/gtest.h>

#include <functional>

#include "desktop/service/networksnapshot/snapshot_test_bundles.h"

namespace qb::desktop::service {
namespace {

// A fixed instant keeps the times handed to the fixture independent of the clock.
const Time kNoon = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(12);

// The admissions are replaced by a single known one, so that the cases below can go exactly one
// below its versions: 8 against 9 for the resource, 4 against 5 for the policy.
SignedNetworkSnapshot base(std::uint32_t schema = 2) {
  SignedNetworkSnapshot s = testutil::validTestSnapshot(schema, "d0000000-0000-4000-8000-00000000000a",
                                                       "f7a1c3e5-0b2d-4f6a-8c9e-1d3b5a7c9e0f", kNoon);
  s.PeerAdmissions = {{.PeerKind = "DEVICE",
                       .PeerID = s.Peers[0].DeviceID,
                       .AdmissionID = "80000000-0000-4000-8000-000000000001",
                       .State = "ACTIVE",
                       .ResourceVersion = 9,
                       .PolicyRevision = 5}};
  return s;
}

using Bend = std::function<void(SignedNetworkSnapshot&)>;

TEST(SameTunnelDataPlaneAuthorization, IgnoresTransportAndTimes) {
  struct Case {
    const char* name;
    Bend bend;
    bool same;
  };
  // The cases marked true touch fields that the comparison leaves out. Swapping two peers gives
  // false because the lists are compared element by element, not as sets.
  const Case cases[] = {
      {"relays", [](auto& s) { s.Relays[0].Priority = 99; }, true},
      {"admissions", [](auto& s) { s.PeerAdmissions.clear(); }, true},
      {"policy", [](auto& s) { s.NetworkPolicy->QuotaRevision = 7; }, true},
      {"versions and times", [](auto& s) {
         s.ConfigVersion = 99;
         s.SnapshotRevision = 99;
         s.IssuedAt += std::chrono::minutes(1);
       }, true},
      {"a peer's prefixes", [](auto& s) { s.Peers[0].AllowedIPv4.pop_back(); }, false},
      {"a game host's revision", [](auto& s) { s.GameHosts[0].AuthorizationRevision = 5; }, false},
      {"network key revision", [](auto& s) { s.NetworkKeyRevision = 2; }, false},
      {"own address", [](auto& s) { s.VirtualIPv4 = "100.64.0.20"; }, false},
      {"peer order", [](auto& s) { std::swap(s.Peers[0], s.Peers[1]); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedNetworkSnapshot incoming = base();
    c.bend(incoming);
    EXPECT_EQ(sameTunnelDataPlaneAuthorization(base(), incoming), c.same);
  }
}

// A case can make a step back from either side: by lowering incoming, or by raising previous and
// leaving incoming as the fixture has it, as the key and quota revision cases do.
TEST(ValidateSnapshotProgress, RefusesWhatMovesBack) {
  struct Case {
    const char* name;
    Bend previous;
    Bend incoming;
    bool stale;
  };
  auto none = [](SignedNetworkSnapshot&) {};
  // In the case with another schema, previous has schema 1 and incoming schema 2 with session
  // generation 1. It passes because the differing schema ends the check before generations are
  // compared.
  const Case cases[] = {
      {"equal", none, none, false},
      {"schema back", none, [](auto& s) { s.SchemaVersion = 1; }, true},
      {"configuration back", none, [](auto& s) { s.ConfigVersion = 6; }, true},
      {"other schema skips the rest", [](auto& s) { s.SchemaVersion = 1; },
       [](auto& s) { s.SessionGeneration = 1; }, false},
      {"session generation back", none, [](auto& s) { s.SessionGeneration = 11; }, true},
      {"network key revision back", [](auto& s) { s.NetworkKeyRevision = 2; }, none, true},
      {"schedule epoch back", none, [](auto& s) { s.ScheduleEpoch = 10; }, true},
      {"schedule epoch 0", none, [](auto& s) { s.ScheduleEpoch = 0; }, false},
      {"quota revision back", [](auto& s) { s.NetworkPolicy->QuotaRevision = 2; }, none, true},
      {"leaves the free cohort", none, [](auto& s) { s.NetworkPolicy->Cohort = "LEGACY"; }, true},
      {"enters the free cohort", [](auto& s) { s.NetworkPolicy->Cohort = "LEGACY"; }, none, false},
      {"admission policy revision back", none, [](auto& s) { s.PeerAdmissions[0].PolicyRevision = 4; }, true},
      {"admission resource version back", none, [](auto& s) { s.PeerAdmissions[0].ResourceVersion = 8; }, true},
      {"new admission", none,
       [](auto& s) {
         // The new ID finds no match in previous, so policy revision 1 is never held against the
         // earlier 5.
         s.PeerAdmissions[0].AdmissionID = "80000000-0000-4000-8000-000000000002";
         s.PeerAdmissions[0].PolicyRevision = 1;
       },
       false},
      {"lower snapshot revision is not judged here", none, [](auto& s) { s.SnapshotRevision = 1; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedNetworkSnapshot previous = base();
    SignedNetworkSnapshot incoming = base();
    c.previous(previous);
    c.incoming(incoming);
    Error err = validateSnapshotProgress(previous, incoming);
    if (c.stale) {
      EXPECT_EQ(err, ErrTransportPolicyStale);
    } else {
      // An Error converts to true when it holds a failure, so success is tested as false and the
      // message is printed if one turns up.
      EXPECT_FALSE(err) << err.Message();
    }
  }
}

}  // namespace
}  // namespace qb::desktop::service
