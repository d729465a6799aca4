// ARK native mods: the IDs read from a configuration, the server's
// directories made in a real install tree, and the check of what its own
// installer left there.
#include "gamehost/execution/native_ark_mods.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace qb::gamehost::execution {
namespace {

namespace stdfs = std::filesystem;

// Flattens either outcome into one string so that a table row can hold it: the IDs joined by
// single blanks, "invalid" for errNativeModIDsInvalid, and for another error its own message,
// which then shows in the failed comparison. No IDs give an empty string.
std::string ids(const adapter::ConfigValues& values) {
  auto got = nativeARKModIDs(values);
  if (!got) return Is(got.error(), errNativeModIDsInvalid) ? "invalid" : got.error().Message();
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
  // 16385 digits, one byte more than the longest text accepted.
  const std::string big(16385, '1');
  // The rows ending in 615 and 616 sit on both sides of 2^64 - 1. In the row with a number, the
  // integer 1001 is passed over as if the load list were empty, so the active mods supply "7".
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

// Gives each test a real tree in a temporary directory. Only the install root is made up front, so
// the case without a mods directory can be checked before a test writes its first file.
class NativeARKInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    install = dir.File("install");
    stdfs::create_directories(install);
  }
  stdfs::path mods() const { return stdfs::path(install) / "game/ShooterGame/Content/Mods"; }
  // An ofstream makes no directories, so the parents come first: writing "1001/content.pak" also
  // creates the mods directory and the mod's own. Writing a file again replaces its content, and
  // an empty text leaves a file of zero bytes.
  void file(const stdfs::path& p, const std::string& text) {
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  Error verify(std::vector<std::string> list) { return verifyNativeARKModInstallation(Background(), install, list); }

  test::TempDir dir;
  std::string install;
};

TEST_F(NativeARKInstall, TheServersDirectoriesAreMadeOwnerOnlyAndNeverThroughALink) {
  ASSERT_FALSE(createNativeModDirectories(Background(), install));
  for (const char* relative : {"game/Engine/Binaries/ThirdParty/SteamCMD/Linux", "game/ShooterGame/Content/Mods"}) {
    const stdfs::path p = stdfs::path(install) / relative;
    // symlink_status does not follow the last component, so a link to a directory would fail here,
    // where status would accept it.
    EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(p))) << relative;
    EXPECT_EQ(stdfs::status(p).permissions() & stdfs::perms::all, stdfs::perms::owner_all) << relative;
  }
  // Again, with everything in place: nothing to do.
  ASSERT_FALSE(createNativeModDirectories(Background(), install));

  // A component the game's account turned into a link is refused, and
  // nothing is made where it points.
  test::TempDir other;
  // Needs a tree of its own: below `install`, ShooterGame already exists as a real directory and a
  // link could not be put in its place.
  const std::string fresh = dir.File("fresh");
  stdfs::create_directories(stdfs::path(fresh) / "game");
  // The link stands in the middle of the path, not at its end, so refusing a link only at the last
  // component would not be enough.
  stdfs::create_directory_symlink(other.path(), stdfs::path(fresh) / "game/ShooterGame");
  EXPECT_TRUE(createNativeModDirectories(Background(), fresh));
  EXPECT_TRUE(stdfs::is_empty(other.path()));
}

TEST_F(NativeARKInstall, EveryRequestedModMustHaveItsFilesAndItsMarker) {
  EXPECT_FALSE(verify({})) << "nothing requested, nothing to check";
  EXPECT_TRUE(Is(verify({"1001"}), errNativeModInstallIncomplete)) << "no mods directory";

  file(mods() / "1001/content.pak", "x");
  // The mod's directory is complete at this point, so the marker of zero bytes is the one reason
  // left to fail.
  file(mods() / "1001.mod", "");
  EXPECT_TRUE(Is(verify({"1001"}), errNativeModInstallIncomplete)) << "an empty marker";
  file(mods() / "1001.mod", "marker");
  EXPECT_FALSE(verify({"1001"}));

  // 1001 passed just before, so the failure of the two together comes from 1002: one incomplete
  // mod fails the whole list.
  stdfs::create_directories(mods() / "1002");
  file(mods() / "1002.mod", "marker");
  EXPECT_TRUE(Is(verify({"1001", "1002"}), errNativeModInstallIncomplete)) << "an empty mod directory";
  file(mods() / "1002/content.pak", "x");
  EXPECT_FALSE(verify({"1001", "1002"}));

  // A marker or a directory that is a link does not count.
  test::TempDir elsewhere;
  // The link's target holds real content, so a check that followed links would accept this mod.
  file(elsewhere.path() / "1003/content.pak", "x");
  stdfs::create_directory_symlink(elsewhere.path() / "1003", mods() / "1003");
  file(mods() / "1003.mod", "marker");
  EXPECT_TRUE(Is(verify({"1003"}), errNativeModInstallIncomplete));
  // The reverse case: the directory is real and the marker is the link.
  file(mods() / "1004/content.pak", "x");
  file(elsewhere.path() / "1004.mod", "marker");
  stdfs::create_symlink(elsewhere.path() / "1004.mod", mods() / "1004.mod");
  EXPECT_TRUE(Is(verify({"1004"}), errNativeModInstallIncomplete));
  // A malformed ID is reported as invalid, not as an incomplete installation.
  EXPECT_TRUE(Is(verify({"01001"}), errNativeModIDsInvalid));

  // The mods directory itself reached through a link is refused.
  const stdfs::path content = stdfs::path(install) / "game/ShooterGame/Content";
  // The whole content directory moves, so mod 1001 is still intact behind the link. Only the link
  // above the mods directory can cause the refusal.
  stdfs::rename(content, dir.File("moved"));
  stdfs::create_directory_symlink(dir.File("moved"), content);
  EXPECT_TRUE(Is(verify({"1001"}), errNativeModInstallIncomplete));
}

}  // namespace
}  // namespace qb::gamehost::execution
