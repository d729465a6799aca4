/*
 * Runs the projection on a real instance tree in a temporary folder and checks contents, modes,
 * messages and which file was shared. The fixture builds the tree, one source file and one
 * declared mutable root; FakeAccess takes the place of the access control and records the
 * descriptor's inode, so a test can tell the shared file apart from its name. Hooks before the
 * write and before the grant let tests exchange names at those two moments, and the last test does
 * so from a racer that runs beside the projection.
 */
#include "gamehost/running/configrender/projection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "gamehost/nodestate/command/errors.h"
#include "gamehost/running/runtime/records.h"
#include "platform/tree_access.h"
#include "support/run_command.h"
#include "support/gamehost/instance_paths.h"
#include "support/link_race.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace qb::gamehost {

// A friend of the runtime, so it can set the private before_write_ hook, which Project runs after
// reading the source and before replacing the target.
struct ConfigProjectionRuntimeTestPeer {
  static void BeforeWrite(ConfigProjectionRuntime& r, std::function<void()> fn) { r.before_write_ = std::move(fn); }
};

namespace {

namespace fsys = std::filesystem;

std::string readAll(const fsys::path& p) { return test::ReadFile(p); }

// Reads the link itself where p is one, and drops the bits above the nine permission bits so that
// the result compares with 0640 or 0750.
unsigned modeOf(const fsys::path& p) {
  return static_cast<unsigned>(fsys::symlink_status(p).permissions()) & 0777;
}

// getfacl, the acl package's own reader.
std::string facl(const fsys::path& p) {
  return test::RunCommand("getfacl --omit-header --numeric --absolute-names " + p.string()).second;
}

// Records every grant and the file each one was handed; refuses the ones it
// is told to. With `platform` set it grants an account read access through
// the platform's own file grant, as the Linux adapter does.
class FakeAccess : public runtime::LayoutAccessControl {
 public:
  Error ApplyLayoutPermissions(const Context&, const runtime::InstanceIdentity&,
                               const runtime::LayoutPermissions&) override {
    return Error::New("not used by the projection");
  }
  Error ShareManagedFile(const Context&, const runtime::InstanceIdentity& identity, int descriptor,
                         const std::string& path) override {
    // Recorded before any refusal, so shared counts the attempts and not the grants that
    // succeeded.
    shared.push_back(path);
    struct stat st {};
    // fstat fails on a closed descriptor, so this also checks that the file is still held open
    // after the rename.
    EXPECT_EQ(::fstat(descriptor, &st), 0);
    inodes.push_back(st.st_ino);
    EXPECT_EQ(identity.InstanceID, "inst-1");
    // By now the file has its final name, so the hook can move or link it by that name before the
    // grant is made.
    if (before_grant) before_grant();
    if (refuse) return Error::New("instance ACL identity is unavailable");
    if (platform) {
      return qb::platform::GrantFileAccess(
          descriptor, path, {4242, qb::platform::AccessRights::ReadExecute, 0, qb::platform::AccessRights::None});
    }
    return {};
  }
  std::vector<std::string> shared;
  std::vector<ino_t> inodes;
  bool refuse = false;
  bool platform = false;
  std::function<void()> before_grant;
};

ino_t inodeOf(const fsys::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// Each test gets a fresh tree and runtime. Calls within one test share them: access_ keeps its
// records and projected files stay, so later expectations build on earlier calls.
class ProjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "inst";
    for (auto sub : {"config", "save", "install/Game/Config", "log", "tmp"}) fsys::create_directories(root_ / sub);
    paths_ = fixtures::InstancePathsUnder(root_);
    auto r = NewConfigProjectionRuntime(paths_, fixtures::HeldRootOpener(root_));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    runtime_.emplace(std::move(*r));
    std::ofstream(root_ / "config/Game.ini") << "[S]\nK=v\n";
    // Both profiles lead to the same source, one with the config/ prefix and one without, which
    // covers both spellings readAuthoritative accepts.
    profiles_ = {{"game", "INI", "config/Game.ini", "", "", {}}, {"bare", "INI", "Game.ini", "", "", {}}};
    layout_.MutableRoots = {{"install/Game/Config", "CONFIG"}};
  }

