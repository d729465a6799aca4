/*
 * Runs a Dispatcher against a real journal in a temporary directory and a manual clock, and checks
 * both the returned outcome and what the journal holds afterwards. A test stores desired and
 * actual snapshots, puts its own handlers into the shared handler set, builds a dispatcher from
 * that set and sends commands through Dispatch. On the way a command meets acceptance, expiry, the
 * guard, the host lock, the mutation lease and then its handler, and the tests stop it at each of
 * these. Handlers run on the thread that calls Dispatch or are driven by clock advances, so
 * concurrent cases use promises and timer counts to fix the order. The start tests add two time
 * budgets and a cleanup handler on top of the same fixture.
 */
#include "gamehost/nodestate/dispatch/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "gamehost/nodestate/journal/progress.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost {
namespace {

using fixtures::Failed;
using fixtures::MakeActual;
using fixtures::MakeCheckpoint;
using fixtures::MakeCommand;
using fixtures::MakeDesired;
using fixtures::OpenTestJournal;
using fixtures::Succeeded;
using fixtures::T0;
using namespace std::chrono_literals;

// Shared state for the dispatch tests. Snapshots have to be in the journal before a command is
// sent, and handlers_ has to be filled in before dispatcher() is called, since the set is handed
// over there.
class DispatcherTest : public ::testing::Test {
 protected:
  // Leaves host-a at desired revision 1 and host-b at desired revision 2, because both draw on one
  // counter; both have actual revision 1. Tests that set a command's DesiredRevision by hand
  // depend on these numbers.
  void SetUp() override {
    journal_ = OpenTestJournal(dir_, &clock_);
    ASSERT_TRUE(journal_);
    saveState("host-a");
    saveState("host-b");
    // The default handler counts its runs, so a refused or replayed command can be told from an
    // executed one by runs_ alone.
    handlers_.ApplyResourcePolicy = handler([this](const Context&, Execution&, const Command&) {
      ++runs_;
      return qb::Result<CommandResult>(Succeeded(clock_.Now()));
    });
    // Both slots share one handler object, so stops and policy changes add to the same counter.
    handlers_.StopInstance = handlers_.ApplyResourcePolicy;
  }

  // Applied fences come with a newer actual snapshot; without them the
  // first actual snapshot stays.
  void saveState(const std::string& host, std::vector<Fence> fences = {}, std::vector<DesiredKillSwitch> switches = {},
                 std::vector<AppliedFence> applied = {}) {
    // Each save takes a new, higher desired revision, while the instance inside stays at revision
    // 1. A command for inst-1 can therefore keep naming revision 1 however often the host's
    // snapshot is replaced.
    auto d = MakeDesired(host, ++desired_revision_);
    d.Instances.push_back({.InstanceID = "inst-1", .Revision = 1, .State = DesiredRunning});
    d.Fences = std::move(fences);
    d.KillSwitches = std::move(switches);
    // A fatal assertion in this helper returns from the helper alone; a test body that called it
    // carries on with the older snapshot.
    ASSERT_FALSE(SaveDesired(*journal_, Background(), d));
    // Raised before the snapshot is built, so the first save with applied fences goes out at
    // revision 2 instead of 1.
    if (!applied.empty()) ++actual_revision_;
    auto a = MakeActual(host, actual_revision_);
    a.AppliedFences = std::move(applied);
    a.Instances.push_back({.InstanceID = "inst-1", .Revision = 1, .State = ActualRunning});
    // Repeated calls without applied fences send the same actual revision again, and the journal
    // may answer that with ErrStaleRevision. That answer is expected and leaves the earlier
    // snapshot in place; another error fails the test.
    if (Error err = SaveActual(*journal_, Background(), a); err && !Is(err, ErrStaleRevision)) FAIL() << err.Message();
  }

  static HandlerSet::Handler handler(CommandHandlerFunc::Fn fn) { return std::make_shared<CommandHandlerFunc>(std::move(fn)); }

  // Hands the dispatcher a raw pointer to the journal, which the fixture keeps owning, so a
  // dispatcher must not outlive the fixture. Several tests call this more than once to dispatch
  // over the same journal.
  std::unique_ptr<Dispatcher> dispatcher() {
    auto d = Dispatcher::New(journal_.get(), nullptr, handlers_, nullptr);
    EXPECT_TRUE(d);
    return std::move(*d);
  }

  // Builds an ApplyResourcePolicy command with a predictable ID: sequence 1 gives cmd-1 on host-a
  // and host-b-cmd-1 on host-b. Tests look records up by these literal IDs.
  Command policy(std::uint64_t seq, std::string host = "host-a") {
    // The ID is built before host is moved from in the next statement; swapping the two would read
    // a moved-from string.
    std::string id = (host == "host-a" ? "cmd-" : host + "-cmd-") + std::to_string(seq);
    return MakeCommand(CommandType::ApplyResourcePolicy, std::move(host), seq, id);
  }

