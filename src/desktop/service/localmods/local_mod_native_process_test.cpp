/*
 * Runs localModNativeProcess against a real journal and real child processes. The fixture accepts
 * a start command with sequence 1, starts a child under an unprivileged uid with the loader module
 * mapped, and keeps the supervisor's answers in state_, which the host callbacks read and change.
 * Tests build the object with runtime() and make their journal-backed calls inside leased(), then
 * alter state_, treeExited_ or the child to reach the next case. Where a test needs a bound
 * handle, BindProcess has to come first, since process() answers from the row that it stores.
 */
#include "desktop/service/localmods/local_mod_native_process.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "base/json/bind.h"
#include "gamehost/nodestate/journal/mutation_leases.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/native_test_fixture.h"
#include "platform/process_identity.h"
#include "platform/sid.h"
#include "support/gamehost/journal_fixture.h"
#include "support/mapping_child.h"

namespace qb::desktop::service {
namespace {

using gamehost::runtime::ProcessHandle;
using gamehost::runtime::RunningProcess;
using modmanager::domain::CodeCapabilityUnavailable;
using modmanager::domain::CodeFileConflict;
using modmanager::domain::CodeInstanceNotStopped;
using modmanager::domain::CodeOperationConflict;
using modmanager::domain::CodePlanStale;
using modmanager::domain::CodeRecoveryRequired;
using modmanager::domain::HasCode;
using modmanager::journal::NativeOutput;

// The child must not run as root, because verifyIdentity refuses a privileged process. The SID
// handed to the object under test is derived from the same number, so account and claim agree.
constexpr unsigned kGameUID = 65534;

// Drops the value, so that a Result can end a leased() callback, which has to return an Error. A
// success becomes the empty Error, which tests false.
template <typename T>
Error errorOf(const Result<T>& r) {
  return r ? Error{} : r.error();
}
// Relative to the install directory. SetUp writes and maps the file at install/ plus this path,
// and code() registers the same string as an output, so the expected path and the mapped path
// meet.
const std::string kModule = "game/Mods/NativeMods/UE4SS/dwmapi/UE4SS.dll";

// A real game host journal with the run's start command, a real child as
// the game (under the instance's account, the loader module mapped), and
// the supervisor's answers kept in this test's own runtime row.
class NativeProcessTest : public ::testing::Test {
 protected:
  // Starting the child under another uid takes root, so without it the fixture's tests are skipped
  // and their bodies do not run with null members.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the game under its own account";
    journal_ = gamehost::fixtures::OpenTestJournal(dir_, &clock_);
    ASSERT_NE(journal_, nullptr);
    binding_ = modmanager::executor::nativetest::binding();
    // Sequence 1 is the number a run generation is compared with: run(1) fits this start, while
    // run(2) is stale.
    auto start = gamehost::fixtures::MakeCommand(gamehost::CommandType::StartInstance, binding_.HostID.String(), 1,
                                                binding_.StartCommandID.String(), binding_.InstanceID.String());
    auto accepted = gamehost::Accept(*journal_, Background(), start);
    ASSERT_TRUE(accepted) << accepted.error().Message();
    module_ = (dir_.path() / "install" / kModule).string();
    // The module has to be on disk before the child starts, because the child maps it, and an
    // empty file would leave nothing to map.
    dir_.Write("install/" + kModule, std::string(4096, 'm'));
    game_ = std::make_unique<test::MappingChild>(test::MappingChildOptions{.Uid = kGameUID, .MapFile = module_});
    ASSERT_TRUE(game_->Ready());
    handle_ = handleOf(game_->Pid());
    state_.InstanceID = binding_.InstanceID.String();
    state_.Process = handle_;
    // BindProcess answers CodeRecoveryRequired for a process recorded without its firewall
    // ownership, so the starting state carries both.
    state_.Firewall = gamehost::runtime::FirewallOwnership{.InstanceID = state_.InstanceID};
  }

