#include "gamehost/running/primitive/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/gamehost/instance_paths.h"
#include "support/link_race.h"
#include "support/read_file.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::gamehost {
namespace {

namespace fsys = std::filesystem;

std::string readAll(const fsys::path& p) { return test::ReadFile(p); }

class ArchiveTest : public ::testing::Test {
 protected:
  ArchiveTest() {
    paths_ = gamehost::fixtures::InstancePathsUnder(dir_.File("instance"));
    fsys::create_directories(staged().parent_path());
    artifact_.DistributionArtifactID = "server_zip";
  }
  fsys::path staged() const { return fsys::path(paths_.Temporary) / "distribution" / "server_zip.bin"; }
  fsys::path extracted() const { return fsys::path(paths_.Temporary) / "archive" / "server_zip"; }

  // Python's zipfile writes the staged archive: each entry is a name, data
  // and a Unix mode (0 for the default of a regular file).
  // One run makes every archive given, archive i at zips[i].
  void makeZips(const std::vector<std::string>& entries_python, const std::vector<fsys::path>& zips) {
    std::string script = "import zipfile\n"
                         "def make(path, entries):\n"
                         "  z=zipfile.ZipFile(path,'w',zipfile.ZIP_DEFLATED)\n"
                         "  for n,d,m in entries:\n"
                         "    i=zipfile.ZipInfo(n)\n"
                         "    i.create_system=3\n"
                         "    i.external_attr=(m or 0o100644)<<16\n"
                         "    i.compress_type=zipfile.ZIP_DEFLATED\n"
                         "    z.writestr(i,d)\n"
                         "  z.close()\n";
    for (std::size_t i = 0; i < entries_python.size(); ++i) {
      script += "make(r'" + zips[i].string() + "'," + entries_python[i] + ")\n";
    }
    auto py = dir_.Write("make.py", script);
    auto [code, out] = test::RunCommand("python3 '" + py.string() + "' 2>&1");
    ASSERT_EQ(code, 0) << out;
  }
  void makeZip(const std::string& entries_python) { makeZips({entries_python}, {staged()}); }
  adapter::ArchiveAction action(std::string op, std::string target = "install/game") {
    return {.ID = "archive", .Operation = std::move(op), .Artifact = artifact_, .TargetRelativePath = std::move(target)};
  }
  // The instance root held as the layout hands it out.
  std::unique_ptr<ArchiveRuntime> runtime() {
    return ArchiveRuntime::New(paths_, fixtures::HeldRootOpener(paths_.Root)).value();
  }

