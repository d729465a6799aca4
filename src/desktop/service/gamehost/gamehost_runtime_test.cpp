/*
 * Tests the local game host's opening, lifecycle, credential binding and storage answers against a
 * journal and secret store kept under temporary directories. Most tests follow one order: open the
 * core, declare its late hooks directly or by assembling an execution over it, start, drain,
 * release the runtime's owners, then close. Fixtures carry the state shared inside a test, above
 * all a clock it moves by hand, so expiry is stepped and not waited for. Refusals are mostly
 * checked together with what they must leave unchanged, such as the identity, the folder rights or
 * the absence of a root directory. Two small random sources and a stub native adapter stand in
 * where a test needs an exact draw or a stop it can observe.
 */
#include "desktop/service/gamehost/gamehost_runtime.h"
#include "desktop/service/gamehost/gamehost_control.h"
#include "desktop/service/gamehost/gamehost_execution_bridge.h"
#include "desktop/service/gamehost/gamehost_runtime_test_util.h"
#include "desktop/service/workshop/workshop_preflight_check.h"
#include "gamehost/running/runtime/journal_store.h"
#include "modmanager/domain/errors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

#include "base/crypto/ed25519.h"
#include "base/encoding/base64.h"
#include "base/fs/fs.h"
#include "base/sync/mutex.h"
#include "desktop/ipc/messages_directory.h"
#include "desktop/nativedirectory/nativedirectory.h"
#include "gamehost/nodestate/instancestorage/instancestorage.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "support/gamehost/journal_fixture.h"
#include "base/json/json.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/node/storage_root_state.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/running/platform/adapter.h"
#include "gamehost/running/runtime/ports.h"
#include "gamehost/nodestate/trust/state.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "platform/tree_access.h"
#include "support/gamehost/host_credentials.h"
#include "support/log_capture.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;

// Opens the same root twice. The first opening has to create the identity and the storage root
// row, and the second has to find the identity again, so the two halves belong in one test and
// share the fixture.
TEST(LocalGameHostCore, OpensAnUnclaimedNodeAndSeedsItsStorageRoot) {
  runtimeFixture f;
  test::TestCA ca;
  auto opened = f.open({trustConfig(ca)});
  ASSERT_TRUE(opened) << opened.error().Message();
  auto& runtime = *opened->runtime;
  // Taken as a copy, because the runtime it came from is released before the second opening is
  // compared with it.
  const auto identity = runtime.Identity();
  EXPECT_EQ(identity.BindingState, gamehost::NodeUnclaimed);
  EXPECT_FALSE(identity.InstallationID.empty());
  EXPECT_TRUE(runtime.TrustVerifier().has_value());
  EXPECT_TRUE(std::filesystem::is_directory(f.root + "/instance-console"));
  auto state = gamehost::LoadStorageRootState(runtime.Journal(), Background());
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->RootID, "local-default");
  EXPECT_EQ(state->Revision, 1u);
  EXPECT_EQ(state->Path, f.root);
  // The identity is read afresh from the directory on disk and compared with the stored one, so
  // the row must describe this very folder and not merely its path.
  EXPECT_EQ(*localGameHostRootIdentity(f.root), state->Identity);
  // Without an execution layer or a bound identity nothing is advertised.
  EXPECT_TRUE(LocalGameHostWithoutControl(opened->runtime).Capabilities().empty());
  // The runtime reference taken above must not be used past this point, since the owner behind it
  // is given up here before the core is closed.
  opened->runtime.reset();
  // An Error is true when it carries a failure, so EXPECT_FALSE on one asks for success. The same
  // reading holds for close, Start and Drain throughout these tests.
  EXPECT_FALSE(opened->close());

  // Opened again: the same identity, not a new one.
  auto again = f.open({trustConfig(ca)});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->runtime->Identity(), identity);
  again->runtime.reset();
  EXPECT_FALSE(again->close());
}

// Every road that reaches an instance's files through the service's layout,
// whether or not a control server's command led it there (a scheduled or a
// desktop backup, a restore, an update, a mod change, a deletion), is held
// back while a folder handed to the game is one another account may change:
// the open of the instance's root and the judgement the deletion and the mod
// roads ask both refuse with UNSAFE_MANAGED_PATH and the command that closes
// it, and leave the folder as they found it; once it is closed, they open.
TEST(LocalGameHostCore, EveryRoadThroughTheServiceLayoutJudgesTheFoldersHandedToTheGame) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another account is made as root";
  runtimeFixture f;
  test::TestCA ca;
  auto opened = f.open({trustConfig(ca)});
  ASSERT_TRUE(opened) << opened.error().Message();
  const gamehost::DirectoryLayout layout = opened->runtime->ManagedLayout();
  const std::string instance = "0190f5a2-4c1d-7b3e-8a9f-00000000f114";
  // Just the save folder and its parents are made. That is enough for the instance root to open
  // and gives the access list below one definite folder to be set on.
  const std::string save = layout.RootIdentity().first + "/instances/" + instance + "/save";
  std::filesystem::create_directories(save);
  // Each road is a closure and not a stored result, because the same rows run three times: before
  // the folder is opened to another account, while it is, and after it is closed again.
  struct row {
    const char* road;
    std::function<Error()> open;
  };
  // Reduces an opened folder to its error, an empty one on success. The opened folder is dropped
  // with the temporary result, so no handle from one pass is carried into the next.
  const auto refusal = [](const Result<fs::Dir>& root) { return root ? Error() : root.error(); };
  const row rows[] = {
      {"a backup, a restore, an update or a mod change opens the instance root",
       [&] { return refusal(layout.OpenInstanceRoot(Background(), instance)); }},
      {"a road on the layout the instance resolves to opens its root",
       [&]() -> Error {
         // A failure to resolve the instance comes out the same way as a refusal to open it. The
         // checks on the failure's code and message below keep the two from being confused.
         auto resolved = layout.ForInstance(Background(), instance);
         if (!resolved) return resolved.error();
         return refusal((*resolved)->OpenInstanceRoot(Background(), instance));
       }},
      {"a deletion or a mod road asks the judgement of its storage",
       [&]() -> Error {
         auto resolved = layout.ForInstance(Background(), instance);
         if (!resolved) return resolved.error();
         return (*resolved)->JudgeInstanceFolders(Background(), instance);
       }},
  };
  // The baseline pass: every road opens while the folder is still private, so a refusal in the
  // next pass can be put down to the access entry alone.
  for (const row& r : rows) EXPECT_FALSE(r.open()) << r.road;
  // Gives a named account write access through an access list entry and leaves the folder's owner
  // as it was. A judgement that looked at the owner alone would not notice the change.
  ASSERT_EQ(test::RunCommand("setfacl -m u:60014:rwx '" + save + "'").first, 0);
  // Recorded after the entry was added, as the state the refused roads have to leave behind. Taken
  // before it, the comparison further down would fail on the test's own change.
  const std::string acl = test::RunCommand("getfacl -p '" + save + "'").second;
  for (const row& r : rows) {
    SCOPED_TRACE(r.road);
    const Error refused = r.open();
    ASSERT_TRUE(refused);
    // Asserted and not just expected, since the next line reads through the pointer. An error of
    // another kind ends the test here with its message.
    const auto* failure = As<gamehost::runtime::Failure>(refused);
    ASSERT_NE(failure, nullptr) << refused.Message();
    EXPECT_EQ(failure->Code, "UNSAFE_MANAGED_PATH");
    // The remedy has to name this exact folder, quoted and after the option terminator, so that it
    // can be run as it stands.
    EXPECT_NE(refused.Message().find("setfacl -b -- '" + save + "'"), std::string::npos) << refused.Message();
  }
  EXPECT_EQ(test::RunCommand("getfacl -p '" + save + "'").second, acl) << "a refused road changed the folder";
  ASSERT_EQ(test::RunCommand("setfacl -b '" + save + "'").first, 0);
  // The same closures succeed again without a new opening of the runtime, which shows that the
  // judgement is made on each call and not remembered from the refusal.
  for (const row& r : rows) EXPECT_FALSE(r.open()) << r.road;
  opened->runtime.reset();
  EXPECT_FALSE(opened->close());
}

