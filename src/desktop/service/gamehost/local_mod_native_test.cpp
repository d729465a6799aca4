// The native part of local mod management: the terminal results of the
// native recovery command, its refusals before anything is read, and the
// assembly's start-up settling of a native application an earlier run left
// open, with and without a native runtime factory.
#include "desktop/service/localmods/local_mod_native.h"

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "desktop/service/gamehost/gamehost_execution_bridge.h"
#include "desktop/service/gamehost/gamehost_runtime_test_util.h"
#include "desktop/service/localmods/local_mod_management.h"
#include "desktop/service/gamehost/local_mods_test_fixture.h"
#include "desktop/service/localmods/local_mod_native_factory.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/protocol/control/mod_receipt_transport.h"
#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/native_heads.h"
#include "modmanager/persistence/journal/journal_test_util.h"
#include "gamehost/execution/desktop_faces.h"

namespace qb::desktop::service {
namespace {

namespace mm = ::qb::modmanager;
using mm::journal::testutil::TestDigest;
using mm::journal::testutil::TestID;

// Every test here that needs a command starts from this one, so its values recur below. The target
// TestID(100) is also the fixture's instance, revision 41 comes back as the result's actual
// revision, and the issue time is the earliest finish a result may carry.
gamehost::Command recoveryCommand() {
  gamehost::Command c;
  c.ID = "0190f5a2-4c1d-7b3e-8a9f-00000000c026";
  c.HostID = std::string(kHost);
  c.Type = gamehost::CommandType::RecoverModNativeApplication;
  c.TargetID = TestID(100).String();
  c.Sequence = 9;
  c.ExpectedActualRevision = 41;
  c.IssuedAt = FromUnixMilli(1765000000000);
  c.Payload = gamehost::ModManagementPayload{encoding::ToBytes(std::string("recovery"))};
  return c;
}

// State 1 is the result without a failure code and state 3 the result with one. The digest is
// taken over plain text built from the command ID and the code, so the same command with another
// outcome gives another digest.
TEST(NativeCommandResult, CarriesTheOutcomeInItsStateDigestAndNeverFinishesBeforeItsIssue) {
  const gamehost::Command command = recoveryCommand();
  struct tc {
    std::string code;
    unsigned state;
    std::string digested;
  };
  // The digested text has two shapes. Recovery outcomes put NATIVE_RECOVERY between ID and code,
  // and success keeps the trailing colon with nothing after it. MOD_DISPATCH_NOT_EXECUTED follows
  // the ID directly, without that middle part.
  const std::vector<tc> cases = {
      {"", 1, command.ID + ":NATIVE_RECOVERY:"},
      {"MOD_RECOVERY_REQUIRED", 3, command.ID + ":NATIVE_RECOVERY:MOD_RECOVERY_REQUIRED"},
      {"MOD_DISPATCH_NOT_EXECUTED", 3, command.ID + ":MOD_DISPATCH_NOT_EXECUTED"},
  };
  ManualClock clock;
  // One minute behind the issue time, so a result that simply copied the clock would finish before
  // its command was issued.
  clock.Set(command.IssuedAt - std::chrono::minutes(1));
  for (const tc& c : cases) {
    SCOPED_TRACE(c.code);
    const gamehost::CommandResult r = nativeCommandResult(command, std::string(c.code), clock.Now());
    EXPECT_EQ(r.State, c.state);
    EXPECT_EQ(r.TerminalStateSHA256, crypto::Sha256Sum(c.digested));
    // The revision is the command's expected one, 41, for failures as well as for success.
    EXPECT_EQ(r.ActualRevision, 41u);
    EXPECT_EQ(r.FinishedAt, command.IssuedAt) << "a clock behind the command finishes at its issue";
    if (c.code.empty()) {
      EXPECT_FALSE(r.Failure);
      continue;
    }
    ASSERT_TRUE(r.Failure);
    EXPECT_EQ(r.Failure->Category, 5u);
    EXPECT_EQ(r.Failure->Code, c.code);
    EXPECT_FALSE(r.Failure->Retryable);
  }
  // The other side of the bound: one minute past the issue the clock's own time is taken, so the
  // finish is the later of the two.
  clock.Set(command.IssuedAt + std::chrono::minutes(1));
  EXPECT_EQ(nativeCommandResult(command, "", clock.Now()).FinishedAt, clock.Now());
}

// A node with its mod management opened, and one instance whose native
// application began and never finished (a crash during the preparation).
class LocalModNativeTest : public ::testing::Test, public localModsFixture {
 protected:
  void SetUp() override { openAll(); }
  // The assembly is built on the host runtime and uses the journal, so it goes before closeAll
  // closes them. Left to the member's destructor it would outlive both, because gtest destroys the
  // fixture only after TearDown.
  void TearDown() override {
    assembled.reset();
    closeAll();
  }

