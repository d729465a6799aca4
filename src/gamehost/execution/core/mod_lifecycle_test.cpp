// The mod lifecycle guards over a real mod journal, and the MUTATE_MODS
// command refused by them before the older mod writer touches anything.
#include "gamehost/execution/core/mod_lifecycle.h"
#include "gamehost/execution/assembly_for_tests.h"

#include <gtest/gtest.h>

#include "gamehost/execution/execution_test_util.h"
#include "gamehost/nodestate/journal/mod_items.h"
#include "gamehost/nodestate/node/storage_root_state.h"
#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/native_heads.h"
#include "modmanager/persistence/journal/operations.h"
#include "modmanager/persistence/journal/protection.h"
#include "modmanager/persistence/journal/journal_test_util.h"

namespace qb::gamehost::execution {
namespace {

using fixtures::MakeActual;
using fixtures::MakeCommand;
using fixtures::MakeDesired;
using testutil::AssemblyFixture;
namespace mj = modmanager::journal;
using mj::testutil::TestBinding;
using mj::testutil::TestDigest;
using mj::testutil::TestID;

// A view that fails every read: an instance the guards must not ask about.
class failingView final : public ModLifecycleJournal {
 public:
  // Carries no code that modLifecycleDenial knows, so a guard that does read this view shows up as
  // MOD_LIFECYCLE_STATE_UNAVAILABLE.
  Error no() const { return Error::New("the journal was read"); }
  Result<ModSet> Actual(const Context&, const std::string&) override { return Fail(no()); }
  Result<mj::NativeApplication> CurrentNativeApplication(const Context&, const std::string&) override {
    return Fail(no());
  }
  Result<std::string> GateOwner(const Context&, const std::string&) override { return Fail(no()); }
  Result<bool> HasLifecycleRecovery(const Context&) override { return Fail(no()); }
  Result<bool> HasRelocationProtection(const Context&, const std::string&) override { return Fail(no()); }
  Result<bool> LocalProtectionRequired(const Context&, const std::string&) override { return Fail(no()); }
  Result<mj::NativeHead> NativeHead(const Context&, const std::string&) override { return Fail(no()); }
  Error PurgeDeletedInstance(const Context&, const std::string&) override { return no(); }
  ModLocalProtectionStore* LocalProtection() override { return nullptr; }
};

// The committed set alone is scripted; everything else is the real journal.
class scriptedActual final : public ModLifecycleJournal {
 public:
  explicit scriptedActual(std::shared_ptr<ModLifecycleJournal> real) : real_(std::move(real)) {}
  Result<ModSet> Actual(const Context&, const std::string&) override {
    // Stands for an instance that never had a committed set.
    if (!set) return Fail(modmanager::journal::ErrNotFound);
    return *set;
  }
  Result<mj::NativeApplication> CurrentNativeApplication(const Context& c, const std::string& i) override {
    return real_->CurrentNativeApplication(c, i);
  }
  Result<std::string> GateOwner(const Context& c, const std::string& i) override { return real_->GateOwner(c, i); }
  Result<bool> HasLifecycleRecovery(const Context& c) override { return real_->HasLifecycleRecovery(c); }
  Result<bool> HasRelocationProtection(const Context& c, const std::string& i) override {
    return real_->HasRelocationProtection(c, i);
  }
  Result<bool> LocalProtectionRequired(const Context& c, const std::string& i) override {
    return real_->LocalProtectionRequired(c, i);
  }
  Result<mj::NativeHead> NativeHead(const Context& c, const std::string& i) override { return real_->NativeHead(c, i); }
  Error PurgeDeletedInstance(const Context& c, const std::string& i) override { return real_->PurgeDeletedInstance(c, i); }
  ModLocalProtectionStore* LocalProtection() override { return nullptr; }
  // Unset and empty are different cases: without a value the older writer is let in, while
  // ModSet{} is a committed set with nothing in it and keeps that writer out.
  std::optional<ModSet> set;

