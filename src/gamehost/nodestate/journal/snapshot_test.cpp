/*
 * Checks snapshot validation and encoding on plain values, then the store's rules against a real
 * journal. The validation tests need no database; the store tests open a fresh journal in a
 * temporary directory each time. Rows are mostly built through the public save and accept calls,
 * and raw SQL is used just for states those calls would not write, such as another host's
 * document.
 */
#include "gamehost/nodestate/journal/snapshot.h"

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/journal/progress.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost {
namespace {

using fixtures::MakeActual;
using fixtures::MakeCommand;
using fixtures::MakeDesired;
using fixtures::OpenTestJournal;

// Any kind other than INSTANCE gives a managed data fence. Designated initializers run in order,
// so kind is compared for .Kind before .ResourceKind moves it away; the two must keep that order.
Fence deletionFence(std::string target, std::uint64_t revision = 1, std::string kind = "INSTANCE") {
  return Fence{.Kind = kind == "INSTANCE" ? FenceInstanceDeletion : FenceManagedDataDeletion,
               .ResourceKind = std::move(kind), .TargetID = std::move(target), .Revision = revision,
               .Disposition = "DESTROY"};
}

TEST(SnapshotValidation, DesiredCases) {
  auto base = [] { return MakeDesired("host-a", 1); };
  // Each case holds its own copy of the snapshot, so the blocks below can go on changing s after
  // adding it.
  struct Case {
    const char* name;
    DesiredSnapshot s;
    const char* error;  // nullptr: valid
  };
  std::vector<Case> cases;
  cases.push_back({"empty with a valid header", base(), nullptr});
  {
    auto s = base();
    s.Instances.push_back({.InstanceID = "x", .Revision = 1, .State = DesiredDeleted});
    cases.push_back({"deleted without its fence", s, "deleted instance requires a matching safety fence"});
    // Same target, but a fence of the managed data kind, so the deleted instance still counts as
    // unfenced.
    s.Fences.push_back(deletionFence("x", 1, "MANAGED_DATA"));
    cases.push_back({"a managed data fence does not count", s, "deleted instance requires a matching safety fence"});
    // The fence has revision 9 and the instance revision 1, which shows that the match ignores the
    // revision. The earlier managed data fence stays in the list and is no duplicate of this one.
    s.Fences.push_back(deletionFence("x", 9));
    cases.push_back({"deleted with its fence at any revision", s, nullptr});
  }
  {
    auto s = base();
    // The revision is not part of a fence's identity: the same kind, resource and target at
    // revisions 1 and 2 are duplicates.
    s.Fences = {deletionFence("x", 1), deletionFence("x", 2)};
    cases.push_back({"fences differing only in revision", s, "duplicate safety fence"});
    s.Fences = {deletionFence("x", 1), deletionFence("x", 1, "CONFIG")};
    cases.push_back({"fences differing in resource kind", s, nullptr});
    s.Fences = {Fence{.Kind = FenceNetworkRevocation, .TargetID = "host-a", .Revision = 1, .Disposition = "REVOKE"}};
    cases.push_back({"network fence with a disposition", s, "non-deletion fence cannot contain resource or disposition"});
  }
  {
    auto s = base();
    s.Instances.push_back({.InstanceID = "x", .Revision = 1, .State = DesiredRunning,
                           .AdapterRevision = std::string(63, 'a')});
    cases.push_back({"adapter revision of 63", s, "desired instance execution policy is invalid"});
    // Brings the adapter revision to the accepted 64 characters. Both failures in this block give
    // the same message, so without this the memory case would pass for the wrong reason.
    s.Instances[0].AdapterRevision = std::string(64, 'a');
    // A memory limit of 3 and a weight of 999 are accepted because policy revision 0 means the
    // limits are not examined. The next case sets revision 1, and then 100 bytes is refused, 64
    // MiB being 67108864.
    s.Instances[0].ResourcePolicy = {.PolicyRevision = 0, .MemoryLimitBytes = 3, .CPUWeight = 999};
    cases.push_back({"policy revision 0 is not checked", s, nullptr});
    s.Instances[0].ResourcePolicy = {.PolicyRevision = 1, .MemoryLimitBytes = 100, .CPUWeight = 10,
                                     .DiskReservePercent = 10, .EstimateRevision = 1};
    cases.push_back({"memory not a multiple of 64 MiB", s, "desired instance execution policy is invalid"});
  }
  {
    auto s = base();
    // One more than 9223372036854775807, the largest value a signed 64-bit SQLite integer column
    // can hold.
    s.Revision = 9223372036854775808ULL;
    cases.push_back({"revision 2^63", s, "revision or security epoch is invalid"});
  }
  {
    auto s = base();
    // Switches must be sorted by name, so NEW_TRANSFER before CREATE is refused, and the same two
    // entries in the other order pass below.
    s.KillSwitches = {{"NEW_TRANSFER", "OUTAGE", 1}, {"CREATE", "OUTAGE", 1}};
    cases.push_back({"kill switches out of order", s, ""});
    s.KillSwitches = {{"CREATE", "OUTAGE", 0}};
    cases.push_back({"kill switch revision 0", s, ""});
    s.KillSwitches = {{"CREATE", "OUTAGE", 1}, {"NEW_TRANSFER", "OUTAGE", 1}};
    cases.push_back({"kill switches in order", s, nullptr});
  }
  for (const auto& c : cases) {
    Error err = c.s.Validate();
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
      continue;
    }
    // Stops the test when no error came back, since the lines after it examine one. The text is
    // matched as a substring, so a prefix added by wrapping does not matter.
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(Is(err, ErrInvalidSnapshot)) << c.name;
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << c.name << ": " << err.Message();
  }
}

TEST(SnapshotValidation, ActualCases) {
  auto s = MakeActual("host-a", 1);
  s.AppliedFences = {{.Kind = FenceInstanceDeletion, .ResourceKind = "INSTANCE", .TargetID = "x", .Revision = 3},
                     {.Kind = FenceManagedDataDeletion, .ResourceKind = "BACKUP", .TargetID = "x", .Revision = 9},
                     {.Kind = FenceHostAbandon, .TargetID = "host-a", .Revision = 4}};
  EXPECT_FALSE(s.Validate());
  // The maximum is taken over fences of every kind and does not depend on position: 3, 9 and 4
  // give 9. Without fences it is 0.
  EXPECT_EQ(s.HighestAppliedFenceRevision(), 9u);
  EXPECT_EQ(MakeActual("host-a", 1).HighestAppliedFenceRevision(), 0u);

  auto bad_fence = MakeActual("host-a", 1);
  // A network fence may not name a resource kind; only the deletion fences above carry one.
  bad_fence.AppliedFences = {{.Kind = FenceNetworkRevocation, .ResourceKind = "INSTANCE", .TargetID = "h", .Revision = 1}};
  EXPECT_TRUE(Is(bad_fence.Validate(), ErrInvalidSnapshot));
  auto bad_health = MakeActual("host-a", 1);
  bad_health.Instances = {{.InstanceID = "x", .Revision = 1, .State = ActualRunning, .HealthState = "SICK"}};
  EXPECT_TRUE(Is(bad_health.Validate(), ErrInvalidSnapshot));
}

TEST(SnapshotValidation, JournalDocumentRoundTrip) {
  auto s = MakeDesired("host-a", 2);
  s.Fences = {deletionFence("x")};
  s.Instances.push_back({.InstanceID = "x", .Revision = 1, .State = DesiredDeleted});
  auto doc = MarshalDesiredSnapshot(s);
  ASSERT_TRUE(doc);
  // The exact text is pinned because the store compares bytes at an equal revision: a reordered or
  // renamed field would turn a repeated save into ErrStaleRevision. Kinds and states are written
  // as numbers, and an empty adapter revision is left out.
  EXPECT_EQ(*doc,
            R"({"host_id":"host-a","revision":2,"credential_epoch":1,"permission_epoch":1,)"
            R"("fences":[{"kind":3,"resource_kind":"INSTANCE","target_id":"x","revision":1,"disposition":"DESTROY"}],)"
            R"("instances":[{"instance_id":"x","revision":1,"state":3,"resource_policy":{"PolicyRevision":0,)"
            R"("MemoryLimitBytes":0,"CPUWeight":0,"CPULimitMillicores":0,"DiskReserveBytes":0,"DiskReservePercent":0,)"
            R"("RestartOnHostBoot":false,"EstimateRevision":0,"PendingDiskCommitmentBytes":0}}]})");
  auto back = UnmarshalDesiredSnapshot(*doc);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
  // Empty fence and instance lists are written as null, not as [].
  EXPECT_EQ(MarshalActualSnapshot(MakeActual("h", 1)).value(),
            R"({"host_id":"h","revision":1,"credential_epoch":1,"permission_epoch":1,"applied_fences":null,"instances":null})");
}

class SnapshotStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { journal_ = OpenTestJournal(dir_); }
  Error exec(std::string_view sql) {
    return journal_->With(Background(), [&](RuntimeStatement& db) { return db.ExecScript(sql); });
  }
  // Declared before journal_ because members are destroyed in reverse order: the journal closes
  // while its directory still exists.
  test::TempDir dir_;
  std::unique_ptr<Journal> journal_;
};

