// The native session coordinator and its sessions over a real mod journal,
// with a scripted platform runtime and control server: the starts that need
// no application, the refusals before anything is sent, a whole run from
// Prepare to the stop, and a failed grant put back under the clean-up bound.
#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/time/clock.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/native/native.h"
#include "modmanager/persistence/journal/advance.h"
#include "modmanager/persistence/journal/native_events.h"
#include "modmanager/persistence/journal/native_heads.h"
#include "modmanager/persistence/journal/native_outbox.h"
#include "modmanager/persistence/journal/native_permissions.h"
#include "modmanager/persistence/journal/native_preparations.h"
#include "modmanager/persistence/journal/native_store.h"
#include "modmanager/persistence/journal/operations.h"
#include "modmanager/persistence/journal/receipts.h"
#include "modmanager/persistence/journal/snapshot.h"
#include "modmanager/persistence/journal/journal_test_util.h"
#include "modmanager/signing/signing_test_util.h"

namespace qb::modmanager::executor::native {
namespace {

using journal::testutil::TestDigest;
using journal::testutil::TestID;

// The ManagedMods directory as it stood before the run.
managedpaths::NativeFact directoryFact() {
  // Every use gets the same fact, so the state recorded before the grant and the state given at
  // the restore agree.
  return managedpaths::NativeFact{true, true, 2049, 11, 0, {}, {"O:0G:0D:P(u::rwx)", true}};
}

// By default it echoes the request's instance, command, generation and digests, which gives an
// answer that checkBegin accepts. The counters and lists let a test see what reached the server.
class scriptedControl final : public Control {
 public:
  Result<hostcontrol::NativeBeginResponse> Begin(const Context&, const hostcontrol::NativeBeginRequest& r) override {
    ++begins;
    hostcontrol::NativeBeginResponse out;
    out.ApplicationID = TestID(300);
    out.Revision = *domain::NewDecimal(1);
    out.EventSeq = *domain::NewDecimal(0);
    // The first two identifiers must equal those of the fixture's seed, and TestID(300) must
    // repeat the application named above, or checkBegin refuses the answer.
    out.Binding = {TestID(2), TestID(1), r.InstanceID, r.StartCommandID, TestID(300), r.PreparedGeneration,
                   r.SetSHA256, r.PolicySHA256, *domain::NewDecimal(4), *domain::NewDecimal(9)};
    // The edit runs last, on a complete and valid answer, so a test can break one field and leave
    // the others matching.
    if (edit) edit(out);
    return out;
  }
  Result<hostcontrol::NativeEventAck> Publish(const Context&, const hostcontrol::NativeApplicationEvent& e) override {
    // The kind is noted before reachability is tested, so attempts that fail are listed too.
    published.push_back(e.Kind);
    if (unreachable) return Fail(domain::CodeNodeUnavailable.AsError());
    // The acknowledgement repeats the event's own application, sequence, digest and state, so it
    // matches whatever event was sent.
    return hostcontrol::NativeEventAck{e.ApplicationID, e.EventSeq, e.EventSHA256, *domain::NewDecimal(2), e.State};
  }
  int begins = 0;
  bool unreachable = false;
  std::vector<std::string> published;
  std::function<void(hostcontrol::NativeBeginResponse&)> edit;
};

// A platform of one registered directory and no files: what it does to
// the permission steps it journals as the real port would.
class scriptedRuntime final : public Runtime {
 public:
  // The journal and the call list are held by reference and must outlive the runtime. The list
  // belongs to the factory, so preflights and the calls of successive runtimes land in one
  // sequence.
  scriptedRuntime(journal::Journal& j, modwire::NativeApplicationBinding b, std::vector<std::string>& calls)
      : j_(j), b_(std::move(b)), calls_(calls) {}
  Error BindProcess(const Context&, const domain::Decimal&) override { return note("BindProcess"); }
  Error ConfirmStopped(const Context&) override {
    QB_CHECK(note("ConfirmStopped"));
    // With `running` set the call is still noted, but it answers that the instance has not
    // stopped, which is how a test plays a game that is still alive.
    return running ? domain::CodeInstanceNotStopped.AsError() : Error();
  }
  Error Grant(const Context& ctx) override {
    QB_CHECK(note("Grant"));
    // The scripted failure replaces the grant before any journal step, so permission 1 stays
    // PLANNED. Without it the permission goes from PLANNED to INTENT with the directory's fact,
    // then to GRANTED.
    if (failGrant) return failGrant(ctx);
    QB_CHECK(journal::AdvanceNativePermission(j_, ctx, b_, 1, "PLANNED", "INTENT", directoryFact()));
    QB_CHECK(journal::AdvanceNativePermission(j_, ctx, b_, 1, "INTENT", "GRANTED", std::nullopt));
    // Runs after GRANTED is journalled, so a test can make something happen between a successful
    // grant and the return to Prepare.
    if (granted) granted();
    return {};
  }
  Result<Observation> InspectAfterStop(const Context&) override {
    QB_CHECK(note("InspectAfterStop"));
    return observation();
  }
  Result<Observation> Observe(const Context&, const domain::Decimal&) override {
    QB_CHECK(note("Observe"));
    return observation();
  }
  Result<journal::NativeInventory> Restore(const Context& ctx) override {
    QB_CHECK(note("Restore"));
    // The restore begins and completes with the same fact, as for a directory found just as it was
    // recorded. The inventory returned is an explicit empty list, since this platform has no
    // files.
    QB_CHECK(journal::BeginNativeRestore(j_, ctx, b_, 1, directoryFact()));
    QB_CHECK(journal::CompleteNativeRestore(j_, ctx, b_, 1, directoryFact()));
    return journal::NativeInventory{std::vector<journal::NativeOutput>{}};
  }
  Error RevokeAfterStop(const Context& ctx) override {
    QB_CHECK(note("RevokeAfterStop"));
    // This starts from GRANTED, so it fits only a run whose grant went through. It mirrors the
    // grant: an intent with the fact first, then the outcome without one.
    QB_CHECK(journal::AdvanceNativePermission(j_, ctx, b_, 1, "GRANTED", "REVOKE_INTENT", directoryFact()));
    return journal::AdvanceNativePermission(j_, ctx, b_, 1, "REVOKE_INTENT", "REVOKED", std::nullopt);
  }
  Result<native::Snapshot> Snapshot(const Context&) override {
    QB_CHECK(note("Snapshot"));
    native::Snapshot s;
    s.Permissions.ServiceSID = "S-1-22-1-0";
    s.Permissions.GameSID = "S-1-22-1-60001";
    s.Permissions.Directories = std::vector<ports::ManagedPath>{{"INSTALL", "game/Mods/ManagedMods"}};
    // One directory gives one permission, the ordinal 1 used by the grant, the revoke and the
    // restore above. The entry carries the application of this runtime's binding. No file steps
    // are set, so none are scripted.
    s.Permissions.Snapshots = {{b_.ApplicationID, {"INSTALL", "game/Mods/ManagedMods"}, directoryFact(), std::nullopt}};
    s.PrivateACL = TestDigest('7');
    return s;
  }
  // Unlike ConfirmStopped, this succeeds even while `running` is set.
  Error StopAndConfirm(const Context&) override { return note("StopAndConfirm"); }
  Error SyncEnablement(const Context&) override { return note("SyncEnablement"); }