  test::TempDir dir_;
  runtime::InstancePaths paths_;
  adapter::DistributionArtifact artifact_;
};

TEST_F(ArchiveTest, ValidateExtractActivateOverAnOlderTree) {
  // The zip tool of the system makes the archive.
  fsys::path src = dir_.path() / "src";
  fsys::create_directories(src / "bin");
  std::ofstream(src / "bin" / "server") << "#!/bin/sh\necho hi\n";
  std::ofstream(src / "readme.txt") << "hello";
  auto [code, out] = test::RunCommand("cd '" + src.string() + "' && zip -qr '" + staged().string() + "' . 2>&1");
  ASSERT_EQ(code, 0) << out;

  fsys::create_directories(fsys::path(paths_.Root) / "install" / "game");
  std::ofstream(fsys::path(paths_.Root) / "install" / "game" / "old.txt") << "old";

  auto rt = runtime();
  ASSERT_FALSE(rt->ExecuteArchive(Background(), action("VALIDATE")));
  ASSERT_FALSE(rt->ExecuteArchive(Background(), action("EXTRACT")));
  // Something placed between two extractions is gone after the second.
  std::ofstream(extracted() / "stray") << "x";
  ASSERT_FALSE(rt->ExecuteArchive(Background(), action("EXTRACT")));
  EXPECT_FALSE(fsys::exists(extracted() / "stray"));
  ASSERT_FALSE(rt->ExecuteArchive(Background(), action("ACTIVATE")));

  fsys::path game = fsys::path(paths_.Root) / "install" / "game";
  EXPECT_EQ(readAll(game / "readme.txt"), "hello");
  EXPECT_TRUE(fsys::exists(game / "bin" / "server"));
  EXPECT_FALSE(fsys::exists(game / "old.txt"));
  EXPECT_FALSE(fsys::exists(extracted()));
  EXPECT_FALSE(fsys::exists(extracted().string() + ".discarded"));
  struct stat st{};
  ASSERT_EQ(::stat((game / "readme.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The extraction root was consumed.
  Error again = rt->ExecuteArchive(Background(), action("ACTIVATE"));
  EXPECT_TRUE(Is(again, ErrArchiveFailed));
  EXPECT_NE(again.Message().find("extraction staging is missing; run EXTRACT first"), std::string::npos);
}

TEST_F(ArchiveTest, HostileArchivesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* entries;
    const char* text;
  };
  const Case cases[] = {
      {"[('a\\\\b','x',0)]", "has an unsafe name"},
      {"[('c:x','x',0)]", "has an unsafe name"},
      {"[('./a','x',0)]", "has an unsafe name"},
      {"[('../a','x',0)]", "escapes the staging tree"},
      {"[('..','x',0)]", "escapes the staging tree"},
      {"[('link','/etc/passwd',0o120777)]", "is a link or device"},
      {"[('d/','',0o40755),('d','x',0)]", "archive entry \"d\" is duplicated"},
      {"[('a','x',0),('a','y',0)]", "is duplicated"},
      {"[('big','\\0'*100000,0)]", "exceeds the compression ratio limit"},
  };
  std::vector<std::string> entries;
  std::vector<fsys::path> zips;
  for (const Case& c : cases) {
    entries.push_back(c.entries);
    zips.push_back(dir_.path() / ("case" + std::to_string(zips.size()) + ".zip"));
  }
  makeZips(entries, zips);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.entries);
    fsys::copy_file(zips[i], staged(), fsys::copy_options::overwrite_existing);
    Error err = runtime()->ExecuteArchive(Background(), action("EXTRACT"));
    EXPECT_TRUE(Is(err, ErrArchiveUnsafe)) << err.Message();
    EXPECT_NE(err.Message().find(c.text), std::string::npos) << err.Message();
    EXPECT_FALSE(fsys::exists(extracted()));
  }
}

TEST_F(ArchiveTest, EntryRuleBoundaries) {
  const std::uint32_t file = S_IFREG | 0644;
  EXPECT_TRUE(validateInstallArchiveEntry(std::string(1024, 'a'), file, 1, 1));
  EXPECT_FALSE(validateInstallArchiveEntry(std::string(1025, 'a'), file, 1, 1));
  EXPECT_TRUE(validateInstallArchiveEntry(std::string(1024, 'a') + "/", S_IFDIR | 0755, 0, 0));
  EXPECT_TRUE(validateInstallArchiveEntry("f", file, 1000, 5));   // quotient 200
  EXPECT_FALSE(validateInstallArchiveEntry("f", file, 1000, 4));  // quotient 250
  EXPECT_TRUE(validateInstallArchiveEntry("f", file, 0, 0));
  EXPECT_FALSE(validateInstallArchiveEntry("f", file, (32ULL << 30) + 1, 1ULL << 30));
  EXPECT_FALSE(validateInstallArchiveEntry("a//b", file, 1, 1));
  EXPECT_FALSE(validateInstallArchiveEntry("d//", S_IFDIR | 0755, 0, 0));
  EXPECT_FALSE(validateInstallArchiveEntry("/abs", file, 1, 1));
}

TEST_F(ArchiveTest, ActivationTargetRules) {
  makeZip("[('a.txt','x',0)]");
  auto rt = runtime();
  ASSERT_FALSE(rt->ExecuteArchive(Background(), action("EXTRACT")));
  Error dots = rt->ExecuteArchive(Background(), action("ACTIVATE", "install/../x"));
  EXPECT_NE(dots.Message().find("activation target is not a safe relative path"), std::string::npos);
  Error up = rt->ExecuteArchive(Background(), action("ACTIVATE", ".."));
  EXPECT_NE(up.Message().find("activation target escapes the instance root"), std::string::npos);

  // A link inside the instance on the way to the target.
  fsys::create_directories(dir_.path() / "elsewhere");
  fsys::create_directory_symlink(dir_.path() / "elsewhere", fsys::path(paths_.Root) / "install");
  Error link = rt->ExecuteArchive(Background(), action("ACTIVATE", "install/game"));
  EXPECT_TRUE(Is(link, ErrArchiveUnsafe));
  EXPECT_NE(link.Message().find("activation path crosses a symbolic link"), std::string::npos);
  EXPECT_TRUE(fsys::exists(extracted() / "a.txt"));

  Error unknown = rt->ExecuteArchive(Background(), action("extract"));
  EXPECT_EQ(unknown.Message(), "install archive execution failed: unsupported archive operation \"extract\"");
}

TEST_F(ArchiveTest, CancelledExtractionLeavesNoExtractionRoot) {
  makeZip("[('a','x',0),('b','y',0)]");
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Error err = runtime()->extractArchive(ctx, artifact_);
  EXPECT_TRUE(Is(err, ErrArchiveFailed));
  EXPECT_FALSE(fsys::exists(extracted()));
}

// The instance's account owns its temporary folder and leaves its archive
// folder a link to a folder of root's holding a tree of the artifact's
// name: extraction refuses, and root's folder is neither cleared, made into
// nor written.
// The instance's account may make folders in its temporary folder, at the
// names of the service's own too while they are missing (a clean-up removes
// them after each install): the service reads the staged archive and
// extracts only in folders of its own there, and refuses the account's,
// changing nothing in them.
TEST_F(ArchiveTest, TheAccountsFolderAtTheServicesNameIsNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the instance's account";
  makeZip("[('bin/server','#!/bin/sh\\n',0o100755)]");
  const fsys::path archives = extracted().parent_path();
  const fsys::path downloads = staged().parent_path();
  struct Case {
    const char* what;
    fsys::path folder;
    mode_t mode;
    uid_t owner;
  } cases[] = {
      {"the extraction staging, the account's", archives, 0700, 60001},
      {"the extraction staging, writable by others", archives, 0777, 0},
      {"the downloads, the account's", downloads, 0700, 60001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fsys::create_directories(c.folder);
    ASSERT_EQ(::chown(c.folder.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
    std::ofstream(c.folder / "planted") << "the account's";
    const test::TreeState before = test::SnapshotTree(c.folder.string());
    Error extracted = runtime()->ExecuteArchive(Background(), action("EXTRACT"));
    EXPECT_TRUE(Is(extracted, ErrArchiveFailed)) << extracted.Message();
    EXPECT_NE(extracted.Message().find("archive folder " + c.folder.string() + " ("), std::string::npos)
        << extracted.Message();
    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(c.folder.string())), "");
    ::unlink((c.folder / "planted").c_str());
    ASSERT_EQ(::chown(c.folder.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(c.folder.c_str(), 0700), 0);
  }
  // The service's own, it extracts.
  EXPECT_FALSE(runtime()->ExecuteArchive(Background(), action("EXTRACT")));
  EXPECT_TRUE(fsys::exists(extracted() / "bin" / "server"));
}

TEST_F(ArchiveTest, ExtractionNeverFollowsALinkedArchiveFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the instance's account";
  makeZip("[('bin/server','#!/bin/sh\\n',0o100755),('readme.txt','hello',0)]");
  const fsys::path victim = dir_.path() / "root-owned";
  fsys::create_directories(victim / "server_zip");
  std::ofstream(victim / "server_zip" / "keep.txt") << "root's own";
  for (const fsys::path& p : {dir_.path(), fsys::path(paths_.Root), victim}) ::chmod(p.c_str(), 0755);
  ASSERT_EQ(::chown(paths_.Temporary.c_str(), 60001, 60001), 0);
  const std::string plant = "setpriv --reuid=60001 --regid=60001 --clear-groups ln -s '" + victim.string() + "' '" +
                            (fsys::path(paths_.Temporary) / "archive").string() + "'";
  ASSERT_EQ(std::system(plant.c_str()), 0);
  const test::TreeState before = test::SnapshotTree(victim.string());

  auto rt = runtime();
  Error extracted = rt->ExecuteArchive(Background(), action("EXTRACT"));
  EXPECT_TRUE(Is(extracted, ErrArchiveFailed)) << extracted.Message();
  Error activated = rt->ExecuteArchive(Background(), action("ACTIVATE"));
  EXPECT_TRUE(Is(activated, ErrArchiveFailed)) << activated.Message();
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim.string())), "");
  EXPECT_FALSE(fsys::exists(fsys::path(paths_.Root) / "install" / "game" / "keep.txt"));
}

