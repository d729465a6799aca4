// The instance facts of Workshop work on a real journal, a signed adapter
// and the fake game under the real supervisor: one digest per unchanged
// instance, a new one once its game runs, and every refusal with its code.
#include "gamehost/execution/mods/mod_workshop_instance.h"
#include "gamehost/execution/assembly_for_tests.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/json/bind.h"
#include "gamehost/nodestate/config/active_config.h"
#include "gamehost/deploy/deployment/deployment_journal.h"
#include "gamehost/deploy/deployment/installation.h"
#include "gamehost/adapter/adapter_fixture_test_util.h"
#include "gamehost/execution/assembly.h"
#include "gamehost/execution/running/lifecycle_test_util.h"
#include "modmanager/domain/errors.h"
#include "gamehost/execution/core/host_options.h"
#include "gamehost/execution/process/start_paths.h"
#include "gamehost/nodestate/node/storage_root_state.h"

namespace qb::gamehost::execution::mods {
namespace {

using fixtures::DigestOf;
using fixtures::MakeDesired;
using fixtures::T0;
using testutil::AssemblyFixture;
using adapter::testutil::FixtureAdapterLoader;
using namespace std::chrono_literals;
namespace mdomain = ::qb::modmanager::domain;
namespace fsys = std::filesystem;

// A reading validates the instance ID before it touches the journal, so this constant has to be
// well formed: a short name such as "inst-1" ends in CodeCapabilityUnavailable, as the last test
// shows.
constexpr std::string_view kInstance = "0190f5a2-4c1d-7b3e-8a9f-00000000a001";
constexpr std::string_view kRelease = "01890a5d-ac96-774b-bcce-b302099a8057";
// Differs from kRelease in its last digit alone, so a test that mixes the two shows that the
// releases are compared in full.
constexpr std::string_view kOtherRelease = "01890a5d-ac96-774b-bcce-b302099a8058";
constexpr std::string_view kOperation = "0190f5a2-4c1d-7b3e-8a9f-00000000b001";
constexpr std::string_view kSchema = "4b1d0e6c8a2f3b5d7e9f1a3c5e7b9d1f2a4c6e8b0d2f4a6c8e0b2d4f6a8c0e2b";

// The adapter cache of the test: every revision is the one signed adapter.
class signedAdapterCache final : public AdapterRevisionCache {
 public:
  explicit signedAdapterCache(adapter::Loaded loaded) : loaded_(std::move(loaded)) {}
  // The requested revision and the options are ignored. What is answered is the copy taken at
  // construction, so signAdapter must have filled the fixture's loaded_ before the cache is built,
  // and a later change there does not reach the cache.
  Result<adapter::Loaded> Load(const Context&, std::string_view, const adapter::LoadOptions&) override {
    return loaded_;
  }