  std::function<Error(const Context&)> failGrant;
  std::function<void()> granted;  // after a grant that succeeded
  bool running = false;

 private:
  // Never fails; it returns an Error so that it can be wrapped in QB_CHECK or be the whole body of
  // a call that has nothing else to do.
  Error note(const char* call) {
    calls_.push_back(call);
    return {};
  }
  // The observation is always a good one: generation 1, which the tests bind, all three checks
  // passed, and an empty file list to match the empty set that prepareEmpty records.
  Observation observation() const {
    Observation o;
    o.RunGeneration = *domain::NewDecimal(1);
    o.Healthy = o.IdentityVerified = o.RuntimeVerified = true;
    o.Inventory.Files = std::vector<journal::NativeOutput>{};
    return o;
  }
  journal::Journal& j_;
  modwire::NativeApplicationBinding b_;
  std::vector<std::string>& calls_;
};

// The switches are copied into a runtime when it is opened. Changing `running` or a hook after
// Prepare therefore affects the next runtime opened, not the one a session already holds.
class scriptedFactory final : public RuntimeFactory {
 public:
  explicit scriptedFactory(journal::Journal& j) : j_(j) {}
  std::pair<std::unique_ptr<Runtime>, Error> Open(const Context&, const modwire::NativeApplicationBinding& b) override {
    // Neither a runtime nor an error: Coordinator::open has to turn this pair into an unavailable
    // capability by itself.
    if (!available) return {};
    auto r = std::make_unique<scriptedRuntime>(j_, b, calls);
    r->failGrant = failGrant;
    r->granted = granted;
    r->running = running;
    // A configured error comes together with a usable runtime, so a test can tell whether the
    // coordinator drops the runtime or goes on to call it.
    return {std::unique_ptr<Runtime>(std::move(r)), openError};
  }
  Result<bool> Preflight(const Context&, const ports::NativeStartRequest&, const journal::NativeHead&,
                         const std::optional<journal::NativePreparation>&) override {
    // Preflights are noted here but Open is not, so the expected call lists name no opening of the
    // platform.
    calls.push_back("Preflight");
    return needed;
  }
  bool needed = true;
  bool available = true;
  // Handed out with the runtime.
  Error openError;
  bool running = false;
  std::function<Error(const Context&)> failGrant;
  std::function<void()> granted;
  std::vector<std::string> calls;

