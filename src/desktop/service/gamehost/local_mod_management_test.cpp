#include "desktop/service/localmods/local_mod_management.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/fs/fs.h"
#include "base/metrics/metrics.h"
#include "base/sqlite/sqlite.h"
#include "desktop/service/gamehost/gamehost_control.h"
#include "desktop/service/gamehost/gamehost_execution_bridge.h"
#include "desktop/service/gamehost/gamehost_runtime_test_util.h"
#include "desktop/service/gamehost/gamehost_storage_moddir.h"
#include "desktop/service/localmods/local_mod_protection_lookup.h"
#include "desktop/service/gamehost/local_mods_test_fixture.h"
#include "desktop/service/network/network_actor.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/persistence/journal/operations.h"
#include "modmanager/persistence/journal/protection.h"
#include "support/link_race.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

namespace mm = ::qb::modmanager;
namespace stdfs = std::filesystem;

constexpr std::string_view kInstance = "0190f5a2-4c1d-7b3e-8a9f-00000000a001";
constexpr std::string_view kModHost = "0190f5a2-4c1d-7b3e-8a9f-00000000b001";
const mm::domain::Digest kRoots{std::string(64, 'a')};

unsigned mode(const stdfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool hasCode(const Error& err, const mm::domain::ErrorCode& code) { return mm::domain::HasCode(err, code); }

class attachedNetwork final : public GameHostAttachmentValidator {
 public:
  Error ValidateGameHostAttachment(const Context&, std::string_view, const gamehost::DesiredNetworkAttachment&) override {
    return {};
  }
};

class LocalModManagement : public ::testing::Test, public localModsFixture {
 protected:
  void SetUp() override { openAll(); }
  void TearDown() override { closeAll(); }
};

// The mod journal lives in the private "db" folder of the private
// "modmanager" folder of the game host's state, and a second opening finds
// what the first left.
TEST_F(LocalModManagement, OpensItsStateBelowTheGameHostRoot) {
  EXPECT_EQ(mode(stateRoot()), 0700u);
  EXPECT_EQ(mode(stateRoot() / "db"), 0700u);
  EXPECT_TRUE(stdfs::is_regular_file(stateRoot() / "db" / "journal.sqlite3"));
  const LocalModManagementOptions& o = mods.Options.front();
  EXPECT_EQ(o.Scope, "PRODUCTION");
  EXPECT_TRUE(o.Features.Management);
  EXPECT_FALSE(o.Features.NativeApplication || o.Features.WorkshopAcquisition);
  ASSERT_NE(o.Journal, nullptr);
  ASSERT_TRUE(o.Trust);
  // The trust, scope and sources come from the runtime settings.
  ASSERT_TRUE(o.Settings);
  EXPECT_EQ(o.Settings->Scope, "PRODUCTION");
  ASSERT_TRUE(o.Sources);
  EXPECT_TRUE(o.WorkshopConsumers.empty()) << "the service registers no Workshop consumer itself";
  ASSERT_TRUE(o.Volume);
  ASSERT_FALSE(mm::journal::BeginLocalProtection(*o.Journal, Background(), mm::domain::ID(std::string(kInstance)),
                                                 mm::domain::ID(std::string(kModHost)),
                                                 mm::domain::NewDecimal(1).value(), kRoots));
  EXPECT_FALSE(mods.Close());
  mods.Close = nullptr;

  auto again = OpenLocalModManagement(Background(), host.runtime->ServiceLayout(), host.runtime->clock());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(hasCode(mm::journal::LocalProtectionRequired(*again->Options.front().Journal, Background(),
                                                           mm::domain::ID(std::string(kInstance)))
                          .error(),
                      mm::domain::CodeRecoveryRequired));
  EXPECT_FALSE(again->Close());
}

// Every folder of the mod state tree is there after an opening; a journal
// that went missing while stages or instance journals remain is refused,
// and without them a new journal is made.
TEST_F(LocalModManagement, RefusesStateWhoseJournalWentMissing) {
  for (const char* name : {"db", "cache", "staging", "instances", "game-updates", "workshop-handoff",
                           "workshop-content"}) {
    EXPECT_EQ(mode(stateRoot() / name), 0700u) << name;
  }
  EXPECT_FALSE(mods.Close());
  mods.Close = nullptr;
  stdfs::remove(stateRoot() / "db" / "journal.sqlite3");
  auto refused = OpenLocalModManagement(Background(), host.runtime->ServiceLayout(), host.runtime->clock());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(hasCode(refused.error(), mm::domain::CodeRecoveryRequired)) << refused.error().Message();
  for (const char* name : {"staging", "instances", "workshop-content"}) stdfs::remove_all(stateRoot() / name);
  auto fresh = OpenLocalModManagement(Background(), host.runtime->ServiceLayout(), host.runtime->clock());
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_TRUE(stdfs::is_regular_file(stateRoot() / "db" / "journal.sqlite3"));
  EXPECT_FALSE(fresh->Close());
}

// Opening over the states a mod state tree can be in: absent, fresh
// (seeded from the release profile only while empty) and established.
class LocalModOpening : public ::testing::Test, public localModsFixture {
 protected:
  void SetUp() override { openHost(); }
  void TearDown() override { closeAll(); }
  // A release profile whose settings seed a fresh tree.
  const std::string stock = testModRuntimeSettings("PRODUCTION", testModTrust());
  const std::string profile = R"({"prior_trust_digests": [], "runtime": )" + stock + "}";
};

TEST_F(LocalModOpening, WithoutTreeOrProfileTheMachineHasNoLocalModManagement) {
  auto opened = OpenLocalModManagement(Background(), host.runtime->ServiceLayout(), host.runtime->clock(), nullptr, "");
  ASSERT_TRUE(opened) << opened.error().Message();
  EXPECT_TRUE(opened->Options.empty());
  ASSERT_TRUE(opened->Close);
  EXPECT_FALSE(opened->Close());
  EXPECT_FALSE(stdfs::exists(stateRoot())) << "an opening without mod management created its tree";
}

TEST_F(LocalModOpening, AFreshTreeIsSeededFromTheProfileOnlyWhileEmpty) {
  for (const bool madeEmpty : {false, true}) {
    SCOPED_TRACE(madeEmpty ? "an empty tree" : "no tree");
    stdfs::remove_all(stateRoot());
    if (madeEmpty) {
      stdfs::create_directories(stateRoot());
      stdfs::permissions(stateRoot(), stdfs::perms::owner_all);
    }
    auto opened = OpenLocalModManagement(Background(), host.runtime->ServiceLayout(), host.runtime->clock(), nullptr, profile);
    ASSERT_TRUE(opened) << opened.error().Message();
    ASSERT_EQ(opened->Options.size(), 1u);
    EXPECT_EQ(opened->Options.front().Scope, "PRODUCTION");
    EXPECT_EQ(mode(stateRoot()), 0700u);
    std::ifstream in(stateRoot() / "runtime.json", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), stock) << "the profile's settings, byte for byte";
    for (const char* name : {"db", "cache", "workshop-handoff", "staging", "instances", "game-updates",
                             "workshop-content"}) {
      EXPECT_EQ(mode(stateRoot() / name), 0700u) << name;
    }
    EXPECT_TRUE(stdfs::is_regular_file(stateRoot() / "db" / "journal.sqlite3"));
    EXPECT_FALSE(opened->Close());
  }
}

