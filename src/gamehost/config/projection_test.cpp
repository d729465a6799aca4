/*
 * Runs the config projection against a real folder tree and checks the files it leaves, their
 * modes and the error texts. The fixture builds one instance with a rendered config/Game.ini and a
 * single mutable root; each test then binds render profiles to target paths and projects them. A
 * fake access control records the files it is asked to share and can refuse. The tests cover path
 * rules, cancellation, partial failure, and links planted before or during a projection.
 */
#include "gamehost/config/projection.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "gamehost/command/errors.h"
#include "gamehost/runtime/records.h"
#include "support/temp_dir.h"

namespace qb::gamehost {

// Reaches the runtime's before_write_ hook, which lets a test change the file tree after the
// target was checked and before the file is written.
struct ConfigProjectionRuntimeTestPeer {
  static void BeforeWrite(ConfigProjectionRuntime& r, std::function<void()> fn) { r.before_write_ = std::move(fn); }
};

namespace {

namespace fsys = std::filesystem;

std::string readAll(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

unsigned modeOf(const fsys::path& p) {
  // symlink_status doesn't follow a link, so the mode is that of the entry itself. The mask keeps
  // the nine permission bits, which compare directly with values such as 0640.
  return static_cast<unsigned>(fsys::symlink_status(p).permissions()) & 0777;
}

// Records every grant; refuses the ones it is told to.
class FakeAccess : public runtime::LayoutAccessControl {
 public:
  Error ApplyLayoutPermissions(const Context&, const runtime::InstanceIdentity&,
                               const runtime::LayoutPermissions&) override {
    // An error here makes a projection that sets whole-layout permissions fail its test, since
    // only the sharing of single files is expected.
    return Error::New("not used by the projection");
  }
  Error ShareManagedFile(const Context&, const runtime::InstanceIdentity& identity, const std::string& path) override {
    // The path is recorded before the refusal is decided, so shared counts attempts and not just
    // grants.
    shared.push_back(path);
    EXPECT_EQ(identity.InstanceID, "inst-1");
    if (refuse) return Error::New("instance ACL identity is unavailable");
    return {};
  }
  std::vector<std::string> shared;
  bool refuse = false;
};

class ProjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "inst";
    // create_directories also makes the parents, so install and install/Game exist as well. Tests
    // may create further folders directly under these.
    for (auto sub : {"config", "save", "install/Game/Config", "log", "tmp"}) fsys::create_directories(root_ / sub);
    paths_ = {root_.string(), (root_ / "install").string(), (root_ / "config").string(),
              (root_ / "save").string(), (root_ / "log").string(), (root_ / "tmp").string()};
    auto r = NewConfigProjectionRuntime(paths_);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    runtime_.emplace(std::move(*r));
    // The temporary stream closes at the end of the statement, so the content is on disk before a
    // test projects it.
    std::ofstream(root_ / "config/Game.ini") << "[S]\nK=v\n";
    // Both profiles lead to the same file: "config/Game.ini" is relative to the instance root, and
    // the bare "Game.ini" is taken from the config folder.
    profiles_ = {{"game", "INI", "config/Game.ini", "", "", {}}, {"bare", "INI", "Game.ini", "", "", {}}};
    layout_.MutableRoots = {{"install/Game/Config", "CONFIG"}};
  }

  Error project(std::vector<adapter::ConfigBinding> bindings) {
    // Replaces the bindings of the previous call, while files on disk and the entries in
    // access_.shared pile up over the calls of one test.
    layout_.ConfigBindings = std::move(bindings);
    return runtime_->Project(Background(), profiles_, &access_, layout_, identity_);
  }
  std::string message(std::vector<adapter::ConfigBinding> bindings) {
    // Returns the error text without the common prefix, or "<ok>" on success, so tables can
    // compare short texts. The error kind is checked here, which covers each case that goes
    // through this helper.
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
  // The second target needs two folders, deep and deep/er, that don't exist yet. The projection
  // has to create them, and their modes are checked below.
  ASSERT_FALSE(project({{"game", "install/Game/Config/Game.ini"}, {"bare", "install/Game/Config/deep/er/Copy.ini"}}));
  fsys::path first = root_ / "install/Game/Config/Game.ini";
  fsys::path second = root_ / "install/Game/Config/deep/er/Copy.ini";
  EXPECT_EQ(readAll(first), "[S]\nK=v\n");
  EXPECT_EQ(readAll(second), "[S]\nK=v\n");
  EXPECT_EQ(modeOf(first), 0640u);
  EXPECT_EQ(modeOf(root_ / "install/Game/Config/deep"), 0750u);
  EXPECT_EQ(modeOf(root_ / "install/Game/Config/deep/er"), 0750u);
  // Sharing follows binding order and uses the full path of the final file, not that of a
  // temporary one.
  EXPECT_EQ(access_.shared, (std::vector<std::string>{first.string(), second.string()}));
  // A leftover file with this prefix would mean that the temporary copy was not renamed or removed
  // after a successful write.
  for (const auto& e : fsys::directory_iterator(root_ / "install/Game/Config")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".config-project-")) << e.path();
  }
}

TEST_F(ProjectionTest, WithoutBindingsNothingIsNeeded) {
  layout_.ConfigBindings.clear();
  // With no bindings, a null access control and an empty profile list are accepted. A single
  // binding makes the access control mandatory.
  EXPECT_FALSE(runtime_->Project(Background(), {}, nullptr, layout_, identity_));
  layout_.ConfigBindings = {{"game", "install/Game/Config/Game.ini"}};
  EXPECT_EQ(runtime_->Project(Background(), profiles_, nullptr, layout_, identity_).Message(),
            "game host config projection failed: layout access control is required for config bindings");
}

