/*
 * Drives the runtime memory budget of JournalStateStore against a real journal fixture, with a
 * fake adapter that answers whether a process group is alive. SetUp switches the budget on; a test
 * then builds a row in stages with Reserved and, where a process is wanted, Recorded, which needs
 * the reserved bundle. Results are checked twice where it matters: in the returned error or
 * report, and in the instance_runtime row itself. An Error is true when something failed, so
 * ASSERT_FALSE around a store call means success, while a Result is true when it holds a value.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/memorybudget/budget_error.h"
#include "gamehost/running/runtime/journal_store.h"
#include "gamehost/running/runtime/memory_markers.h"
#include "gamehost/running/runtime/native_adapter.h"
#include "gamehost/running/runtime/native_adapter_test_util.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost::runtime {
namespace {

constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr std::uint64_t kMiB = 1ULL << 20;

// The number fills the last four hex digits, so instance(50) ends in 0032. The ids differ in
// nothing else and sort in the order of n, which the tests rely on when they index Allocations.
// The text is 36 characters plus the terminator, which fits the buffer.
std::string instance(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "01890a5d-ac96-774b-bcce-b3020990%04x", n);
  return buf;
}

// An adapter that knows process groups: each instance's answer is set by the
// test (absent when not set).
class GroupAdapter : public testutil::IdleAdapter, public InstanceProcessGroupObserver {
 public:
  NativeAdapterRoles Roles() override { return {.ProcessGroups = this}; }
  // Three answers are possible: an id without an entry is not alive, an entry holding nullopt
  // makes the probe itself fail, and a set entry is returned as it is.
  Result<bool> InstanceProcessGroupAlive(const Context&, std::string_view id) override {
    auto it = alive.find(std::string(id));
    if (it == alive.end()) return false;
    if (!it->second) return Fail(Error::New("job object query failed"));
    return *it->second;
  }
  std::map<std::string, std::optional<bool>> alive;  // nullopt: the probe fails
};

// Gives one comparable string for either kind of error, the budget code when there is one and the
// message otherwise, so a failed expectation prints what really came back.
std::string codeOf(const Error& err) {
  const auto* b = As<memorybudget::BudgetError>(err);
  return b ? b->Code : (err ? err.Message() : "no error");
}

class JournalMemoryTest : public fixtures::JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    store_ = std::make_unique<JournalStateStore>(journal());
    ASSERT_FALSE(store_->SetRuntimeMemoryBudgetEnabled(ctx_, true));
  }

  // A runtime row with a port bundle (base port from n) committing bytes.
  void Reserved(int n, std::uint64_t committed = kGiB) {
    // Bases lie ten ports apart, 20010 for n=1 and 20110 for n=11, so instances in one test do not
    // compete for a port lease.
    auto bundle = BuildPortBundle(static_cast<std::uint16_t>(20000 + 10 * n), {{"GAME", "UDP", 0}});
    ASSERT_TRUE(bundle);
    ASSERT_FALSE(store_->ReservePortBundle(ctx_, instance(n), *bundle, committed));
  }
  // Call Reserved(n) first: the ownership is derived from the stored bundle. SaveProcess also
  // refuses an empty OpaqueID, hence the filler text, and it moves the row to RUNNING.
  void Recorded(int n) {
    auto bundle = store_->LoadPortBundle(ctx_, instance(n));
    ASSERT_TRUE(bundle);
    auto owner = FirewallOwnershipFor(instance(n), *bundle);
    ASSERT_TRUE(owner);
    owner->OpaqueID = "rules";
    ASSERT_FALSE(store_->SaveProcess(ctx_, ProcessHandle{instance(n), 42, "start-1", "key"}, *owner));
  }
  // Reads state, booked bytes and operation as one string. A row without an operation ends in a
  // colon, as in "FREE:0:".
  std::string RowState(int n) {
    return Scalar<std::string>("SELECT memory_budget_state||':'||runtime_memory_bytes||':'||memory_operation_id "
                               "FROM instance_runtime WHERE instance_id='" + instance(n) + "'");
  }

  Context ctx_;
  std::unique_ptr<JournalStateStore> store_;
  GroupAdapter adapter_;
};

TEST_F(JournalMemoryTest, ReservationFitsBesideTheOthersOrIsRefusedWithItsFigures) {
  Reserved(1, 6 * kGiB);  // the migration's rule: bookings start at the committed memory
  // ReservePortBundle stores the committed memory but books nothing, so the booking is written by
  // hand. No WHERE is needed while instance 1 is the sole row.
  Tamper("UPDATE instance_runtime SET runtime_memory_bytes=6*1073741824");
  Reserved(2, 2 * kGiB);

  // The other instance holds 6 GiB, so asking for 2 GiB + 64 MiB under a limit of 8 GiB overshoots
  // by 64 MiB, the 67108864 bytes expected below.
  Error over = store_->ReserveRuntimeMemory(ctx_, instance(2), 8 * kGiB, 2 * kGiB + 64 * kMiB, 3);
  const auto* b = As<memorybudget::BudgetError>(over);
  ASSERT_NE(b, nullptr) << codeOf(over);
  EXPECT_EQ(b->Code, "INSTANCE_MEMORY_BUDGET_EXCEEDED");
  EXPECT_EQ(b->Details.at("deficit_bytes").Uint64().value(), 67108864u);
  EXPECT_EQ(b->Details.at("effective_committed_bytes").Uint64().value(), 6 * kGiB);
  EXPECT_EQ(RowState(2), "UNKNOWN:0:");  // the refused reservation wrote nothing

  // An operation carried by the context ends up in the row, which lets the expectation name it
  // exactly.
  Context op = WithMemoryOperation(ctx_, instance(77));
  ASSERT_FALSE(store_->ReserveRuntimeMemory(op, instance(2), 8 * kGiB, 2 * kGiB, 3));  // equality admits
  EXPECT_EQ(RowState(2), "STARTING:2147483648:" + instance(77));
  EXPECT_EQ(Scalar<std::int64_t>("SELECT memory_policy_revision FROM instance_runtime WHERE instance_id='" +
                                 instance(2) + "'"),
            3);

  // Without an operation in the context the booking gets a fresh UUIDv7.
  Reserved(3, kGiB);
  // The bookings now add up to 6 + 2 + 1 = 9 GiB, so the limit is raised to 16 GiB to keep the
  // budget out of this case.
  ASSERT_FALSE(store_->ReserveRuntimeMemory(ctx_, instance(3), 16 * kGiB, kGiB, 1));
  std::string generated = Scalar<std::string>("SELECT memory_operation_id FROM instance_runtime WHERE instance_id='" +
                                              instance(3) + "'");
  // A UUID in text form has 36 characters, and its version digit sits at index 14, after 8 + 1 + 4
  // + 1 characters.
  EXPECT_EQ(generated.size(), 36u);
  EXPECT_EQ(generated[14], '7');
}

TEST_F(JournalMemoryTest, ReservationRefusals) {
  Reserved(1);
  Recorded(1);
  // The row already has a process. Its text is kept so the refusal can be shown to leave the
  // booking as it was.
  std::string before = RowState(1);
  EXPECT_TRUE(Is(store_->ReserveRuntimeMemory(ctx_, instance(1), 8 * kGiB, kGiB, 1), ErrInvalidCommand));
  EXPECT_EQ(RowState(1), before);
  EXPECT_TRUE(Is(store_->ReserveRuntimeMemory(ctx_, instance(9), 8 * kGiB, kGiB, 1), ErrInvalidCommand));  // no row
  EXPECT_TRUE(Is(store_->ReserveRuntimeMemory(ctx_, "../x", 8 * kGiB, kGiB, 1), ErrInvalidCommand));
  EXPECT_TRUE(Is(store_->ReserveRuntimeMemory(ctx_, instance(1), 8 * kGiB, kGiB, 0), ErrInvalidCommand));

  Reserved(2);
  // Neither an amount of 0 nor a limit of 2^63, one above the largest signed 64-bit integer, can
  // be reckoned with; both come back as unconfirmed and not as an exceeded budget.
  EXPECT_EQ(codeOf(store_->ReserveRuntimeMemory(ctx_, instance(2), 8 * kGiB, 0, 1)),
            "HOST_RUNTIME_MEMORY_UNCONFIRMED");
  EXPECT_EQ(codeOf(store_->ReserveRuntimeMemory(ctx_, instance(2), 1ULL << 63, kGiB, 1)),
            "HOST_RUNTIME_MEMORY_UNCONFIRMED");
}

TEST_F(JournalMemoryTest, ReleaseFreesUnlessTheRestartHoldsTheMemory) {
  Reserved(1);
  ASSERT_FALSE(store_->ReserveRuntimeMemory(ctx_, instance(1), 8 * kGiB, kGiB, 1));
  std::string booked = RowState(1);
  // Under the restart hold the release reports success and yet leaves the booking in place.
  ASSERT_FALSE(store_->ReleaseRuntimeMemory(WithMemoryRestartHold(ctx_, true), instance(1)));
  EXPECT_EQ(RowState(1), booked);
  // The switch does not matter to a release.
  ASSERT_FALSE(store_->SetRuntimeMemoryBudgetEnabled(ctx_, false));
  ASSERT_FALSE(store_->ReleaseRuntimeMemory(ctx_, instance(1)));
  EXPECT_EQ(RowState(1), "FREE:0:");
}

TEST_F(JournalMemoryTest, SnapshotFreesWhatIsGoneAndKeepsWhatAPendingStartWillNeed) {
  // Instance 1 has ports but no process and no entry in the adapter, so it counts as gone.
  // Instance 2 has a recorded process that the adapter reports alive.
  Reserved(1, 2 * kGiB);
  Reserved(2, kGiB);
  Recorded(2);
  adapter_.alive[instance(2)] = true;

  auto report = store_->RuntimeMemorySnapshot(ctx_, adapter_, fixtures::T0());
  ASSERT_TRUE(report) << report.error().Message();
  ASSERT_FALSE(report->Invalid) << report->Invalid.Message();
  const memorybudget::Snapshot& s = *report->Snapshot;
  EXPECT_EQ(s.Sequence, 1u);
  EXPECT_TRUE(s.Complete);
  ASSERT_EQ(s.Allocations.size(), 2u);
  EXPECT_EQ(s.Allocations[0], (memorybudget::Allocation{instance(1), "FREE", "ABSENT", 0, 1, "", 0}));
  EXPECT_EQ(s.Allocations[1], (memorybudget::Allocation{instance(2), "RUNNING", "PRESENT", kGiB, 1, "", 0}));
  EXPECT_EQ(s.TotalBytes, kGiB);
  EXPECT_EQ(RowState(1), "FREE:0:");

  // A start without a result claims the instance's committed memory.
  Command start = fixtures::MakeCommand(CommandType::StartInstance, "host-a", 1, instance(50), instance(1));
  ASSERT_TRUE(Accept(journal(), ctx_, start));
  report = store_->RuntimeMemorySnapshot(ctx_, adapter_, fixtures::T0());
  ASSERT_TRUE(report) << report.error().Message();
  ASSERT_FALSE(report->Invalid) << report->Invalid.Message();
  EXPECT_EQ(report->Snapshot->Sequence, 2u);
  // The booking returns from 0 to the 2 GiB committed by Reserved, under the id given to the start
  // command, although no process exists yet.
  EXPECT_EQ(report->Snapshot->Allocations[0],
            (memorybudget::Allocation{instance(1), "STARTING", "ABSENT", 2 * kGiB, 1, instance(50), 0}));
  EXPECT_EQ(RowState(1), "STARTING:2147483648:" + instance(50));
}

TEST_F(JournalMemoryTest, TrackedOperationKeepsTheBookingUntilReleased) {
  Reserved(1);
  ASSERT_FALSE(store_->ReserveRuntimeMemory(ctx_, instance(1), 8 * kGiB, kGiB, 1));
  store_->CompleteRuntimeMemoryStart(instance(1));  // the start returned
  // The context holds no operation here, so one is generated and travels in the returned context.
  auto [tracked, release] = store_->TrackRuntimeMemoryOperation(ctx_, instance(1));
  EXPECT_EQ(MemoryOperation(tracked).size(), 36u);

  auto report = store_->RuntimeMemorySnapshot(ctx_, adapter_, fixtures::T0());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Snapshot->Allocations[0].State, "STARTING");  // generated operation: still under way

  release();
  release();  // a second call ends nothing more
  // The row still names an operation after the release; clearing it leaves nothing that could hold
  // the booking, and the adapter reports no process.
  Tamper("UPDATE instance_runtime SET memory_operation_id=''");
  report = store_->RuntimeMemorySnapshot(ctx_, adapter_, fixtures::T0());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Snapshot->Allocations[0].State, "FREE");
}

TEST_F(JournalMemoryTest, SnapshotNeedsTheProbeAndMarksWhatItCannotSee) {
  Reserved(1);
  testutil::IdleAdapter blind;  // without the process-group probe
  auto refused = store_->RuntimeMemorySnapshot(ctx_, blind, fixtures::T0());
  ASSERT_FALSE(refused);
  EXPECT_EQ(codeOf(refused.error()), "HOST_RUNTIME_MEMORY_UNCONFIRMED");
  EXPECT_EQ(codeOf(store_->RefreshRuntimeMemory(ctx_, blind)), "HOST_RUNTIME_MEMORY_UNCONFIRMED");

  adapter_.alive[instance(1)] = std::nullopt;
  auto report = store_->RuntimeMemorySnapshot(ctx_, adapter_, fixtures::T0());
  ASSERT_TRUE(report) << report.error().Message();
  // A failed probe is not read as absence: the instance is charged its committed 1 GiB and the
  // snapshot is marked incomplete.
  EXPECT_FALSE(report->Snapshot->Complete);
  EXPECT_EQ(report->Snapshot->Allocations[0],
            (memorybudget::Allocation{instance(1), "UNKNOWN", "UNKNOWN", kGiB, 1, "", 0}));

  // Off, nothing is built and no number is taken.
  ASSERT_FALSE(store_->SetRuntimeMemoryBudgetEnabled(ctx_, false));
  report = store_->RuntimeMemorySnapshot(ctx_, blind, fixtures::T0());
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->Snapshot);
  // One number was taken, by the incomplete snapshot. The two refused calls and the one made while
  // switched off took none.
  EXPECT_EQ(Scalar<std::int64_t>("SELECT sequence FROM runtime_memory_metadata"), 1);
}

TEST_F(JournalMemoryTest, SequenceAndSwitchSurviveAReopen) {
  Reserved(1);
  ASSERT_TRUE(store_->RuntimeMemorySnapshot(ctx_, adapter_, fixtures::T0()));
  // The store works on the journal about to be closed, so it goes first. What the new store knows
  // can then come from disk alone.
  store_.reset();
  ASSERT_FALSE(journal_->Close());
  journal_ = fixtures::OpenTestJournal(dir_, &clock_);
  ASSERT_NE(journal_, nullptr);
  store_ = std::make_unique<JournalStateStore>(journal());
  // The switch was set in SetUp through the earlier store and is not set again here.
  EXPECT_TRUE(store_->RuntimeMemoryBudgetEnabled());
  auto report = store_->RuntimeMemorySnapshot(ctx_, adapter_, fixtures::T0());
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Snapshot->Sequence, 2u);
}

TEST_F(JournalMemoryTest, ElevenInstancesFailValidationAndTheRefresh) {
  for (int n = 1; n <= 11; ++n) {
    Reserved(n);
    adapter_.alive[instance(n)] = true;
  }
  auto report = store_->RuntimeMemorySnapshot(ctx_, adapter_, fixtures::T0());
  ASSERT_TRUE(report);
  ASSERT_TRUE(report->Snapshot);
  // A snapshot that fails validation is still handed back whole, with the reason beside it in
  // Invalid.
  EXPECT_EQ(report->Snapshot->Allocations.size(), 11u);
  EXPECT_EQ(report->Invalid.Message(), "invalid memory budget snapshot");
  EXPECT_EQ(store_->RefreshRuntimeMemory(ctx_, adapter_).Message(), "invalid memory budget snapshot");
  // Both the snapshot and the refresh used up a number, although each ended in the validation
  // error.
  EXPECT_EQ(Scalar<std::int64_t>("SELECT sequence FROM runtime_memory_metadata"), 2);
}

}  // namespace
}  // namespace qb::gamehost::runtime