 private:
  adapter::Loaded loaded_;
};

// Builds one instance that satisfies the checks of a reading except for its runtime row. A test
// calls prepare() to add that row, then spoils a single fact and expects the matching code. The
// test of the missing row leaves prepare() out.
class ModWorkshopInstanceTest : public AssemblyFixture {
 protected:
  // The order matters: the adapter is signed before the desired state, the active config and the
  // receipt quote its revision, the deployment is recorded before the fact that points at it, and
  // the assembly is composed last, over the finished state.
  void SetUp() override {
    AssemblyFixture::SetUp();
    // The reading resolves its paths with this same function, so the expectations on the roots and
    // the executable can be written against paths_.
    auto paths = StartInstancePaths(Background(), *env_.layout, kInstance);
    ASSERT_TRUE(paths) << paths.error().Message();
    paths_ = *paths;
    for (const std::string& dir : {paths_.Install, paths_.Config, paths_.Save, paths_.Log, paths_.Temporary}) {
      fsys::create_directories(dir);
    }
    // The manifest made in signAdapter names install/fake_game as the executable, so the copy must
    // carry exactly this name inside the install directory.
    fsys::copy_file(test::FakeGameExecutable(), paths_.Install + "/fake_game");
    fsys::permissions(paths_.Install + "/fake_game", fsys::perms::owner_all);
    adapter_ = std::make_shared<test::DirectProcessAdapter>();
    adapter_->SetConsoleFile(paths_.Log + "/console.txt");
    // The supervisor's state store sits on the journal that a reading opens its own store over.
    // What Prepare and Start record is therefore what the reading finds as the runtime row.
    auto supervisor = runtime::NewProcessSupervisor(adapter_, std::make_shared<runtime::JournalStateStore>(*journal_),
                                                    &SystemClockInstance(), supervisorHooks(), log::Logger());
    ASSERT_TRUE(supervisor) << supervisor.error().Message();
    supervisor_ = *supervisor;
    // Both are set before the options and the assembly are built below, because a reading asks the
    // assembly's supervisor whether the process started by startGame is still alive.
    env_.native = adapter_;
    env_.supervisor = supervisor_;

    installPair();
    // Thirty-two bytes is the length of an X25519 private key. A reading obtains the host's
    // agreement key before it resolves the start inputs, and fails there without it.
    secrets_.secrets_["agree-ref"] = encoding::Bytes(32, 7);
    signAdapter();
    saveDesired("steam_ubuntu");
    ActiveConfig config;
    config.InstanceID = std::string(kInstance);
    config.ConfigRevision = 1;
    // Must be the revision the desired instance names too; both come from signed_, which
    // signAdapter has just filled.
    config.AdapterRevision = signed_.revision;
    config.SchemaRevision = std::string(kSchema);
    // This value travels through the start inputs into the process arguments: the first test
    // expects "-name", "North" in the reading.
    const std::string known = R"({"server_name":"North"})";
    config.KnownValuesJSON = encoding::Bytes(known.begin(), known.end());
    config.AdvancedValuesJSON = {'{', '}'};
    config.ContentSHA256 = DigestOf(7);
    config.AppliedAt = T0();
    ASSERT_FALSE(ApplyActiveConfig(*journal_, Background(), config, {}));
    // The reading follows the fact's LastOperationID to this deployment and compares its receipt
    // with the fact, so the two calls must agree on the operation, the release and the content
    // proof.
    ASSERT_NO_FATAL_FAILURE(install(std::string(kOperation), kRelease));
    ASSERT_NO_FATAL_FAILURE(saveFact(std::string(kOperation)));

    // The lambda goes through the member identity_ on each call instead of copying it, so a test
    // can swap the account after the assembly exists.
    Options o = withModManagement(
        {.InstanceIdentities = [this](const Context&, std::string_view id) { return identity_(id); }});
    // Replaces the adapter source with the cache above, so that the signed manifest of this
    // fixture is what the start inputs resolve to.
    o.Adapters = AdapterSourceParts{.Cache = std::make_shared<signedAdapterCache>(loaded_)};
    auto assembly = New(o);
    ASSERT_TRUE(assembly) << assembly.error().Message();
    assembly_ = std::move(*assembly);
  }

  void TearDown() override {
    // running_ is set only once Start has succeeded, so tests that never start the game skip this.
    // Otherwise the process would outlive its test.
    if (running_) {
      // Stop and the wait report an Error that converts to false when there is none, hence
      // EXPECT_FALSE for success. The wait comes second because it records the end of the process
      // that Stop brought down.
      EXPECT_FALSE(supervisor_->Stop(Background(), *running_, 30s, true));
      EXPECT_FALSE(supervisor_->WaitAndRecordStopped(Background(), *running_).Err);
    }
  }

  // The fixture manifest whose Linux profile writes saves and logs of its
  // own, started from the fake game.
  void signAdapter() {
    // Every change to the body has to come before Sign: an edit made afterwards would not be part
    // of the signed payload that the loader is given.
    json::Value body = adapter::testutil::Parse(adapter::testutil::kManifestBody);
    // install/worlds appears twice, as a mutable root and as a save root, and install/logs once. A
    // reading must fold these into two entries, "worlds" and "logs", relative to the install root.
    adapter::testutil::Put(body, "installation_profiles/1/layout", adapter::testutil::Parse(R"({
        "mutable_roots": [{"relative_path": "install/worlds", "purpose": "DATA"}], "config_bindings": [],
        "save_roots": ["install/worlds"], "log_roots": ["install/logs"]})"));
    adapter::testutil::Put(body, "process_profiles/0/executable_relative_path", json::Value::String("install/fake_game"));
    json::Value declarations = json::Value::ArrayOf();
    // The declaration carries a signature of its own and is made with the same key as the manifest
    // around it.
    declarations.Push(adapter::testutil::SignedDeclaration("player-count", "PLAYER_COUNT", 5, "ACTIVE", key_));
    adapter::testutil::Put(body, "capability_declarations", std::move(declarations));
    signed_ = adapter::testutil::Sign(std::move(body), key_);
    // signed_ keeps the payload and the revision that other records quote, while loaded_ keeps the
    // loaded form that the cache hands out. Both must come from the same signing.
    auto loaded = loader_.Load(signed_.payload, key_, {"CONFIG_RENDER_V1", "DISTRIBUTION_V2", "HEALTH_QUERY_V1",
                                                        "PROCESS_V2"});
    ASSERT_TRUE(loaded) << loaded.error().Message();
    loaded_ = std::move(*loaded);
  }