 private:
  std::shared_ptr<ModLifecycleJournal> real_;
};

// Puts a real mod journal next to the game host journal of the base fixture. Tests change state
// through mods_ and the guards read it through view_; both share one journal, so a change shows at
// the next guard call.
class ModLifecycleTest : public AssemblyFixture {
 protected:
  void SetUp() override {
    AssemblyFixture::SetUp();
    // The directory has to exist before it can be opened as the journal's Dir.
    std::filesystem::create_directories(dir_.path() / "mods");
    auto opened = mj::Journal::Open(Background(), *qb::fs::Dir::Open((dir_.path() / "mods").string()));
    ASSERT_TRUE(opened) << opened.error().Message();
    // Moved into shared ownership, because the view holds the journal together with the fixture.
    mods_ = std::make_shared<mj::Journal>(std::move(*opened));
    view_ = NewModLifecycleJournal(mods_);
  }
  // Builds the guards by hand, without a Host, so a test can choose whether a native lifecycle
  // counts as installed. That choice matters only once a native generation is prepared.
  ModLifecycleGuards guards(bool native = false) const {
    return ModLifecycleGuards{.Mods = view_, .NativeLifecycle = native, .Common = journal_.get()};
  }
  // Sends the error through the same mapping a refused command gets, so tests compare stable codes
  // and not messages. An empty string means the guard let the caller pass, and "?" a result
  // without a failure. The start command is only a carrier; the code depends on the error alone.
  std::string code(const Error& err) {
    if (!err) return "";
    CommandResult r = modLifecycleDenied(clock_, MakeCommand(CommandType::StartInstance, std::string(kHost), 1), err);
    return r.Failure ? r.Failure->Code : "?";
  }
  // Prepares a native generation on the instance and begins the native
  // application of start command TestID(400); the head is APPLYING.
  void beginNative() {
    const Context ctx = Background();
    // The native set the instance begins with: generation 0 with no items and no files. Its digest
    // goes into the seed below.
    const std::string doc = R"({"instance_id":")" + inst.String() +
                            R"(","generation":"0","items":[],"files":[],"consistency":"CONSISTENT","observed_at":"2025-12-06T05:46:40.123Z"})";
    auto empty = modmanager::signing::NativeSetDigest(doc);
    ASSERT_TRUE(empty) << empty.error().Message();
    const Time created = FromUnixMilli(1765000000123);
    // An Error is true when it holds a failure, so ASSERT_FALSE means the step worked; a Result is
    // the other way round, true on success. The order matters: the seed creates the native head,
    // the preparation gives it generation 1, and only then can an application begin.
    ASSERT_FALSE(mj::InitializeNative(*mods_, ctx, mj::NativeSeed{inst, TestID(1), TestID(2), "NEW", created, *empty,
                                                             TestDigest('a')}));
    ASSERT_FALSE(mj::PrepareNative(*mods_, ctx, inst, TestID(1), TestID(2), 1, mj::testutil::TestSet(inst, 1, {201}),
                                      TestDigest('a')));
    // Read after the preparation, because the binding and the begin take the prepared generation,
    // both digests and the revision from the head as it stands now.
    mj::NativeHead head = *mj::GetNativeHead(*mods_, ctx, inst);
    // Filled by position, and the first five members are all IDs, so two swapped values would
    // still compile. TestID(400) has to stay the start command, as the guard compares it with the
    // one in the caller's request.
    modmanager::modwire::NativeApplicationBinding b{TestID(2),
                                                 TestID(1),
                                                 inst,
                                                 TestID(400),
                                                 TestID(300),
                                                 *modmanager::domain::NewDecimal(head.PreparedGeneration),
                                                 head.SetSHA256,
                                                 head.PolicySHA256,
                                                 *modmanager::domain::NewDecimal(1),
                                                 *modmanager::domain::NewDecimal(1)};
    auto began = mj::BeginNative(*mods_, ctx, mj::NativeBegin{b, head.Revision}, created);
    ASSERT_TRUE(began && *began) << (began ? "" : began.error().Message());
  }
  // Operation TestID(200) begins on the instance, which has no committed
  // set yet (generation 0), and holds its recovery gate.
  void holdGate() {
    // The 100 has to be the number behind inst; otherwise the gate would lie on another instance
    // and the guards would let inst pass.
    auto began = mj::Begin(*mods_, Background(), TestBinding(200, 100), TestDigest('c'), 0);
    ASSERT_TRUE(began) << began.error().Message();
    ASSERT_TRUE(*began);
  }
  // A context as a running start would carry it. Command and instance are separate arguments, so a
  // test can get one wrong and keep the other right.
  Context startOf(int command, const modmanager::domain::ID& instance) {
    return WithValue(Background(), modNativeStartKey,
                     modmanager::ports::NativeStartRequest{instance, TestID(command), clock_.Now()});
  }

  // A well-formed lower-case UUIDv7. With a short name such as "inst-1" the guards would return
  // before reading the journal, and the refusals expected below would not appear.
  const modmanager::domain::ID inst = TestID(100);
  std::shared_ptr<mj::Journal> mods_;
  std::shared_ptr<ModLifecycleJournal> view_;
};