  Error project(std::vector<adapter::ConfigBinding> bindings) {
    layout_.ConfigBindings = std::move(bindings);
    return runtime_->Project(Background(), profiles_, &access_, layout_, identity_);
  }
  // Gives the message without the sentinel's text, which is cut off by its length once Is has
  // confirmed the sentinel, or a fixed marker on success.
  std::string message(std::vector<adapter::ConfigBinding> bindings) {
    Error err = project(std::move(bindings));
    if (err) {
      EXPECT_TRUE(Is(err, ErrConfigProjectionFailed)) << err.Message();
    }
    return err ? err.Message().substr(std::string("game host config projection failed: ").size()) : "<ok>";
  }

  test::TempDir dir_;
  fsys::path root_;
  runtime::InstancePaths paths_;
  std::optional<ConfigProjectionRuntime> runtime_;
  std::vector<adapter::ConfigRenderProfile> profiles_;
  adapter::InstallationLayout layout_;
  FakeAccess access_;
  runtime::InstanceIdentity identity_{"inst-1", "Instance", "S-1-22-1-1000", false};
};

TEST_F(ProjectionTest, CopiesTheAuthoritativeFileAndSharesIt) {
  ASSERT_FALSE(project({{"game", "install/Game/Config/Game.ini"}, {"bare", "install/Game/Config/deep/er/Copy.ini"}}));
  fsys::path first = root_ / "install/Game/Config/Game.ini";
  fsys::path second = root_ / "install/Game/Config/deep/er/Copy.ini";
  EXPECT_EQ(readAll(first), "[S]\nK=v\n");
  EXPECT_EQ(readAll(second), "[S]\nK=v\n");
  EXPECT_EQ(modeOf(first), 0640u);
  EXPECT_EQ(modeOf(root_ / "install/Game/Config/deep"), 0750u);
  EXPECT_EQ(modeOf(root_ / "install/Game/Config/deep/er"), 0750u);
  EXPECT_EQ(access_.shared, (std::vector<std::string>{first.string(), second.string()}));
  EXPECT_EQ(access_.inodes, (std::vector<ino_t>{inodeOf(first), inodeOf(second)})) << "shared by the written handle";
  for (const auto& e : fsys::directory_iterator(root_ / "install/Game/Config")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".config-project-")) << e.path();
  }
}

TEST_F(ProjectionTest, WithoutBindingsNothingIsNeeded) {
  layout_.ConfigBindings.clear();
  EXPECT_FALSE(runtime_->Project(Background(), {}, nullptr, layout_, identity_));
  layout_.ConfigBindings = {{"game", "install/Game/Config/Game.ini"}};
  EXPECT_EQ(runtime_->Project(Background(), profiles_, nullptr, layout_, identity_).Message(),
            "game host config projection failed: layout access control is required for config bindings");
}

