// The SteamCMD payload provider end to end on this machine: a signed
// SteamCMD package (a tar archive made by the system's tar, holding a
// launcher of the fake SteamCMD) prepared by the tools manager into a real
// journal and storage root, the node's workspace granted to a tool account
// of the test's own, SteamCMD run through the helper mode on a
// pseudo-terminal into an empty staging, and the installed app verified.
#include "gamehost/deploy/steamtoolchain/provider.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "gamehost/nodestate/journal/acceptance.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "gamehost/running/platform/adapter.h"
#include "gamehost/deploy/steamtoolchain/toolchain.h"
#include "gamehost/deploy/steamcmd/errors.h"
#include "gamehost/adapter/distribution/tool_errors.h"
#include "gamehost/deploy/toolworkspace/tools_manager.h"
#include "modmanager/executor/managed_private.h"
#include "modmanager/executor/managed_tools.h"
#include "modmanager/executor/executor_test_private.h"
#include "platform/tool_access.h"
#include "platform/tool_process.h"
#include "gamehost/deploy/toolworkspace/tool_package_test_util.h"
#include "support/gamehost/journal_fixture.h"
#include "support/gamehost/local_layout.h"
#include "support/https_server.h"
#include "support/log_capture.h"
#include "support/test_ca.h"
#include "support/run_command.h"
#include "support/run_mark.h"
#include "support/steamcmd/fake_steamcmd.h"
#include "support/temp_dir.h"

namespace qb::gamehost::steamcmd {
namespace {

// The transcripts below spell this id out in their "Success! App" lines, while the identity,
// payload and policy take it from here, so a new id has to be changed in both places.
constexpr std::string_view kApp = "2394010";

// A file that can't be opened reads as an empty string, so a comparison with expected content
// fails instead of throwing.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The tests bend release, policy, pack, staging or the transcript and then run the provider.
// acquisition() hands out pointers to these members, so a change to release, policy or pack
// reaches the provider without rebuilding anything.
class SteamProvider : public ::testing::Test {
 protected:
  // The order matters: the tools manager needs the open journal, and the release and policy copy
  // the package's id, so the package is made before them.
  void SetUp() override {
    // The sweep a toolchain starts with takes only this program's groups.
    ::qb::platform::MarkToolGroupsOf(test::RunMark());
    journal = fixtures::OpenTestJournal(state);
    ASSERT_TRUE(journal);
    root = storage.path().string();
    auto opened = fixtures::OpenLocalLayout(root);
    ASSERT_TRUE(opened) << opened.error().Message();
    layout = *opened;
    pub = storage.File("pub");
    std::filesystem::create_directory(pub);
    // The fake SteamCMD runs as the tool account and reads its transcript from this folder, so
    // that account needs a way in.
    test::OpenToTools(pub);
    makePackage();
    // The callbacks capture the fixture and read its members when called, so a later change to
    // archive or layout is seen by the next call.
    tools = std::make_unique<toolworkspace::ToolsManager>(toolworkspace::ToolsManagerOptions{
        .journal = journal.get(),
        .layout = [this] { return layout; },
        .toolIdentity = [this](const Context&) -> Result<runtime::InstanceIdentity> {
          // The account is the test's own, so its UID can be looked for in the staging's access
          // list after a run.
          return runtime::InstanceIdentity{"qb-tool-steamcmd", tool.account().Name, tool.SID(), false};
        },
        .access = &access,
        .source = [this](const Context&, const distribution::ToolPackageV1&,
                         const std::function<Error(std::string_view)>& sink) -> Error {
          // Counting the calls lets a test show that a ready package is not fetched again, or that
          // a refused acquisition fetched nothing. The archive goes to the sink in one piece, and
          // the sink's error becomes the source's.
          ++downloads;
          return sink(archive);
        },
        .platform = {"UBUNTU", "24.04", "AMD64"}, .clock = &SystemClockInstance(),
    });
    auto made = NewSteamCmdProvider(tools.get(), &runner, &SystemClockInstance());
    ASSERT_TRUE(made);
    provider = std::move(*made);
    staging = storage.File("staging/job-1");
    // The provider wants a staging that exists and is empty; a single file left in it is refused
    // with ErrSteamStagingInvalid.
    std::filesystem::create_directories(staging);
    release.ReleaseID = "0190a000-0000-7000-8000-000000000001";
    // Has to fit the platform given to the tools manager above, UBUNTU on AMD64; "windows-amd64"
    // is refused as not matching this node.
    release.PlatformID = "ubuntu-amd64";
    // The identity, the payload and the policy repeat the same facts and must agree: app, branch
    // "public", and for the first two build 77 with depot 2394012 at manifest 55. Changing the
    // branch in the policy alone makes the release inconsistent.
    release.UpstreamIdentity = {.IdentityType = "STEAM_APP_BUILD", .AppID = std::string(kApp), .Branch = "public",
                                .TargetOS = "linux", .BuildID = "77",
                                .Depots = std::vector<distribution::SteamDepotReference>{{"2394012", "55"}}};
    release.ProviderPayload = {.PayloadType = "STEAM_APP_INFO", .AppID = std::string(kApp), .Branch = "public",
                               .BuildID = "77",
                               .DepotManifests = std::vector<distribution::SteamDepotReference>{{"2394012", "55"}}};
    // The release must reference the tool package that the policy names; with this list empty the
    // acquisition is refused before the package is prepared.
    release.RuntimePackages = {{.PackageID = pack.PackageID, .Version = pack.Version}};
    policy.ProviderConfig = {.Provider = "STEAMCMD", .AppID = std::string(kApp), .GameID = "palworld",
                             .Branch = "public", .LoginMode = "ANONYMOUS", .TargetOS = "linux",
                             .ToolPackageID = pack.PackageID};
    // The path is relative to the staging, while a transcript's files are relative to the install
    // folder: "PalServer.sh" in the transcript becomes game/PalServer.sh here.
    policy.CompatibilityPolicy.RequiredEntrypoints = {"game/PalServer.sh"};
  }

