#include "gamehost/execution/process/install_routines.h"
#include "gamehost/execution/process/update_routines.h"
#include "gamehost/data/backup/errors.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/crypto/sha256.h"
#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "gamehost/adapter/load.h"
#include "gamehost/adapter/manifest_test_util.h"
#include "gamehost/deploy/deployment/installed_state.h"
#include "gamehost/adapter/adapter_fixture_test_util.h"
#include "gamehost/execution/execution_test_util.h"
#include "gamehost/execution/process/game_update_routines.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "support/gamehost/instance_paths.h"
#include "support/link_race.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "gamehost/nodestate/journal/snapshot_store.h"
#include "gamehost/nodestate/node/node_identity.h"
#include "gamehost/running/primitive/archive.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/running/runtime/journal_store.h"
#include "support/gamehost/fake_game/direct_adapter.h"
#include "support/https_server.h"
#include "support/run_command.h"

namespace qb::gamehost::execution::deploy {
namespace {

using fixtures::MakeCommand;
using fixtures::T0;
using testutil::AssemblyFixture;
using adapter::testutil::FixtureAdapterLoader;
namespace fsys = std::filesystem;

// An adapter of the legacy recipe form whose install recipe fetches one
// signed ZIP artifact from an HTTPS mirror, checks it, unpacks it and moves
// the tree into the instance; the loader hands it out as the adapter
// source would.
class InstallTest : public AssemblyFixture, public InstallAdapterLoader, public ArtifactSourceResolver {
 protected:
  void SetUp() override {
    AssemblyFixture::SetUp();
    installPair();
    saveState(1, DesiredStopped, std::nullopt);

    // The game archive, made by the zip tool.
    fsys::path src = dir_.path() / "game-src";
    fsys::create_directories(src / "bin");
    std::ofstream(src / "bin" / "server") << "#!/bin/sh\nexec sleep 1000\n";
    std::ofstream(src / "version.txt") << "0.217.46";
    archivePath_ = dir_.path() / "server.zip";
    auto [rc, out] = test::RunCommand("cd '" + src.string() + "' && zip -qr '" + archivePath_.string() + "' . 2>&1");
    ASSERT_EQ(rc, 0) << out;
    archive_ = test::ReadFile(archivePath_);

    publisher_ = crypto::Ed25519PrivateKey::Generate().value();
    server_ = std::make_unique<test::HttpsServer>(ca().IssueServer());
    serve(archive_);
    http::Options opts;
    opts.root_ca_pem = ca().cert_pem();
    client_ = std::make_shared<http::Client>(http::Client::New(opts).value());

    loaded_ = loadAdapter(archive_);

    auto dirs = env_.layout->Instance(Background(), "inst-1");
    ASSERT_TRUE(dirs) << dirs.error().Message();
    paths_ = {dirs->Root, dirs->Install, dirs->Config, dirs->Save, dirs->Log, dirs->Temporary};
    // The instance root exists before an install, as the platform adapter
    // makes it in the service (the direct adapter here makes none): the
    // install works only beneath it.
    fsys::create_directories(paths_.Root);
    auto supervisor = runtime::NewProcessSupervisor(
        std::make_shared<test::DirectProcessAdapter>(), std::make_shared<runtime::JournalStateStore>(*journal_),
        &clock_, supervisorHooks(), log::Logger());
    ASSERT_TRUE(supervisor) << supervisor.error().Message();
    supervisor_ = std::move(*supervisor);
  }

  // The mirror answers the artifact with ranges and the publisher's
  // signature of what it serves, delivered as deliver sets (at once without).
  void serve(std::string body, std::function<void(test::HttpResponse&)> deliver = {}) {
    std::string message = PublisherSignedMessage("valheim_official", "server.zip", crypto::Sha256Sum(body));
    auto sig = publisher_.Sign(encoding::AsBytes(message)).value();
    std::string header = encoding::StdEncoding.Encode(encoding::ByteView(sig.data(), sig.size()));
    server_->Handle("/mirror/server.zip", [body, header, deliver](const test::HttpRequest& req, test::HttpResponse& res) {
      res = test::RangeResponse(req, body);
      res.SetHeader(std::string(kPublisherSignatureHeader), header);
      if (deliver) deliver(res);
    });
  }

