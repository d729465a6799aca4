// Tool directory grants, read back with the system's own getfacl.
#include "platform/tool_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "platform/directory_chain.h"
#include "platform/tree_access.h"
#include "support/link_race.h"
#include "support/open_gate.h"
#include "support/run_command.h"
#include "support/steamcmd/fake_steamcmd.h"
#include "support/temp_dir.h"

namespace qb::platform {
namespace {

// The test's folder made the service's own, as the service holds its data
// root: root's folders at or below it may be given a passage.
void adopt(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  AdoptServiceFolder(fd);
  ::close(fd);
}

std::string facl(const std::string& path) {
  return test::RunCommand("getfacl -pn --omit-header '" + path + "' 2>&1").second;
}

bool holds(const std::string& acl, const std::string& entry) { return acl.find(entry + "\n") != std::string::npos; }

// The tool's write taken back from the folder at path, held as the service
// holds the folders it granted.
Error revokeHeld(const ToolAccessManager& access, const SystemAccount& account, const std::string& path) {
  fs::Dir held = QB_TRY(fs::Dir::Open(path));
  return access.RevokeToolWriteAt(Background(), account, held);
}

TEST(ToolAccess, GrantAndRevokeToolWrite) {
  // The temporary folder stays 0700: the grant lets the account pass
  // through the folders above, and reaches what the staging already holds.
  test::TempDir dir;
  adopt(dir.path());
  test::ToolAccount tool;
  std::string staging = dir.File("staging");
  std::filesystem::create_directories(staging + "/existing");
  const std::string uid = std::to_string(tool.account().UID);
  ToolAccessManager access;

  ASSERT_FALSE(access.GrantToolWrite(Background(), tool.account(), staging));
  std::string acl = facl(staging);
  EXPECT_TRUE(holds(acl, "user:" + uid + ":rwx")) << acl;
  EXPECT_TRUE(holds(acl, "default:user:" + uid + ":rwx")) << acl;
  EXPECT_TRUE(holds(facl(staging + "/existing"), "user:" + uid + ":rwx"));
  EXPECT_TRUE(holds(facl(dir.path().string()), "user:" + uid + ":--x"));
  // What the tool creates there is its to change.
  ASSERT_EQ(test::RunCommand("setpriv --reuid=" + uid + " --regid=" + std::to_string(tool.account().GID) +
                             " --clear-groups sh -c 'mkdir -p " + dir.path().string() + "/staging/game'")
                .first,
            0)
      << "the tool account cannot write its staging (is the temp folder reachable?)";

  ASSERT_FALSE(revokeHeld(access, tool.account(), staging));
  acl = facl(staging);
  EXPECT_EQ(acl.find("user:" + uid), std::string::npos) << acl;
  EXPECT_EQ(facl(staging + "/existing").find("user:" + uid), std::string::npos);
  // Revoking again finds nothing to remove.
  EXPECT_FALSE(revokeHeld(access, tool.account(), staging));
  // The passage through the folder above stays until it is revoked there,
  // which leaves that folder's security as it was before the grant.
  EXPECT_TRUE(holds(facl(dir.path().string()), "user:" + uid + ":--x"));
  ASSERT_FALSE(access.RevokeToolPassage(Background(), tool.account(), dir.path().string()));
  EXPECT_EQ(facl(dir.path().string()), "user::rwx\ngroup::---\nother::---\n\n");
  EXPECT_FALSE(access.RevokeToolPassage(Background(), tool.account(), dir.path().string()));

  // A grant deep in private folders opens each of them; the passage is
  // closed from the stage's folder up, and the folders are as they were.
  const std::string nested = dir.File("private/updates");
  std::filesystem::create_directories(nested + "/stage");
  for (const std::string& p : {dir.File("private"), nested}) std::filesystem::permissions(p, std::filesystem::perms(0700));
  ASSERT_FALSE(access.GrantToolWrite(Background(), tool.account(), nested + "/stage"));
  for (const std::string& p : {dir.path().string(), dir.File("private"), nested}) {
    EXPECT_TRUE(holds(facl(p), "user:" + uid + ":--x")) << p;
  }
  ASSERT_FALSE(revokeHeld(access, tool.account(), nested + "/stage"));
  ASSERT_FALSE(access.RevokeToolPassageFrom(Background(), tool.account(), nested));
  for (const std::string& p : {dir.path().string(), dir.File("private"), nested}) {
    EXPECT_EQ(facl(p), "user::rwx\ngroup::---\nother::---\n\n") << p;
  }
  for (const std::string& bad : {std::string("/"), std::string("relative"), nested + "/"}) {
    EXPECT_TRUE(access.RevokeToolPassageFrom(Background(), tool.account(), bad)) << bad;
  }

  SystemAccount root;
  Error refused = access.GrantToolWrite(Background(), root, staging);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), "tool write grant is unavailable");
  EXPECT_EQ(access.GrantToolWrite(Background(), tool.account(), "").Message(), "tool write grant is unavailable");
  EXPECT_EQ(access.RevokeToolWriteAt(Background(), tool.account(), fs::Dir()).Message(),
            "tool write revoke is unavailable");
  auto held = fs::Dir::Open(staging);
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_EQ(access.RevokeToolWriteAt(Background(), root, *held).Message(), "tool write revoke is unavailable");
}