 private:
  journal::Journal& j_;
};

class NativeCoordinatorTest : public journal::testutil::NativeJournalTest {
 protected:
  void SetUp() override {
    NativeJournalTest::SetUp();
    // The clock stands at `created`, and request() sets its deadline one minute later. Time moves
    // only when a test advances it, so deadlines do not depend on how fast the test runs.
    clock.Set(created);
    coordinator = std::move(*Coordinator::New(store, &control, &factory, clock));
  }
  // A fresh head prepared at generation 1 by a committed native plan of an
  // empty set, its receipt acknowledged and confirmed.
  void prepareEmpty(bool initialize = true) {
    // A test that has already initialised the head passes false, so that initialisation is not run
    // a second time.
    if (initialize) ASSERT_FALSE(journal::InitializeNative(j_, ctx, seed()));
    const modwire::Binding op = journal::testutil::TestBinding(1);
    ASSERT_TRUE(journal::Begin(j_, ctx, op, TestDigest('a'), 0));
    int seq = 0;
    for (const char* state : {"PREPARING", "VALIDATING", "COMMITTING"}) {
      // The sequence is raised before each use, so the three states take receipts 1 to 3 and the
      // success below takes 4.
      ASSERT_TRUE(journal::Record(j_, ctx, journal::testutil::TestReceipt(op, ++seq, state, 0)));
    }
    const journal::ActualSet set = journal::testutil::TestSet(inst, 1, {});
    const std::string policy = R"({"a":2,"b":1})";
    const domain::Digest policySum = encoding::HexEncode(crypto::Sha256Sum(policy));
    // Both digests are computed from the very values recorded below, because the preparation, its
    // deployment text and later the server's binding must all name the same set and policy.
    const domain::Digest setSum = *signing::NativeSetDigest(*json::Marshal(set));
    journal::NativePreparation p;
    p.HostID = host;
    p.AccountID = account;
    p.ExpectedRevision = 1;
    p.SetSHA256 = setSum;
    p.PolicySHA256 = policySum;
    // The deployment text repeats the two digests and gives generation 0 as both prepared and
    // applied, while the set recorded with it is generation 1.
    p.Deployment.text = R"({"mode":"ON_USER_START","driver":"PALWORLD_WORKSHOP_V1","application_revision":"1",)"
                        R"("prepared_generation":"0","last_applied_generation":"0","policy_sha256":")" +
                        policySum.String() + R"(","target_set_sha256":")" + setSum.String() + R"("})";
    p.Policy.text = policy;
    auto done = journal::RecordPrepared(j_, ctx, journal::testutil::TestReceipt(op, ++seq, "SUCCEEDED", 1, set), p);
    // A failed assertion leaves only this helper, not the test that called it; a caller that must
    // stop has to ask HasFatalFailure.
    ASSERT_TRUE(done) << done.error().Message();
    // `seq` is still 4 here, so the acknowledgement and the confirmation both name the final
    // receipt and its digest.
    ASSERT_FALSE(journal::Acknowledge(j_, ctx, op, seq, done->Digest));
    ASSERT_FALSE(journal::ConfirmCompletion(j_, ctx, op, seq, done->Digest));
  }
  ports::NativeStartRequest request() const {
    // The command is a valid identifier, and the deadline is one minute after the clock's start;
    // advancing the clock by two minutes is thus enough to miss it.
    return ports::NativeStartRequest{inst, TestID(400), created + std::chrono::minutes(1)};
  }
  // Reads the application that scriptedControl names. It must have been journalled already, as the
  // result is dereferenced unchecked.
  std::string state() { return journal::NativeApplicationByID(j_, ctx, inst, TestID(300))->Status.State.String(); }

  journal::NativeStore store{j_};
  ManualClock clock;
  scriptedControl control;
  scriptedFactory factory{j_};
  std::unique_ptr<Coordinator> coordinator;
};

TEST_F(NativeCoordinatorTest, IsRefusedWithoutAPositiveCleanupTimeout) {
  // Zero and a negative bound are both tried, since a check for zero alone would let minus one
  // second through.
  for (Duration timeout : {Duration::zero(), Duration(-std::chrono::seconds(1))}) {
    EXPECT_TRUE(
        domain::HasCode(Coordinator::New(store, &control, &factory, clock, timeout).error(), domain::CodeInvalidInput));
  }
}