  // Starts one second after T0(), so checkpoints stamped T0() + 500ms lie in the past. The clock
  // and the directory are declared before the journal and so are destroyed after it, which keeps
  // the journal's clock pointer and files valid while it closes.
  ManualClock clock_{T0() + std::chrono::seconds(1)};
  test::TempDir dir_;
  std::unique_ptr<Journal> journal_;
  HandlerSet handlers_;
  std::atomic<int> runs_{0};
  // One counter for all hosts, also raised by tests that save a desired snapshot themselves;
  // skipping it there would make a later save reuse a revision.
  std::uint64_t desired_revision_ = 0;
  std::uint64_t actual_revision_ = 1;
};

TEST_F(DispatcherTest, ExpiryHonoursTheDeliveryReceipt) {
  auto d = dispatcher();
  clock_.Advance(60s);  // every command below has expired

  // Stored by this delivery's pre-acceptance, then dispatched by the same
  // delivery: a first delivery, so it ends expired.
  Command pre = policy(1);
  // Accepting here and then passing ReceiptAccepted plays a delivery that stored the command
  // itself. Without that argument the dispatcher would find the stored command and treat it as a
  // duplicate, as the last part of this test shows.
  ASSERT_TRUE(Accept(*journal_, Background(), pre));
  auto first = d->Dispatch(Background(), pre, ReceiptAccepted);
  ASSERT_FALSE(first.Err) << first.Err.Message();
  EXPECT_EQ(first.Outcome.Receipt, ReceiptAccepted);
  ASSERT_TRUE(first.Outcome.Result);
  EXPECT_EQ(first.Outcome.Result->Failure->Code, "COMMAND_EXPIRED");
  EXPECT_EQ(first.Outcome.Result->Failure->Category, 6);
  EXPECT_FALSE(first.Outcome.Result->Failure->Retryable);
  // The digest covers the command ID, a colon and the failure code, here cmd-1:COMMAND_EXPIRED, so
  // it can be recomputed from the result alone.
  EXPECT_EQ(first.Outcome.Result->TerminalStateSHA256, crypto::Sha256Sum(pre.ID + ":COMMAND_EXPIRED"));
  EXPECT_EQ(runs_, 0);

  // Not stored before: the dispatcher's own acceptance makes it first.
  auto fresh = d->Dispatch(Background(), policy(2));
  ASSERT_TRUE(fresh.Outcome.Result);
  EXPECT_EQ(fresh.Outcome.Result->Failure->Code, "COMMAND_EXPIRED");

  // A mod command that may have run is closed as not executed instead.
  Command mod = MakeCommand(CommandType::ApplyModPlanV1, "host-a", 3);
  auto mod_first = d->Dispatch(Background(), mod);
  ASSERT_TRUE(mod_first.Outcome.Result);
  EXPECT_EQ(mod_first.Outcome.Result->Failure->Code, "MOD_DISPATCH_NOT_EXECUTED");

  // Stored by an earlier delivery: a redelivery goes on to the guard and runs.
  Command earlier = policy(4);
  ASSERT_TRUE(Accept(*journal_, Background(), earlier));
  // The same two calls as for the first command, but without the receipt: the stored row now
  // counts as an earlier delivery, and expiry no longer ends the command.
  auto redelivered = d->Dispatch(Background(), earlier);
  ASSERT_FALSE(redelivered.Err) << redelivered.Err.Message();
  EXPECT_EQ(redelivered.Outcome.Receipt, ReceiptDuplicate);
  ASSERT_TRUE(redelivered.Outcome.Result);
  EXPECT_EQ(redelivered.Outcome.Result->State, TerminalSucceeded);
  // The counter spans all four commands, so 1 means that the expired ones and the mod command did
  // not reach the counting handler.
  EXPECT_EQ(runs_, 1);
}

TEST_F(DispatcherTest, StoredResultIsReplayedWithoutTheHandler) {
  auto d = dispatcher();
  Command c = policy(1);
  // The first dispatch runs the handler and stores the result that the second one must return.
  ASSERT_EQ(d->Dispatch(Background(), c).Outcome.Result->State, TerminalSucceeded);
  saveState("host-a", {}, {{"NON_SAFETY_MUTATION", "OUTAGE", 1}});  // the guard would refuse now
  clock_.Advance(120s);                                              // and it has expired
  auto again = d->Dispatch(Background(), c);
  ASSERT_FALSE(again.Err);
  EXPECT_EQ(again.Outcome.Receipt, ReceiptDuplicate);
  EXPECT_EQ(again.Outcome.Result->State, TerminalSucceeded);
  // Still 1: the stored result is looked up before expiry, guard and handler get a say.
  EXPECT_EQ(runs_, 1);
}

// The guard's rules in their order, each refusal with the terminal state
// and code its result is stored with.
TEST_F(DispatcherTest, GuardDenialsAreStored) {
  // Gives the revocation row a counting handler. Install, Rollback and DeleteInstance stay without
  // one, so a code other than CAPABILITY_UNAVAILABLE on those rows shows that the guard refused
  // before the handler was looked up.
  handlers_.RevokeNetworkAttachment = handlers_.StopInstance;
  auto d = dispatcher();
  using Edit = std::function<void(Command&)>;
  // One row: what the host's desired state holds, which command is sent, and how it must end.
  // want_state is not looked at when want_code is null, since such a row must succeed.
  struct Case {
    const char* name;
    std::vector<Fence> fences;
    std::vector<DesiredKillSwitch> switches;
    CommandType type;
    std::string target;
    const char* want_code;  // nullptr: runs
    TerminalState want_state = TerminalCanceled;
    // Applied after the loop has filled in the command, so it can override the DesiredRevision set
    // there.
    Edit edit = nullptr;
    // A non-empty list makes saveState write a newer actual snapshot, which later rows would then
    // see as well.
    std::vector<AppliedFence> applied = {};
  };
  // Revision 5 is a deletion that the actual snapshot has not applied yet. deletionAt1 below is
  // the same fence at revision 1, used by rows that send a deletion command and vary one detail
  // against it.
  const Fence deletion{.Kind = FenceInstanceDeletion, .ResourceKind = "INSTANCE", .TargetID = "inst-1",
                       .Revision = 5, .Disposition = "DESTROY"};
  const Fence abandon{.Kind = FenceHostAbandon, .TargetID = "host-a", .Revision = 1};
  const Fence revocation{.Kind = FenceNetworkRevocation, .TargetID = "inst-1", .Revision = 1};
  const Fence dataDeletion{.Kind = FenceManagedDataDeletion, .ResourceKind = "CONFIG", .TargetID = "inst-1",
                           .Revision = 1, .Disposition = "DESTROY"};
  const Fence deletionAt1{.Kind = FenceInstanceDeletion, .ResourceKind = "INSTANCE", .TargetID = "inst-1",
                          .Revision = 1, .Disposition = "DESTROY"};
  const DesiredKillSwitch freeze{"NON_SAFETY_MUTATION", "OUTAGE", 1};
  const DesiredKillSwitch noCreate{"CREATE", "OUTAGE", 1};
  // Each row's desired snapshot replaces the one before, so fences and switches do not pile up
  // between rows. Where a fence should not reach the target, the expected code tells the rules
  // apart: inst-2 under the deletion fence of inst-1 ends in STALE_REVISION, not DELETION_FENCED.
  const Case cases[] = {
      {"a stale credential epoch", {}, {}, CommandType::ApplyResourcePolicy, "inst-1", "CREDENTIAL_REVOKED",
       TerminalFailed, [](Command& c) { c.CredentialEpoch = 2; }},
      {"a stale credential epoch on a stop", {}, {}, CommandType::StopInstance, "inst-1", "CREDENTIAL_REVOKED",
       TerminalFailed, [](Command& c) { c.CredentialEpoch = 2; }},
      {"kill switch freezes mutations", {}, {freeze}, CommandType::ApplyResourcePolicy, "inst-1", "ACTION_FORBIDDEN"},
      {"kill switch spares a stop", {}, {freeze}, CommandType::StopInstance, "inst-1", nullptr},
      // Past the guard a rollback finds no handler here: its code shows the switch let it through.
      {"kill switch spares a rollback", {}, {freeze}, CommandType::Rollback, "inst-1", "CAPABILITY_UNAVAILABLE",
       TerminalFailed},
      {"creation switch freezes an install", {}, {noCreate}, CommandType::Install, "inst-1", "ACTION_FORBIDDEN"},
      {"creation switch spares other mutations", {}, {noCreate}, CommandType::ApplyResourcePolicy, "inst-1", nullptr},
      {"a stale permission epoch", {}, {}, CommandType::ApplyResourcePolicy, "inst-1", "ACTION_FORBIDDEN",
       TerminalCanceled, [](Command& c) { c.PermissionEpoch = 2; }},
      {"a stale permission epoch on a stop", {}, {}, CommandType::StopInstance, "inst-1", nullptr, TerminalCanceled,
       [](Command& c) { c.PermissionEpoch = 2; }},
      {"pending deletion fence on the target", {deletion}, {}, CommandType::ApplyResourcePolicy, "inst-1",
       "DELETION_FENCED"},
      {"deletion fence of another instance", {deletion}, {}, CommandType::ApplyResourcePolicy, "inst-2",
       "STALE_REVISION", TerminalFailed},
      {"pending deletion fence spares a stop", {deletion}, {}, CommandType::StopInstance, "inst-1", nullptr},
      {"host abandon fences every target", {abandon}, {}, CommandType::ApplyResourcePolicy, "inst-2",
       "DELETION_FENCED"},
      {"network revocation fences every target", {revocation}, {}, CommandType::ApplyResourcePolicy, "inst-1",
       "DELETION_FENCED"},
      {"managed data deletion fences its target", {dataDeletion}, {}, CommandType::ApplyResourcePolicy, "inst-1",
       "DELETION_FENCED"},
      {"a stale desired revision", {}, {}, CommandType::ApplyResourcePolicy, "inst-1", "STALE_REVISION", TerminalFailed,
       [](Command& c) { c.DesiredRevision = 2; }},
      {"a stale actual revision", {}, {}, CommandType::ApplyResourcePolicy, "inst-1", "STALE_REVISION", TerminalFailed,
       [](Command& c) { c.ExpectedActualRevision = 2; }},
      {"a stop skips the actual revision", {}, {}, CommandType::StopInstance, "inst-1", nullptr, TerminalCanceled,
       [](Command& c) { c.ExpectedActualRevision = 2; }},
      {"a deletion of another fence revision", {deletionAt1}, {}, CommandType::DeleteInstance, "inst-1",
       "DELETION_FENCED", TerminalCanceled,
       [](Command& c) {
         // The command's fence revision and its payload are moved to 2 together, so they agree
         // with each other and differ just from the stored fence at revision 1.
         c.FenceRevision = 2;
         c.Payload = DeleteResourcePayload{.ResourceKind = "INSTANCE", .Disposition = "DESTROY", .DeletionRevision = 2};
       }},
      {"a deletion without a fence", {}, {}, CommandType::DeleteInstance, "inst-1", "DELETION_FENCED"},
      {"a deletion of another disposition", {deletionAt1}, {}, CommandType::DeleteInstance, "inst-1", "DELETION_FENCED",
       TerminalCanceled,
       [](Command& c) {
         // The payload's revision matches the fence here; the disposition is what differs, RETAIN
         // against DESTROY.
         c.Payload = DeleteResourcePayload{.ResourceKind = "INSTANCE", .Disposition = "RETAIN", .DeletionRevision = 1};
       }},
      {"a revocation backed by its fence", {revocation}, {}, CommandType::RevokeNetworkAttachment, "inst-1", nullptr},
      {"a revocation of another target", {revocation}, {}, CommandType::RevokeNetworkAttachment, "inst-2",
       "STALE_REVISION", TerminalFailed},
      // Last: the applied fence stays in the actual snapshot for later rows.
      {"a deletion fence applied at its revision is no longer pending", {deletion}, {}, CommandType::ApplyResourcePolicy,
       "inst-1", nullptr, TerminalCanceled, nullptr,
       {{.Kind = FenceInstanceDeletion, .ResourceKind = "INSTANCE", .TargetID = "inst-1", .Revision = 5}}},
  };
  // Rises with each row, so the commands sent to host-a stay distinct and in order.
  std::uint64_t seq = 0;
  // Running total of rows expected to execute, compared with runs_ after each row; a refused row
  // that still ran its handler shows up at that row.
  int want_runs = 0;
  for (const auto& c : cases) {
    saveState("host-a", c.fences, c.switches, c.applied);
    Command cmd = MakeCommand(c.type, "host-a", ++seq, "", c.target);
    // inst-1 is listed in the desired snapshot at revision 1 and is addressed by that revision.
    // Other targets are not listed, so they get the host's own revision: SetUp leaves the counter
    // at 2, and the first inst-2 row is the eleventh, so it sends 13.
    cmd.DesiredRevision = c.target == "inst-1" ? 1 : desired_revision_;
    if (c.edit) c.edit(cmd);
    auto got = d->Dispatch(Background(), cmd);
    // A refusal by the guard is an outcome with a result, not an error, so Err must be empty on
    // refused rows too.
    ASSERT_FALSE(got.Err) << c.name << ": " << got.Err.Message();
    ASSERT_TRUE(got.Outcome.Result) << c.name;
    if (c.want_code == nullptr) {
      ++want_runs;
      EXPECT_EQ(got.Outcome.Result->State, TerminalSucceeded)
          << c.name << " " << (got.Outcome.Result->Failure ? got.Outcome.Result->Failure->Code : "");
    } else {
      ASSERT_TRUE(got.Outcome.Result->Failure) << c.name;
      EXPECT_EQ(got.Outcome.Result->Failure->Code, c.want_code) << c.name;
      EXPECT_EQ(got.Outcome.Result->State, c.want_state) << c.name;
      // The refusal has to be in the journal as well, since that is what a redelivery of the
      // command would be answered with.
      EXPECT_TRUE(Record(*journal_, Background(), cmd.ID)->Result) << c.name;
    }
    EXPECT_EQ(runs_, want_runs) << c.name;
  }
}

// A retained dataset or a backup archive is named by no desired instance:
// its DELETE_MANAGED_DATA is judged at the host's revision and runs only
// with the desired fence that names it.
TEST_F(DispatcherTest, ManagedDataOfNoInstanceIsJudgedByTheHostsAuthority) {
  // Counts into the same runs_ as the default handler; no other command is sent in this test.
  handlers_.DeleteManagedData = handler([this](const Context&, Execution&, const Command&) {
    ++runs_;
    return qb::Result<CommandResult>(Succeeded(clock_.Now()));
  });
  auto d = dispatcher();
  struct Case {
    const char* name;
    std::string kind;
    // Whether the desired snapshot carries a fence for exactly this item.
    bool fenced;
    const char* want_code;  // nullptr: runs
  } cases[] = {
      {"a retained dataset with its fence", "RETAINED", true, nullptr},
      {"a backup with its fence", "BACKUP", true, nullptr},
      {"a retained dataset without a fence", "RETAINED", false, "DELETION_FENCED"},
  };
  std::uint64_t seq = 0;
  int want_runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++seq;
    // A fresh target per row, item-1 to item-3, so no row can lean on a fence or record of
    // another.
    const std::string target = "item-" + std::to_string(seq);
    std::vector<Fence> fences;
    if (c.fenced) {
      // Kind, target, revision and disposition repeat what the command's payload says below, so
      // the fence names exactly the item to be deleted.
      fences.push_back({.Kind = FenceManagedDataDeletion, .ResourceKind = c.kind, .TargetID = target,
                        .Revision = 1, .Disposition = "DESTROY"});
    }
    saveState("host-a", fences);
    Command cmd = MakeCommand(CommandType::DeleteManagedData, "host-a", seq, "", target);
    cmd.Payload = DeleteResourcePayload{.ResourceKind = c.kind, .Disposition = "DESTROY", .DeletionRevision = 1};
    // Read after saveState has raised it. The rows therefore send 3, 4 and 5; reading it earlier
    // would send the previous snapshot's revision.
    cmd.DesiredRevision = desired_revision_;
    auto got = d->Dispatch(Background(), cmd);
    ASSERT_FALSE(got.Err) << got.Err.Message();
    ASSERT_TRUE(got.Outcome.Result);
    if (c.want_code == nullptr) {
      ++want_runs;
      EXPECT_EQ(got.Outcome.Result->State, TerminalSucceeded)
          << (got.Outcome.Result->Failure ? got.Outcome.Result->Failure->Code : "");
    } else {
      ASSERT_TRUE(got.Outcome.Result->Failure);
      EXPECT_EQ(got.Outcome.Result->Failure->Code, c.want_code);
    }
    EXPECT_EQ(runs_, want_runs);
  }
}