// The tool account may still be running while its write is taken back: it
// swaps a folder of its tree for a link to another tree that grants it
// access (one it uses elsewhere) while the revoke walks. The walk reaches
// only what the tree holds: the other tree keeps its entries, and the
// tool's own file loses its entry.
TEST(ToolAccess, RevokeToolWriteNeverFollowsALinkTheToolSwapsIn) {
  test::TempDir dir;
  adopt(dir.path());
  test::OpenToTools(dir.path());
  test::ToolAccount tool;
  const std::string uid = std::to_string(tool.account().UID);
  const std::string task = dir.File("task");
  std::filesystem::create_directories(task + "/sub/deeper");
  test::RunCommand("echo tool > '" + task + "/sub/deeper/file'");
  ASSERT_EQ(::chown(task.c_str(), tool.account().UID, tool.account().GID), 0);
  const std::string victim = dir.File("victim");
  std::filesystem::create_directories(victim + "/deeper");
  test::RunCommand("echo victim > '" + victim + "/deeper/file'");
  ASSERT_EQ(test::RunCommand("setfacl -R -m u:" + uid + ":rwx,d:u:" + uid + ":rwx '" + victim + "' 2>&1").first, 0);
  const test::TreeState before = test::SnapshotTree(victim);
  ToolAccessManager access;
  ASSERT_FALSE(access.GrantToolWrite(Background(), tool.account(), task));

  auto racer = test::LinkRacer::Start({.uid = tool.account().UID,
                                       .gid = tool.account().GID,
                                       .folder = task + "/sub",
                                       .decoy = victim,
                                       .max_swaps = 3000,
                                       .pause_us = 1});
  ASSERT_TRUE(racer) << racer.error().Message();
  auto held = fs::Dir::Open(task);
  ASSERT_TRUE(held) << held.error().Message();
  for (int i = 0; i < 300; ++i) (void)access.RevokeToolWriteAt(Background(), tool.account(), *held);
  const size_t swaps = racer->Stop();
  EXPECT_GT(swaps, 0U) << racer->output();
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(victim)), "") << "after " << swaps << " swaps";
  ASSERT_FALSE(access.RevokeToolWriteAt(Background(), tool.account(), *held));
  EXPECT_EQ(facl(task + "/sub/deeper/file").find("user:" + uid), std::string::npos);
}

// What the accounts of a purge leave in a tree: every entry of theirs (user
// and group, access and default lists) and everything they own, as owner,
// as group, or a link of theirs; another account's entry stays, and a link
// is never followed out of the tree.
TEST(ToolAccess, ReleasedAccountsLeaveNothingThatNamesThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of other accounts are made as root";
  test::TempDir dir;
  const std::string tree = dir.File("instance"), outside = dir.File("outside");
  std::filesystem::create_directories(tree + "/save/worlds");
  test::RunCommand("echo world > '" + tree + "/save/worlds/world.db' && echo other > '" + outside + "'");
  const std::string game = "61001", group = "61002", other = "61003";
  ASSERT_EQ(test::RunCommand("setfacl -R -m u:" + game + ":rwx,d:u:" + game + ":rwx,g:" + group + ":rx,d:g:" + group +
                             ":rx,u:" + other + ":rx '" + tree + "' && setfacl -m u:" + game + ":rw '" + outside +
                             "' && ln -s '" + outside + "' '" + tree + "/save/link' && chown -h " + game + ":" + group +
                             " '" + tree + "/save/link' && chown -R " + game + ":" + group + " '" + tree +
                             "/save/worlds' && chown :" + group + " '" + tree + "' 2>&1")
                .first,
            0);
  auto held = fs::Dir::Open(tree);
  ASSERT_TRUE(held) << held.error().Message();
  auto unwalked = ReleaseAccountsFromTreeAt(Background(), *held, {61001}, {61002});
  ASSERT_TRUE(unwalked) << unwalked.error().Message();
  EXPECT_TRUE(unwalked->empty());

  const std::string acl = test::RunCommand("getfacl -Rpn --omit-header '" + tree + "' 2>&1").second;
  EXPECT_EQ(acl.find(":" + game + ":"), std::string::npos) << acl;
  EXPECT_EQ(acl.find(":" + group + ":"), std::string::npos) << acl;
  EXPECT_TRUE(holds(facl(tree + "/save/worlds/world.db"), "user:" + other + ":r-x")) << acl;
  EXPECT_EQ(test::RunCommand("find '" + tree + "' \\( -uid " + game + " -o -gid " + group + " \\) -print").second, "");
  EXPECT_TRUE(holds(facl(outside), "user:" + game + ":rw-")) << "the link was followed";

  EXPECT_EQ(ReleaseAccountsFromTreeAt(Background(), *held, {0, 61001}, {}).error().Message(),
            "account release is unavailable");
  EXPECT_EQ(ReleaseAccountsFromTreeAt(Background(), *held, {61001}, {0}).error().Message(),
            "account release is unavailable");
  EXPECT_EQ(ReleaseAccountsFromTreeAt(Background(), fs::Dir(), {61001}, {}).error().Message(),
            "account release is unavailable");
}