TEST_F(NativeCoordinatorTest, StartsThatNeedNoApplication) {
  // No native head at all.
  auto none = coordinator->Prepare(ctx, request());
  ASSERT_TRUE(none) << none.error().Message();
  // The result itself succeeded, and the pointer inside it is null: that pair is how Prepare says
  // that no session is needed.
  EXPECT_FALSE(*none);
  ports::NativeStartRequest bad = request();
  bad.Deadline = Time{};
  EXPECT_TRUE(domain::HasCode(coordinator->Prepare(ctx, bad).error(), domain::CodeInvalidInput));
  // A start command the mod manager cannot name needs no name here.
  ports::NativeStartRequest unnamed = request();
  // The name is not a valid identifier, yet it passes while there is no head, because Prepare
  // validates the command only after it has found one.
  unnamed.StartCommandID = "cmd-start";
  ASSERT_TRUE(coordinator->Prepare(ctx, unnamed));

  // A head that holds the verified empty set, with a preflight saying no.
  ASSERT_FALSE(journal::InitializeNative(j_, ctx, seed()));
  // With the preflight saying no, the outcome rests on the head alone: the fresh one holds the
  // empty set with nothing prepared, so a null session is returned.
  factory.needed = false;
  none = coordinator->Prepare(ctx, request());
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_FALSE(*none);
  EXPECT_TRUE(domain::HasCode(coordinator->Prepare(ctx, unnamed).error(), domain::CodeInvalidInput))
      << "an instance with a native head needs its start command named";
  // Once prepared, the applied generation lags the prepared one: not empty.
  prepareEmpty(false);
  // Stops the test if the helper failed, as the refusal expected next would then say nothing about
  // a prepared head.
  ASSERT_FALSE(HasFatalFailure());
  // The preflight still says no, but now generation 1 is prepared and 0 is applied, so the same
  // request is refused instead of let through.
  EXPECT_TRUE(domain::HasCode(coordinator->Prepare(ctx, request()).error(), domain::CodeRecoveryRequired));
  // Whatever the outcome above, Prepare returned before it asked the server for an application.
  EXPECT_EQ(control.begins, 0);
}

TEST_F(NativeCoordinatorTest, AnInconsistentBeginAnswerJournalsNothing) {
  prepareEmpty();
  // Each case spoils one field of an otherwise matching answer. The last changes only the outer
  // application, so it disagrees with the one inside the binding.
  const std::vector<std::pair<const char*, std::function<void(hostcontrol::NativeBeginResponse&)>>> cases = {
      {"event_seq 1", [](auto& r) { r.EventSeq = *domain::NewDecimal(1); }},
      {"revision 0", [](auto& r) { r.Revision = *domain::NewDecimal(0); }},
      {"another account", [](auto& r) { r.Binding.AccountID = TestID(77); }},
      {"another start command", [](auto& r) { r.Binding.StartCommandID = TestID(78); }},
      {"another application", [](auto& r) { r.ApplicationID = TestID(79); }},
  };
  for (const auto& [name, edit] : cases) {
    control.edit = edit;
    // The same request can be used for every case because a refused answer leaves no application
    // behind that would block the next try.
    EXPECT_TRUE(domain::HasCode(coordinator->Prepare(ctx, request()).error(), domain::CodeOperationConflict)) << name;
  }
  EXPECT_TRUE(domain::HasCode(journal::CurrentNativeApplication(j_, ctx, inst).error(), domain::CodeOperationConflict))
      << "no application was begun";
  // PENDING is the state the preparation left, so the refused answers did not move the head.
  EXPECT_EQ(journal::GetNativeHead(j_, ctx, inst)->State, "PENDING");
}

TEST_F(NativeCoordinatorTest, ARunFromPrepareToTheStop) {
  prepareEmpty();
  auto session = coordinator->Prepare(ctx, request());
  ASSERT_TRUE(session) << session.error().Message();
  ASSERT_TRUE(*session);
  // The enablement list is written before the grant, and the grant comes last, so the game gets
  // its access only when the rest is in place.
  EXPECT_EQ(factory.calls, (std::vector<std::string>{"Preflight", "Snapshot", "SyncEnablement", "Grant"}));
  journal::NativeApplication app = *journal::NativeApplicationByID(j_, ctx, inst, TestID(300));
  // Only the start intent has been recorded at this point. The two digests below show that the
  // permissions and the steps were frozen before Prepare returned.
  EXPECT_EQ(app.EventSeq, 1u);
  EXPECT_TRUE(app.PermissionSHA256);
  EXPECT_TRUE(app.JournalSHA256);
  EXPECT_EQ(journal::GetNativeHead(j_, ctx, inst)->State, "APPLYING");
  // Stopping paths leave an applying run to the session and recovery.
  EXPECT_FALSE(coordinator->AfterStop(ctx, inst));

  // An empty generation is refused without spoiling the session: binding generation 1 right after
  // it still works.
  EXPECT_TRUE(domain::HasCode((*session)->BindProcess(ctx, domain::Decimal()), domain::CodeInvalidInput));
  ASSERT_FALSE((*session)->BindProcess(ctx, *domain::NewDecimal(1)));
  auto done = (*session)->Verify(ctx);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->ApplicationID, TestID(300));
  EXPECT_FALSE(done->SyncPending);
  // These are events 1 to 3 in order; the stop observed below becomes the fourth, which the
  // sequence check after it expects.
  EXPECT_EQ(control.published, (std::vector<std::string>{"START_INTENT", "PROCESS_BOUND", "APPLY_VERIFIED"}));
  EXPECT_EQ(state(), "APPLIED");

  ASSERT_FALSE(coordinator->AfterStop(ctx, inst));
  // The application is a copy read from the journal, so it has to be read again to see what
  // AfterStop changed.
  app = *journal::NativeApplicationByID(j_, ctx, inst, TestID(300));
  EXPECT_TRUE(app.Stopped);
  EXPECT_EQ(app.EventSeq, 4u);
  const journal::NativeHead head = *journal::GetNativeHead(j_, ctx, inst);
  EXPECT_EQ(head.State, "APPLIED");
  EXPECT_TRUE(head.Stopped);
  // The generation prepared as 1 is now also the applied one, so this head no longer lags as it
  // did before the run.
  EXPECT_EQ(head.AppliedGeneration, 1u);
  EXPECT_FALSE((*session)->Abort(ctx)) << "a settled run needs nothing";
  // A second stop report finds the head already stopped and returns without touching the platform.
  EXPECT_FALSE(coordinator->AfterStop(ctx, inst));
}