  // The SteamCMD package: a launcher that runs the fake with the
  // transcript the test writes later, as a real package's steamcmd.sh runs
  // linux32/steamcmd.
  void makePackage() {
    // Only the path goes into the package, so a test can swap the transcript between runs while
    // the archive and its digest stay the same.
    transcript = pub + "/transcript.json";
    auto made = toolworkspace::testutil::MakeSteamCmdTestPackage(storage, transcript, 'a');
    ASSERT_TRUE(made);
    // The archive holds the bytes the source delivers and pack describes them. They belong
    // together: altering pack.SHA256 alone makes the preparation fail.
    archive = made->archive;
    pack = made->pack;
  }

  void writeTranscript(const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // run starts. Opening truncates, so a second call replaces the earlier transcript.
    std::ofstream(transcript) << text;
    // Set explicitly because the umask could otherwise keep the file from the tool account, which
    // is neither its owner nor the service.
    std::filesystem::permissions(transcript, std::filesystem::perms(0644));
  }

  // The staging as the deployment hands it over: held, opened anew for each
  // acquisition (tests make it afresh between runs).
  deployment::SteamAcquisition acquisition() {
    // Drops the handle of the previous run first. A test may have removed and remade the staging
    // at the same path, and an old handle would still refer to the removed folder.
    held.reset();
    // If the folder can't be opened, held stays empty and the acquisition carries a null Staging.
    if (auto opened = fs::Dir::Open(staging)) held = std::move(*opened);
    // The result points into the fixture. Its Staging is good only until the next call of
    // acquisition(), which resets held.
    return {.Release = &release, .Policy = &policy, .Package = &pack, .StagingDir = staging,
            .Staging = held ? &*held : nullptr, .Progress = [](std::int64_t) {}};
  }
  // Owns the open staging folder for as long as a run uses the pointer to it.
  std::optional<fs::Dir> held;