// What accounts leave in a folder every account writes (/dev/shm) goes
// with them: what they own as owner or as group, a folder of theirs with
// all it holds, another account's entry in it too, what they put in a
// folder others may write in, and a link of theirs without its target.
// What other accounts own outside their folders stays, and a folder only
// its owner may write in is not listed (the walk opens nothing there for a
// watcher to see): the accounts can have put nothing in it.
TEST(ToolAccess, RemovedAccountsLeaveNothingInASharedFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of other accounts are made as root";
  test::TempDir dir;
  const std::string shared = dir.File("shm"), outside = dir.File("outside");
  ASSERT_EQ(test::RunCommand("cd '" + dir.path().string() + "' && echo outside >outside && install -d -m 1777 shm && "
                             "cd shm && echo g >game.sem && chown 61001:61001 game.sem && "
                             "echo g >group-only && chown 61003:61002 group-only && "
                             "mkdir -p game.d/sub && echo o >game.d/other && echo r >game.d/sub/deep && "
                             "chown 61003 game.d/other && chown 61001 game.d && "
                             "mkdir other.d && echo g >other.d/game && echo o >other.d/mine && "
                             "chown -R 61003 other.d && chown 61001 other.d/game && chmod 1777 other.d && "
                             "mkdir private.d && echo g >private.d/game && chown -R 61003 private.d && "
                             "chown 61001 private.d/game && chmod 0755 private.d && "
                             "echo o >other && chown 61003 other && ln -s '" + outside + "' link && "
                             "chown -h 61001 link 2>&1")
                .first,
            0);
  auto held = fs::Dir::Open(shared);
  ASSERT_TRUE(held) << held.error().Message();
  ASSERT_FALSE(RemoveAccountsFromTreeAt(Background(), *held, {61001}, {61002}));
  EXPECT_EQ(test::RunCommand("cd '" + shared + "' && find . -mindepth 1 -printf '%P\\n' | sort").second,
            "other\nother.d\nother.d/mine\nprivate.d\nprivate.d/game\n");
  EXPECT_EQ(test::RunCommand("cat '" + outside + "'").second, "outside\n");

  EXPECT_EQ(RemoveAccountsFromTreeAt(Background(), *held, {0}, {}).Message(), "account removal is unavailable");
  EXPECT_EQ(RemoveAccountsFromTreeAt(Background(), *held, {61001}, {0}).Message(), "account removal is unavailable");
}