TEST_F(NativeCoordinatorTest, AFailedGrantIsPutBackDespiteTheCallersCancellation) {
  prepareEmpty();
  auto [caller, cancel] = WithCancel(ctx);
  // The hook cancels the caller's context before it fails. A clean-up run on that context would be
  // cancelled from the start, so reaching FAILED_RESTORED shows that it uses another.
  factory.failGrant = [&](const Context&) -> Error {
    cancel();
    return domain::CodeWriteFailed.AsError();
  };
  auto session = coordinator->Prepare(caller, request());
  ASSERT_FALSE(session);
  // Prepare joins the clean-up's result to the first error, and the code of the failed write must
  // still be found in it.
  EXPECT_TRUE(domain::HasCode(session.error(), domain::CodeWriteFailed)) << session.error().Message();
  EXPECT_EQ(state(), "FAILED_RESTORED");
  // The last thing asked of the platform is whether the game is stopped, after the access has been
  // put back.
  EXPECT_EQ(factory.calls.back(), "ConfirmStopped");
  const journal::NativeHead head = *journal::GetNativeHead(j_, ctx, inst);
  EXPECT_TRUE(head.Stopped);
  EXPECT_EQ(head.State, "FAILED_RESTORED");
}

// The grant succeeds, but the start's deadline passes before Prepare
// returns: the start fails and the grant is revoked, rather than the
// application left APPLYING with the game's write access until the next
// start.
TEST_F(NativeCoordinatorTest, ADeadlinePassedAfterTheGrantRevokesIt) {
  prepareEmpty();
  // Two minutes are added to a start allowed one, from inside a grant that succeeds. No step
  // reports a failure, so only the deadline check after prepare can catch this.
  factory.granted = [&] { clock.Advance(std::chrono::minutes(2)); };
  auto session = coordinator->Prepare(ctx, request());
  ASSERT_FALSE(session);
  EXPECT_TRUE(Is(session.error(), ErrDeadlineExceeded)) << session.error().Message();
  EXPECT_EQ(factory.calls.back(), "ConfirmStopped");
  const journal::NativeHead head = *journal::GetNativeHead(j_, ctx, inst);
  EXPECT_TRUE(head.Stopped);
  EXPECT_EQ(head.State, "FAILED_RESTORED");
  EXPECT_EQ(state(), "FAILED_RESTORED");
  // The game's access was put back as it stood before the grant.
  EXPECT_NE(std::find(factory.calls.begin(), factory.calls.end(), "Restore"), factory.calls.end());
  // The failed start has closed its own application, so a later stop report has nothing left to
  // settle.
  EXPECT_FALSE(coordinator->AfterStop(ctx, inst));
}

TEST_F(NativeCoordinatorTest, WithoutARuntimeTheStartIsRefusedAndClosedUnchanged) {
  prepareEmpty();
  // The factory now gives no runtime. Prepare meets this after the server's answer and the
  // journalled intent, so an application exists and has to be closed.
  factory.available = false;
  auto session = coordinator->Prepare(ctx, request());
  ASSERT_FALSE(session);
  EXPECT_TRUE(domain::HasCode(session.error(), domain::CodeCapabilityUnavailable));
  // The platform was never opened and no steps were frozen, so the run ends as unchanged rather
  // than restored.
  EXPECT_EQ(state(), "FAILED_UNCHANGED");
  // A recovery of a stopped application needs nothing.
  EXPECT_FALSE(coordinator->Recover(ctx, journal::NativeApplicationByID(j_, ctx, inst, TestID(300))->Begin.Binding));
}

// A runtime handed out with an error (its roots' access control could not
// be fingerprinted) is never used: the start ends with that error, closed
// unchanged, before anything is snapshotted or granted.
TEST_F(NativeCoordinatorTest, ARuntimeThatCameWithAnErrorIsNeverUsed) {
  prepareEmpty();
  // The factory hands out a working runtime along with this error, so nothing but the
  // coordinator's own check keeps it from being called.
  factory.openError = domain::CodeRecoveryRequired.AsError();
  auto session = coordinator->Prepare(ctx, request());
  ASSERT_FALSE(session);
  EXPECT_TRUE(domain::HasCode(session.error(), domain::CodeRecoveryRequired)) << session.error().Message();
  EXPECT_EQ(state(), "FAILED_UNCHANGED");
  // Every noted call must be the preflight; a Snapshot or ConfirmStopped in the list would mean
  // that the rejected runtime was called, even during the clean-up.
  for (const std::string& call : factory.calls) EXPECT_EQ(call, "Preflight") << "the runtime was used";
}

