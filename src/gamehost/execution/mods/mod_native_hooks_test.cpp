// The native mod lifecycle around a real game process: a start prepares the
// native application before the process runs, binds it to the process and
// verifies it once the game is ready; any failure after the preparation
// aborts it; and every recorded exit reaches the lifecycle's after-stop.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "gamehost/execution/assembly.h"
#include "gamehost/execution/assembly_for_tests.h"
#include "gamehost/execution/running/lifecycle_test_util.h"
#include "gamehost/execution/process/start_inputs.h"
#include "gamehost/execution/process/start_launch.h"
#include "gamehost/execution/process/stop_routines.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "modmanager/domain/errors.h"
#include "modmanager/ports/ports.h"
#include "support/gamehost/instance_paths.h"

namespace qb::gamehost::execution::mods {
namespace {

using testutil::LiveProcessFixture;
using testutil::fakeGameStartInputs;
namespace mdomain = ::qb::modmanager::domain;
namespace ports = ::qb::modmanager::ports;

// What the lifecycle and its session were asked, in order; each call can
// be made to fail.
struct Calls {
  // Holds Prepare and the session's calls only. The lifecycle's own AfterStop goes to
  // instancesStopped, so a process exit does not disturb the sequences compared with seen.
  std::vector<std::string> seen;
  std::vector<std::string> instancesStopped;
  // An empty Error means success, so a freshly built Calls lets each step pass.
  Error prepareFails, bindFails, verifyFails;
  // Makes Prepare succeed with a null session, which is different from prepareFails, where it
  // returns an error.
  bool noSession = false;
  std::optional<ports::NativeStartRequest> request;
  std::string run;
  // Starts false, so it also stays false when Abort was not called at all.
  bool abortContextLive = false;
};

// Writes into the Calls of the fixture by reference, so the record can still be read after the
// launch has destroyed the session.
class recordingSession final : public ports::NativeStartSession {
 public:
  explicit recordingSession(Calls& calls) : calls_(calls) {}
  Error BindProcess(const Context&, const mdomain::Decimal& run) override {
    calls_.seen.push_back("BindProcess");
    calls_.run = run.String();
    return calls_.bindFails;
  }
  Result<ports::NativeCompletion> Verify(const Context&) override {
    calls_.seen.push_back("Verify");
    // The call is recorded before it fails, so a failing Verify still shows in seen.
    if (calls_.verifyFails) return Fail(calls_.verifyFails);
    return ports::NativeCompletion{};
  }
  Error Abort(const Context& ctx) override {
    calls_.seen.push_back("Abort");
    // Remembers whether the context was still usable: an abort handed a cancelled context could
    // not carry out its own clean-up.
    calls_.abortContextLive = !ctx.Err();
    return {};
  }
  Error AfterStop(const Context&) override {
    calls_.seen.push_back("Session.AfterStop");
    return {};
  }

 private:
  Calls& calls_;
};

class recordingLifecycle final : public ports::NativeLifecycle {
 public:
  explicit recordingLifecycle(Calls& calls) : calls_(calls) {}
  Result<std::unique_ptr<ports::NativeStartSession>> Prepare(const Context&,
                                                             const ports::NativeStartRequest& request) override {
    calls_.seen.push_back("Prepare");
    calls_.request = request;
    // Tested before noSession, so a case that sets both gets the error. The request has been kept
    // by then, even for a failed preparation.
    if (calls_.prepareFails) return Fail(calls_.prepareFails);
    if (calls_.noSession) return std::unique_ptr<ports::NativeStartSession>();
    return std::unique_ptr<ports::NativeStartSession>(new recordingSession(calls_));
  }
  Error AfterStop(const Context&, const mdomain::ID& instance) override {
    calls_.instancesStopped.push_back(instance.String());
    return {};
  }