// A command already past an irreversible checkpoint is still run after its permission epoch went
// stale, but in safety-only mode. Without that checkpoint the guard answers the same staleness
// with ACTION_FORBIDDEN.
TEST_F(DispatcherTest, SafetyOnlyExecutionCannotSucceed) {
  Command c = policy(1);
  ASSERT_TRUE(Accept(*journal_, Background(), c));
  // The last argument marks the checkpoint as irreversible. It is written directly to the journal,
  // as if an earlier run had got this far and stopped.
  ASSERT_FALSE(SaveCheckpoint(*journal_, Background(), c.ID, MakeCheckpoint("COMMITTING", 50, T0() + 500ms, true)));
  auto d2 = MakeDesired("host-a", ++desired_revision_, 2);  // the permission epoch moved on
  d2.Instances.push_back({.InstanceID = "inst-1", .Revision = 1, .State = DesiredRunning});
  ASSERT_FALSE(SaveDesired(*journal_, Background(), d2));
  // Starts as Unspecified, so a handler that did not run cannot be mistaken for one that ran in
  // the expected mode.
  ExecutionMode seen = ExecutionMode::Unspecified;
  handlers_.ApplyResourcePolicy = handler([&](const Context&, Execution& e, const Command&) {
    seen = e.Mode();
    return qb::Result<CommandResult>(Succeeded(clock_.Now()));
  });
  auto got = dispatcher()->Dispatch(Background(), c);
  EXPECT_EQ(seen, ExecutionSafetyOnly);
  // The handler's success is turned into a dispatch error and nothing terminal is stored, so the
  // command stays open.
  ASSERT_TRUE(got.Err);
  EXPECT_NE(got.Err.Message().find("safety-only execution cannot report an expansive success"), std::string::npos);
  EXPECT_FALSE(Record(*journal_, Background(), c.ID)->Result);
}