TEST_F(ProjectionTest, BindingRules) {
  fsys::create_directories(root_ / "install/Game/Config/dir.ini");
  // Among the rows, install/Game/Config equals the declared root, passes the root check and fails
  // as a folder; ConfigX shares the root's 19 bytes but lacks the slash after them; the lower-case
  // spelling fails because bytes are compared exactly; and 513 characters is one over the limit of
  // 512.
  struct Case {
    std::string profile, target, message;
  } cases[] = {
      {"game", "install/Game/Config", "config binding target exists and is not a regular file"},
      {"game", "install/Game/ConfigX/a.ini", "config binding target is not inside a declared mutable root"},
      {"game", "install/game/config/a.ini", "config binding target is not inside a declared mutable root"},
      {"game", "install/Game/Config/a.ini", "<ok>"},
      {"nope", "install/Game/Config/a.ini", "config binding \"nope\" references an unknown render profile"},
      {"game", "", "config binding target is invalid"},
      {"game", "/install/Game/Config/a.ini", "config binding target is invalid"},
      {"game", "install\\Game", "config binding target is invalid"},
      {"game", "C:install", "config binding target is invalid"},
      {"game", std::string(513, 'a'), "config binding target is invalid"},
      {"game", "install/Game/Config/../x.ini", "config binding target escapes the instance root"},
      {"game", "install/Game/Config//x.ini", "config binding target escapes the instance root"},
      {"game", "install/Game/Config/dir.ini", "config binding target exists and is not a regular file"},
  };
  for (const Case& c : cases) EXPECT_EQ(message({{c.profile, c.target}}), c.message) << c.target;
  std::ofstream(root_ / "install/Game/Config/file") << "x";
  EXPECT_EQ(message({{"game", "install/Game/Config/file/a.ini"}}), "projection directory contains a non-directory component");

  // The binding itself is valid, so the canceled context alone stops it; the check comes before
  // the root is opened.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  layout_.ConfigBindings = {{"game", "install/Game/Config/late.ini"}};
  EXPECT_EQ(runtime_->Project(ctx, profiles_, &access_, layout_, identity_).Message(),
            "game host config projection failed: context canceled");
  EXPECT_FALSE(fsys::exists(root_ / "install/Game/Config/late.ini"));
}

TEST_F(ProjectionTest, AuthoritativeFileRules) {
  profiles_.push_back({"missing", "INI", "config/sub/Missing.ini", "", "", {}});
  profiles_.push_back({"empty", "INI", "", "", "", {}});
  profiles_.push_back({"escape", "INI", "config/../save/x", "", "", {}});
  profiles_.push_back({"folder", "INI", "config/sub", "", "", {}});
  // With the sub folder present, the missing case fails at the file itself, and the folder case
  // finds an object that is not a regular file.
  fsys::create_directory(root_ / "config/sub");
  EXPECT_EQ(message({{"missing", "install/Game/Config/new/M.ini"}}), "authoritative config is unsafe");
  EXPECT_FALSE(fsys::exists(root_ / "install/Game/Config/new/M.ini"));
  EXPECT_TRUE(fsys::is_directory(root_ / "install/Game/Config/new"));  // its folder may stay
  EXPECT_EQ(message({{"empty", "install/Game/Config/a.ini"}}), "authoritative config path is empty");
  EXPECT_EQ(message({{"escape", "install/Game/Config/a.ini"}}), "authoritative config escapes the config subtree");
  EXPECT_EQ(message({{"folder", "install/Game/Config/a.ini"}}), "authoritative config is missing or not a regular file");

  // A rendered file swapped for a link to a file outside the instance must
  // not be copied where the game's account can read it.
  fsys::path outside = dir_.path() / "outside";
  fsys::create_directory(outside);
  std::ofstream(outside / "secret") << "do not copy";
  fsys::remove(root_ / "config/Game.ini");
  fsys::create_symlink(outside / "secret", root_ / "config/Game.ini");
  EXPECT_EQ(message({{"game", "install/Game/Config/Game.ini"}}), "authoritative config is unsafe");
  EXPECT_FALSE(fsys::exists(root_ / "install/Game/Config/Game.ini"));
}

TEST_F(ProjectionTest, FailuresKeepWhatWasProjected) {
  // One.ini is complete when the second binding fails. The unknown profile is found before its
  // target is looked at, so a single share is recorded.
  EXPECT_EQ(message({{"game", "install/Game/Config/One.ini"}, {"nope", "install/Game/Config/Two.ini"}}),
            "config binding \"nope\" references an unknown render profile");
  EXPECT_EQ(readAll(root_ / "install/Game/Config/One.ini"), "[S]\nK=v\n");
  EXPECT_EQ(access_.shared.size(), 1u);

  // The grant follows the rename, so a refusal leaves Three.ini in place with its contents, though
  // not shared.
  access_.refuse = true;
  EXPECT_EQ(message({{"game", "install/Game/Config/Three.ini"}}), "instance ACL identity is unavailable");
  EXPECT_EQ(readAll(root_ / "install/Game/Config/Three.ini"), "[S]\nK=v\n");
}