// The refusals run from the missing arguments to the malformed paths and then to the trust
// configurations. The order matters, because the check that no root directory exists has to come
// before the first attempt that gets further.
TEST(LocalGameHostCore, RefusesWhatItCannotOpen) {
  runtimeFixture f;
  test::TestCA ca;
  std::shared_ptr<gamehost::runtime::NativeAdapter> native =
      gamehost::hostplatform::CurrentForLocalDesktopWithConsoleHelper("", SystemClockInstance());
  // Only the secret store is null here. The adapter is present, yet the message names both,
  // because one check covers the two.
  auto none = OpenLocalGameHostCore(Background(), f.root, nullptr, native, {.clock = &f.clock});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "local game host secret store and native adapter are required");
  // Store and adapter are both given this time, so the empty options, with no clock in them, are
  // the one thing left to refuse.
  auto unclocked = OpenLocalGameHostCore(Background(), f.root, f.secrets, native, {});
  ASSERT_FALSE(unclocked);
  EXPECT_EQ(unclocked.error().Message(), "local game host clock is required");

  // A relative path, a trailing slash and a parent step. Each is refused as written and not
  // cleaned up into a path that would open.
  for (std::string bad : {std::string("relative/gamehost"), f.root + "/", f.root + "/../gamehost"}) {
    auto refused = OpenLocalGameHostCore(Background(), bad, f.secrets, native, {.clock = &f.clock});
    EXPECT_FALSE(refused) << bad;
  }
  // None of the refusals so far may have created the root. This check belongs above the openings
  // below, which use the same root and reach the journal.
  EXPECT_FALSE(std::filesystem::exists(f.root));

  auto two = f.open({trustConfig(ca), trustConfig(ca)});
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "only one game host public trust configuration is allowed");
  // The journal was closed again: a new opening takes its lock.
  auto one = f.open({trustConfig(ca)});
  ASSERT_TRUE(one) << one.error().Message();
  one->runtime.reset();
  EXPECT_FALSE(one->close());

  // Matched by its prefix, because what follows is the detail of the trust parser and may change
  // without changing this rule.
  auto broken = f.open({"{}"});
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().Message().find("initialize game host public trust: "), std::string::npos);
}

// Walks one runtime through its whole life: refused without hooks, started once, refused a second
// start, drained twice, and refused a start after that.
TEST(LocalGameHostRuntime, StartAndDrainFollowTheirStates) {
  runtimeFixture f;
  test::TestCA ca;
  auto opened = f.open({trustConfig(ca)});
  ASSERT_TRUE(opened) << opened.error().Message();
  auto& runtime = *opened->runtime;
  // Not before its supervisor's exit hook is declared (by the execution
  // assembled over it): the exits it settles at start would reach no one.
  Error early = runtime.Start(Background());
  // This refusal must not use up the one start a runtime has: the start through the control part
  // below succeeds on the same runtime. The hook check therefore has to come before the change of
  // state.
  EXPECT_EQ(early.Message(),
            "local game host runtime starts only after its execution is assembled: game host supervisor hooks are "
            "incomplete: after-exit hook");
  // The execution assembled over it declares the hook; the node runs
  // through its control part.
  auto assembled = AssembleLocalGameHostExecution(runtime, {});
  ASSERT_TRUE(assembled) << assembled.error().Message();
  // The control part refers to the execution and the network and does not own them, so both have
  // to be alive for as long as the control is.
  attachedNetwork network;
  auto control = LocalGameHostControl::New(opened->runtime, (*assembled)->ControlParts(network));
  ASSERT_TRUE(control) << control.error().Message();
  // An unbound node starts no control loop.
  ASSERT_FALSE((*control)->Start(Background()));
  // A successful Start does not imply a control task. On an unbound node Start returns success and
  // the task stays unset.
  EXPECT_FALSE((*control)->ControlTaskSet());
  Error again = (*control)->Start(Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "local game host runtime has already started or drained");
  EXPECT_FALSE((*control)->Drain(Background()));
  // Draining is repeatable: the second call reports success as well, so a caller need not know
  // whether a drain already took place.
  EXPECT_FALSE((*control)->Drain(Background()));
  // Here an error is what is asked for: draining ends the life of the runtime and does not return
  // it to a startable state.
  EXPECT_TRUE((*control)->Start(Background()));
  EXPECT_TRUE(runtime.SwitchManagedLayout(runtime.ServiceLayout()));
  // Released from the outside in: the control first, then the execution it refers to, then the
  // runtime under both, and last the core is closed.
  control->reset();
  assembled->reset();
  opened->runtime.reset();
  EXPECT_FALSE(opened->close());
}