  // Declared ahead of the journal, the tools manager and the provider, so the folders are removed
  // only after these are destroyed.
  test::TempDir state, storage;
  test::ToolAccount tool;
  std::unique_ptr<Journal> journal;
  std::string root, pub, transcript, staging, archive;
  std::shared_ptr<const DirectoryLayout> layout;
  ::qb::platform::ToolAccessManager access;
  PlatformSteamCmdRunner runner{test::SteamToolHelperHostPath()};
  // The provider keeps references to the tools manager and the runner, so both are declared before
  // it and destroyed after it.
  std::unique_ptr<toolworkspace::ToolsManager> tools;
  std::unique_ptr<SteamCmdProvider> provider;
  distribution::ToolPackageV1 pack;
  distribution::GameReleaseV1 release;
  distribution::SourcePolicyV2 policy;
  int downloads = 0;
};

// Matches the frozen release in each checked fact: build 77, depot 2394012 at 55 and the required
// entrypoint. The number in the first line, 1715811393, is what the provider reports as the
// measured tool version.
const char* kGood = R"j({"lines": ["Steam Console Client (c) Valve Corporation - version 1715811393",
    "Loading Steam API...OK", "Waiting for user info...OK",
    " Update state (0x61) downloading, progress: 100.00 (1000 / 1000)",
    "Success! App '2394010' fully installed."],
    "files": {"PalServer.sh": "#!/bin/sh\n"},
    "manifest": {"buildid": "77", "depots": {"2394012": "55"}}})j";

TEST_F(SteamProvider, InstallsAndVerifiesTheFrozenBuild) {
  writeTranscript(kGood);
  std::vector<steamInstallDiagnostic> reports;
  provider->onResult = [&](const steamInstallDiagnostic& d) { reports.push_back(d); };
  std::vector<std::pair<std::string, bool>> steps;
  deployment::SteamAcquisition a = acquisition();
  // The step name arrives as a view, so it is copied into a string that stays valid after the
  // callback returns.
  a.LocalStep = [&](std::string_view step, bool done) { steps.emplace_back(step, done); };
  auto outcome = provider->Acquire(Background(), a);
  ASSERT_TRUE(outcome) << outcome.error().Message();
  EXPECT_EQ(outcome->BuildID, "77");
  ASSERT_EQ(outcome->Depots.size(), 1u);
  EXPECT_EQ(outcome->MeasuredToolVersion, "1715811393");
  EXPECT_FALSE(outcome->SelfUpdateObserved);
  EXPECT_EQ(outcome->OutputParserVersion, "STEAMCMD_NODE_PARSE_V3");
  // One acquisition hands over exactly one report, however many steps it went through.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].manifestStatus, "VERIFIED");
  EXPECT_EQ(reports[0].finalizationStep, "COMPLETED");
  EXPECT_EQ(reports[0].snapshotPublishStatus, "DISABLED");
  EXPECT_EQ(reports[0].snapshotSource, "SIGNED_PACKAGE");
  EXPECT_TRUE(reports[0].stdoutCompleted);
  // The publish step comes last and is reported as done even though the snapshot's publish status
  // is DISABLED.
  EXPECT_EQ(steps.back(), (std::pair<std::string, bool>{"PUBLISH_TOOL_SNAPSHOT", true}));
  // The game came from SteamCMD as the tool account; released, it is the
  // service's, and the tool account's grant is gone.
  struct stat st {};
  ASSERT_EQ(::stat((staging + "/game/PalServer.sh").c_str(), &st), 0);
  // The file was written under the tool account's UID, so finding the service's UID here shows
  // that the release changed the owner.
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(slurp(staging + "/game/PalServer.sh"), "#!/bin/sh\n");
  // Numeric output lets the entry be found by UID. The colon after the number keeps a UID such as
  // 100 from matching an entry for 1001.
  auto [rc, acl] = test::RunCommand("getfacl -pn --omit-header " + staging);
  EXPECT_EQ(acl.find("user:" + std::to_string(tool.account().UID) + ":"), std::string::npos) << acl;
  auto record = tools->PackageRecord(Background(), pack.PackageID);
  ASSERT_TRUE(record);
  EXPECT_FALSE(record->MeasuredSHA256);

  // The package stays ready: a second acquisition downloads nothing.
  std::filesystem::remove_all(staging);
  // The first run filled the staging, so the second needs a new, empty folder; acquisition() then
  // opens that one.
  std::filesystem::create_directories(staging);
  ASSERT_FALSE(provider->AcquireAndVerify(Background(), acquisition()));
  EXPECT_EQ(downloads, 1);
}

