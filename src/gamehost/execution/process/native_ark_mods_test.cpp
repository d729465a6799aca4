// ARK native mods: the IDs read from a configuration, the server's
// directories made in a real install tree, the node's SteamCMD package (the
// fake SteamCMD, prepared by a real tools manager over a real journal and
// storage root) seeded into that tree and run through its wrapper, and the
// check of what the server's own installer left there.
#include "gamehost/execution/process/native_ark_mods.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gamehost/deploy/deployment/deployment_journal.h"
#include "gamehost/deploy/deployment/installation.h"
#include "gamehost/running/lifecycle/start_failure.h"
#include "gamehost/nodestate/node/local_directory_platform.h"
#include "gamehost/adapter/distribution/tool_errors.h"
#include "gamehost/deploy/toolworkspace/native_seed.h"
#include "gamehost/deploy/toolworkspace/tool_package_test_util.h"
#include "support/gamehost/journal_fixture.h"
#include "support/gamehost/local_layout.h"
#include "support/run_command.h"
#include "support/steamcmd/fake_steamcmd.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace qb::gamehost::execution {
namespace {

// The instance root of an install folder, held as a start holds it (opened
// beneath the proven storage root: links refused below it), and its paths.
runtime::InstancePaths below(const std::string& install) {
  // The parent of the install folder is taken as the instance root, so "/t/install" gives the root
  // "/t" with "/t/config", "/t/save", "/t/log" and "/t/tmp" beside it. These are plain strings; no
  // folder is made here, and a caller creates the ones it needs beforehand.
  const std::string root = std::filesystem::path(install).parent_path().string();
  return {root, install, root + "/config", root + "/save", root + "/log", root + "/tmp"};
}
// Opens the root by its name anew at each call, so it has to exist by then: the result is taken
// without a check. A caller that wants one fixed directory whatever its name later leads to must
// keep the returned handle.
fs::Dir heldRoot(const runtime::InstancePaths& paths) { return fs::Dir::Open(paths.Root).value(); }

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Folds the outcomes into one text that a table row can state: "invalid" for
// ErrNativeModIDsInvalid, the message of another error, else the IDs joined by single blanks. An
// empty list gives an empty text, so it stays distinct from "invalid".
std::string ids(const adapter::ConfigValues& values) {
  auto got = nativeARKModIDs(values);
  if (!got) return Is(got.error(), ErrNativeModIDsInvalid) ? "invalid" : got.error().Message();
  std::string out;
  for (const std::string& id : *got) out += (out.empty() ? "" : " ") + id;
  return out;
}

TEST(NativeARKModIDs, LoadListThenInstallerListEachOnce) {
  struct Case {
    const char* name;
    adapter::ConfigValues values;
    const char* want;
  };
  // One byte over the 16384 a text may have.
  const std::string big(16385, '1');
  // "1001, 1002\n1001" splits into three pieces; the blank before 1002 is dropped and the second
  // 1001 is left out, which gives "1001 1002". The largest accepted number is 2^64 - 1, and one
  // more is refused. An integer under "cli_gamemodids" counts as absent, so the active mods are
  // read in its place.
  for (const Case& c : std::vector<Case>{
           {"commas, blanks and line feeds", {{"cli_gamemodids", std::string("1001, 1002\n1001")}}, "1001 1002"},
           {"the active mods when the load list is empty",
            {{"cli_gamemodids", std::string()}, {"server_settings_activemods", std::string("1003")}},
            "1003"},
           {"installer mods after the load list",
            {{"cli_gamemodids", std::string("1001")}, {"mod_installer_modids", std::string("1002\n1001\n")}},
            "1001 1002"},
           {"a comma is no separator of the installer list", {{"mod_installer_modids", std::string("1001,1002")}},
            "invalid"},
           {"zero", {{"cli_gamemodids", std::string("0")}}, "invalid"},
           {"a leading zero", {{"cli_gamemodids", std::string("01001")}}, "invalid"},
           {"a sign", {{"cli_gamemodids", std::string("+5")}}, "invalid"},
           {"above 64 bits", {{"cli_gamemodids", std::string("18446744073709551616")}}, "invalid"},
           {"the largest 64-bit number", {{"cli_gamemodids", std::string("18446744073709551615")}},
            "18446744073709551615"},
           {"a number is no text", {{"cli_gamemodids", std::int64_t{1001}}, {"server_settings_activemods", std::string("7")}},
            "7"},
           {"too long", {{"cli_gamemodids", big}}, "invalid"},
           {"nothing at all", {}, ""},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(c.values), c.want);
  }
}

// Gives each test an empty install folder in a temporary directory of its own. That directory is
// then the instance root, which lets a test put further trees such as "fresh" and "custom" beside
// the install folder.
class NativeARKInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    install = dir.File("install");
    stdfs::create_directories(install);
  }
  // Spelled out instead of built from kNativeModsDirectory, so a change of that constant shows up
  // as failing tests.
  stdfs::path mods() const { return stdfs::path(install) / "game/ShooterGame/Content/Mods"; }
  // Makes the missing parents, then truncates and rewrites the file. A second call can therefore
  // turn an empty marker into a filled one, and an empty text still leaves a file of zero bytes.
  void file(const stdfs::path& p, const std::string& text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // Opens the root again for each check, by the name it has at that moment. The test that
  // exchanges the root calls the checked function directly, with the handle it kept.
  Error verify(std::vector<std::string> list) { return verifyNativeARKModInstallation(Background(), heldRoot(below(install)), below(install), list); }

  test::TempDir dir;
  std::string install;
};

