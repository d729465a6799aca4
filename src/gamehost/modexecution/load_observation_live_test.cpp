// Mod-load observation over a real game run: the fake game loads its mod
// folders and prints their markers, the observer installed in the
// supervisor reads the run's console after readiness and records the
// states in a real mod journal, and the publisher reports them to a
// loopback host-control server.
#include "base/sync/mutex.h"
#include "gamehost/execution/desktop_faces.h"
#include "gamehost/modexecution/load_observation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/json/bind.h"
#include "base/json/reader.h"
#include "gamehost/execution/assembly_for_tests.h"
#include "gamehost/modexecution/host_authority.h"
#include "gamehost/execution/process/start_readiness.h"
#include "gamehost/execution/process/stop_routines.h"
#include "gamehost/execution/running/lifecycle_test_util.h"
#include "gamehost/running/runtime/journal_store.h"
#include "modmanager/hostcontrol/client.h"
#include "modmanager/hostcontrol/hostcontrol_test_fixture.h"
#include "modmanager/hostcontrol/updates.h"
#include "modmanager/persistence/journal/advance.h"
#include "modmanager/persistence/journal/load_observations.h"
#include "modmanager/persistence/journal/operations.h"
#include "modmanager/persistence/journal/receipts.h"
#include "modmanager/persistence/journal/journal_test_util.h"
#include "support/https_server.h"

namespace qb::gamehost::modexecution {
namespace {

namespace mj = ::qb::modmanager::journal;
namespace hc = ::qb::modmanager::hostcontrol;
using mj::testutil::TestBinding;
using mj::testutil::TestDigest;
using mj::testutil::TestID;
using mj::testutil::TestReceipt;

// Numbers that TestID turns into package references. Their order is the order of the set's items,
// and commitSet reaches alpha, beta and gamma by the indexes 1, 2 and 3. The loader's 201 also
// stands literally in the file paths there.
constexpr int kLoader = 201, kAlpha = 202, kBeta = 203, kGamma = 204;

// Joins the live game process of the base fixture to a mod journal of its own. Two journals are in
// play: mods_ holds the committed set and the load observations, journal_ the host's snapshots and
// runtime state. A test first writes its mod folders, then calls startGame, and then observes.
class ModLoadObservationLiveTest : public execution::testutil::LiveProcessFixture {
 protected:
  void SetUp() override {
    LiveProcessFixture::SetUp();
    installPair();
    std::filesystem::create_directories(dir_.path() / "modjournal");
    auto opened = mj::Journal::Open(Background(), *qb::fs::Dir::Open((dir_.path() / "modjournal").string()));
    ASSERT_TRUE(opened) << opened.error().Message();
    // Must be in place before the assembly is made, because the callback below binds the observe
    // operation to mods_ by reference.
    mods_ = std::move(*opened);
    // Mod management's parts carry the observer to every start of the
    // assembly; the observe operation is kept for the tests.
    execution::Options o = options();
    // Mod management has to be switched on here for the assembly to take up the parts returned
    // below.
    o.WithoutModManagement = false;
    o.ModManagement = [this](const execution::ModManagementFace& face) -> Result<execution::ModManagementParts> {
      std::optional<ModLoadObserve> observe = QB_TRY(NewModLoadObserve(face, mods_));
      execution::ModManagementParts parts;
      // Copies the operation into the observer before the next line moves it to observe_. In the
      // other order the observer would be built from a moved-from function.
      if (observe) parts.Start.Ready = ModLoadReadyObserver(*observe);
      observe_ = std::move(observe);
      return parts;
    };
    auto assembly = execution::New(o);
    ASSERT_TRUE(assembly) << assembly.error().Message();
    assembly_ = std::move(*assembly);
    // An ASSERT inside a helper leaves only that helper, so the wrapper is needed to end the setup
    // when the commit fails.
    ASSERT_NO_FATAL_FAILURE(commitSet());
  }

  void TearDown() override {
    // The game is stopped while the base fixture's supervisor and journal are still up. running_
    // is empty when no game was started or when the test stopped it itself.
    if (running_) (void)execution::StopRunningInstance(Background(), *journal_, *supervisor_, instance_, true);
    LiveProcessFixture::TearDown();
  }