TEST_F(ProjectionTest, LinksNeverRedirectTheWrite) {
  fsys::path outside = dir_.path() / "outside";
  fsys::create_directory(outside);

  // First a link as a folder on the way, then a link as the target itself. The second points to a
  // name that does not exist; Lstat still finds the link, so it is refused and not taken for a
  // free name.
  fsys::create_directory_symlink(outside, root_ / "install/Game/Config/planted");
  EXPECT_EQ(message({{"game", "install/Game/Config/planted/Game.ini"}}),
            "projection directory contains a non-directory component");
  fsys::create_symlink(outside / "x", root_ / "install/Game/Config/link.ini");
  EXPECT_EQ(message({{"game", "install/Game/Config/link.ini"}}), "config binding target exists and is not a regular file");
  EXPECT_TRUE(fsys::is_empty(outside));

  // The game's folder swapped for a link after the checks: the file lands in
  // the folder that was checked.
  ConfigProjectionRuntimeTestPeer::BeforeWrite(*runtime_, [&] {
    // The runtime already holds a handle on the old folder, which stays with that folder through
    // the rename: the temporary file and the target are both made under Config.moved, while the
    // path now leads to outside.
    fsys::rename(root_ / "install/Game/Config", root_ / "install/Game/Config.moved");
    fsys::create_directory_symlink(outside, root_ / "install/Game/Config");
  });
  ASSERT_FALSE(project({{"game", "install/Game/Config/Game.ini"}}));
  EXPECT_TRUE(fsys::is_empty(outside));
  EXPECT_EQ(readAll(root_ / "install/Game/Config.moved/Game.ini"), "[S]\nK=v\n");
  EXPECT_EQ(access_.inodes.back(), inodeOf(root_ / "install/Game/Config.moved/Game.ini"))
      << "the file that was written is the one shared";
}

TEST_F(ProjectionTest, AnAuthoritativeFileOverTheBoundIsRefused) {
  profiles_.push_back({"big", "INI", "config/Big.ini", "", "", {}});
  // The file is created empty and grown by resize_file, so the test need not write 16 MiB itself.
  // The limit is inclusive: 16777216 bytes are projected and 16777217 are refused.
  std::ofstream(root_ / "config/Big.ini");
  fsys::resize_file(root_ / "config/Big.ini", kMaxAuthoritativeConfigBytes);
  ASSERT_EQ(message({{"big", "install/Game/Config/Big.ini"}}), "<ok>");
  EXPECT_EQ(fsys::file_size(root_ / "install/Game/Config/Big.ini"), 16u << 20);

  fsys::resize_file(root_ / "config/Big.ini", kMaxAuthoritativeConfigBytes + 1);
  EXPECT_EQ(message({{"big", "install/Game/Config/Bigger.ini"}}), "authoritative config is larger than 16 MiB");
  EXPECT_FALSE(fsys::exists(root_ / "install/Game/Config/Bigger.ini"));
  EXPECT_EQ(access_.shared.size(), 1u);
}