TEST_F(NativeARKInstall, TheServersDirectoriesAreMadeOwnerOnlyAndNeverThroughALink) {
  // The install folder is still empty, so the components from "game" downwards are all made by
  // this call.
  ASSERT_FALSE(createNativeModDirectories(Background(), heldRoot(below(install)), below(install)));
  for (const char* relative : {"game/Engine/Binaries/ThirdParty/SteamCMD/Linux", "game/ShooterGame/Content/Mods"}) {
    const stdfs::path p = stdfs::path(install) / relative;
    // symlink_status looks at the entry itself, so a link to a directory would not pass as a
    // directory.
    EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(p))) << relative;
    // perms::all includes the set-ID and sticky bits, so the equality asks for exactly 0700:
    // nothing for group or others and no special bit.
    EXPECT_EQ(stdfs::status(p).permissions() & stdfs::perms::all, stdfs::perms::owner_all) << relative;
  }
  // Again, with everything in place: nothing to do.
  ASSERT_FALSE(createNativeModDirectories(Background(), heldRoot(below(install)), below(install)));

  // A component the game's account turned into a link is refused, and
  // nothing is made where it points.
  test::TempDir other;
  const std::string fresh = dir.File("fresh");
  // "game" is a real directory, so the link is met one level further down, at "game/ShooterGame".
  // Following it would make Content and Mods inside the other directory, which is why that one has
  // to be empty afterwards.
  stdfs::create_directories(stdfs::path(fresh) / "game");
  stdfs::create_directory_symlink(other.path(), stdfs::path(fresh) / "game/ShooterGame");
  EXPECT_TRUE(createNativeModDirectories(Background(), heldRoot(below(fresh)), below(fresh)));
  EXPECT_TRUE(stdfs::is_empty(other.path()));
}

// The owner of the folder above a custom root exchanges the root with a
// same-shaped copy of theirs once the start holds it: the server's folders
// are made in the held root only, and the mods the copy holds are never
// taken for the server's.
TEST_F(NativeARKInstall, ARootExchangedAfterItWasHeldGetsNoneOfTheServersFolders) {
  // The two trees differ in one point: the copy holds a complete mod 1001, a filled directory and
  // a filled marker, and the held root holds none. A check that went by path after the exchange
  // would find the mod and succeed.
  const std::string held_path = dir.File("custom/instance"), copy = dir.File("copy/instance");
  stdfs::create_directories(held_path + "/install/game");
  stdfs::create_directories(copy + "/install/game");
  file(stdfs::path(copy) / "install/game/ShooterGame/Content/Mods/1001/content.pak", "theirs");
  file(stdfs::path(copy) / "install/game/ShooterGame/Content/Mods/1001.mod", "marker");
  const runtime::InstancePaths paths = below(held_path + "/install");
  // Has to be opened before the exchange. The handle stays with the directory it was opened on,
  // while the path in `paths` leads to whatever bears that name later.
  const fs::Dir root = heldRoot(paths);
  // Swaps the two names in one step. From here on the held directory lies under "copy" and the
  // foreign tree under "custom", so the checks below look for the new folders under `copy` and for
  // their absence under held_path. A file system without this flag ends the test here.
  ASSERT_EQ(::renameat2(AT_FDCWD, dir.File("custom").c_str(), AT_FDCWD, dir.File("copy").c_str(), RENAME_EXCHANGE), 0);

  ASSERT_FALSE(createNativeModDirectories(Background(), root, paths));
  EXPECT_TRUE(stdfs::is_directory(copy + "/install/game/Engine/Binaries/ThirdParty/SteamCMD/Linux"))
      << "not made in the held root";
  EXPECT_FALSE(stdfs::exists(held_path + "/install/game/Engine")) << "made in the copy at the root's name";
  // The call above left an empty mods directory in the held root, so the check gets as far as
  // looking for 1001 and misses it there, although the path now names a tree that has it.
  EXPECT_TRUE(Is(verifyNativeARKModInstallation(Background(), root, paths, {"1001"}), ErrNativeModInstallIncomplete))
      << "the copy's mods were taken for the server's";
}