  // The signed legacy manifest declaring the artifact's size and digest.
  adapter::Loaded loadAdapter(const std::string& artifact, std::string extra_step = "") {
    json::Value body = adapter::testutil::Parse(adapter::testutil::kManifestBody);
    adapter::testutil::ToLegacyMinor(body, 6);
    if (gameUpdate_) {
      // The game update capability, declared with its signed evidence.
      constexpr std::string_view kEvidence = "0190f5d2-6c3e-7a41-9b7e-2f6d8c1a4b61";
      adapters_.AddCapabilityEvidence(std::string(kEvidence), "GAME_UPDATE");
      json::Value declaration =
          adapter::testutil::SignedDeclaration("game-update", "GAME_UPDATE", 5, "ACTIVE", manifestKey_);
      adapter::testutil::Set(*declaration.Find("official_evidence"), "evidence_id",
                             json::Value::String(std::string(kEvidence)));
      json::Value declarations = json::Value::ArrayOf();
      declarations.Push(std::move(declaration));
      adapter::testutil::Put(body, "capabilities", adapter::testutil::Parse(R"(["game-update"])"));
      adapter::testutil::Put(body, "capability_declarations", std::move(declarations));
    }
    adapter::testutil::Put(body, "distribution_artifacts/0/artifact_reference", json::Value::String("server.zip"));
    adapter::testutil::Put(body, "distribution_artifacts/0/integrity/size_bytes",
                           json::Value::Int(static_cast<std::int64_t>(artifact.size())));
    adapter::testutil::Put(body, "distribution_artifacts/0/integrity/sha256",
                           json::Value::String(encoding::HexEncode(crypto::Sha256Sum(artifact))));
    std::string steps = R"([
        {"step_id": "fetch", "primitive": "DISTRIBUTION", "required_capability": "DISTRIBUTION_V1",
         "operation": "FETCH", "distribution_artifact_id": "server"},
        {"step_id": "check", "primitive": "ARCHIVE", "required_capability": "ARCHIVE_V1",
         "operation": "VALIDATE", "distribution_artifact_id": "server", "target_relative_path": "install/game"},
        {"step_id": "unpack", "primitive": "ARCHIVE", "required_capability": "ARCHIVE_V1",
         "operation": "EXTRACT", "distribution_artifact_id": "server", "target_relative_path": "install/game"},
        {"step_id": "place", "primitive": "ARCHIVE", "required_capability": "ARCHIVE_V1",
         "operation": "ACTIVATE", "distribution_artifact_id": "server", "target_relative_path": "install/game"})" +
                        extra_step + "]";
    adapter::testutil::Put(body, "recipes/install/steps", adapter::testutil::Parse(steps));
    adapter::testutil::Put(body, "recipes/update/required_capabilities",
                           adapter::testutil::Parse(R"(["DISTRIBUTION_V1", "ARCHIVE_V1"])"));
    adapter::testutil::Put(body, "recipes/update/steps", adapter::testutil::Parse(updateSteps_.value_or(steps)));
    signed_ = adapter::testutil::Sign(std::move(body), manifestKey_);
    Result<adapter::Loaded> r = adapters_.Load(signed_.payload, manifestKey_,
                                               {"CONFIG_RENDER_V1", "DISTRIBUTION_V1", "ARCHIVE_V1", "HEALTH_QUERY_V1",
                                                "PROCESS_V2"});
    if (!r) throw std::runtime_error("fixture does not load: " + r.error().Message());
    return std::move(*r);
  }

  Result<AdapterSource::Loaded> LoadForInstall(const Context&, std::string_view, std::string_view) override {
    if (!loaded_) return Fail(Errorf("%w: no adapter in this test", ErrAdapterUnavailable));
    return AdapterSource::Loaded{*loaded_, testutil::StoppedDesiredInstance("inst-1", 1, signed_.revision)};
  }
  Result<ArtifactSource> ResolveArtifactSource(const Context&, std::string_view id) override {
    if (id != "valheim_official") return Fail(Error::New("unknown source"));
    ArtifactSource s;
    s.Endpoints = {server_->URL("/mirror/")};
    s.ActivePublisherKey = [this](std::string_view ref, Time) -> Result<crypto::Ed25519PublicKey> {
      if (ref != "valheim_release") return Fail(Error::New("no such publisher key"));
      return publisher_.PublicKey();
    };
    return s;
  }

