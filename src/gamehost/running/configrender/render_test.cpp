/*
 * Renders actions into a temporary instance tree and checks the file's bytes and mode, or the
 * exact error text. The fixture builds a fresh tree, its paths and a runtime for each test; most
 * cases start from action(), change a detail and pass the result to render or message. The last
 * two tests change the folder tree itself: one swaps names at a fixed point through before_write_,
 * the other exchanges a folder above the root while renders run.
 */
#include "gamehost/running/configrender/render.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "gamehost/nodestate/command/errors.h"
#include "support/gamehost/instance_paths.h"
#include "support/link_race.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace qb::gamehost {

// Stands outside the unnamed namespace because the runtime's friend declaration names
// qb::gamehost::ConfigRenderRuntimeTestPeer; a struct of that name in the unnamed namespace would
// be another type without access.
struct ConfigRenderRuntimeTestPeer {
  static void BeforeWrite(ConfigRenderRuntime& r, std::function<void()> fn) { r.before_write_ = std::move(fn); }
};

namespace {

namespace fsys = std::filesystem;
using adapter::ConfigRenderAction;
using adapter::ConfigRenderMapping;
using adapter::ConfigValue;

std::string readAll(const fsys::path& p) { return test::ReadFile(p); }

unsigned modeOf(const fsys::path& p) {
  return static_cast<unsigned>(fsys::symlink_status(p).permissions()) & 0777;
}

// An empty field makes the mapping read SourceValues under key instead of Values. The encoding is
// STRING even for the integer port, which still renders as 7777.
ConfigRenderMapping M(std::string field, std::string key, std::string behavior = "FAIL") {
  ConfigRenderMapping m;
  m.FieldID = std::move(field);
  m.DestinationKey = std::move(key);
  m.ValueEncoding = "STRING";
  m.MissingValueBehavior = std::move(behavior);
  return m;
}

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "inst";
    for (auto sub : {"config", "save", "install", "log", "tmp"}) fsys::create_directories(root_ / sub);
    paths_ = fixtures::InstancePathsUnder(root_);
    auto r = NewConfigRenderRuntime(paths_, fixtures::HeldRootOpener(root_));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    runtime_.emplace(std::move(*r));
  }

  // The baseline the tests vary: unchanged, it renders as Name=A and Port=7777 on two lines. The
  // values are keyed by field id, the lines by destination key.
  ConfigRenderAction action(std::string renderer = "KEY_VALUE", std::string target = "config/server.cfg") {
    ConfigRenderAction a;
    a.Profile.Renderer = std::move(renderer);
    a.Profile.TargetRelativePath = std::move(target);
    a.Profile.Mappings = {M("name", "Name"), M("port", "Port")};
    a.Values = {{"name", std::string("A")}, {"port", std::int64_t{7777}}};
    return a;
  }

  Error render(const ConfigRenderAction& a) { return runtime_->RenderConfig(Background(), a); }

  // Also checks that the failure wraps ErrConfigRenderFailed, then cuts the common prefix by its
  // length, so the tables list just the part that differs. A success becomes "<ok>", which lets
  // one comparison serve both outcomes.
  std::string message(const ConfigRenderAction& a) {
    Error err = render(a);
    if (err) {
      EXPECT_TRUE(Is(err, ErrConfigRenderFailed)) << err.Message();
    }
    return err ? err.Message().substr(std::string("game host config render failed: ").size()) : "<ok>";
  }

  test::TempDir dir_;
  fsys::path root_;
  runtime::InstancePaths paths_;
  std::optional<ConfigRenderRuntime> runtime_;
};