// A Workshop preflight needs a running host whose mod management carries the
// checker: before the start, and on a host without mod management, none runs.
TEST(LocalGameHostRuntime, AWorkshopPreflightNeedsARunningHostWithItsChecker) {
  runtimeFixture f;
  test::TestCA ca;
  auto opened = f.open({trustConfig(ca)});
  ASSERT_TRUE(opened) << opened.error().Message();
  auto assembled = AssembleLocalGameHostExecution(*opened->runtime, {});
  ASSERT_TRUE(assembled) << assembled.error().Message();
  attachedNetwork network;
  auto control = LocalGameHostControl::New(opened->runtime, (*assembled)->ControlParts(network));
  ASSERT_TRUE(control) << control.error().Message();
  // The unstarted pass has to come first, because a runtime starts once and the same control
  // serves both passes. In the second pass the host runs but its parts carry no mod management, so
  // the same code is expected for a different reason.
  for (bool started : {false, true}) {
    if (started) ASSERT_FALSE((*control)->Start(Background()));
    // Result and error come back side by side, not as one or the other, so the result has to be
    // checked for being empty even though the call failed.
    auto [result, err] =
        (*control)->PreflightLocalWorkshopContent(Background(), gamehost::Command{}, WorkshopPreflightInput{});
    EXPECT_TRUE(modmanager::domain::HasCode(err, modmanager::domain::CodeCapabilityUnavailable))
        << started << ": " << err.Message();
    EXPECT_TRUE(result.Issues.empty() && result.BaselineSHA256.empty()) << "the empty result";
  }
  // The runtime is already running at this point, so the refusal comes from the role that has no
  // control part and not from the lifecycle.
  auto [result, err] = LocalGameHostWithoutControl(opened->runtime)
                           .PreflightLocalWorkshopContent(Background(), gamehost::Command{}, WorkshopPreflightInput{});
  EXPECT_TRUE(modmanager::domain::HasCode(err, modmanager::domain::CodeCapabilityUnavailable)) << err.Message();
  EXPECT_FALSE((*control)->Drain(Background()));
  control->reset();
  assembled->reset();
  opened->runtime.reset();
  EXPECT_FALSE(opened->close());
}

TEST(LocalGameHostRuntime, DrainBeforeStartRefusesALaterStart) {
  runtimeFixture f;
  auto opened = f.open();
  ASSERT_TRUE(opened) << opened.error().Message();
  const int node = 0;
  // With the hooks declared, the later Start cannot fail for incomplete hooks, and the message
  // about the state is the one that has to appear.
  ASSERT_FALSE(declineLateHooks(*opened->runtime, &node));
  EXPECT_FALSE(opened->runtime->Drain(Background()));
  EXPECT_EQ(opened->runtime->Start(Background()).Message(), "local game host runtime has already started or drained");
  opened->runtime.reset();
  EXPECT_FALSE(opened->close());
}

// Random bytes of a fixed value, to reach both ends of the jitter.
class fixedRandom final : public crypto::RandomSource {
 public:
  explicit fixedRandom(std::uint16_t value) : value_(value) {}
  Error Fill(std::span<std::uint8_t> out) override {
    // Writes the value high byte first over and over, so that two bytes read in that order give it
    // back. For 4001, which is 0x0FA1, the buffer holds 0x0F, 0xA1, 0x0F, 0xA1 and so on.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = i % 2 == 0 ? value_ >> 8 : value_ & 0xff;
    return {};
  }

 private:
  std::uint16_t value_;
};

// A source whose every draw fails, for the path on which no jitter can be computed.
class failingRandom final : public crypto::RandomSource {
 public:
  Error Fill(std::span<std::uint8_t>) override { return Error::New("no randomness"); }
};

TEST(LocalGameHostRuntime, BackoffJitterStaysWithinTwentyPercent) {
  struct row {
    std::uint16_t r;
    Duration expected;
  };
  // r mod 4001 picks the factor 0.8 + (r mod 4001) / 10000.
  for (const row& c : {row{0, 400ms}, row{4000, 600ms}, row{4001, 400ms}, row{2000, 500ms}}) {
    fixedRandom random(c.r);
    // With a base of 500ms, a draw of 0 gives the factor 0.8 and 400ms, 2000 gives 1.0 and 500ms,
    // and 4000 gives 1.2 and 600ms. 4001 leaves the remainder 0 and so wraps round to 400ms, which
    // pins the modulus.
    EXPECT_EQ(LocalGameHostControl::JitteredControlBackoff(500ms, random), c.expected) << c.r;
  }
  failingRandom failing;
  // Without randomness the delay comes back unchanged. A retry is still spaced out, and the
  // failure of the source does not become a failure of the caller.
  EXPECT_EQ(LocalGameHostControl::JitteredControlBackoff(30s, failing), 30s);
}

// An adapter whose graceful stop returns only once every expected stop has
// begun: stopped one after the other, the first would wait for ever (the
// test's real-time limit turns that into a failure instead of a hang).
class concurrentStops final : public gamehost::runtime::NativeAdapter, public gamehost::runtime::ConsoleCapture {
 public:
  // The argument is how many stops must have begun before one of them may return. It has to match
  // the number of running games a test records: a larger number makes the stops time out. Zero
  // suits a test that stops nothing.
  explicit concurrentStops(int expected) : expected_(expected) {}
  // The adapter is its own console role. The flag is read on each call, so a test changes it
  // before the adapter is handed to the opening.
  gamehost::runtime::NativeAdapterRoles Roles() override { return {.Console = declaresConsole ? this : nullptr}; }
  void CaptureInto(std::shared_ptr<gamehost::console::Store>) override {}
  bool declaresConsole = true;
  Result<gamehost::runtime::FirewallOwnership> ApplyFirewall(const Context&, const gamehost::runtime::PortBundle&,
                                                             const gamehost::runtime::FirewallOwnership& o) override {
    // Hands the ownership back as it came, so the caller goes on with the values it passed in and
    // no firewall is touched.
    return o;
  }
  Error AtomicPublish(const Context&, const gamehost::runtime::PublishRequest&) override { return {}; }
  Result<gamehost::runtime::Capabilities> Capabilities(const Context&) override {
    return gamehost::runtime::Capabilities{};
  }
  // Reports every process as gone without looking, so a made-up PID in a record cannot be mistaken
  // for a process that happens to run on the machine.
  Result<bool> CheckProcessAlive(const Context&, const gamehost::runtime::ProcessHandle&) override { return false; }
  Result<gamehost::runtime::ResourceHandle> CreateResourceGroup(const Context&,
                                                                const gamehost::runtime::InstanceIdentity&,
                                                                const gamehost::runtime::ResourcePolicy&) override {
    // Operations these tests have no use for fail with this text instead of returning an empty
    // value, so an unexpected call shows up as an error that names its cause.
    return Fail(Error::New("not used"));
  }
  Error DestroyResourceGroup(const Context&, const gamehost::runtime::ResourceHandle&) override { return {}; }
  Result<gamehost::runtime::CapacityMeasurement> MeasureCapacity(const Context&,
                                                                 const gamehost::runtime::InstancePaths&) override {
    return gamehost::runtime::CapacityMeasurement{};
  }
  Result<gamehost::runtime::InstanceIdentity> PrepareIdentity(const Context&, std::string_view) override {
    return Fail(Error::New("not used"));
  }
  Result<std::unique_ptr<gamehost::runtime::PortGuard>> ProbePortBundle(const Context&,
                                                                        const gamehost::runtime::PortBundle&) override {
    return Fail(Error::New("not used"));
  }
  Error RemoveFirewall(const Context&, const gamehost::runtime::FirewallOwnership&) override { return {}; }
  Error SecureDirectories(const Context&, const gamehost::runtime::InstanceIdentity&,
                          const gamehost::runtime::InstancePaths&) override {
    return {};
  }
  Result<gamehost::runtime::ProcessHandle> StartProcess(const Context&, const gamehost::runtime::InstanceIdentity&,
                                                        const gamehost::runtime::ResourceHandle&,
                                                        const gamehost::runtime::ProcessSpec&) override {
    return Fail(Error::New("not used"));
  }
  // Each call counts itself, wakes the others and then waits for the count to reach the expected
  // number. With two expected, the first call raises it to 1 and waits, which releases the mutex.
  // The second raises it to 2, and both return.
  Error StopProcess(const Context&, const gamehost::runtime::ProcessHandle&, Duration, bool force) override {
    sync::UniqueLock lock(mu_);
    // Noted before the wait, so a forced stop is remembered even if the call then times out.
    if (force) forced_ = true;
    ++started_;
    // Wakes every waiter, since more than one stop may be waiting and the call that completes the
    // count is the one that lets them all go.
    cv_.NotifyAll();
    // The count never goes down, so a stop that begins after the number was reached passes
    // straight through. When stops run in sequence, the first gives up after 20 seconds and the
    // drain receives an error it can report.
    if (!cv_.WaitFor(lock, std::chrono::seconds(20), [&]() REQUIRES(mu_) { return started_ >= expected_; })) {
      return Error::New("the stops ran one after the other");
    }
    return {};
  }
  Result<gamehost::runtime::ExitStatus> WaitProcess(const Context&, const gamehost::runtime::ProcessHandle&) override {
    return gamehost::runtime::ExitStatus{0, false, true};
  }
  bool forced() {
    // The stops run on other threads than the test, so the flag is read under the same mutex it is
    // written under.
    sync::MutexLock lock(mu_);
    return forced_;
  }