  // The committed set: a Doorstop loader (enabled) and three packages, the
  // last one disabled.
  void commitSet() {
    const mm::modwire::Binding b = TestBinding(1);
    // The set is committed under the binding's instance while the game runs as instance_. Were
    // they different, the observer would find no set and give empty observations, so the match is
    // checked first.
    ASSERT_EQ(b.InstanceID.String(), instance_);
    mj::ActualSet set = mj::testutil::TestSet(b.InstanceID, 1, {kLoader, kAlpha, kBeta, kGamma});
    // The identities and digests given here must be repeated exactly in the manifests the tests
    // write, since a marker matches on both together. The slash in alpha's identity also takes a
    // character through the encoding that is not a letter, digit or dot.
    set.Items[1].Package.Identity.RuntimeIdentity = "Quill.Alpha/1";
    set.Items[1].Package.InstalledVersion->ContentSHA256 = TestDigest('a');
    set.Items[2].Package.Identity.RuntimeIdentity = "Quill.Beta";
    set.Items[2].Package.InstalledVersion->ContentSHA256 = TestDigest('b');
    set.Items[3].Package.Identity.RuntimeIdentity = "Quill.Gamma";
    // Gamma has an identity, yet a disabled item is skipped before a key is built for it. Its
    // state stays NOT_CHECKED whatever the game prints.
    set.Items[3].Package.Enabled = false;
    // The loader's target assembly, in its place in path order.
    set.Files.insert(set.Files.begin(), mj::OwnedFile{.Root = "INSTALL", .RelativePath = "mods/201-target.dll",
                                                      .Owners = {TestID(kLoader)}, .SHA256 = TestDigest('d'),
                                                      .Mutable = false});
    mm::ports::StartupExtension extension;
    extension.Driver = "DOORSTOP_MONO_V1";
    extension.LoaderLibrary = {.Root = mm::ports::RootInstall, .Relative = "mods/201.dll"};
    extension.TargetAssembly = {.Root = mm::ports::RootInstall, .Relative = "mods/201-target.dll"};
    // Points at the first item of the set. Without an enabled loader every state would be
    // NOT_CHECKED and the markers would not be read at all.
    set.Loader = mj::LoaderState{.PackageRef = TestID(kLoader), .Extension = extension};
    // The operation is walked through its receipts in order, numbered 1 to 4. Only the last,
    // SUCCEEDED, carries the set and generation 1, which the tests later expect in the
    // observation.
    ASSERT_TRUE(mj::Begin(mods_, Background(), b, TestDigest('a'), 0));
    ASSERT_TRUE(mj::Record(mods_, Background(), TestReceipt(b, 1, "PREPARING", 0)));
    ASSERT_TRUE(mj::Record(mods_, Background(), TestReceipt(b, 2, "VALIDATING", 0)));
    ASSERT_TRUE(mj::Record(mods_, Background(), TestReceipt(b, 3, "COMMITTING", 0)));
    auto done = mj::Record(mods_, Background(), TestReceipt(b, 4, "SUCCEEDED", 1, set));
    ASSERT_TRUE(done) << done.error().Message();
  }

  // A mod folder of the fake game with its manifest.
  void mod(const std::string& folder, const std::string& manifest) {
    std::filesystem::create_directories(root_ + "/mods/" + folder);
    // The file named as a library holds plain manifest text: an identity line, a digest line and
    // optionally a load line. The temporary stream closes at the end of the statement, so the
    // manifest is complete on disk before a game is started.
    std::ofstream(root_ + "/mods/" + folder + "/qb-mod.dll") << manifest;
  }

  // Starts the fake game as the instance's recorded process, which loads
  // the mod folders beside its install folder, and waits until it is ready.
  void startGame() {
    // Start takes the result of Prepare, so a failed preparation must end the helper here.
    auto prepared = supervisor_->Prepare(
        Background(), runtime::PrepareRequest{instance_, Paths(), Policy(), 27015, {{"GAME", "TCP", 0}}, false});
    ASSERT_TRUE(prepared) << prepared.error().Message();
    runtime::ProcessSpec spec;
    spec.Executable = root_ + "/install/fake_game";
    spec.WorkingDirectory = root_ + "/install";
    spec.GracefulStopTimeout = std::chrono::seconds(30);
    auto running = supervisor_->Start(Background(), runtime::StartRequest{*prepared, spec, true, false});
    ASSERT_TRUE(running) << running.error().Message();
    // Kept before the wait for READY, so that TearDown stops the game even if it never becomes
    // ready.
    running_ = *running;
    ASSERT_TRUE(ConsoleSays("READY")) << console();
  }