// A storage-root move of the assembly: pending work of the game host's own
// mod channel keeps the host busy, and with mod management its guard holds
// the move while the mod manager's recovery gate is closed. Otherwise the
// move goes on to its candidate, which this test never registered.
TEST_F(ModLifecycleTest, AStorageRootMoveWaitsForModWork) {
  const Context ctx = Background();
  installPair();
  saveState(1, DesiredStopped, 1, ActualStopped);
  ASSERT_TRUE(EnsureStorageRootState(*journal_, ctx, {.RootID = "local-default", .Revision = 1,
                                                     .Path = (dir_.path() / "root").string(), .Identity = "id-1"}));
  auto assembly = New(options());
  ASSERT_TRUE(assembly) << assembly.error().Message();
  // Runs one move and reduces it to a string: the failure code, "succeeded", or "error: " with the
  // message when the call itself fails, so the three outcomes cannot be mistaken for each other.
  auto move = [&](std::string id) {
    Command c = MakeCommand(CommandType::ChangeStorageRoot, std::string(kHost), 1, std::move(id), std::string(kHost));
    c.Payload = StorageRootChangePayload{"cand-never-registered", 1};
    Execution e(nullptr, c, std::nullopt, ExecutionMode{});
    Result<CommandResult> r = AssemblyForTests::Data(**assembly).ChangeStorageRoot(ctx, e, c);
    if (!r) return "error: " + r.error().Message();
    return r->Failure ? r->Failure->Code : std::string("succeeded");
  };
  // The baseline: the move got as far as its candidate, so nothing was in its way.
  EXPECT_EQ(move("cmd-move-1"), "STORAGE_ROOT_CANDIDATE_STALE");

  // A mod installation of the game host's own channel, stopped half way at PREPARED.
  ModItemRecord prepared{.CommandID = "cmd-mods", .InstanceID = "inst-1", .ModID = "42", .Operation = "INSTALL",
                         .Phase = "PREPARED"};
  prepared.Next = ModState{.InstanceID = "inst-1", .ModID = "42", .SourceID = "curseforge-asa", .FileID = "5001",
                           .SHA256 = std::string(64, 'a'), .SizeBytes = 10, .InstallRelativePath = "install/mods",
                           .Warning = std::string(kModHashIdentityWarning)};
  ASSERT_FALSE(saveModItem(*journal_, ctx, prepared));
  // The busy host is reported ahead of the stale candidate, so the idle check comes first.
  EXPECT_EQ(move("cmd-move-2"), "HOST_NOT_IDLE");
  // Asked directly, the idle check also names its reason, which the command's code leaves out.
  EXPECT_EQ(AssemblyForTests::Data(**assembly).DesktopStorageRootIdle(ctx, kHost).Message(), "mod recovery is pending");
  // The same record saved again in its final phase: finished work no longer counts, and the move
  // is back at its candidate.
  prepared.Phase = "COMMITTED";
  ASSERT_FALSE(saveModItem(*journal_, ctx, prepared));
  EXPECT_EQ(move("cmd-move-3"), "STORAGE_ROOT_CANDIDATE_STALE");

  // The same node with mod management.
  assembly->reset();
  // The lambda holds assembly by reference, so from here on move drives the new one. The old one
  // was reset first, so the two do not exist side by side over the same journal.
  assembly = New(withModManagement({.Journal = view_}));
  ASSERT_TRUE(assembly) << assembly.error().Message();
  ASSERT_NO_FATAL_FAILURE(holdGate());
  // The gate lies on a single instance, yet the move of the whole host is refused.
  EXPECT_EQ(move("cmd-move-4"), "MOD_RECOVERY_REQUIRED");
}