// A walk that gives the accounts' uids back, raced by another user between
// its listing of a folder and its open of a name there: the walk is held
// at its open of a folder listed before the name (a gate on that folder),
// and the user's thread acts on the name meanwhile. What left the walk is
// named; what only its owner could move (another account's file in a
// sticky folder of root's, as in /dev/shm) is not the accounts'.
TEST(ToolAccess, WhatLeavesAWalkThatGivesUidsBackIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of other accounts are made as root";
  constexpr unsigned kGame = 61001, kUser = 61003;
  const std::string user = std::to_string(kUser);
  enum class walk { release, removal };
  struct row {
    const char* what;
    walk kind;
    // Made below the tree (as root, in a shell there): the folder the race
    // is in, holding "victim".
    const char* setup;
    const char* folder;
    // What the user does to folder/victim: rename it into its own folder,
    // and with replace put another file at its name; or remove it.
    bool replace, remove;
    // What the walk answers about folder/victim: "" when nothing.
    const char* named;
  };
  const row rows[] = {
      {"a file of the game moved out of a folder the user may write in", walk::release,
       "echo w >save/victim && setfacl -R -m u:61001:rwx,u:61003:rwx save", "save", false, false,
       "listed, then gone"},
      {"the same, another file put at its name", walk::release,
       "echo w >save/victim && setfacl -R -m u:61001:rwx,u:61003:rwx save", "save", true, false,
       "another object was at its name"},
      {"a file of the game moved out of a folder of the game's others may write in", walk::removal,
       "echo g >game.d/victim && chown -R 61001 game.d && chmod 0777 game.d", "game.d", false,
       false, "listed, then gone"},
      {"another account's file in a sticky folder of root's, removed by that account", walk::removal,
       "chmod 1777 shm && echo o >shm/victim && chown 61003 shm/victim", "shm", false, true, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    test::TempDir dir;
    const std::string tree = dir.File("tree"), mine = dir.File("mine"), folder = tree + "/" + r.folder;
    std::filesystem::create_directories(tree);
    // Gates made before and after the name, so that one of them is listed
    // before it whichever order the file system lists in; each a folder
    // the walk opens for reading (a removal opens only what others may
    // write in).
    auto [made, out] = test::RunCommand("cd '" + tree + "' && mkdir '" + r.folder + "' && mkdir -m 0777 '" + r.folder +
                                        "/gate-a' && " + r.setup + " && mkdir -m 0777 '" + r.folder + "/gate-b' && " +
                                        "install -d -o " + user + " -m 0700 '" + mine + "' && chmod 0755 '" +
                                        dir.path().string() + "' 2>&1");
    ASSERT_EQ(made, 0) << out;
    std::vector<std::string> listed;
    if (DIR* d = ::opendir(folder.c_str())) {
      while (const dirent* e = ::readdir(d)) listed.emplace_back(e->d_name);
      ::closedir(d);
    }
    const auto victim = std::find(listed.begin(), listed.end(), "victim");
    const auto gate = std::find_if(listed.begin(), victim, [](const std::string& n) { return n.starts_with("gate"); });
    ASSERT_NE(gate, victim) << "no gate listed before the name";
    const std::string name = folder + "/victim";
    auto race = test::RaceAtOpen::Start(folder + "/" + *gate, kUser, [&] {
      if (r.remove) return ::unlink(name.c_str()) == 0 ? 0 : errno;
      if (::rename(name.c_str(), (mine + "/taken").c_str()) != 0) return errno;
      if (!r.replace) return 0;
      const int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) return errno;
      ::close(fd);
      return 0;
    });
    ASSERT_TRUE(race) << race.error().Message();
    auto root = fs::Dir::Open(tree);
    ASSERT_TRUE(root) << root.error().Message();
    std::string answer;
    if (r.kind == walk::release) {
      auto unwalked = ReleaseAccountsFromTreeAt(Background(), *root, {kGame}, {});
      answer = unwalked ? "" : "failed: " + unwalked.error().Message();
      for (const UnwalkedEntry& e : unwalked ? *unwalked : std::vector<UnwalkedEntry>{}) {
        answer += e.Path + ": " + e.Why + "\n";
      }
    } else {
      answer = RemoveAccountsFromTreeAt(Background(), *root, {kGame}, {}).Message();
    }
    const std::optional<int> acted = race->Finish();
    ASSERT_TRUE(acted) << "the walk never opened " << *gate;
    ASSERT_EQ(*acted, 0) << std::strerror(*acted);
    if (*r.named == '\0') {
      EXPECT_EQ(answer, "");
    } else {
      EXPECT_NE(answer.find(folder + "/victim: " + r.named), std::string::npos) << answer;
    }
  }
}

// The held forms work on the handle: a grant whose name no longer leads to
// the folder held is refused, and what it held is left as it was.
TEST(ToolAccess, HeldGrantAndRevoke) {
  test::TempDir dir;
  adopt(dir.path());
  test::ToolAccount tool;
  const std::string uid = std::to_string(tool.account().UID);
  const std::string stage = dir.File("stage");
  std::filesystem::create_directories(stage + "/existing");
  ToolAccessManager access;
  auto held = fs::Dir::Open(stage);
  ASSERT_TRUE(held);
  ASSERT_FALSE(access.GrantToolWriteAt(Background(), tool.account(), *held));
  EXPECT_TRUE(holds(facl(stage + "/existing"), "user:" + uid + ":rwx"));
  EXPECT_TRUE(holds(facl(dir.path().string()), "user:" + uid + ":--x"));
  // A pipe the tool made in the tree loses its entry too, never opened.
  ASSERT_EQ(test::RunCommand("mkfifo '" + stage + "/pipe' && setfacl -m u:" + uid + ":rw '" + stage + "/pipe'").first,
            0);
  ASSERT_FALSE(access.RevokeToolWriteAt(Background(), tool.account(), *held));
  EXPECT_EQ(facl(stage).find("user:" + uid), std::string::npos);
  EXPECT_EQ(facl(stage + "/existing").find("user:" + uid), std::string::npos);
  EXPECT_EQ(facl(stage + "/pipe").find("user:" + uid), std::string::npos) << facl(stage + "/pipe");
  ASSERT_FALSE(access.RevokeToolPassageAt(Background(), tool.account(), *fs::Dir::Open(dir.path().string())));
  EXPECT_EQ(facl(dir.path().string()), "user::rwx\ngroup::---\nother::---\n\n");

  // Moved away and another folder put under its name: refused.
  std::filesystem::rename(stage, dir.File("moved"));
  std::filesystem::create_directories(stage);
  EXPECT_TRUE(access.GrantToolWriteAt(Background(), tool.account(), *held));
  EXPECT_EQ(facl(dir.File("moved")).find("user:" + uid), std::string::npos);
  EXPECT_EQ(facl(stage).find("user:" + uid), std::string::npos);
  SystemAccount root;
  EXPECT_EQ(access.GrantToolWriteAt(Background(), root, *held).Message(), "tool write grant is unavailable");
}