TEST_F(SnapshotStoreTest, DesiredMovesForwardOnly) {
  ASSERT_FALSE(SaveDesired(*journal_, Background(), MakeDesired("host-a", 5)));
  // The same revision with the same bytes is a repeat and succeeds. The next save keeps revision 5
  // but adds an instance, so its bytes differ and it is refused.
  EXPECT_FALSE(SaveDesired(*journal_, Background(), MakeDesired("host-a", 5)));
  auto changed = MakeDesired("host-a", 5);
  changed.Instances.push_back({.InstanceID = "x", .Revision = 1, .State = DesiredRunning});
  EXPECT_TRUE(Is(SaveDesired(*journal_, Background(), changed), ErrStaleRevision));
  EXPECT_TRUE(Is(SaveDesired(*journal_, Background(), MakeDesired("host-a", 4)), ErrStaleRevision));
  ASSERT_FALSE(SaveDesired(*journal_, Background(), MakeDesired("host-a", 6, 3)));
  // Revision 7 is above the stored 6, so only the epoch, lowered from 3 to 2, can cause the
  // refusal. The watermark read below still shows 6.
  EXPECT_TRUE(Is(SaveDesired(*journal_, Background(), MakeDesired("host-a", 7, 2)), ErrStaleRevision));
  EXPECT_EQ(Watermarks(*journal_, Background(), "host-a").value().DesiredRevision, 6u);
}

