#include "platform/tree_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "platform/tool_access.h"
#include "support/mount_namespace.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::platform {
namespace {

namespace stdfs = std::filesystem;

// getfacl, the acl package's own reader, without comments and with numbers.
std::string facl(const stdfs::path& p, bool defaults = false) {
  return test::RunCommand(std::string("getfacl --omit-header --numeric --absolute-names ") + (defaults ? "-d " : "") +
                          p.string())
      .second;
}

// A folder of the account's own that only it may enter, made in dir.
std::string privateFolder(const test::TempDir& dir, const std::string& name, uid_t uid) {
  const std::string path = dir.File(name);
  std::filesystem::create_directories(path);
  EXPECT_EQ(::chown(path.c_str(), uid, uid), 0);
  EXPECT_EQ(::chmod(path.c_str(), 0700), 0);
  return path;
}

// The folder at path made the service's own, as the service holds its data
// root: root's folders at or below it may be given a passage.
void adopt(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  AdoptServiceFolder(fd);
  ::close(fd);
}

// A small ext4 file system mounted in dir, in a mount namespace of the
// test's own: ext4 hands a freed inode to the next file made beside it at
// once.
struct ext4Mount {
  std::string point, why;
  bool mounted = false;
  explicit ext4Mount(const test::TempDir& dir) : point(dir.File("ext4")) {
    why = test::EnterNewMountNamespace();
    if (!why.empty()) return;
    const std::string image = dir.File("ext4.img");
    std::filesystem::create_directories(point);
    auto [rc, out] = test::RunCommand("truncate -s 8M '" + image + "' && mkfs.ext4 -q -F '" + image +
                                      "' 2>&1 && mount -o loop '" + image + "' '" + point + "' 2>&1");
    mounted = rc == 0;
    why = out;
    if (mounted) ::chmod(point.c_str(), 0755);
  }
  ~ext4Mount() {
    // Detached even while a descriptor of a failed run still holds it.
    if (mounted) (void)test::RunCommand("umount '" + point + "' || umount -l '" + point + "'");
  }
};

// A record of the passages a chain grant writes, kept in memory.
struct passageRecord {
  std::vector<GrantedPassage> passages;
  GrantedPassageRecorder recorder() {
    return [this](const std::vector<GrantedPassage>& p) {
      passages.insert(passages.end(), p.begin(), p.end());
      return Error();
    };
  }
};

TEST(TreeAccess, GrantsAccountAndUsersAndInherits) {
  test::TempDir dir;
  stdfs::path root = dir.path() / "instance";
  stdfs::create_directories(root / "save" / "world");
  dir.Write("instance/save/world/level.dat", "x");
  dir.Write("instance/save/skip/keep.dat", "y");
  const AccessGrant grant{4242, AccessRights::Modify, 100, AccessRights::Modify};
  ASSERT_FALSE(GrantTreeAccess(Background(), (root / "save").string(), grant, true, {(root / "save/skip").string()}));

  std::string level = facl(root / "save/world/level.dat");
  EXPECT_NE(level.find("user:4242:rwx"), std::string::npos) << level;
  EXPECT_NE(level.find("group:100:rwx"), std::string::npos) << level;
  std::string inherited = facl(root / "save", true);
  EXPECT_NE(inherited.find("user:4242:rwx"), std::string::npos) << inherited;
  EXPECT_NE(inherited.find("group:100:rwx"), std::string::npos) << inherited;
  // The excluded folder and what it holds are untouched.
  EXPECT_EQ(facl(root / "save/skip/keep.dat").find("4242"), std::string::npos);
  EXPECT_EQ(facl(root / "save/skip").find("4242"), std::string::npos);
  // Above the grant nothing changed.
  EXPECT_EQ(facl(root).find("4242"), std::string::npos);

  // Read and execute for the users stays on the folder itself.
  stdfs::create_directories(root / "install");
  ASSERT_FALSE(GrantTreeAccess(Background(), (root / "install").string(),
                               {4242, AccessRights::ReadExecute, 100, AccessRights::ReadExecute}, false));
  EXPECT_NE(facl(root / "install").find("group:100:r-x"), std::string::npos);
  std::string install_defaults = facl(root / "install", true);
  EXPECT_NE(install_defaults.find("user:4242:r-x"), std::string::npos) << install_defaults;
  EXPECT_EQ(install_defaults.find("group:100:"), std::string::npos) << install_defaults;

  // A root that holds exactly the grant is recognised; another account's
  // entry spoils it.
  auto holds = TreeRootHoldsGrant((root / "install").string(),
                                  {4242, AccessRights::ReadExecute, 100, AccessRights::ReadExecute});
  ASSERT_TRUE(holds) << holds.error().Message();
  EXPECT_TRUE(*holds);
  ASSERT_EQ(test::RunCommand("setfacl -m u:4343:r " + (root / "install").string()).first, 0);
  EXPECT_FALSE(*TreeRootHoldsGrant((root / "install").string(),
                                   {4242, AccessRights::ReadExecute, 100, AccessRights::ReadExecute}));
}

TEST(TreeAccess, UnchangedListsAreNotWritten) {
  test::TempDir dir;
  auto file = dir.Write("t/a.txt", "x");
  const AccessGrant grant{4242, AccessRights::ReadExecute, 100, AccessRights::None};
  ASSERT_FALSE(GrantTreeAccess(Background(), (dir.path() / "t").string(), grant, true));
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ::usleep(20000);
  ASSERT_FALSE(GrantTreeAccess(Background(), (dir.path() / "t").string(), grant, true));
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec);
  EXPECT_EQ(before.st_ctim.tv_sec, after.st_ctim.tv_sec);
}