// The game's account writes the folder above a tool's staging, the tool's
// account the staging: once the caller holds the staging and the folders on
// its way, the revokes work on those, never on what a name leads to after
// a folder was moved away and another put in its place, and a link inside
// the staging is never followed.
TEST(ToolAccess, RevokesThroughHeldHandlesReachOnlyTheHeldFolders) {
  test::TempDir dir;
  adopt(dir.path());
  test::ToolAccount tool;
  const std::string uid = std::to_string(tool.account().UID);
  const std::string parent = dir.File("tmp"), staging = parent + "/stage", victim = dir.File("victim");
  std::filesystem::create_directories(staging + "/game");
  std::filesystem::create_directories(victim + "/stage/game");
  ToolAccessManager access;
  ASSERT_FALSE(access.GrantToolWrite(Background(), tool.account(), staging));
  std::filesystem::create_directory_symlink(victim + "/stage/game", staging + "/linked");
  ASSERT_EQ(test::RunCommand("setfacl -R -m u:" + uid + ":rwx,d:u:" + uid + ":rwx '" + victim + "'").first, 0);
  ASSERT_EQ(test::RunCommand("setfacl -m u:" + uid + ":--x '" + victim + "'").first, 0);
  const std::string victim_acl = facl(victim), victim_stage = facl(victim + "/stage"),
                    victim_game = facl(victim + "/stage/game");

  auto chain = OpenDirectoryChain(staging, ChainAccess::Readable);
  ASSERT_TRUE(chain) << chain.error().Message();
  // The folder above and the staging moved away, the victim put in their place.
  std::filesystem::rename(parent, dir.File("tmp.moved"));
  std::filesystem::rename(victim, parent);
  auto held = chain->OpenDir();
  ASSERT_TRUE(held) << held.error().Message();
  ASSERT_FALSE(access.RevokeToolWriteAt(Background(), tool.account(), *held));
  ASSERT_FALSE(access.RevokeToolPassageFromAt(Background(), tool.account(), *held));
  std::filesystem::rename(parent, victim);
  std::filesystem::rename(dir.File("tmp.moved"), parent);

  EXPECT_EQ(facl(victim), victim_acl);
  EXPECT_EQ(facl(victim + "/stage"), victim_stage);
  EXPECT_EQ(facl(victim + "/stage/game"), victim_game) << "a link in the staging was followed";
  for (const std::string& p : {staging, staging + "/game"}) {
    EXPECT_EQ(facl(p).find("user:" + uid), std::string::npos) << p << ": " << facl(p);
  }
  for (const std::string& p : {dir.path().string(), parent}) {
    EXPECT_EQ(facl(p).find("user:" + uid), std::string::npos) << p << ": " << facl(p);
  }
  EXPECT_EQ(access.RevokeToolWriteAt(Background(), tool.account(), fs::Dir()).Message(),
            "tool write revoke is unavailable");
}