// The instance's account owns its temporary folder and exchanges the
// staged artifact's folder with a link to one of its own that holds another
// archive under the same name, blind or timed from the n-th open of the
// folder: an extraction that succeeds holds the staged (verified) archive's
// files, never the other's.
TEST_F(ArchiveTest, AnExtractionReadsOnlyTheStagedArchiveWhateverItsFolderNamesMeanwhile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the instance's account";
  const fsys::path decoy = dir_.path() / "decoy";
  fsys::create_directories(decoy);
  makeZips({"[('bin/server','#!/bin/sh\\n',0o100755),('readme.txt','hello',0)]",
            "[('bin/server','#!/bin/sh\\nevil\\n',0o100755),('readme.txt','evil',0)]"},
           {staged(), decoy / "server_zip.bin"});
  for (const fsys::path& p : {dir_.path(), fsys::path(paths_.Root)}) ::chmod(p.c_str(), 0755);
  ASSERT_EQ(test::RunCommand("chown -R 60001:60001 '" + paths_.Temporary + "' '" + decoy.string() + "'").first, 0);

  // Sixteen timings of the racer, repeated while it has not exchanged yet
  // (under load a round can end before the racer's turn).
  std::size_t swaps = 0, succeeded = 0;
  for (test::RaceRounds raced(16); raced.More(swaps > 0);) {
    const int round = raced.Round();
    const bool blind = round >= 12;
    auto racer = test::LinkRacer::Start({.folder = (fsys::path(paths_.Temporary) / "distribution").string(),
                                         .decoy = decoy.string(),
                                         .max_swaps = blind ? 1000u : 2u,
                                         .after_opens = blind ? 0 : 1 + round / 3,
                                         .pause_us = blind ? 50u : (round % 2 == 0 ? 300u : 3000u)});
    ASSERT_TRUE(racer) << racer.error().Message();
    auto rt = runtime();
    Error validated = rt->ExecuteArchive(Background(), action("VALIDATE"));
    Error done = validated ? validated : rt->ExecuteArchive(Background(), action("EXTRACT"));
    swaps += racer->Stop();
    if (!done) {
      ++succeeded;
      EXPECT_EQ(readAll(extracted() / "readme.txt"), "hello") << "attempt " << raced.Attempt() << ": another archive extracted";
      EXPECT_EQ(readAll(extracted() / "bin" / "server"), "#!/bin/sh\n") << "attempt " << raced.Attempt();
    }
  }
  EXPECT_GT(swaps, 0u);
  RecordProperty("swaps", static_cast<int>(swaps));
  RecordProperty("succeeded", static_cast<int>(succeeded));
}