// A game update of a mod-managed instance stages in the instance's private
// "game-updates" folder. SteamCMD passes through the private folders to its
// stage; once the stage is released they are the service's own again, so
// the next update stages there as well, and a run that fails on the way
// leaves them private too.
TEST_F(SteamProvider, AStageInAPrivateFolderLeavesTheFoldersPrivate) {
  namespace executor = modmanager::executor;
  const std::string instance_root = storage.File("instance-root");
  std::filesystem::create_directory(instance_root);
  auto mods = executor::ensureTestPrivateDirectory(Background(), instance_root, "modmanager", true);
  ASSERT_TRUE(mods) << mods.error().Message();
  auto updates = executor::ensureTestPrivateDirectory(Background(), *mods, "game-updates", true);
  ASSERT_TRUE(updates) << updates.error().Message();
  // Ensuring a folder that already exists doubles as a probe: it fails when the folder is no
  // longer private, as the check after the bare grant below shows. Both levels are probed because
  // SteamCMD passes through both.
  auto stays_private = [&](const std::string& when) {
    auto again = executor::ensureTestPrivateDirectory(Background(), instance_root, "modmanager", true);
    EXPECT_TRUE(again) << when << ": " << again.error().Message();
    auto parent = executor::ensureTestPrivateDirectory(Background(), *mods, "game-updates", true);
    EXPECT_TRUE(parent) << when << ": " << parent.error().Message();
  };
  struct Run {
    std::string stage;
    const char* transcript;
    bool succeeds;
  };
  // The last run installs build 78 against the frozen 77. It fails in the verification, after
  // SteamCMD has written to the stage, so the grant was in place and has to be undone on the error
  // path.
  const Run runs[] = {
      {"update-1", kGood, true},
      {"update-2", kGood, true},
      {"update-3", R"j({"lines": ["Success! App '2394010' fully installed."], "files": {"PalServer.sh": "x"},
        "manifest": {"buildid": "78", "depots": {"2394012": "55"}}})j", false},
  };
  for (const Run& r : runs) {
    auto held = fs::Dir::Open(*updates);
    ASSERT_TRUE(held) << held.error().Message();
    ASSERT_TRUE(executor::CreateModToolDirectoryAt(Background(), *held, r.stage)) << r.stage;
    // acquisition() reads this member, so it must point at the new stage before the call below.
    staging = *updates + "/" + r.stage;
    writeTranscript(r.transcript);
    Error err = provider->AcquireAndVerify(Background(), acquisition());
    // An Error is true when it holds a failure. For "update-3" succeeds is false, so the expected
    // value is true.
    EXPECT_EQ(static_cast<bool>(err), !r.succeeds) << r.stage << ": " << err.Message();
    if (r.succeeds) EXPECT_TRUE(std::filesystem::exists(staging + "/game/PalServer.sh")) << r.stage;
    stays_private(r.stage);
  }

  // A run cut short between the grant and the release (the service
  // stopped) leaves the passage; the start-up clean-up closes it.
  {
    auto held = fs::Dir::Open(*updates);
    ASSERT_TRUE(held) << held.error().Message();
    ASSERT_TRUE(executor::CreateModToolDirectoryAt(Background(), *held, "update-4"));
  }
  // Granting directly and never releasing leaves the state of an interrupted run. The manager is
  // the one the tools manager uses.
  ASSERT_FALSE(access.GrantToolWrite(Background(), tool.account(), *updates + "/update-4"));
  // The grant named only update-4, yet its parent fails the probe, since the passage to the stage
  // runs through it.
  EXPECT_FALSE(executor::ensureTestPrivateDirectory(Background(), *mods, "game-updates", true)) << "the passage shows";
  auto held_updates = fs::Dir::Open(*updates);
  ASSERT_TRUE(held_updates) << held_updates.error().Message();
  // Takes the folder that holds the stages, not the stage itself. A false Error means success.
  EXPECT_FALSE(tools->CloseStagingPassage(Background(), *held_updates));
  stays_private("clean-up");
  // Closing again succeeds, so the clean-up can be repeated at a start where no run was cut short.
  EXPECT_FALSE(tools->CloseStagingPassage(Background(), *held_updates)) << "nothing left to close";
  // Built without a toolIdentity callback, this manager can't tell whose passage to close and
  // reports ErrToolsUnavailable instead of success.
  toolworkspace::ToolsManager bare({.journal = journal.get(), .layout = [this] { return layout; }, .access = &access,
                                    .clock = &SystemClockInstance()});
  EXPECT_TRUE(Is(bare.CloseStagingPassage(Background(), *held_updates), tools::ErrToolsUnavailable));
}

