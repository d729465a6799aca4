/*
 * Runs the grants of ensureLocalModDirectoryReadable against real folders and reads the result
 * back with getfacl, then checks resolveModDirectory on states built in memory. The fixture builds
 * an owner-only install tree for each test, a test changes modes, owners, links or access lists in
 * it, and ensure() walks it. These tests need root and are skipped without it; the last test needs
 * neither root nor a tree. What is expected is compared as access list text, as an error kind or
 * as a snapshot of a whole tree.
 */
#include "desktop/service/gamehost/gamehost_storage_moddir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "desktop/nativedirectory/nativedirectory.h"
#include "support/link_race.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kPackage = "0190f5b2-7c3d-7a4e-8f00-0000000000a1";
constexpr std::string_view kOther = "0190f5b2-7c3d-7a4e-8f00-0000000000a2";

// The access list as getfacl prints it, numeric, without comments.
std::string facl(const std::string& path) {
  auto [status, text] = test::RunCommand("getfacl -cnp '" + path + "' 2>&1");
  EXPECT_EQ(status, 0) << text;
  return text;
}
void setfacl(const std::string& args, const std::string& path) {
  // A failed assertion here ends only this helper, so the calling test goes on with the list
  // unchanged.
  auto [status, text] = test::RunCommand("setfacl " + args + " '" + path + "' 2>&1");
  ASSERT_EQ(status, 0) << text;
}

class ModDirectoryReadable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "owners and the users group are set as root";
    // The path is made canonical because the walk refuses a link on any step from "/" down, so a
    // temporary directory reached through a link would fail every test.
    root = stdfs::canonical(dir.path()).string() + "/install";
    stdfs::create_directories(root + "/game/Mods/ManagedMods/Bigger/sub");
    std::ofstream(root + "/game/Mods/ManagedMods/Bigger/a.pak") << "pak";
    std::ofstream(root + "/game/Mods/ManagedMods/Bigger/sub/b.txt") << "b";
    // The game host's form: owner-only folders and files.
    test::RunCommand("chmod -R go-rwx '" + root + "'");
  }
  Error ensure(const std::string& relative = "game/Mods/ManagedMods/Bigger") {
    return ensureLocalModDirectoryReadable(root, relative, readers);
  }

  test::TempDir dir;
  std::string root;
  // Past the skip in SetUp the service user is always 0. Group 100 is the number every "group:100"
  // expectation below looks for.
  modDirectoryReaders readers{::geteuid(), 100};
};

TEST_F(ModDirectoryReadable, TheUsersGroupGainsReadOnTheWayDownAndThroughTheSubtree) {
  ASSERT_FALSE(ensure()) << "first";
  for (const std::string rel : {"", "/game", "/game/Mods/ManagedMods", "/game/Mods/ManagedMods/Bigger/sub"}) {
    EXPECT_NE(facl(root + rel).find("group:100:r-x"), std::string::npos) << rel << "\n" << facl(root + rel);
    // The mask caps what a named group gets, so an entry r-x under a mask of --- would still give
    // no access.
    EXPECT_NE(facl(root + rel).find("mask::r-x"), std::string::npos) << rel;
    EXPECT_NE(facl(root + rel).find("other::---"), std::string::npos) << "nobody else gains anything";
  }
  const std::string file = facl(root + "/game/Mods/ManagedMods/Bigger/sub/b.txt");
  // A file gains read alone, without the search bit that folders need.
  EXPECT_NE(file.find("group:100:r--"), std::string::npos) << file;
  // A second run finds everything readable and writes nothing.
  const std::string before = facl(root + "/game");
  ASSERT_FALSE(ensure());
  EXPECT_EQ(facl(root + "/game"), before);
  EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), 6) << "owner, users, group, mask, other and the end";
}

TEST_F(ModDirectoryReadable, ObjectsThatAlreadyLetUsersReadAreLeftAsTheyAre) {
  const std::string pal = root + "/game";
  // Open to everyone, no group entry: users read through "other".
  ASSERT_EQ(::chmod(pal.c_str(), 0755), 0);
  // Users already hold read and search through an entry of their own.
  const std::string content = root + "/game/Mods";
  // Adding the entry also recalculates the mask, which makes r-x effective on a folder that was
  // 0700. The walk therefore has nothing to add here.
  setfacl("-m g:100:r-x", content);
  const std::string palBefore = facl(pal), contentBefore = facl(content);
  ASSERT_FALSE(ensure());
  EXPECT_EQ(facl(pal), palBefore);
  EXPECT_EQ(facl(content), contentBefore);
}