// A custom instance root lies in a folder its user owns, who exchanges it
// with another instance's tree of the same shape while an archive is
// extracted and activated: the runtime works beneath the root it was handed
// held, so the other tree is never touched, and whatever succeeded is in the
// held root.
TEST_F(ArchiveTest, AnInstanceRootExchangedWithAnotherTreeNeverTakesTheArchiveThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the folder's owner";
  constexpr std::uint32_t kUser = 60003;
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string home = dir_.File("home");
  paths_ = gamehost::fixtures::InstancePathsUnder(home + "/instance");
  const std::string other = home + "/other";
  fsys::create_directories(staged().parent_path());
  fsys::create_directories(fsys::path(paths_.Root) / "install");
  fsys::create_directories(other + "/temporary/distribution");
  fsys::create_directories(other + "/install/game");
  std::ofstream(other + "/install/game/readme.txt") << "the other instance's";
  makeZip("[('bin/server','#!/bin/sh\\n',0o100755),('readme.txt','hello',0)]");
  ASSERT_EQ(test::RunCommand("chown " + std::to_string(kUser) + ":" + std::to_string(kUser) + " '" + home + "'").first,
            0);
  const test::TreeState victim = test::SnapshotTree(other);
  auto rt = runtime();
  auto racer = test::LinkRacer::Start({.uid = kUser, .gid = kUser, .folder = paths_.Root, .decoy = other,
                                       .max_swaps = 3000, .pause_us = 1, .decoy_in_place = true});
  ASSERT_TRUE(racer) << racer.error().Message();
  std::size_t succeeded = 0;
  for (int round = 0; round < 30; ++round) {
    Error done = rt->ExecuteArchive(Background(), action("EXTRACT"));
    if (!done) done = rt->ExecuteArchive(Background(), action("ACTIVATE"));
    if (!done) ++succeeded;
  }
  const std::size_t swaps = racer->Stop();
  EXPECT_GT(swaps, 0u) << racer->output();
  EXPECT_EQ(test::DiffTrees(victim, test::SnapshotTree(other)), "") << succeeded << " rounds succeeded";
  // Unraced, the archive lands in the held root.
  ASSERT_FALSE(rt->ExecuteArchive(Background(), action("EXTRACT")));
  ASSERT_FALSE(rt->ExecuteArchive(Background(), action("ACTIVATE")));
  EXPECT_EQ(readAll(fsys::path(paths_.Root) / "install" / "game" / "readme.txt"), "hello");
  RecordProperty("succeeded", static_cast<int>(succeeded));
}