TEST_F(LocalModOpening, ATreeWithoutSettingsThatCannotBeSeededNeedsRecovery) {
  struct row {
    std::string name;
    std::string entry;  // made in the tree; empty: the tree stays empty
    bool withProfile;
  };
  const std::vector<row> rows = {
      {"an empty tree and no profile", "", false},
      {"a stray file and a profile", "note.txt", true},
      {"a stray folder and no profile", "db", false},
      {"a stray folder and a profile", "db", true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    stdfs::remove_all(stateRoot());
    stdfs::create_directories(stateRoot());
    if (r.entry == "db") stdfs::create_directories(stateRoot() / r.entry);
    if (r.entry == "note.txt") std::ofstream(stateRoot() / r.entry) << "x";
    auto refused = OpenLocalModManagement(Background(), host.runtime->ServiceLayout(), host.runtime->clock(), nullptr,
                                          r.withProfile ? std::string_view(profile) : std::string_view());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(hasCode(refused.error(), mm::domain::CodeRecoveryRequired)) << refused.error().Message();
    EXPECT_FALSE(stdfs::exists(stateRoot() / "runtime.json")) << "settings were seeded into a tree that held state";
  }
}

TEST_F(LocalModOpening, SettingsThatAreNotAPlainFileAreUnavailable) {
  stdfs::create_directories(stateRoot() / "runtime.json");
  auto refused = OpenLocalModManagement(Background(), host.runtime->ServiceLayout(), host.runtime->clock(), nullptr, profile);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(hasCode(refused.error(), mm::domain::CodeCapabilityUnavailable)) << refused.error().Message();
  EXPECT_FALSE(stdfs::exists(stateRoot() / "db")) << "the journal opened over settings that cannot be read";
}

// A link in place of the journal folder is refused before any journal
// opens.
TEST_F(LocalModManagement, RefusesALinkInPlaceOfItsJournalFolder) {
  EXPECT_FALSE(mods.Close());
  mods.Close = nullptr;
  stdfs::remove_all(stateRoot() / "db");
  stdfs::create_directories(dir.path() / "elsewhere");
  stdfs::create_symlink(dir.path() / "elsewhere", stateRoot() / "db");
  EXPECT_FALSE(OpenLocalModManagement(Background(), host.runtime->ServiceLayout(), host.runtime->clock()));
  EXPECT_TRUE(stdfs::is_empty(dir.path() / "elsewhere"));
}

// The assembly binds the handler and advertises the tokens of its features,
// and refuses features it cannot carry.
TEST_F(LocalModManagement, AssemblesTheHandlerWithTheTokensOfItsFeatures) {
  struct tc {
    const char* name;
    void (*change)(LocalModManagementOptions&) = nullptr;
    std::vector<std::string> tokens;  // empty: refused
  };
  const std::vector<tc> cases = {
      // With a native runtime the native configuration family and its
      // drivers are offered; without runtime layouts nothing beside the
      // game's files is.
      {"as opened", [](LocalModManagementOptions&) {},
       {"MOD_MANAGEMENT_V1", "MOD_NATIVE_APPLICATION_V1", "MOD_DYNAMIC_COS_MIRROR_V1",
        "MOD_FAMILY_DIRECTORY_PACKAGE_V1", "MOD_FAMILY_STRUCTURED_ACTIVATION_V1", "MOD_DRIVER_PALWORLD_WORKSHOP_V1",
        "MOD_DRIVER_INI_REPEAT_V1", "MOD_DIRECTORY_UNINSTALL_V1", "MOD_GAME_UPDATE_PROOF_V1"}},
      {"native first installs need exact files",
       [](LocalModManagementOptions& o) { o.Features.DirectoryExactFiles = true; },
       {"MOD_MANAGEMENT_V1", "MOD_NATIVE_APPLICATION_V1", "MOD_DIRECTORY_EXACT_FILES_V1",
        "MOD_NATIVE_FIRST_INSTALL_V1", "MOD_DYNAMIC_COS_MIRROR_V1", "MOD_FAMILY_DIRECTORY_PACKAGE_V1",
        "MOD_FAMILY_STRUCTURED_ACTIVATION_V1", "MOD_DRIVER_PALWORLD_WORKSHOP_V1", "MOD_DRIVER_INI_REPEAT_V1",
        "MOD_DIRECTORY_UNINSTALL_V1", "MOD_GAME_UPDATE_PROOF_V1"}},
      {"native features need a native runtime factory",
       [](LocalModManagementOptions& o) {
         o.NativeFactory = nullptr;
         o.Features.NativeApplication = o.Features.DirectoryExactFiles = true;
       },
       {"MOD_MANAGEMENT_V1", "MOD_DIRECTORY_EXACT_FILES_V1", "MOD_DYNAMIC_COS_MIRROR_V1",
        "MOD_FAMILY_DIRECTORY_PACKAGE_V1", "MOD_DIRECTORY_UNINSTALL_V1", "MOD_GAME_UPDATE_PROOF_V1"}},
      // The opening offers directory uninstall; a host that leaves it out
      // does not advertise it.
      {"without directory uninstall", [](LocalModManagementOptions& o) { o.DirectoryUninstall = false; },
       {"MOD_MANAGEMENT_V1", "MOD_NATIVE_APPLICATION_V1", "MOD_DYNAMIC_COS_MIRROR_V1",
        "MOD_FAMILY_DIRECTORY_PACKAGE_V1", "MOD_FAMILY_STRUCTURED_ACTIVATION_V1", "MOD_DRIVER_PALWORLD_WORKSHOP_V1",
        "MOD_DRIVER_INI_REPEAT_V1", "MOD_GAME_UPDATE_PROOF_V1"}},
      {"no management", [](LocalModManagementOptions& o) { o.Features.Management = false; }, {}},
      {"invalid features", [](LocalModManagementOptions& o) { o.Features.WorkshopCheckProgress = true; }, {}},
      {"no journal", [](LocalModManagementOptions& o) { o.Journal = nullptr; }, {}},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    LocalModManagementOptions options = mods.Options.front();
    c.change(options);
    auto assembled = AssembleLocalGameHostExecution(*host.runtime, {.ModManagement = std::move(options)});
    if (c.tokens.empty()) {
      ASSERT_FALSE(assembled);
      EXPECT_TRUE(hasCode(assembled.error(), mm::domain::CodeCapabilityUnavailable)) << assembled.error().Message();
      continue;
    }
    ASSERT_TRUE(assembled) << assembled.error().Message();
    const localModManagement* management = (*assembled)->ModManagement();
    ASSERT_NE(management, nullptr);
    EXPECT_EQ(management->capabilities(), c.tokens);
    EXPECT_TRUE((*assembled)->Assembly().HandlerSet().ModManagement);
    EXPECT_TRUE(management->Handler());
    // Native plans are checked, not refused for want of checks.
    const mm::commit::NativeChecks& native = management->nativeChecks();
    EXPECT_TRUE(native.WorkshopPlanBinding && native.IsNativeIntegration && native.NativeExecutionPolicy &&
                native.NativeBasePolicyDigest && native.NativeBindings && native.DynamicPlanBindings &&
                native.RetainedPlanBindings && native.Describe);
  }
}

// The execution assembly's Workshop tool reaches the release runtime only
// for runtime settings that trust a SteamCMD package.
TEST_F(LocalModManagement, TheReleaseRuntimeHoldsTheWorkshopToolOfTrustedSettings) {
  LocalModManagementOptions plain = mods.Options.front();
  auto without = AssembleLocalGameHostExecution(*host.runtime, {.ModManagement = std::move(plain)});
  ASSERT_TRUE(without) << without.error().Message();
  ASSERT_NE((*without)->ModManagement(), nullptr);
  EXPECT_EQ((*without)->ModManagement()->workshopTool(), nullptr);
  EXPECT_FALSE((*without)->ModManagement()->releaseRuntime().OpenWorkshopTool);
  // One execution assembly over a runtime at a time: the supervisor's mod
  // hooks read it.
  without->reset();

  LocalModManagementOptions trusted = mods.Options.front();
  auto settings = std::make_shared<mm::releases::MappingConfig>();
  settings->WorkshopTools = {{"0190a000-0000-7000-8000-000000000001", std::string(64, 'b')}};
  trusted.Settings = settings;
  auto with = AssembleLocalGameHostExecution(*host.runtime, {.ModManagement = std::move(trusted)});
  ASSERT_TRUE(with) << with.error().Message();
  ASSERT_NE((*with)->ModManagement(), nullptr);
  EXPECT_NE((*with)->ModManagement()->workshopTool(), nullptr);
  const gamehost::modexecution::ReleaseRuntime& runtime = (*with)->ModManagement()->releaseRuntime();
  ASSERT_TRUE(runtime.OpenWorkshopTool);
  // Each instance downloads with a tool of its own workspace, the same one
  // every time.
  auto* own = runtime.OpenWorkshopTool(Background(), mm::domain::ID(std::string(kInstance)));
  ASSERT_NE(own, nullptr);
  EXPECT_NE(own, runtime.WorkshopTool);
  EXPECT_EQ(runtime.OpenWorkshopTool(Background(), mm::domain::ID(std::string(kInstance))), own);

  // Sealed Workshop content is read from the service's store, which holds
  // nothing for this evidence; the instance check comes with the native
  // factory's inspection files, which this fixture has.
  ASSERT_TRUE(runtime.ReadWorkshopContent);
  EXPECT_TRUE(runtime.CheckWorkshopInstance);
  mm::planner::WorkshopPlanEvidence evidence;
  evidence.SealedRef = std::string(64, 'e');
  int visited = 0;
  Error read = runtime.ReadWorkshopContent(
      Background(), mm::ports::Principal{.AccountID = "018f3a4e-7b1c-7d2e-9f00-000000000005"}, evidence,
      [&visited](const std::string&, std::int64_t, mm::ports::Reader&) {
        ++visited;
        return Error();
      });
  EXPECT_TRUE(hasCode(read, mm::domain::CodePlanStale)) << read.Message();
  EXPECT_EQ(visited, 0);
}

// Mod sources are reached through the Workshop network, unless the
// options carry a network of their own (a test's loopback fakes).
TEST_F(LocalModManagement, TheReleaseRuntimeReachesSourcesThroughTheWorkshopNetwork) {
  auto plain = AssembleLocalGameHostExecution(*host.runtime, {.ModManagement = mods.Options.front()});
  ASSERT_TRUE(plain) << plain.error().Message();
  ASSERT_NE((*plain)->ModManagement(), nullptr);
  const auto& network = (*plain)->ModManagement()->releaseRuntime().HTTPOptions.Network;
  ASSERT_NE(network, nullptr);
  EXPECT_TRUE(network->Lookup);
  EXPECT_TRUE(network->WithHosts) << "a granted mirror joins its fallback hosts";
  EXPECT_EQ(network->ConnectTimeout, std::chrono::milliseconds(8000));
  EXPECT_FALSE(network->AdmitLoopbackForTests);
  EXPECT_FALSE(network->ConnectPort);
  plain->reset();

  LocalModManagementOptions fakes = mods.Options.front();
  fakes.SourceHTTP.Network = mm::providers::LoopbackTestNetwork({{"api.steampowered.com", 4443}});
  const auto given = fakes.SourceHTTP.Network;
  auto tested = AssembleLocalGameHostExecution(*host.runtime, {.ModManagement = std::move(fakes)});
  ASSERT_TRUE(tested) << tested.error().Message();
  ASSERT_NE((*tested)->ModManagement(), nullptr);
  EXPECT_EQ((*tested)->ModManagement()->releaseRuntime().HTTPOptions.Network, given);
}

// The options' meter is the one the release runtime's source and mirror
// clients record into.
TEST_F(LocalModManagement, TheReleaseRuntimeRecordsIntoTheOptionsMeter) {
  LocalModManagementOptions measured = mods.Options.front();
  measured.Meter = std::make_shared<metrics::InMemory>();
  const auto given = measured.Meter;
  auto assembled = AssembleLocalGameHostExecution(*host.runtime, {.ModManagement = std::move(measured)});
  ASSERT_TRUE(assembled) << assembled.error().Message();
  ASSERT_NE((*assembled)->ModManagement(), nullptr);
  EXPECT_EQ((*assembled)->ModManagement()->releaseRuntime().HTTPOptions.Meter, given);
}

// The game host asks mod management first, before its own network check:
// an interrupted takeover or a held recovery gate refuses the start with the
// mod code; once the protection is complete the start reaches the network
// check ("ROOM_DETACHED" here, without a desired state).
TEST_F(LocalModManagement, TheStartGuardRefusesWhileAProtectionIsPendingOrAGateIsHeld) {
  mm::journal::Journal& journal = *mods.Options.front().Journal;
  auto assembled = AssembleLocalGameHostExecution(*host.runtime, {.ModManagement = mods.Options.front()});
  ASSERT_TRUE(assembled) << assembled.error().Message();
  attachedNetwork network;
  auto control = LocalGameHostControl::New(host.runtime, (*assembled)->ControlParts(network));
  ASSERT_TRUE(control) << control.error().Message();
  LocalGameHostRuntime& runtime = *host.runtime;
  const mm::domain::ID instance{std::string(kInstance)};
  const mm::domain::ID modHost{std::string(kModHost)};
  const mm::domain::Decimal revision = mm::domain::NewDecimal(3).value();

  EXPECT_TRUE(Is(runtime.ValidateInstanceStart(Background(), kInstance), ErrGameHostAttachmentMismatch));
  EXPECT_TRUE(Is(runtime.ValidateInstanceStart(Background(), "not-an-id"), ErrGameHostAttachmentMismatch))
      << "an instance text that is no mod ID has nothing to guard";

  ASSERT_FALSE(mm::journal::BeginLocalProtection(journal, Background(), instance, modHost, revision, kRoots));
  EXPECT_TRUE(hasCode(runtime.ValidateInstanceStart(Background(), kInstance), mm::domain::CodeRecoveryRequired));
  ASSERT_FALSE(mm::journal::CompleteLocalProtection(journal, Background(), instance, modHost, revision, kRoots));
  EXPECT_TRUE(Is(runtime.ValidateInstanceStart(Background(), kInstance), ErrGameHostAttachmentMismatch));

  // An unfinished mod operation holds the instance's gate.
  mm::modwire::Binding binding{.HostID = std::string(kModHost), .InstanceID = std::string(kInstance),
                            .CommandID = "0190f5a2-4c1d-7b3e-8a9f-00000000c001",
                            .OperationID = "0190f5a2-4c1d-7b3e-8a9f-00000000d001", .Attempt = 1,
                            .CommandSequence = 1};
  auto begun = mm::journal::Begin(journal, Background(), binding, mm::domain::Digest(std::string(64, 'b')), 0);
  ASSERT_TRUE(begun) << begun.error().Message();
  EXPECT_TRUE(hasCode(runtime.ValidateInstanceStart(Background(), kInstance), mm::domain::CodeRecoveryRequired));
  // Another instance is not held.
  EXPECT_TRUE(Is(runtime.ValidateInstanceStart(Background(), "0190f5a2-4c1d-7b3e-8a9f-00000000a002"),
                 ErrGameHostAttachmentMismatch));
  // The runtime's control components go before the assembly they call.
  control->reset();
  host.runtime.reset();
}

// After its start-up recovery the assembly sweeps the leftover stages of
// instances whose mod operations have all ended; an instance still waiting
// for a local protection keeps its stages, and names that are no instance
// are not touched.
TEST_F(LocalModManagement, TheAssemblySweepsTheStagesOfFinishedInstances) {
  mm::journal::Journal& journal = *mods.Options.front().Journal;
  const std::string finished(kInstance), held = "0190f5a2-4c1d-7b3e-8a9f-00000000a002";
  auto operation = [&](const std::string& op, const std::string& instance) {
    ASSERT_FALSE(journal.DB().With([&](sqlite::Connection& c) {
      return c.ExecScript("INSERT INTO operation (operation_id, instance_id, host_id, attempt, plan_sha256,"
                          " base_generation, generation, state) VALUES ('" + op + "', '" + instance + "', '" +
                          std::string(kModHost) + "', 1, '" + std::string(64, 'd') + "', 0, 1, 'SUCCEEDED')");
    }));
  };
  operation("0190f5a2-4c1d-7b3e-8a9f-00000000d001", finished);
  operation("0190f5a2-4c1d-7b3e-8a9f-00000000d002", held);
  ASSERT_FALSE(mm::journal::BeginLocalProtection(journal, Background(), mm::domain::ID(held),
                                                 mm::domain::ID(std::string(kModHost)),
                                                 mm::domain::NewDecimal(1).value(), kRoots));
  const std::string stage = "mod-ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const stdfs::path staging = stateRoot() / "staging";
  for (const std::string& name : {finished, held, std::string("notes")}) {
    stdfs::create_directories(staging / name / stage);
    for (const stdfs::path& p : {staging, staging / name, staging / name / stage}) {
      stdfs::permissions(p, stdfs::perms::owner_all);
    }
    ASSERT_FALSE(fs::WriteFileAtomic((staging / name / stage / "0").string(), "staged"));
  }

  auto assembled = AssembleLocalGameHostExecution(*host.runtime, {.ModManagement = mods.Options.front()});
  ASSERT_TRUE(assembled) << assembled.error().Message();
  EXPECT_FALSE(stdfs::exists(staging / finished / stage));
  EXPECT_TRUE(stdfs::exists(staging / finished));
  EXPECT_TRUE(stdfs::exists(staging / held / stage / "0"));
  EXPECT_TRUE(stdfs::exists(staging / "notes" / stage / "0"));
  host.runtime.reset();
}

// The storage root may lie in a folder of the desktop user, who can rename
// it and put a link in its place at any moment: while a process of that
// user exchanges the root with a link to another user's copy of the mod
// state tree, the sweep of finished stages is refused or empties the
// root's own stages, and the other tree never changes (digests, owners,
// modes, access lists as the tools see them).
TEST_F(LocalModManagement, ARootSwappedForALinkNeverLeadsTheStageSweepOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "the racer runs as another uid";
  mm::journal::Journal& journal = *mods.Options.front().Journal;
  const std::string finished(kInstance);
  ASSERT_FALSE(journal.DB().With([&](sqlite::Connection& c) {
    return c.ExecScript("INSERT INTO operation (operation_id, instance_id, host_id, attempt, plan_sha256,"
                        " base_generation, generation, state) VALUES ('0190f5a2-4c1d-7b3e-8a9f-00000000d001', '" +
                        finished + "', '" + std::string(kModHost) + "', 1, '" + std::string(64, 'd') +
                        "', 0, 1, 'SUCCEEDED')");
  }));
  const std::string stage = "mod-ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  auto leave = [&](const stdfs::path& staging) {
    stdfs::create_directories(staging / finished / stage);
    for (const stdfs::path& p : {staging, staging / finished, staging / finished / stage}) {
      stdfs::permissions(p, stdfs::perms::owner_all);
    }
    std::ofstream(staging / finished / stage / "0") << "staged";
  };
  ASSERT_NO_FATAL_FAILURE(leave(stateRoot() / "staging"));
  auto assembled = AssembleLocalGameHostExecution(*host.runtime, {.ModManagement = mods.Options.front()});
  ASSERT_TRUE(assembled) << assembled.error().Message();

  // The other user's tree: the same shape, what a link in the root's place
  // would show the sweep.
  const stdfs::path victim = dir.path() / "victim";
  ASSERT_NO_FATAL_FAILURE(leave(victim / "state" / "modmanager" / "staging"));
  ASSERT_EQ(test::RunCommand("chown -R 60002:60002 '" + victim.string() + "'").first, 0);
  const test::TreeState before = test::SnapshotTree(victim.string());
  // The user owns the folder that holds the root.
  ASSERT_EQ(test::RunCommand("chown 60001:60001 '" + dir.path().string() + "' && chmod 0755 '" +
                             dir.path().string() + "'").first, 0);
  auto racer = test::LinkRacer::Start({.folder = root, .decoy = victim.string(), .max_swaps = 3000, .pause_us = 1});
  ASSERT_TRUE(racer) << racer.error().Message();
  gamehost::modexecution::ReleaseRuntime runtime;
  for (int round = 0; round < 300; ++round) {
    (void)cleanupLocalModStages(Background(), (*assembled)->Assembly().DesktopModManagement(), journal, runtime);
  }
  const size_t swaps = racer->Stop();
  EXPECT_GT(swaps, 0u) << racer->output();
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim.string())), "") << "after " << swaps << " swaps";
  // Unraced, the sweep empties the root's own stage.
  ASSERT_NO_FATAL_FAILURE(leave(stateRoot() / "staging"));
  EXPECT_FALSE(cleanupLocalModStages(Background(), (*assembled)->Assembly().DesktopModManagement(), journal, runtime));
  EXPECT_FALSE(stdfs::exists(stateRoot() / "staging" / finished / stage));
  EXPECT_TRUE(stdfs::exists(stateRoot() / "staging" / finished));
  assembled->reset();
  host.runtime.reset();
}