TEST_F(ModLifecycleTest, WithoutModManagementOnlyANamedModOperationIsRefused) {
  // Common is still set, because the game replacement guard reads the older channel's rows even
  // without mod management and refuses when it has no journal to read them from.
  ModLifecycleGuards none{.Mods = nullptr, .NativeLifecycle = false, .Common = journal_.get()};
  const Context ctx = Background();
  EXPECT_FALSE(none.checkModLifecycle(ctx, inst.String()));
  EXPECT_FALSE(none.checkModLifecycle(ctx, ""));
  EXPECT_FALSE(none.requireLegacyModWriter(ctx, inst.String()));
  // Passes because this instance has no row in instance_mod_states, not because the check is
  // skipped.
  EXPECT_FALSE(none.checkModGameReplacement(ctx, inst.String()));
  EXPECT_FALSE(none.checkModRelocation(ctx, kHost));
  // A named operation claims to hold a gate, and without a mod journal nothing can confirm that.
  Error named = none.checkModLifecycleForOperation(ctx, inst.String(), TestID(200).String());
  EXPECT_TRUE(modmanager::domain::HasCode(named, modmanager::domain::CodeCapabilityUnavailable));
  EXPECT_EQ(code(named), "MOD_LIFECYCLE_STATE_UNAVAILABLE");
}

TEST_F(ModLifecycleTest, AnInstanceTheModManagerCannotNamePassesWithoutAJournalRead) {
  ModLifecycleGuards g{.Mods = std::make_shared<failingView>(), .NativeLifecycle = false, .Common = journal_.get()};
  const Context ctx = Background();
  // Three ways to miss the required form: no UUID at all, upper-case hex digits, and a version
  // digit of 4 where 7 is needed.
  for (std::string id : {"inst-1", "0190A000-0000-7000-8000-000000000064", "0190a000-0000-4000-8000-000000000064"}) {
    EXPECT_FALSE(g.checkModLifecycle(ctx, id)) << id;
    EXPECT_FALSE(g.checkModMaintenance(ctx, id)) << id;
    EXPECT_FALSE(g.requireLegacyModWriter(ctx, id)) << id;
    // Only the mod manager's journal goes unread here; the game host's own is still asked for mods
    // of the older channel, and finds none.
    EXPECT_FALSE(g.checkModGameReplacement(ctx, id)) << id;
    EXPECT_FALSE(g.purgeDeletedInstanceModState(ctx, id)) << id;
  }
  // The whole host is asked, and a journal failure is the retryable code.
  EXPECT_EQ(code(g.checkModLifecycle(ctx, "")), "MOD_LIFECYCLE_STATE_UNAVAILABLE");
  // The counterpart to the loop: a valid ID does reach the failing view, so the passes above come
  // from the ID check.
  EXPECT_EQ(code(g.requireLegacyModWriter(ctx, inst.String())), "MOD_LIFECYCLE_STATE_UNAVAILABLE");
}