// The workspace is the tool account's to write alone: the local users'
// group gets no entry on it nor above it, and the write and default entries
// an older version gave that group (and its read on the folders above) are
// taken back, with the mask they needed.
TEST(ToolAccess, LocalWorkspaceAccessIsTheToolAccountsAlone) {
  std::optional<gid_t> users = LocalUsersGroup();
  if (!users) GTEST_SKIP() << "no local users group on this machine";
  test::TempDir dir;
  adopt(dir.path());
  test::OpenToTools(dir.path());
  test::ToolAccount tool;
  const std::string root = dir.File("root");
  const std::string workspace = root + "/Tools/WORKSPACE/SteamCmd";
  std::filesystem::create_directories(workspace);
  const std::string g = "group:" + std::to_string(*users);
  const std::string ancestors[] = {root, root + "/Tools", root + "/Tools/WORKSPACE"};
  auto setfacl = [](const std::string& args, const std::string& path) {
    ASSERT_EQ(test::RunCommand("setfacl " + args + " '" + path + "'").first, 0) << args << " " << path;
  };
  // What an older version left.
  setfacl("-m " + g + ":rwx -m d:" + g + ":rwx", workspace);
  for (const std::string& ancestor : ancestors) setfacl("-m " + g + ":r-x", ancestor);
  auto held = fs::Dir::Open(workspace);
  ASSERT_TRUE(held) << held.error().Message();

  // Off unless the local game host switches it on.
  EXPECT_FALSE(ToolAccessManager().GrantLocalWorkspaceModifyAt(Background(), tool.account(), *held));
  EXPECT_TRUE(holds(facl(workspace), g + ":rwx"));

  ToolAccessManager local(true);
  auto other = fs::Dir::Open(root + "/Tools");
  ASSERT_TRUE(other);
  EXPECT_EQ(local.GrantLocalWorkspaceModifyAt(Background(), tool.account(), *other).Message(),
            "local SteamCMD workspace access path is invalid");
  EXPECT_EQ(local.GrantLocalWorkspaceModifyAt(Background(), tool.account(), fs::Dir()).Message(),
            "local SteamCMD workspace access path is invalid");
  ASSERT_FALSE(local.GrantLocalWorkspaceModifyAt(Background(), tool.account(), *held));
  std::string acl = facl(workspace);
  EXPECT_EQ(acl.find(g), std::string::npos) << acl;
  EXPECT_TRUE(holds(acl, "user:" + std::to_string(tool.account().UID) + ":rwx")) << acl;
  for (const std::string& ancestor : ancestors) {
    acl = facl(ancestor);
    EXPECT_EQ(acl.find(g), std::string::npos) << ancestor << "\n" << acl;
    EXPECT_EQ(acl.find("mask::"), std::string::npos) << "no named entry is left to need one: " << acl;
  }
  // Nothing left to take back is no error.
  EXPECT_FALSE(RetireLocalWorkspaceAccessAt(*held));
  EXPECT_FALSE(local.GrantLocalWorkspaceModifyAt(Background(), tool.account(), *held));
}

// Runs a shell command as the uid (its group the same number, no others).
int runAs(std::uint32_t uid, const std::string& command) {
  const std::string id = std::to_string(uid);
  return test::RunCommand("setpriv --reuid=" + id + " --regid=" + id + " --clear-groups sh -c '" + command +
                          "' 2>/dev/null")
      .first;
}

TEST(InboxWriter, TheUserFillsItsInboxButCannotRemoveOrRepermissionIt) {
  test::TempDir dir;
  adopt(dir.path());
  const std::uint32_t user = 61234, other = 61235;
  const std::string parent = dir.File("handoff");
  std::filesystem::create_directory(parent);
  std::filesystem::permissions(parent, std::filesystem::perms::owner_all);
  const std::string inbox = parent + "/" + std::string(64, 'a');
  const std::string neighbour = parent + "/" + std::string(64, 'b');
  std::filesystem::create_directory(inbox);
  std::filesystem::create_directory(neighbour);
  std::filesystem::permissions(inbox, std::filesystem::perms::owner_all);
  std::filesystem::permissions(neighbour, std::filesystem::perms::owner_all);

  auto passage = GrantInboxWriter(Background(), inbox, user);
  ASSERT_TRUE(passage) << passage.error().Message();
  const std::string u = "user:" + std::to_string(user);
  std::string acl = facl(inbox);
  for (const std::string& entry : std::vector<std::string>{"user::rwx", u + ":rwx", "group::---", "mask::rwx", "other::---",
                                   "default:user::rwx", "default:" + u + ":rwx", "default:group::---",
                                   "default:other::---"}) {
    EXPECT_TRUE(holds(acl, entry)) << entry << "\n" << acl;
  }
  EXPECT_EQ(std::filesystem::status(inbox).permissions() & std::filesystem::perms::others_write,
            std::filesystem::perms::none);
  EXPECT_TRUE(holds(facl(parent), u + ":--x")) << facl(parent);

  // Inside the inbox the user creates, overwrites and removes.
  EXPECT_EQ(runAs(user, "mkdir -p " + inbox + "/content/sub && echo x > " + inbox + "/content/sub/f && echo y > " +
                            inbox + "/content/sub/f && rm " + inbox + "/content/sub/f && rmdir " + inbox +
                            "/content/sub"),
            0);
  EXPECT_EQ(runAs(user, "echo z > " + inbox + "/kept"), 0);
  EXPECT_TRUE(holds(facl(inbox + "/kept"), "user::rw-")) << facl(inbox + "/kept");
  // The inbox itself, its list and the neighbours are not the user's.
  EXPECT_NE(runAs(user, "rmdir " + inbox + " || rm -rf " + inbox), 0);
  EXPECT_TRUE(std::filesystem::exists(inbox));
  EXPECT_NE(runAs(user, "setfacl -m u:" + std::to_string(other) + ":rwx " + inbox), 0);
  EXPECT_NE(runAs(user, "chmod 0777 " + inbox), 0);
  EXPECT_NE(runAs(user, "ls " + neighbour), 0);
  EXPECT_NE(runAs(user, "ls " + parent), 0);
  // Another user has no access at all.
  EXPECT_NE(runAs(other, "ls " + inbox), 0);
  EXPECT_NE(runAs(other, "cat " + inbox + "/kept"), 0);
  EXPECT_NE(runAs(other, "touch " + inbox + "/intruder"), 0);

  EXPECT_FALSE(GrantInboxWriter(Background(), inbox, 0));
  std::filesystem::create_directory_symlink(inbox, dir.File("link"));
  EXPECT_FALSE(GrantInboxWriter(Background(), dir.File("link"), user));
  EXPECT_FALSE(GrantInboxWriter(Background(), dir.File("missing"), user));
}