  ApplyConfigPayload payload() { return testutil::NorthConfigPayload(); }
  Command installCommand() {
    Command c = MakeCommand(CommandType::Install, std::string(kHost), 7, "", "inst-1");
    c.Payload = payload();
    return c;
  }
  InstallInputs inputs() {
    return InstallInputs{.Clock = &clock_,
                         .Journal = *journal_,
                         .Loader = this,
                         .Open = [](const ConfigSecretEnvelope&) -> Result<crypto::SecretBytes> {
                           return Fail(Error::New("no secrets in this test"));
                         },
                         .Supervisor = *supervisor_,
                         .Sources = this,
                         .Paths = paths_,
                         .OpenRoot = fixtures::HeldRootOpener(paths_.Root, true),
                         .Client = client_};
  }
  Result<CommandResult> install() {
    Command c = installCommand();
    Execution e(nullptr, c, std::nullopt, ExecutionMode{});
    return executeInstall(Background(), inputs(), e, c, std::get<ApplyConfigPayload>(*c.Payload));
  }

  fsys::path archivePath_;
  std::string archive_;
  crypto::Ed25519PrivateKey publisher_ = crypto::Ed25519PrivateKey::Generate().value();
  std::unique_ptr<test::HttpsServer> server_;
  std::shared_ptr<const http::Client> client_;
  const test::CliEd25519Key& manifestKey_ = test::SharedCliEd25519Key();
  adapter::testutil::SignedManifest signed_;
  FixtureAdapterLoader adapters_;
  std::optional<adapter::Loaded> loaded_;
  // Whether the adapter declares the game update capability.
  bool gameUpdate_ = false;
  // The update recipe's steps, when they differ from the install recipe's.
  std::optional<std::string> updateSteps_;
  runtime::InstancePaths paths_;
  std::shared_ptr<runtime::ProcessSupervisor> supervisor_;
};

TEST_F(InstallTest, RecipeInstallsTheVerifiedArchiveAndRecordsTheInstalledRevision) {
  auto got = install();
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->State, 1) << (got->Failure ? got->Failure->Code : "");
  fsys::path game = fsys::path(paths_.Root) / "install" / "game";
  EXPECT_TRUE(fsys::exists(game / "bin" / "server"));
  std::ifstream version(game / "version.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(version), {}), "0.217.46");

  auto state = deployment::InstalledStateFor(*journal_, Background(), "inst-1");
  ASSERT_TRUE(state) << state.error().Message();
  ASSERT_TRUE(state->first);
  EXPECT_EQ(state->second.InstalledAdapterRevision, signed_.revision);
  EXPECT_TRUE(state->second.PreviousAdapterRevision.empty());
  auto active = LoadActiveConfig(*journal_, Background(), "inst-1");
  ASSERT_TRUE(active && active->Found);
  EXPECT_EQ(active->Config.ConfigRevision, 1u);
}

TEST_F(InstallTest, FailuresMapToTheirInstallCodesAndLeaveNoStaging) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"mirror serves other bytes than the signed digest",
       [this] { serve(std::string(archive_.size(), 'x')); }, "DISTRIBUTION_INTEGRITY_FAILED"},
      {"mirror serves an archive with an escaping entry",
       [this] {
         std::string hostile = dir_.File("hostile.zip");
         auto [rc, out] = test::RunCommand(
             "/usr/bin/python3 -c \"import zipfile;z=zipfile.ZipFile('" + hostile +
             "','w');z.writestr('../escape','x');z.close()\" 2>&1");
         ASSERT_EQ(rc, 0) << out;
         std::string body = test::ReadFile(hostile);
         serve(body);
         loaded_.reset();  // it reads the payload that the next signing replaces
         loaded_ = loadAdapter(body);
       },
       "ARCHIVE_ENTRY_UNSAFE"},
      {"no adapter", [this] { loaded_.reset(); }, "ADAPTER_UNAVAILABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto got = install();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->State, 3);
    ASSERT_TRUE(got->Failure);
    EXPECT_EQ(got->Failure->Code, c.code);
    EXPECT_FALSE(fsys::exists(fsys::path(paths_.Temporary) / "distribution"));
    EXPECT_FALSE(fsys::exists(fsys::path(paths_.Temporary) / "archive"));
    EXPECT_FALSE(deployment::InstalledStateFor(*journal_, Background(), "inst-1")->first);
  }
}