TEST_F(RenderTest, WritesTheFileAtomicallyWithItsModes) {
  ASSERT_FALSE(render(action("KEY_VALUE", "config/a/b/server.cfg")));
  fsys::path file = root_ / "config/a/b/server.cfg";
  EXPECT_EQ(readAll(file), "Name=A\nPort=7777\n");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(root_ / "config/a"), 0700u);
  EXPECT_EQ(modeOf(root_ / "config/a/b"), 0700u);

  // An existing file is replaced whole and gets 0600; no staging file stays.
  std::ofstream(root_ / "config/server.cfg") << "Old=1\nStale=2\n";
  // A mode other than 0600 on the old file shows that the replacement does not inherit it.
  fsys::permissions(root_ / "config/server.cfg", fsys::perms(0644));
  ASSERT_FALSE(render(action()));
  EXPECT_EQ(readAll(root_ / "config/server.cfg"), "Name=A\nPort=7777\n");
  EXPECT_EQ(modeOf(root_ / "config/server.cfg"), 0600u);
  for (const auto& e : fsys::directory_iterator(root_ / "config")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".config-render-")) << e.path();
  }
}

// Each case starts from a fresh action(), so mutations do not add up. The messages name the
// destination key for a missing value but the field id for a value of the wrong type, hence "Motd"
// in one and "port" in the other.
TEST_F(RenderTest, EntryRules) {
  struct Case {
    std::string name;
    void (*mutate)(ConfigRenderAction&) = nullptr;
    std::string message;  // "<ok>" for success
  } cases[] = {
      {"omitted", [](auto& a) { a.Profile.Mappings.push_back(M("motd", "Motd", "OMIT")); }, "<ok>"},
      {"missing", [](auto& a) { a.Profile.Mappings.push_back(M("motd", "Motd", "DEFAULT")); },
       "render field \"Motd\" is missing"},
      {"int32", [](auto& a) { a.Values["port"] = adapter::OtherValue{"int32"}; },
       "render field \"port\" is not a canonical scalar"},
      {"uint64", [](auto& a) { a.Values["port"] = adapter::OtherValue{"uint64"}; },
       "render field \"port\" is not a canonical scalar"},
      {"list", [](auto& a) { a.Values["port"] = adapter::OtherValue{"list"}; },
       "render field \"port\" is not a canonical scalar"},
      {"absent under a present key", [](auto& a) { a.Values["port"] = adapter::Absent{}; },
       "render field \"port\" is not a canonical scalar"},
      {"line feed in a line-based file", [](auto& a) { a.Values["name"] = std::string("a\nb"); },
       "render field \"name\" is not a canonical scalar"},
      {"carriage return in a line-based file", [](auto& a) { a.Values["name"] = std::string("a\rb"); },
       "render field \"name\" is not a canonical scalar"},
      {"line feed in JSON", [](auto& a) { a.Profile.Renderer = "JSON"; a.Values["name"] = std::string("a\nb"); }, "<ok>"},
      {"line feed in XML", [](auto& a) { a.Profile.Renderer = "XML"; a.Values["name"] = std::string("a\nb"); }, "<ok>"},
      {"line feed in Java properties",
       [](auto& a) { a.Profile.Renderer = "JAVA_PROPERTIES_V1"; a.Values["name"] = std::string("a\nb"); }, "<ok>"},
      {"bad advanced value", [](auto& a) { a.AdvancedValues["zz"] = adapter::OtherValue{"object"}; },
       "advanced key \"zz\" is not a canonical scalar"},
      {"advanced line feed", [](auto& a) { a.AdvancedValues["zz"] = std::string("a\n"); },
       "advanced key \"zz\" is not a canonical scalar"},
      {"repeated on KEY_VALUE",
       [](auto& a) { a.Profile.Mappings[0].RepeatedValues = true; }, "repeated INI source is invalid"},
      {"repeated without a field",
       [](auto& a) {
         a.Profile.Renderer = "INI";
         a.Profile.Mappings.push_back(M("", "Mods"));
         a.Profile.Mappings.back().RepeatedValues = true;
         a.SourceValues["Mods"] = std::string("x");
       },
       "repeated INI source is invalid"},
      {"repeated records refused",
       [](auto& a) {
         a.Profile.Renderer = "INI";
         a.Profile.Mappings[0].RepeatedValues = true;
         a.Values["name"] = std::string("a=b");
       },
       "repeated INI value is invalid"},
      {"repeated records in INI",
       [](auto& a) {
         a.Profile.Renderer = "INI";
         a.Profile.Mappings[0].RepeatedValues = true;
         // INI is line-based, so this text would be refused as an ordinary value; with
         // RepeatedValues set, fitsRenderer is skipped and the text goes to ParseINIValues.
         a.Values["name"] = std::string("a\nb");
       },
       "<ok>"},
      {"unknown renderer", [](auto& a) { a.Profile.Renderer = "ini"; }, "renderer \"ini\" is not implemented"},
  };
  for (const Case& c : cases) {
    ConfigRenderAction a = action();
    c.mutate(a);
    EXPECT_EQ(message(a), c.message) << c.name;
  }
}