TEST_F(SteamProvider, RefusalsBeforeAnythingRuns) {
  writeTranscript(kGood);
  std::vector<steamInstallDiagnostic> reports;
  provider->onResult = [&](const steamInstallDiagnostic& d) { reports.push_back(d); };
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string message;
  };
  // The cases change the members that acquisition() points at, so clean copies are kept to undo
  // one case before the next.
  const distribution::GameReleaseV1 good_release = release;
  const distribution::SourcePolicyV2 good_policy = policy;
  const Case cases[] = {
      {"not a steam payload", [&] { release.ProviderPayload.PayloadType = "OFFICIAL_HTTP_ARTIFACTS"; },
       "release facts are not a consistent steam execution"},
      {"branch", [&] { policy.ProviderConfig.Branch = "beta"; },
       "release facts are not a consistent steam execution: policy, identity, and payload disagree"},
      {"unreferenced", [&] { release.RuntimePackages.clear(); },
       "release facts are not a consistent steam execution: tool package is not referenced by the release"},
      {"platform", [&] { release.PlatformID = "windows-amd64"; },
       "release facts are not a consistent steam execution: release platform \"windows-amd64\" does not match this "
       "node"},
  };
  for (const Case& c : cases) {
    release = good_release;
    policy = good_policy;
    // Runs after the reset, so one fact is wrong at a time and the expected message belongs to
    // that fact.
    c.change();
    Error err = provider->AcquireAndVerify(Background(), acquisition());
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(Is(err, ErrSteamPayloadInvalid)) << c.name;
    // The sentinel is the same for the four cases; the exact text tells which check refused.
    EXPECT_EQ(err.Message(), c.message) << c.name;
  }
  // With the facts good again, the left-over file is the one reason for the refusal that follows.
  release = good_release;
  policy = good_policy;
  EXPECT_TRUE(std::filesystem::is_empty(staging)) << "a refusal touched the staging";
  std::ofstream(staging + "/left-over") << "x";
  Error busy = provider->AcquireAndVerify(Background(), acquisition());
  EXPECT_TRUE(Is(busy, ErrSteamStagingInvalid)) << busy.Message();
  EXPECT_EQ(downloads, 0) << "the package was prepared for a refused acquisition";
  // These refusals come before an installation is attempted, so onResult is not called, unlike for
  // the verification failures below.
  EXPECT_TRUE(reports.empty());
  EXPECT_TRUE(Is(NewSteamCmdProvider(nullptr, &runner, &SystemClockInstance()).error(), tools::ErrToolsUnavailable));
  EXPECT_TRUE(Is(NewSteamCmdProvider(tools.get(), nullptr, &SystemClockInstance()).error(), ErrSteamRunnerUnavailable));
  EXPECT_EQ(NewSteamCmdProvider(tools.get(), &runner, nullptr).error().Message(), "SteamCMD provider clock is required");
}