  // Writes the snapshot and its instance at one revision. SetUp stores revision 2, so a test that
  // changes the desired state passes 3 to move it forward.
  void saveDesired(std::string profile, std::uint64_t revision = 2) {
    auto d = MakeDesired(std::string(kHost), revision);
    DesiredInstance in = testutil::StoppedDesiredInstance(std::string(kInstance), revision, signed_.revision);
    // A reading compares this target's profile with the one the loaded adapter selects. A missing
    // target and a different profile both end in CodePlanStale.
    in.InstallationTarget = GameDeploymentTarget{.GameReleaseID = std::string(kRelease),
                                                 .SourceRevision = 4,
                                                 .ProfileID = std::move(profile),
                                                 .UpdatePolicy = "MANUAL_FORWARD_ONLY",
                                                 .LicenseReceiptSHA256 = DigestOf(9)};
    d.Instances.push_back(in);
    ASSERT_FALSE(SaveDesired(*journal_, Background(), d));
  }

  // A deployment of release that put its build into the install, finished.
  void install(const std::string& operation, std::string_view release, bool finish = true) {
    deployment::GameDeploymentRecord r;
    r.OperationID = operation;
    r.InstanceID = std::string(kInstance);
    r.GameID = "valheim";
    r.ReleaseID = std::string(release);
    r.SourceID = "steam_official";
    r.SourceRevision = 4;
    r.PlatformID = "ubuntu-amd64";
    // The record starts in the phase that the first advance below names as its origin. Each
    // advance states the phase it leaves and the one it enters, so the steps have to stay in this
    // order.
    r.Phase = std::string(deployment::kPhaseValidating);
    r.PermissionEpoch = 1;
    r.CredentialEpoch = 1;
    ASSERT_FALSE(deployment::SaveGameDeployment(*journal_, Background(), r));
    // Leaving here keeps the deployment open in its validating phase, without a receipt. That is
    // the state in which a reading must answer CodeOperationConflict.
    if (!finish) return;
    ASSERT_FALSE(deployment::AdvanceGameDeploymentPhase(*journal_, Background(), operation,
                                                        deployment::kPhaseValidating, deployment::kPhaseActivating));
    ASSERT_FALSE(deployment::MarkGameDeploymentActivated(*journal_, Background(), operation, ""));
    // The content proof equals the one saveFact writes, and the operation and release come from
    // the arguments. A caller can thus make the release disagree with the fact while the proof
    // still matches. The upstream build identity is what a reading returns as BuildIdentity.
    deployment::GameInstallReceipt receipt{.OperationID = operation,
                                           .InstanceID = std::string(kInstance),
                                           .GameID = "valheim",
                                           .ReleaseID = std::string(release),
                                           .ProfileID = "steam_ubuntu",
                                           .ContentProofSHA256 = std::string(64, 'c'),
                                           .UpstreamVersion = "0.217.46",
                                           .UpstreamBuildIdentity = "steam-app-896660-build-77",
                                           .SourceRevision = 4,
                                           .AdapterRevision = signed_.revision,
                                           .RuntimePackageIDs = {},
                                           .InstalledAt = T0() + 1s};
    ASSERT_FALSE(deployment::RecordGameDeploymentReceipt(*journal_, Background(), receipt));
    ASSERT_FALSE(deployment::AdvanceGameDeploymentPhase(*journal_, Background(), operation,
                                                        deployment::kPhaseActivating, deployment::kPhaseSucceeded));
    // Closes the deployment, so that a reading finds no active one and goes on to use the receipt
    // recorded above.
    ASSERT_FALSE(deployment::SetGameDeploymentTerminal(*journal_, Background(), operation, "SUCCEEDED", ""));
  }