 private:
  // Guards the count and the forced flag, and is the mutex the condition variable waits with. The
  // expected number is constant and is read without it.
  sync::Mutex mu_;
  sync::CondVar cv_;
  const int expected_;
  int started_ GUARDED_BY(mu_) = 0;
  bool forced_ GUARDED_BY(mu_) = false;
};

TEST(LocalGameHostCore, RefusesAnAdapterWithoutConsoleCapture) {
  test::TempDir dir;
  auto secrets = *NewMachineSealedSecretStore((dir.path() / "secrets").string());
  auto native = std::make_shared<concurrentStops>(0);
  // Set before the opening, which is where the declared roles are asked for. Everything else
  // passed in is complete, so the console role is the sole reason to refuse.
  native->declaresConsole = false;
  auto refused = OpenLocalGameHostCore(Background(), (dir.path() / "gamehost").string(), secrets, native,
                                       {.clock = &SystemClockInstance()});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "local game host native adapter declares no console capture");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "gamehost")) << "refused before anything is made";
}

// Puts running games straight into the state store and lets Drain find them there, so the test
// needs no game process, just an adapter that notices whether the stops overlap.
TEST(LocalGameHostRuntime, DrainStopsEveryRunningGameAtOnce) {
  test::TempDir dir;
  auto secrets = *NewMachineSealedSecretStore((dir.path() / "secrets").string());
  // Two are expected although three instances follow, because the third gets a port reservation
  // and no process.
  auto native = std::make_shared<concurrentStops>(2);
  auto opened = OpenLocalGameHostCore(Background(), (dir.path() / "gamehost").string(), secrets, native,
                                      {.clock = &SystemClockInstance()});
  ASSERT_TRUE(opened) << opened.error().Message();
  auto& runtime = *opened->runtime;
  const int node = 0;
  ASSERT_FALSE(declineLateHooks(runtime, &node));
  // Each instance builds its bundle from a base of its own, 27015, 27025 and 27035, so no
  // reservation collides with another.
  std::uint16_t base = 27015;
  for (std::string instance : {"inst-1", "inst-2", "inst-3"}) {
    auto bundle = gamehost::runtime::BuildPortBundle(base, {{"GAME", "UDP", 0}});
    base += 10;
    ASSERT_TRUE(bundle);
    ASSERT_FALSE(runtime.StateStore().ReservePortBundle(Background(), instance, *bundle, 1 << 30));
    if (instance == "inst-3") continue;  // reserved, but no game runs
    // The firewall ownership is derived from the reserved bundle and saved together with the
    // process, so the record has the shape of a game that was really started.
    auto owner = gamehost::runtime::FirewallOwnershipFor(instance, *bundle);
    ASSERT_TRUE(owner);
    owner->OpaqueID = "rules";
    ASSERT_FALSE(runtime.StateStore().SaveProcess(
        Background(), gamehost::runtime::ProcessHandle{instance, 4242, "start-1", "process"}, *owner));
  }
  Error drained = runtime.Drain(Background());
  EXPECT_FALSE(drained) << drained.Message();
  EXPECT_FALSE(native->forced()) << "a graceful stop, never a kill";
  auto states = runtime.StateStore().RuntimeStates(Background());
  ASSERT_TRUE(states) << states.error().Message();
  // Reads all three instances, including the one that was only reserved. What is asked is that no
  // process is left on record, not that the rows are gone.
  for (const auto& state : *states) EXPECT_FALSE(state.Process) << state.InstanceID << ": exit recorded";
  opened->runtime.reset();
  EXPECT_FALSE(opened->close());
}