// Changes the authority while the handler is running, between a reversible checkpoint and the
// first irreversible one, to show that the guard's earlier approval is not enough for the second.
TEST_F(DispatcherTest, FirstIrreversibleCheckpointRechecksAuthority) {
  Error refused;
  ExecutionMode after = ExecutionMode::Unspecified;
  handlers_.ApplyResourcePolicy = handler([&](const Context& ctx, Execution& e, const Command& c) -> qb::Result<CommandResult> {
    QB_CHECK(e.SaveCheckpoint(ctx, MakeCheckpoint("PREPARED", 10, clock_.Now())));
    auto d2 = MakeDesired(c.HostID, ++desired_revision_, 2);  // the permission epoch moves on meanwhile
    d2.Instances.push_back({.InstanceID = "inst-1", .Revision = 1, .State = DesiredRunning});
    QB_CHECK(SaveDesired(*journal_, ctx, d2));
    // The save is refused with ErrPermissionEpoch and the execution drops to safety-only from here
    // on, which the next line reads back.
    refused = e.SaveCheckpoint(ctx, MakeCheckpoint("COMMITTING", 50, clock_.Now(), true));
    after = e.Mode();
    // A failure may be reported in safety-only mode, so this dispatch ends without an error,
    // unlike a success in the same mode.
    return Failed(clock_.Now(), "ABANDONED");
  });
  auto got = dispatcher()->Dispatch(Background(), policy(1));
  EXPECT_EQ(refused, ErrPermissionEpoch);
  EXPECT_EQ(after, ExecutionSafetyOnly);
  ASSERT_FALSE(got.Err) << got.Err.Message();
  // The refused checkpoint left no trace: the record still holds the one saved before the epoch
  // moved.
  EXPECT_EQ(Record(*journal_, Background(), "cmd-1")->Checkpoint->StageKey, "PREPARED");
}