  // The installed release is kRelease whatever the operation deployed, so passing an operation
  // that installed another release yields a fact its receipt does not support. The second argument
  // lets such a test replace the first fact with a newer revision.
  void saveFact(const std::string& operation, std::int64_t revision = 1) {
    deployment::GameInstallationFact fact{.InstanceID = std::string(kInstance),
                                          .GameID = "valheim",
                                          .DesiredReleaseID = std::string(kRelease),
                                          .InstalledReleaseID = std::string(kRelease),
                                          .ProfileID = "steam_ubuntu",
                                          .State = std::string(deployment::kInstallationReady),
                                          .ReceiptRevision = revision,
                                          .ContentProofSHA256 = std::string(64, 'c'),
                                          .LastOperationID = operation,
                                          .InstalledAt = T0() + 1s,
                                          .UpdatedAt = T0() + 2s};
    ASSERT_FALSE(deployment::SaveGameInstallationFact(*journal_, Background(), fact));
  }

  // The runtime row a start's preparation leaves: the port bundle reserved.
  Result<runtime::PreparedInstance> prepare() {
    runtime::ResourcePolicy policy;
    policy.PolicyRevision = 1;
    // One shifted left by 30 is 1,073,741,824 bytes, or 1 GiB.
    policy.MemoryBytes = 1ULL << 30;
    policy.CPUWeight = 50;
    policy.DiskReservePercent = 5;
    policy.EstimateRevision = 1;
    // Reserves without starting, so the row has neither a process nor a firewall record. A reading
    // accepts that pair, since it refuses only when one is present without the other.
    return supervisor_->Prepare(Background(), runtime::PrepareRequest{std::string(kInstance), paths_, policy,
                                                                      ::qb::test::UnusedPort(),
                                                                      {{"GAME", "TCP", 0}}, false});
  }

  void startGame() {
    // Prepares again even when the test has already done so, because Start needs the prepared
    // instance that this call returns.
    auto prepared = prepare();
    ASSERT_TRUE(prepared) << prepared.error().Message();
    // This spec is written by hand and has no arguments. The Process in a reading is derived from
    // the start inputs and not from the running process, so the two need not be equal.
    runtime::ProcessSpec spec;
    spec.Executable = paths_.Install + "/fake_game";
    spec.WorkingDirectory = paths_.Install;
    spec.GracefulStopTimeout = 30s;
    auto running = supervisor_->Start(Background(), runtime::StartRequest{*prepared, spec, true, false});
    ASSERT_TRUE(running) << running.error().Message();
    running_ = *running;
  }

  // The code is looked up inside the error and not compared with it as a whole, because a refusal
  // may be the code joined with an underlying cause.
  void expectRefused(const mdomain::ErrorCode& code) {
    auto got = read();
    ASSERT_FALSE(got);
    EXPECT_TRUE(mdomain::HasCode(got.error(), code)) << got.error().Message();
  }

  // Takes the preflight road, which passes an empty operation to the lifecycle guards. The commit
  // road names an operation and is called directly by the tests that need it.
  Result<mods::ModWorkshopInstance> read() {
    return AssemblyForTests::Mods(*assembly_).ModWorkshopInstance(Background(), mdomain::ID(std::string(kInstance)));
  }