// After a power cut the records still name the games the earlier boot ran:
// the start settles every one that is gone (its PID ended, or a live PID
// started at another time than the record says), so that a START replayed
// next is not refused for a game that no longer exists.
TEST(LocalGameHostRuntime, StartSettlesRecordedProcessesThatAreGone) {
  if (::geteuid() != 0) GTEST_SKIP() << "the stale firewall tables are removed through nftables, as root";
  runtimeFixture f;
  // The log is captured just to explain a failure: the assertions further down print it when a
  // process was not settled.
  auto logs = std::make_shared<test::LogCapture>();
  auto opened = f.open({}, log::Logger(logs));
  ASSERT_TRUE(opened) << opened.error().Message();
  auto& runtime = *opened->runtime;
  // A PID that has ended and been reaped.
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  // The child leaves through _exit, so it runs none of the test program's exit handlers or
  // destructors and does not write out buffers it shares with the parent.
  if (ended == 0) ::_exit(0);
  // Reaping is essential here: an ended child that nobody waited for keeps its PID, and a look at
  // the process table would still find it.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  // One recorded game: the PID and the start marker together tell which process is meant, since a
  // number alone may have been given to another process since.
  struct record {
    std::string instance;
    std::int64_t pid;
    std::string marker;
  };
  // This test's own PID lives, but its start was not at the recorded time:
  // the record is of another boot, whose PID numbers mean nothing now.
  const std::vector<record> records = {{"inst-ended", ended, "1700000000000000000"},
                                       {"inst-other-boot", ::getpid(), "1600000000000000000"}};
  std::uint16_t base = 27115;
  for (const record& r : records) {
    auto bundle = gamehost::runtime::BuildPortBundle(base, {{"GAME", "UDP", 0}});
    base += 10;
    ASSERT_TRUE(bundle);
    ASSERT_FALSE(runtime.StateStore().ReservePortBundle(Background(), r.instance, *bundle, 1 << 30));
    auto owner = gamehost::runtime::FirewallOwnershipFor(r.instance, *bundle);
    ASSERT_TRUE(owner);
    // Built from the marker of the ownership and the first 16 characters of its expected hash, so
    // the recorded name belongs to the same bundle as the rest of the record.
    owner->OpaqueID = "QuillBrook-" + owner->Marker + "-" + owner->ExpectedHash.substr(0, 16) + "-in";
    // The last member of the handle repeats the PID and the marker in one string. Both forms have
    // to agree, so they are made from the same two values.
    ASSERT_FALSE(runtime.StateStore().SaveProcess(
        Background(),
        gamehost::runtime::ProcessHandle{r.instance, r.pid, r.marker,
                                         "linux-process:" + std::to_string(r.pid) + ":" + r.marker},
        *owner));
  }
  // Refused until the hooks its exits reach are declared: nothing is
  // settled then, so no exit of the earlier boot is recorded untold.
  ASSERT_TRUE(runtime.Start(Background()));
  // Read between the refused start and the accepted one, while both recorded processes must still
  // be there untouched.
  auto before = runtime.StateStore().RuntimeStates(Background());
  ASSERT_TRUE(before) << before.error().Message();
  for (const auto& state : *before) EXPECT_TRUE(state.Process) << state.InstanceID << ": settled before its hooks";
  const int node = 0;
  // The hooks are declared on the same runtime that was just refused, and the next Start succeeds:
  // being refused for them leaves it startable.
  ASSERT_FALSE(declineLateHooks(runtime, &node));
  ASSERT_FALSE(runtime.Start(Background()));
  std::string logged;
  for (const auto& r : logs->Records()) {
    logged += r.message;
    for (const auto& [key, value] : r.attrs) logged += " " + key + "=" + value;
    logged += "\n";
  }
  auto states = runtime.StateStore().RuntimeStates(Background());
  ASSERT_TRUE(states) << states.error().Message();
  // The count guards the loop below, which would pass over an empty list without checking
  // anything. Settling clears the process of an instance but keeps its row.
  ASSERT_EQ(states->size(), records.size()) << logged;
  for (const auto& state : *states) {
    EXPECT_FALSE(state.Process) << state.InstanceID << ": a gone process is still recorded\n" << logged;
    // The firewall record has to go with the process. Left behind, it would still claim rules for
    // a game that has ended.
    EXPECT_FALSE(state.Firewall) << state.InstanceID;
    auto circuit = runtime.StateStore().LoadCircuit(Background(), state.InstanceID);
    ASSERT_TRUE(circuit) << circuit.error().Message();
    // Exactly one: the start records the exit once, so the circuit is neither left unaware of it
    // nor charged twice.
    EXPECT_EQ(circuit->ConsecutiveCrashes, 1u) << state.InstanceID << ": an exit nobody saw counts as a crash";
  }
  EXPECT_FALSE(runtime.Drain(Background()));
  opened->runtime.reset();
  EXPECT_FALSE(opened->close());
}

// All rows share one node, which works because each refusal leaves it unclaimed. A bind that went
// through would spoil the rows after it, so the test stops at the first one.
TEST(LocalGameHostBinding, RefusesWhatTheNodeCannotProve) {
  bindingFixture f;
  const auto unbound = f.runtime().Identity();
  // A bundle that binds with the right arguments. The rows that use it change one argument beside
  // it, so the refusal is known to come from that argument.
  const std::string good = f.bundle();
  struct row {
    const char* name;
    std::function<Result<gamehost::NodeIdentity>()> bind;
    Error want;
  };
  const row rows[] = {
      {"revision 2", [&] { return f.bind(good, 2); }, gamehost::ErrCredentialEpoch},
      {"node key fingerprint",
       [&] {
         // The fingerprint is that of the node's key where the host's key is expected. Both keys
         // belong to the same materials, so a real key of this node is still refused in the wrong
         // place.
         return f.runtime().BindLocalHost(Background(), kAccount, kProfile, kHost, good,
                                          f.fingerprint(f.materials.NodeEd25519PublicKey), 1);
       },
       gamehost::ErrCredentialEpoch},
      {"another installation", [&] { return f.bind(f.bundle(std::string(64, 'a'))); }, ErrLocalHostCredentialVerify},
      {"epoch 2", [&] { return f.bind(f.bundle("", 2)); }, ErrLocalHostCredentialVerify},
      {"another host",
       [&] {
         // The bundle and the fingerprint stay right and the host ID argument alone differs, so
         // the bundle is refused for naming another host than the caller does.
         return f.runtime().BindLocalHost(Background(), kAccount, kProfile, "0190f5a2-4c1d-7b3e-8a9f-aaaaaaaaaaaa",
                                          good, f.fingerprint(f.materials.HostEd25519PublicKey), 1);
       },
       ErrLocalHostCredentialVerify},
  };
  for (const row& r : rows) {
    auto bound = r.bind();
    ASSERT_FALSE(bound) << r.name;
    // Two kinds of refusal are told apart: a wrong revision or key fingerprint is an epoch
    // conflict, while a bundle that does not fit this installation, epoch or host fails its
    // verification.
    EXPECT_TRUE(Is(bound.error(), r.want)) << r.name << ": " << bound.error().Message();
    // Compares the whole identity and not just its state, so a refused bind that had already
    // written one field would be caught.
    EXPECT_EQ(f.runtime().Identity(), unbound) << r.name;
  }
}