// The install's own artifact client (artifactClientOptions, its idle limit
// shortened to a second for the test): a mirror that sends its head and
// some bytes (a quarter of this small archive, so that the resumed attempt
// stalls as well) and then nothing ends the install with the fetch's failure
// within its idle limits, nothing staged; and a mirror at a loopback address,
// as a forged DNS answer for an allowed host would lead it, is never
// connected to unless the test admits its own loopback mirror.
TEST_F(InstallTest, AStalledOrLocalMirrorEndsTheInstallWithTheFetchFailure) {
  const auto clientWith = [](bool admitLoopback) {
    http::Options o = artifactClientOptions();
    EXPECT_EQ(o.idle_timeout, http::kDownloadIdleTimeout);
    EXPECT_EQ(o.total_timeout, http::kDownloadTotalTimeout);
    EXPECT_EQ(o.refused_addresses, http::kDownloadRefusedAddresses);
    o.root_ca_pem = ca().cert_pem();
    o.idle_timeout = std::chrono::seconds(1);
    if (admitLoopback) o.refused_addresses = http::DownloadRefusedAddresses(true);
    return std::make_shared<http::Client>(http::Client::New(o).value());
  };
  const std::size_t quarter = archive_.size() / 4;
  serve(archive_, [quarter](test::HttpResponse& res) { res.stall_after = quarter; });
  struct Case {
    const char* name;
    bool admitLoopback;
    bool reached;  // whether the mirror saw a request
  };
  for (const Case& c : {Case{"a mirror that stalls after its head", true, true},
                        Case{"a mirror on a loopback address", false, false}}) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server_->Requests().size();
    client_ = clientWith(c.admitLoopback);
    auto got = install();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->State, 3);
    ASSERT_TRUE(got->Failure);
    EXPECT_EQ(got->Failure->Code, "DISTRIBUTION_FETCH_FAILED");
    EXPECT_EQ(server_->Requests().size() > before, c.reached);
    EXPECT_FALSE(fsys::exists(fsys::path(paths_.Temporary) / "distribution"));
    EXPECT_FALSE(fsys::exists(fsys::path(paths_.Temporary) / "archive"));
    EXPECT_FALSE(fsys::exists(fsys::path(paths_.Root) / "install" / "game"));
    EXPECT_FALSE(deployment::InstalledStateFor(*journal_, Background(), "inst-1")->first);
  }
}

// A TLS mirror that sends its head and then one byte every two seconds,
// each well within the idle limit (the production minute, kept): the
// install's own artifact client (its rate floor's window shortened to two
// seconds for the test) ends each attempt, and the install fails with the
// fetch's failure, nothing staged.
TEST_F(InstallTest, ATricklingMirrorIsEndedByTheRateFloor) {
  http::Options o = artifactClientOptions();
  EXPECT_EQ(o.min_rate_bytes_per_second, http::kDownloadRateFloor);
  EXPECT_EQ(o.min_rate_window, http::kDownloadRateWindow);
  o.root_ca_pem = ca().cert_pem();
  o.refused_addresses = http::DownloadRefusedAddresses(true);
  o.min_rate_window = std::chrono::seconds(2);
  client_ = std::make_shared<http::Client>(http::Client::New(o).value());
  serve(archive_, [](test::HttpResponse& res) {
    res.chunk_size = 1;
    res.chunk_delay = std::chrono::seconds(2);
  });
  auto got = install();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->State, 3);
  ASSERT_TRUE(got->Failure);
  EXPECT_EQ(got->Failure->Code, "DISTRIBUTION_FETCH_FAILED");
  EXPECT_FALSE(fsys::exists(fsys::path(paths_.Temporary) / "distribution"));
  EXPECT_FALSE(fsys::exists(fsys::path(paths_.Temporary) / "archive"));
  EXPECT_FALSE(fsys::exists(fsys::path(paths_.Root) / "install" / "game"));
  EXPECT_FALSE(deployment::InstalledStateFor(*journal_, Background(), "inst-1")->first);
}