TEST_F(DispatcherTest, DifferentAtomicResultIsRefused) {
  handlers_.ApplyResourcePolicy = handler([&](const Context& ctx, Execution& e, const Command&) -> qb::Result<CommandResult> {
    // Commits the terminal result inside the handler. From then on the handler has to return that
    // same result; returning the failure below contradicts the journal and makes the dispatch an
    // error.
    QB_CHECK(e.CompleteWithState(ctx, Succeeded(clock_.Now()), nullptr));
    return Failed(clock_.Now());
  });
  auto got = dispatcher()->Dispatch(Background(), policy(1));
  ASSERT_TRUE(got.Err);
  EXPECT_NE(got.Err.Message().find("different atomically committed result"), std::string::npos);
}

// The runtime row a handler's state change writes, so the test sees whether
// it landed with the journal write.
StateMutation markRuntime(std::string instance, std::int64_t value) {
  // Captures by value, because the returned function runs after markRuntime and its arguments are
  // gone.
  return [instance, value](RuntimeStatement& db) -> Error {
    // An upsert, so a later call for the same instance overwrites the value: 40 from the
    // checkpoint becomes 100 at completion.
    return db.Exec(
        "INSERT INTO instance_runtime(instance_id, deletion_fence_revision) VALUES(?, ?) "
        "ON CONFLICT(instance_id) DO UPDATE SET deletion_fence_revision = excluded.deletion_fence_revision",
        instance, value);
  };
}