 private:
  Calls& calls_;
};

// Runs the launch itself against a real process and replaces only the native lifecycle, so the
// order in seen is the one the launch code produces.
class NativeLaunchTest : public LiveProcessFixture {
 protected:
  // The fake game with one liveness check after its start, bracketed by the
  // recording lifecycle.
  StartInputs inputs() {
    StartInputs in = fakeGameStartInputs(::qb::test::UnusedPort());
    adapter::ProcessAction alive;
    alive.ID = "alive";
    alive.Operation = "CHECK_ALIVE";
    // One action after the start gives the launch a liveness check to pass; Verify belongs after
    // the game is ready.
    in.postStart = {adapter::Action(alive)};
    // A plain pointer to a fixture member: the inputs do not own the lifecycle and must not be
    // used after the test.
    in.nativeLifecycle = &lifecycle_;
    in.nativeRequest = ports::NativeStartRequest{.InstanceID = "inst-1", .StartCommandID = "cmd-1",
                                                 .Deadline = SystemClockInstance().Now() + std::chrono::minutes(5)};
    // The run number BindProcess has to receive. The first test follows it through: 7 here, "7" in
    // calls_.run.
    in.nativeRun = *mdomain::NewDecimal(7);
    return in;
  }

  // The timing belongs to the caller, so the steps begun can be read after a failed launch too.
  Error launch(StartInputs& in, StartStepTiming& timing) {
    return LaunchPreparedStart(Background(), Background(), *supervisor_, in, nullptr, {}, Paths(),
                               fixtures::HeldRootOpener(Paths().Root, true), &timing, SystemClockInstance());
  }

  // The fake game as instance id's recorded process, started straight
  // through the supervisor; it runs until it is stopped.
  Result<runtime::RunningProcess> startFakeGame(const std::string& id) {
    runtime::PrepareRequest request{id, Paths(), Policy(), ::qb::test::UnusedPort(), {{"GAME", "TCP", 0}}, false};
    runtime::PreparedInstance prepared = QB_TRY(supervisor_->Prepare(Background(), request));
    runtime::ProcessSpec spec;
    spec.Executable = Paths().Install + "/fake_game";
    spec.WorkingDirectory = Paths().Install;
    spec.GracefulStopTimeout = std::chrono::seconds(30);
    return supervisor_->Start(Background(), runtime::StartRequest{prepared, spec, true, false});
  }