  // The start marker tells two processes with the same pid apart. If none can be read, the text
  // "gone" takes its place, and CheckProcessAlive then reports the handle as dead, since it needs
  // a marker that can be read and is equal.
  ProcessHandle handleOf(pid_t pid) {
    return ProcessHandle{.InstanceID = binding_.InstanceID.String(),
                         .PID = pid,
                         .StartMarker = platform::ProcessStartMarker(pid).value_or("gone"),
                         .OpaqueID = "linux-process:" + std::to_string(pid)};
  }

  // The callbacks capture this, so objects built from separate host() calls in one test share the
  // journal, state_ and the recorded calls. None of them may be used after the fixture is gone.
  NativeProcessHost host() {
    NativeProcessHost h;
    h.MutationContextActive = [this](const Context& ctx, const modmanager::domain::ID& instance) {
      return gamehost::MutationContextActive(*journal_, ctx, instance.String());
    };
    h.Record = [this](const Context& ctx, const modmanager::domain::ID& id) {
      return gamehost::Record(*journal_, ctx, id.String());
    };
    // Read at call time: a test that edits state_ after building the object changes what the next
    // call sees.
    h.RuntimeState = [this](const Context&, const modmanager::domain::ID&) { return state_; };
    h.NodeOperation = [this](const Context& ctx, std::string_view component, std::string_view id) {
      return gamehost::NodeOperation(journal_.get(), ctx, component, id);
    };
    h.SaveNodeOperation = [this](const Context& ctx, const gamehost::NodeOperationRecord& record) {
      return gamehost::SaveNodeOperation(journal_.get(), ctx, nullptr, record);
    };
    h.ConfirmProcessTreeExit = [this](const Context&, const ProcessHandle&) -> Result<bool> { return treeExited_; };
    // A pid alone is no proof of life, because the system may hand it to a new process. A
    // different start marker under the same number counts as dead.
    h.CheckProcessAlive = [](const Context&, const modmanager::domain::ID&, const ProcessHandle& p) -> Result<bool> {
      auto marker = platform::ProcessStartMarker(static_cast<pid_t>(p.PID));
      return marker && *marker == p.StartMarker;
    };
    // Keeps the argument for the assertions, then clears process and firewall together, since a
    // firewall record left alone is itself a recovery case. treeExited_ stays as it was, so this
    // path adds no exit evidence.
    h.ReconcileTerminated = [this](const Context&, const RunningProcess& running) {
      reconciled_.push_back(running);
      state_.Process.reset();
      state_.Firewall.reset();
      return Error{};
    };
    // Kills the child at once, whatever the timeout says. The records in state_ stay until
    // WaitAndRecordStopped clears them, which keeps the two steps of a stop apart.
    h.Stop = [this](const Context&, const RunningProcess& running, Duration timeout, bool force) {
      stops_.push_back({running, timeout, force});
      game_->Kill();
      return Error{};
    };
    // Unlike ReconcileTerminated, this also sets treeExited_, so a confirmation that follows a
    // stop finds its exit evidence.
    h.WaitAndRecordStopped = [this](const Context&, const RunningProcess&) {
      state_.Process.reset();
      state_.Firewall.reset();
      treeExited_ = true;
      return Error{};
    };
    h.NativeApplication = [this](const Context&, const modmanager::modwire::NativeApplicationBinding&)
        -> Result<modmanager::journal::NativeApplication> { return app_; };
    h.clock = &clock_;
    return h;
  }

  // An empty list means the default, one CODE output for kModule. A test that wants no outputs at
  // all has to construct the object directly.
  localModNativeProcess runtime(std::vector<NativeOutput> outputs = {}) {
    if (outputs.empty()) outputs = {code(kModule)};
    return localModNativeProcess(host(), binding_, platform::SIDForUID(kGameUID), (dir_.path() / "install").string(),
                                 std::move(outputs));
  }

  static NativeOutput code(const std::string& relative) {
    NativeOutput o;
    o.Target = modmanager::executor::nativetest::install(relative);
    o.Classification = "CODE";
    return o;
  }

  // Runs work under the instance's lease, as the coordinator's callers do.
  Error leased(const std::function<Error(const Context&)>& work) {
    // WithMutation passes work a context that holds the lease, which is what MutationContextActive
    // asks the journal about. With a plain Background() context BindProcess answers
    // CodeOperationConflict.
    return gamehost::WithMutation(*journal_, Background(), binding_.InstanceID.String(), "START", work);
  }