  std::string console() const {
    // Reads the log afresh on each call and gives an empty string when there is none, which suits
    // its use in failure messages.
    std::ifstream in(root_ + "/log/console.txt");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The same ID that TestBinding(1) carries, as commitSet checks.
  const std::string instance_ = TestID(100).String();
  std::unique_ptr<execution::Assembly> assembly_;
  mj::Journal mods_;
  // Filled while the assembly is being made. Stays empty if the adapter cannot read a console, so
  // tests assert it before use.
  std::optional<ModLoadObserve> observe_;
  std::optional<runtime::RunningProcess> running_;
};

TEST_F(ModLoadObservationLiveTest, AFaceWithoutLivenessIsRefusedAndTheAssemblyCarriesTheObserver) {
  execution::ModManagementFace face = assembly_->DesktopModManagement();
  // Changes only this test's copy of the face. The assembly's own face, used again below, keeps
  // its liveness check.
  face.ProcessAlive = nullptr;
  EXPECT_FALSE(NewModLoadObserve(face, mods_)) << "no liveness check";
  // The whole face observes, and the parts gave the observer to every start.
  auto made = NewModLoadObserve(assembly_->DesktopModManagement(), mods_);
  ASSERT_TRUE(made) << made.error().Message();
  // Success alone is not enough here: a host that cannot read consoles also succeeds, with an
  // empty optional.
  EXPECT_TRUE(*made);
  EXPECT_TRUE(observe_);
  EXPECT_TRUE(execution::AssemblyForTests::SharedHost(*assembly_).modStartSteps().Ready);
}

TEST_F(ModLoadObservationLiveTest, AReadyGamesMarkersBecomeTheRunsLoadStates) {
  mod("alpha", "identity=Quill.Alpha/1\ndigest=" + TestDigest('a').String() + "\n");
  // The load line makes the fake game report this mod as FAILED. Alpha's manifest has none and is
  // reported as LOADED.
  mod("beta", "identity=Quill.Beta\ndigest=" + TestDigest('b').String() + "\nload=FAILED\n");
  // Printed, but the package is disabled in the set.
  mod("gamma", "identity=Quill.Gamma\ndigest=" + TestDigest('c').String() + "\n");
  std::optional<ModLoadObserve> observe = observe_;
  ASSERT_TRUE(observe) << "a console-reading adapter observes";
  ASSERT_NO_FATAL_FAILURE(startGame());

  // The start's readiness tells the observer the assembly installed.
  execution::StartInputs in;
  in.modStart = execution::AssemblyForTests::SharedHost(*assembly_).modStartSteps();
  // Returns an error value, so false means success. The test has not called the observe operation
  // itself up to here, so the record found below can only come from the observer that the start
  // steps carry.
  ASSERT_FALSE(execution::VerifyStartedProcess(Background(), *supervisor_, in, std::chrono::seconds(30), *running_,
                                               SystemClockInstance()));
  // Observations are stored per console run. The page is read for its run ID, without which the
  // record cannot be looked up.
  auto page = adapter_->ReadProcessConsole(Background(), running_->Process);
  ASSERT_TRUE(page) << page.error().Message();
  auto stored = mj::CurrentLoadObservation(mods_, Background(), TestID(100), page->RunID);
  ASSERT_TRUE(stored) << stored.error().Message() << "\n" << console();
  // All four items appear, not just those with markers. The loader is enabled but has no mod
  // folder, so no line speaks for it and it stays UNKNOWN; gamma's line is printed and ignored.
  const std::map<std::string, mm::domain::LoadState> expected = {{TestID(kLoader).String(), "UNKNOWN"},
                                                                  {TestID(kAlpha).String(), "LOADED"},
                                                                  {TestID(kBeta).String(), "FAILED"},
                                                                  {TestID(kGamma).String(), "NOT_CHECKED"}};
  EXPECT_EQ(stored->States, expected);
  EXPECT_EQ(stored->Generation.String(), "1");

  // The observe operation reads the same back, with the committed set.
  auto again = (*observe)(Background(), running_->Process);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->first.States, expected);
  EXPECT_EQ(again->second.Items.size(), 4u);