// Each case plants one obstacle in a new tree, so a refusal can come from that obstacle alone.
TEST_F(ModDirectoryReadable, RefusesWhatItDoesNotExpect) {
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const std::string mods = root + "/game/Mods/ManagedMods";
  for (const Case& c : std::vector<Case>{
           {"users may write", [&] { setfacl("-m g:100:rwx", mods); }},
           {"another owner", [&] { ASSERT_EQ(::chown(mods.c_str(), 65534, 65534), 0); }},
           {"a link in the subtree",
            [&] { stdfs::create_directory_symlink("/etc", mods + "/Bigger/sub/etc"); }},
           {"a link on the way down",
            [&] {
              // The real folder stays reachable behind the link, with Bigger in it, so the refusal
              // is due to the link and not to a missing directory.
              stdfs::rename(mods, root + "/moved");
              stdfs::create_directory_symlink(root + "/moved", mods);
            }},
           {"a FIFO in the subtree", [&] { ASSERT_EQ(::mkfifo((mods + "/Bigger/pipe").c_str(), 0600), 0); }},
           {"more than 32 entries",
            [&] {
              std::string spec;
              // Users 2000 to 2032 make 33 named entries, which is past 32 even before owner,
              // group, mask and other are counted.
              for (int uid = 2000; uid < 2033; ++uid) spec += (spec.empty() ? "" : ",") + ("u:" + std::to_string(uid) + ":r");
              setfacl("-m " + spec, mods);
            }},
       }) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.plant();
    Error err = ensure();
    EXPECT_TRUE(Is(err, nativedirectory::ErrUnsafe)) << err.Message();
    // Removal deletes links without following them, so the planted link to /etc costs nothing
    // there, and the next SetUp starts from nothing.
    stdfs::remove_all(root);
  }
}

// The game's account writes its install tree: swapping a folder on the way
// to the mod directory for a link to another tree while the grants are made
// never gives the users group a right on that tree.
TEST_F(ModDirectoryReadable, AFolderSwappedForALinkByTheGamesAccountNeverLeadsTheGrantsOut) {
  test::TempDir other;
  // Another tree of the same shape: what the link would lead the walk into.
  const std::string victim = other.File("victim");
  // The decoy stands in for ManagedMods, so the rest of the path, Bigger and sub, would resolve
  // inside it if a link were followed.
  stdfs::create_directories(victim + "/Bigger/sub");
  other.Write("victim/Bigger/a.pak", "another instance's data");
  other.Write("victim/Bigger/sub/b.txt", "more of it");
  test::RunCommand("chmod -R go-rwx '" + victim + "'");
  ASSERT_EQ(::chmod(other.path().c_str(), 0755), 0);
  // The game's account reaches its folders and owns the two it swaps
  // between, which already let everyone list them.
  const std::string mods = root + "/game/Mods";
  for (std::string at = mods; at != "/"; at = stdfs::path(at).parent_path().string()) {
    ASSERT_EQ(::chmod(at.c_str(), 0755), 0) << at;
    // The check comes after the chmod so that the temporary directory itself is opened too before
    // the climb ends.
    if (at == dir.path().string()) break;
  }
  for (const std::string& at : {mods, mods + "/ManagedMods"}) {
    ASSERT_EQ(::chmod(at.c_str(), 0755), 0);
    // Mode and owner belong together: the "another owner" case above is refused on a 0700 folder,
    // while these two at 0755 need no grant and must let the unraced call at the end succeed.
    ASSERT_EQ(::chown(at.c_str(), 60001, 60001), 0);
  }
  const test::TreeState before = test::SnapshotTree(victim);

  // The swap right after the service opened the folder, and in a loop.
  const std::string folder = mods + "/ManagedMods";
  for (const test::LinkRaceOptions& race :
       {test::LinkRaceOptions{.folder = folder, .decoy = victim, .max_swaps = 1, .after_opens = 1},
        test::LinkRaceOptions{.folder = folder, .decoy = victim, .max_swaps = 1, .after_opens = 2},
        test::LinkRaceOptions{.folder = folder, .decoy = victim, .max_swaps = 3000, .pause_us = 1}}) {
    auto racer = test::LinkRacer::Start(race);
    ASSERT_TRUE(racer) << racer.error().Message();
    // A race tied to a number of opens swaps once and needs one round; the free-running one gets
    // 300 rounds to hit different moments.
    for (int i = 0; i < (race.after_opens > 0 ? 1 : 300); ++i) {
      Error err = ensure();
      // A round may succeed, be refused or find the name missing. The verdict is the comparison of
      // the victim tree after all races.
      if (err) EXPECT_TRUE(Is(err, nativedirectory::ErrUnsafe) || Is(err, fs::ErrNotFound)) << err.Message();
      // Fresh grants to make on the next round.
      test::RunCommand("setfacl -R -P -b '" + folder + "/Bigger' 2>/dev/null");
    }
    racer->Stop();
  }
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim)), "");
  // Unraced, the grants are made where they belong.
  ASSERT_FALSE(ensure());
  // Without this check, a walk that never granted anything would pass the comparison above as
  // well.
  EXPECT_NE(facl(folder + "/Bigger/sub/b.txt").find("group:100:r--"), std::string::npos);
}