  // This is the journal the assembly is given through the options, so what a test writes here is
  // what the assembly finds at its start. It needs openAll to have filled the options.
  mm::journal::Journal& journal() { return *mods.Options.front().Journal; }

  // Brings the journal to an application in progress in a fixed order: initialize the instance
  // with an empty set, prepare a set, read the head, begin. The ASSERT macros only leave this
  // function, so a caller wraps it in ASSERT_NO_FATAL_FAILURE to stop as well.
  void beginBlockedApplication() {
    const Context ctx = Background();
    const Time created = FromUnixMilli(1765000000123);
    // The observation time in the text is the same instant as created: 1765000000123 ms is
    // 05:46:40.123 UTC on 6 December 2025. A change to one needs the same change to the other to
    // keep them equal.
    const std::string empty = R"({"instance_id":")" + instance.String() +
                              R"(","generation":"0","items":[],"files":[],"consistency":"CONSISTENT",)"
                              R"("observed_at":"2025-12-06T05:46:40.123Z"})";
    auto emptySet = mm::signing::NativeSetDigest(empty);
    ASSERT_TRUE(emptySet) << emptySet.error().Message();
    ASSERT_FALSE(mm::journal::InitializeNative(journal(), ctx, {instance, nodeHost, account, "NEW", created, *emptySet,
                                                  TestDigest('a')}));
    ASSERT_FALSE(mm::journal::PrepareNative(journal(), ctx, instance, nodeHost, account, 1,
                                            mm::journal::testutil::TestSet(instance, 1, {201}), TestDigest('a')));
    // Read after the preparation, because the binding takes the prepared generation and both
    // digests from this head, and BeginNative is passed its revision.
    const mm::journal::NativeHead head = *mm::journal::GetNativeHead(journal(), ctx, instance);
    binding = {account,          nodeHost,          instance, TestID(400), TestID(300),
               *mm::domain::NewDecimal(head.PreparedGeneration), head.SetSHA256, head.PolicySHA256,
               *mm::domain::NewDecimal(1), *mm::domain::NewDecimal(1)};
    auto began = mm::journal::BeginNative(journal(), ctx, mm::journal::NativeBegin{binding, head.Revision}, created);
    // Two answers are checked: the call did not fail, and it reported true.
    ASSERT_TRUE(began && *began);
  }

  std::unique_ptr<LocalGameHostExecutionAssembly> assembled;
  const mm::domain::ID instance = TestID(100), nodeHost = TestID(1), account = TestID(2);
  mm::modwire::NativeApplicationBinding binding;
};

// The refusal comes first on purpose. It must leave the application as it was, so that the second
// assembly meets the same open application and settles it.
TEST_F(LocalModNativeTest, ABlockedApplicationNeedsANativeRuntimeFactoryToAssemble) {
  ASSERT_NO_FATAL_FAILURE(beginBlockedApplication());
  // A copy, so that clearing the factory leaves the fixture's options whole for the second
  // assembly.
  LocalModManagementOptions without = mods.Options.front();
  without.NativeFactory = nullptr;
  auto refused = AssembleLocalGameHostExecution(*host.runtime, {.ModManagement = std::move(without)});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(mm::domain::HasCode(refused.error(), mm::domain::CodeCapabilityUnavailable))
      << refused.error().Message();
  EXPECT_EQ(mm::journal::CurrentNativeApplication(journal(), Background(),
                                                  instance)->Status.State.String(), "APPLYING");

  // With the node's factory the assembly reconciles it: this node has no
  // runtime to put the install back, so the application now waits for a
  // signed recovery, and the assembly goes on.
  auto made = AssembleLocalGameHostExecution(*host.runtime, {.ModManagement = mods.Options.front()});
  ASSERT_TRUE(made) << made.error().Message();
  // Kept in the fixture rather than in a local, so that TearDown also releases it when a later
  // assertion ends the test early.
  assembled = std::move(*made);
  EXPECT_EQ(mm::journal::CurrentNativeApplication(journal(), Background(),
                                                  instance)->Status.State.String(), "RECOVERY_REQUIRED");
  const localModManagement* management = assembled->ModManagement();
  ASSERT_NE(management, nullptr);
  ASSERT_NE(management->native(), nullptr);
  EXPECT_TRUE(assembled->Assembly().HandlerSet().ModNativeRecovery) << "command type 26 is served";
  const std::vector<std::string>& tokens = management->capabilities();
  EXPECT_NE(std::find(tokens.begin(), tokens.end(), "MOD_NATIVE_APPLICATION_V1"), tokens.end());
}