TEST(TreeAccess, RefusesLinksAndBadPaths) {
  test::TempDir dir;
  const AccessGrant grant{4242, AccessRights::Modify, 100, AccessRights::Modify};
  auto secret = dir.Write("secret.txt", "s");

  struct Case {
    std::string what;
    std::function<void(const stdfs::path&)> make;
    Error want;
  };
  const Case cases[] = {
      {"symlink inside", [&](const stdfs::path& t) { stdfs::create_symlink(secret, t / "link"); }, ErrAccessObjectUnsupported},
      {"hard link inside", [&](const stdfs::path& t) { stdfs::create_hard_link(secret, t / "hard"); },
       ErrAccessObjectUnsupported},
      {"fifo inside", [&](const stdfs::path& t) { ::mkfifo((t / "fifo").c_str(), 0600); }, ErrAccessObjectUnsupported},
  };
  int n = 0;
  for (const Case& c : cases) {
    stdfs::path tree = dir.path() / ("tree" + std::to_string(n++));
    stdfs::create_directories(tree);
    c.make(tree);
    Error err = GrantTreeAccess(Background(), tree.string(), grant, true);
    EXPECT_TRUE(Is(err, c.want)) << c.what << ": " << err.Message();
  }
  EXPECT_EQ(facl(secret).find("4242"), std::string::npos) << "the link's target was not changed";

  // A linked ancestor is not walked through.
  stdfs::create_directories(dir.path() / "real/inner");
  stdfs::create_directory_symlink(dir.path() / "real", dir.path() / "alias");
  EXPECT_TRUE(Is(GrantTreeAccess(Background(), (dir.path() / "alias/inner").string(), grant, false),
                 ErrAccessAncestorNotDirectory));
  for (std::string bad : {"relative/path", "/tmp/../etc", "/tmp/x/", "/", "/tmp//x"}) {
    EXPECT_TRUE(Is(GrantTreeAccess(Background(), bad, grant, false), ErrAccessPathInvalid)) << bad;
  }
}