TEST_F(ModDirectoryReadable, ShapesOfPathsAndMissingDirectories) {
  // Pal does not exist in the fixture's tree, so ErrUnsafe instead of ErrNotFound shows that the
  // shape of the root is judged before anything is looked up.
  EXPECT_EQ(ensureLocalModDirectoryReadable(root + "/", "Pal", readers), nativedirectory::ErrUnsafe);
  EXPECT_EQ(ensureLocalModDirectoryReadable("install", "Pal", readers), nativedirectory::ErrUnsafe);
  EXPECT_EQ(ensureLocalModDirectoryReadable(root, "../etc", readers), nativedirectory::ErrUnsafe);
  EXPECT_EQ(ensureLocalModDirectoryReadable(root, "/etc", readers), nativedirectory::ErrUnsafe);
  EXPECT_TRUE(Is(ensure("game/Mods/ManagedMods/Gone"), fs::ErrNotFound));
  EXPECT_TRUE(Is(ensure("game/Mods/ManagedMods/Bigger/a.pak"), nativedirectory::ErrUnsafe)) << "a file, not a folder";
}

TEST_F(ModDirectoryReadable, TheWalkStopsAfter4096EntriesAndStillSucceeds) {
  const std::string big = root + "/game/Mods/ManagedMods/Many";
  stdfs::create_directories(big);
  for (int i = 0; i < 5000; ++i) std::ofstream(big + "/f" + std::to_string(i)) << "";
  // Files created under a usual umask are readable by everyone and would need no grant, which
  // would leave the count below at 0.
  test::RunCommand("chmod -R go-rwx '" + big + "'");
  ASSERT_FALSE(ensure("game/Mods/ManagedMods/Many"));
  auto [status, text] = test::RunCommand("getfacl -cn '" + big + "'/f* 2>/dev/null | grep -c '^group:100:r--'");
  // Of 5000 files 904 stay without a grant, and which ones depends on the order the folder is read
  // in, so only the number is checked. The folder Many itself takes nothing from the budget.
  EXPECT_EQ(std::stoi(text), 4096) << "exactly the budget of entries";
}

TEST(ModDirectory, TheInstallFilesOfThePackageDeriveItsDirectory) {
  LocalModInstalledState state;
  state.PackageRefs = {std::string(kPackage), std::string(kOther)};
  state.Files = {
      {"INSTALL", "game/Mods/ManagedMods/Bigger/a.pak", {std::string(kPackage)}},
      {"INSTALL", "game/Mods/ManagedMods/Bigger/sub/b.txt", {std::string(kPackage), std::string(kOther)}},
      {"CONFIG", "Pal/Saved/Config/x.ini", {std::string(kOther)}},
  };
  // The package owns one file in Bigger and one in Bigger/sub, so the directory that covers both
  // is Bigger. The install root named here is not created by the test.
  auto dir = resolveModDirectory(state, kPackage, "/srv/inst/install");
  ASSERT_TRUE(dir) << dir.error().Message();
  EXPECT_EQ(*dir, "game/Mods/ManagedMods/Bigger");
  // Only config files, or a package that is not installed: missing.
  LocalModInstalledState configOnly = state;
  // The package is still listed in PackageRefs, so the error comes from its lack of INSTALL files.
  configOnly.Files = {{"CONFIG", "Pal/Saved/Config/x.ini", {std::string(kPackage)}}};
  EXPECT_TRUE(Is(resolveModDirectory(configOnly, kPackage, "/srv/inst/install").error(), fs::ErrNotFound));
  EXPECT_TRUE(Is(resolveModDirectory(state, "0190f5b2-7c3d-7a4e-8f00-0000000000a9", "/srv/inst/install").error(),
                 fs::ErrNotFound));
}

}  // namespace
}  // namespace qb::desktop::service