// An opening's bindings serve one assembly at a time: a second one while
// the first lives is refused, and the next one binds once the first ended.
TEST_F(LocalModManagement, OneAssemblyAtATimeHoldsTheOpeningsBindings) {
  auto first = AssembleLocalGameHostExecution(*host.runtime, {.ModManagement = mods.Options.front()});
  ASSERT_TRUE(first) << first.error().Message();
  auto second = AssembleLocalGameHostExecution(*host.runtime, {.ModManagement = mods.Options.front()});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Message().find("bound to another assembly"), std::string::npos)
      << second.error().Message();
  first->reset();
  auto next = AssembleLocalGameHostExecution(*host.runtime, {.ModManagement = mods.Options.front()});
  EXPECT_TRUE(next) << next.error().Message();
}

// Before the assembly has bound the execution assembly the opening's
// takeover knows no instance's folders and refuses.
TEST_F(LocalModManagement, TheTakeoverRefusesBeforeTheAssemblyIsBound) {
  const LocalModManagementOptions& o = mods.Options.front();
  ASSERT_TRUE(o.Protect && o.Files && o.BindAssembly);
  gamehost::execution::ModManagementRoots roots{(dir.path() / "install").string(), (dir.path() / "config").string(),
                                                (stateRoot() / "staging" / std::string(kInstance)).string(),
                                                (stateRoot() / "instances" / std::string(kInstance)).string(),
                                                {}};
  auto refused = o.Protect(Background(), roots, {.InstanceID = std::string(kInstance), .OpaqueID = "S-1"}, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(hasCode(refused.error(), mm::domain::CodeCapabilityUnavailable)) << refused.error().Message();
  EXPECT_FALSE(stdfs::exists(roots.Temporary));
  EXPECT_FALSE(stdfs::exists(roots.Journal));
}

// The platform adapter's view of local protection: nothing before the
// journal is bound; then protected once complete, and protected with the
// recovery code while a takeover is pending.
TEST_F(LocalModManagement, TheAdapterSeesTheJournalsLocalProtection) {
  mm::journal::Journal& journal = *mods.Options.front().Journal;
  auto protection = std::make_shared<localModProtectionLookup>();
  gamehost::hostplatform::LocalModProtectionLookup lookup = protection->Lookup();
  const mm::domain::ID instance{std::string(kInstance)}, modHost{std::string(kModHost)};
  const mm::domain::Decimal revision = mm::domain::NewDecimal(1).value();
  ASSERT_FALSE(mm::journal::BeginLocalProtection(journal, Background(), instance, modHost, revision, kRoots));
  auto before = lookup(Background(), kInstance);
  EXPECT_FALSE(before.Protected || before.Err) << "unbound, nothing is protected";

  ASSERT_FALSE(protection->Bind(journal));
  auto pending = lookup(Background(), kInstance);
  EXPECT_TRUE(pending.Protected);
  EXPECT_TRUE(hasCode(pending.Err, mm::domain::CodeRecoveryRequired));
  ASSERT_FALSE(mm::journal::CompleteLocalProtection(journal, Background(), instance, modHost, revision, kRoots));
  auto complete = lookup(Background(), kInstance);
  EXPECT_TRUE(complete.Protected);
  EXPECT_FALSE(complete.Err);
  auto none = lookup(Background(), "0190f5a2-4c1d-7b3e-8a9f-00000000a002");
  EXPECT_FALSE(none.Protected || none.Err);
}

// An operation's end sweeps its instance's stages only once every operation
// of the instance has ended.
TEST_F(LocalModManagement, TheEndOfAnOperationSweepsStagesOnlyOfAFinishedInstance) {
  mm::journal::Journal& journal = *mods.Options.front().Journal;
  const std::string finished(kInstance), running = "0190f5a2-4c1d-7b3e-8a9f-00000000a002";
  auto operation = [&](const std::string& op, const std::string& instance, const char* state) {
    ASSERT_FALSE(journal.DB().With([&](sqlite::Connection& c) {
      return c.ExecScript("INSERT INTO operation (operation_id, instance_id, host_id, attempt, plan_sha256,"
                          " base_generation, generation, state) VALUES ('" + op + "', '" + instance + "', '" +
                          std::string(kModHost) + "', 1, '" + std::string(64, 'd') + "', 0, 1, '" + state + "')");
    }));
  };
  operation("0190f5a2-4c1d-7b3e-8a9f-00000000d001", finished, "SUCCEEDED");
  operation("0190f5a2-4c1d-7b3e-8a9f-00000000d002", running, "SUCCEEDED");
  operation("0190f5a2-4c1d-7b3e-8a9f-00000000d003", running, "COMMITTING");
  const std::string stage = "mod-ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const stdfs::path stages = dir.path() / "stages";
  for (const std::string& name : {finished, running}) {
    stdfs::create_directories(stages / name / stage);
    ASSERT_FALSE(fs::WriteFileAtomic((stages / name / stage / "0").string(), "staged"));
  }
  gamehost::modexecution::ReleaseRuntime runtime;
  runtime.OpenStage = [&](const Context&, const mm::domain::ID& instance) -> Result<fs::Dir> {
    return fs::Dir::Open((stages / instance.String()).string());
  };
  EXPECT_FALSE(localModTerminalCleanup(Background(), nullptr, journal, runtime, mm::domain::ID(finished)));
  EXPECT_FALSE(localModTerminalCleanup(Background(), nullptr, journal, runtime, mm::domain::ID(running)));
  EXPECT_FALSE(stdfs::exists(stages / finished / stage));
  EXPECT_TRUE(stdfs::exists(stages / running / stage / "0"));
}

// The desktop's mod directory read finds no installed state for an
// instance the mod journal has no set for.
TEST_F(LocalModManagement, AnInstanceWithoutACommittedSetHasNoInstalledState) {
  LocalModInstalledStateReader reader = ModJournalInstalledState(*mods.Options.front().Journal);
  auto state = reader(Background(), kInstance);
  ASSERT_FALSE(state);
  EXPECT_TRUE(Is(state.error(), fs::ErrNotFound)) << state.error().Message();
}

}  // namespace
}  // namespace qb::desktop::service