TEST_F(RenderTest, EntriesAreSortedAndBounded) {
  ConfigRenderAction a = action();
  a.Profile.Mappings = {M("z", "Zeta"), M("a", "Alpha")};
  a.Values = {{"z", true}, {"a", 2.5}};
  a.AdvancedValues = {{"k2", std::int64_t{1}}, {"k1", std::string("s")}};
  auto entries = renderEntries(a);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->first[0].key, "Alpha");
  EXPECT_EQ(entries->second[0].key, "k1");
  // Advanced values carry no encoding of their own; the kind comes from the type each holds: "s"
  // gives STRING and 1 gives INTEGER.
  EXPECT_EQ(entries->second[0].kind, "STRING");
  EXPECT_EQ(entries->second[1].kind, "INTEGER");

  ConfigRenderAction many = action();
  many.Profile.Mappings.clear();
  many.Values.clear();
  // With the mappings cleared, the advanced values alone fill the limit of 2048. One more makes
  // 2049 and is refused, so the limit itself is allowed.
  for (int i = 0; i < 2048; ++i) many.AdvancedValues["k" + std::to_string(i)] = std::int64_t{i};
  EXPECT_TRUE(renderEntries(many).has_value());
  many.AdvancedValues["one-more"] = true;
  EXPECT_EQ(renderEntries(many).error().Message(),
            "game host config render failed: render entry count exceeds the safety limit");
}

TEST_F(RenderTest, ManagedSavePaths) {
  // Builds an action whose SavePath mapping has rel as its managed path and value as the source
  // text; the two must match to be accepted. A non-empty field turns it into a mapping that
  // resolveManagedPaths refuses.
  auto withSave = [&](std::string rel, ConfigValue value, std::string field = "") {
    ConfigRenderAction a = action();
    ConfigRenderMapping m = M(std::move(field), "SavePath");
    m.ManagedPathSource = adapter::ManagedPathSourceSpec{rel};
    a.Profile.Mappings.push_back(m);
    a.SourceValues["SavePath"] = std::move(value);
    if (!m.FieldID.empty()) a.Values[m.FieldID] = std::string(rel);
    return a;
  };
  ASSERT_FALSE(render(withSave("save/World", std::string("save/World"))));
  EXPECT_EQ(readAll(root_ / "config/server.cfg"),
            "Name=A\nPort=7777\nSavePath=" + (root_ / "save/World").string() + "\n");

  // The first three cases break one condition each: the "save/" prefix, the match between value
  // and path, the empty field id. The last one meets all three and fails once ".." is resolved,
  // because it ends up in config.
  EXPECT_EQ(message(withSave("saves/World", std::string("saves/World"))), "managed save path source is invalid");
  EXPECT_EQ(message(withSave("save/World", std::string("save/Other"))), "managed save path source is invalid");
  EXPECT_EQ(message(withSave("save/World", std::string("save/World"), "f")), "managed save path source is invalid");
  EXPECT_EQ(message(withSave("save/../config/x", std::string("save/../config/x"))), "managed save path is unsafe");

  // Folders that do not exist yet are fine; a link on the way is not.
  EXPECT_FALSE(render(withSave("save/new/deeper/World", std::string("save/new/deeper/World"))));
  fsys::create_directory(dir_.path() / "elsewhere");
  fsys::create_directory_symlink(dir_.path() / "elsewhere", root_ / "save/linked");
  EXPECT_EQ(message(withSave("save/linked/World", std::string("save/linked/World"))), "managed save path is unsafe");
}