TEST_F(NativeARKInstall, EveryRequestedModMustHaveItsFilesAndItsMarker) {
  // Succeeds although no mods directory exists yet: with an empty list its absence does not
  // matter.
  EXPECT_FALSE(verify({})) << "nothing requested, nothing to check";
  EXPECT_TRUE(Is(verify({"1001"}), ErrNativeModInstallIncomplete)) << "no mods directory";

  file(mods() / "1001/content.pak", "x");
  // The mod's directory is already complete, so the zero-byte marker alone decides the result.
  file(mods() / "1001.mod", "");
  EXPECT_TRUE(Is(verify({"1001"}), ErrNativeModInstallIncomplete)) << "an empty marker";
  file(mods() / "1001.mod", "marker");
  EXPECT_FALSE(verify({"1001"}));

  // The reverse case: a filled marker beside an empty directory. The complete 1001 in the same
  // list does not make up for it, since one incomplete mod fails the whole check.
  stdfs::create_directories(mods() / "1002");
  file(mods() / "1002.mod", "marker");
  EXPECT_TRUE(Is(verify({"1001", "1002"}), ErrNativeModInstallIncomplete)) << "an empty mod directory";
  file(mods() / "1002/content.pak", "x");
  EXPECT_FALSE(verify({"1001", "1002"}));

  // A marker or a directory that is a link does not count.
  test::TempDir elsewhere;
  // The target is a filled directory and the marker is a real file, so a check that followed the
  // link would succeed.
  file(elsewhere.path() / "1003/content.pak", "x");
  stdfs::create_directory_symlink(elsewhere.path() / "1003", mods() / "1003");
  file(mods() / "1003.mod", "marker");
  EXPECT_TRUE(Is(verify({"1003"}), ErrNativeModInstallIncomplete));
  // Here the directory is real and the marker is the link, again to a non-empty file, so the link
  // is the sole reason for the refusal.
  file(mods() / "1004/content.pak", "x");
  file(elsewhere.path() / "1004.mod", "marker");
  stdfs::create_symlink(elsewhere.path() / "1004.mod", mods() / "1004.mod");
  EXPECT_TRUE(Is(verify({"1004"}), ErrNativeModInstallIncomplete));
  // The check tests the form of an ID itself and does not rely on nativeARKModIDs having done so.
  // A leading zero is answered as an invalid ID, not as missing files.
  EXPECT_TRUE(Is(verify({"01001"}), ErrNativeModIDsInvalid));

  // The mods directory itself reached through a link is refused.
  const stdfs::path content = stdfs::path(install) / "game/ShooterGame/Content";
  // The complete tree moves away and a link takes its name. By path 1001 would still be found with
  // all its files, as it was in the earlier successful check.
  stdfs::rename(content, dir.File("moved"));
  stdfs::create_directory_symlink(dir.File("moved"), content);
  EXPECT_TRUE(Is(verify({"1001"}), ErrNativeModInstallIncomplete));
}

std::string slurp(const stdfs::path& p) { return test::ReadFile(p); }