// A custom instance root lies in a folder its user owns, who exchanges it
// with another instance's tree of the same shape while an install's staging
// is cleared: the staging is removed beneath the root held from the anchor,
// so the other tree's staging is never removed and the held root's always
// is. Without an opener nothing is removed.
TEST(InstallStaging, ClearedOnlyBeneathTheHeldRootWhateverStandsAtItsName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the folder's owner";
  constexpr std::uint32_t kUser = 60007;
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string home = dir.File("home");
  const runtime::InstancePaths paths = fixtures::InstancePathsUnder(home + "/instance");
  const std::string other = home + "/other";
  for (const std::string& top : {paths.Root, other}) {
    fsys::create_directories(top + "/tmp/distribution");
    fsys::create_directories(top + "/tmp/archive/server_zip");
    std::ofstream(top + "/tmp/distribution/server_zip.bin") << "staged";
  }
  ASSERT_EQ(test::RunCommand("chown " + std::to_string(kUser) + ":" + std::to_string(kUser) + " '" + home + "'").first,
            0);
  const fs::Dir held = fs::Dir::Open(paths.Root).value();
  const auto opener = [&held](const Context&) { return held.Clone(); };
  cleanInstallStaging(paths, nullptr);
  EXPECT_TRUE(fsys::exists(paths.Temporary + "/distribution/server_zip.bin"));

  const test::TreeState victim = test::SnapshotTree(other);
  auto racer = test::LinkRacer::Start({.uid = kUser, .gid = kUser, .folder = paths.Root, .decoy = other,
                                       .max_swaps = 3000, .pause_us = 1, .decoy_in_place = true});
  ASSERT_TRUE(racer) << racer.error().Message();
  int left = 0;
  for (int round = 0; round < 500; ++round) {
    const fs::RelPath staged = fs::RelPath::MustParse("tmp/distribution");
    ASSERT_TRUE(held.MkdirAll(staged, 0700));
    ASSERT_TRUE(held.MkdirAll(fs::RelPath::MustParse("tmp/archive/server_zip"), 0700));
    cleanInstallStaging(paths, opener);
    if (held.Lstat(staged) || held.Lstat(fs::RelPath::MustParse("tmp/archive"))) ++left;
  }
  const std::size_t swaps = racer->Stop();
  EXPECT_GT(swaps, 0u) << racer->output();
  EXPECT_EQ(test::DiffTrees(victim, test::SnapshotTree(other)), "");
  EXPECT_EQ(left, 0) << "the held root's staging was left in " << left << " rounds";
}