TEST(LocalGameHostBinding, BindsThenResetsToAFreshIdentityAndDeletesTheFormerKeys) {
  bindingFixture f;
  // Kept as a copy for the end of the test: its secret references are the way to ask for the
  // former keys once the node has a new identity.
  const auto unbound = f.runtime().Identity();
  auto bound = f.bind(f.bundle());
  ASSERT_TRUE(bound) << bound.error().Message();
  EXPECT_EQ(bound->BindingState, gamehost::NodeBound);
  EXPECT_EQ(bound->HostID, kHost);
  EXPECT_EQ(bound->NodeID, kHost);
  EXPECT_EQ(bound->OwnerProfileID, kProfile);
  EXPECT_EQ(bound->CredentialEpoch, 1u);
  // Binding keeps the installation and gives the node the host's ID. The reset further down
  // replaces both.
  EXPECT_EQ(bound->InstallationID, unbound.InstallationID);
  auto pair = gamehost::LoadInstalledCredentialPair(f.runtime().Journal(), Background());
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_EQ(pair->ControlEndpoint, "wss://control.example.com/game-host-control/v1/connect");
  // A second bind of a bound node is a conflict.
  auto again = f.bind(f.bundle());
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), gamehost::ErrCredentialEpoch));

  // Names the revision from before the bind. The bound node has moved on to 2, so this first
  // request is stale although account, profile and host are right.
  ResetLocalBindingRequest request{std::string(kAccount), std::string(kProfile), std::string(kHost), 1};
  auto stale = f.runtime().ResetLocalBinding(Background(), request);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), gamehost::ErrCredentialEpoch));
  // The stage is read from the error and the message names nothing but the stage, while the cause
  // can still be matched with Is.
  EXPECT_EQ(localBindingResetStage(stale.error()), "preflight");
  EXPECT_EQ(stale.error().Message(), "local game host reset failed at preflight");
  // Now the revision is right and the profile is wrong, so the conflict that follows is about the
  // owner and not about a stale revision.
  request.ProfileID = "0190f5a2-4c1d-7b3e-8a9f-00000000cafe";
  request.ExpectedBoundRevision = 2;
  auto other = f.runtime().ResetLocalBinding(Background(), request);
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), gamehost::ErrSequenceConflict));

  request.ProfileID = std::string(kProfile);
  // The same request with the right profile is accepted after two refusals, which shows that
  // neither had begun to take the binding apart.
  auto fresh = f.runtime().ResetLocalBinding(Background(), request);
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_EQ(fresh->BindingState, gamehost::NodeUnclaimed);
  EXPECT_NE(fresh->InstallationID, unbound.InstallationID);
  EXPECT_NE(fresh->NodeID, unbound.NodeID);
  EXPECT_EQ(f.runtime().Identity(), *fresh);
  // The installed credentials go with the binding: the lookup has to find no row, not a row from
  // the former host.
  EXPECT_TRUE(Is(gamehost::LoadInstalledCredentialPair(f.runtime().Journal(), Background()).error(),
                 sqlite::ErrNoRows));
  // The storage root row is preserved, the former identity's keys are gone
  // and the new identity's keys are there.
  EXPECT_TRUE(gamehost::LoadStorageRootState(f.runtime().Journal(), Background()));
  // Uses the references from the copy taken before the bind, each with the purpose it was stored
  // under. The error must be not found, since a mismatch or an unreadable entry would mean that
  // something is still there.
  for (auto [ref, purpose] : {std::pair{unbound.AuthenticationSecretRef, kGameHostNodeAuthenticationPurpose},
                              std::pair{unbound.SigningSecretRef, kGameHostHostSigningPurpose},
                              std::pair{unbound.AgreementSecretRef, kGameHostHostAgreementPurpose}}) {
    auto loaded = f.secrets->Load(Background(), ref, purpose);
    ASSERT_FALSE(loaded) << purpose;
    EXPECT_TRUE(Is(loaded.error(), fs::ErrNotFound)) << loaded.error().Message();
  }
  // Loads the key material of the new identity through the same store, so deleting the former keys
  // must not have touched the new ones.
  EXPECT_TRUE(localGameHostPublicMaterials(Background(), *fresh, *f.secrets));
}


TEST(LocalInstanceStorage, AConsoleProcessStateWithoutARecordedProcessIsStopped) {
  runtimeFixture f;
  test::TestCA ca;
  auto opened = f.open({trustConfig(ca)});
  ASSERT_TRUE(opened) << opened.error().Message();
  // An instance the node has no record of is answered as stopped and not with an error.
  EXPECT_EQ(opened->runtime->InstanceConsoleProcessState(Background(), "0190f5a2-4c1d-7b3e-8a9f-000000000001"),
            "STOPPED");
  opened->runtime.reset();
  EXPECT_FALSE(opened->close());
}

// The desktop's instance storage request on a bound node: a prepared binding
// with a proof the host's key signed, kept candidate on a repeat, and the
// refusals of a parent in the managed root and of a create body of another
// candidate.
TEST(LocalInstanceStorage, PreparesSignsRepeatsAndRefuses) {
  namespace is = gamehost::instancestorage;
  bindingFixture f;
  ASSERT_TRUE(f.bind(f.bundle()));
  // The last part of this SID is the Unix user ID, here 1000. The storage is tied to that user,
  // which the request from user 1001 further down relies on.
  const std::string sid = "S-1-22-1-1000";
  const std::string device = "0190f5a2-4c1d-7b3e-8a9f-00000000dddd";
  ipc::InstanceStorageRequest request;
  request.HostID = std::string(kHost);
  request.InstanceID = "0190f5a2-4c1d-7b3e-8a9f-000000000001";
  request.GameID = "valheim";
  request.Action = "PREPARE";
  request.HostKeyVersion = 1;
  auto first = f.runtime().PrepareInstanceStorage(Background(), sid, device, request);
  ASSERT_TRUE(first) << first.error().Message();
  // The default parent lies beside the managed root and not within it. A parent inside the root is
  // refused below.
  const std::string parent = (f.dir.path() / "game-instances").string();
  EXPECT_EQ(first->DisplayPath, parent + "/" + request.InstanceID);
  EXPECT_EQ(first->Reference.InstanceID, request.InstanceID);
  EXPECT_EQ(first->Reference.CandidateRevision, 1u);
  EXPECT_GT(first->TotalBytes, 0u);
  EXPECT_FALSE(first->VolumeLabel.empty());
  auto decoded = is::decode(first->Proof);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  // The signature is checked over the proof bytes as they were sent. Encoding the decoded fields
  // again could yield other bytes and a false mismatch.
  EXPECT_TRUE(crypto::Ed25519Verify(f.materials.HostEd25519PublicKey, is::SigningInput(decoded->ProofBytes),
                                    decoded->Signature));
  EXPECT_EQ(decoded->proof.DeviceID, device);
  EXPECT_EQ(decoded->proof.Sequence, 1u);
  EXPECT_EQ(decoded->proof.ExpiresAt - decoded->proof.ObservedAt, std::chrono::seconds(90));
  EXPECT_FALSE(std::filesystem::exists(first->DisplayPath)) << "nothing is made before the binding is named";

  // Moves the clock so that the repeated answer expires strictly later than the first. Without the
  // step both would be issued at the same moment and the comparison below would fail.
  f.clock.Advance(std::chrono::seconds(1));
  auto again = f.runtime().PrepareInstanceStorage(Background(), sid, device, request);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Reference, first->Reference);
  // The first proof carried 1 and this one carries 3, so numbers rise from answer to answer but
  // are not consecutive. A reader may rely on the order and not on the step.
  EXPECT_EQ(is::Inspect(again->Proof)->Sequence, 3u);
  EXPECT_GT(again->ExpiresAt, first->ExpiresAt);

  // Another user's request for the same instance, and a parent inside the
  // managed storage root.
  EXPECT_EQ(is::CodeOf(f.runtime().PrepareInstanceStorage(Background(), "S-1-22-1-1001", device, request).error()),
            "INSTANCE_STORAGE_UNSAFE");
  ipc::InstanceStorageRequest select = request;
  select.Action = "SELECT";
  select.Parent = f.root;
  EXPECT_EQ(is::CodeOf(f.runtime().PrepareInstanceStorage(Background(), sid, device, select).error()),
            "INSTANCE_STORAGE_UNSAFE");

  // The create request must name this very binding; a repeat is accepted.
  ipc::InstanceStorageRequest submit = request;
  submit.Action = "REQUEST";
  submit.CreateOperation = "0190f5a2-4c1d-7b3e-8a9f-0000000000c0";
  // Builds the create request with one variable part, the candidate ID. Its revision is fixed at
  // 1, which matches the candidate prepared above, so the two bodies differ in nothing but the
  // candidate they name.
  auto body = [&](const std::string& candidate) {
    return R"({"instance_id":")" + request.InstanceID + R"(","host_id":")" + request.HostID +
           R"(","game_id":"valheim","recommendation_revision":"v2.1","instance_storage":{"instance_id":")" +
           request.InstanceID + R"(","candidate_id":")" + candidate + R"(","candidate_revision":1}})";
  };
  submit.CreateBody.text = body("0190f5a2-4c1d-7b3e-8a9f-0000000000ff");
  EXPECT_EQ(is::CodeOf(f.runtime().PrepareInstanceStorage(Background(), sid, device, submit).error()),
            "INSTANCE_STORAGE_UNSAFE");
  submit.CreateBody.text = body(first->Reference.CandidateID);
  ASSERT_TRUE(f.runtime().PrepareInstanceStorage(Background(), sid, device, submit));
  // The same operation with the same body is accepted a second time, so a caller that lost the
  // first answer can send it again.
  ASSERT_TRUE(f.runtime().PrepareInstanceStorage(Background(), sid, device, submit));
  // Released only while PREPARED: the submitted binding stays.
  ipc::InstanceStorageRequest release = request;
  release.Action = "RELEASE";
  // The release is answered with success although the binding stays, so success here does not mean
  // that the storage was given up. The preparation after it shows what remains.
  ASSERT_TRUE(f.runtime().PrepareInstanceStorage(Background(), sid, device, release));
  // Sends the very first request again. The answer now carries the operation of the submitted
  // create request, which tells the caller that a draft is waiting.
  auto draft = f.runtime().PrepareInstanceStorage(Background(), sid, device, request);
  ASSERT_TRUE(draft) << draft.error().Message();
  EXPECT_EQ(draft->PendingOperation, submit.CreateOperation) << "the pending draft answers a new preparation";
}