// Reads the entry's own mode without following a link and drops the file type bits. A failed lstat
// gives 0, which matches neither 0700 nor 0600, so a missing file does not pass for one with the
// expected mode.
std::uint32_t modeOf(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The instance "inst-1" installed by a recorded deployment whose receipt
// names the node's SteamCMD package, which the tools manager fetches from
// a tarball of the fake SteamCMD.
class NativeARKSeed : public ::testing::Test {
 protected:
  // Written into the recorded install and passed again by seed(). The two have to agree: a
  // different profile ID is answered with ErrInstallNotReady.
  static constexpr std::string_view kGame = "ark_survival_evolved";
  static constexpr std::string_view kProfile = "linux-server";
  static constexpr std::string_view kRelease = "01890a5d-ac96-774b-bcce-b302099a8057";

  // The order matters: the manager is built on the journal and the layout, and the install can be
  // recorded only when the package is made, because the receipt carries its PackageID.
  void SetUp() override {
    journal = gamehost::fixtures::OpenTestJournal(state);
    ASSERT_TRUE(journal);
    auto opened = gamehost::fixtures::OpenLocalLayout(storage.File("root"));
    ASSERT_TRUE(opened) << opened.error().Message();
    layout = *opened;

    // The transcript directs the fake SteamCMD: what it prints, its exit status, the Workshop
    // files it leaves and the file it writes its arguments to. A test reads that last file to see
    // the command line that really arrived.
    transcript = storage.File("transcript.json");
    recorded = storage.File("args.jsonl");
    std::ofstream(transcript) << R"({"lines": ["Steam Console Client (c) Valve Corporation - version 1"], "exit": 0,)"
                              << R"("workshop": {"files": {"mod.info": "1001"}, "manifest": "7"},)"
                              << R"("record_args": ")" << recorded << R"("})";
    auto made = toolworkspace::testutil::MakeSteamCmdTestPackage(storage, transcript);
    ASSERT_TRUE(made);
    archive = made->archive;
    pack = made->pack;
    manager = std::make_unique<toolworkspace::ToolsManager>(toolworkspace::ToolsManagerOptions{
        .journal = journal.get(),
        .layout = [this] { return layout; },
        .source = [this](const Context&, const distribution::ToolPackageV1&,
                         const std::function<Error(std::string_view)>& sink) {
          // Counts fetches, not seedings, which lets a test tell an answer from the cache from a
          // new download. The whole archive goes to the sink in one piece, whichever package is
          // asked for.
          ++downloads;
          return sink(archive);
        },
        .platform = {"UBUNTU", "24.04", "AMD64"}, .clock = &SystemClockInstance(),
    });

    // Here the root's last name happens to equal the instance ID; the custom storage test
    // separates the two. The SteamCMD directory is not made yet, so a test calls
    // createNativeModDirectories before it seeds.
    paths.Root = storage.File("instances/inst-1");
    paths.Install = paths.Root + "/install";
    stdfs::create_directories(paths.Install);
    recordInstall("op-1", {pack.PackageID}, 1);
  }

  // Leaves the journal as a finished deployment does: the record moved from validating to
  // activating, its content proof, the activation, the receipt, and last the ready installation
  // fact. The packages go into the receipt, where the seeding finds its SteamCMD. A failed
  // assertion ends just this function, so a caller that must stop as well has to check for it.
  void recordInstall(const std::string& operation, const std::vector<std::string>& packages, std::int64_t revision) {
    deployment::GameDeploymentRecord r;
    r.OperationID = operation;
    r.InstanceID = "inst-1";
    r.GameID = std::string(kGame);
    r.ReleaseID = std::string(kRelease);
    r.SourceID = "steam";
    r.SourceRevision = 4;
    r.PlatformID = "ubuntu-amd64";
    r.Phase = std::string(deployment::kPhaseValidating);
    r.PermissionEpoch = 3;
    r.CredentialEpoch = 2;
    ASSERT_FALSE(deployment::SaveGameDeployment(*journal, Background(), r));
    ASSERT_FALSE(deployment::AdvanceGameDeploymentPhase(*journal, Background(), operation,
                                                        deployment::kPhaseValidating, deployment::kPhaseActivating));
    // The same 64-character proof goes into the record, the receipt and the fact, so all three
    // speak of the same content.
    ASSERT_FALSE(deployment::SetGameDeploymentContentProof(*journal, Background(), operation, std::string(64, 'c')));
    ASSERT_FALSE(deployment::MarkGameDeploymentActivated(*journal, Background(), operation, ""));
    deployment::GameInstallReceipt receipt{.OperationID = operation,
                                           .InstanceID = "inst-1",
                                           .GameID = std::string(kGame),
                                           .ReleaseID = std::string(kRelease),
                                           .ProfileID = std::string(kProfile),
                                           .ContentProofSHA256 = std::string(64, 'c'),
                                           .UpstreamVersion = "1.0",
                                           .UpstreamBuildIdentity = "steam-app-376030-build-77",
                                           .SourceRevision = 4,
                                           .AdapterRevision = std::string(64, 'a'),
                                           .RuntimePackageIDs = packages,
                                           .InstalledAt = gamehost::fixtures::T0() + 1s};
    ASSERT_FALSE(deployment::RecordGameDeploymentReceipt(*journal, Background(), receipt));
    // LastOperationID ties the fact to the receipt written just above. After a second call with
    // "op-2" the fact points to the second receipt, and the package list of that one counts.
    deployment::GameInstallationFact fact{.InstanceID = "inst-1",
                                          .GameID = std::string(kGame),
                                          .DesiredReleaseID = std::string(kRelease),
                                          .InstalledReleaseID = std::string(kRelease),
                                          .ProfileID = std::string(kProfile),
                                          .State = std::string(deployment::kInstallationReady),
                                          .ReceiptRevision = revision,
                                          .ContentProofSHA256 = std::string(64, 'c'),
                                          .LastOperationID = operation,
                                          .InstalledAt = gamehost::fixtures::T0() + 1s,
                                          .UpdatedAt = gamehost::fixtures::T0() + 2s};
    ASSERT_FALSE(deployment::SaveGameInstallationFact(*journal, Background(), fact));
  }

  // Builds a new set at each call, so a test can clear one member or replace the resolver without
  // touching what the next call gets.
  NativeModInstallerTools tools() {
    return {.journal = journal.get(),
            .tools = manager.get(),
            .resolveToolPackage = [this](const Context&, std::string_view id) -> Result<distribution::ToolPackageV1> {
              if (id != pack.PackageID) return Fail(Error::New("unknown tool package"));
              return pack;
            }};
  }
  // The root is opened from `paths` as it stands at the call, so a test may point Root or Install
  // elsewhere between two seedings. The instance ID stays "inst-1" whatever the root is called.
  Error seed(const NativeModInstallerTools& with, std::string_view profile = kProfile) {
    return seedNativeSteamCMDForInstance(Background(), with, "inst-1", kGame, profile, heldRoot(paths), paths);
  }
  Error seed() { return seed(tools()); }
  // Worked out from the current install path at each use, so it follows a test that changes
  // paths.Install.
  stdfs::path steamcmd() const { return stdfs::path(paths.Install) / "game/Engine/Binaries/ThirdParty/SteamCMD/Linux"; }

  // Members are destroyed in reverse order: the manager goes before the journal it points to, and
  // the temporary directories go last, after the objects that were opened in them.
  test::TempDir state, storage;
  std::unique_ptr<Journal> journal;
  std::shared_ptr<const DirectoryLayout> layout;
  std::unique_ptr<toolworkspace::ToolsManager> manager;
  distribution::ToolPackageV1 pack;
  runtime::InstancePaths paths;
  std::string transcript, recorded, archive;
  int downloads = 0;
};

TEST_F(NativeARKSeed, TheServersSteamCMDIsTheVerifiedPackageBehindAWrapperThatPinsItsInstallDirectory) {
  ASSERT_FALSE(createNativeModDirectories(Background(), heldRoot(paths), paths));
  ASSERT_FALSE(seed());
  // The manager starts with an empty cache, so the first seeding fetches the package once.
  EXPECT_EQ(downloads, 1);

  const std::string wrapper = slurp(steamcmd() / "steamcmd.sh");
  EXPECT_EQ(wrapper.size(), 185u);
  // The wrapper finds its own directory from $0 and makes it physical with "pwd -P". CDPATH is
  // emptied for the cd, since a set one could lead elsewhere and print a path into the variable.
  // The forced install directory comes before the caller's arguments, and exec passes the exit
  // status through.
  EXPECT_EQ(wrapper,
            "#!/bin/sh\nset -eu\n"
            "native_directory=\"$(CDPATH= cd -- \"$(dirname -- \"$0\")\" && pwd -P)\"\n"
            "exec \"$native_directory/quillbrook-runtime/steamcmd.sh\" +force_install_dir \"$native_directory\" \"$@\"\n");
  EXPECT_EQ(modeOf(steamcmd() / "steamcmd.sh"), 0700u);
  EXPECT_EQ(modeOf(steamcmd() / "quillbrook-runtime"), 0700u);
  for (const char* file : {"steamcmd.sh", "linux32/steamcmd", "linux32/steamerrorreporter"}) {
    const stdfs::path copied = steamcmd() / "quillbrook-runtime" / file;
    EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(copied))) << file;
    // The masks leave the remaining owner bits open: the owner must be able to execute the file,
    // and group and others must have nothing.
    EXPECT_EQ(modeOf(copied) & 0100, 0100u) << file << " is owner-executable";
    EXPECT_EQ(modeOf(copied) & 077, 0u) << file << " keeps only the owner's bits";
  }
  EXPECT_EQ(slurp(steamcmd() / "quillbrook-runtime/linux32/steamcmd"), "binary\n");

  // Run from elsewhere, the wrapper runs the copy with SteamCMD's install
  // directory forced to the SteamCMD directory, the caller's arguments
  // after it; a Workshop item lands inside that directory.
  const std::string physical = stdfs::canonical(steamcmd()).string();
  const std::string elsewhere = storage.File("elsewhere");
  stdfs::create_directory(elsewhere);
  // Started from another directory, so the wrapper cannot succeed by taking the working directory
  // for its own. The error output is joined to `out`, which is shown if the status is not 0.
  auto [rc, out] = test::RunCommand("cd '" + elsewhere + "' && '" + (steamcmd() / "steamcmd.sh").string() +
                                    "' +login anonymous +workshop_download_item 346110 1001 +quit 2>&1");
  ASSERT_EQ(rc, 0) << out;
  // The first two arguments come from the wrapper, the following six from the command above in
  // their order. The directory is compared in its canonical form because the wrapper passes a
  // physical path; a temporary directory reached through a link would otherwise differ.
  EXPECT_EQ(slurp(recorded), "[\"+force_install_dir\", \"" + physical +
                                 "\", \"+login\", \"anonymous\", \"+workshop_download_item\", \"346110\", \"1001\", "
                                 "\"+quit\"]\n");
  // The text comes from the transcript's Workshop entry. Its place shows that the forced directory
  // was really used as the install directory.
  EXPECT_EQ(slurp(steamcmd() / "steamapps/workshop/content/346110/1001/mod.info"), "1001");

  // Again: the package is answered from the cache, every payload file is
  // written anew, and what the server's SteamCMD added stays.
  std::ofstream(steamcmd() / "quillbrook-runtime/linux32/steamcmd") << "changed by the game";
  // This file is not part of the package. Seeding replaces the payload file by file and does not
  // empty the directory first, or SteamCMD would lose the state of its own update at each start.
  std::ofstream(steamcmd() / "quillbrook-runtime/package.vdf") << "self-update state";
  ASSERT_FALSE(seed());
  EXPECT_EQ(downloads, 1);
  EXPECT_EQ(slurp(steamcmd() / "quillbrook-runtime/linux32/steamcmd"), "binary\n");
  EXPECT_EQ(slurp(steamcmd() / "quillbrook-runtime/package.vdf"), "self-update state");

  // The start's second pass after its access control restores the
  // execute bits.
  stdfs::permissions(steamcmd() / "steamcmd.sh", stdfs::perms(0600));
  // The wrapper and one runtime program lose their execute bit while their contents stay. The pass
  // has to bring back both modes without another seeding.
  stdfs::permissions(steamcmd() / "quillbrook-runtime/linux32/steamcmd", stdfs::perms(0600));
  ASSERT_FALSE(prepareNativeSteamCMDEntrypointsBelow(Background(), heldRoot(paths), paths));
  EXPECT_EQ(modeOf(steamcmd() / "steamcmd.sh"), 0700u);
  EXPECT_EQ(modeOf(steamcmd() / "quillbrook-runtime/linux32/steamcmd"), 0700u);
  // No staging file is left anywhere in the tree.
  for (const auto& entry : stdfs::recursive_directory_iterator(steamcmd())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".qb-tmp-")) << entry.path();
  }
}