TEST_F(DispatcherTest, StateChangesLandWithCheckpointAndTerminal) {
  handlers_.ApplyResourcePolicy = handler([&](const Context& ctx, Execution& e, const Command& c) -> qb::Result<CommandResult> {
    // Checkpoint and runtime row are written together; this is the last checkpoint that should
    // survive.
    QB_CHECK(e.SaveCheckpointWithState(ctx, MakeCheckpoint("APPLYING", 40, clock_.Now()), markRuntime("inst-1", 40)));
    // A change that fails takes its checkpoint with it.
    Error refused = e.SaveCheckpointWithState(ctx, MakeCheckpoint("APPLYING", 60, clock_.Now()),
                                              [](RuntimeStatement&) { return Error::New("port lease refused"); });
    EXPECT_EQ(refused.Message(), "port lease refused");
    // Revision 2 follows the actual revision 1 stored by SetUp. The result below names the same
    // revision, so result and snapshot agree.
    auto next = MakeActual(c.HostID, 2);
    next.Instances.push_back({.InstanceID = "inst-1", .Revision = 1, .State = ActualRunning});
    CommandResult done = Succeeded(clock_.Now(), 2);
    // Stores the result, the new actual snapshot and the runtime row in one call; done is returned
    // unchanged afterwards because it is already committed.
    QB_CHECK(e.CompleteWithActualState(ctx, done, next, markRuntime("inst-1", 100)));
    return done;
  });
  auto got = dispatcher()->Dispatch(Background(), policy(1));
  ASSERT_FALSE(got.Err) << got.Err.Message();
  auto record = Record(*journal_, Background(), "cmd-1");
  ASSERT_TRUE(record);
  // 40 and not 60: the checkpoint whose state change failed was rolled back with it.
  EXPECT_EQ(record->Checkpoint->Progress, 40);
  ASSERT_TRUE(record->Result);
  EXPECT_EQ(record->Result->ActualRevision, 2u);
  auto snapshots = CurrentSnapshots(*journal_, Background(), "host-a");
  ASSERT_TRUE(snapshots);
  EXPECT_EQ(snapshots->second->Revision, 2u);
  auto runtime = journal_->With(Background(), [](RuntimeStatement& db) {
    return db.QueryOne<std::int64_t>("SELECT deletion_fence_revision FROM instance_runtime WHERE instance_id = 'inst-1'");
  });
  ASSERT_TRUE(runtime) << runtime.error().Message();
  // The value written at completion, which shows that the second state change landed too.
  EXPECT_EQ(*runtime, 100);
}

TEST_F(DispatcherTest, ConfirmCompletesTheWaitingMaintenance) {
  Command restart = MakeCommand(CommandType::RestartInstance, "host-a", 1);
  restart.JobID = "job-1";
  // The restart is accepted but not dispatched. With the checkpoint below, the journal looks as if
  // it had run up to the point where it waits for a confirmation.
  ASSERT_TRUE(Accept(*journal_, Background(), restart));
  ASSERT_FALSE(SaveCheckpoint(*journal_, Background(), restart.ID, MakeCheckpoint("AWAITING_CONFIRMATION", 10, T0() + 500ms)));
  Command confirm = MakeCommand(CommandType::Confirm, "host-a", 2);
  confirm.JobID = "job-1";
  // The confirmation finds its maintenance through the prior command ID and shares its job ID.
  confirm.Payload = ConfirmationPayload{.JobRevision = 1, .PriorCommandID = restart.ID};
  std::string released;
  handlers_.ConfirmMaintenance = handler([&](const Context& ctx, Execution& e, const Command&) -> qb::Result<CommandResult> {
    Command prior = QB_TRY(e.ConfirmedMaintenanceCommand(ctx));
    released = prior.ID;
    CommandResult done = Succeeded(clock_.Now());
    // Gives the waiting restart and the confirmation itself the same terminal result, so the
    // handler must return that result and no other.
    QB_CHECK(e.CompleteConfirmedMaintenance(ctx, done));
    return done;
  });
  auto got = dispatcher()->Dispatch(Background(), confirm);
  ASSERT_FALSE(got.Err) << got.Err.Message();
  EXPECT_EQ(released, restart.ID);
  auto prior = Record(*journal_, Background(), restart.ID);
  auto own = Record(*journal_, Background(), confirm.ID);
  ASSERT_TRUE(prior && own);
  ASSERT_TRUE(prior->Result && own->Result);
  EXPECT_EQ(*prior->Result, *own->Result);

  // The maintenance has its result now: a second CONFIRM of it is refused.
  Command again = MakeCommand(CommandType::Confirm, "host-a", 3);
  again.JobID = "job-1";
  again.Payload = ConfirmationPayload{.JobRevision = 1, .PriorCommandID = restart.ID};
  auto refused = dispatcher()->Dispatch(Background(), again);
  // Refused as an invalid command, with an error and no stored result, whereas a guard refusal is
  // stored as a result.
  EXPECT_EQ(refused.Err, ErrInvalidCommand);
  EXPECT_FALSE(Record(*journal_, Background(), again.ID)->Result);
}

// Holds one host-a command inside its handler while a second host-a command and one for host-b are
// sent, and records how many host-a handlers overlap.
TEST_F(DispatcherTest, OneCommandPerHostAtATime) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running_a{0}, max_a{0};
  std::promise<void> b_ran;
  std::promise<void> first_running;
  handlers_.ApplyResourcePolicy = handler([&](const Context&, Execution&, const Command& c) {
    if (c.HostID == "host-a") {
      int now = ++running_a;
      max_a = std::max(max_a.load(), now);
      // Just the first command parks here; the second runs straight through once the host is free.
      if (c.Sequence == 1) {
        first_running.set_value();
        released.wait();
      }
      --running_a;
    } else {
      // A promise can be set once, so this handler allows for a single host-b command.
      b_ran.set_value();
    }
    return qb::Result<CommandResult>(Succeeded(clock_.Now()));
  });
  auto d = dispatcher();
  std::thread first([&] { EXPECT_TRUE(d->Dispatch(Background(), policy(1)).Outcome.Result); });
  // Wait until the first runs, holding the host. A busy host lock alone does
  // not show that: the first may still be waiting for it, and the second
  // could then overtake it.
  first_running.get_future().wait();
  std::thread second([&] {
    auto got = d->Dispatch(Background(), policy(2));
    EXPECT_TRUE(got.Outcome.Result) << got.Err.Message();
  });
  // Another host is not held back (a host-wide command: the lease key is
  // the host, not the busy instance).
  Command other = MakeCommand(CommandType::ApplyResourcePolicy, "host-b", 1, "host-b-cmd-1", "host-b");
  // host-b's desired revision as SetUp left it; a host-wide command is judged by the host's
  // revision.
  other.DesiredRevision = 2;
  // Runs on the test's own thread before release is set. If the two hosts shared a lock, the test
  // would hang here instead of failing.
  auto got_b = d->Dispatch(Background(), other);
  EXPECT_TRUE(got_b.Outcome.Result) << got_b.Err.Message();
  b_ran.get_future().wait();
  // The first command is still parked in its handler, so the host lock has to be taken.
  EXPECT_FALSE(d->hostLocks().tryLock("host-a").has_value());
  release.set_value();
  first.join();
  second.join();
  EXPECT_EQ(max_a, 1);
  // Both dispatches are joined by now, so a lock still taken would mean that one of them had not
  // given it back.
  EXPECT_TRUE(d->hostLocks().tryLock("host-a").has_value());
}