// ROLLBACK to the adapter revision before the last adapter-recipe update:
// the fixture's adapter is that previous revision, signed back into the
// desired state, and its update recipe places the same archive.
class RollbackTest : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    // Loaded as for an update of an instance desired running.
    adapters_.SetPurpose(adapter::PurposeStart);
    gameUpdate_ = true;
    loaded_.reset();
    loaded_ = loadAdapter(archive_);
  }
  RollbackInputs rollbackInputs() {
    return RollbackInputs{.Clock = &clock_,
                          .Journal = *journal_,
                          .Load = [this](const Context& c, std::string_view h, std::string_view i) {
                            return LoadForInstall(c, h, i);
                          },
                          .Supervisor = *supervisor_,
                          .Sources = this,
                          .Client = client_,
                          .Paths = paths_,
                          .OpenRoot = fixtures::HeldRootOpener(paths_.Root, true),
                          .SafetyBackup = [this](const Context&, std::string_view instance,
                                                 std::string_view backup) -> Error {
                            checkedBackup_ = std::string(instance) + "/" + std::string(backup);
                            return backupRefusal_;
                          }};
  }
  void checkpoint(std::string installed, std::string previous) {
    ASSERT_FALSE(deployment::SaveInstalledState(*journal_, Background(),
                                                {.InstanceID = "inst-1",
                                                 .InstalledAdapterRevision = std::move(installed),
                                                 .PreviousAdapterRevision = std::move(previous),
                                                 .SafetyBackupID = "safety-1",
                                                 .UpdatedAt = T0()}));
  }
  Result<CommandResult> rollback() {
    Command c = MakeCommand(CommandType::Rollback, std::string(kHost), 8, "", "inst-1");
    Execution e(nullptr, c, std::nullopt, ExecutionMode{});
    return ExecuteRollback(Background(), rollbackInputs(), e, c);
  }
  static std::string codeOf(const Result<CommandResult>& r) {
    return r && r->Failure ? r->Failure->Code : (r ? "" : r.error().Message());
  }

  Error backupRefusal_;
  std::string checkedBackup_;
};

TEST_F(RollbackTest, RefusalsLeaveTheCheckpointAndTheFilesAsTheyWere) {
  EXPECT_EQ(codeOf(rollback()), "ROLLBACK_CHECKPOINT_UNAVAILABLE");  // never updated
  // The desired state still signs the newer revision.
  checkpoint(signed_.revision, std::string(64, 'c'));
  EXPECT_EQ(codeOf(rollback()), "ROLLBACK_TARGET_NOT_SIGNED");
  checkpoint(std::string(64, 'b'), signed_.revision);
  backupRefusal_ = backup::ErrRepositoryAuthorization;
  EXPECT_EQ(codeOf(rollback()), "BACKUP_REPOSITORY_REAUTHORIZATION_REQUIRED");
  backupRefusal_ = Error::New("backup is DELETING");
  EXPECT_EQ(codeOf(rollback()), "SAFETY_BACKUP_NOT_READY");
  EXPECT_EQ(checkedBackup_, "inst-1/safety-1");
  auto state = deployment::InstalledStateFor(*journal_, Background(), "inst-1");
  ASSERT_TRUE(state && state->first);
  EXPECT_EQ(state->second.PreviousAdapterRevision, signed_.revision);
  EXPECT_FALSE(fsys::exists(fsys::path(paths_.Root) / "install" / "game"));
}

TEST_F(RollbackTest, RunsThePreviousAdaptersUpdateRecipeAndUsesTheCheckpointUp) {
  checkpoint(std::string(64, 'b'), signed_.revision);
  auto got = rollback();
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->State, 1) << codeOf(got);
  fsys::path game = fsys::path(paths_.Root) / "install" / "game";
  std::ifstream version(game / "version.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(version), {}), "0.217.46");
  auto state = deployment::InstalledStateFor(*journal_, Background(), "inst-1");
  ASSERT_TRUE(state && state->first);
  EXPECT_EQ(state->second.InstalledAdapterRevision, signed_.revision);
  EXPECT_TRUE(state->second.PreviousAdapterRevision.empty());
  EXPECT_TRUE(state->second.SafetyBackupID.empty());
  // The checkpoint is used up.
  EXPECT_EQ(codeOf(rollback()), "ROLLBACK_CHECKPOINT_UNAVAILABLE");
}

TEST_F(RollbackTest, AFailedRecipeKeepsTheCheckpointAndReportsTheInstanceStopped) {
  checkpoint(std::string(64, 'b'), signed_.revision);
  serve(std::string(archive_.size(), 'x'));  // the mirror serves other bytes than the signed digest
  auto got = rollback();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->State, 3);
  EXPECT_EQ(codeOf(got), "DISTRIBUTION_INTEGRITY_FAILED");
  EXPECT_FALSE(fsys::exists(fsys::path(paths_.Temporary) / "distribution"));
  EXPECT_FALSE(fsys::exists(fsys::path(paths_.Temporary) / "archive"));
  EXPECT_EQ(deployment::InstalledStateFor(*journal_, Background(), "inst-1")->second.PreviousAdapterRevision,
            signed_.revision);
  // Completed with the next actual snapshot (the instance STOPPED at the
  // desired revision), which the dispatcher journals with the result.
  EXPECT_EQ(got->ActualRevision, 1u);
}