TEST_F(NativeCoordinatorTest, AVerifiedRunWaitsForAnUnreachableServer) {
  prepareEmpty();
  auto session = coordinator->Prepare(ctx, request());
  ASSERT_TRUE(session && *session);
  ASSERT_FALSE((*session)->BindProcess(ctx, *domain::NewDecimal(1)));
  // The server fails only from here on, after the process was bound, so what is tested is a run
  // verified locally whose events cannot be delivered.
  control.unreachable = true;
  auto done = (*session)->Verify(ctx);
  ASSERT_TRUE(done) << done.error().Message();
  // Verification still succeeds and the application is APPLIED; the flag alone tells the caller
  // that the server has not caught up.
  EXPECT_TRUE(done->SyncPending);
  EXPECT_EQ(state(), "APPLIED");
  const modwire::NativeApplicationBinding b = journal::NativeApplicationByID(j_, ctx, inst, TestID(300))->Begin.Binding;
  // All three events wait, including the two recorded while the server could still be reached:
  // they are not acknowledged before Verify.
  EXPECT_EQ(journal::PendingNativeApplicationEvents(j_, ctx, b, 10)->size(), 3u);
  control.unreachable = false;
  EXPECT_FALSE(ReplayEvents(ctx, store, control, created));
  // One replay delivers one event of this application, so three waiting events become two;
  // draining them all takes further replays.
  EXPECT_EQ(journal::PendingNativeApplicationEvents(j_, ctx, b,
                                                    10)->size(), 2u) << "one event per application and replay";
}

TEST_F(NativeCoordinatorTest, ARecoveryWithoutThePlatformLeavesTheRunForRecovery) {
  prepareEmpty();
  auto session = coordinator->Prepare(ctx, request());
  ASSERT_TRUE(session && *session);
  const modwire::NativeApplicationBinding b = journal::NativeApplicationByID(j_, ctx, inst, TestID(300))->Begin.Binding;
  // The session's runtime was opened earlier and is not affected. Recover opens its own, and that
  // is the opening that now fails.
  factory.available = false;
  // The caller gets the need for recovery, not the bare unavailable capability, and the
  // application and its head both record it.
  EXPECT_TRUE(domain::HasCode(coordinator->Recover(ctx, b), domain::CodeRecoveryRequired));
  EXPECT_EQ(state(), "RECOVERY_REQUIRED");
  EXPECT_EQ(journal::GetNativeHead(j_, ctx, inst)->State, "RECOVERY_REQUIRED");
  // The head's state alone refuses a new start, before the preflight or the server is asked.
  EXPECT_TRUE(domain::HasCode(coordinator->Prepare(ctx, request()).error(), domain::CodeRecoveryRequired));
  // With the platform back the recovery restores the install.
  factory.available = true;
  // Recover accepts RECOVERY_REQUIRED as well as APPLYING, so a failed attempt can be repeated
  // once its cause is gone.
  ASSERT_FALSE(coordinator->Recover(ctx, b));
  EXPECT_EQ(state(), "FAILED_RESTORED");
  EXPECT_FALSE(journal::GetNativeHead(j_, ctx, inst)->Blocked());
}

TEST_F(NativeCoordinatorTest, StartupReconciliationSettlesEachBlockedRunUnderItsLease) {
  std::vector<domain::ID> leased;
  const Coordinator::InstanceRunner runner = [&](const Context& c, const domain::ID& instance,
                                                 const std::function<Error(const Context&)>& work) {
    // The runner notes the instance and then does the work at once, so the list shows which
    // instances were handed to it and how often.
    leased.push_back(instance);
    return work(c);
  };
  // A missing runner is refused even though nothing is blocked yet, so the mistake shows without
  // any open run.
  EXPECT_TRUE(domain::HasCode(coordinator->ReconcileStartup(ctx, nullptr), domain::CodeCapabilityUnavailable));
  EXPECT_FALSE(coordinator->ReconcileStartup(ctx, runner));
  EXPECT_TRUE(leased.empty()) << "nothing is blocked";

  // A verified run whose game still runs is left alone; once it stopped,
  // it is observed as stopped.
  prepareEmpty();
  auto session = coordinator->Prepare(ctx, request());
  ASSERT_TRUE(session && *session);
  ASSERT_FALSE((*session)->BindProcess(ctx, *domain::NewDecimal(1)));
  ASSERT_TRUE((*session)->Verify(ctx));
  // Reconciliation opens a new runtime, which copies this switch and reports the game as alive;
  // the session's older runtime keeps its own value.
  factory.running = true;
  // A game that still runs is no error for the reconciliation: it returns normally and the head
  // stays not stopped.
  EXPECT_FALSE(coordinator->ReconcileStartup(ctx, runner));
  // Checked before the second pass, which is given the same runner and may add to the list.
  EXPECT_EQ(leased, std::vector<domain::ID>{inst});
  EXPECT_EQ(journal::GetNativeHead(j_, ctx, inst)->Stopped, false);
  factory.running = false;
  EXPECT_FALSE(coordinator->ReconcileStartup(ctx, runner));
  EXPECT_TRUE(journal::GetNativeHead(j_, ctx, inst)->Stopped);
  // The run had three events from its start to its verification, so the observed stop is the
  // fourth.
  EXPECT_EQ(journal::NativeApplicationByID(j_, ctx, inst, TestID(300))->EventSeq, 4u) << "STOP_OBSERVED recorded";
}