TEST_F(ModLifecycleTest, ARecoveryGateHoldsEverythingButItsOwnOperation) {
  const Context ctx = Background();
  ASSERT_NO_FATAL_FAILURE(holdGate());
  const std::string id = inst.String();
  // The caller names no operation while the gate has an owner, so the two strings differ.
  EXPECT_EQ(code(guards().checkModLifecycle(ctx, id)), "MOD_RECOVERY_REQUIRED");
  EXPECT_EQ(code(guards().checkModLifecycleForOperation(ctx, id, TestID(201).String())), "MOD_RECOVERY_REQUIRED");
  // The owner gets past the gate, and with neither a native head nor a local protection on the
  // instance nothing else holds it.
  EXPECT_FALSE(guards().checkModLifecycleForOperation(ctx, id, TestID(200).String()));
  EXPECT_EQ(code(guards().checkModLifecycle(ctx, "")), "MOD_RECOVERY_REQUIRED");  // the whole host
  // The instance has no committed set and no protection, so the older writer passes both ownership
  // tests and is stopped by the gate itself.
  EXPECT_EQ(code(guards().requireLegacyModWriter(ctx, id)), "MOD_RECOVERY_REQUIRED");
  // Another instance is free to start; the older writer may write it.
  EXPECT_FALSE(guards().checkModLifecycle(ctx, TestID(101).String()));
  EXPECT_FALSE(guards().requireLegacyModWriter(ctx, TestID(101).String()));
}

TEST_F(ModLifecycleTest, NativeWorkInFlightBelongsToTheStartThatBeganIt) {
  ASSERT_NO_FATAL_FAILURE(beginNative());
  const std::string id = inst.String();
  // A plain context holds no start request, so an APPLYING head is refused at once.
  EXPECT_EQ(code(guards(true).checkModLifecycle(Background(), id)), "MOD_RECOVERY_REQUIRED");  // a restart
  EXPECT_FALSE(guards(true).checkModLifecycle(startOf(400, inst), id));                         // its own start
  // The right instance but the wrong command: this request gets as far as the comparison with the
  // recorded application. The next one has the right command for another instance and is turned
  // away before that.
  EXPECT_EQ(code(guards(true).checkModLifecycle(startOf(401, inst), id)), "MOD_RECOVERY_REQUIRED");
  EXPECT_EQ(code(guards(true).checkModLifecycle(startOf(400, TestID(101)), id)), "MOD_RECOVERY_REQUIRED");
  // The base guard passes this start, as shown above; maintenance then refuses because the head is
  // APPLYING and not APPLIED.
  EXPECT_EQ(code(guards(true).checkModMaintenance(startOf(400, inst), id)), "MOD_RECOVERY_REQUIRED");
  // A prepared native generation this node has no native lifecycle for.
  EXPECT_EQ(code(guards(false).checkModLifecycle(startOf(400, inst), id)), "MOD_LIFECYCLE_STATE_UNAVAILABLE");
}

TEST_F(ModLifecycleTest, ALocalProtectionRefusesStartsWhilePendingAndTheOlderWriterOnceSettled) {
  const Context ctx = Background();
  const std::string id = inst.String();
  // One revision for both calls, so that the completion names the same protection as the
  // beginning.
  const auto rev = *modmanager::domain::NewDecimal(3);
  ASSERT_FALSE(mj::BeginLocalProtection(*mods_, ctx, inst, TestID(1), rev, TestDigest('d')));
  // While the protection is pending, the journal answers the guard's question with an error and
  // not with true.
  Error pending = guards().checkModLifecycle(ctx, id);
  EXPECT_EQ(code(pending), "MOD_RECOVERY_REQUIRED");
  CommandResult r = modLifecycleDenied(clock_, MakeCommand(CommandType::StartInstance, std::string(kHost), 1), pending);
  // Category 3 without retry tells this refusal from the fallback, which is category 5 with retry.
  EXPECT_EQ(r.Failure->Category, 3);
  EXPECT_FALSE(r.Failure->Retryable);
  ASSERT_FALSE(mj::CompleteLocalProtection(*mods_, ctx, inst, TestID(1), rev, TestDigest('d')));
  // The journal now answers true, and the start passes all the same: only the error held it back.
  EXPECT_FALSE(guards().checkModLifecycle(ctx, id));
  EXPECT_EQ(code(guards().requireLegacyModWriter(ctx, id)), "MOD_MANAGER_OWNERSHIP_MISMATCH");
  // A settled protection alone blocks a game replacement; the instance still has no committed set.
  EXPECT_EQ(code(guards().checkModGameReplacement(ctx, id)), "MOD_GAME_UPDATE_COMPATIBILITY_UNKNOWN");
}