// A host's holding moves between threads: the thread that releases it need
// not be the one that took it, and the waiter on that host then goes on.
TEST(KeyedHostLocksTest, AHoldingReleasedOnAnotherThreadLetsTheWaiterIn) {
  KeyedHostLocks locks;
  KeyedHostLocks::Unlock held = locks.lock("host-a");
  EXPECT_FALSE(locks.tryLock("host-a").has_value());
  // A lock on one host leaves another host free. The holding taken here is a temporary and ends
  // with the statement.
  EXPECT_TRUE(locks.tryLock("host-b").has_value());
  std::promise<void> entered;
  std::thread waiter([&] {
    // Blocks until the holding on the main thread's side is released; its own holding ends when
    // the thread function returns.
    KeyedHostLocks::Unlock mine = locks.lock("host-a");
    entered.set_value();
  });
  // Moving the holding into the lambda passes ownership to the new thread. The lambda is mutable
  // because release() is called on the captured object itself.
  std::thread([h = std::move(held)]() mutable { h.release(); }).join();
  entered.get_future().wait();
  waiter.join();
  EXPECT_TRUE(locks.tryLock("host-a").has_value()) << "the entry went with its last holder";
}

TEST_F(DispatcherTest, MutationLeaseIsHeldAndReentrant) {
  handlers_.ApplyResourcePolicy = handler([&](const Context& ctx, Execution&, const Command&) -> qb::Result<CommandResult> {
    // The handler's own acquisition for the same target is nested.
    auto nested = AcquireMutation(*journal_, ctx, "inst-1", "PREPARE");
    if (!nested) return Fail(nested.error());
    return Succeeded(clock_.Now());
  });
  auto d = dispatcher();
  auto held = AcquireMutation(*journal_, Background(), "inst-1", "SCHEDULED");
  ASSERT_TRUE(held);
  // While another holder has the lease the command waits; its context ends.
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([&] {
    auto got = d->Dispatch(ctx, policy(1));
    EXPECT_TRUE(got.Err);
    EXPECT_FALSE(got.Outcome.Result);
  });
  std::this_thread::sleep_for(20ms);  // not a timed assertion: only gives the waiter a chance to block
  // Ends the wait for the lease, so the dispatch returns an error with no result.
  cancel();
  t.join();
  // Nothing terminal was stored, which is what allows the same command to be sent again below and
  // run.
  EXPECT_FALSE(Record(*journal_, Background(), "cmd-1")->Result);
  // Releases the lease; otherwise the next dispatch, whose context does not end, would wait
  // forever.
  held->reset();
  auto got = d->Dispatch(Background(), policy(1));
  ASSERT_FALSE(got.Err) << got.Err.Message();
  EXPECT_EQ(got.Outcome.Result->State, TerminalSucceeded);
}

TEST_F(DispatcherTest, MissingHandlerIsCapabilityUnavailable) {
  Command c = MakeCommand(CommandType::Rollback, "host-a", 1);
  auto got = dispatcher()->Dispatch(Background(), c);
  ASSERT_TRUE(got.Outcome.Result);
  EXPECT_EQ(got.Outcome.Result->Failure->Code, "CAPABILITY_UNAVAILABLE");
  HandlerSet set;
  // Returns an error when a handler is absent, so true means that the empty set is incomplete.
  EXPECT_TRUE(set.ValidateComplete());
  EXPECT_EQ(set.handler(CommandType::CancelStorageRootMigration), nullptr);
  set.ModManagement = handlers_.StopInstance;
  // The mod commands' slot answers for this type, and handler() returns a plain pointer to what
  // the set owns.
  EXPECT_EQ(set.handler(CommandType::SyncModStateV1), set.ModManagement.get());
  EXPECT_EQ(set.handler(CommandType::Unspecified), nullptr);
}

// The bounded start.