// The activation's link check of a custom root: the game's account left a
// link on the way to a target, and the user who owns the root's parent
// exchanges the root with a real folder of the same shape of their own. The
// parts are looked at beneath the root held from the anchor, so the link is
// refused every time, never passed because the user's folder stood at the
// root's name.
TEST_F(ArchiveTest, ALinkCheckNeverJudgesAFolderPutAtTheRootsName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as the folder's owner";
  constexpr std::uint32_t kUser = 60005;
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string home = dir_.File("home");
  const std::string root = home + "/instance";
  fsys::create_directories(root + "/install");
  fsys::create_directory_symlink("/etc", root + "/install/mods");
  fsys::create_directories(home + "/decoy/install/mods");
  ASSERT_EQ(test::RunCommand("chown " + std::to_string(kUser) + ":" + std::to_string(kUser) + " '" + home + "'").first,
            0);
  const fs::Dir held = fs::Dir::Open(root).value();
  ASSERT_TRUE(Is(rejectSymlinkSegments(held, root, root + "/install/mods/pack"), ErrArchiveUnsafe));
  auto racer = test::LinkRacer::Start({.uid = kUser, .gid = kUser, .folder = root, .decoy = home + "/decoy",
                                       .max_swaps = 3000, .pause_us = 1, .decoy_in_place = true});
  ASSERT_TRUE(racer) << racer.error().Message();
  int passed = 0;
  for (int round = 0; round < 3000; ++round) {
    if (!rejectSymlinkSegments(held, root, root + "/install/mods/pack")) ++passed;
  }
  const std::size_t swaps = racer->Stop();
  EXPECT_GT(swaps, 0u) << racer->output();
  EXPECT_EQ(passed, 0) << "a link in the held root passed in " << passed << " rounds of " << swaps << " swaps";
}

}  // namespace
}  // namespace qb::gamehost