TEST_F(ModLifecycleTest, ACommittedSetOwnsTheInstanceAndOnlyOwnedContentBlocksAGameUpdate) {
  const Context ctx = Background();
  const std::string id = inst.String();
  // Scripting the committed set spares the test a whole mod operation; gate, protection and head
  // still come from the real journal, which holds none of them here.
  auto scripted = std::make_shared<scriptedActual>(view_);
  ModLifecycleGuards g{.Mods = scripted, .NativeLifecycle = false, .Common = journal_.get()};
  // No set is scripted yet, so the instance counts as one that never had any.
  EXPECT_FALSE(g.requireLegacyModWriter(ctx, id));
  scripted->set = ModSet{};
  EXPECT_EQ(code(g.requireLegacyModWriter(ctx, id)), "MOD_MANAGER_OWNERSHIP_MISMATCH");  // even an empty set
  // The same empty set that keeps the older writer out has no item and no file, so it does not
  // stand in the way of a game update.
  EXPECT_FALSE(g.checkModGameReplacement(ctx, id));
  scripted->set = mj::testutil::TestSet(inst, 1, {201});
  scripted->set->Items.clear();  // one owned file, no package
  // With the items cleared, the refusal can come only from the file list.
  EXPECT_EQ(code(g.checkModGameReplacement(ctx, id)), "MOD_GAME_UPDATE_COMPATIBILITY_UNKNOWN");
}

TEST_F(ModLifecycleTest, MutateModsIsRefusedBeforeTheOlderWriterRuns) {
  const std::string id = inst.String();
  // Desired revision 5 and actual revision 4 are saved here, and the command below names the same
  // pair, so its revisions agree with the stored state.
  auto d = MakeDesired(std::string(kHost), 5);
  d.Instances.push_back({.InstanceID = id, .Revision = 5, .State = DesiredStopped,
                         .AdapterRevision = std::string(64, 'a'), .ConfigRevision = 1});
  ASSERT_FALSE(SaveDesired(*journal_, Background(), d));
  auto a = MakeActual(std::string(kHost), 4);
  a.Instances.push_back({.InstanceID = id, .Revision = 4, .State = ActualStopped});
  ASSERT_FALSE(SaveActual(*journal_, Background(), a));
  installPair();
  Assembled as = assembleWithDispatcher(withModManagement({.Journal = view_}));
  ASSERT_TRUE(as.assembly);
  std::uint64_t seq = 0;
  // Sends the batch through the dispatcher, as a real command would go, under the next sequence
  // number each time: 1, 2 and 3. It returns the failure code, or an empty string when there is
  // none.
  auto mutate = [&]() {
    ++seq;
    Command c = MakeCommand(CommandType::MutateMods, std::string(kHost), seq, "", id);
    c.DesiredRevision = 5;
    c.ExpectedActualRevision = 4;
    c.Payload = ModBatchPayload{"INSTALL", {"300"}};
    auto got = as.dispatcher->Dispatch(Background(), c);
    EXPECT_TRUE(got.Outcome.Result) << got.Err.Message();
    return got.Outcome.Result && got.Outcome.Result->Failure ? got.Outcome.Result->Failure->Code : "";
  };
  // Not owned: the batch gets past the guard (and stops at the adapter this
  // test has none of).
  EXPECT_EQ(mutate(), "ADAPTER_UNAVAILABLE");
  ASSERT_NO_FATAL_FAILURE(holdGate());
  // The same batch no longer gets as far as the adapter, so the guard runs ahead of the adapter
  // lookup.
  EXPECT_EQ(mutate(), "MOD_RECOVERY_REQUIRED");
  const auto rev = *modmanager::domain::NewDecimal(3);
  ASSERT_FALSE(mj::BeginLocalProtection(*mods_, Background(), inst, TestID(1), rev, TestDigest('d')));
  ASSERT_FALSE(mj::CompleteLocalProtection(*mods_, Background(), inst, TestID(1), rev, TestDigest('d')));
  // The gate is still held, yet the code changes: the guard asks for the protection before the
  // gate, so ownership is reported first.
  EXPECT_EQ(mutate(), "MOD_MANAGER_OWNERSHIP_MISMATCH");
}

}  // namespace
}  // namespace qb::gamehost::execution