// The grant follows the open file, wherever its name has gone since; a file
// that has gained a second link, or a descriptor of anything else, is refused
// and left unchanged.
TEST(TreeAccess, AFileGrantGoesThroughItsDescriptor) {
  test::TempDir dir;
  const AccessGrant grant{4242, AccessRights::ReadExecute, 100, AccessRights::ReadExecute};
  auto written = dir.Write("mutable/Game.ini", "[S]\n");
  int fd = ::open(written.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Renamed away and replaced by another file after it was written.
  stdfs::rename(written, dir.path() / "mutable/moved.ini");
  auto planted = dir.Write("mutable/Game.ini", "planted");
  ASSERT_FALSE(GrantFileAccess(fd, written.string(), grant));
  std::string moved = facl(dir.path() / "mutable/moved.ini");
  EXPECT_NE(moved.find("user:4242:r-x"), std::string::npos) << moved;
  EXPECT_NE(moved.find("group:100:r-x"), std::string::npos) << moved;
  EXPECT_EQ(facl(planted).find("4242"), std::string::npos) << "the name was not looked up again";

  stdfs::create_hard_link(dir.path() / "mutable/moved.ini", dir.path() / "elsewhere.ini");
  const AccessGrant other{4343, AccessRights::ReadExecute, 100, AccessRights::None};
  EXPECT_TRUE(Is(GrantFileAccess(fd, written.string(), other), ErrAccessObjectUnsupported));
  EXPECT_EQ(facl(dir.path() / "elsewhere.ini").find("4343"), std::string::npos);
  ::close(fd);

  stdfs::create_symlink(planted, dir.path() / "link.ini");
  int link = ::open((dir.path() / "link.ini").c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(link, 0);
  EXPECT_TRUE(Is(GrantFileAccess(link, "link.ini", grant), ErrAccessObjectUnsupported));
  ::close(link);
  int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  EXPECT_TRUE(Is(GrantFileAccess(folder, dir.path().string(), grant), ErrAccessObjectUnsupported));
  ::close(folder);
  EXPECT_EQ(facl(dir.path()).find("4242"), std::string::npos);
}

// A tree held open is granted where it is, wherever its name has gone: the
// folder renamed away and another account's tree moved under its name (what
// an account that can write both parents does between a check and the
// grant) leaves that other tree as it was.
TEST(TreeAccess, ATreeGrantGoesThroughItsDescriptor) {
  test::TempDir dir;
  const AccessGrant grant{4242, AccessRights::Modify, 100, AccessRights::Modify};
  dir.Write("parent/Saved/world.sav", "w");
  auto victim_file = dir.Write("victim/Saved/theirs.sav", "v");
  const stdfs::path held_path = dir.path() / "parent/Saved";
  int fd = ::open(held_path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  stdfs::rename(held_path, dir.path() / "parent/moved");
  stdfs::rename(dir.path() / "victim/Saved", held_path);
  const stdfs::path victim_dir = held_path;
  victim_file = held_path / "theirs.sav";

  ASSERT_FALSE(GrantTreeAccessAt(Background(), fd, held_path.string(), grant, true));
  std::string moved = facl(dir.path() / "parent/moved/world.sav");
  EXPECT_NE(moved.find("user:4242:rwx"), std::string::npos) << moved;
  EXPECT_NE(facl(dir.path() / "parent/moved", true).find("user:4242:rwx"), std::string::npos);
  EXPECT_EQ(facl(victim_file).find("4242"), std::string::npos) << "the name was not looked up again";
  EXPECT_EQ(facl(victim_dir).find("4242"), std::string::npos);
  auto holds = TreeRootHoldsGrantAt(fd, held_path.string(), grant);
  ASSERT_TRUE(holds) << holds.error().Message();
  EXPECT_TRUE(*holds);
  ::close(fd);

  // A descriptor of a file or a link is no tree.
  int file = ::open(victim_file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  EXPECT_TRUE(GrantTreeAccessAt(Background(), file, victim_file.string(), grant, true));
  ::close(file);
  stdfs::create_directory_symlink(victim_dir, dir.path() / "link");
  int link = ::open((dir.path() / "link").c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(link, 0);
  EXPECT_TRUE(GrantTreeAccessAt(Background(), link, held_path.string(), grant, false));
  ::close(link);
  EXPECT_EQ(facl(victim_file).find("4242"), std::string::npos);
}

// A game's account reaches its folder through the service's owner-only
// folders: each folder above it it could not search gets an execute-only
// entry, the rest stay as they were. Checked by searching as the account.
// The traversal granted along a held chain lands on the folders the caller
// walked: one moved away and replaced after the walk is granted, not the
// folder now at its name.
TEST(TreeAccess, ChainTraversalGrantsTheHeldFolders) {
  test::TempDir dir;
  const std::string outer = dir.File("outer"), inner = outer + "/inner", decoy = dir.File("decoy");
  std::filesystem::create_directories(inner);
  std::filesystem::create_directories(decoy + "/inner");
  for (const std::string& p : {outer, inner, decoy, decoy + "/inner"}) {
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  adopt(dir.path());
  const std::string before = facl(decoy), before_inner = facl(decoy + "/inner");
  auto chain = OpenDirectoryChain(inner, ChainAccess::Path);
  ASSERT_TRUE(chain) << chain.error().Message();
  std::filesystem::rename(outer, dir.File("outer.moved"));
  std::filesystem::rename(decoy, outer);
  passageRecord record;
  {
    const Error granted = GrantChainTraversal(Background(), *chain, 60001, std::nullopt, record.recorder());
    ASSERT_FALSE(granted) << granted.Message();
  }
  std::filesystem::rename(outer, decoy);
  std::filesystem::rename(dir.File("outer.moved"), outer);
  EXPECT_EQ(facl(decoy), before);
  EXPECT_EQ(facl(decoy + "/inner"), before_inner);
  for (const std::string& p : {outer, inner}) EXPECT_NE(facl(p).find("user:60001:--x"), std::string::npos) << p;
  // The account passes through to the innermost folder.
  std::filesystem::create_directory(inner + "/reached");
  EXPECT_EQ(test::RunCommand("setpriv --reuid=60001 --regid=60001 --clear-groups ls -d '" + inner + "/reached'").first, 0);
}

// The passage goes only through the service's own folders and those of the
// account whose folders these are (the desktop user who chose them): a
// chain through another account's private folder is refused before any
// folder changes, and what a grant wrote is taken back, from the innermost
// folder up, by the account's uid.
TEST(TreeAccess, ChainTraversalGoesOnlyThroughTheServicesAndTheOwnersFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "folders of other accounts are made as root";
  constexpr uid_t kGame = 60001, kUser = 60010, kOther = 60011;
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  auto folder = [&](const std::string& name, uid_t uid) { return privateFolder(dir, name, uid); };
  const std::string user = folder("user", kUser), games = folder("user/games", kUser);
  const std::string root = folder("user/games/root", 0);
  const std::string other = folder("other", kOther), inside = folder("other/games", kUser);
  adopt(root);
  const std::string before = facl(dir.path()), before_other = facl(other), before_inside = facl(inside);

  // Through another account's folder: refused, nothing written anywhere.
  auto through_other = OpenDirectoryChain(inside, ChainAccess::Path);
  ASSERT_TRUE(through_other) << through_other.error().Message();
  passageRecord record;
  Error refused = GrantChainTraversal(Background(), *through_other, kGame, kUser, record.recorder());
  EXPECT_TRUE(Is(refused, ErrAccessForeignFolder)) << refused.Message();
  EXPECT_NE(refused.Message().find(other), std::string::npos) << refused.Message();
  EXPECT_EQ(facl(dir.path()), before) << "the service's folder before the refused one is left as it was";
  EXPECT_EQ(facl(other), before_other);
  EXPECT_EQ(facl(inside), before_inside);
  // Without the owner named and no folder of the service's below them, the
  // user's own folders are refused too.
  auto to_games = OpenDirectoryChain(games, ChainAccess::Path);
  ASSERT_TRUE(to_games) << to_games.error().Message();
  EXPECT_TRUE(Is(GrantChainTraversal(Background(), *to_games, kGame, std::nullopt, record.recorder()),
                 ErrAccessForeignFolder));
  auto own = OpenDirectoryChain(root, ChainAccess::Path);
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_TRUE(record.passages.empty()) << "a refused grant records nothing";
  EXPECT_EQ(facl(user).find(std::to_string(kGame)), std::string::npos);

  // Through the service's and the owner's folders: granted, and the game's
  // account reaches the innermost folder.
  {
    const Error granted = GrantChainTraversal(Background(), *own, kGame, kUser, record.recorder());
    ASSERT_FALSE(granted) << granted.Message();
  }
  for (const std::string& p : {user, games, root}) {
    EXPECT_NE(facl(p).find("user:60001:--x"), std::string::npos) << p;
  }
  std::filesystem::create_directory(root + "/reached");
  const std::string reach = "setpriv --reuid=60001 --regid=60001 --clear-groups ls -d '" + root + "/reached'";
  EXPECT_EQ(test::RunCommand(reach).first, 0);

  // Taken back from the innermost folder held up to the file system root.
  fs::Dir held = fs::Dir::Open(root).value();
  ASSERT_FALSE(RevokePassagesFromAt(Background(), held, kGame));
  for (const std::string& p : {dir.path().string(), user, games, root}) {
    EXPECT_EQ(facl(p).find("60001"), std::string::npos) << p;
  }
  EXPECT_EQ(facl(dir.path()), before);
  EXPECT_NE(test::RunCommand(reach + " 2>&1").first, 0);
  EXPECT_TRUE(RevokePassagesFromAt(Background(), held, 0)) << "root's entries are never the passage";
}

// A passage changes the folder's mask only by the execute it needs: the
// other entries keep what the mask allowed them (a write the folder's mask
// held back stays held back), and where adding execute would let another
// entry search too, nothing is written.
TEST(TreeAccess, APassageWidensTheMaskByTheSearchAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "searching as another account needs root";
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  adopt(dir.path());
  const std::string held_back = dir.File("held-back"), no_search = dir.File("no-search");
  for (const std::string& p : {held_back, no_search}) ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
  ASSERT_EQ(test::RunCommand("setfacl -m u:60011:rwx,m::r-x '" + held_back + "'").first, 0);
  ASSERT_EQ(test::RunCommand("setfacl -m u:60011:r-x,m::r-- '" + no_search + "'").first, 0);

  auto chain = OpenDirectoryChain(held_back, ChainAccess::Path);
  ASSERT_TRUE(chain) << chain.error().Message();
  passageRecord record;
  {
    const Error granted = GrantChainTraversal(Background(), *chain, 60001, std::nullopt, record.recorder());
    ASSERT_FALSE(granted) << granted.Message();
  }
  const std::string granted = facl(held_back);
  EXPECT_NE(granted.find("user:60001:--x"), std::string::npos) << granted;
  EXPECT_NE(granted.find("mask::r-x"), std::string::npos) << granted;
  EXPECT_NE(granted.find("user:60011:rwx\t#effective:r-x"), std::string::npos) << granted;

  const std::string before = facl(no_search);
  auto refused_chain = OpenDirectoryChain(no_search, ChainAccess::Path);
  ASSERT_TRUE(refused_chain) << refused_chain.error().Message();
  EXPECT_TRUE(Is(GrantChainTraversal(Background(), *refused_chain, 60001, std::nullopt, record.recorder()),
                 ErrAccessForeignFolder));
  EXPECT_EQ(facl(no_search), before);

  // Taken back, the held-back write stays held back: the mask loses the
  // execute the passage added, and is never computed afresh.
  fs::Dir held = fs::Dir::Open(held_back).value();
  ASSERT_FALSE(RevokePassagesFromAt(Background(), held, 60001));
  const std::string taken = facl(held_back);
  EXPECT_EQ(taken.find("60001"), std::string::npos) << taken;
  EXPECT_NE(taken.find("user:60011:rwx\t#effective:r-x"), std::string::npos) << taken;
}

// Each passage is recorded, with its folder's identity and whether the mask
// gained execute, before it is written; a record that fails stops the grant
// with nothing written. The take-back works on exactly the recorded folders
// wherever the root lies by then: a folder that is no longer above the root
// loses its entry and gets its mask back as it was; a folder moved away, or
// another folder now at a recorded path, is left alone and answered.
TEST(TreeAccess, RecordedPassagesAreTakenBackFromExactlyTheirFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "folders of other accounts are made as root";
  constexpr uid_t kGame = 60001, kUser = 60010, kOther = 60011;
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  auto folder = [&](const std::string& name, uid_t uid) { return privateFolder(dir, name, uid); };
  const std::string a = folder("a", kUser), b = folder("a/b", kUser), games = folder("a/b/games", kUser);
  const std::string root = folder("a/b/games/root", 0);
  // A write of another account that the user's mask holds back.
  ASSERT_EQ(test::RunCommand("setfacl -m u:" + std::to_string(kOther) + ":rw-,m::r-- " + b).first, 0);
  adopt(root);
  const std::string before_dir = facl(dir.path()), before_a = facl(a), before_b = facl(b);

  auto chain = OpenDirectoryChain(root, ChainAccess::Path);
  ASSERT_TRUE(chain) << chain.error().Message();
  Error refused = GrantChainTraversal(Background(), *chain, kGame, kUser,
                                      [](const std::vector<GrantedPassage>&) { return Error::New("disk full"); });
  EXPECT_NE(refused.Message().find("disk full"), std::string::npos) << refused.Message();
  EXPECT_TRUE(GrantChainTraversal(Background(), *chain, kGame, kUser, nullptr)) << "no record, no grant";
  EXPECT_EQ(facl(a), before_a) << "nothing written unrecorded";
  EXPECT_EQ(facl(b), before_b);

  passageRecord record;
  {
    const Error granted = GrantChainTraversal(Background(), *chain, kGame, kUser, record.recorder());
    ASSERT_FALSE(granted) << granted.Message();
  }
  std::map<std::string, GrantedPassage> by_path;
  for (const GrantedPassage& p : record.passages) by_path[p.Path] = p;
  ASSERT_EQ(by_path.size(), 4u) << "a, b, games and the root";
  for (const std::string& p : {a, b, games, root}) {
    ASSERT_TRUE(by_path.contains(p)) << p;
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(by_path[p].Device, static_cast<std::uint64_t>(st.st_dev)) << p;
    EXPECT_EQ(by_path[p].Inode, static_cast<std::uint64_t>(st.st_ino)) << p;
    EXPECT_EQ(by_path[p].UID, kGame) << p;
    EXPECT_TRUE(by_path[p].MaskWidened) << p << ": no mask let anyone search there";
    EXPECT_NE(facl(p).find("user:60001:--x"), std::string::npos) << p;
  }

  // The user moves games (and the root in it) out of b, and puts another
  // folder with an entry of the game's uid at its old name.
  const std::string moved = a + "/games2";
  ASSERT_EQ(::rename(games.c_str(), moved.c_str()), 0);
  folder("a/b/games", kUser);
  ASSERT_EQ(test::RunCommand("setfacl -m u:60001:--x " + games).first, 0);
  const std::string before_new = facl(games);

  auto left = RevokeRecordedPassages(Background(), record.passages);
  ASSERT_TRUE(left) << left.error().Message();
  std::set<std::string> left_paths;
  for (const GrantedPassage& p : *left) left_paths.insert(p.Path);
  EXPECT_EQ(left_paths, (std::set<std::string>{games, root})) << "the folders moved away";
  EXPECT_EQ(facl(dir.path()), before_dir);
  EXPECT_EQ(facl(a), before_a);
  EXPECT_EQ(facl(b), before_b) << "b, no longer above the root, as it was: the held-back write still held back";
  EXPECT_EQ(facl(games), before_new) << "another folder at a recorded path is not touched";
  EXPECT_NE(facl(moved).find("user:60001:--x"), std::string::npos) << "the moved folder is not found by its path";

  // Taken back again, nothing is left to do.
  auto again = RevokeRecordedPassages(Background(), record.passages);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->size(), 2u);
  EXPECT_EQ(facl(b), before_b);
}

TEST(TreeAccess, TraversalReachesAFolderThroughOwnerOnlyParents) {
  if (::geteuid() != 0) GTEST_SKIP() << "searching as another account needs root";
  constexpr uid_t kNobody = 65534;
  test::TempDir dir;
  const stdfs::path service = dir.path() / "service", open = service / "inner" / "open";
  const stdfs::path instance = open / "instance";
  stdfs::create_directories(instance);
  for (const stdfs::path& p : {service, service / "inner", instance}) ASSERT_EQ(::chmod(p.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  adopt(service);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  // An entry of the account without execute is widened, not replaced.
  ASSERT_EQ(test::RunCommand("setfacl -m u:65534:r " + (service / "inner").string()).first, 0);
  const std::string search = "setpriv --reuid=65534 --regid=65534 --clear-groups stat " + instance.string();
  ASSERT_NE(test::RunCommand(search + " 2>&1").first, 0) << "the account could search it before the grant";

  ASSERT_FALSE(GrantPassageTo(instance.string(), kNobody));
  EXPECT_NE(facl(service).find("user:65534:--x"), std::string::npos) << facl(service);
  EXPECT_NE(facl(service / "inner").find("user:65534:r-x"), std::string::npos) << facl(service / "inner");
  EXPECT_EQ(facl(open).find("65534"), std::string::npos) << "a folder open to everyone is left alone";
  EXPECT_EQ(facl(instance).find("65534"), std::string::npos) << "the folder itself is not granted";
  EXPECT_EQ(facl(service, true), "") << "nothing is inherited";
  auto [rc, out] = test::RunCommand(search + " 2>&1");
  EXPECT_EQ(rc, 0) << out;

  // Granted folders are not written again.
  struct stat before {};
  ASSERT_EQ(::stat(service.c_str(), &before), 0);
  ::usleep(20000);
  ASSERT_FALSE(GrantPassageTo(instance.string(), kNobody));
  struct stat after {};
  ASSERT_EQ(::stat(service.c_str(), &after), 0);
  EXPECT_EQ(before.st_ctim.tv_nsec, after.st_ctim.tv_nsec);

  stdfs::create_directory_symlink(service, dir.path() / "alias");
  EXPECT_TRUE(GrantPassageTo((dir.path() / "alias/inner/x").string(), kNobody)) << "a link on the way is refused";
  EXPECT_TRUE(GrantPassageTo("relative", kNobody));
}


// One table over the folder above a desktop user's private folder, which a
// game's account must pass: a passage is written only where the folder is
// the service's own (made or recorded, not merely root's) or the user's,
// and the mask gains execute alone; everywhere else the grant is refused
// before anything changes. The user's own check (CheckPassableAbove) refuses
// the same chains a desktop user could not pass. Every list is as it was
// after the take-back, and the game's account reads nothing it could not.
TEST(TreeAccess, APassageIsWrittenOnlyThroughFoldersTheRuleAllows) {
  if (::geteuid() != 0) GTEST_SKIP() << "folders of other accounts are made as root";
  constexpr uid_t kGame = 60001, kUser = 60010, kOther = 60011;
  struct row {
    const char* name;
    uid_t owner;
    gid_t group;
    mode_t mode;
    const char* acl;  // setfacl -m on the folder above, or empty
    bool adopted;     // the service made it
    bool granted;     // the game's passage is written
    bool userPasses;  // the desktop user may already pass it
    bool reborn = false;  // adopted, removed, and made again at its inode
    uid_t inner = kUser;  // the owner of the folder the game must reach
  };
  const row rows[] = {
      {"root's closed folder", 0, 0, 0700, "", false, false, false},
      {"root's folder of another group", 0, kOther, 0750, "", false, false, false},
      {"another account's searchable folder", kOther, kOther, 0711, "", false, true, true},
      {"another account's private folder", kOther, kOther, 0700, "", false, false, false},
      {"a service folder whose mask holds an entry back", 0, 0, 0700, "u:60011:r-x,m::r--", true, false, false},
      {"an open folder of root's", 0, 0, 0755, "", false, true, true},
      // Last: it needs a file system that reuses a freed inode at once. The
      // folder inside is root's too, so that only the service's own tree
      // could let a passage through both.
      {"an adopted folder removed, a root folder made at its inode", 0, 0, 0700, "", false, false, false, true, 0},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    std::optional<ext4Mount> ext4;
    if (r.reborn) {
      ext4.emplace(dir);
      if (!ext4->mounted) GTEST_SKIP() << "no ext4 image could be mounted here: " << ext4->why;
    }
    const std::string base = r.reborn ? ext4->point : dir.path().string();
    const std::string above = base + "/above", user = above + "/user";
    ASSERT_EQ(::mkdir(above.c_str(), 0700), 0);
    if (r.reborn) {
      // The instance root the service adopted is deleted, and another
      // root folder is made beside it: ext4 gives it the freed inode.
      struct stat was {}, now {};
      ASSERT_EQ(::stat(above.c_str(), &was), 0);
      adopt(above);
      ASSERT_EQ(::rmdir(above.c_str()), 0);
      ASSERT_EQ(::mkdir(above.c_str(), 0700), 0);
      ASSERT_EQ(::stat(above.c_str(), &now), 0);
      ASSERT_EQ(now.st_ino, was.st_ino) << "the file system did not reuse the inode: the row shows nothing";
      ASSERT_EQ(now.st_dev, was.st_dev);
    }
    std::ofstream(above + "/private.txt") << "kept here";
    ASSERT_EQ(::chmod((above + "/private.txt").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir(user.c_str(), 0700), 0);
    ASSERT_EQ(::chown(user.c_str(), r.inner, r.inner), 0);
    ASSERT_EQ(::chown(above.c_str(), r.owner, r.group), 0);
    ASSERT_EQ(::chmod(above.c_str(), r.mode), 0);
    if (*r.acl != '\0') ASSERT_EQ(test::RunCommand(std::string("setfacl -m ") + r.acl + " '" + above + "'").first, 0);
    if (r.adopted) adopt(above);
    const std::string read = "setpriv --reuid=60001 --regid=60001 --clear-groups cat '" + above + "/private.txt'";
    const bool readBefore = test::RunCommand(read + " 2>&1").first == 0;
    const std::string before_above = facl(above), before_user = facl(user);

    const int held = ::open(user.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const Error passes = CheckPassableAbove(held, user, kUser);
    ::close(held);
    EXPECT_EQ(!passes, r.userPasses) << passes.Message();
    if (passes) EXPECT_TRUE(Is(passes, ErrAccessNoPassage)) << passes.Message();

    auto chain = OpenDirectoryChain(user, ChainAccess::Path);
    ASSERT_TRUE(chain) << chain.error().Message();
    passageRecord record;
    const Error granted = GrantChainTraversal(Background(), *chain, kGame, kUser, record.recorder());
    EXPECT_EQ(!granted, r.granted) << granted.Message();
    if (!r.granted) {
      EXPECT_TRUE(Is(granted, ErrAccessForeignFolder)) << granted.Message();
      EXPECT_TRUE(record.passages.empty());
      EXPECT_EQ(facl(above), before_above);
      EXPECT_EQ(facl(user), before_user);
    } else {
      EXPECT_EQ(record.passages.size(), 1u) << "the user's folder alone needs the passage";
      EXPECT_NE(facl(user).find("user:60001:--x"), std::string::npos) << facl(user);
      EXPECT_EQ(facl(above), before_above) << "a folder the game passes already is left as it was";
    }
    EXPECT_EQ(test::RunCommand(read + " 2>&1").first == 0, readBefore) << "the game reads what it could not";
    auto left = RevokeRecordedPassages(Background(), record.passages);
    ASSERT_TRUE(left) << left.error().Message();
    EXPECT_EQ(facl(above), before_above);
    EXPECT_EQ(facl(user), before_user) << "the list taken back to exactly what it was";
  }
}

// A folder the service let go of (it removes it next) is no longer its
// own: root's closed folders in it get no passage until it is adopted again.
TEST(TreeAccess, AFolderTheServiceLetGoOfIsNoLongerItsOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "the service's folders are root's";
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string service = privateFolder(dir, "service", 0), inner = privateFolder(dir, "service/inner", 0);
  auto chain = OpenDirectoryChain(inner, ChainAccess::Path);
  ASSERT_TRUE(chain) << chain.error().Message();
  adopt(service);
  {
    const int fd = ::open(service.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ForgetServiceFolder(fd);
    ::close(fd);
  }
  passageRecord record;
  const Error refused = GrantChainTraversal(Background(), *chain, 60001, std::nullopt, record.recorder());
  EXPECT_TRUE(Is(refused, ErrAccessForeignFolder)) << refused.Message();
  EXPECT_TRUE(record.passages.empty());
  EXPECT_EQ(facl(service).find("60001"), std::string::npos) << facl(service);

  adopt(service);
  const Error granted = GrantChainTraversal(Background(), *chain, 60001, std::nullopt, record.recorder());
  ASSERT_FALSE(granted) << granted.Message();
  for (const std::string& p : {service, inner}) EXPECT_NE(facl(p).find("user:60001:--x"), std::string::npos) << p;
  auto left = RevokeRecordedPassages(Background(), record.passages);
  ASSERT_TRUE(left) << left.error().Message();
}

// Where the file system gives no handle (ramfs), an adopted folder is held
// open, so that its inode is not handed out again: at most 64 at once, so
// that the service's descriptors stay far below a limit of 1024, and each
// let go once the folder is removed or the service lets go of it.
TEST(TreeAccess, FoldersWithoutAHandleAreHeldOpenWithinABound) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file system is mounted";
  ASSERT_EQ(test::EnterNewMountNamespace(), "");
  test::TempDir dir;
  const std::string point = dir.File("ramfs");
  std::filesystem::create_directories(point);
  auto [rc, out] = test::RunCommand("mount -t ramfs ramfs '" + point + "' 2>&1");
  if (rc != 0) GTEST_SKIP() << "no ramfs could be mounted here: " << out;
  struct unmount {
    std::string point;
    ~unmount() { (void)test::RunCommand("umount '" + point + "' || umount -l '" + point + "'"); }
  } unmounted{point};
  const auto openDescriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  const auto letGo = [](const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ForgetServiceFolder(fd);
    ::close(fd);
  };
  // Adopting lets go of the held folders an earlier test removed.
  adopt(point);
  letGo(point);
  const auto before = openDescriptors();
  std::vector<std::string> folders;
  for (int i = 0; i < 70; ++i) {
    folders.push_back(point + "/folder" + std::to_string(i));
    ASSERT_EQ(::mkdir(folders.back().c_str(), 0700), 0);
    adopt(folders.back());
  }
  EXPECT_EQ(openDescriptors(), before + 64) << "64 held, the folders past the bound not adopted";
  letGo(folders[0]);
  EXPECT_EQ(openDescriptors(), before + 63) << "a folder let go of is closed";
  for (const std::string& f : folders) ASSERT_EQ(::rmdir(f.c_str()), 0);
  const std::string later = point + "/later";
  ASSERT_EQ(::mkdir(later.c_str(), 0700), 0);
  adopt(later);
  EXPECT_EQ(openDescriptors(), before + 1) << "the removed folders are let go, the one adopted later held";
  letGo(later);
  ASSERT_EQ(::rmdir(later.c_str()), 0);
  EXPECT_EQ(openDescriptors(), before);
}

// A passage recorded with the list it found is taken back to exactly that
// list, the mask included, even where no entry needed what the mask held
// (a mask computed afresh would narrow it); a list changed since keeps the
// change and loses the game's entry alone.
TEST(TreeAccess, APassageIsTakenBackToTheListItFound) {
  if (::geteuid() != 0) GTEST_SKIP() << "searching as another account needs root";
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string service = dir.File("service");
  ASSERT_EQ(::mkdir(service.c_str(), 0700), 0);
  ASSERT_EQ(test::RunCommand("setfacl -m u:60011:r--,m::rw- '" + service + "'").first, 0);
  adopt(service);
  const std::string before = facl(service);
  auto chain = OpenDirectoryChain(service, ChainAccess::Path);
  ASSERT_TRUE(chain) << chain.error().Message();
  passageRecord record;
  {
    const Error granted = GrantChainTraversal(Background(), *chain, 60001, std::nullopt, record.recorder());
    ASSERT_FALSE(granted) << granted.Message();
  }
  ASSERT_EQ(record.passages.size(), 1u);
  EXPECT_NE(facl(service).find("mask::rwx"), std::string::npos) << facl(service);
  auto left = RevokeRecordedPassages(Background(), record.passages);
  ASSERT_TRUE(left) << left.error().Message();
  EXPECT_EQ(facl(service), before);

  // Granted again, then changed by the administrator: the change stays.
  record.passages.clear();
  {
    const Error granted = GrantChainTraversal(Background(), *chain, 60001, std::nullopt, record.recorder());
    ASSERT_FALSE(granted) << granted.Message();
  }
  ASSERT_EQ(test::RunCommand("setfacl -m u:60012:r-- '" + service + "'").first, 0);
  left = RevokeRecordedPassages(Background(), record.passages);
  ASSERT_TRUE(left) << left.error().Message();
  const std::string taken = facl(service);
  EXPECT_EQ(taken.find("60001"), std::string::npos) << taken;
  EXPECT_NE(taken.find("user:60012:r--"), std::string::npos) << taken;
  // setfacl computed the mask afresh (r-x) when it added the entry: the
  // write it dropped stays dropped, and the passage's execute goes.
  EXPECT_NE(taken.find("mask::r--"), std::string::npos) << taken;

  // An entry the account held before the passage keeps its rights when a
  // change since means the list cannot simply be put back.
  ASSERT_EQ(test::RunCommand("setfacl -m u:60001:r-- '" + service + "'").first, 0);
  record.passages.clear();
  {
    const Error granted = GrantChainTraversal(Background(), *chain, 60001, std::nullopt, record.recorder());
    ASSERT_FALSE(granted) << granted.Message();
  }
  ASSERT_EQ(test::RunCommand("setfacl -m u:60013:r-- '" + service + "'").first, 0);
  left = RevokeRecordedPassages(Background(), record.passages);
  ASSERT_TRUE(left) << left.error().Message();
  const std::string kept = facl(service);
  EXPECT_NE(kept.find("user:60001:r--"), std::string::npos) << kept;
  EXPECT_NE(kept.find("user:60013:r--"), std::string::npos) << kept;
  // setfacl recomputed the mask to r-- when it added the account's entry:
  // the list the passage found.
  EXPECT_NE(kept.find("mask::r--"), std::string::npos) << kept;
}


// A folder its owner closed while a passage lived stays closed when the
// passage is taken back: the owner's chmod 0700 or narrowed mask keeps the
// mode 0700, a friend's entry the closing cut stays cut, and only the
// game's entry goes.
TEST(TreeAccess, APassageTakenBackFromAFolderItsOwnerClosedLeavesItClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "folders of other accounts are made as root";
  constexpr uid_t kGame = 60001, kUser = 60010;
  struct row {
    const char* name;
    const char* friendEntry;  // setfacl -m before the passage, or empty
    const char* close;        // what the owner runs on the folder
  };
  const row rows[] = {
      {"a group-readable folder closed by chmod", "", "chmod 0700"},
      {"a group-readable folder closed by its mask", "", "setfacl -m m::---"},
      {"a folder a friend lists, closed by chmod", "u:60012:r-x", "chmod 0700"},
      {"a folder a friend lists, closed by its mask", "u:60012:r-x", "setfacl -m m::---"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string user = dir.File("user");
    ASSERT_EQ(::mkdir(user.c_str(), 0750), 0);
    ASSERT_EQ(::chmod(user.c_str(), 0750), 0);
    ASSERT_EQ(::chown(user.c_str(), kUser, kUser), 0);
    if (*r.friendEntry != '\0') {
      ASSERT_EQ(test::RunCommand(std::string("setfacl -m ") + r.friendEntry + " '" + user + "'").first, 0);
    }
    const std::string lists = "setpriv --reuid=60012 --regid=60012 --clear-groups ls '" + user + "' 2>&1";
    EXPECT_EQ(test::RunCommand(lists).first == 0, *r.friendEntry != '\0') << "the friend's listing before";

    auto chain = OpenDirectoryChain(user, ChainAccess::Path);
    ASSERT_TRUE(chain) << chain.error().Message();
    passageRecord record;
    {
      const Error granted = GrantChainTraversal(Background(), *chain, kGame, kUser, record.recorder());
      ASSERT_FALSE(granted) << granted.Message();
    }
    ASSERT_NE(facl(user).find("user:60001:--x"), std::string::npos) << facl(user);
    const std::string as_owner = "setpriv --reuid=60010 --regid=60010 --clear-groups ";
    ASSERT_EQ(test::RunCommand(as_owner + r.close + " '" + user + "' 2>&1").first, 0);
    EXPECT_NE(test::RunCommand(lists).first, 0) << "the owner's closing cut the friend";

    auto left = RevokeRecordedPassages(Background(), record.passages);
    ASSERT_TRUE(left) << left.error().Message();
    EXPECT_TRUE(left->empty());
    struct stat st {};
    ASSERT_EQ(::stat(user.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << facl(user);
    const std::string taken = facl(user);
    EXPECT_EQ(taken.find("60001"), std::string::npos) << taken;
    if (*r.friendEntry != '\0') EXPECT_NE(taken.find("user:60012:r-x"), std::string::npos) << taken;
    EXPECT_NE(test::RunCommand(lists).first, 0) << "the take-back opened the folder to the friend again:\n" << taken;
  }
}


// What the service writes into a caller's folder for the caller is handed
// to the caller: the caller opens it; a file with a second name is refused.
TEST(TreeAccess, AFileGivenToItsOwnerIsOpenedByTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of another account are made as root";
  constexpr uid_t kUser = 60010;
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string folder = dir.File("exports"), file = folder + "/world.zip";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "zip", 3), 3);
  const std::string read = "setpriv --reuid=60010 --regid=60010 --clear-groups cat '" + file + "' 2>&1";
  EXPECT_NE(test::RunCommand(read).first, 0) << "root's 0600 file is not the user's";
  ASSERT_FALSE(GiveFileToOwner(fd, file, kUser, kUser));
  auto [status, text] = test::RunCommand(read);
  EXPECT_EQ(status, 0) << text;
  EXPECT_EQ(text, "zip");
  ASSERT_EQ(::link(file.c_str(), (folder + "/second").c_str()), 0);
  EXPECT_TRUE(Is(GiveFileToOwner(fd, file, kUser, kUser), ErrAccessObjectUnsupported));
  ::close(fd);
}

}  // namespace
}  // namespace qb::platform