  runtime::InstancePaths paths_;
  std::shared_ptr<test::DirectProcessAdapter> adapter_;
  std::shared_ptr<runtime::ProcessSupervisor> supervisor_;
  // A reference to one shared key, used both to sign the manifest and to load it.
  const test::CliEd25519Key& key_ = test::SharedCliEd25519Key();
  adapter::testutil::SignedManifest signed_;
  FixtureAdapterLoader loader_;
  adapter::Loaded loaded_;
  // The account the composed reader answers for an instance.
  std::function<Result<runtime::InstanceIdentity>(std::string_view)> identity_ = [](std::string_view id) {
    return Result<runtime::InstanceIdentity>(
        runtime::InstanceIdentity{std::string(id), "qb-game", "S-1-22-1-1001", false});
  };
  // Members are destroyed in reverse order of declaration, so the assembly goes before identity_,
  // which its account callback calls through this fixture, and before the supervisor and the
  // adapter.
  std::unique_ptr<Assembly> assembly_;
  std::optional<runtime::RunningProcess> running_;
};

// The digest is stored and compared with the digests of earlier readings,
// so its bytes never change: the JSON text of each reading is written out
// here in full, key by key, and the digest must be its SHA-256.
TEST(ModWorkshopInstanceDigest, KeepsTheBytesOfItsEncoding) {
  // An encoding that fails is reported here and continues as an empty string, so the test still
  // reaches the digest comparison for that reading.
  const auto text = [](Result<std::string> encoded) {
    EXPECT_TRUE(encoded) << encoded.error().Message();
    return encoded.value_or("");
  };
  const auto marshal = [&](const auto& v) { return text(json::Marshal(v)); };
  struct reading {
    std::string name;
    ModWorkshopInstance facts;
    deployment::GameInstallationFact fact;
    deployment::GameInstallReceipt receipt;
    runtime::RuntimeState state;
    // The reading's text; at each %s, in this order, the encoding of a part
    // that has its own typed form: the desired instance, the fact's two
    // times, the receipt, and the runtime row's ports, circuit, process
    // and firewall.
    std::string form;
  };
  // Pins how empty values look: empty lists are written as [] and not as null, a zero duration as
  // 0, and no key is dropped for being empty.
  reading zero{.name = "zero values"};
  zero.form = R"([%s,{"Install":"","Config":"","Temporary":"","Journal":"","Mutable":[]},)"
              R"({"InstanceID":"","Name":"","OpaqueID":"","Privileged":false},)"
              R"({"IsolatedToolTree":false,"Executable":"","Arguments":[],"Environment":[],"StartupEnvironment":[],)"
              R"("WorkingDirectory":"","GracefulStopTimeout":0,"ManagedStdin":false,"LogRoots":[]},)"
              R"({"InstanceID":"","GameID":"","DesiredReleaseID":"","InstalledReleaseID":"","ProfileID":"","State":"",)"
              R"("ReceiptRevision":0,"ContentProofSHA256":"","LastOperationID":"","InstalledAt":%s,"UpdatedAt":%s},%s,)"
              R"({"InstanceID":"","CommittedMemoryBytes":0,"Ports":%s,"Circuit":%s,"Process":%s,"Firewall":%s,)"
              R"("DeletionFenceRevision":0},false])";

  // Fills the fields with values that a careless change of the encoder would alter: characters
  // that need escaping, integers beyond the exact range of a double, and fractions of a second.
  reading full{.name = "a running instance"};
  full.facts.Desired = testutil::StoppedDesiredInstance(std::string(kInstance), 2, "adapter-rev");
  full.facts.Roots = {
      .Install = "/srv/qb/i1/install",
      .Config = "/srv/qb/i1/config",
      .Temporary = "/srv/qb/i1/tmp",
      .Journal = "/srv/qb/i1/mod-journal",
      .Mutable = {{modmanager::ports::RootInstall, "worlds"}, {modmanager::ports::RootConfig, "saves/<a&b>"}},
      // Not part of the digest.
      .Identities = {{"INSTALL", {64769, 1234}}}};
  // A privileged account is encoded like any other here. Refusing it belongs to the reading,
  // before a digest is made.
  full.facts.Identity = {
      .InstanceID = std::string(kInstance), .Name = "qb-game", .OpaqueID = "S-1-22-1-1001", .Privileged = true};
  // The timeout is written as a count of nanoseconds: 90 seconds plus 5 nanoseconds gives
  // 90000000005. In the name argument the quotes are escaped, while the ö stays as plain UTF-8.
  full.facts.Process = {.IsolatedToolTree = true,
                        .Executable = "/srv/qb/i1/install/server",
                        .Arguments = {"-port", "2456", "-name", "Nörd \"quoted\""},
                        .Environment = {"LANG=C.UTF-8"},
                        .StartupEnvironment = {"SteamAppId=892970", "TZ=UTC"},
                        .WorkingDirectory = "/srv/qb/i1/install",
                        .GracefulStopTimeout = std::chrono::seconds(90) + std::chrono::nanoseconds(5),
                        .ManagedStdin = true,
                        .LogRoots = {"/srv/qb/i1/logs"}};
  // The copy in the facts is left out, but the receipt is encoded whole and carries the upstream
  // build identity, so in a real reading a different build still changes the digest.
  full.facts.BuildIdentity = "not part of the digest";
  full.facts.Running = true;
  // 9007199254740993 is 2 to the power of 53 plus 1, which a double cannot hold; passing through
  // one would change the last digit. The desired and installed releases differ, so writing one in
  // place of the other would show.
  full.fact = {.InstanceID = std::string(kInstance),
               .GameID = "valheim",
               .DesiredReleaseID = std::string(kRelease),
               .InstalledReleaseID = std::string(kOtherRelease),
               .ProfileID = "steam_ubuntu",
               .State = "READY",
               .ReceiptRevision = 9007199254740993,
               .ContentProofSHA256 = std::string(64, 'c'),
               .LastOperationID = std::string(kOperation),
               .InstalledAt = T0() + 1s,
               .UpdatedAt = T0() + 2500ms};
  // This receipt does not agree with the fact above, for example in its empty release. The digest
  // function does not compare them; ReadModWorkshopInstance does so before it calls it.
  full.receipt = {.OperationID = std::string(kOperation),
                  .InstanceID = std::string(kInstance),
                  .GameID = "valheim",
                  .UpstreamBuildIdentity = "build-77",
                  .SourceRevision = 4,
                  .InstalledAt = T0()};
  // The committed memory is the largest 64-bit unsigned value, so an encoder that went through a
  // signed integer or a double would show here. The optional ports, process and firewall are all
  // present, unlike in the zero reading.
  full.state = {.InstanceID = std::string(kInstance),
                .CommittedMemoryBytes = 18446744073709551615ULL,
                .Ports =
                    runtime::PortBundle{
                        .BundleID = std::string(64, 'b'),
                        .BasePort = 2456,
                        .Leases = {{.Purpose = "GAME", .Protocol = "UDP", .ListenPort = 2456, .ExternalPort = 2456}}},
                .Circuit = {.ConsecutiveCrashes = 2, .Open = true, .LastCrashAt = T0()},
                .Process = runtime::ProcessHandle{.InstanceID = std::string(kInstance),
                                                  .PID = 4242,
                                                  .StartMarker = "boot-1:77",
                                                  .OpaqueID = "S-1-22-1-1001"},
                .Firewall =
                    runtime::FirewallOwnership{
                        .InstanceID = std::string(kInstance), .Marker = "qb-1-2", .ExpectedHash = std::string(64, 'e')},
                .DeletionFenceRevision = 3};
  full.form =
      R"([%s,{"Install":"/srv/qb/i1/install","Config":"/srv/qb/i1/config","Temporary":"/srv/qb/i1/tmp",)"
      R"("Journal":"/srv/qb/i1/mod-journal","Mutable":[{"Root":"INSTALL","Relative":"worlds"},)"
      R"({"Root":"CONFIG","Relative":"saves/\u003ca\u0026b\u003e"}]},)"
      R"({"InstanceID":"0190f5a2-4c1d-7b3e-8a9f-00000000a001","Name":"qb-game","OpaqueID":"S-1-22-1-1001",)"
      R"("Privileged":true},)"
      R"({"IsolatedToolTree":true,"Executable":"/srv/qb/i1/install/server",)"
      R"("Arguments":["-port","2456","-name","Nörd \"quoted\""],"Environment":["LANG=C.UTF-8"],)"
      R"("StartupEnvironment":["SteamAppId=892970","TZ=UTC"],"WorkingDirectory":"/srv/qb/i1/install",)"
      R"("GracefulStopTimeout":90000000005,"ManagedStdin":true,"LogRoots":["/srv/qb/i1/logs"]},)"
      R"({"InstanceID":"0190f5a2-4c1d-7b3e-8a9f-00000000a001","GameID":"valheim",)"
      R"("DesiredReleaseID":"01890a5d-ac96-774b-bcce-b302099a8057",)"
      R"("InstalledReleaseID":"01890a5d-ac96-774b-bcce-b302099a8058","ProfileID":"steam_ubuntu","State":"READY",)"
      R"("ReceiptRevision":9007199254740993,)"
      R"("ContentProofSHA256":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",)"
      R"("LastOperationID":"0190f5a2-4c1d-7b3e-8a9f-00000000b001","InstalledAt":%s,"UpdatedAt":%s},%s,)"
      R"({"InstanceID":"0190f5a2-4c1d-7b3e-8a9f-00000000a001","CommittedMemoryBytes":18446744073709551615,)"
      R"("Ports":%s,"Circuit":%s,"Process":%s,"Firewall":%s,"DeletionFenceRevision":3},true])";

  for (reading* r : {&zero, &full}) {
    // The order must follow the %s marks in the form. These parts go through the same encoders as
    // the digest, so the test pins the text around them and their places, while a change inside
    // one of those encoders would move both sides alike.
    const std::vector<std::string> parts = {text(MarshalDesiredInstance(r->facts.Desired)),
                                            marshal(r->fact.InstalledAt),
                                            marshal(r->fact.UpdatedAt),
                                            text(deployment::EncodeGameInstallReceipt(r->receipt)),
                                            marshal(r->state.Ports),
                                            marshal(r->state.Circuit),
                                            marshal(r->state.Process),
                                            marshal(r->state.Firewall)};
    std::string expected;
    std::size_t next = 0;
    // Copies the form and puts the next part at each mark. With "[%s," the bracket is copied at
    // index 0, the first part is added at 1, the extra step passes the s at 2, and copying resumes
    // with the comma at 3. Inserted parts are not scanned, so a %s inside one would stay as it is.
    for (std::size_t i = 0; i < r->form.size(); ++i) {
      if (r->form.compare(i, 2, "%s") == 0) {
        // at() throws when the form has more marks than there are parts; the check after the loop
        // catches the opposite case.
        expected += parts.at(next++);
        ++i;
      } else {
        expected += r->form[i];
      }
    }
    ASSERT_EQ(next, parts.size()) << r->name;
    Result<mdomain::Digest> got = modWorkshopInstanceDigest(r->facts, r->fact, r->receipt, r->state);
    ASSERT_TRUE(got) << r->name << ": " << got.error().Message();
    // A mismatch prints the whole expected text, because two differing hashes alone would not tell
    // which key moved.
    EXPECT_EQ(got->String(), encoding::HexEncode(encoding::ByteView(crypto::Sha256Sum(expected))))
        << r->name << ": " << expected;
  }
}