TEST_F(RenderTest, TargetRules) {
  std::string long_target = "config";
  while (long_target.size() + 10 <= 512) long_target += "/aaaaaaaa";
  // Each loop pass adds nine characters: 6 plus 56 times 9 is 510, and "/b" brings it to 512, the
  // longest target accepted. Many short folders are used because file systems commonly cap a
  // single name at 255 bytes.
  long_target += "/" + std::string(512 - long_target.size() - 1, 'b');
  ASSERT_EQ(long_target.size(), 512u);
  EXPECT_FALSE(render(action("KEY_VALUE", long_target)));
  // The checks run in order, so each target passes those before the one it fails:
  // "config/../save/a.cfg" is stopped at its ".." segment, before the subtree check sees it, while
  // "save/a.cfg" has ordinary segments and fails there.
  struct Case {
    std::string target, message;
  } cases[] = {
      {long_target + "b", "render target is invalid"},
      {"", "render target is invalid"},
      {"/config/a.cfg", "render target is invalid"},
      {"config\\a.cfg", "render target is invalid"},
      {"config/a:b.cfg", "render target is invalid"},
      {"config/../save/a.cfg", "render target escapes its subtree"},
      {"config//a.cfg", "render target escapes its subtree"},
      {"config/./a.cfg", "render target escapes its subtree"},
      {"save/a.cfg", "render target is outside the config subtree"},
      {"config", "render directory escapes the config subtree"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(action("KEY_VALUE", c.target)), c.message) << c.target;

  std::ofstream(root_ / "config/file") << "x";
  EXPECT_EQ(message(action("KEY_VALUE", "config/file/a.cfg")), "render directory contains a non-directory component");
  fsys::create_directory(root_ / "config/dir.cfg");
  EXPECT_EQ(message(action("KEY_VALUE", "config/dir.cfg")), "render target already exists and is not a regular file");
  EXPECT_TRUE(fsys::is_directory(root_ / "config/dir.cfg"));

  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // The context is checked before the root is opened, so a cancelled render does not create the
  // folder "never".
  Error err = runtime_->RenderConfig(ctx, action("KEY_VALUE", "config/never/a.cfg"));
  EXPECT_EQ(err.Message(), "game host config render failed: context canceled");
  EXPECT_FALSE(fsys::exists(root_ / "config/never"));

  runtime::InstancePaths bad = paths_;
  bad.Save = paths_.Root;
  EXPECT_EQ(NewConfigRenderRuntime(bad, fixtures::HeldRootOpener(root_)).error().Message(),
            "game host config render failed: instance paths are invalid");
  // Without an anchor nothing is rendered by the root's path.
  EXPECT_EQ(NewConfigRenderRuntime(paths_, nullptr).error().Message(),
            "game host config render failed: no held instance root is composed");
}

// The game's account can write inside the instance. A link planted on the
// way, or swapped in after the checks, must never carry the service's write
// outside the instance.
TEST_F(RenderTest, LinksNeverRedirectTheWrite) {
  fsys::path outside = dir_.path() / "outside";
  fsys::create_directory(outside);

  fsys::create_directory_symlink(outside, root_ / "config/planted");
  EXPECT_EQ(message(action("KEY_VALUE", "config/planted/server.cfg")),
            "render directory contains a non-directory component");
  EXPECT_TRUE(fsys::is_empty(outside));

  // A folder swapped for a link between the checks and the write: the write
  // goes into the folder that was checked (now moved aside), not the link.
  fsys::create_directory(root_ / "config/sub");
  // The hook runs after parent is opened and the target is checked. The rename moves the held
  // folder to sub.moved, so the file arrives there, while the path config/sub now names the link.
  ConfigRenderRuntimeTestPeer::BeforeWrite(*runtime_, [&] {
    fsys::rename(root_ / "config/sub", root_ / "config/sub.moved");
    fsys::create_directory_symlink(outside, root_ / "config/sub");
  });
  ASSERT_FALSE(render(action("KEY_VALUE", "config/sub/server.cfg")));
  EXPECT_TRUE(fsys::is_empty(outside));
  EXPECT_EQ(readAll(root_ / "config/sub.moved/server.cfg"), "Name=A\nPort=7777\n");

  // The target itself swapped for a link to a file outside: the rename
  // replaces the link, the outside file keeps its bytes.
  std::ofstream(outside / "secret.txt") << "keep";
  ConfigRenderRuntimeTestPeer::BeforeWrite(*runtime_, [&] {
    // At the Lstat in RenderConfig target.cfg does not exist, so the check passes; the link
    // appears just before the write.
    fsys::create_symlink(outside / "secret.txt", root_ / "config/target.cfg");
  });
  ASSERT_FALSE(render(action("KEY_VALUE", "config/target.cfg")));
  EXPECT_EQ(readAll(outside / "secret.txt"), "keep");
  EXPECT_TRUE(fsys::is_regular_file(fsys::symlink_status(root_ / "config/target.cfg")));

  // The config folder itself swapped for a link before the walk starts.
  ConfigRenderRuntimeTestPeer::BeforeWrite(*runtime_, nullptr);
  // Now the swap happens before the render, with no hook: the root handle is opened first and
  // config is looked up beneath it, where the link is met.
  fsys::rename(root_ / "config", root_ / "config.real");
  fsys::create_directory_symlink(outside, root_ / "config");
  EXPECT_EQ(message(action("KEY_VALUE", "config/x.cfg")), "render directory contains a non-directory component");
  EXPECT_FALSE(fsys::exists(outside / "x.cfg"));
}

// A custom instance root lies in folders a user owns, who can exchange one
// of them with a link to a tree of the same shape (another user's instance)
// at any moment: every render lands in the root the anchor holds, never in
// the tree the link names.
TEST_F(RenderTest, RendersNeverFollowAFolderAboveTheRootSwappedForALink) {
  // victim has a child inst just like games, so while games is a link to victim the path
  // games/inst leads to the victim's instance and its config folder.
  const fsys::path home = dir_.path() / "home", games = home / "games", root = games / "inst";
  const fsys::path victim = dir_.path() / "victim";
  for (const fsys::path& r : {root, victim / "inst"}) {
    for (auto sub : {"config", "save", "install", "log", "tmp"}) fsys::create_directories(r / sub);
  }
  std::ofstream(victim / "inst/config/server.cfg") << "Victim=1\n";
  // Taken before the racer starts, so any later difference comes from a render that went astray.
  const test::TreeState before = test::SnapshotTree(victim.string());
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // Giving a folder to another account needs privileges, so the test stops here when it runs
  // without them. inst itself keeps its owner.
  for (const fsys::path& p : {home, games}) ASSERT_EQ(::chown(p.c_str(), 60001, 60001), 0);
  const runtime::InstancePaths paths = fixtures::InstancePathsUnder(root);
  auto runtime = NewConfigRenderRuntime(paths, fixtures::HeldRootOpener(root));
  ASSERT_TRUE(runtime) << runtime.error().Message();
  auto racer = test::LinkRacer::Start({.folder = games.string(), .decoy = victim.string(), .max_swaps = 3000,
                                       .pause_us = 1});
  ASSERT_TRUE(racer) << racer.error().Message();
  std::vector<std::string> rendered;
  for (int i = 0; i < 200; ++i) {
    // Even passes replace server.cfg, a name the victim has too; odd passes create files such as
    // config/n/3.cfg, so both replacement and folder creation are raced.
    const std::string target = i % 2 == 0 ? "config/server.cfg" : "config/n/" + std::to_string(i) + ".cfg";
    // A render may fail while an exchange is under way; that is allowed. Only successful targets
    // are kept, to be read back below.
    if (!runtime->RenderConfig(Background(), action("KEY_VALUE", target))) rendered.push_back(target);
  }
  const size_t swaps = racer->Stop();
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim.string())), "") << "after " << swaps << " exchanges";
  // Without this check the test would pass even if every render had failed and no file had been
  // written.
  EXPECT_FALSE(rendered.empty());
  for (const std::string& target : rendered) EXPECT_EQ(readAll(root / target), "Name=A\nPort=7777\n") << target;
}

}  // namespace
}  // namespace qb::gamehost