TEST_F(LocalModNativeTest, TheNodesFactoryIsTheRealOneAndRefusesWhatItCannotCheck) {
  auto made = AssembleLocalGameHostExecution(*host.runtime, {.ModManagement = mods.Options.front()});
  ASSERT_TRUE(made) << made.error().Message();
  assembled = std::move(*made);
  gamehost::execution::Assembly& assembly = assembled->Assembly();
  auto factory = mods.Options.front().NativeFactory(assembly.DesktopModManagement());
  ASSERT_TRUE(factory) << factory.error().Message();
  // A borrowed pointer: the object belongs to the factory result above, which has to stay alive
  // while it is used.
  auto* real = dynamic_cast<localModNativeFactory*>(factory->Factory.get());
  ASSERT_NE(real, nullptr) << "the opening still hands the assembly a stand-in factory";
  EXPECT_TRUE(factory->WorkshopFiles) << "the factory offers the Workshop checks no files";

  // Under the instance's lease; this node was opened without the platform's
  // inspector of instance jobs and accounts.
  auto underLease = [&](const std::function<Error(const Context&)>& work) {
    // The work gets a context of its own from the mutation, and it is this one that Preflight has
    // to be given. With Background() it would count as outside the lease.
    Error err = assembly.DesktopMods().WithNativeMutation(Background(), instance, work);
    EXPECT_FALSE(err) << err.Message();
  };
  mm::journal::NativeHead empty;
  empty.State = "APPLIED";
  const mm::ports::NativeStartRequest request{instance, TestID(300), Time{}};
  // The same request is made twice, and the two codes show the order of the checks: outside the
  // lease it is an operation conflict, inside it gets further and fails on the missing capability.
  auto outside = real->Preflight(Background(), request, empty, std::nullopt);
  ASSERT_FALSE(outside);
  EXPECT_TRUE(mm::domain::HasCode(outside.error(), mm::domain::CodeOperationConflict)) << outside.error().Message();
  // Even a start without native mods needs the game's stop confirmed by
  // the inspector this node lacks.
  underLease([&](const Context& c) {
    auto inside = real->Preflight(c, request, empty, std::nullopt);
    // EXPECT with a guard, since gtest's ASSERT macros return without a value and cannot stand in
    // a lambda that returns an Error.
    EXPECT_FALSE(inside);
    if (!inside) {
      EXPECT_TRUE(mm::domain::HasCode(inside.error(), mm::domain::CodeCapabilityUnavailable))
          << inside.error().Message();
    }
    // No error is returned, so the mutation itself succeeds and the refusal is judged only by the
    // expectations above.
    return Error();
  });
}

TEST_F(LocalModNativeTest, TheRecoveryCommandRefusesWhatIsNotTheDispatchedCommand) {
  auto made = AssembleLocalGameHostExecution(*host.runtime, {.ModManagement = mods.Options.front()});
  ASSERT_TRUE(made) << made.error().Message();
  assembled = std::move(*made);
  localModNative* native = assembled->ModManagement()->native();
  ASSERT_NE(native, nullptr);
  const Context negotiated =
      WithValue(Background(), gamehost::modControlNegotiationKey, gamehost::ModControlNegotiation{.Minor = 32});
  struct tc {
    const char* name;
    void (*change)(gamehost::Command&) = nullptr;  // of the command handed in
    bool negotiation;
  };
  // The first row leaves the command intact and drops only the negotiation from the context. The
  // others keep the negotiation and alter one field each, such as revision 40 against the
  // dispatched 41, so each refusal has a single cause.
  const std::vector<tc> cases = {
      {"no negotiation", [](gamehost::Command&) {}, false},
      {"another type", [](gamehost::Command& c) { c.Type = gamehost::CommandType::ApplyModPlanV1; }, true},
      {"another payload", [](gamehost::Command& c) { c.Payload = gamehost::LifecyclePayload{}; }, true},
      {"another target", [](gamehost::Command& c) { c.TargetID = TestID(101).String(); }, true},
      {"another expected revision", [](gamehost::Command& c) { c.ExpectedActualRevision = 40; }, true},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    gamehost::Command command = recoveryCommand();
    // The execution is made from the unchanged command before the row alters it. Altering first
    // would leave no difference between the two to refuse.
    gamehost::Execution execution(nullptr, command, std::nullopt, gamehost::ExecutionNormal);
    c.change(command);
    auto r = native->Execute(c.negotiation ? negotiated : Background(), execution, command);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), gamehost::ErrInvalidCommand)) << r.error().Message();
  }
}

}  // namespace
}  // namespace qb::desktop::service