TEST_F(RollbackTest, AnInstanceAlreadyAtThePreviousRevisionOnlyClearsTheCheckpoint) {
  checkpoint(signed_.revision, signed_.revision);
  backupRefusal_ = Error::New("not asked");
  auto got = rollback();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->State, 1) << codeOf(got);
  EXPECT_TRUE(checkedBackup_.empty()) << "nothing is reinstalled, so no backup is needed";
  EXPECT_FALSE(fsys::exists(fsys::path(paths_.Root) / "install" / "game"));
  EXPECT_TRUE(deployment::InstalledStateFor(*journal_, Background(), "inst-1")->second.PreviousAdapterRevision.empty());
}

// The adapter-recipe game update accepts an update recipe only when an
// ACTIVATE step places the files in the install folder, and no ACTIVATE
// step aims anywhere else. (A target written with back slashes never
// reaches it: the manifest check refuses such a path.)
TEST_F(RollbackTest, AGameUpdatePlanActivatesOnlyIntoTheInstallFolder) {
  auto steps = [](std::string activate_target, bool activate) {
    std::string out = R"([
        {"step_id": "fetch", "primitive": "DISTRIBUTION", "required_capability": "DISTRIBUTION_V1",
         "operation": "FETCH", "distribution_artifact_id": "server"},
        {"step_id": "unpack", "primitive": "ARCHIVE", "required_capability": "ARCHIVE_V1",
         "operation": "EXTRACT", "distribution_artifact_id": "server", "target_relative_path": "install/game"})";
    if (activate) {
      out += R"(,
        {"step_id": "place", "primitive": "ARCHIVE", "required_capability": "ARCHIVE_V1",
         "operation": "ACTIVATE", "distribution_artifact_id": "server", "target_relative_path": ")" +
             activate_target + "\"}";
    }
    return out + "]";
  };
  struct Case {
    const char* name;
    std::string steps;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"below install", steps("install/game", true), true},
      {"the install folder itself", steps("install", true), true},
      {"the config folder", steps("config/game", true), false},
      {"a folder named like install", steps("installer", true), false},
      {"no activation", steps("", false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    updateSteps_ = c.steps;
    loaded_.reset();
    loaded_ = loadAdapter(archive_);
    auto plan = gameUpdatePlan(*loaded_);
    EXPECT_EQ(plan.has_value(), c.accepted) << (plan ? "" : plan.error().Message());
    if (!plan) {
      EXPECT_TRUE(Is(plan.error(), lifecycle::ErrActionComposition)) << plan.error().Message();
    }
  }
}

TEST(GameUpdateDirectoryIdentity, OnlyARealDirectoryHasOne) {
  test::TempDir dir;
  const std::string real = dir.File("recovery");
  fsys::create_directory(real);
  auto id = gameUpdateDirectoryIdentity(*fs::Dir::Open(real));
  ASSERT_TRUE(id) << id.error().Message();
  // The device and inode stat reports, as "<device>:<inode>" in hex.
  const std::string peer = test::RunCommand("stat -c '%D %i' '" + real + "'").second;
  unsigned long long device = 0, inode = 0;
  ASSERT_EQ(std::sscanf(peer.c_str(), "%llx %llu", &device, &inode), 2) << peer;
  char want[64];
  std::snprintf(want, sizeof want, "%08llx:%016llx", device, inode);
  EXPECT_EQ(*id, want);
  EXPECT_EQ(*gameUpdateDirectoryIdentity(*fs::Dir::Open(real)), *id);
  fsys::create_directory_symlink(real, dir.File("link"));
  std::ofstream(dir.File("file")) << "x";

  // Beneath a held root: the same identity, and a link or a file refused.
  const fs::Dir root = *fs::Dir::Open(dir.path().string());
  auto held = gameUpdateDirectoryIdentity(root, fs::RelPath::MustParse("recovery"));
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_EQ(*held, *id);
  EXPECT_TRUE(Is(gameUpdateDirectoryIdentity(root, fs::RelPath::MustParse("link")).error(), ErrUnsafeStorageRoot));
  EXPECT_TRUE(Is(gameUpdateDirectoryIdentity(root, fs::RelPath::MustParse("file")).error(), ErrUnsafeStorageRoot));
  EXPECT_FALSE(gameUpdateDirectoryIdentity(root, fs::RelPath::MustParse("missing")));
}

TEST(InstallPlan, ActionsAdmitOnlyInstallPrimitives) {
  adapter::Action fetch = adapter::DistributionAction{.ID = "fetch", .Operation = "FETCH"};
  adapter::Action start = adapter::ProcessAction{.ID = "launch"};
  auto refused = installPlanActions(adapter::RecipeInstall, {fetch, start}, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), lifecycle::ErrActionComposition));
  EXPECT_NE(refused.error().Message().find("step \"launch\" uses an unavailable primitive"), std::string::npos);
  EXPECT_FALSE(installPlanActions(adapter::RecipeInstall, {}, {}));
  EXPECT_FALSE(installPlanActions(adapter::RecipeUpdate, {fetch}, {}));
  EXPECT_TRUE(installPlanActions(adapter::RecipeInstall, {fetch}, {}));
}