// An inbox held by descriptor is the one granted, whatever its name leads
// to by then: its folder renamed away and a link left in its place to a
// decoy, the user's rights land on the held inbox and its passage on the
// folders it is reached by now; the decoy's lists stay as they were.
TEST(InboxWriter, TheHeldInboxIsGrantedWhateverItsNameLeadsToMeanwhile) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service owns inboxes as root";
  test::TempDir dir;
  adopt(dir.path());
  const std::uint32_t user = 61234;
  const std::string parent = dir.File("handoff"), moved = dir.File("moved"), decoy = dir.File("decoy");
  const std::string name = std::string(64, 'a');
  for (const std::string& folder : {parent, parent + "/" + name, decoy, decoy + "/" + name}) {
    std::filesystem::create_directory(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  }
  fs::Dir held = *fs::Dir::Open(parent + "/" + name);
  std::filesystem::rename(parent, moved);
  std::filesystem::create_directory_symlink(decoy, parent);
  const std::string decoyBefore = facl(decoy) + facl(decoy + "/" + name);
  auto passage = GrantInboxWriterAt(Background(), held.fd(), parent + "/" + name, user);
  ASSERT_TRUE(passage) << passage.error().Message();
  const std::string u = "user:" + std::to_string(user);
  EXPECT_TRUE(holds(facl(moved + "/" + name), u + ":rwx")) << facl(moved + "/" + name);
  EXPECT_TRUE(holds(facl(moved), u + ":--x")) << facl(moved);
  EXPECT_EQ(facl(decoy) + facl(decoy + "/" + name), decoyBefore);
  EXPECT_FALSE(passage->Close());
  EXPECT_FALSE(holds(facl(moved), u + ":--x")) << facl(moved);
}