TEST_F(SnapshotStoreTest, AppliedFenceWatermarkNeverFalls) {
  // Not needed for the fence watermark itself, but Snapshots at the end fails unless both
  // documents are stored.
  ASSERT_FALSE(SaveDesired(*journal_, Background(), MakeDesired("host-a", 1)));
  auto a = MakeActual("host-a", 1);
  a.AppliedFences = {{.Kind = FenceHostAbandon, .TargetID = "host-a", .Revision = 7}};
  ASSERT_FALSE(SaveActual(*journal_, Background(), a));
  auto b = MakeActual("host-a", 2);
  b.AppliedFences = {{.Kind = FenceHostAbandon, .TargetID = "host-a", .Revision = 3}};
  // The second snapshot is newer and is stored whole, yet its highest fence is 3. The revision
  // moves to 2 while the fence watermark stays at 7.
  ASSERT_FALSE(SaveActual(*journal_, Background(), b));
  auto marks = Watermarks(*journal_, Background(), "host-a").value();
  EXPECT_EQ(marks.AppliedFenceRevision, 7u);
  EXPECT_EQ(marks.ActualRevision, 2u);
  auto both = Snapshots(*journal_, Background(), "host-a");
  ASSERT_TRUE(both) << both.error().Message();
  EXPECT_EQ(both->second, b);
}

TEST_F(SnapshotStoreTest, ReadersVerifyWhatTheyRead) {
  // No row at all: the database's own no-rows error from both readers.
  EXPECT_EQ(Snapshots(*journal_, Background(), "host-a").error(), ErrRecordNotFound);
  EXPECT_EQ(CurrentSnapshots(*journal_, Background(), "host-a").error(), ErrRecordNotFound);
  // A row made by acceptance, before any desired snapshot.
  ASSERT_TRUE(Accept(*journal_, Background(), MakeCommand(CommandType::StartInstance, "host-a", 1)));
  EXPECT_TRUE(Is(Snapshots(*journal_, Background(), "host-a").error(), ErrJournalCorrupt));
  EXPECT_TRUE(Is(CurrentSnapshots(*journal_, Background(), "host-a").error(), ErrJournalCorrupt));

  ASSERT_FALSE(SaveDesired(*journal_, Background(), MakeDesired("host-a", 1)));
  auto current = CurrentSnapshots(*journal_, Background(), "host-a");
  ASSERT_TRUE(current);
  // With only a desired snapshot stored, CurrentSnapshots succeeds with an empty second part,
  // while Snapshots reports the same row as corrupt because it requires both.
  EXPECT_FALSE(current->second);
  EXPECT_TRUE(Is(Snapshots(*journal_, Background(), "host-a").error(), ErrJournalCorrupt));

  // Another host's document under this host, then a digest mismatch.
  auto other = MarshalDesiredSnapshot(MakeDesired("host-b", 1)).value();
  // The digest is computed from host-b's document, so the digest check passes and only the host
  // comparison can refuse the row.
  ASSERT_FALSE(journal_->With(Background(), [&](RuntimeStatement& db) {
    return db.Exec("UPDATE host_watermarks SET desired_json = ?, desired_sha256 = ? WHERE host_id = 'host-a'",
                   encoding::AsBytes(other), encoding::ByteView(crypto::Sha256Sum(other)));
  }));
  EXPECT_TRUE(Is(CurrentSnapshots(*journal_, Background(), "host-a").error(), ErrJournalCorrupt));
  ASSERT_FALSE(exec("UPDATE host_watermarks SET desired_sha256 = zeroblob(32) WHERE host_id = 'host-a'"));
  EXPECT_TRUE(Is(CurrentSnapshots(*journal_, Background(), "host-a").error(), ErrJournalCorrupt));
}

}  // namespace
}  // namespace qb::gamehost