TEST_F(NativeCoordinatorTest, StartupReconciliationRecoversARunLeftApplying) {
  prepareEmpty();
  auto session = coordinator->Prepare(ctx, request());
  // The session is not used again: no process is bound and nothing is verified, which leaves the
  // application APPLYING.
  ASSERT_TRUE(session && *session);
  // The service stopped here; the next start finds the run applying.
  const Coordinator::InstanceRunner runner = [&](const Context& c, const domain::ID&,
                                                 const std::function<Error(const Context&)>& work) { return work(c); };
  // A single pass is enough: the run is restored and its head no longer blocks a later start.
  ASSERT_FALSE(coordinator->ReconcileStartup(ctx, runner));
  EXPECT_EQ(state(), "FAILED_RESTORED");
  EXPECT_FALSE(journal::GetNativeHead(j_, ctx, inst)->Blocked());
}

TEST_F(NativeCoordinatorTest, AFailedRecoveryIsRecordedOncePerRevision) {
  prepareEmpty();
  auto session = coordinator->Prepare(ctx, request());
  ASSERT_TRUE(session && *session);
  // Read while the run is applying, when both frozen digests exist; the claim below dereferences
  // them.
  const journal::NativeApplication app = *journal::NativeApplicationByID(j_, ctx, inst, TestID(300));
  const modwire::NativeApplicationBinding& b = app.Begin.Binding;
  const domain::Digest command = TestDigest('c');
  // A failure can be recorded only against a claimed revision; revision 5 has no claim yet, so
  // this conflicts.
  EXPECT_TRUE(domain::HasCode(coordinator->RecordRecoveryFailure(ctx, b, 5, command), domain::CodeOperationConflict))
      << "nothing claimed";
  factory.available = false;
  ASSERT_TRUE(domain::HasCode(coordinator->Recover(ctx, b), domain::CodeRecoveryRequired));
  // The claim ties revision 5 to this command's digest and to the frozen snapshot and steps, after
  // which the failure can be recorded.
  ASSERT_FALSE(journal::ClaimNativeRecovery(j_, ctx, b, 5, command, *app.SnapshotSHA256, *app.JournalSHA256));
  ASSERT_FALSE(coordinator->RecordRecoveryFailure(ctx, b, 5, command));
  const std::uint64_t seq = journal::GetNativeApplication(j_, ctx, b)->EventSeq;
  // The newest event carries revision 5, which ties the failure to the recovery that was claimed.
  EXPECT_EQ(journal::NativeEvent(j_, ctx, b, seq)->Event.RecoveryRevision.String(), "5");
  // Repeating the same revision and command succeeds without adding an event, so a caller may
  // safely send it again after losing the answer.
  ASSERT_FALSE(coordinator->RecordRecoveryFailure(ctx, b, 5, command));
  EXPECT_EQ(journal::GetNativeApplication(j_, ctx, b)->EventSeq, seq) << "recorded once";
  // The same revision under another command digest conflicts, as revision 5 already belongs to the
  // first command.
  EXPECT_TRUE(domain::HasCode(coordinator->RecordRecoveryFailure(ctx, b, 5, TestDigest('d')),
                              domain::CodeOperationConflict));
}

// The signed recovery of application app at revision, and its command.
signing::NativeRecoveryAuthorization authorizationFor(const journal::NativeApplication& app, std::uint64_t revision) {
  const modwire::NativeApplicationBinding& b = app.Begin.Binding;
  const domain::Decimal rev = *domain::NewDecimal(revision);
  signing::NativeRecoveryAuthorization a;
  // The cast assigns only the base part, the binding, from the application's own values; the
  // header has to be set separately below.
  static_cast<signing::NativeRecoveryBinding&>(a) = signing::NativeRecoveryBinding{
      b.AccountID,          b.HostID,           b.InstanceID, b.ApplicationID,        b.StartCommandID,
      TestID(72),           TestID(73),         *domain::NewDecimal(5), rev,          rev,
      b.PreparedGeneration, b.CredentialEpoch,  b.AuthorizationRevision, b.SetSHA256, b.PolicySHA256,
      *app.SnapshotSHA256,  *app.JournalSHA256};
  // The header repeats the application and the revision of the binding, and gives the
  // authorization a life of 600 seconds from the plan's creation.
  a.Header = signing::Header{b.ApplicationID, rev, signing::testutil::kPlanCreated,
                             signing::testutil::kPlanCreated + std::chrono::seconds(600)};
  return a;
}