// The install directory of an instance under the managed root: busy while
// the instance is not desired, missing until it exists, then the path the
// inspection held.
TEST(LocalInstanceStorage, InstallDirectoryOfAManagedInstance) {
  bindingFixture f;
  ASSERT_TRUE(f.bind(f.bundle()));
  const std::string instance = "0190f5a2-4c1d-7b3e-8a9f-000000000002";
  // Asks anew on every call. The callback receives the resolved path, and an error it returns
  // comes out of the read itself, which is how the not found below reaches the test.
  auto read = [&] {
    return f.runtime().ReadInstanceInstallPath(Background(), "S-1-22-1-1000", instance, [](const std::string& p) -> Error {
      auto inspected = nativedirectory::Inspect(p);
      return inspected ? Error() : inspected.error();
    });
  };
  auto snap = gamehost::fixtures::MakeDesired(std::string(kHost), 2);
  ASSERT_FALSE(gamehost::SaveDesired(f.runtime().Journal(), Background(), snap));
  EXPECT_TRUE(Is(read().error(), ErrInstanceDirectoryBusy)) << "not desired";
  // The next snapshot gets a higher revision before it is saved, as it replaces the one just
  // stored.
  snap.Revision = 3;
  // Desired as stopped is enough: being part of the desired snapshot ends the busy answer, not
  // being started.
  snap.Instances.push_back(gamehost::DesiredInstance{.InstanceID = instance, .Revision = 1,
                                                     .State = gamehost::DesiredStopped});
  ASSERT_FALSE(gamehost::SaveDesired(f.runtime().Journal(), Background(), snap));
  auto missing = read();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), fs::ErrNotFound)) << missing.error().Message();
  const std::string root = f.runtime().ManagedLayout().RootIdentity().first;
  std::filesystem::create_directories(root + "/instances/" + instance + "/install");
  auto found = read();
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, root + "/instances/" + instance + "/install");
}

// The directory of an installed mod package below that install directory:
// missing without local mod management or the package, then its managed
// directory, readable for the local users.
TEST(LocalInstanceStorage, ModDirectoryOfAManagedInstance) {
  bindingFixture f;
  ASSERT_TRUE(f.bind(f.bundle()));
  const std::string instance = "0190f5a2-4c1d-7b3e-8a9f-000000000002";
  const std::string package = "0190f5a2-4c1d-7b3e-8a9f-0000000000a1";
  auto snap = gamehost::fixtures::MakeDesired(std::string(kHost), 2);
  snap.Instances.push_back(gamehost::DesiredInstance{.InstanceID = instance, .Revision = 1,
                                                     .State = gamehost::DesiredStopped});
  ASSERT_FALSE(gamehost::SaveDesired(f.runtime().Journal(), Background(), snap));
  const std::string install = f.runtime().ManagedLayout().RootIdentity().first + "/instances/" + instance + "/install";
  std::filesystem::create_directories(install + "/game/Mods/ManagedMods/Bigger");
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before the rights are changed and the directory is read.
  std::ofstream(install + "/game/Mods/ManagedMods/Bigger/a.pak") << "pak";
  // Takes away every right of group and others, so a group entry found at the end must have been
  // set by the read and not inherited from how the files were made.
  test::RunCommand("chmod -R go-rwx '" + install + "'");
  std::string inspected;
  // Begins as the role without a control part and is pointed at the real control later. The lambda
  // below captures this variable by reference, so the same reads then go to the new role.
  std::shared_ptr<LocalGameHostControlRole> node = std::make_shared<LocalGameHostWithoutControl>(f.opened.runtime);
  auto read = [&](const std::string& ref) {
    return node->ReadModInstallPath(Background(), "S-1-22-1-1000", instance, ref, [&](const std::string& p) {
      inspected = p;
      auto held = nativedirectory::Inspect(p);
      return held ? Error() : held.error();
    });
  };
  EXPECT_TRUE(Is(read(package).error(), fs::ErrNotFound)) << "no local mod management";
  // The same package ID in upper case is refused as unsafe and not reported as absent, even though
  // no mod management is there to look it up: the form of the ID is judged first.
  EXPECT_TRUE(Is(read("0190F5A2-4C1D-7B3E-8A9F-0000000000A1").error(), nativedirectory::ErrUnsafe));

  LocalModInstalledState state;
  state.PackageRefs = {package};
  // The file is listed with the package that owns it, and the answer expected below is the folder
  // that holds it, game/Mods/ManagedMods/Bigger.
  state.Files = {{"INSTALL", "game/Mods/ManagedMods/Bigger/a.pak", {package}}};
  auto assembled = AssembleLocalGameHostExecution(f.runtime(), {});
  ASSERT_TRUE(assembled) << assembled.error().Message();
  attachedNetwork network;
  LocalGameHostControlParts parts = (*assembled)->ControlParts(network);
  // Reads the state and the instance by reference, so both must outlive the control that keeps
  // this function. An instance other than the one under test is answered as not found.
  parts.InstalledMods = [&](const Context&, std::string_view id) -> Result<LocalModInstalledState> {
    if (id != instance) return Fail(fs::ErrNotFound);
    return state;
  };
  auto control = LocalGameHostControl::New(f.opened.runtime, std::move(parts));
  ASSERT_TRUE(control) << control.error().Message();
  node = *control;
  EXPECT_TRUE(Is(read("0190f5a2-4c1d-7b3e-8a9f-0000000000a9").error(), fs::ErrNotFound)) << "not installed";
  auto found = read(package);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(*found, install + "/game/Mods/ManagedMods/Bigger");
  EXPECT_EQ(inspected, *found) << "the mod directory is what the caller inspects";
  // The access entry is checked where it can be set: as root, and on a system that has a group for
  // its local users.
  if (::geteuid() == 0 && platform::LocalUsersGroup()) {
    auto [status, text] = test::RunCommand("getfacl -cn '" + *found + "/a.pak'");
    // The group gets read access and nothing more on a file. The numeric ID is compared, because
    // the listing was asked for numbers instead of names.
    EXPECT_NE(text.find("group:" + std::to_string(*platform::LocalUsersGroup()) + ":r--"), std::string::npos) << text;
  }
  // This variable was declared before the execution, the network and the parts, so left alone it
  // would be destroyed after them and keep the control alive past what it refers to. Both owners
  // are therefore dropped here.
  node.reset();
  control->reset();
}