  // Unwraps the Result without a check, so it is meant for values that NewDecimal accepts, such as
  // the small constants here.
  static modmanager::domain::Decimal run(std::uint64_t v) { return *modmanager::domain::NewDecimal(v); }

  struct stopCall {
    RunningProcess running;
    Duration timeout;
    bool force;
  };

  // Members are destroyed in reverse order, so the child and the journal go before the clock and
  // the directory they use. Keep these two first.
  test::TempDir dir_;
  ManualClock clock_;
  std::unique_ptr<gamehost::Journal> journal_;
  modmanager::modwire::NativeApplicationBinding binding_;
  std::string module_;
  std::unique_ptr<test::MappingChild> game_;
  ProcessHandle handle_;
  gamehost::runtime::RuntimeState state_;
  // Tests set Status.RunGeneration here to say that the journal already knows of a run.
  modmanager::journal::NativeApplication app_;
  bool treeExited_ = false;
  std::vector<RunningProcess> reconciled_;
  std::vector<stopCall> stops_;
};

TEST_F(NativeProcessTest, BindProcessRecordsTheSupervisorsProcessOnce) {
  auto proc = runtime();
  // No lease is held, so the call is refused without storing a row. The row revision of 1 checked
  // below belongs to the leased call that follows.
  EXPECT_TRUE(HasCode(proc.BindProcess(Background(), run(1)), CodeOperationConflict));
  ASSERT_FALSE(leased([&](const Context& ctx) { return proc.BindProcess(ctx, run(1)); }));

  // Reads the row straight from the journal instead of through process(), to pin its stored form.
  // The key carries the application ID, so one application has one such row.
  auto row = gamehost::NodeOperation(journal_.get(), Background(), "MAINTENANCE",
                                     "mod-native-run-" + binding_.ApplicationID.String());
  ASSERT_TRUE(row) << row.error().Message();
  EXPECT_EQ(row->State, "SUCCEEDED");
  EXPECT_EQ(row->RowRevision, 1U);
  // The manual clock stands still between the write and this check, so the times can be compared
  // exactly.
  EXPECT_EQ(row->UpdatedAt, clock_.Now());
  // The hash is taken over the JSON of the whole binding, which ties the row to this binding and
  // not just to the application ID in its key.
  EXPECT_EQ(row->RequestSHA256, crypto::Sha256Sum(json::Marshal(binding_).value()));
  const std::string payload(row->Payload.begin(), row->Payload.end());
  // Compared byte for byte: a new field order, or a PID written as a string, would fail here. That
  // matters because a stored row has to stay readable.
  EXPECT_EQ(payload, "{\"InstanceID\":\"" + handle_.InstanceID + "\",\"PID\":" + std::to_string(handle_.PID) +
                         ",\"StartMarker\":\"" + handle_.StartMarker + "\",\"OpaqueID\":\"" + handle_.OpaqueID + "\"}");

  // The same process again changes nothing; a different one is refused.
  EXPECT_FALSE(leased([&](const Context& ctx) { return proc.BindProcess(ctx, run(1)); }));
  // The second child runs under the right account and is alive, so the refusal can come just from
  // its handle differing from the stored one.
  test::MappingChild other({.Uid = kGameUID});
  ASSERT_TRUE(other.Ready());
  state_.Process = handleOf(other.Pid());
  EXPECT_TRUE(leased([&](const Context& ctx) { return proc.BindProcess(ctx, run(1)); }));
  // The refused bind must leave the first handle in place, so read it back.
  Error read = leased([&](const Context& ctx) -> Error {
    auto bound = QB_TRY(proc.process(ctx));
    EXPECT_EQ(bound, handle_);
    return {};
  });
  EXPECT_FALSE(read) << read.Message();
}

TEST_F(NativeProcessTest, BindProcessRefusesAnotherRunOrNoRecordedProcess) {
  auto proc = runtime();
  // The start command was accepted as sequence 1, so generation 2 names a run that this binding
  // did not start.
  EXPECT_TRUE(HasCode(leased([&](const Context& ctx) { return proc.BindProcess(ctx, run(2)); }), CodePlanStale));
  auto stopCommand = gamehost::fixtures::MakeCommand(gamehost::CommandType::StopInstance, binding_.HostID.String(), 2,
                                                    "01890a5d-ac96-774b-bcce-b302099a8099",
                                                    binding_.InstanceID.String());
  // Accepted as sequence 2 and bound below with run(2), so that ID and number agree and the
  // command type is the one thing wrong.
  ASSERT_TRUE(gamehost::Accept(*journal_, Background(), stopCommand));
  auto wrongType = binding_;
  wrongType.StartCommandID = stopCommand.ID;
  localModNativeProcess stop(host(), wrongType, platform::SIDForUID(kGameUID), "/", {});
  EXPECT_TRUE(HasCode(leased([&](const Context& ctx) { return stop.BindProcess(ctx, run(2)); }), CodePlanStale));

  // The process is still recorded, but its firewall ownership is not. A half-recorded runtime must
  // not be bound.
  state_.Firewall.reset();
  EXPECT_TRUE(
      HasCode(leased([&](const Context& ctx) { return proc.BindProcess(ctx, run(1)); }), CodeRecoveryRequired));
}

TEST_F(NativeProcessTest, AProcessRecordOfAnotherBindingIsCorrupt) {
  auto proc = runtime();
  ASSERT_FALSE(leased([&](const Context& ctx) { return proc.BindProcess(ctx, run(1)); }));
  // The application ID is unchanged, so the later object finds the same row, but the row was
  // written for a binding with another credential epoch. It must be refused rather than read as
  // this binding's process.
  auto epoch = binding_;
  epoch.CredentialEpoch = run(2);
  localModNativeProcess later(host(), epoch, platform::SIDForUID(kGameUID), "/", {});
  Error err = leased([&](const Context& ctx) { return errorOf(later.process(ctx)); });
  EXPECT_TRUE(HasCode(err, CodeRecoveryRequired)) << err.Message();
}

TEST_F(NativeProcessTest, NothingBoundIsFineOnlyWithoutARecordedRun) {
  auto proc = runtime();
  // An empty optional is a success: no run is recorded, so a missing row is the normal state.
  Error none = leased([&](const Context& ctx) -> Error {
    auto bound = QB_TRY(proc.process(ctx));
    EXPECT_FALSE(bound.has_value());
    return {};
  });
  EXPECT_FALSE(none) << none.Message();
  // Once the status names a run, some process must have been bound for it, and the same missing
  // row turns into CodeRecoveryRequired.
  app_.Status.RunGeneration = run(1);
  EXPECT_TRUE(HasCode(leased([&](const Context& ctx) { return errorOf(proc.process(ctx)); }),
                      CodeRecoveryRequired));
}

TEST_F(NativeProcessTest, ConfirmStoppedFollowsTheGame) {
  auto proc = runtime();
  // Nothing bound and nothing recorded: only the adapter can tell.
  state_.Process.reset();
  state_.Firewall.reset();
  EXPECT_TRUE(HasCode(leased([&](const Context& ctx) { return proc.ConfirmStopped(ctx); }),
                      CodeCapabilityUnavailable));

  state_.Process = handle_;
  state_.Firewall = gamehost::runtime::FirewallOwnership{.InstanceID = state_.InstanceID};
  // Bind while the child is alive and recorded. The steps below need this row, since without it
  // the answer stays CodeCapabilityUnavailable.
  ASSERT_FALSE(leased([&](const Context& ctx) { return proc.BindProcess(ctx, run(1)); }));
  // A live game must not be reconciled either, as that would drop its process and firewall records
  // while it still runs.
  EXPECT_TRUE(HasCode(leased([&](const Context& ctx) { return proc.ConfirmStopped(ctx); }), CodeInstanceNotStopped));
  EXPECT_TRUE(reconciled_.empty());

  // The game ended on its own while the supervisor still records it.
  game_->Kill();
  EXPECT_FALSE(leased([&](const Context& ctx) { return proc.ConfirmStopped(ctx); }));
  ASSERT_EQ(reconciled_.size(), 1U);
  EXPECT_EQ(reconciled_[0].Process, handle_);

  // Settled: the journal's exit evidence decides.
  EXPECT_TRUE(HasCode(leased([&](const Context& ctx) { return proc.ConfirmStopped(ctx); }), CodeRecoveryRequired));
  treeExited_ = true;
  EXPECT_FALSE(leased([&](const Context& ctx) { return proc.ConfirmStopped(ctx); }));

  // Rules left without a process are a state to recover from.
  state_.Firewall = gamehost::runtime::FirewallOwnership{.InstanceID = state_.InstanceID};
  EXPECT_TRUE(HasCode(leased([&](const Context& ctx) { return proc.ConfirmStopped(ctx); }), CodeRecoveryRequired));
}

TEST_F(NativeProcessTest, StopAndConfirmStopsTheBoundGame) {
  auto proc = runtime();
  ASSERT_FALSE(leased([&](const Context& ctx) { return proc.BindProcess(ctx, run(1)); }));
  const pid_t pid = game_->Pid();
  EXPECT_FALSE(leased([&](const Context& ctx) { return proc.StopAndConfirm(ctx); }));
  ASSERT_EQ(stops_.size(), 1U);
  EXPECT_EQ(stops_[0].running.Process, handle_);
  EXPECT_EQ(stops_[0].timeout, std::chrono::seconds(30));
  EXPECT_TRUE(stops_[0].force);
  // Signal 0 delivers nothing and just asks whether the pid exists. It would still succeed for an
  // unreaped zombie, so a failure also shows that the child was reaped.
  EXPECT_NE(::kill(pid, 0), 0);
  // Nothing recorded any more: straight to the confirmation.
  EXPECT_FALSE(leased([&](const Context& ctx) { return proc.StopAndConfirm(ctx); }));
  // The count stays at 1: the first call cleared the process and set treeExited_, so the second
  // has nothing to stop and its confirmation passes.
  EXPECT_EQ(stops_.size(), 1U);
}

TEST_F(NativeProcessTest, IdentityNeedsTheSameStartAndAnUnprivilegedAccount) {
  auto proc = runtime();
  EXPECT_FALSE(proc.verifyIdentity(Background(), handle_));

  // Same pid and a living process, but the marker of another start, as it would look after the pid
  // was reused.
  auto restarted = handle_;
  restarted.StartMarker = "1";
  EXPECT_TRUE(HasCode(proc.verifyIdentity(Background(), restarted), CodeRecoveryRequired));

  // The child runs as 65534 while this object expects the SID of uid 4242, so the start matches
  // and the account does not.
  localModNativeProcess otherAccount(host(), binding_, platform::SIDForUID(4242), "/", {});
  EXPECT_TRUE(HasCode(otherAccount.verifyIdentity(Background(), handle_), CodeCapabilityUnavailable));

  // Root runs elevated and in the administrators' group, whatever the SID
  // the instance claims.
  test::MappingChild root({});
  ASSERT_TRUE(root.Ready());
  localModNativeProcess asRoot(host(), binding_, std::string(platform::kLocalSystemSID), "/", {});
  EXPECT_TRUE(HasCode(asRoot.verifyIdentity(Background(), handleOf(root.Pid())), CodeCapabilityUnavailable));

  // The game exited: the pid names nothing the start marker fits.
  game_->Kill();
  EXPECT_TRUE(HasCode(proc.verifyIdentity(Background(), handle_), CodeRecoveryRequired));
}

TEST_F(NativeProcessTest, ModuleMustBeMappedIntoTheGameOrAProcessOfItsGroup) {
  // The registered loader module, named in another case.
  auto proc = runtime({code("game/Mods/NativeMods/UE4SS/dwmapi/ue4ss.DLL.txt"), code(kModule)});
  EXPECT_FALSE(proc.verifyModule(Background(), handle_));

  // Right account, but nothing mapped, so the module check is the one that fails.
  test::MappingChild bare({.Uid = kGameUID});
  ASSERT_TRUE(bare.Ready());
  const ProcessHandle bareHandle = handleOf(bare.Pid());
  EXPECT_TRUE(HasCode(proc.verifyModule(Background(), bareHandle), CodeFileConflict));

  // The file name is recognised whatever its case, so this output counts as the loader module, but
  // its full path differs from the mapped one: CodeFileConflict. With other.dll no output names
  // the module, which gives CodeCapabilityUnavailable instead.
  auto named = runtime({code("game/Mods/NativeMods/UE4SS/dwmapi/ue4ss.dll")});
  EXPECT_TRUE(HasCode(named.verifyModule(Background(), handle_), CodeFileConflict));  // paths keep their case here
  auto without = runtime({code("game/Mods/NativeMods/UE4SS/dwmapi/other.dll")});
  EXPECT_TRUE(HasCode(without.verifyModule(Background(), handle_), CodeCapabilityUnavailable));

  // A helper of the game's group holds the module.
  std::vector<std::uint32_t> group{static_cast<std::uint32_t>(bare.Pid()), static_cast<std::uint32_t>(game_->Pid())};
  auto h = host();
  h.InstanceJobProcessIDs = [&](const Context&, const ProcessHandle&) -> Result<std::vector<std::uint32_t>> {
    return group;
  };
  localModNativeProcess grouped(h, binding_, platform::SIDForUID(kGameUID), (dir_.path() / "install").string(),
                                {code(kModule)});
  // The handle passed in is that of bare, which maps nothing, so the match has to come from game_,
  // the other member of the group.
  EXPECT_FALSE(grouped.verifyModule(Background(), bareHandle));

  // ...but not once it has left the group by the final look.
  int asked = 0;
  h.InstanceJobProcessIDs = [&](const Context&, const ProcessHandle&) -> Result<std::vector<std::uint32_t>> {
    if (++asked == 1) return group;
    return std::vector<std::uint32_t>{static_cast<std::uint32_t>(bare.Pid())};
  };
  localModNativeProcess leaving(h, binding_, platform::SIDForUID(kGameUID), (dir_.path() / "install").string(),
                                {code(kModule)});
  EXPECT_TRUE(HasCode(leaving.verifyModule(Background(), bareHandle), CodeFileConflict));

  // A root process of the group is skipped without a look at its map.
  test::MappingChild rootHelper({.MapFile = module_});
  ASSERT_TRUE(rootHelper.Ready());
  group = {static_cast<std::uint32_t>(rootHelper.Pid())};
  h.InstanceJobProcessIDs = [&](const Context&, const ProcessHandle&) -> Result<std::vector<std::uint32_t>> {
    return group;
  };
  localModNativeProcess privileged(h, binding_, platform::SIDForUID(kGameUID), (dir_.path() / "install").string(),
                                   {code(kModule)});
  EXPECT_TRUE(HasCode(privileged.verifyModule(Background(), bareHandle), CodeFileConflict));
}

// Needs neither root nor a journal, since the child is started without another uid, so it stands
// outside the fixture.
TEST(NativeProcessModule, PathsCompareAfterCleaning) {
  test::TempDir dir;
  const auto module = dir.Write("a/UE4SS.dll", "x");
  test::MappingChild child({.MapFile = module.string()});
  ASSERT_TRUE(child.Ready());
  // a/./b/../UE4SS.dll cleans to a/UE4SS.dll by its text alone. No directory a/b exists, so
  // resolving the path on disk would fail.
  EXPECT_TRUE(processHasModule(child.Pid(), (dir.path() / "a/./b/../UE4SS.dll").string()).matched);
  EXPECT_TRUE(processHasModule(child.Pid(), dir.path().string() + "//a/UE4SS.dll").matched);
  EXPECT_FALSE(processHasModule(child.Pid(), (dir.path() / "a/ue4ss.dll").string()).matched);
  const pid_t pid = child.Pid();
  child.Kill();
  // A process that has gone is reported as transient and not matched, which keeps "could not look"
  // apart from "looked and found nothing".
  auto gone = processHasModule(pid, module.string());
  EXPECT_TRUE(gone.transient);
  EXPECT_FALSE(gone.matched);
}

}  // namespace
}  // namespace qb::desktop::service