class StartTest : public DispatcherTest {
 protected:
  // The base SetUp comes first, since it opens the journal and stores the snapshots a start is
  // judged by.
  void SetUp() override {
    DispatcherTest::SetUp();
    handlers_.StartTimeout = handler([&](const Context&, Execution& e, const Command&) {
      // Records the mode the cleanup runs in; it stays Unspecified when the cleanup is not called.
      cleanup_mode_ = e.Mode();
      return qb::Result<CommandResult>(Failed(clock_.Now(), "START_TIMED_OUT"));
    });
  }
  // Runs the dispatch on a thread and advances the clock once its two
  // budget timers are armed.
  Dispatched runAndAdvance(Duration by) {
    auto d = dispatcher();
    // The async policy forces a separate thread. A deferred call would not begin before get(), and
    // the wait for timers below would not be met.
    auto fut = std::async(std::launch::async, [&] { return d->Dispatch(Background(), start_); });
    // Advancing before both timers are armed would move the clock past nothing, and the budgets
    // would then count from the later time.
    EXPECT_TRUE(clock_.BlockUntilTimers(2));
    clock_.Advance(by);
    return fut.get();
  }
  Command start_ = MakeCommand(CommandType::StartInstance, "host-a", 1);
  ExecutionMode cleanup_mode_ = ExecutionMode::Unspecified;
  std::atomic<bool> start_ran_{false};
};

TEST_F(StartTest, PreparationBudget) {
  handlers_.BeforeExecute = [](const Context& ctx, Execution&, const Command&) -> qb::Result<BeforeExecuteAnswer> {
    ctx.Done().Wait();  // preparation hangs until its budget ends
    // Preparation answers normally after its budget has ended, yet the start handler must still
    // not run.
    return BeforeExecuteAnswer{};
  };
  handlers_.StartInstance = handler([&](const Context&, Execution&, const Command&) {
    start_ran_ = true;
    return qb::Result<CommandResult>(Succeeded(clock_.Now()));
  });
  auto got = runAndAdvance(300s);
  ASSERT_FALSE(got.Err) << got.Err.Message();
  EXPECT_FALSE(start_ran_);
  ASSERT_TRUE(got.Outcome.Result);
  // The cleanup handler's result becomes the start's own terminal result and is stored as such.
  EXPECT_EQ(got.Outcome.Result->Failure->Code, "START_TIMED_OUT");
  EXPECT_EQ(cleanup_mode_, ExecutionSafetyOnly);
  EXPECT_TRUE(Record(*journal_, Background(), start_.ID)->Result);
}

TEST_F(StartTest, ExecutionBudget) {
  std::promise<void> entered;
  handlers_.StartInstance = handler([&](const Context& ctx, Execution&, const Command&) -> qb::Result<CommandResult> {
    start_ran_ = true;
    entered.set_value();
    ctx.Done().Wait();
    EXPECT_EQ(Cause(ctx), ErrStartTimedOut);
    // Passing the cause on as the error is what leads to the cleanup handler, which supplies the
    // final result.
    return Fail(Cause(ctx));
  });
  auto d = dispatcher();
  // Waits for the handler to be entered rather than for the timers, so preparation is certainly
  // over when the clock moves.
  auto fut = std::async(std::launch::async, [&] { return d->Dispatch(Background(), start_); });
  entered.get_future().wait();
  // Past the preparation budget the handler still runs: it is bounded only
  // by the execution budget.
  clock_.Advance(1200s);
  auto got = fut.get();
  EXPECT_TRUE(start_ran_);
  ASSERT_FALSE(got.Err) << got.Err.Message();
  ASSERT_TRUE(got.Outcome.Result);
  EXPECT_EQ(got.Outcome.Result->Failure->Code, "START_TIMED_OUT");
}

TEST_F(StartTest, NoCleanupHandlerKeepsTheStartPending) {
  // With no cleanup to run, the timeout comes back as an error and the record stays without a
  // result.
  handlers_.StartTimeout = nullptr;
  handlers_.StartInstance = handler([&](const Context& ctx, Execution&, const Command&) -> qb::Result<CommandResult> {
    ctx.Done().Wait();
    return Fail(Cause(ctx));
  });
  auto got = runAndAdvance(1200s);
  EXPECT_EQ(got.Err, ErrStartTimedOut);
  EXPECT_FALSE(Record(*journal_, Background(), start_.ID)->Result);
}

TEST_F(StartTest, QuickFailureIsNotCleanedUp) {
  handlers_.StartInstance = handler([](const Context&, Execution&, const Command&) -> qb::Result<CommandResult> {
    // Fails with the clock standing still, so no budget has run out; the error reaches the caller
    // unchanged and the cleanup is skipped.
    return Fail(Error::New("port in use"));
  });
  auto got = dispatcher()->Dispatch(Background(), start_);
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err.Message(), "port in use");
  EXPECT_EQ(cleanup_mode_, ExecutionMode::Unspecified);
}

TEST_F(DispatcherTest, HandlersRunUnderTheJournalsDataReference) {
  // Minus one cannot be a count, so it would show that the handler did not run.
  std::int64_t held = -1;
  handlers_.ApplyResourcePolicy = handler([&](const Context&, Execution&, const Command&) {
    // Queried from inside the handler, while the command is in progress. The reference is keyed by
    // COMMAND: and the command ID, here COMMAND:cmd-1.
    held = *journal_->With(Background(), [](RuntimeStatement& db) {
      return db.QueryOne<std::int64_t>(
          "SELECT COUNT(*) FROM instance_data_references WHERE instance_id='inst-1' AND reference_id='COMMAND:cmd-1'");
    });
    return qb::Result<CommandResult>(Succeeded(clock_.Now()));
  });
  auto got = dispatcher()->Dispatch(Background(), policy(1));
  ASSERT_FALSE(got.Err) << got.Err.Message();
  EXPECT_EQ(held, 1);
  // Counts the whole table without a filter, so a reference left behind under another key would be
  // noticed too.
  EXPECT_EQ(*journal_->With(Background(), [](RuntimeStatement& db) {
    return db.QueryOne<std::int64_t>("SELECT COUNT(*) FROM instance_data_references");
  }), 0);
}

}  // namespace
}  // namespace qb::gamehost