// The passage to an inbox is held, not granted for good: closing the last
// holder of a folder's entry restores the folder's list as it was; a
// folder another grant passes through for good meanwhile, or an entry that
// was there before, stays.
TEST(InboxWriter, ThePassageLastsWhileItIsHeld) {
  test::TempDir dir;
  adopt(dir.path());
  const std::uint32_t user = 61236;
  const std::string u = "user:" + std::to_string(user) + ":--x";
  const std::string top = dir.File("top"), parent = top + "/handoff";
  std::filesystem::create_directories(parent);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  std::filesystem::permissions(top, std::filesystem::perms::owner_all);
  std::filesystem::permissions(parent, std::filesystem::perms::owner_all);
  const std::string before = facl(dir.path().string()), topBefore = facl(top), parentBefore = facl(parent);
  auto inbox = [&](char c) {
    const std::string path = parent + "/" + std::string(64, c);
    std::filesystem::create_directory(path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  };
  const std::string a = inbox('a'), b = inbox('b'), c = inbox('c');

  auto first = GrantInboxWriter(Background(), a, user);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = GrantInboxWriter(Background(), b, user);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_TRUE(holds(facl(parent), u)) << facl(parent);
  EXPECT_TRUE(holds(facl(top), u)) << facl(top);
  EXPECT_GE(first->Folders().size(), 2u);
  ASSERT_FALSE(first->Close());
  EXPECT_TRUE(holds(facl(parent), u)) << "the second inbox still needs it";
  EXPECT_EQ(runAs(user, "test -d " + b), 0);
  ASSERT_FALSE(second->Close());
  EXPECT_EQ(facl(parent), parentBefore);
  EXPECT_EQ(facl(top), topBefore);
  EXPECT_EQ(facl(dir.path().string()), before);
  EXPECT_NE(runAs(user, "test -d " + b), 0);
  EXPECT_FALSE(second->Close()) << "closing again does nothing";

  // A grant for good through a held folder keeps its entry there.
  auto third = GrantInboxWriter(Background(), c, user);
  ASSERT_TRUE(third) << third.error().Message();
  ASSERT_FALSE(GrantPassageTo(top + "/other", user));
  {
    Passage moved = std::move(*third);
    EXPECT_TRUE(third->Folders().empty());
  }  // the destructor lets go
  EXPECT_TRUE(holds(facl(top), u)) << "kept for the grant for good: " << facl(top);
  EXPECT_EQ(facl(parent), parentBefore);
}

// A file handed out for a while and an inbox of the same user share the
// private folders above them: each holds the passage, and the folders go
// back to owner-only only when the last of them lets go.
TEST(HeldPassage, AFilesPassageAndAnInboxsShareTheFoldersAbove) {
  test::TempDir dir;
  adopt(dir.path());
  const std::uint32_t user = 61237;
  const std::string u = "user:" + std::to_string(user) + ":--x";
  const std::string top = dir.File("top"), parts = top + "/parts", inboxes = top + "/inboxes";
  std::filesystem::create_directories(parts);
  std::filesystem::create_directories(inboxes + "/" + std::string(64, 'd'));
  for (const std::string& p : {dir.path().string(), top, parts, inboxes, inboxes + "/" + std::string(64, 'd')}) {
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  const std::string topBefore = facl(top), partsBefore = facl(parts);

  auto file = HoldPassageTo(parts + "/part.zip", user);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_TRUE(holds(facl(parts), u)) << facl(parts);
  auto inbox = GrantInboxWriter(Background(), inboxes + "/" + std::string(64, 'd'), user);
  ASSERT_TRUE(inbox) << inbox.error().Message();
  ASSERT_FALSE(file->Close());
  EXPECT_EQ(facl(parts), partsBefore);
  EXPECT_TRUE(holds(facl(top), u)) << "the inbox still needs it: " << facl(top);
  ASSERT_FALSE(inbox->Close());
  EXPECT_EQ(facl(top), topBefore);

  EXPECT_FALSE(HoldPassageTo("relative/part.zip", user));
  EXPECT_FALSE(HoldPassageTo("/", user));
}


// The tool's passage above a staging in the service's root inside a
// desktop user's private folder goes through the user's folder alone, by
// execute, and its take-back returns every list to exactly what it was: a
// write the user's mask held back from another account stays held back.
// A staging whose user's folder lies in another account's private folder
// is refused, nothing written.
TEST(ToolAccess, TheStagingsPassageGoesThroughTheUsersFolderAndBackExactly) {
  if (::geteuid() != 0) GTEST_SKIP() << "folders of other accounts are made as root";
  constexpr uid_t kUser = 60010, kOther = 60011, kHeld = 60002;
  test::ToolAccount tool;
  ToolAccessManager access;
  for (const bool inOthers : {false, true}) {
    SCOPED_TRACE(inOthers ? "below another account's private folder" : "below an open folder");
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string above = dir.File("above"), user = above + "/user", root = user + "/root";
    const std::string staging = root + "/staging";
    std::filesystem::create_directories(staging);
    ASSERT_EQ(::chown(above.c_str(), inOthers ? kOther : 0, inOthers ? kOther : 0), 0);
    ASSERT_EQ(::chmod(above.c_str(), inOthers ? 0700 : 0755), 0);
    ASSERT_EQ(::chown(user.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod(user.c_str(), 0750), 0);
    ASSERT_EQ(test::RunCommand("setfacl -m u:" + std::to_string(kHeld) + ":rwx,m::r-x '" + user + "'").first, 0);
    ASSERT_EQ(::chmod(root.c_str(), 0700), 0);
    adopt(root);
    auto lists = [&] {
      return test::RunCommand("getfacl -cpn '" + above + "' '" + user + "' '" + root + "' 2>&1").second;
    };
    const std::string before = lists();
    auto held = fs::Dir::Open(staging);
    ASSERT_TRUE(held);
    const Error granted = access.GrantToolWriteAt(Background(), tool.account(), *held);
    if (inOthers) {
      EXPECT_TRUE(Is(granted, ErrAccessForeignFolder)) << granted.Message();
      EXPECT_EQ(lists(), before);
      continue;
    }
    ASSERT_FALSE(granted) << granted.Message();
    const std::string user_list = test::RunCommand("getfacl -cpn '" + user + "'").second;
    EXPECT_NE(user_list.find("user:" + std::to_string(tool.account().UID) + ":--x"), std::string::npos) << user_list;
    EXPECT_NE(user_list.find("mask::r-x"), std::string::npos) << "the mask gained nothing: " << user_list;
    ASSERT_FALSE(access.RevokeToolPassageFromAt(Background(), tool.account(), *held));
    EXPECT_EQ(lists(), before);
    EXPECT_NE(test::RunCommand("setpriv --reuid=60002 --regid=60002 --clear-groups touch '" + user + "/x' 2>&1").first,
              0)
        << "the held-back write is let through";
  }
}

}  // namespace
}  // namespace qb::platform