modwire::NativeRecoveryCommand commandFor(const signing::NativeRecoveryAuthorization& a) {
  modwire::NativeRecoveryCommand c;
  // The command's fields are taken from the authorization, so the two agree even when a test has
  // altered the authorization first.
  c.Binding = modwire::NativeRecoveryBinding{a.HostID,        a.InstanceID,     a.CommandID,
                                          a.ApplicationID, a.StartCommandID, a.RecoveryJobID,
                                          *a.Attempt.Uint64(), *a.CommandSequence.Uint64()};
  c.RecoveryRevision = *a.RecoveryRevision.Uint64();
  // Signing happens here, after any alteration, so a stale authorization still carries a signature
  // over its own contents.
  c.Authorization = *signing::testutil::Sign(signing::PurposeNativeRecovery, signing::testutil::CanonicalOf(a))
                         .WireAuthorization();
  return c;
}

TEST_F(NativeCoordinatorTest, ASignedRecoveryRestoresTheInstallOnce) {
  prepareEmpty();
  auto session = coordinator->Prepare(ctx, request());
  ASSERT_TRUE(session && *session);
  const modwire::NativeApplicationBinding b = journal::NativeApplicationByID(j_, ctx, inst, TestID(300))->Begin.Binding;
  factory.available = false;
  // This failed attempt moves the run to RECOVERY_REQUIRED, the state from which the signed
  // recovery starts.
  ASSERT_TRUE(domain::HasCode(coordinator->Recover(ctx, b), domain::CodeRecoveryRequired));
  const journal::NativeApplication app = *journal::GetNativeApplication(j_, ctx, b);
  // The verifier's time is fixed at kPlanNow, so the signature checks do not depend on the day the
  // test runs.
  const signing::Verifier verifier = signing::NewVerifier(
      signing::testutil::TrustFor(signing::testutil::Key(), signing::testutil::At("2026-01-01T00:00:00Z"),
                                  signing::testutil::At("2027-01-01T00:00:00Z"), 1, 4),
      [] { return signing::testutil::kPlanNow; });
  const auto recheck = [](const Context&) { return Error(); };
  const domain::Digest first = TestDigest('1'), second = TestDigest('2');
  // A null `v` stands for the test's verifier, so this helper cannot pass a missing one; the first
  // refusal below therefore calls the coordinator directly.
  auto recover = [&](const signing::NativeRecoveryAuthorization& a, const domain::Digest& sum,
                     const signing::Verifier* v = nullptr) {
    return coordinator->RecoverAuthorized(ctx, commandFor(a), a.Binding(), sum, v ? v : &verifier, "PRODUCTION",
                                          *domain::NewDecimal(4), recheck);
  };

  EXPECT_TRUE(domain::HasCode(coordinator->RecoverAuthorized(ctx, commandFor(authorizationFor(app, 2)),
                                                             authorizationFor(app, 2).Binding(), first, nullptr,
                                                             "PRODUCTION", *domain::NewDecimal(4), recheck),
                              domain::CodeCapabilityUnavailable));
  signing::NativeRecoveryAuthorization stale = authorizationFor(app, 2);
  // One digest no longer matches the application. The command is built from the altered
  // authorization, so only the comparison with the journal can reveal it.
  stale.SetSHA256 = TestDigest('9');
  EXPECT_TRUE(domain::HasCode(recover(stale, first), domain::CodePlanStale)) << "before any signature check";
  // Revision 2 was claimed by another command already.
  ASSERT_FALSE(journal::ClaimNativeRecovery(j_, ctx, b, 2, first, *app.SnapshotSHA256, *app.JournalSHA256));
  // Revision 2 was claimed with the digest `first`; asking for it with `second` conflicts,
  // although the authorization itself fits the application.
  EXPECT_TRUE(domain::HasCode(recover(authorizationFor(app, 2), second), domain::CodeOperationConflict));

  factory.available = true;
  // The second command goes through with revision 3, which nobody has claimed, and the application
  // then shows 3 as its recovery revision.
  const Error err = recover(authorizationFor(app, 3), second);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(state(), "FAILED_RESTORED");
  EXPECT_EQ(journal::GetNativeApplication(j_, ctx, b)->RecoveryRevision, 3u);
  // The journal's trust floor for this environment reads 4, the same number that the recover calls
  // pass.
  EXPECT_EQ(journal::TrustFloor(j_, ctx, "PRODUCTION")->String(), "4");
  // The same command again after the restore: nothing to open or do.
  factory.available = false;
  // With no platform available a real attempt would fail, so success shows that the repeated
  // command is answered from the settled state.
  EXPECT_FALSE(recover(authorizationFor(app, 3), second));
}

}  // namespace
}  // namespace qb::modmanager::executor::native