TEST_F(SteamProvider, VerificationFailuresAreReported) {
  struct Case {
    std::string name;
    std::string transcript;
    std::string status;
    Error sentinel;
  };
  // Each case departs from the frozen release in one respect and names the manifest status it must
  // end in. The last has no sentinel: an empty Error is false, so the sentinel check is skipped
  // and only failure, status and code are tested.
  const Case cases[] = {
      {"other build", R"j({"lines": ["Success! App '2394010' fully installed."], "files": {"PalServer.sh": "x"},
        "manifest": {"buildid": "78", "depots": {"2394012": "55"}}})j",
       "BUILD_MISMATCH", ErrSteamTargetDrifted},
      {"depots", R"j({"lines": ["Success! App '2394010' fully installed."], "files": {"PalServer.sh": "x"},
        "manifest": {"buildid": "77", "depots": {"2394012": "56"}}})j",
       "DEPOT_MISMATCH", ErrSteamTargetDrifted},
      {"entrypoint", R"j({"lines": ["Success! App '2394010' fully installed."], "files": {"Other.sh": "x"},
        "manifest": {"buildid": "77", "depots": {"2394012": "55"}}})j",
       "ENTRYPOINT_MISSING", ErrSteamEntrypointMissing},
      // Exit 7 with the completion line but no fully installed mark.
      {"incomplete", R"j({"lines": ["Success! App '2394010' fully installed."], "exit": 7, "files": {"PalServer.sh": "x"},
        "manifest": {"buildid": "77", "depots": {"2394012": "55"}, "fully_installed": false}})j",
       "INCOMPLETE_OR_CONFLICTING", ErrSteamVerifyFailed},
      {"no manifest", R"j({"lines": ["Success! App '2394010' fully installed."]})j", "UNREADABLE", Error{}},
  };
  for (const Case& c : cases) {
    // An earlier case leaves its files behind, and a staging that isn't empty would be refused
    // before the verification under test.
    std::filesystem::remove_all(staging);
    std::filesystem::create_directories(staging);
    writeTranscript(c.transcript);
    std::vector<steamInstallDiagnostic> reports;
    // Set anew in each round because the hook refers to that round's own vector, which is gone
    // when the round ends.
    provider->onResult = [&](const steamInstallDiagnostic& d) { reports.push_back(d); };
    Error err = provider->AcquireAndVerify(Background(), acquisition());
    ASSERT_TRUE(err) << c.name;
    if (c.sentinel) EXPECT_TRUE(Is(err, c.sentinel)) << c.name << ": " << err.Message();
    ASSERT_EQ(reports.size(), 1u) << c.name;
    EXPECT_EQ(reports[0].manifestStatus, c.status) << c.name;
    EXPECT_FALSE(reports[0].errorCode.empty()) << c.name;
    // The grant is revoked on every way out.
    auto [rc, acl] = test::RunCommand("getfacl -pn --omit-header " + staging);
    EXPECT_EQ(acl.find("user:" + std::to_string(tool.account().UID) + ":"), std::string::npos) << c.name << acl;
  }
}

TEST_F(SteamProvider, APackageThatDoesNotMatchItsDescriptorIsNotPrepared) {
  writeTranscript(kGood);
  // The source still delivers the original archive, so the descriptor and the bytes now disagree.
  pack.SHA256 = std::string(64, '0');
  Error err = provider->AcquireAndVerify(Background(), acquisition());
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, tools::ErrToolArchiveInvalid)) << err.Message();
  // The wrapped message names the failing step, while Is() still finds the archive error
  // underneath.
  EXPECT_NE(err.Message().find("SteamCMD preparation failed: prepare_tool_package"), std::string::npos)
      << err.Message();
  // A failed preparation leaves no package record, so a later acquisition can't take the package
  // for ready.
  EXPECT_TRUE(Is(tools->PackageRecord(Background(), pack.PackageID).error(), deployment::ErrToolInventoryMissing));
}