// The game's account writes its mutable roots, so between the rename and the
// grant it may move the projected file away and plant a link in its place.
// The grant, made through the handle the file was written with, reaches the
// file that was written and never what now carries its name; a file that has
// gained a second name is not shared at all.
TEST_F(ProjectionTest, TheGrantReachesTheWrittenFileWhateverIsPlantedAtItsName) {
  access_.platform = true;
  fsys::path outside = dir_.path() / "outside";
  fsys::create_directory(outside);
  std::ofstream(outside / "secret") << "service only";
  fsys::path target = root_ / "install/Game/Config/Game.ini";
  // Leaves the written file as moved.ini and a link to the secret at its old name, so a grant by
  // path could land on the secret.
  access_.before_grant = [&] {
    fsys::rename(target, root_ / "install/Game/Config/moved.ini");
    fsys::create_symlink(outside / "secret", target);
  };
  ASSERT_EQ(message({{"game", "install/Game/Config/Game.ini"}}), "<ok>");
  std::string moved = facl(root_ / "install/Game/Config/moved.ini");
  EXPECT_NE(moved.find("user:4242:r-x"), std::string::npos) << moved;
  EXPECT_EQ(facl(outside / "secret").find("4242"), std::string::npos) << facl(outside / "secret");

  fsys::remove(target);
  // The second name gives the written file a link count of two, and the platform's grant refuses
  // it. The message carries that error after the sentinel.
  access_.before_grant = [&] { fsys::create_hard_link(target, outside / "second-name"); };
  EXPECT_EQ(message({{"game", "install/Game/Config/Game.ini"}}),
            (target.string() + ": local access object is a link or unsupported object"));
  EXPECT_EQ(facl(target).find("4242"), std::string::npos) << facl(target);
  EXPECT_EQ(readAll(target), "[S]\nK=v\n") << "replaced, then refused the grant";
}

// A custom instance root lies in folders a user owns, who can exchange one
// of them with a link to a tree of the same shape (another user's instance)
// at any moment: the projection reads and writes only beneath the root the
// anchor holds.
TEST_F(ProjectionTest, ProjectionNeverFollowsAFolderAboveTheRootSwappedForALink) {
  // Both trees have the same layout, and games is what gets exchanged for a link to victim, so
  // games/inst can lead to either of them.
  const fsys::path home = dir_.path() / "home", games = home / "games", root = games / "inst";
  const fsys::path victim = dir_.path() / "victim";
  for (const fsys::path& r : {root, victim / "inst"}) {
    for (auto sub : {"config", "save", "install/Game/Config", "log", "tmp"}) fsys::create_directories(r / sub);
  }
  std::ofstream(root / "config/Game.ini") << "[S]\nK=v\n";
  // Marked differently from the real source: a read through the link would bring this text into
  // the real target, and a write through it would show as a difference from the snapshot.
  std::ofstream(victim / "inst/config/Game.ini") << "[Victim]\n";
  std::ofstream(victim / "inst/install/Game/Config/Game.ini") << "[Victim]\n";
  const test::TreeState before = test::SnapshotTree(victim.string());
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  for (const fsys::path& p : {home, games}) ASSERT_EQ(::chown(p.c_str(), 60001, 60001), 0);
  const runtime::InstancePaths paths = fixtures::InstancePathsUnder(root);
  auto runtime = NewConfigProjectionRuntime(paths, fixtures::HeldRootOpener(root));
  ASSERT_TRUE(runtime) << runtime.error().Message();
  auto racer = test::LinkRacer::Start({.folder = games.string(), .decoy = victim.string(), .max_swaps = 3000,
                                       .pause_us = 1});
  ASSERT_TRUE(racer) << racer.error().Message();
  int projected = 0;
  for (int i = 0; i < 200; ++i) {
    // One target is replaced again in each round and the other is a new file in the folder d, so
    // both replacing and creating race with the exchanges.
    layout_.ConfigBindings = {{"game", "install/Game/Config/Game.ini"},
                              {"game", "install/Game/Config/d/" + std::to_string(i)}};
    // A round may fail while names are exchanged and is then not counted; the later check for more
    // than zero keeps the test from passing when nothing was projected.
    if (!runtime->Project(Background(), profiles_, &access_, layout_, identity_)) ++projected;
  }
  // The exchanges must be over before the root's file is read below by its path, because that path
  // runs through games.
  const size_t swaps = racer->Stop();
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim.string())), "") << "after " << swaps << " exchanges";
  EXPECT_GT(projected, 0);
  EXPECT_EQ(readAll(root / "install/Game/Config/Game.ini"), "[S]\nK=v\n");
}

}  // namespace
}  // namespace qb::gamehost