TEST_F(ModWorkshopInstanceTest, AnUnchangedInstanceKeepsItsDigestAndARunningGameChangesIt) {
  ASSERT_TRUE(prepare());
  auto first = read();
  ASSERT_TRUE(first) << first.error().Message();
  // Validate returns an error, so false means that the digest is well formed.
  EXPECT_FALSE(first->SHA256.Validate()) << first->SHA256.String();
  EXPECT_EQ(first->Desired.InstanceID, kInstance);
  EXPECT_EQ(first->Desired.State, DesiredStopped);
  EXPECT_EQ(first->Roots.Install, paths_.Install);
  EXPECT_EQ(first->Roots.Config, paths_.Config);
  EXPECT_FALSE(first->Roots.Temporary.empty());
  // The Linux profile's save and log roots, each once.
  ASSERT_EQ(first->Roots.Mutable.size(), 2u);
  EXPECT_EQ(first->Roots.Mutable[0].Relative.String(), "worlds");
  EXPECT_EQ(first->Roots.Mutable[1].Relative.String(), "logs");
  EXPECT_EQ(first->Identity.OpaqueID, "S-1-22-1-1001");
  EXPECT_EQ(first->Process.Executable, paths_.Install + "/fake_game");
  EXPECT_EQ(first->Process.WorkingDirectory, paths_.Install);
  // The configured server name "North" has arrived in the arguments, which shows that the reading
  // resolves the active config as a start would, although the desired state is stopped.
  EXPECT_EQ(first->Process.Arguments, (std::vector<std::string>{"-nographics", "-name", "North"}));
  EXPECT_EQ(first->BuildIdentity, "steam-app-896660-build-77");
  EXPECT_FALSE(first->Running);
  // Only the flag and the digest leave the process.
  EXPECT_EQ(*json::Marshal(*first), R"({"Running":false,"SHA256":")" + first->SHA256.String() + R"("})");

  // Nothing has changed since the first reading, so an equal digest shows that neither the time of
  // reading nor a random value enters it.
  auto second = read();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->SHA256, first->SHA256);
  auto commit = AssemblyForTests::Mods(*assembly_)
                    .ModWorkshopCommitInstance(Background(), mdomain::ID(std::string(kInstance)),
                                               mdomain::ID(std::string(kOperation)));
  // Without the mod journal the guards refuse every named mod operation.
  EXPECT_FALSE(commit);

  // Changes two inputs of the digest together: the running flag and the runtime row, which now
  // holds a process and its firewall record.
  ASSERT_NO_FATAL_FAILURE(startGame());
  auto running = read();
  ASSERT_TRUE(running) << running.error().Message();
  EXPECT_TRUE(running->Running);
  EXPECT_NE(running->SHA256, first->SHA256);

  // A new signed desired state moves the digest as well.
  saveDesired("steam_ubuntu", 3);
  auto redesired = read();
  ASSERT_TRUE(redesired) << redesired.error().Message();
  // Compared with the digest taken while the game ran, not with the first one, so that the new
  // desired state is the difference being tested.
  EXPECT_NE(redesired->SHA256, running->SHA256);
}