// The caller's passage through the service's private folders lasts as long
// as the answer that named the mod directory: once it expired, no folder
// from the game host root down to the install keeps an entry for the
// caller, as getfacl sees them.
TEST(LocalInstanceStorage, TheCallersPassageToAModDirectoryEndsWithTheAnswer) {
  if (::geteuid() != 0 || !platform::LocalUsersGroup()) GTEST_SKIP() << "access lists are set as root";
  bindingFixture f;
  ASSERT_TRUE(f.bind(f.bundle()));
  const std::string instance = "0190f5a2-4c1d-7b3e-8a9f-000000000002";
  const std::string package = "0190f5a2-4c1d-7b3e-8a9f-0000000000a1";
  auto snap = gamehost::fixtures::MakeDesired(std::string(kHost), 2);
  snap.Instances.push_back(gamehost::DesiredInstance{.InstanceID = instance, .Revision = 1,
                                                     .State = gamehost::DesiredStopped});
  ASSERT_FALSE(gamehost::SaveDesired(f.runtime().Journal(), Background(), snap));
  const std::string root = f.runtime().ManagedLayout().RootIdentity().first;
  const std::string install = root + "/instances/" + instance + "/install";
  std::filesystem::create_directories(install + "/game/Mods/ManagedMods/Bigger");
  std::ofstream(install + "/game/Mods/ManagedMods/Bigger/a.pak") << "pak";
  // Closes every folder on the way down to others, so the caller has no passage of its own and any
  // access seen later comes from an entry that was added for it.
  ASSERT_EQ(test::RunCommand("chmod 0700 '" + root + "' '" + root + "/instances' '" + root + "/instances/" + instance +
                             "' && chmod -R go-rwx '" + install + "'").first, 0);
  LocalModInstalledState state;
  state.PackageRefs = {package};
  state.Files = {{"INSTALL", "game/Mods/ManagedMods/Bigger/a.pak", {package}}};
  auto assembled = AssembleLocalGameHostExecution(f.runtime(), {});
  ASSERT_TRUE(assembled) << assembled.error().Message();
  attachedNetwork network;
  LocalGameHostControlParts parts = (*assembled)->ControlParts(network);
  parts.InstalledMods = [&](const Context&, std::string_view) -> Result<LocalModInstalledState> { return state; };
  auto control = LocalGameHostControl::New(f.opened.runtime, std::move(parts));
  ASSERT_TRUE(control) << control.error().Message();
  // The folders the caller has to pass through to reach the install, from the one above the
  // managed root down to the instance.
  const std::vector<std::string> folders = {f.dir.path().string(), root, root + "/instances",
                                            root + "/instances/" + instance};
  auto entries = [&] {
    std::string out;
    for (const std::string& folder : folders) {
      // Lists numeric IDs and keeps the lines for user 1000. Finding none is a normal outcome, so
      // the exit status of grep is swallowed. Each folder's name is written either way, which
      // makes two listings comparable as whole strings.
      auto [status, text] = test::RunCommand("getfacl -cn '" + folder + "' 2>&1 | grep '^user:1000:' || true");
      out += folder + ": " + text;
    }
    return out;
  };
  const std::string none = entries();
  ASSERT_EQ(none.find("user:1000:"), std::string::npos) << none;
  std::string during;
  auto found = (*control)->ReadModInstallPath(Background(), "S-1-22-1-1000", instance, package,
                                              [&](const std::string&) -> Error {
                                                // Runs while the read is still in progress, so it
                                                // captures the rights as the inspection sees them.
                                                during = entries();
                                                return {};
                                              });
  ASSERT_TRUE(found) << found.error().Message();
  // Execute without read: the caller can walk through the folder but cannot list what is in it.
  EXPECT_NE(during.find(root + ": user:1000:--x"), std::string::npos) << during;
  EXPECT_EQ(entries(), during) << "the passage ended before the answer expired";
  // Moves the clock by the longest lifetime an answer may have. The entries are read right after,
  // so the expiry has to take effect while the clock is advanced, with no wait in between.
  f.clock.Advance(std::chrono::milliseconds(ipc::maximumDirectoryAnswerLifetimeMS));
  EXPECT_EQ(entries(), none) << "the passage outlived the answer";
  // A failed inspection takes its passage back at once.
  auto refused = (*control)->ReadModInstallPath(Background(), "S-1-22-1-1000", instance, package,
                                                [](const std::string&) { return Error::New("refused"); });
  EXPECT_FALSE(refused);
  // The clock has not moved since the refusal, so the entries cannot have gone through expiry; the
  // failed inspection itself must have removed them.
  EXPECT_EQ(entries(), none);
  control->reset();
}

}  // namespace
}  // namespace qb::desktop::service