namespace qb::desktop::service {
namespace {

// An instance on the game host root's volume keeps its staging, journal and
// game updates in the service's folders; moved to another volume, in its
// own mod folder; its cache and Workshop folders are always its own.
TEST_F(LocalModManagement, AnInstancesPrivateFoldersLieWhereItsVolumeSays) {
  const stdfs::path instanceRoot = stdfs::path(root) / "game-instance";
  ASSERT_TRUE(stdfs::create_directory(instanceRoot));
  const std::string id(kInstance);
  gamehost::execution::ModInstancePrivatePaths paths;
  paths.Root = instanceRoot.string();
  paths.Temporary = (stateRoot() / "staging" / id).string();
  paths.Journal = (stateRoot() / "instances" / id).string();
  paths.GameUpdates = (stateRoot() / "game-updates" / id).string();
  // Both folders are made beneath the layout's held root.
  paths.layout = paths.instanceLayout =
      std::make_shared<const gamehost::DirectoryLayout>(host.runtime->ServiceLayout());
  struct row {
    bool crossVolume;
    std::string kind;
    stdfs::path want;
  };
  const stdfs::path own = instanceRoot / "modmanager";
  for (const row& r : {row{false, "cache", own / "cache"}, row{false, "workshop-content", own / "workshop-content"},
                       row{false, "workshop-work", own / "workshop-work"},
                       row{false, "staging", stateRoot() / "staging" / id},
                       row{false, "journal", stateRoot() / "instances" / id},
                       row{false, "game-updates", stateRoot() / "game-updates" / id},
                       row{true, "staging", own / "staging"}, row{true, "journal", own / "journal"},
                       row{true, "game-updates", own / "game-updates"}}) {
    paths.CrossVolume = r.crossVolume;
    auto dir = ensureLocalModInstanceDir(Background(), paths, id, r.kind);
    ASSERT_TRUE(dir) << r.kind << ": " << dir.error().Message();
    EXPECT_EQ(stdfs::path(*dir), r.want);
    EXPECT_EQ(mode(r.want), 0700u) << r.want;
    auto again = ensureLocalModInstanceDir(Background(), paths, id, r.kind);  // an existing one is accepted
    EXPECT_TRUE(again) << again.error().Message();
  }
  EXPECT_TRUE(hasCode(ensureLocalModInstanceDir(Background(), paths, id, "handoff").error(),
                      mm::domain::CodeInvalidInput));
  EXPECT_TRUE(hasCode(ensureLocalModInstanceDir(Background(), paths, "../x", "cache").error(),
                      mm::domain::CodeInvalidInput));
  // A folder that is not private is refused, not taken over.
  ASSERT_EQ(::chmod((own / "cache").c_str(), 0755), 0);
  EXPECT_FALSE(ensureLocalModInstanceDir(Background(), paths, id, "cache"));
}

// The instance lies on custom storage in a folder its user owns, who
// exchanges the storage root with another tree of the same shape (the
// service's too: an older root, say) while the instance's private folders
// are made: every folder made is in the held root, and the other tree is
// never touched.
TEST(LocalModInstanceFolders, AreMadeOnlyBeneathTheHeldStorageRoot) {
  constexpr std::uint32_t kUser = 60003;
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string home = dir.File("home"), storage = home + "/storage", other = home + "/other";
  for (const std::string& r : {storage, other}) {
    stdfs::create_directories(r + "/inst");
    stdfs::create_directories(r + "/state/modmanager/staging");
    // The staging group as the service made it: its own alone.
    stdfs::permissions(r + "/state/modmanager/staging", stdfs::perms::owner_all);
  }
  ASSERT_EQ(test::RunCommand("chown " + std::to_string(kUser) + ":" + std::to_string(kUser) + " '" + home + "'").first,
            0);
  auto held = fs::Dir::Open(storage);
  ASSERT_TRUE(held) << held.error().Message();
  auto platform = gamehost::newHeldDirectoryPlatform(storage, std::move(*held));
  ASSERT_TRUE(platform) << platform.error().Message();
  auto layout = gamehost::OpenDirectoryLayout(Background(), {"local-default", 1}, *platform);
  ASSERT_TRUE(layout) << layout.error().Message();
  gamehost::execution::ModInstancePrivatePaths paths;
  paths.Root = storage + "/inst";
  paths.layout = paths.instanceLayout = std::make_shared<const gamehost::DirectoryLayout>(*layout);
  const test::TreeState victim = test::SnapshotTree(other);

  auto racer = test::LinkRacer::Start({.uid = kUser, .gid = kUser, .folder = storage, .decoy = other,
                                       .max_swaps = 3000, .pause_us = 1, .decoy_in_place = true});
  ASSERT_TRUE(racer) << racer.error().Message();
  std::vector<std::string> made;
  for (int i = 0; i < 60; ++i) {
    // A new instance each round, so that each round makes a folder.
    const std::string id = "i" + std::to_string(i);
    paths.Temporary = storage + "/state/modmanager/staging/" + id;
    paths.CrossVolume = false;
    if (ensureLocalModInstanceDir(Background(), paths, id, "staging")) made.push_back("state/modmanager/staging/" + id);
  }
  if (ensureLocalModInstanceDir(Background(), paths, "i0", "cache")) made.push_back("inst/modmanager/cache");
  const size_t swaps = racer->Stop();
  EXPECT_GT(swaps, 0u) << racer->output();
  EXPECT_EQ(test::DiffTrees(victim, test::SnapshotTree(other)), "") << made.size() << " folders made";
  for (const std::string& relative : made) {
    struct stat st {};
    ASSERT_EQ(::lstat((storage + "/" + relative).c_str(), &st), 0) << relative;
    EXPECT_TRUE(S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700) << relative;
  }
  // Unraced, the folders are made.
  paths.Temporary = storage + "/state/modmanager/staging/after";
  EXPECT_TRUE(ensureLocalModInstanceDir(Background(), paths, "after", "staging"));
}

}  // namespace
}  // namespace qb::desktop::service
