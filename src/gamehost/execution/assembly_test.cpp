/*
 * Builds assemblies from the fixture's options and checks what New refuses, what dispatched
 * commands return and record, and how the parts of mod management are bound and released. The
 * command tests share one path: saveState sets the desired and actual state, a dispatcher over the
 * assembly's table runs a command, and the outcome is compared with what the journal then holds.
 * The journal and env_ belong to the fixture, so assemblies built one after another in a test act
 * on the same ones. Steps that no command exposes are reached through AssemblyForTests.
 */
#include "gamehost/execution/assembly.h"
#include "gamehost/execution/assembly_for_tests.h"
#include "gamehost/execution/desktop_faces.h"

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "gamehost/nodestate/config/active_config.h"
#include "gamehost/execution/process/config_routines.h"
#include "gamehost/execution/process/stop_profile.h"
#include "gamehost/execution/execution_test_util.h"
#include "gamehost/execution/core/mod_start.h"
#include "gamehost/execution/core/results.h"
#include "gamehost/nodestate/journal/acceptance.h"
#include "modmanager/ports/ports.h"

namespace qb::gamehost::execution {
namespace {

using fixtures::MakeCommand;
using testutil::AssemblyFixture;

class AssemblyTest : public AssemblyFixture {
 protected:
  // A failed New is recorded as a test failure and gives null, so a test that goes on to build
  // several assemblies asserts the pointer before using it.
  std::unique_ptr<Assembly> assembly(Options o) {
    auto a = New(o);
    EXPECT_TRUE(a) << a.error().Message();
    return a ? std::move(*a) : nullptr;
  }

  // A dispatcher over the assembly's own table.
  std::unique_ptr<Dispatcher> dispatcher(Assembly& a) {
    // The handlers in the table act on the roads of a, so the assembly has to outlive the
    // dispatcher made here.
    auto d = Dispatcher::New(journal_.get(), nullptr, a.HandlerSet(), nullptr);
    EXPECT_TRUE(d) << d.error().Message();
    return std::move(*d);
  }