TEST_F(ModWorkshopInstanceTest, ATargetOfAnotherInstallationProfileIsStale) {
  ASSERT_TRUE(prepare());
  // The loaded adapter still selects the Ubuntu profile, so a target that names the Windows one
  // does not match the installation the adapter would make.
  saveDesired("steam_windows", 3);
  expectRefused(mdomain::CodePlanStale);
}

TEST_F(ModWorkshopInstanceTest, AnOpenDeploymentConflicts) {
  ASSERT_TRUE(prepare());
  // The finished deployment of SetUp, its receipt and the fact remain intact; the second
  // operation, still in progress, is what causes the refusal.
  install("0190f5a2-4c1d-7b3e-8a9f-00000000b002", kRelease, false);
  expectRefused(mdomain::CodeOperationConflict);
}

TEST_F(ModWorkshopInstanceTest, AStorageRootMigrationConflicts) {
  ASSERT_TRUE(prepare());
  // The row has to exist first, since the UPDATE below would otherwise match nothing and leave no
  // migration to find. An open deployment gives the same code, but SetUp leaves none open.
  ASSERT_TRUE(EnsureStorageRootState(*journal_, Background(),
                                     {.RootID = "local-default", .Revision = 1, .Path = "/srv/root", .Identity = "id-1"}));
  ASSERT_FALSE(journal_->With(Background(), [](RuntimeStatement& db) {
    // The row a migration in flight leaves.
    return db.ExecScript(
        "UPDATE storage_root_state SET state = 'MIGRATING', migrating_root = '/srv/new', migrating_identity = 'id-2';");
  }));
  expectRefused(mdomain::CodeOperationConflict);
}