TEST(InstallPlan, DenialTableOrder) {
  ManualClock clock_{T0()};
  Command c = MakeCommand(CommandType::Install, "host-a", 7, "", "inst-1");
  auto code = [&](const Error& cause) {
    CommandResult r = installDeniedResult(clock_, cause, c);
    return r.Failure ? r.Failure->Code : "";
  };
  // A runtime failure anywhere in the cause wins over every row.
  EXPECT_EQ(code(Join(ErrAdapterUnavailable, runtime::NewFailure(runtime::kUnsafeManagedPath, "validate"))),
            "UNSAFE_MANAGED_PATH");
  EXPECT_EQ(code(Join(ErrArchiveFailed, ErrDistributionSource)), "DISTRIBUTION_SOURCE_UNAVAILABLE");
  EXPECT_EQ(code(ErrPublisherSignature), "PUBLISHER_SIGNATURE_INVALID");
  EXPECT_EQ(code(Error::New("other")), "INSTALL_EXECUTION_FAILED");
}

}  // namespace
}  // namespace qb::gamehost::execution::deploy

namespace qb::gamehost::execution::deploy {
namespace {

class InstallHandlerTest : public AssemblyFixture {};

TEST_F(InstallHandlerTest, BoundInTheTableAndRefusedWithoutAnAdapter) {
  installPair();
  secrets_.secrets_["agree-ref"] = encoding::Bytes(32, 7);
  saveState(1, DesiredStopped, std::nullopt);
  auto a = New(options());
  ASSERT_TRUE(a) << a.error().Message();
  auto set = (*a)->HandlerSet();
  ASSERT_TRUE(set.InstallInstance);
  Command c = MakeCommand(CommandType::Install, std::string(kHost), 3, "", "inst-1");
  Execution e(nullptr, c, std::nullopt, ExecutionMode{});
  // Without a payload the command is malformed, not "unavailable".
  c.Payload.reset();
  auto malformed = set.InstallInstance->Execute(Background(), e, c);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error(), ErrInvalidCommand);
  // No adapter of the instance is cached and the service API is out of
  // reach: refused with its code, nothing installed.
  c.Payload = ApplyConfigPayload{.ConfigRevision = "1"};
  auto refused = set.InstallInstance->Execute(Background(), e, c);
  ASSERT_TRUE(refused) << refused.error().Message();
  ASSERT_TRUE(refused->Failure);
  EXPECT_EQ(refused->Failure->Code, "ADAPTER_UNAVAILABLE");
  EXPECT_FALSE(deployment::InstalledStateFor(*journal_, Background(), "inst-1")->first);
}

}  // namespace
}  // namespace qb::gamehost::execution::deploy