// The assembled road: the toolchain as the execution assembly builds it,
// with the platform adapter's own SteamCMD tool account, the HTTPS archive
// source against a TLS server on loopback, and the progress monitor writing
// the command's checkpoints.
TEST_F(SteamProvider, TheAssembledToolchainInstallsThroughItsFactory) {
  writeTranscript(kGood);
  test::TestCA ca;
  // The certificate comes from the test CA, whose PEM the toolchain gets as its root below;
  // without it the TLS connection would not be accepted.
  test::HttpsServer server(ca.IssueServer());
  server.Handle("/steamcmd_linux.tar.gz", [&](const test::HttpRequest&, test::HttpResponse& res) { res.body = archive; });
  // The fixture's own source ignores the URL, but the toolchain's HTTPS source downloads from it,
  // so it must be set before the acquisition.
  pack.URL = server.URL("/steamcmd_linux.tar.gz");
  std::unique_ptr<runtime::NativeAdapter> native = hostplatform::CurrentForLocalDesktopWithConsoleHelper("", SystemClockInstance());
  // The callback holds native by reference, so native is declared first and outlives it. Preparing
  // the identity again is how it learns the account name to remove.
  test::SharedSteamToolAccount shared_account([&native] {
    if (auto id = native->PrepareIdentity(Background(), kSteamToolIdentity)) {
      (void)::qb::platform::RemoveSystemAccount(Background(), id->Name, ::qb::platform::NoRecordedFolders);
    }
  });
  auto identity = native->PrepareIdentity(Background(), kSteamToolIdentity);
  ASSERT_TRUE(identity) << identity.error().Message();

  // The progress monitor writes its checkpoints to a command in the journal, so the command is
  // accepted first, under the id the acquisition carries.
  ASSERT_TRUE(Accept(*journal, Background(), fixtures::MakeCommand(CommandType::Install, "host-1", 1, "cmd-install")));
  auto logs = std::make_shared<test::LogCapture>();
  // Hides the fixture's download counter of the same name; this one belongs to the toolchain.
  download::DeploymentDownloadObservations downloads;
  // The journal, native adapter, observations and clock are passed as pointers, so they must live
  // longer than the chain.
  auto chain = SteamToolchain::New({.journal = journal.get(),
                                    .layout = [this] { return layout; },
                                    .native = native.get(),
                                    .helperExecutable = test::SteamToolHelperHostPath(),
                                    .platform = {"UBUNTU", "24.04", "AMD64"},
                                    .source = {.rootCAPEM = ca.cert_pem(), .admitLoopbackForTests = true},
                                    .logger = log::Logger(logs),
                                    .downloads = &downloads,
                                    .clock = &SystemClockInstance()});
  ASSERT_TRUE(chain) << chain.error().Message();
  // The first call returns the factory and the second makes a provider. The local name hides the
  // fixture's provider, which plays no part here.
  auto provider = (*chain)->SteamProviderFactory()();
  ASSERT_TRUE(provider) << provider.error().Message();
  deployment::SteamAcquisition a = acquisition();
  a.Deployment = {.OperationID = "cmd-install", .CommandID = "cmd-install", .InstanceID = "inst-1"};
  Error err = (*provider)->AcquireAndVerify(Background(), a);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(std::filesystem::exists(staging + "/game/PalServer.sh"));
  auto record = Record(*journal, Background(), "cmd-install");
  ASSERT_TRUE(record && record->Checkpoint);
  EXPECT_EQ(record->Checkpoint->StageKey, "DOWNLOADING");
  // SteamCMD's line in kGood says 100.00, yet the checkpoint holds 55: it does not carry
  // SteamCMD's own percentage. The depot's manifest id is also 55, but has nothing to do with it.
  EXPECT_EQ(record->Checkpoint->Progress, 55);
  bool result_logged = false;
  // Compares the whole message, so a change to the logged text has to be made here too.
  for (const auto& r : logs->Records()) result_logged = result_logged || r.message == "SteamCMD 安装结果核验";
  EXPECT_TRUE(result_logged);
  // Options without a journal, adapter or clock are refused with an error instead of giving a
  // chain.
  EXPECT_FALSE(SteamToolchain::New({}));
}

}  // namespace
}  // namespace qb::gamehost::steamcmd