  // Declared before lifecycle_, which binds a reference to it. Assigning a new Calls to it later
  // keeps that reference valid.
  Calls calls_;
  recordingLifecycle lifecycle_{calls_};
};

TEST_F(NativeLaunchTest, TheRunIsPreparedBeforeTheProcessThenBoundAndVerified) {
  // A fatal failure inside the helper would only leave the helper; the macro makes it end this
  // test as well.
  ASSERT_NO_FATAL_FAILURE(DeclineExitHookWithoutAssembly());
  StartInputs in = inputs();
  StartStepTiming timing(SystemClockInstance());
  Error err = launch(in, timing);
  ASSERT_FALSE(err) << err.Message();
  // Two records are compared because neither is enough: the timing shows the preparation before
  // START_PROCESS, while seen shows which lifecycle calls were made and that a clean run makes no
  // Abort.
  EXPECT_EQ(timing.order(), (std::vector<std::string>{"PREPARE_INSTANCE_RUNTIME", "RENDER_CONFIG",
                                                      "PREPARE_NATIVE_APPLICATION", "START_PROCESS",
                                                      "VERIFY_READINESS"}));
  EXPECT_EQ(calls_.seen, (std::vector<std::string>{"Prepare", "BindProcess", "Verify"}));
  ASSERT_TRUE(calls_.request);
  EXPECT_EQ(calls_.request->StartCommandID.String(), "cmd-1");
  EXPECT_EQ(calls_.run, "7") << "the session is bound to the run of the start command";
  ASSERT_TRUE(Recorded());
  // The game is still running here and has to be stopped, or it would go on after the assertions.
  ASSERT_FALSE(StopRunningInstance(Background(), journal(), *supervisor_, "inst-1", true));
}

// A failure after the preparation aborts the native application, with the
// process stopped first where one runs; the failure keeps its own code.
TEST_F(NativeLaunchTest, EveryFailureAfterThePreparationAbortsTheApplication) {
  struct Case {
    const char* name;
    // A pointer to member selects which Error of Calls a case sets, so both cases share one loop
    // body.
    Error Calls::*fails;
    std::vector<std::string> seen;
  };
  // A failed bind goes straight to Abort without a Verify; a failed Verify has the bind behind it.
  // In both, Abort is the last call.
  const std::vector<Case> cases = {
      {"bind", &Calls::bindFails, {"Prepare", "BindProcess", "Abort"}},
      {"verify", &Calls::verifyFails, {"Prepare", "BindProcess", "Verify", "Abort"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the calls and the failure of the previous case. lifecycle_ refers to this same object
    // and therefore sees the reset.
    calls_ = Calls{};
    // Member access binds tighter than the pointer-to-member operator, so this reads as
    // calls_.*(c.fails).
    calls_.*c.fails = mdomain::CodeFileConflict.AsError();
    StartInputs in = inputs();
    StartStepTiming timing(SystemClockInstance());
    Error err = launch(in, timing);
    ASSERT_TRUE(err);
    EXPECT_TRUE(mdomain::HasCode(err, mdomain::CodeFileConflict)) << err.Message();
    EXPECT_EQ(calls_.seen, c.seen);
    // Needed beside the sequence: seen proves that Abort was called, this proves that it was given
    // a context it could still work with.
    EXPECT_TRUE(calls_.abortContextLive);
    EXPECT_FALSE(Recorded()) << "the started process was stopped and its exit recorded";
  }
}

TEST_F(NativeLaunchTest, AFailedPreparationStartsNothingAndAbortsNothing) {
  calls_.prepareFails = mdomain::CodeCapabilityUnavailable.AsError();
  StartInputs in = inputs();
  StartStepTiming timing(SystemClockInstance());
  Error err = launch(in, timing);
  ASSERT_TRUE(err);
  EXPECT_TRUE(mdomain::HasCode(err, mdomain::CodeCapabilityUnavailable)) << err.Message();
  // No Abort follows, since a failed Prepare returned no session on which it could be called.
  EXPECT_EQ(calls_.seen, std::vector<std::string>{"Prepare"});
  // The last step begun is the preparation, so START_PROCESS was not reached.
  EXPECT_EQ(timing.order().back(), "PREPARE_NATIVE_APPLICATION");
  EXPECT_FALSE(Recorded());
}

TEST_F(NativeLaunchTest, WithoutASessionTheGameRunsUnbracketed) {
  ASSERT_NO_FATAL_FAILURE(DeclineExitHookWithoutAssembly());
  // Prepare then returns success with a null pointer. The launch has to test the pointer, not only
  // the result, before it binds or verifies.
  calls_.noSession = true;
  StartInputs in = inputs();
  StartStepTiming timing(SystemClockInstance());
  ASSERT_FALSE(launch(in, timing));
  // Neither BindProcess, Verify nor Abort appears, and the launch has still succeeded.
  EXPECT_EQ(calls_.seen, std::vector<std::string>{"Prepare"});
  ASSERT_FALSE(StopRunningInstance(Background(), journal(), *supervisor_, "inst-1", true));
}

TEST_F(NativeLaunchTest, EveryRecordedExitReachesTheLifecycleOnceInstalled) {
  {
    // The inner block destroys this assembly before the next one is built.
    auto without = New(options());
    ASSERT_TRUE(without) << without.error().Message();
    EXPECT_FALSE(AssemblyForTests::SharedHost(**without).afterNativeStop(Background(), "inst-1"))
        << "nothing to settle without a lifecycle";
    EXPECT_FALSE(AssemblyForTests::SharedHost(**without).modLifecycleGuards().NativeLifecycle);
  }
  // The handler refuses what it is given. This test dispatches no command, so it only has to be
  // present beside the lifecycle.
  auto recovery = std::make_shared<CommandHandlerFunc>(
      [](const Context&, Execution&, const Command&) -> Result<CommandResult> { return Fail(ErrInvalidCommand); });
  auto assembly = New(withModManagement({.NativeLifecycle = &lifecycle_, .NativeRecovery = recovery}));
  ASSERT_TRUE(assembly) << assembly.error().Message();
  Assembly& a = **assembly;
  EXPECT_TRUE(AssemblyForTests::SharedHost(a).modLifecycleGuards().NativeLifecycle);

  // The game of an instance the mod manager can name.
  const std::string id = "0190f5a2-4c1d-7b3e-8a9f-00000000a001";
  // Started straight through the supervisor, without the launch code, so what arrives at the
  // lifecycle can only come from the exit hook.
  auto running = startFakeGame(id);
  ASSERT_TRUE(running) << running.error().Message();
  ASSERT_FALSE(supervisor_->Stop(Background(), *running, std::chrono::seconds(30), true));
  ASSERT_FALSE(supervisor_->WaitAndRecordStopped(Background(), *running).Err);
  // Exactly one entry: stopping the process and then recording its exit together report it once.
  EXPECT_EQ(calls_.instancesStopped, std::vector<std::string>{id});
  // One the mod manager cannot name has no native mods to settle.
  EXPECT_FALSE(AssemblyForTests::SharedHost(a).afterNativeStop(Background(), "inst-1"));
  // The count is unchanged, so "inst-1" was answered with success without asking the lifecycle.
  EXPECT_EQ(calls_.instancesStopped.size(), 1u);
}

// An exit whose wait was under way while the assembly went reaches no
// lifecycle of the gone assembly: its hook answers declined after release,
// which the supervisor logs with the instance and the event, and the exit
// stays recorded with its lease given back. The native application stays
// open in the mod journal for the next start's reconciliation to settle.
TEST_F(NativeLaunchTest, AnExitAfterTheAssemblyWentIsDeclinedLoggedAndStaysRecorded) {
  auto recovery = std::make_shared<CommandHandlerFunc>(
      [](const Context&, Execution&, const Command&) -> Result<CommandResult> { return Fail(ErrInvalidCommand); });
  auto assembly = New(withModManagement({.NativeLifecycle = &lifecycle_, .NativeRecovery = recovery}));
  ASSERT_TRUE(assembly) << assembly.error().Message();
  const std::shared_ptr<log::BufferWriter>& buffer = supervisorLogs_;

  const std::string id = "0190f5a2-4c1d-7b3e-8a9f-00000000a001";
  auto running = startFakeGame(id);
  ASSERT_TRUE(running) << running.error().Message();

  // The game runs until it is stopped below, after the assembly went: the
  // waiter records the exit only then.
  runtime::ExitOutcome out;
  // The thread writes out and reads running by reference. Both are declared before it, so they are
  // destroyed only after the jthread has joined.
  std::jthread waiter([&] { out = supervisor_->WaitAndRecordStopped(Background(), *running); });
  // Destroys the assembly inside the result. The supervisor belongs to the fixture and lives on,
  // so the process can still be stopped and its exit recorded.
  assembly->reset();
  ASSERT_FALSE(supervisor_->Stop(Background(), *running, std::chrono::seconds(30), true));
  // out may be read only after this join; before it the waiter could still be writing it.
  waiter.join();

  // The refusal comes back as the outcome's error, so an error here does not mean that the exit
  // went unrecorded. The checks below show that it was recorded.
  EXPECT_EQ(out.Err.Message(), "game host supervisor after-exit hook declined after release");
  EXPECT_TRUE(calls_.instancesStopped.empty()) << "the gone assembly's lifecycle was called";
  // Recorded, its circuit saved, and no lease left held.
  runtime::JournalStateStore store(journal());
  auto circuit = store.LoadCircuit(Background(), id);
  ASSERT_TRUE(circuit) << circuit.error().Message();
  // The stored circuit is compared with the decision the waiter received, so the declined hook
  // cannot have kept it from being saved.
  EXPECT_EQ(*circuit, out.Decision.State);
  auto left = store.LoadProcess(Background(), id);
  ASSERT_TRUE(left) << left.error().Message();
  // The load itself succeeds and yields an empty optional: the process record is gone, which is
  // different from a failed read.
  EXPECT_FALSE(left->has_value()) << "the exit is recorded";
  // The callback turns the flag into an Error, so an empty result means that no instance's lease
  // is held, not just that this one's is free.
  Error quiet = MutationLeases(journal()).WithTableHeld([](bool any_lease_held) {
    return any_lease_held ? Error::New("a lease is still held") : Error();
  });
  EXPECT_FALSE(quiet) << quiet.Message();

  std::vector<std::string> refused;
  for (const std::string& line : buffer->Lines()) {
    // Other supervisor lines may be in the buffer, so only those of this event are kept. Exactly
    // one is expected for the one exit.
    if (line.find("\"event_name\":\"supervisor_hook_refused\"") != std::string::npos) refused.push_back(line);
  }
  ASSERT_EQ(refused.size(), 1u) << buffer->Contents();
  EXPECT_NE(refused[0].find("\"instance_id\":\"" + id + "\""), std::string::npos) << refused[0];
  EXPECT_NE(refused[0].find("\"event\":\"process_exit\""), std::string::npos) << refused[0];
  EXPECT_NE(refused[0].find("declined after release"), std::string::npos) << refused[0];
}

TEST_F(NativeLaunchTest, TheReconcilerRunsUnderTheInstanceLeaseOnly) {
  auto assembly = New(options());
  ASSERT_TRUE(assembly) << assembly.error().Message();
  Assembly& a = **assembly;
  const std::string id = "0190f5a2-4c1d-7b3e-8a9f-00000000a001";
  bool leased = false;
  // The lease travels in the context passed to the work, so the check has to use c; Background()
  // would not carry it.
  Error err = AssemblyForTests::Mods(a).WithModNativeMutation(Background(), mdomain::ID(id), [&](const Context& c) {
    leased = MutationContextActive(journal(), c, id);
    return Error();
  });
  ASSERT_FALSE(err) << err.Message();
  // Also proves that the work ran at all, as leased starts false.
  EXPECT_TRUE(leased);
  // An ID that does not validate is refused before a lease is asked for; below, a valid ID with an
  // empty function gets the same code.
  EXPECT_TRUE(mdomain::HasCode(AssemblyForTests::Mods(a).WithModNativeMutation(Background(), mdomain::ID("not an id"),
                                                                               [](const Context&) { return Error(); }),
                               mdomain::CodeInvalidInput));
  EXPECT_TRUE(mdomain::HasCode(AssemblyForTests::Mods(a).WithModNativeMutation(Background(), mdomain::ID(id), {}),
                               mdomain::CodeInvalidInput));
}

TEST_F(NativeLaunchTest, TheNativeRootsNeedTheLeaseAndTheInstancesOwnUnprivilegedAccount) {
  auto made_without = New(options());
  ASSERT_TRUE(made_without) << made_without.error().Message();
  std::unique_ptr<Assembly> held = std::move(*made_without);
  const std::string id = "0190f5a2-4c1d-7b3e-8a9f-00000000a002";
  // Captures held by reference, so the same helper works first on the assembly without a reader
  // and later on the one with it.
  auto underLease = [&]() -> Result<ModsRoad::ModNativeInstance> {
    // Starts as a failure, so work that was never run cannot pass for a successful read.
    Result<ModsRoad::ModNativeInstance> out = Fail(Error::New("not run"));
    Error err = AssemblyForTests::Mods(*held).WithModNativeMutation(Background(), mdomain::ID(id), [&](const Context& c) {
      // c carries the lease that ModNativeRoots checks for; with Background() it would answer a
      // conflict even inside the work.
      out = AssemblyForTests::Mods(*held).ModNativeRoots(c, mdomain::ID(id));
      // Reports success even when the roots were refused: their error stays in out, while err is
      // left for a failure of the lease itself.
      return Error();
    });
    if (err) return Fail(err);
    return out;
  };

  // Outside the lease, even for a valid instance, and for an invalid one.
  EXPECT_TRUE(mdomain::HasCode(AssemblyForTests::Mods(*held).ModNativeRoots(Background(), mdomain::ID(id)).error(),
                               mdomain::CodeOperationConflict));
  // The invalid ID gets a conflict here, unlike in WithModNativeMutation, because ModNativeRoots
  // folds the ID check and the lease check into one refusal.
  EXPECT_TRUE(mdomain::HasCode(AssemblyForTests::Mods(*held).ModNativeRoots(Background(), mdomain::ID("not an id")).error(),
                               mdomain::CodeOperationConflict));
  // No reader of instance accounts: unavailable, never a made-up account.
  // Then an assembly with one reader, that each case below answers through.
  auto none = underLease();
  ASSERT_FALSE(none);
  EXPECT_TRUE(mdomain::HasCode(none.error(), mdomain::CodeCapabilityUnavailable)) << none.error().Message();

  // The assembly's reader calls through this variable by reference, so each case can replace the
  // answer without building another assembly.
  std::function<Result<runtime::InstanceIdentity>(std::string_view)> read;
  // Given up before the second is built, so the two assemblies do not exist at the same time.
  held.reset();
  auto made_with = New(withModManagement(
      {.InstanceIdentities = [&read](const Context&, std::string_view instance) { return read(instance); }}));
  ASSERT_TRUE(made_with) << made_with.error().Message();
  held = std::move(*made_with);
  // An account that passes each check. The refused cases copy it and change a single field, so the
  // refusal can be put down to that field.
  runtime::InstanceIdentity good{id, "qb-game", "S-1-5-21-1-2-3-1001", false};
  struct Case {
    const char* name;
    std::function<Result<runtime::InstanceIdentity>()> read;
  };
  const std::vector<Case> refused = {
      {"read fails", [] { return Result<runtime::InstanceIdentity>(Fail(Error::New("no such account"))); }},
      {"another instance", [&] { auto i = good; i.InstanceID = "0190f5a2-4c1d-7b3e-8a9f-00000000a003"; return Result<runtime::InstanceIdentity>(i); }},
      {"privileged", [&] { auto i = good; i.Privileged = true; return Result<runtime::InstanceIdentity>(i); }},
      {"no identifier", [&] { auto i = good; i.OpaqueID.clear(); return Result<runtime::InstanceIdentity>(i); }},
  };
  for (const Case& c : refused) {
    read = [&c](std::string_view) { return c.read(); };
    auto got = underLease();
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(mdomain::HasCode(got.error(), mdomain::CodeCapabilityUnavailable)) << c.name;
    // The reader's own text must not reach the caller: "no such account" is replaced by the
    // general code.
    EXPECT_EQ(got.error().Message().find("no such account"), std::string::npos) << c.name;
  }

  // The roots are opened from the storage's anchor: they must be there.
  auto made = env_.layout->Instance(Background(), id);
  ASSERT_TRUE(made) << made.error().Message();
  // The refused cases ended at the account check, which comes before the roots are anchored. This
  // case goes on to anchoring and needs real directories.
  std::filesystem::create_directories(made->Install);
  std::filesystem::create_directories(made->Config);
  std::vector<std::string> asked;
  read = [&](std::string_view instance) {
    asked.emplace_back(instance);
    return Result<runtime::InstanceIdentity>(good);
  };
  auto got = underLease();
  ASSERT_TRUE(got) << got.error().Message();
  // One entry with the requested ID: the account is read once for each call, and for the right
  // instance.
  EXPECT_EQ(asked, std::vector<std::string>{id});
  EXPECT_EQ(got->Identity.OpaqueID, good.OpaqueID);
  auto dirs = env_.layout->Instance(Background(), id);
  ASSERT_TRUE(dirs) << dirs.error().Message();
  EXPECT_EQ(got->Roots.Install, dirs->Install);
  EXPECT_EQ(got->Roots.Config, dirs->Config);
  EXPECT_FALSE(got->Roots.Temporary.empty());
  EXPECT_FALSE(got->Roots.Journal.empty());
  // The two private paths must differ, or temporary files and the journal would share a directory.
  EXPECT_NE(got->Roots.Temporary, got->Roots.Journal);
  // The native roots name the four fixed directories and add no mutable paths of the game.
  EXPECT_TRUE(got->Roots.Mutable.empty());
  // Each root's identity as read on the handle held from the anchor.
  EXPECT_EQ(got->Roots.Identities.size(), 4u);
  // Device and inode name the directory itself and not its path, so an equal pair shows that the
  // root opened is the one on disk.
  struct stat st {};
  ASSERT_EQ(::stat(dirs->Install.c_str(), &st), 0);
  // Indexing a map adds a missing key, so the size has to be compared before this line; a missing
  // INSTALL would show up here as a pair of zeros.
  EXPECT_EQ(got->Roots.Identities["INSTALL"],
            (std::pair<std::uint64_t, std::uint64_t>{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}));
}

}  // namespace
}  // namespace qb::gamehost::execution::mods