TEST_F(NativeARKSeed, AnInstanceOnCustomStorageIsNamedByItsIDNotItsRootsLastName) {
  // A root on custom storage is <custom root>/instance: its last name is not
  // the instance's ID, which the recorded install is looked up by.
  paths.Root = storage.File("custom/instance");
  // A lookup by the root's last name would ask the journal for "instance", for which nothing is
  // recorded. The seeding succeeds because seed() passes "inst-1" beside this root.
  paths.Install = paths.Root + "/install";
  stdfs::create_directories(paths.Install);
  ASSERT_FALSE(createNativeModDirectories(Background(), heldRoot(paths), paths));
  Error err = seed();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(stdfs::is_regular_file(steamcmd() / "steamcmd.sh"));
}

TEST_F(NativeARKSeed, ALinkPlantedInsideTheTreeIsRefusedAndNothingOutsideChanges) {
  struct Case {
    const char* name;
    // Plants a link below the SteamCMD directory to outside.
    void (*plant)(const stdfs::path& steamcmd, const stdfs::path& outside) = nullptr;
  };
  // The cases put the link at different depths: the SteamCMD directory itself, the runtime
  // directory, a directory in it, a payload file and the wrapper. Each is planted after the
  // directories were made and before the seeding, as the game's account could do between two
  // starts.
  const std::vector<Case> cases{
      {"the runtime directory",
       [](const stdfs::path& s, const stdfs::path& o) { stdfs::create_directory_symlink(o, s / "quillbrook-runtime"); }},
      {"a directory inside the runtime",
       [](const stdfs::path& s, const stdfs::path& o) {
         // The runtime directory is real here, so the walk gets past it and meets the link one
         // level deeper.
         stdfs::create_directory(s / "quillbrook-runtime");
         stdfs::create_directory_symlink(o, s / "quillbrook-runtime/linux32");
       }},
      {"a payload file inside the runtime",
       [](const stdfs::path& s, const stdfs::path& o) {
         // The link leads to a file that exists, so a write through it would show as a changed
         // "keep.txt".
         stdfs::create_directory(s / "quillbrook-runtime");
         stdfs::create_symlink(o / "keep.txt", s / "quillbrook-runtime/steamcmd.sh");
       }},
      {"the wrapper", [](const stdfs::path& s, const stdfs::path& o) { stdfs::create_symlink(o / "keep.txt", s / "steamcmd.sh"); }},
      {"a component of the SteamCMD directory",
       [](const stdfs::path& s, const stdfs::path& o) {
         // Replaces the last component, "Linux", which createNativeModDirectories had just made as
         // a real directory.
         stdfs::remove_all(s);
         stdfs::create_directory_symlink(o, s);
       }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets an install folder of its own, "install-0", "install-1" and so on, so a link
    // planted by an earlier case is not met again. The recorded install is found by the instance
    // ID and does not depend on this name.
    paths.Install = paths.Root + "/install-" + std::to_string(round++);
    stdfs::create_directories(paths.Install);
    ASSERT_FALSE(createNativeModDirectories(Background(), heldRoot(paths), paths));
    test::TempDir outside;
    // Written before the link is planted: two of the cases point at this very file.
    std::ofstream(outside.path() / "keep.txt") << "outside";
    c.plant(steamcmd(), outside.path());
    Error err = seed();
    EXPECT_TRUE(Is(err, fs::ErrIsLink)) << (err ? err.Message() : "seeded");
    // The two checks complement each other: the list of names shows a file or directory added
    // outside, the content shows a write through a link to the existing file.
    std::vector<std::string> names;
    for (const auto& entry : stdfs::recursive_directory_iterator(outside.path())) {
      names.push_back(entry.path().lexically_relative(outside.path()).string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(slurp(outside.path() / "keep.txt"), "outside");
  }
  // The second pass refuses a wrapper that became a link, too.
  paths.Install = paths.Root + "/install-linked-wrapper";
  stdfs::create_directories(paths.Install);
  ASSERT_FALSE(createNativeModDirectories(Background(), heldRoot(paths), paths));
  // A complete seeding first, so that the wrapper replaced below is the one thing out of place.
  ASSERT_FALSE(seed());
  test::TempDir outside;
  std::ofstream(outside.path() / "script") << "outside";
  // Without an execute bit at the start, a mode change that followed the link would show as 0700.
  stdfs::permissions(outside.path() / "script", stdfs::perms(0600));
  stdfs::remove(steamcmd() / "steamcmd.sh");
  stdfs::create_symlink(outside.path() / "script", steamcmd() / "steamcmd.sh");
  EXPECT_TRUE(prepareNativeSteamCMDEntrypointsBelow(Background(), heldRoot(paths), paths));
  EXPECT_EQ(modeOf(outside.path() / "script"), 0600u);
  // So does a copied executable with a second name outside the tree.
  stdfs::remove(steamcmd() / "steamcmd.sh");
  // Writes the wrapper anew in place of the removed link, which leaves the hard link below as the
  // single cause of the next refusal.
  ASSERT_FALSE(seed());
  const stdfs::path copied = steamcmd() / "quillbrook-runtime/linux32/steamcmd";
  stdfs::remove(copied);
  // A hard link is a regular file even to an open that refuses links. Both names share one inode,
  // so making the copy executable would change the mode of the file outside as well. Both
  // temporary directories have to lie on one file system for this call to work.
  stdfs::create_hard_link(outside.path() / "script", copied);
  EXPECT_TRUE(Is(prepareNativeSteamCMDEntrypointsBelow(Background(), heldRoot(paths), paths), tools::ErrToolArchiveInvalid));
  EXPECT_EQ(modeOf(outside.path() / "script"), 0600u);
}

TEST_F(NativeARKSeed, AnInstallerWithoutItsToolsOrWithTheWrongPackageRefuses) {
  ASSERT_FALSE(createNativeModDirectories(Background(), heldRoot(paths), paths));
  // Each set lacks one part, or all of them, and the answer is the same error. The recorded
  // install is valid throughout, so the missing part is what decides.
  NativeModInstallerTools none = tools();
  none.tools = nullptr;
  EXPECT_TRUE(Is(seed(none), tools::ErrToolsUnavailable));
  NativeModInstallerTools unresolved = tools();
  unresolved.resolveToolPackage = nullptr;
  EXPECT_TRUE(Is(seed(unresolved), tools::ErrToolsUnavailable));
  EXPECT_TRUE(Is(seed(NativeModInstallerTools{}), tools::ErrToolsUnavailable));
  // All tools are present here; the profile differs from the recorded one, which is a matter of
  // the install and gets that error instead.
  EXPECT_TRUE(Is(seed(tools(), "another-profile"), lifecycle::ErrInstallNotReady));

  struct Case {
    const char* name;
    void (*change)(distribution::ToolPackageV1&) = nullptr;
    Error want;
  };
  // Each row changes one field of a package that is otherwise accepted, so that field causes the
  // refusal. A SteamCMD with a wrong property is a mismatch; a package of another tool is passed
  // over, which leaves the install without a SteamCMD and gives ErrToolsUnavailable.
  for (const Case& c : std::vector<Case>{
           {"another platform", [](auto& p) { p.PlatformID = "windows-amd64"; }, tools::ErrToolPlatformMismatch},
           {"another entrypoint", [](auto& p) { p.Entrypoint = "linux32/steamcmd"; }, tools::ErrToolPlatformMismatch},
           {"no self-update", [](auto& p) { p.NativeSelfUpdatePolicy = "FORBIDDEN"; }, tools::ErrToolPlatformMismatch},
           {"no SteamCMD at all", [](auto& p) { p.Tool = "TEMURIN_JDK"; }, tools::ErrToolsUnavailable},
       }) {
    SCOPED_TRACE(c.name);
    distribution::ToolPackageV1 changed = pack;
    c.change(changed);
    NativeModInstallerTools with = tools();
    // Answers with the changed package whatever ID the receipt names. It refers to locals of this
    // round and is used within it.
    with.resolveToolPackage = [&](const Context&, std::string_view) -> Result<distribution::ToolPackageV1> {
      return changed;
    };
    EXPECT_TRUE(Is(seed(with), c.want));
  }
  // The refusals come before the archive is asked for and before a file is written, so a refused
  // start leaves the server's directory as it was.
  EXPECT_EQ(downloads, 0);
  EXPECT_FALSE(stdfs::exists(steamcmd() / "steamcmd.sh"));
  EXPECT_FALSE(stdfs::exists(steamcmd() / "quillbrook-runtime"));
}

TEST_F(NativeARKSeed, TwoSteamCMDPackagesInOneInstallAreRefused) {
  ASSERT_FALSE(createNativeModDirectories(Background(), heldRoot(paths), paths));
  // A later install whose receipt names the package twice.
  ASSERT_NO_FATAL_FAILURE(recordInstall("op-2", {pack.PackageID, pack.PackageID}, 2));
  // The same valid ID twice is refused as well: repeated entries are not merged, so what counts is
  // how many SteamCMD packages the receipt names, not whether they differ.
  EXPECT_TRUE(Is(seed(), tools::ErrToolPlatformMismatch));
}

}  // namespace
}  // namespace qb::gamehost::execution