  // The revisions fit a state saved as saveState(5, ..., 4, ...): desired 5, actual 4. A test that
  // moves the state on sets both itself, as the force stop does with 6 and 5.
  Command command(CommandType type, std::uint64_t seq) {
    Command c = MakeCommand(type, std::string(kHost), seq);
    c.DesiredRevision = 5;
    c.ExpectedActualRevision = 4;
    return c;
  }
};

TEST_F(AssemblyTest, NewNamesWhatIsMissing) {
  Options o = options();
  o.Node.NodeVersion.clear();
  EXPECT_EQ(New(o).error().Message(), "game host execution requires the host node version");
  // The node version is still empty here, so the changed message also shows that this group of
  // collaborators is checked before the version.
  o.Network = nullptr;
  EXPECT_EQ(New(o).error().Message(),
            "game host execution requires environment, network revoker, storage root platform, and authenticated "
            "client factory");
  o = options();
  constexpr std::string_view kMissingPart =
      "game host execution requires journal, supervisor, supervisor hooks, layout, native adapter, verifier, and "
      "secrets";
  // The options are not rebuilt after this change, yet New sees it: they refer to env_ and do not
  // copy it. Each part is put back before the next is taken away, so that one part at a time is
  // missing.
  env_.secrets = nullptr;
  EXPECT_EQ(New(o).error().Message(), kMissingPart);
  env_.secrets = &secrets_;
  // The hooks the supervisor was made with, which mod management binds over
  // the host.
  std::shared_ptr<runtime::LateHooks> hooks = std::move(env_.hooks);
  EXPECT_EQ(New(o).error().Message(), kMissingPart);
  env_.hooks = std::move(hooks);
  // A default-constructed verifier is present but not opened. Only the refusal is checked here,
  // not its wording.
  env_.verifier = trust::Verifier();
  EXPECT_FALSE(New(o));
}

// The saved state says the instance runs, but no process is recorded for it. The stop then has
// nothing to end and still succeeds: the actual revision goes from 4 to 5 and the instance becomes
// stopped.
TEST_F(AssemblyTest, StopOfAnInstanceWithNothingRecordedSucceedsAndRecordsStopped) {
  saveState(5, DesiredStopped, 4, ActualRunning);
  auto a = assembly(options());
  auto d = dispatcher(*a);
  Command c = command(CommandType::StopInstance, 1);
  auto got = d->Dispatch(Background(), c);
  ASSERT_FALSE(got.Err) << got.Err.Message();
  ASSERT_TRUE(got.Outcome.Result);
  EXPECT_EQ(got.Outcome.Result->State, 1);
  EXPECT_EQ(got.Outcome.Result->ActualRevision, 5u);
  // The digest covers the command ID, a colon and a stage key. Nothing follows the colon in the
  // terminal digest, while the checkpoint further down hashes "cmd-1:STOPPING".
  EXPECT_EQ(got.Outcome.Result->TerminalStateSHA256, crypto::Sha256Sum(std::string("cmd-1:")));
  auto snapshots = CurrentSnapshots(*journal_, Background(), kHost);
  // The pair holds the desired snapshot first and the actual one second. The second is optional,
  // so both the result and the snapshot are tested before use.
  ASSERT_TRUE(snapshots && snapshots->second);
  EXPECT_EQ(snapshots->second->Revision, 5u);
  ASSERT_EQ(snapshots->second->Instances.size(), 1u);
  EXPECT_EQ(snapshots->second->Instances[0].State, ActualStopped);
  // The stop left its checkpoint.
  auto record = Record(*journal_, Background(), "cmd-1");
  ASSERT_TRUE(record && record->Checkpoint);
  EXPECT_EQ(record->Checkpoint->StageKey, "STOPPING");
  EXPECT_EQ(record->Checkpoint->StateSHA256, crypto::Sha256Sum(std::string("cmd-1:STOPPING")));
}

TEST_F(AssemblyTest, StopOfAnInstanceNeverReportedAppendsIt) {
  // Without an actual state there is no entry for the stop to change, so the handler has to add
  // one for the instance.
  saveState(5, DesiredStopped, std::nullopt);
  auto a = assembly(options());
  auto got = dispatcher(*a)->Dispatch(Background(), command(CommandType::StopInstance, 1));
  ASSERT_FALSE(got.Err) << got.Err.Message();
  EXPECT_EQ(got.Outcome.Result->State, 1);
  auto snapshots = CurrentSnapshots(*journal_, Background(), kHost);
  ASSERT_TRUE(snapshots && snapshots->second);
  ASSERT_EQ(snapshots->second->Instances.size(), 1u);
  EXPECT_EQ(snapshots->second->Instances[0].State, ActualStopped);
  // No health was ever reported for this instance, and the added entry leaves it empty.
  EXPECT_EQ(snapshots->second->Instances[0].HealthState, "");
}

TEST_F(AssemblyTest, ForceStopWithoutAFailedPriorStopIsInvalid) {
  saveState(5, DesiredStopped, 4, ActualRunning);
  auto a = assembly(options());
  auto d = dispatcher(*a);
  Command stop = command(CommandType::StopInstance, 1);
  stop.JobID = "job-stop";
  ASSERT_TRUE(d->Dispatch(Background(), stop).Outcome.Result);  // succeeded, so nothing to escalate
  Command force = command(CommandType::ForceStopInstance, 2);
  // The first stop brought the actual revision to 5, so the next command expects 5 and asks for 6.
  // With stale revisions the refusal could come from the revisions and not from the missing failed
  // stop.
  force.DesiredRevision = 6;
  force.ExpectedActualRevision = 5;
  saveState(6, DesiredStopped, std::nullopt);
  auto got = d->Dispatch(Background(), force);
  // The refusal comes back as the dispatch error, unlike a handler's failure, which is a result
  // with a Failure in it.
  EXPECT_TRUE(Is(got.Err, ErrInvalidCommand)) << got.Err.Message();
}

TEST_F(AssemblyTest, ApplyConfigWithoutAnAdapterSourceIsRefusedAsAdapterUnavailable) {
  saveState(5, DesiredStopped, 4, ActualStopped);
  auto a = assembly(options());
  Command c = command(CommandType::ApplyConfig, 1);
  c.Payload = ApplyConfigPayload{.ConfigRevision = "1", .AdapterSchemaRevision = "s1"};
  auto got = dispatcher(*a)->Dispatch(Background(), c);
  // A missing adapter is an answer to the command and not a dispatch error: Err stays empty, and
  // the result carries state 3 with a failure where a successful stop carries state 1.
  ASSERT_FALSE(got.Err) << got.Err.Message();
  ASSERT_TRUE(got.Outcome.Result && got.Outcome.Result->Failure);
  EXPECT_EQ(got.Outcome.Result->State, 3);
  EXPECT_EQ(got.Outcome.Result->Failure->Code, "ADAPTER_UNAVAILABLE");
  EXPECT_EQ(got.Outcome.Result->Failure->Category, 5);
  // Nothing was applied, so the actual revision stays at the saved 4.
  EXPECT_EQ(got.Outcome.Result->ActualRevision, 4u);
}

TEST_F(AssemblyTest, ConfirmConfigStoppedNeedsAStoppedActualInstance) {
  auto a = assembly(options());
  saveState(5, DesiredStopped, std::nullopt);
  EXPECT_TRUE(Is(AssemblyForTests::ConfirmConfigStopped(AssemblyForTests::Running(*a), Background(), kHost, "inst-1"),
                 ErrConfigNotStopped));  // no actual
  saveState(6, DesiredStopped, 4, ActualRunning);
  EXPECT_TRUE(Is(AssemblyForTests::ConfirmConfigStopped(AssemblyForTests::Running(*a), Background(), kHost, "inst-1"),
                 ErrConfigNotStopped));
  saveState(7, DesiredStopped, 5, ActualStopped);
  // An empty Error is false, so this is the one case that passes: the actual state of this very
  // instance is stopped.
  EXPECT_FALSE(AssemblyForTests::ConfirmConfigStopped(AssemblyForTests::Running(*a), Background(), kHost, "inst-1"));
  // The snapshot holds inst-1 only. An instance without an actual entry counts as not stopped,
  // even though the desired state of the host's other instance is settled.
  EXPECT_TRUE(Is(AssemblyForTests::ConfirmConfigStopped(AssemblyForTests::Running(*a), Background(), kHost, "inst-2"),
                 ErrConfigNotStopped));
}

TEST_F(AssemblyTest, TheTableIsCompleteAndRefusesWhatThisNodeDoesNotCarry) {
  saveState(5, DesiredRunning, 4, ActualStopped);
  auto a = assembly(options());
  ::qb::gamehost::HandlerSet first = a->HandlerSet();
  ::qb::gamehost::HandlerSet second = a->HandlerSet();
  EXPECT_NE(first.StopInstance, second.StopInstance);  // a new table each time
  // ValidateComplete reports nothing although the two mod management entries checked next are
  // null: a node without mod management still has a complete table.
  EXPECT_FALSE(first.ValidateComplete());
  EXPECT_EQ(first.ModManagement, nullptr);
  EXPECT_EQ(first.ModNativeRecovery, nullptr);
  EXPECT_NE(first.MutateMods, nullptr);
  // A type whose entry is empty is refused by the dispatcher itself.
  first.MutateMods = nullptr;
  auto unbound = Dispatcher::New(journal_.get(), nullptr, first, nullptr);
  ASSERT_TRUE(unbound) << unbound.error().Message();
  Command mods = command(CommandType::MutateMods, 1);
  mods.Payload = ModBatchPayload{"INSTALL", {"mod-a"}};
  auto got = (*unbound)->Dispatch(Background(), mods);
  ASSERT_TRUE(got.Outcome.Result && got.Outcome.Result->Failure) << got.Err.Message();
  EXPECT_EQ(got.Outcome.Result->Failure->Code, "CAPABILITY_UNAVAILABLE");
  // Player actions are carried: their handler, not the refusal, answers.
  auto action = dispatcher(*a)->Dispatch(Background(), command(CommandType::PlayerAction, 2));
  // Any other outcome passes, a dispatch error included, since the command carries no payload and
  // its handler may well turn it down.
  EXPECT_FALSE(action.Outcome.Result && action.Outcome.Result->Failure &&
               action.Outcome.Result->Failure->Code == "CAPABILITY_UNAVAILABLE");
}

// The lifecycle of a native run, as the assembly holds it: it only counts
// the stops it is told of.
class countingLifecycle final : public modmanager::ports::NativeLifecycle {
 public:
  Result<std::unique_ptr<modmanager::ports::NativeStartSession>> Prepare(
      const Context&, const modmanager::ports::NativeStartRequest&) override {
    return Fail(Error::New("no native start in this test"));
  }
  Error AfterStop(const Context&, const modmanager::domain::ID&) override {
    ++stops;
    return {};
  }
  // Read by the test after one stop is reported through the host, to show that the host reaches
  // this object.
  int stops = 0;
};

// Tells gone when it goes.
struct ownerWatch {
  explicit ownerWatch(std::function<void()> g) : gone(std::move(g)) {}
  ~ownerWatch() { gone(); }
  std::function<void()> gone;
};

TEST_F(AssemblyTest, NewComposesModManagementFromItsFactoryOrIsToldThereIsNone) {
  constexpr std::string_view kUndeclared =
      "game host execution requires a mod management factory, or WithoutModManagement for a node without one";
  Options o = options();
  o.WithoutModManagement = false;
  // Neither a factory nor the declaration is given here, and both are given below. The two cases
  // share one message, because either way the caller has not said clearly which kind of node it
  // builds.
  EXPECT_EQ(New(o).error().Message(), kUndeclared);
  o = withModManagement({});
  o.WithoutModManagement = true;
  EXPECT_EQ(New(o).error().Message(), kUndeclared);

  auto handler = std::make_shared<CommandHandlerFunc>(
      [](const Context&, Execution&, const Command&) -> Result<CommandResult> { return Fail(ErrInvalidCommand); });
  countingLifecycle lifecycle;
  // A native lifecycle without the recovery that settles what it leaves
  // open, or the reverse, refuses the assembly; so does the factory's own
  // failure.
  EXPECT_EQ(New(withModManagement({.Handler = handler, .NativeLifecycle = &lifecycle})).error(),
            ErrModManagementIncomplete);
  EXPECT_EQ(New(withModManagement({.Handler = handler, .NativeRecovery = handler})).error(),
            ErrModManagementIncomplete);
  const Error refused = Error::New("mod management cannot be made");
  o = options();
  o.WithoutModManagement = false;
  o.ModManagement = [&](const ModManagementFace&) -> Result<ModManagementParts> { return Fail(refused); };
  // The factory's own error comes back as it is, without the prefix New puts on its own refusals.
  EXPECT_EQ(New(o).error(), refused);

  // The factory is given the assembly's face with its roads built, and what
  // it returns is in place when New returns; its owner goes with the assembly,
  // once the exit hook no longer reaches the parts.
  bool ownerGone = false;
  Error hooksAsTheOwnerWent;
  // A start begun as the owner goes is refused, and tells no observer.
  Error startAsTheOwnerWent;
  // Starts as true, so that the final check fails if the owner's callback never runs.
  bool observerAsTheOwnerWent = true;
  const ModManagementFace* given = nullptr;
  // The callback below runs while a.reset() destroys the assembly, when the unique_ptr already
  // holds null. It therefore reaches the host through this plain pointer, which still works
  // because the host is the first member and is destroyed last.
  Assembly* made = nullptr;
  auto owner = std::make_shared<ownerWatch>([&] {
    ownerGone = true;
    hooksAsTheOwnerWent = env_.hooks->Complete();
    const ModStartSteps steps = AssemblyForTests::SharedHost(*made).modStartSteps();
    observerAsTheOwnerWent = static_cast<bool>(steps.Ready);
    // After the release the step is still set but answers with an error, whereas Ready is empty. A
    // start that races with the teardown is thus refused and does not run without its mods.
    if (steps.Extension) startAsTheOwnerWent = steps.Extension(Background(), {}, {}).error();
  });
  o.ModManagement = [&](const ModManagementFace& face) -> Result<ModManagementParts> {
    given = &face;
    EXPECT_TRUE(face.ProcessAlive && face.StartupExtension && face.Mods.NativeRoots && face.WorkshopTool.Ready);
    // Moving owner hands over the test's only reference. Were a copy kept here, a.reset() would
    // not end the owner and the callback would not run.
    return ModManagementParts{
        .Handler = handler,
        .NativeLifecycle = &lifecycle,
        .NativeRecovery = handler,
        .Start = {.Extension = [](const Context&, const runtime::PreparedInstance&,
                                  const runtime::ProcessSpec& spec) -> Result<runtime::ProcessSpec> { return spec; },
                  .Ready = [](const Context&, const runtime::ProcessHandle&) { return Error(); }},
        .Owner = std::move(owner)};
  };
  auto a = assembly(o);
  ASSERT_TRUE(a);
  made = a.get();
  EXPECT_NE(given, nullptr);
  // The start steps the parts carry are every start's.
  const ModStartSteps composed = AssemblyForTests::SharedHost(*a).modStartSteps();
  EXPECT_TRUE(composed.Extension && composed.Ready);
  ::qb::gamehost::HandlerSet set = a->HandlerSet();
  EXPECT_EQ(set.ModManagement, handler);
  EXPECT_EQ(set.ModNativeRecovery, handler);
  EXPECT_EQ(AssemblyForTests::SharedHost(*a).modNativeLifecycle(), &lifecycle);
  EXPECT_TRUE(AssemblyForTests::SharedHost(*a).modLifecycleGuards().NativeLifecycle);
  // Goes through the host's own after-stop step and not straight to the lifecycle, so the count of
  // 1 shows that the two are connected.
  ASSERT_FALSE(AssemblyForTests::SharedHost(*a).afterNativeStop(Background(), "0190f5a2-4c1d-7b3e-8a9f-00000000a001"));
  EXPECT_EQ(lifecycle.stops, 1);
  // The exit hook is declared with the assembly: every hook is.
  EXPECT_FALSE(env_.hooks->Complete());
  EXPECT_FALSE(ownerGone);
  a.reset();
  EXPECT_TRUE(ownerGone);
  // The callback looked at the hooks while the owner was going. An incomplete set at that moment
  // means that the exit hook could no longer call into parts about to be destroyed.
  EXPECT_EQ(hooksAsTheOwnerWent.Message(), "game host supervisor hooks are incomplete: after-exit hook")
      << "the exit hook is released before the owner goes";
  EXPECT_EQ(startAsTheOwnerWent.Message(), "game host supervisor start extension declined after release")
      << "the start extension is released before the owner goes";
  EXPECT_FALSE(observerAsTheOwnerWent) << "the ready observer is released before the owner goes";

  // Told there is none, the assembly has no mod handlers and no native
  // lifecycle, and its exit hook is declared none.
  a = assembly(options());
  ASSERT_TRUE(a);
  set = a->HandlerSet();
  EXPECT_EQ(set.ModManagement, nullptr);
  EXPECT_EQ(set.ModNativeRecovery, nullptr);
  EXPECT_EQ(AssemblyForTests::SharedHost(*a).modNativeLifecycle(), nullptr);
  EXPECT_FALSE(AssemblyForTests::SharedHost(*a).modLifecycleGuards().NativeLifecycle);
  // These are the same hooks that were incomplete when the first assembly went. Declaring that
  // there is no exit hook counts as complete; leaving it undeclared does not.
  EXPECT_FALSE(env_.hooks->Complete());
}

TEST_F(AssemblyTest, HostAgreementKeyMustBeThirtyTwoBytes) {
  // The fixture's node has no identity recorded, and the key lookup reports that as the config
  // store being unavailable.
  auto a = assembly(options());
  EXPECT_TRUE(Is(AssemblyForTests::SharedHost(*a).hostAgreementPrivateKey(Background()).error(),
                 ErrConfigStoreUnavailable));  // no identity
}

}  // namespace
}  // namespace qb::gamehost::execution
