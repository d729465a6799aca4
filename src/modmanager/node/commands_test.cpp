// The dispatcher over a real journal file, the real commit executor and the
// real managed file port: the plan it applies is signed with the signing
// tests' key and committed into a temporary install tree.
#include "modmanager/node/commands.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/sqlite/sqlite.h"
#include "base/chan/signal.h"
#include "modmanager/executor/commit/commit_test_apply.h"
#include "modmanager/persistence/journal/operations.h"
#include "modmanager/persistence/journal/receipts.h"
#include "modmanager/persistence/journal/recovery.h"
#include "modmanager/persistence/journal/snapshot.h"
#include "modmanager/wire/wire_test_values.h"
#include "support/temp_dir.h"

namespace qb::modmanager::node {

// What the tests see of the gates behind a dispatcher.
class CommandsProbe {
 public:
  // Reads the private gates directly. A result of 0 covers both an entry without users and no
  // entry at all, so a test that expects 0 proves that no reference leaked.
  static std::int64_t refs(Commands& c, gateKind kind, const ID& id) { return c.gates_.refs(kind, id); }
};

namespace {

using commit::testutil::ApplyRig;
using commit::testutil::TestDigest;
using commit::testutil::recordingSink;
using commit::testutil::resumeCommand;
using commit::testutil::rigLocker;
using commit::testutil::sha;
using commit::testutil::treeDigest;
namespace st = signing::testutil;
using commit::transaction;
using domain::Decimal;
using journal::testutil::TestBinding;
using journal::testutil::TestID;

// Polls until cond holds; the test's own time limit bounds the wait.
template <class F>
void waitUntil(F cond) {
  while (!cond()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Fixture that joins the apply rig to a dispatcher. The rig supplies the executor record, the
// journal and the access double; this class adds the recovery callbacks, the authority commands
// are dispatched under, and a persist callback that records what it is given. Dispatchers are
// built by the tests themselves, so a test can alter the executor first.
class Node : public ::testing::Test, public ApplyRig {
 protected:
  // The authority is filled from the same signed request that apply() returns. Binding, principal,
  // protocol minor, features and plan expectation therefore agree with the command, and a test
  // that wants a refusal changes just one of them.
  void SetUp() override {
    openSigned(tree.path());
    recovery.OwnershipRevision = [](const Context&, const ID&) -> Result<Decimal> { return st::Dec(6); };
    // Both trust callbacks use the journal under "TEST", the scope that make() also gives to New,
    // so floor and remembered evidence meet in one place.
    recovery.TrustFloor = [this](const Context& ctx) { return journal::TrustFloor(j_, ctx, "TEST"); };
    recovery.RememberTrust = [this](const Context& ctx, const signing::Evidence& e) {
      return journal::RememberTrust(j_, ctx, "TEST", e);
    };
    authority.Binding = fixture.req.Command.Binding;
    authority.Principal = fixture.req.Principal;
    authority.Minor = fixture.req.ProtocolMinor;
    authority.Features = fixture.req.Features;
    authority.Plan = fixture.req.Expected;
  }

  // A refused construction is reported and returned as null. ASSERT_ macros need a function
  // returning void, so the check here is an EXPECT_.
  std::unique_ptr<Commands> make(const commit::Executor& e) {
    auto c = Commands::New(e, j_, recovery, "TEST");
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }
  std::unique_ptr<Commands> make() { return make(exec); }
  // Recovery has to succeed before a dispatcher accepts anything, so most tests start here.
  // Outcomes it settles on the way land in persisted.
  std::unique_ptr<Commands> recovered() {
    auto c = make();
    EXPECT_FALSE(c->Recover(Background(), persist));
    return c;
  }

  // A later command of the apply's operation: the same attempt, another
  // command identifier, a later sequence.
  modwire::Binding later(int n) const {
    // Only the command identifier and the sequence move. later(1) has identifier TestID(5001) and
    // the apply's sequence plus 1, while operation, host and instance stay those of the apply.
    modwire::Binding b = authority.Binding;
    b.CommandID = TestID(5000 + n);
    b.CommandSequence += n;
    return b;
  }
  // Returns the same binding on each call, so dispatching it twice repeats one command and does
  // not start a second operation.
  modwire::Command apply() const { return fixture.req.Command; }
  modwire::Command cancel() const { return modwire::Command{later(1), modwire::CancelOperation{}}; }
  modwire::Command sync(int n = 2) const { return modwire::Command{later(n), modwire::SyncState{}}; }

  // The command encoded as the control server sends it, dispatched under
  // authority a bound to the command's binding.
  std::pair<Outcome, Error> dispatch(Commands& c, const modwire::Command& command, Authority a,
                                     const Context& ctx = Background()) {
    // Overwriting the binding keeps the decoder's comparison of authority and payload satisfied
    // whatever command is passed. A test of a mismatched binding has to call Dispatch itself.
    a.Binding = command.Binding;
    // Encoding uses the features and minor of the authority that Dispatch then receives, so a
    // change to either affects both ends.
    auto enc = modwire::EncodeCommand(command, a.Features, a.Minor);
    EXPECT_TRUE(enc) << enc.error().Message();
    return c.Dispatch(ctx, a, enc->ControlType, enc->PayloadField, modwire::ByteView(enc->Bytes));
  }
  std::pair<Outcome, Error> dispatch(Commands& c, const modwire::Command& command, const Context& ctx = Background()) {
    return dispatch(c, command, authority, ctx);
  }

  // A gated operation of another instance interrupted before it wrote.
  void interruptedElsewhere(int op, int instance) {
    // Copies the rig's transaction and swaps the binding, then journals no further than PREPARING.
    // Operation and instance are both parameters because several interrupted operations must sit
    // side by side, each on an instance of its own.
    transaction other = tx;
    other.binding = TestBinding(op, instance);
    ASSERT_TRUE(*journal::BeginApply(j_, Background(), other.binding, TestDigest('a'), TestDigest('b'), 0));
    ASSERT_TRUE(other.record(Background(), "PREPARING", std::nullopt));
  }
  // Dereferences the lookup unchecked, so the operation must already be in the journal.
  std::string state(const ID& operation) { return journal::GetOperation(j_, Background(),
                                                                        operation)->Status.State.String(); }

  ::qb::test::TempDir tree;
  commit::RecoveryAuthority recovery;
  Authority authority;
  std::vector<journal::Receipt> persisted;
  // Never fails and keeps the order of the calls, which tests rely on when they index persisted.
  PersistFunc persist = [this](const Context&, const journal::Receipt& r) {
    persisted.push_back(r);
    return Error();
  };
};

// Takes one collaborator away at a time, or spoils the scope, and expects the same code for each.
// A missing callback is thus found at construction and not in the middle of a command.
TEST_F(Node, NewRefusesAMissingCollaboratorOrAnUnknownScope) {
  using edit = std::function<void(commit::Executor&, commit::RecoveryAuthority&, std::string&)>;
  const std::vector<std::pair<std::string, edit>> cases = {
      {"Access", [](auto& e, auto&, auto&) { e.Access = nullptr; }},
      {"Locker", [](auto& e, auto&, auto&) { e.Locker = nullptr; }},
      {"Storage", [](auto& e, auto&, auto&) { e.Storage = nullptr; }},
      {"Verifier", [](auto& e, auto&, auto&) { e.Verifier = nullptr; }},
      {"TrustFloor", [](auto& e, auto&, auto&) { e.TrustFloor = nullptr; }},
      {"RememberTrust", [](auto& e, auto&, auto&) { e.RememberTrust = nullptr; }},
      {"Reserve", [](auto& e, auto&, auto&) { e.Reserve = nullptr; }},
      {"Prepare", [](auto& e, auto&, auto&) { e.Prepare = nullptr; }},
      {"Clock", [](auto& e, auto&, auto&) { e.Clock = nullptr; }},
      {"OwnershipRevision", [](auto&, auto& r, auto&) { r.OwnershipRevision = nullptr; }},
      {"recovery TrustFloor", [](auto&, auto& r, auto&) { r.TrustFloor = nullptr; }},
      {"recovery RememberTrust", [](auto&, auto& r, auto&) { r.RememberTrust = nullptr; }},
      {"scope in lower case", [](auto&, auto&, auto& s) { s = "test"; }},
      {"no scope", [](auto&, auto&, auto& s) { s.clear(); }},
  };
  for (const auto& [name, change] : cases) {
    // Fresh copies for each case keep one removal from carrying over into the next, so the name in
    // a failure points at the single cause.
    commit::Executor e = exec;
    commit::RecoveryAuthority r = recovery;
    std::string scope = "TEST";
    change(e, r, scope);
    auto c = Commands::New(e, j_, r, scope);
    ASSERT_FALSE(c) << name;
    EXPECT_EQ(c.error().Message(), "MOD_CAPABILITY_UNAVAILABLE") << name;
  }
  // The logger-like optional parts may be left out.
  commit::Executor e = exec;
  // This last construction also shows that "PRODUCTION" is accepted as a scope beside "TEST".
  e.OnReceiptRecorded = nullptr;
  e.RecoveryEvidence = true;
  EXPECT_TRUE(Commands::New(e, j_, recovery, "PRODUCTION"));
}

// Walks through the entry points before Recover, checks that the journal did not move, then
// recovers and asks again.
TEST_F(Node, EverythingIsRefusedUntilRecoveryHasSucceededAndNothingIsDecoded) {
  begin();  // an operation a crash interrupted while validating
  auto c = make();
  // Type 99 with a broken payload would be the decoder's
  // CAPABILITY_UNAVAILABLE: the refusal comes first.
  const std::vector<std::uint8_t> garbage = {0xff, 0xff};
  auto [out, err] = c->Dispatch(Background(), authority, 99, 1, modwire::ByteView(garbage));
  EXPECT_EQ(err.Message(), "MOD_RECOVERY_REQUIRED");
  EXPECT_FALSE(out.Receipt || out.Snapshot || out.CancelAccepted);
  recordingSink sink;
  EXPECT_EQ(c->ReplayPending(Background(), &sink).Message(), "MOD_RECOVERY_REQUIRED");
  EXPECT_EQ(c->ReplayInFlightProgress(Background(), &sink).Message(), "MOD_RECOVERY_REQUIRED");
  EXPECT_EQ(c->Replay(Background(), binding.OperationID, &sink).Message(), "MOD_RECOVERY_REQUIRED");
  // Before recovery the question is answered with an error, not with false, so a caller cannot
  // take the refusal for "this command was never attempted".
  auto attempt = c->HasCommandAttempt(Background(), binding.CommandID, binding.HostID, binding.InstanceID,
                                      binding.CommandSequence);
  ASSERT_FALSE(attempt);
  EXPECT_EQ(attempt.error().Message(), "MOD_RECOVERY_REQUIRED");
  EXPECT_TRUE(sink.delivered.empty());
  EXPECT_EQ(state(binding.OperationID), "VALIDATING") << "nothing ran before recovery";

  // The operation stopped in VALIDATING, before any write, so recovery can end it as
  // FAILED_UNCHANGED without touching the tree.
  ASSERT_FALSE(c->Recover(Background(), persist));
  EXPECT_EQ(state(binding.OperationID), "FAILED_UNCHANGED");
  EXPECT_TRUE(*c->HasCommandAttempt(Background(), binding.CommandID, binding.HostID, binding.InstanceID,
                                    binding.CommandSequence));
  // After recovery there are three answers: true for the journaled command, false for an unknown
  // identifier, and a conflict when a known identifier comes back with another sequence.
  EXPECT_FALSE(*c->HasCommandAttempt(Background(), TestID(4444), binding.HostID, binding.InstanceID, 1));
  auto other = c->HasCommandAttempt(Background(), binding.CommandID, binding.HostID, binding.InstanceID,
                                    binding.CommandSequence + 1);
  ASSERT_FALSE(other);
  EXPECT_TRUE(domain::HasCode(other.error(), domain::CodeOperationConflict));
}

// Two interrupted operations take the two ways out of recovery: one that may have written is
// parked for a later resume, one that never wrote is finished. Both outcomes go to the persist
// callback.
TEST_F(Node, RecoverSettlesHandsEveryOutcomeOnAndThenStaysDone) {
  put("mods/a.pak", "old a");
  put("mods/c.pak", "old c");
  interruptCommit();             // instance 100: may have written, parks
  interruptedElsewhere(2, 101);  // instance 101: never wrote, ends unchanged
  auto c = make();
  ASSERT_FALSE(c->Recover(Background(), persist));
  EXPECT_EQ(state(binding.OperationID), "RECOVERY_REQUIRED");
  EXPECT_EQ(state(TestID(2)), "FAILED_UNCHANGED");
  // The parked operation is handed on too, although it has not ended. The order is fixed: instance
  // 100 comes before instance 101.
  ASSERT_EQ(persisted.size(), 2u);
  EXPECT_EQ(persisted[0].Body.Event.Status.State, "RECOVERY_REQUIRED");
  EXPECT_EQ(persisted[1].Body.Event.Status.State, "FAILED_UNCHANGED");
  // The operation's EventSeq leads to the receipt of its latest event. That receipt is marked
  // confirmed after persist has returned without an error.
  journal::Operation settled = *journal::GetOperation(j_, Background(), TestID(2));
  EXPECT_TRUE(journal::GetReceipt(j_, Background(), TestID(2), settled.EventSeq)->CompletionConfirmed);

  // Once ready, Recover returns at once: a new interrupted operation stays
  // as it is and nothing is persisted again.
  interruptedElsewhere(3, 102);
  ASSERT_FALSE(c->Recover(Background(), persist));
  EXPECT_EQ(state(TestID(3)), "PREPARING");
  EXPECT_EQ(persisted.size(), 2u);
}

// Recovery with one persist failure: the walk continues, the error is returned, and the dispatcher
// stays closed until a later Recover gets through completely.
TEST_F(Node, AFailedVisitLeavesItRefusingAndTheNextRecoverSettlesAgain) {
  interruptedElsewhere(2, 101);
  interruptedElsewhere(3, 102);
  auto c = make();
  // Fails for instance 101 only and records the rest, so what is in persisted shows which visits
  // succeeded.
  PersistFunc failFirst = [this](const Context&, const journal::Receipt& r) {
    if (r.Body.Event.Binding.InstanceID == TestID(101)) return domain::CodeNodeUnavailable.AsError();
    persisted.push_back(r);
    return Error();
  };
  Error err = c->Recover(Background(), failFirst);
  EXPECT_TRUE(domain::HasCode(err, domain::CodeNodeUnavailable)) << err.Message();
  ASSERT_EQ(persisted.size(), 1u) << "the walk went on past the failed visit";
  EXPECT_EQ(persisted[0].Body.Event.Binding.InstanceID, TestID(102));
  // One failed visit is enough to keep commands out, even though the other instance was persisted.
  EXPECT_EQ(dispatch(*c, apply()).second.Message(), "MOD_RECOVERY_REQUIRED");

  // A third interruption added between the two calls shows that the second one does the settling
  // again. It persists 101, which failed before, and 103, which is new, but not 102, which already
  // succeeded. The list therefore reads 102, 101, 103.
  interruptedElsewhere(4, 103);
  ASSERT_FALSE(c->Recover(Background(), persist));
  EXPECT_EQ(state(TestID(4)), "FAILED_UNCHANGED") << "the second recovery settles again";
  ASSERT_EQ(persisted.size(), 3u);
  EXPECT_EQ(persisted[1].Body.Event.Binding.InstanceID, TestID(101));
  EXPECT_EQ(persisted[2].Body.Event.Binding.InstanceID, TestID(103));
  EXPECT_FALSE(dispatch(*c, apply()).second);
}

// Follows one operation through its whole life: applied, viewed by a principal with fewer rights,
// replayed until acknowledged, and then silent.
TEST_F(Node, AppliesAPlanAndAnswersItsStateToAViewer) {
  auto c = recovered();
  // The dispatcher keeps its own copy of the executor record.
  exec.Prepare = nullptr;
  // A file outside the plan. It has to appear unchanged in the tree comparison below.
  put("keep/user.txt", "mine");
  auto [out, err] = dispatch(*c, apply());
  ASSERT_TRUE(out.Receipt) << err.Message();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(out.CancelAccepted || out.Snapshot);
  EXPECT_EQ(out.Receipt->Body.Event.Status.State, "SUCCEEDED");
  // Compares the whole map, so an additional or missing entry fails as surely as wrong content.
  EXPECT_EQ(treeDigest(tree.path() / "install"),
            (std::map<std::string, std::string>{{"keep/user.txt", sha("mine")},
                                                {"mods/pkg-1/a.pak", sha("alpha")},
                                                {"mods/pkg-1/sub/b.pak", sha("beta!")}}));
  EXPECT_EQ(CommandsProbe::refs(*c, gateKind::execution, authority.Binding.OperationID), 0);

  // A principal who may see but not manage the instance.
  access.grant.Context.Permissions.Manage = false;
  auto [snap, snapErr] = dispatch(*c, sync());
  ASSERT_TRUE(snap.Snapshot) << snapErr.Message();
  EXPECT_FALSE(snap.Receipt || snap.CancelAccepted);
  EXPECT_EQ(snap.Snapshot->Operation.Status.State, "SUCCEEDED");
  ASSERT_TRUE(snap.Snapshot->Event);
  // The event in the snapshot is the operation's latest one: both carry the same sequence and
  // state.
  EXPECT_EQ(snap.Snapshot->Event->EventSeq, snap.Snapshot->Operation.EventSeq);
  EXPECT_EQ(snap.Snapshot->Event->Status.State, "SUCCEEDED");
  // The same principal's apply learns nothing, not even the journaled one.
  auto [refused, refusedErr] = dispatch(*c, apply());
  EXPECT_EQ(refusedErr.Message(), "MOD_NOT_FOUND");
  EXPECT_FALSE(refused.Receipt);

  // An operation the journal does not hold.
  modwire::Command unknown = sync(3);
  // Only the operation identifier is replaced. The answer equals the one for a principal without
  // rights, so a caller cannot tell an absent operation from a hidden one.
  unknown.Binding.OperationID = TestID(777);
  EXPECT_EQ(dispatch(*c, unknown).second.Message(), "MOD_NOT_FOUND");

  // Its receipts travel until acknowledged; the outcome is persisted once,
  // and then the instance's gate opens.
  recordingSink sink;
  ASSERT_FALSE(c->Replay(Background(), authority.Binding.OperationID, &sink));
  EXPECT_FALSE(sink.delivered.empty());
  // Several receipts may be delivered, but only the final outcome is persisted, hence exactly one.
  EXPECT_EQ(sink.persisted, 1);
  // An empty owner means that the instance is free for another operation. Delivery and persistence
  // both have to come first.
  EXPECT_TRUE(j_.GateOwner(Background(), authority.Binding.InstanceID)->empty());
  recordingSink again;
  ASSERT_FALSE(c->ReplayPending(Background(), &again));
  EXPECT_TRUE(again.delivered.empty());
}

// Each case spoils the principal or the grant. A bad principal gives MOD_UNAUTHENTICATED; a grant
// that does not match or does not suffice gives MOD_NOT_FOUND, which does not reveal that the
// instance exists.
TEST_F(Node, RefusesPrincipalsAndGrantsThatDoNotFit) {
  auto c = recovered();
  const ports::AccessGrant good = access.grant;
  struct refusal {
    std::string name;
    void (*change)(Authority&, ports::AccessGrant&) = nullptr;
    std::string want;
  };
  const std::vector<refusal> cases = {
      {"account in upper case",
       [](Authority& a, auto&) {
         std::string text = a.Principal.AccountID.String();
         // The cast to unsigned char is needed because toupper is undefined for negative values
         // other than EOF, and char may be signed.
         for (char& ch : text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         a.Principal.AccountID = ID(text);
       },
       "MOD_UNAUTHENTICATED"},
      {"no account", [](Authority& a, auto&) { a.Principal.AccountID = ID(); }, "MOD_UNAUTHENTICATED"},
      {"account not a UUIDv7", [](Authority& a, auto&) { a.Principal.AccountID = ID("0190a000-0000-4000-8000-000000000001"); },
       "MOD_UNAUTHENTICATED"},
      {"no session version", [](Authority& a, auto&) { a.Principal.SessionVersion = Decimal(); }, "MOD_UNAUTHENTICATED"},
      // The largest session version passes the principal check and meets
      // the grant check.
      {"session 2^63-1, grant of another host",
       [](Authority& a, ports::AccessGrant& g) {
         // Pairs the largest version with a grant that must fail. MOD_NOT_FOUND then proves that
         // the principal was accepted; a version refused as too large would have given
         // MOD_UNAUTHENTICATED.
         a.Principal.SessionVersion = *domain::NewDecimal(domain::kMaxDecimal);
         g.Context.HostID = TestID(31);
       },
       "MOD_NOT_FOUND"},
      {"grant of another instance", [](auto&, ports::AccessGrant& g) { g.Context.InstanceID = TestID(32); },
       "MOD_NOT_FOUND"},
      {"grant without view",
       [](auto&, ports::AccessGrant& g) { g.Context.Permissions = {false, false}; }, "MOD_NOT_FOUND"},
      {"grant without manage", [](auto&, ports::AccessGrant& g) { g.Context.Permissions.Manage = false; },
       "MOD_NOT_FOUND"},
      {"invalid instance context", [](auto&, ports::AccessGrant& g) { g.Context.GameID.clear(); }, "MOD_NOT_FOUND"},
      {"no authorization revision", [](auto&, ports::AccessGrant& g) { g.AuthorizationRevision = Decimal(); },
       "MOD_NOT_FOUND"},
  };
  for (const refusal& r : cases) {
    Authority a = authority;
    // The access double is shared by all cases, so the good grant is put back before each change.
    access.grant = good;
    r.change(a, access.grant);
    auto [out, err] = dispatch(*c, apply(), a);
    EXPECT_EQ(err.Message(), r.want) << r.name;
    EXPECT_FALSE(out.Receipt) << r.name;
    // A refusal must give its gate reference back as well; one left behind would make later
    // commands for the operation wait.
    EXPECT_EQ(CommandsProbe::refs(*c, gateKind::execution, authority.Binding.OperationID), 0) << r.name;
  }
  // 2^63 cannot be a session version at all: no decimal holds it.
  EXPECT_FALSE(domain::ParseDecimal("9223372036854775808"));
  EXPECT_FALSE(domain::NewDecimal(domain::kMaxDecimal + 1));

  access.grant = good;
  access.fail = domain::CodeNodeUnavailable.AsError();
  EXPECT_EQ(dispatch(*c, apply()).second.Message(), "MOD_NODE_UNAVAILABLE") << "the lookup's error, unchanged";
  access.fail = Error();
  // ErrNoRows for the operation shows that none of the commands above left a trace in the journal.
  auto op = journal::GetOperation(j_, Background(), authority.Binding.OperationID);
  EXPECT_TRUE(!op && Is(op.error(), sqlite::ErrNoRows)) << "no refused command reached the executor";
}

// Covers the way out that has no return value: an exception from a collaborator passes through
// Dispatch to the caller, and the execution slot must be free afterwards.
TEST_F(Node, AnExceptionOnTheWayOutStillFreesTheGate) {
  class throwingAccess final : public ports::InstanceAccess {
   public:
    Result<ports::AccessGrant> Lookup(const Context&, const ports::Principal&, const ID&) override {
      throw std::runtime_error("lookup exploded");
    }
  } thrower;
  commit::Executor e = exec;
  // The executor holds a plain pointer, so thrower is declared before the dispatcher and outlives
  // it.
  e.Access = &thrower;
  auto c = make(e);
  ASSERT_FALSE(c->Recover(Background(), persist));
  EXPECT_THROW((void)dispatch(*c, apply()), std::runtime_error);
  // A count still at 1 would mean a slot without an owner, and the next apply of this operation
  // would wait until its context ended.
  EXPECT_EQ(CommandsProbe::refs(*c, gateKind::execution, authority.Binding.OperationID), 0);
}

// Calls Dispatch directly, since the helper would repair the binding and choose the matching type
// and field.
TEST_F(Node, DecoderRefusalsComeBackUnchanged) {
  auto c = recovered();
  // One valid encoding serves all cases. Each then differs in a single respect: the type and field
  // announced, the payload, or the authority it is decoded under.
  const modwire::EncodedCommand enc = *modwire::EncodeCommand(apply(), authority.Features, authority.Minor);
  const modwire::ByteView bytes(enc.Bytes);
  struct refusal {
    std::string name;
    std::uint32_t kind, tag;
    bool empty;
    void (*change)(Authority&) = nullptr;
    std::string want;
  };
  const std::vector<refusal> cases = {
      {"type 21", 21, 30, false, {}, "CAPABILITY_UNAVAILABLE"},
      {"type 28", 28, 30, false, {}, "CAPABILITY_UNAVAILABLE"},
      {"native recovery", 26, 34, false, {}, "MOD_INVALID_INPUT"},
      {"field of another type", 22, 31, false, {}, "MOD_INVALID_INPUT"},
      {"empty payload", 22, 30, true, {}, "MOD_INVALID_INPUT"},
      {"another binding", 22, 30, false, [](Authority& a) { a.Binding.CommandSequence += 1; }, "MOD_INVALID_INPUT"},
      {"family not negotiated", 22, 30, false, [](Authority& a) { a.Features.Families.clear(); },
       "CAPABILITY_UNAVAILABLE"},
  };
  for (const refusal& r : cases) {
    Authority a = authority;
    // A null change means that the authority stays as it is and the type, field or payload is what
    // gets refused.
    if (r.change) r.change(a);
    auto [out, err] = c->Dispatch(Background(), a, r.kind, r.tag, r.empty ? modwire::ByteView() : bytes);
    EXPECT_EQ(err.Message(), r.want) << r.name;
    EXPECT_FALSE(out.Receipt) << r.name;
  }
}

// The plan expectation belongs to the authority, not to the command, so a well-formed apply can
// still arrive without one.
TEST_F(Node, AnApplyWithoutAPlanExpectationIsRefusedAfterTheGate) {
  auto c = recovered();
  Authority a = authority;
  a.Plan.reset();
  auto [out, err] = dispatch(*c, apply(), a);
  EXPECT_EQ(err.Message(), "MOD_INVALID_INPUT");
  EXPECT_FALSE(out.Receipt);
  EXPECT_EQ(CommandsProbe::refs(*c, gateKind::execution, authority.Binding.OperationID), 0);
  // The same command succeeds once the expectation is present: the refusal neither kept the gate
  // nor used up the command.
  auto [applied, appliedErr] = dispatch(*c, apply());
  ASSERT_TRUE(applied.Receipt) << appliedErr.Message();
  EXPECT_EQ(applied.Receipt->Body.Event.Status.State, "SUCCEEDED");
}

// The command is accepted without an error, yet the outcome has no receipt, snapshot or cancel
// flag and the journal gains no operation. Callers have to expect such an empty success.
TEST_F(Node, AWorkshopContentCommandPassesEveryCheckAndRunsNothing) {
  auto c = recovered();
  Authority a = authority;
  // Minor and feature are set on the authority before encoding, because the encoder and the
  // decoder both work from them.
  a.Minor = 33;
  a.Features.WorkshopAcquisition = true;
  const modwire::Command workshop{authority.Binding,
                               modwire::AcquireWorkshopContent{modwire::testutil::Authorization(ports::PurposeWorkshopAcquisition)}};
  auto [out, err] = dispatch(*c, workshop, a);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(out.Receipt || out.Snapshot || out.CancelAccepted);
  auto op = journal::GetOperation(j_, Background(), authority.Binding.OperationID);
  EXPECT_TRUE(!op && Is(op.error(), sqlite::ErrNoRows));
  // It needs the right to manage like any other change.
  access.grant.Context.Permissions.Manage = false;
  EXPECT_EQ(dispatch(*c, workshop, a).second.Message(), "MOD_NOT_FOUND");
}

// The apply of the fixture held inside its preparation until released.
class HeldApply : public Node {
 protected:
  // Wraps the Prepare that the base SetUp installed, so the base has to run first. Dispatchers
  // copy the executor record, so the wrapper must also be in place before make() is called.
  void SetUp() override {
    Node::SetUp();
    // Copied before the assignment and captured by value; reading exec.Prepare inside the lambda
    // would find the wrapper and call itself without end.
    auto prepare = exec.Prepare;
    exec.Prepare = [this, prepare](const Context& ctx, const commit::Preparation& facts, commit::Batch& batch) {
      // Tells the test that the apply now holds its slot, and then keeps it there until release is
      // closed.
      preparing.Close();
      release.Wait();
      return prepare(ctx, facts, batch);
    };
  }
  void TearDown() override {
    // Closed before the joins, as a thread still held in Prepare would otherwise never finish. In
    // tests that released the apply themselves this is a second close.
    release.Close();
    for (std::thread& t : threads) t.join();
  }
  std::int64_t refs(Commands& c, gateKind kind = gateKind::execution) {
    return CommandsProbe::refs(c, kind, authority.Binding.OperationID);
  }

  // The apply closes preparing and the test closes release. Waiting on a signal that is already
  // closed returns at once, so neither side can miss the other.
  sync::Signal preparing, release;
  std::vector<std::thread> threads;
};

// Traces the reference count of one execution slot: 1 for the running apply, 2 with a waiter, 1
// after the waiter gives up, 2 with the third apply and 0 at the end.
TEST_F(HeldApply, ASecondApplyWaitsForTheFirstAndACancelDoesNot) {
  auto c = recovered();
  // Written by the worker threads and read only after they were joined, so no lock is needed.
  std::pair<Outcome, Error> first, third;
  threads.emplace_back([&] { first = dispatch(*c, apply()); });
  // Without this wait another apply might take the slot first and become the running one.
  preparing.Wait();
  EXPECT_EQ(refs(*c), 1);

  // A second apply waits; its context ends first, and it drops its
  // reference without taking the slot.
  auto [ctx, cancelWait] = WithCancel(Background());
  std::pair<Outcome, Error> second;
  std::thread waiter([&, ctx = ctx] { second = dispatch(*c, apply(), ctx); });
  // The count rises before the wait for the slot begins. Cancelling earlier could end the second
  // apply at the context check on entry, and the wait itself would go untested.
  waitUntil([&] { return refs(*c) == 2; });
  cancelWait();
  waiter.join();
  EXPECT_TRUE(Is(second.second, ErrCanceled)) << second.second.Message();
  EXPECT_FALSE(second.first.Receipt);
  EXPECT_EQ(refs(*c), 1);

  // A third one waits for as long as it takes.
  threads.emplace_back([&] { third = dispatch(*c, apply()); });
  waitUntil([&] { return refs(*c) == 2; });

  // The cancel reaches the running apply at once.
  auto [cancelled, cancelErr] = dispatch(*c, cancel());
  EXPECT_FALSE(cancelErr) << cancelErr.Message();
  EXPECT_TRUE(cancelled.CancelAccepted);
  EXPECT_FALSE(cancelled.Receipt || cancelled.Snapshot);

  release.Close();
  for (std::thread& t : threads) t.join();
  // Joining a thread twice throws, so the list is emptied before TearDown goes through it.
  threads.clear();
  ASSERT_TRUE(first.first.Receipt) << first.second.Message();
  EXPECT_EQ(first.first.Receipt->Body.Event.Status.State, "CANCELED");
  ASSERT_TRUE(third.first.Receipt) << third.second.Message();
  EXPECT_EQ(third.first.Receipt->Digest, first.first.Receipt->Digest) << "answered from the journal";
  EXPECT_EQ(refs(*c), 0) << "the entry went with its last user";
  // The cancel arrived during preparation, before anything was written to the install tree.
  EXPECT_TRUE(treeDigest(tree.path() / "install").empty());
}

// Two operations are in play: binding, settled by recovery, and the fixture's own, held in the
// middle of its apply. Pending and progress replays must share them out without delivering a
// receipt from both sides.
TEST_F(HeldApply, ReplaysLeaveARunningApplyToItsOwnProgressReplay) {
  begin();  // instance 100, interrupted: settled and persisted by Recover
  auto c = recovered();
  const ID running = authority.Binding.OperationID;
  threads.emplace_back([&] { (void)dispatch(*c, apply()); });
  preparing.Wait();

  // The pending replay delivers the settled operation and skips the
  // running one.
  std::vector<ID> seen;
  recordingSink pending;
  pending.onDeliver = [&](const journal::Receipt& r) { seen.push_back(r.Body.Event.Binding.OperationID); };
  ASSERT_FALSE(c->ReplayPending(Background(), &pending));
  EXPECT_FALSE(seen.empty());
  for (const ID& op : seen) EXPECT_EQ(op, binding.OperationID);

  // The progress replay visits only the running one; a second one while
  // the first is delivering skips it.
  sync::Signal delivering, goOn;
  std::vector<ID> progress;
  recordingSink slow;
  // Blocks inside the first delivery, which keeps the replay slot taken for as long as the test
  // needs. After goOn is closed, later deliveries pass straight through.
  slow.onDeliver = [&](const journal::Receipt& r) {
    progress.push_back(r.Body.Event.Binding.OperationID);
    delivering.Close();
    goOn.Wait();
  };
  Error slowErr;
  std::thread replayer([&] { slowErr = c->ReplayInFlightProgress(Background(), &slow); });
  delivering.Wait();
  // Replay slots are counted apart from execution slots, so this one can be taken while the apply
  // still holds its own.
  EXPECT_EQ(refs(*c, gateKind::replay), 1);
  recordingSink skipped;
  // The second progress replay succeeds with nothing delivered: a busy replay slot means skip, not
  // wait and not fail.
  ASSERT_FALSE(c->ReplayInFlightProgress(Background(), &skipped));
  EXPECT_TRUE(skipped.delivered.empty());
  goOn.Close();
  // The join has to precede the reading of slowErr, progress and the delivered sequences, which
  // the replayer writes.
  replayer.join();
  ASSERT_FALSE(slowErr) << slowErr.Message();
  ASSERT_FALSE(progress.empty());
  for (const ID& op : progress) EXPECT_EQ(op, running);
  // Progress replay hands out intermediate states only. The final state is left to the pending
  // replay after the apply has returned.
  for (std::uint64_t seq : slow.delivered) {
    EXPECT_FALSE(domain::Terminal(journal::GetReceipt(j_, Background(), running, seq)->Body.Event.Status.State));
  }
  EXPECT_EQ(refs(*c, gateKind::replay), 0);

  // Nothing of the running apply is delivered by a pending replay until it
  // returns; then the rest is.
  recordingSink meanwhile;
  ASSERT_FALSE(c->ReplayPending(Background(), &meanwhile));
  EXPECT_TRUE(meanwhile.delivered.empty());
  release.Close();
  for (std::thread& t : threads) t.join();
  threads.clear();
  recordingSink after;
  ASSERT_FALSE(c->ReplayPending(Background(), &after));
  EXPECT_FALSE(after.delivered.empty());
  // The final outcome of the running apply is persisted once, and it happens here, not during the
  // progress replay.
  EXPECT_EQ(after.persisted, 1);
  EXPECT_GT(after.delivered.front(), slow.delivered.back()) << "what was acknowledged is not sent again";
}

// Takes a commit that may have written through recovery, which parks it, and then through a signed
// resume, which restores the earlier tree.
TEST_F(Node, AResumeRollsAParkedCommitBackThroughTheDispatcher) {
  put("mods/a.pak", "old a");
  put("mods/c.pak", "old c");
  // Recorded before the interruption, so the last comparison is with the tree as it was before the
  // commit touched it.
  const auto oldTree = treeDigest(tree.path() / "install");
  interruptCommit();
  // The resume runs on the rig's instance, with a lease of that instance.
  rigLocker own(*this);
  // A changed copy of the executor record: the locker is replaced for this dispatcher alone, and
  // it is declared earlier so that it outlives it.
  commit::Executor e = exec;
  e.Locker = &own;
  clock.Set(st::kPlanNow);
  auto c = make(e);
  ASSERT_FALSE(c->Recover(Background(), persist));
  journal::Operation op = *journal::GetOperation(j_, Background(), binding.OperationID);
  ASSERT_EQ(op.Status.State, "RECOVERY_REQUIRED");
  ASSERT_EQ(persisted.size(), 1u);
  EXPECT_EQ(persisted[0].Body.Event.Status.State, "RECOVERY_REQUIRED");

  // The resume is built from the parked operation and the recovery plan in the journal, so it can
  // be signed only after Recover has settled the state.
  resumeCommand resume = signedResume(*this, op, *journal::GetRecoveryPlan(j_, Background(), op));
  access.grant = resume.request.Grant;
  // Built from the resume request instead of the fixture's authority. The plan expectation stays
  // unset, which a resume does not need, and dispatch fills in the binding.
  Authority a;
  a.Principal = resume.request.Principal;
  a.Minor = resume.request.ProtocolMinor;
  a.Features = resume.request.Features;
  auto [out, err] = dispatch(*c, resume.request.Command, a);
  ASSERT_TRUE(out.Receipt) << err.Message();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(out.Receipt->Body.Event.Status.State, "FAILED_ROLLED_BACK");
  EXPECT_EQ(treeDigest(tree.path() / "install"), oldTree);
}

}  // namespace
}  // namespace qb::modmanager::node