  // A process no longer running is not observed.
  Error stopped = execution::StopRunningInstance(Background(), *journal_, *supervisor_, instance_, true);
  ASSERT_FALSE(stopped) << stopped.Message();
  // Uses the handle of the stopped process on purpose. The answer must be a success without an
  // instance ID, not an error, because a game that has ended is an ordinary case for the
  // publisher's loop.
  auto gone = (*observe)(Background(), running_->Process);
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_TRUE(gone->first.InstanceID.String().empty());
  // Keeps TearDown from stopping the same game a second time.
  running_.reset();
}

TEST_F(ModLoadObservationLiveTest, TheRunningInstancesStatesAreReportedOnlyUnderTheSessionsEpoch) {
  // Only alpha gets a folder, so beta, though enabled in the set, has no marker in this run.
  mod("alpha", "identity=Quill.Alpha/1\ndigest=" + TestDigest('a').String() + "\n");
  std::optional<ModLoadObserve> observe = observe_;
  ASSERT_TRUE(observe);
  ASSERT_NO_FATAL_FAILURE(startGame());
  auto desired = gamehost::fixtures::MakeDesired(std::string(kHost), 4);
  desired.Instances.push_back({.InstanceID = instance_, .Revision = 4, .State = DesiredRunning,
                               .AdapterRevision = std::string(64, 'a'), .ConfigRevision = 1});
  ASSERT_FALSE(SaveDesired(*journal_, Background(), desired));
  auto actual = gamehost::fixtures::MakeActual(std::string(kHost), 4);
  // The publisher walks the instances of the actual snapshot and skips those not marked running,
  // so without this entry it would open a client and send nothing.
  actual.Instances.push_back({.InstanceID = instance_, .Revision = 4, .State = ActualRunning});
  ASSERT_FALSE(SaveActual(*journal_, Background(), actual));

  // The host-control server, which asks for the node's client certificate.
  test::TestCA ca("Load Observation CA");
  test::HttpsServer server(ca.IssueServer(), {.client_ca_pem = ca.cert_pem(), .min_tls_version = test::kTLS13});
  sync::Mutex mu;
  std::vector<std::string> bodies;
  server.Handle(std::string(hc::kLoadObservationPath), [&](const test::HttpRequest& req, test::HttpResponse& res) {
    // The handler may run on a thread of the server, so the bodies are written and read under the
    // mutex.
    sync::MutexLock lock(mu);
    bodies.push_back(req.body);
    res.status = 204;
  });
  auto client = std::make_shared<http::Client>(hc::NodeClient(ca));
  // The counts show how far a pass got: opened stays 0 if it ended at the snapshot's epoch, and
  // released must catch up with opened.
  int opened = 0, released = 0;
  ModHostAuthority authority;
  authority.Clock = &SystemClockInstance();
  authority.Client = [&](const Context&) -> Result<execution::AuthenticatedClient> {
    ++opened;
    execution::AuthenticatedClient c;
    // Host and epoch must equal the arguments of the publish call, or the publisher drops the
    // client right after opening it.
    c.Pair.HostID = std::string(kHost);
    c.Pair.CredentialEpoch = 1;
    // Carries the path of the control connection, yet the report is expected at the load
    // observation path. The sender has to derive that address from this endpoint.
    c.Pair.ControlEndpoint =
        "wss://127.0.0.1:" + std::to_string(server.port()) + std::string(hc::kControlConnectPath);
    c.Client = client;
    // A client without a release function is turned down by the publisher, so this is needed for
    // more than the count.
    c.Release = [&] { ++released; };
    return c;
  };
  auto publish = modLoadPublisher(*journal_, authority, *observe);

  // Another credential epoch than the actual snapshot's: no client, nothing
  // sent.
  publish(Background(), kHost, 2);
  EXPECT_EQ(opened, 0);
  EXPECT_TRUE(server.Requests().empty());

  publish(Background(), kHost, 1);
  // One client serves the whole pass and is given back once, after the sending.
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(released, 1);
  sync::MutexLock lock(mu);
  ASSERT_EQ(bodies.size(), 1u);
  auto body = json::Unmarshal<hc::LoadObservation>(bodies.front());
  ASSERT_TRUE(body) << body.error().Message() << "\n" << bodies.front();
  EXPECT_EQ(body->InstanceID.String(), instance_);
  EXPECT_EQ(body->Generation.String(), "1");
  EXPECT_EQ(body->States.at(TestID(kAlpha).String()), "LOADED");
  // An enabled package without a marker is reported as UNKNOWN and not left out of the body.
  EXPECT_EQ(body->States.at(TestID(kBeta).String()), "UNKNOWN");
  // The set's digest is over the mod journal's JSON of the committed set,
  // the run generation over the recorded process.
  auto set = mj::Actual(mods_, Background(), TestID(100));
  ASSERT_TRUE(set);
  // Recomputes the digest from the journal's own copy of the set, so it also fails if the
  // publisher hashed a set that serializes differently.
  EXPECT_EQ(body->SetSHA256.String(), encoding::HexEncode(crypto::Sha256Sum(json::Marshal(*set).value())));
  EXPECT_EQ(body->RunGeneration.String().size(), 64u);
  // The keys in their order on the wire.
  const std::string& raw = bodies.front();
  std::vector<std::size_t> at;
  for (const char* key : {"\"instance_id\"", "\"generation\"", "\"set_sha256\"", "\"run_generation\"",
                          "\"observed_at\"", "\"states\""}) {
    at.push_back(raw.find(key));
    // Needed beside the order check: a missing last key would give npos, the largest value, and
    // the positions would still be sorted.
    EXPECT_NE(at.back(), std::string::npos) << key;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << raw;
}

}  // namespace
}  // namespace qb::gamehost::modexecution