TEST_F(ProjectionTest, BindingRules) {
  // The folder carries a file-like name, so the case for dir.ini passes the path rules and is
  // refused just for being a directory.
  fsys::create_directories(root_ / "install/Game/Config/dir.ini");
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
  // The cases share one tree, so a.ini exists after the "<ok>" row. ConfigX shows that a root
  // matches by whole path components and not by text prefix, and the lower-case row that letter
  // case counts. The root itself counts as inside, but then fails as a directory.
  for (const Case& c : cases) EXPECT_EQ(message({{c.profile, c.target}}), c.message) << c.target;
  // Here a parent of the target is a regular file, which gives a different error from a bad final
  // component.
  std::ofstream(root_ / "install/Game/Config/file") << "x";
  EXPECT_EQ(message({{"game", "install/Game/Config/file/a.ini"}}), "projection directory contains a non-directory component");

  auto [ctx, cancel] = WithCancel(Background());
  // The context is canceled before the call, so the projection must notice it before it creates
  // the target.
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
  // The folder serves two profiles: "missing" then lacks just its file, and "folder" names
  // something that exists but is a directory.
  fsys::create_directory(root_ / "config/sub");
  EXPECT_EQ(message({{"missing", "install/Game/Config/new/M.ini"}}), "authoritative config is unsafe");
  // The target's folder is made although the source can't be read, but no empty or partial target
  // file may appear.
  EXPECT_FALSE(fsys::exists(root_ / "install/Game/Config/new/M.ini"));
  EXPECT_TRUE(fsys::is_directory(root_ / "install/Game/Config/new"));  // its folder may stay
  EXPECT_EQ(message({{"empty", "install/Game/Config/a.ini"}}), "authoritative config path is empty");
  // The path resolves to save/x, which was never created. The escape message therefore shows that
  // the path is judged before the file is looked up.
  EXPECT_EQ(message({{"escape", "install/Game/Config/a.ini"}}), "authoritative config escapes the config subtree");
  EXPECT_EQ(message({{"folder", "install/Game/Config/a.ini"}}), "authoritative config is missing or not a regular file");

  // A rendered file swapped for a link to a file outside the instance must
  // not be copied where the game's account can read it.
  fsys::path outside = dir_.path() / "outside";
  fsys::create_directory(outside);
  std::ofstream(outside / "secret") << "do not copy";
  // The rendered file has to go first, because create_symlink fails when the name is already
  // taken.
  fsys::remove(root_ / "config/Game.ini");
  fsys::create_symlink(outside / "secret", root_ / "config/Game.ini");
  EXPECT_EQ(message({{"game", "install/Game/Config/Game.ini"}}), "authoritative config is unsafe");
  EXPECT_FALSE(fsys::exists(root_ / "install/Game/Config/Game.ini"));
}

TEST_F(ProjectionTest, FailuresKeepWhatWasProjected) {
  // Bindings are handled one after another without rollback: One.ini is written and shared before
  // the unknown profile of the second binding stops the run.
  EXPECT_EQ(message({{"game", "install/Game/Config/One.ini"}, {"nope", "install/Game/Config/Two.ini"}}),
            "config binding \"nope\" references an unknown render profile");
  EXPECT_EQ(readAll(root_ / "install/Game/Config/One.ini"), "[S]\nK=v\n");
  EXPECT_EQ(access_.shared.size(), 1u);

  access_.refuse = true;
  EXPECT_EQ(message({{"game", "install/Game/Config/Three.ini"}}), "instance ACL identity is unavailable");
  // Sharing comes after the write, so a refused grant reports an error but leaves the complete
  // file in place.
  EXPECT_EQ(readAll(root_ / "install/Game/Config/Three.ini"), "[S]\nK=v\n");
}

TEST_F(ProjectionTest, LinksNeverRedirectTheWrite) {
  fsys::path outside = dir_.path() / "outside";
  fsys::create_directory(outside);

  fsys::create_directory_symlink(outside, root_ / "install/Game/Config/planted");
  EXPECT_EQ(message({{"game", "install/Game/Config/planted/Game.ini"}}),
            "projection directory contains a non-directory component");
  // outside/x doesn't exist, so the link dangles. A check that followed links would take the
  // target for absent; looking at the entry itself finds the link and refuses it.
  fsys::create_symlink(outside / "x", root_ / "install/Game/Config/link.ini");
  EXPECT_EQ(message({{"game", "install/Game/Config/link.ini"}}), "config binding target exists and is not a regular file");
  EXPECT_TRUE(fsys::is_empty(outside));

  // The game's folder swapped for a link after the checks: the file lands in
  // the folder that was checked.
  ConfigProjectionRuntimeTestPeer::BeforeWrite(*runtime_, [&] {
    // Renaming keeps the checked folder under another name and frees its old path for the link. A
    // write that resolved the path again would end up in outside, while one tied to the opened
    // folder lands in Config.moved.
    fsys::rename(root_ / "install/Game/Config", root_ / "install/Game/Config.moved");
    fsys::create_directory_symlink(outside, root_ / "install/Game/Config");
  });
  ASSERT_FALSE(project({{"game", "install/Game/Config/Game.ini"}}));
  EXPECT_TRUE(fsys::is_empty(outside));
  EXPECT_EQ(readAll(root_ / "install/Game/Config.moved/Game.ini"), "[S]\nK=v\n");
}

}  // namespace
}  // namespace qb::gamehost