TEST_F(ModWorkshopInstanceTest, AReceiptOfAnotherReleaseIsNoInstalledBuild) {
  ASSERT_TRUE(prepare());
  const std::string other = "0190f5a2-4c1d-7b3e-8a9f-00000000b003";
  // The fact saved next names this operation but still claims kRelease as installed. Instance,
  // operation and content proof agree with the receipt, so the release is the one mismatch that
  // causes the refusal.
  install(other, kOtherRelease);
  saveFact(other, 2);
  expectRefused(mdomain::CodeCapabilityUnavailable);
}

TEST_F(ModWorkshopInstanceTest, APrivilegedAccountIsUnavailable) {
  ASSERT_TRUE(prepare());
  // Takes effect although the assembly is already composed, because its callback looks up
  // identity_ at each call.
  identity_ = [](std::string_view id) {
    return Result<runtime::InstanceIdentity>(runtime::InstanceIdentity{std::string(id), "root", "S-1-22-1-0", true});
  };
  expectRefused(mdomain::CodeCapabilityUnavailable);
}

TEST_F(ModWorkshopInstanceTest, AnInstanceThatNeverHadARuntimeRowNeedsRecovery) {
  // prepare() is left out on purpose. The earlier checks pass with what SetUp stored, so the
  // reading gets as far as the runtime row and fails on its absence.
  auto got = read();
  ASSERT_FALSE(got);
  EXPECT_TRUE(mdomain::HasCode(got.error(), mdomain::CodeRecoveryRequired)) << got.error().Message();
}

TEST_F(ModWorkshopInstanceTest, ACommitNamesAValidOperationOrReadsNothing) {
  ASSERT_TRUE(prepare());
  // The operation is validated before the instance is looked at, so "abc" yields CodeInvalidInput
  // even though the instance itself is ready to be read.
  auto got = AssemblyForTests::Mods(*assembly_)
                 .ModWorkshopCommitInstance(Background(), mdomain::ID(std::string(kInstance)), mdomain::ID("abc"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(mdomain::HasCode(got.error(), mdomain::CodeInvalidInput)) << got.error().Message();
  // An instance the mod manager cannot name is no instance for Workshop
  // work, and neither is an assembly that lacks its collaborators.
  auto invalid = AssemblyForTests::Mods(*assembly_).ModWorkshopInstance(Background(), mdomain::ID("inst-1"));
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(mdomain::HasCode(invalid.error(), mdomain::CodeCapabilityUnavailable));
}

}  // namespace
}  // namespace qb::gamehost::execution::mods
