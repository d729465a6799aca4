#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings/shell_word.h"
#include "platform/data_protection.h"
#include "platform/protected_folder.h"
#include "support/mount_namespace.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::platform {
namespace {

std::uint32_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A POSIX access ACL in the kernel's xattr form granting `uid` read access,
// as setfacl -m u:<uid>:r would write it.
std::vector<std::uint8_t> aclGranting(std::uint32_t uid) {
  std::vector<std::uint8_t> out;
  auto u16 = [&](std::uint16_t v) { out.push_back(v & 0xff); out.push_back(v >> 8); };
  auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back((v >> (8 * i)) & 0xff); };
  auto entry = [&](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) { u16(tag); u16(perm); u32(id); };
  u32(2);                          // version
  entry(0x01, 7, 0xffffffff);      // user::rwx
  entry(0x02, 4, uid);             // user:<uid>:r--
  entry(0x04, 0, 0xffffffff);      // group::---
  entry(0x10, 4, 0xffffffff);      // mask::r--
  entry(0x20, 0, 0xffffffff);      // other::---
  return out;
}

// A rule that lets the take-back copy any file of a test's size.
const TakeBackRule kAnyFile{{"*"}, 1 << 20};

TEST(ProtectedFolder, MakeFoldersAppliesModeDespiteUmask) {
  test::TempDir dir;
  mode_t old = ::umask(0);
  ::umask(old | 0022);
  auto leaf = dir.path() / "a" / "b" / "c";
  ASSERT_FALSE(MakeFolders(leaf.string(), kProtectedFolderMode));
  ::umask(old);
  EXPECT_EQ(modeOf(dir.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(leaf), 0700u);
  // Existing folders are kept as they are; a file in the way is refused.
  ASSERT_FALSE(MakeFolders(leaf.string(), 0755));
  EXPECT_EQ(modeOf(leaf), 0700u);
  dir.Write("file", "x");
  EXPECT_TRUE(MakeFolders((dir.path() / "file" / "sub").string(), 0700));
}

// Another account that made a folder above one of the service's folders
// first, or may write one, could move the service's folder away and put its
// own in place: each such parent is refused with its name and owner; a
// sticky folder of root's (as /tmp) is let through above a folder of root's.
TEST(ProtectedFolder, MakeTrustedFoldersJudgesEveryFolderAbove) {
  if (::geteuid() != 0) GTEST_SKIP() << "folders of another user need root";
  constexpr uid_t kOther = 60001;
  struct row {
    const char* name;
    std::function<void(const std::string& base)> setUp;
    std::string leaf;        // below base
    std::string refusal;     // "" when the folders are made
  };
  const std::vector<row> rows = {
      {"another user's parent", [](const std::string& b) {
         ASSERT_EQ(::mkdir((b + "/p").c_str(), 0755), 0);
         ASSERT_EQ(::chown((b + "/p").c_str(), kOther, kOther), 0);
       }, "p/data", "the folder {base}/p above it belongs to uid 60001"},
      {"a parent of root's that others may write", [](const std::string& b) {
         ASSERT_EQ(::mkdir((b + "/p").c_str(), 0777), 0);
         ASSERT_EQ(::chmod((b + "/p").c_str(), 0777), 0);
       }, "p/data", "the folder {base}/p above it (owned by uid 0 (root), mode 0777) may be written by other users"},
      {"a parent whose group may write", [](const std::string& b) {
         ASSERT_EQ(::mkdir((b + "/p").c_str(), 0775), 0);
         ASSERT_EQ(::chmod((b + "/p").c_str(), 0775), 0);
       }, "p/data", "may be written by other users"},
      {"another user's folder in a sticky folder", [](const std::string& b) {
         ASSERT_EQ(::mkdir((b + "/tmp").c_str(), 0777), 0);
         ASSERT_EQ(::chmod((b + "/tmp").c_str(), 01777), 0);
         ASSERT_EQ(::mkdir((b + "/tmp/run").c_str(), 0755), 0);
         ASSERT_EQ(::chown((b + "/tmp/run").c_str(), kOther, kOther), 0);
       }, "tmp/run/quillbrook", "the folder {base}/tmp/run above it belongs to uid 60001"},
      {"a sticky folder of another user", [](const std::string& b) {
         ASSERT_EQ(::mkdir((b + "/tmp").c_str(), 0777), 0);
         ASSERT_EQ(::chmod((b + "/tmp").c_str(), 01777), 0);
         ASSERT_EQ(::chown((b + "/tmp").c_str(), kOther, kOther), 0);
       }, "tmp/run/quillbrook", "the folder {base}/tmp above it belongs to uid 60001"},
      {"a link above", [](const std::string& b) {
         ASSERT_EQ(::mkdir((b + "/real").c_str(), 0755), 0);
         ASSERT_EQ(::symlink("real", (b + "/p").c_str()), 0);
       }, "p/data", "the folder {base}/p above it is a symbolic link"},
      {"the service's folders in a sticky folder of root's", [](const std::string& b) {
         ASSERT_EQ(::mkdir((b + "/tmp").c_str(), 0777), 0);
         ASSERT_EQ(::chmod((b + "/tmp").c_str(), 01777), 0);
       }, "tmp/run/quillbrook", ""},
      {"missing folders below the service's own", [](const std::string&) {}, "a/b/c", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string base = dir.path().string();
    r.setUp(base);
    const std::string path = base + "/" + r.leaf;
    Error err = MakeTrustedFolders(path, 0700, "data root");
    if (r.refusal.empty()) {
      ASSERT_FALSE(err) << err.Message();
      // Every folder made is the service's: path with the mode asked for,
      // the folders above it searchable by everyone, as /var/lib is.
      for (std::filesystem::path p = path; p != dir.path(); p = p.parent_path()) {
        if (p.filename() == "tmp") continue;
        struct stat st {};
        ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, 0u) << p;
        EXPECT_EQ(st.st_mode & 07777, p == path ? 0700u : 0755u) << p;
      }
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(err, ErrUntrustedParent)) << err.Message();
    std::string expected = r.refusal;
    if (auto at = expected.find("{base}"); at != std::string::npos) expected.replace(at, 6, base);
    EXPECT_NE(err.Message().find("data root " + path + " is refused: "), std::string::npos) << err.Message();
    EXPECT_NE(err.Message().find(expected), std::string::npos) << err.Message();
    struct stat st {};
    EXPECT_NE(::lstat(path.c_str(), &st), 0) << "nothing made below a refused folder";
  }
}

TEST(ProtectedFolder, TightensLoosenedFolderAndFile) {
  test::TempDir dir;
  auto folder = dir.path() / "secrets";
  std::filesystem::create_directory(folder);
  ::chmod(folder.c_str(), 0777);
  auto file = dir.Write("secrets/one.bin", "x");
  ::chmod(file.c_str(), 0666);

  ASSERT_FALSE(ProtectPath(folder.string()));
  ASSERT_FALSE(ProtectPath(file.string()));
  auto f = InspectProtection(folder.string());
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->is_folder);
  EXPECT_EQ(f->mode, 0700u);
  EXPECT_EQ(f->uid, ::geteuid());
  EXPECT_EQ(modeOf(file), 0600u);
}

TEST(ProtectedFolder, TakesOverAFolderOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  test::TempDir dir;
  auto folder = dir.path() / "data";
  std::filesystem::create_directory(folder);
  ASSERT_EQ(::chown(folder.c_str(), 12345, 12345), 0);
  ASSERT_FALSE(ProtectPath(folder.string()));
  auto p = InspectProtection(folder.string());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->uid, 0u);
}

// The one rule for what another account left in the service's folders:
// each folder and file of that account, or one others may write, is taken
// back and named, the folders below only when asked; a file of that
// account with a second name, and a link of that account, are refused and
// left as they are, as is everything after them in that folder.
TEST(ProtectedFolder, TakeBackMakesAnotherAccountsEntriesTheServicesOrRefusesThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give entries away";
  constexpr uid_t kOther = 60003;
  test::TempDir dir;
  const auto top = dir.path() / "secrets";
  std::filesystem::create_directories(top / "below");
  const auto file = dir.Write("secrets/a.bin", "sealed");
  const auto deep = dir.Write("secrets/below/b.bin", "sealed");
  for (const auto& p : {top / "below", file, deep}) ASSERT_EQ(::chown(p.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod(top.c_str(), 0777), 0);
  auto held = fs::Dir::Open(top.string());
  ASSERT_TRUE(held);

  // One record for a folder taken back with what it held; one for what
  // was taken directly in a folder of the service's own.
  auto shallow = TakeBack(*held, false, kAnyFile);
  ASSERT_TRUE(shallow) << shallow.error().Message();
  ASSERT_EQ(shallow->size(), 1u);
  EXPECT_EQ((*shallow)[0].path, top.string());
  EXPECT_TRUE((*shallow)[0].itself);
  EXPECT_EQ((*shallow)[0].mode, 0777u);
  EXPECT_EQ((*shallow)[0].entries, 2u);
  EXPECT_EQ((*shallow)[0].named, std::vector<std::string>{file.string()});
  EXPECT_EQ(modeOf(top), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(InspectProtection(deep.string())->uid, kOther) << "not below without recursive";

  auto all = TakeBack(*held, true, kAnyFile);
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].path, top.string());
  EXPECT_FALSE((*all)[0].itself) << "the folder is the service's now";
  EXPECT_EQ((*all)[0].uid, kOther);
  EXPECT_EQ((*all)[0].entries, 2u);
  EXPECT_EQ((*all)[0].named, (std::vector<std::string>{(top / "below").string(), deep.string()}));
  EXPECT_EQ(InspectProtection(deep.string())->uid, 0u);
  EXPECT_TRUE(TakeBack(*held, true, kAnyFile)->empty()) << "nothing more the next time";

  // A second name of the other account's own file.
  const auto theirs = dir.Write("theirs", "theirs");
  ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::link(theirs.c_str(), (top / "linked.bin").c_str()), 0);
  auto refused = TakeBack(*held, false, kAnyFile);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrForeignLinkedFile)) << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("cp -a -- '" + (top / "linked.bin").string() + "'"), std::string::npos)
      << refused.error().Message();
  EXPECT_EQ(InspectProtection(theirs.string())->uid, kOther) << "the other account's file is not taken";
  std::filesystem::remove(top / "linked.bin");

  // A second name of a file of the service's own that others may write:
  // the account that linked it holds the descriptor that writes it, and
  // the other name keeps its mode.
  const auto open = dir.Write("open", "open");
  ASSERT_EQ(::chmod(open.c_str(), 0666), 0);
  ASSERT_EQ(::link(open.c_str(), (top / "linked.bin").c_str()), 0);
  refused = TakeBack(*held, false, kAnyFile);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrNotTakenBack)) << refused.error().Message();
  EXPECT_NE(refused.error().Message().find((top / "linked.bin").string() + ": it belongs to uid 0 (root), other "
                                           "accounts may write it, and has 2 names"),
            std::string::npos)
      << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("cp -a -- '" + (top / "linked.bin").string() + "'"), std::string::npos);
  EXPECT_EQ(modeOf(open), 0666u) << "the other name is left as it was";
  std::filesystem::remove(top / "linked.bin");

  // A link of the other account is no folder or file of the service's.
  std::filesystem::create_symlink(theirs, top / "link.bin");
  ASSERT_EQ(::lchown((top / "link.bin").c_str(), kOther, kOther), 0);
  refused = TakeBack(*held, false, kAnyFile);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrNotProtectable)) << refused.error().Message();
  EXPECT_NE(refused.error().Message().find("rm -- '" + (top / "link.bin").string() + "'"), std::string::npos);
}

// A file of another account taken back while a process of that account
// holds it open for writing: the name gets the service's own copy, so what
// the process writes afterwards through its descriptor reaches a file no
// name leads to, and the service reads what was there at the take-back.
TEST(ProtectedFolder, ATakeBackLeavesAnOpenWriterWritingIntoNothingTheServiceReads) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give entries away";
  constexpr uid_t kOther = 60003;
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto top = dir.path() / "protection";
  std::filesystem::create_directories(top);
  const auto key = dir.Write("protection/machine.key", "the key");
  ASSERT_EQ(::chown(top.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chown(key.c_str(), kOther, kOther), 0);
  ASSERT_EQ(::chmod(top.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(key.c_str(), 0666), 0);

  // The writer: the other account opens the file, says so, waits for the
  // word, writes through its descriptor and ends.
  int opened[2], go[2];
  ASSERT_EQ(::pipe(opened), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    if (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0) ::_exit(2);
    const int fd = ::open(key.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(3);
    char c = 'o';
    if (::write(opened[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(4);
    const char text[] = "overwritten by the old descriptor";
    ::_exit(::pwrite(fd, text, sizeof text - 1, 0) == static_cast<ssize_t>(sizeof text - 1) ? 0 : 5);
  }
  ::close(opened[1]);
  ::close(go[0]);
  char c = 0;
  ASSERT_EQ(::read(opened[0], &c, 1), 1) << "the writer never opened the file";

  auto held = fs::Dir::Open(top.string());
  ASSERT_TRUE(held);
  auto taken = TakeBack(*held, false, kAnyFile);
  ASSERT_TRUE(taken) << taken.error().Message();
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(opened[0]);
  ::close(go[1]);

  std::ostringstream content;
  content << std::ifstream(key).rdbuf();
  EXPECT_EQ(content.str(), "the key") << "the old descriptor reached the service's file";
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(modeOf(top), 0700u);
  EXPECT_FALSE(std::filesystem::exists(top / ".machine.key.taken-back"));
}

// A file of another account is copied for the service only when it is a
// name the service makes there, no larger than any it makes there and its
// data fits in the room left; the copy keeps its holes. Anything else is
// refused with the command that removes it, and nothing is written.
TEST(ProtectedFolder, ATakeBackCopiesOnlyWhatTheServiceMakesThereAndKeepsItsHoles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give entries away";
  ASSERT_EQ(test::EnterNewMountNamespace(), "") << "the small file systems are mounted there";
  constexpr uid_t kOther = 60003;
  constexpr off_t kBound = 1 << 20;
  const TakeBackRule rule{{"*.bin"}, kBound};
  // Writes length bytes of data at offset of the file at path.
  auto data = [](const std::filesystem::path& path, off_t offset, std::size_t length) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    const std::string bytes(length, 'd');
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  };
  auto sparse = [](const std::filesystem::path& path, off_t length) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, length), 0);
    ::close(fd);
  };
  struct row {
    const char* what;
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    bool copied;
    const char* why = "";          // in the refusal
    const char* smallFileSystem = "";  // mount options of a tmpfs the folder lies on
  };
  const std::vector<row> rows = {
      {"a sparse file of 1 TiB", "huge.bin", [&](const auto& p) { sparse(p, off_t{1} << 40); }, false,
       "is 1099511627776 bytes long, more than any file the service keeps there (1048576 bytes)"},
      {"a file one byte larger than the bound", "large.bin", [&](const auto& p) { data(p, 0, kBound + 1); }, false,
       "more than any file the service keeps there"},
      {"a name the service never makes there", "notes.txt", [&](const auto& p) { data(p, 0, 5); }, false,
       "is no file the service keeps there"},
      {"more data than the room left", "full.bin", [&](const auto& p) { data(p, 0, 300 << 10); }, false,
       "bytes left on its file system", "size=512k"},
      {"a normal file", "key.bin", [&](const auto& p) { data(p, 0, 5); }, true},
      {"a sparse file within the bound", "sparse.bin",
       [&](const auto& p) {
         sparse(p, kBound);
         data(p, kBound / 2, 4096);
       },
       true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    test::TempDir dir;
    const auto top = dir.path() / "data";
    std::filesystem::create_directory(top);
    if (*r.smallFileSystem != 0) {
      ASSERT_EQ(::mount("tmpfs", top.c_str(), "tmpfs", 0, r.smallFileSystem), 0) << std::strerror(errno);
    }
    const auto file = top / r.name;
    r.make(file);
    ASSERT_EQ(::chown(file.c_str(), kOther, kOther), 0);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    std::ostringstream content;
    if (r.copied) content << std::ifstream(file).rdbuf();
    auto held = fs::Dir::Open(top.string());
    ASSERT_TRUE(held);

    auto taken = TakeBack(*held, false, rule);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(top)) names.push_back(e.path().filename());
    *held = fs::Dir{};  // the mount is let go of below
    if (*r.smallFileSystem != 0) {
      ASSERT_EQ(::umount2(top.c_str(), MNT_DETACH), 0);
    }
    EXPECT_EQ(names, std::vector<std::string>{r.name}) << "nothing else written";
    EXPECT_EQ(after.st_size, before.st_size);
    if (!r.copied) {
      ASSERT_FALSE(taken);
      EXPECT_TRUE(Is(taken.error(), ErrNotTakenBack)) << taken.error().Message();
      EXPECT_NE(taken.error().Message().find(file.string() + " belongs to uid 60003"), std::string::npos)
          << taken.error().Message();
      EXPECT_NE(taken.error().Message().find(r.why), std::string::npos) << taken.error().Message();
      EXPECT_NE(taken.error().Message().find("rm -- '" + file.string() + "'"), std::string::npos)
          << taken.error().Message();
      EXPECT_EQ(after.st_ino, before.st_ino) << "the file is left as it was";
      EXPECT_EQ(after.st_uid, kOther);
      continue;
    }
    ASSERT_TRUE(taken) << taken.error().Message();
    EXPECT_NE(after.st_ino, before.st_ino) << "the service's own copy has the name";
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_blocks, before.st_blocks) << "the holes are kept";
    std::ostringstream copied;
    copied << std::ifstream(file).rdbuf();
    EXPECT_TRUE(copied.str() == content.str()) << "the bytes are kept";
  }
}

// Runs body in a child of the test's own, in a mount namespace of its own,
// on a fresh file system of the given type (xfs, btrfs) mounted from a
// loop device; the child's report: "" when body found nothing wrong, and
// "skip: " with why when such a file system cannot be made or mounted here.
std::string onLoopMount(const std::string& type, const std::function<std::string(const std::filesystem::path&)>& body,
                        const std::string& mkfsOptions = "-q -f") {
  if (::geteuid() != 0 || !std::filesystem::exists("/dev/loop-control")) {
    return "skip: a loop mount needs root and /dev/loop-control";
  }
  test::TempDir dir;
  const std::string image = dir.File("disk.img");
  const auto mount = dir.path() / "mnt";
  std::filesystem::create_directory(mount);
  auto [made, out] = test::RunCommand("truncate -s 320M '" + image + "' && mkfs." + type + " " + mkfsOptions + " '" +
                                      image + "' 2>&1");
  if (made != 0) return "skip: no " + type + " file system can be made here (scripts/install-deps): " + out;
  int pipefd[2];
  if (::pipe(pipefd) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    auto report = [&](const std::string& text) {
      (void)!::write(pipefd[1], text.data(), text.size());
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      report(std::string("skip: no mount namespace of its own: ") + std::strerror(errno));
    }
    auto [mounted, why] =
        test::RunCommand("mount -t " + type + " -o loop '" + image + "' '" + mount.string() + "' 2>&1");
    if (mounted != 0) report("skip: no loop mount of " + type + " here: " + why);
    report(body(mount));
  }
  ::close(pipefd[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the child ended with status " + std::to_string(status) + ": " + got;
  }
  return got;
}

// On a file system that clones (xfs, btrfs), files of another account that
// share their data, as `cp --reflink` leaves them: the copies a take-back
// makes are judged together, each counted whole, before the first is made,
// across every folder of the take-back; clones past the room are all
// refused and none is copied; clones that fit are copied shared, costing
// the file system nearly nothing.
std::string clonesAreJudgedWholeTogetherAndCopiedShared(const std::string& type) {
  constexpr uid_t kOther = 60007;
  constexpr std::size_t kFile = 4 << 20;
  const TakeBackRule rule{.names = {"*"}, .max_bytes = 2 * kFile, .max_entries = 100000};
  struct row {
    const char* what;
    int folders;      // the clones spread over this many folders of one take-back
    double ofTheRoom;  // the clones' data together, as a part of the room left
    bool copied;
  };
  const std::vector<row> rows = {
      {"clones in one folder past the room", 1, 1.2, false},
      {"clones in two folders, each within the room, together past it", 2, 1.2, false},
      {"clones that fit", 2, 0.1, true},
  };
  return onLoopMount(type, [&](const std::filesystem::path& mount) -> std::string {
      std::string failures;
      auto fail = [&](const std::string& row, const std::string& text) { failures += row + ": " + text + "\n"; };
      auto freeBytes = [&] {
        struct statvfs vfs {};
        const int fd = ::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        (void)::syncfs(fd);
        (void)::fstatvfs(fd, &vfs);
        ::close(fd);
        return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
      };
      for (const row& r : rows) {
        std::filesystem::remove_all(mount / "data");
        std::vector<std::filesystem::path> folders;
        for (int i = 0; i < r.folders; ++i) {
          folders.push_back(mount / "data" / ("f" + std::to_string(i)));
          std::filesystem::create_directories(folders.back());
        }
        // One file of data, cloned until the clones hold the part of the
        // room the row asks for, spread over the folders.
        const auto source = folders[0] / "0.bin";
        {
          std::ofstream out(source, std::ios::binary);
          std::string bytes(kFile, '\0');
          for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
          out << bytes;
        }
        const std::uint64_t clones = std::max<std::uint64_t>(2, freeBytes() * r.ofTheRoom / kFile);
        const int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        std::vector<std::filesystem::path> files{source};
        for (std::uint64_t i = 1; i < clones; ++i) {
          files.push_back(folders[i % folders.size()] / (std::to_string(i) + ".bin"));
          const int to = ::open(files.back().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
          const bool cloned = to >= 0 && ::ioctl(to, FICLONE, from) == 0;
          const int code = errno;
          if (to >= 0) ::close(to);
          if (!cloned) {
            fail(r.what, std::string("clone: ") + std::strerror(code));
            return failures;
          }
        }
        ::close(from);
        std::vector<struct stat> before(files.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
          (void)::chown(files[i].c_str(), kOther, kOther);
          (void)::stat(files[i].c_str(), &before[i]);
        }
        const std::uint64_t freeBefore = freeBytes();

        TakeBackRun run;
        Result<std::vector<TakenBack>> taken = Fail(Error::New("not run"));
        Error added;
        for (const auto& f : folders) {
          if (added) break;
          auto held = fs::Dir::Open(f.string());
          added = held ? run.Add(*held, false, rule) : held.error();
        }
        if (!added) taken = run.Finish();
        if (added) taken = Fail(added);
        const std::uint64_t freeAfter = freeBytes();
        std::size_t unchanged = 0;
        for (std::size_t i = 0; i < files.size(); ++i) {
          struct stat now {};
          (void)::stat(files[i].c_str(), &now);
          if (now.st_ino == before[i].st_ino && now.st_uid == kOther) ++unchanged;
          if (r.copied && now.st_blocks != before[i].st_blocks) {
            fail(r.what, files[i].string() + ": its blocks changed");
          }
        }
        for (const auto& f : folders) {
          for (const auto& e : std::filesystem::directory_iterator(f)) {
            if (e.path().filename().string().starts_with(".")) fail(r.what, "a copy was left: " + e.path().string());
          }
        }
        if (!r.copied) {
          if (taken) {
            fail(r.what, "taken back");
            continue;
          }
          const std::string message = taken.error().Message();
          if (!Is(taken.error(), ErrNotTakenBack)) fail(r.what, "another refusal: " + message);
          for (const std::string& part :
               {std::string("belongs to uid 60007"), std::string("bytes left on its file system"),
                std::to_string(files.size() - 1) + " other files", std::string("rm -- '")}) {
            if (message.find(part) == std::string::npos) {
              fail(r.what, "the refusal does not say \"" + part + "\": " + message);
            }
          }
          if (unchanged != files.size()) fail(r.what, "a file was copied before the refusal");
          continue;
        }
        if (!taken) {
          fail(r.what, "refused: " + taken.error().Message());
          continue;
        }
        if (unchanged != 0) fail(r.what, "a file was not taken back");
        // Dense copies would have written every clone's data again.
        if (freeBefore - std::min(freeBefore, freeAfter) >= kFile) {
          fail(r.what, "the copies took " + std::to_string(freeBefore - freeAfter) + " bytes of room");
        }
        std::ostringstream first, last;
        first << std::ifstream(files.front()).rdbuf();
        last << std::ifstream(files.back()).rdbuf();
        if (first.str().size() != kFile || first.str() != last.str()) fail(r.what, "the bytes are not kept");
      }
      return failures;
    });
}

TEST(ProtectedFolder, ClonesOnXfsAreJudgedWholeTogetherAndCopiedShared) {
  const std::string report = clonesAreJudgedWholeTogetherAndCopiedShared("xfs");
  if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, "");
}

TEST(ProtectedFolder, ClonesOnBtrfsAreJudgedWholeTogetherAndCopiedShared) {
  const std::string report = clonesAreJudgedWholeTogetherAndCopiedShared("btrfs");
  if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, "");
}

// A child of the test's that takes the account's identity, opens each
// file (for writing when writing), says so and holds them until it is let
// go or its parent ends; its pid, or -1 when it never opened them all.
struct holder {
  pid_t pid = -1;
  int go = -1;
  void release() {
    if (pid < 0) return;
    ::close(go);
    int status = 0;
    (void)::waitpid(pid, &status, 0);
    pid = -1;
  }
};
holder holdOpen(uid_t account, const std::vector<std::filesystem::path>& files, bool writing) {
  int opened[2], go[2];
  if (::pipe(opened) != 0 || ::pipe(go) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(opened[0]);
    ::close(go[1]);
    struct rlimit most {};
    (void)::getrlimit(RLIMIT_NOFILE, &most);
    most.rlim_cur = most.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &most);
    if (::setresgid(account, account, account) != 0 || ::setresuid(account, account, account) != 0) ::_exit(2);
    // As a process of the account that ran a program is: its own to look
    // at, which the change of identity without an exec took away.
    if (::prctl(PR_SET_DUMPABLE, 1) != 0) ::_exit(2);
    for (const auto& f : files) {
      if (::open(f.c_str(), (writing ? O_WRONLY : O_RDONLY) | O_CLOEXEC) < 0) ::_exit(3);
    }
    char c = 'o';
    if (::write(opened[1], &c, 1) != 1) ::_exit(4);
    (void)::read(go[0], &c, 1);
    ::_exit(0);
  }
  ::close(opened[1]);
  ::close(go[0]);
  char c = 0;
  const bool ready = ::read(opened[0], &c, 1) == 1;
  ::close(opened[0]);
  holder h{pid, go[1]};
  if (!ready) {
    h.release();
    return {};
  }
  return h;
}

// What a copy spends beside bytes, on an ext4 with few inodes: files of
// another account held open by its processes cost an inode each for good,
// and more of them than the inodes left are refused before any copy; the
// same files with nothing holding them cost an inode only while a batch
// is made, and are copied. More entries than the rule's bound (folders
// alike) are refused with nothing re-owned; a file of the service's own
// that a process of another account holds open for writing (what chown -R
// leaves) is refused naming that process (one of the service's own account
// writes nothing another chose and is let through), and so is one with a
// second name;
// a folder handing a default entry
// down to another account is taken back; the copies a stopped take-back
// left under their temporary names are removed before the judgement.
TEST(ProtectedFolder, ATakeBackCountsEveryResourceACopySpendsBeforeItsFirstChange) {
  constexpr uid_t kOther = 60009;
  struct row {
    const char* what;
    enum { heldFiles, freeFiles, folders, writtenFile, ownWrittenFile, linkedFile, handedDown, leftCopy } kind;
    bool refused;
    std::vector<std::string> says;  // in the refusal
  };
  const std::vector<row> rows = {
      {"files held open, more than the inodes left", row::heldFiles, true,
       {"held open by other processes", "inodes left on its file system", "fuser -v -- '", "find '"}},
      {"the same files, nothing holding them", row::freeFiles, false, {}},
      {"more folders than the rule's bound", row::folders, true,
       {"more than the 100 entries (folders and files alike)", "directly in it)", "find '"}},
      {"a file of the service's own another account writes", row::writtenFile, true,
       {"holds it open for writing", "never with -R", "process "}},
      {"the same file written by a process of the service's own account", row::ownWrittenFile, false, {}},
      {"a file of the service's own with a second name outside", row::linkedFile, true,
       {"has 2 names", "copy=$(mktemp -- '", "mv -f -T -- \"$copy\" '"}},
      {"a folder handing a default entry down", row::handedDown, false, {}},
      {"a copy a stopped take-back left half made, filling the inodes", row::leftCopy, false, {}},
  };
  const std::string report = onLoopMount(
      "ext4",
      [&](const std::filesystem::path& mount) -> std::string {
        std::string failures;
        auto fail = [&](const std::string& row, const std::string& text) { failures += row + ": " + text + "\n"; };
        // The other account reaches the files it holds.
        (void)::chmod(mount.parent_path().c_str(), 0755);
        (void)::chmod(mount.c_str(), 0755);
        auto inodesLeft = [&] {
          struct statvfs vfs {};
          (void)::statvfs(mount.c_str(), &vfs);
          return static_cast<std::uint64_t>(vfs.f_favail);
        };
        for (const row& r : rows) {
          const auto top = mount / "tools";
          std::filesystem::remove_all(top);
          std::filesystem::remove(mount / "elsewhere");
          std::filesystem::create_directory(top);
          ::chmod(top.c_str(), 0700);
          TakeBackRule rule{.names = {"*"}, .max_bytes = 1 << 20, .max_entries = 100000};
          std::vector<std::filesystem::path> entries;
          holder held;
          if (r.kind == row::heldFiles || r.kind == row::freeFiles) {
            // The folder itself is the other account's too, as a tree put
            // back as its own has it.
            entries.push_back(top);
            // More files than the inodes left once they are made.
            const std::uint64_t count = inodesLeft() * 3 / 5;
            for (std::uint64_t i = 0; i < count; ++i) {
              entries.push_back(top / ("f" + std::to_string(i)));
              std::ofstream(entries.back()) << "x";
            }
            if (inodesLeft() >= count) fail(r.what, "the files do not outnumber the inodes left");
          } else if (r.kind == row::folders) {
            rule.max_entries = 100;
            for (int i = 0; i < 150; ++i) {
              entries.push_back(top / ("d" + std::to_string(i)));
              std::filesystem::create_directory(entries.back());
            }
          } else if (r.kind == row::writtenFile || r.kind == row::ownWrittenFile) {
            rule.written_alone = true;
            entries.push_back(top / "service.db");
            std::ofstream(entries.back()) << "db";
          } else if (r.kind == row::linkedFile) {
            // The other account linked the file elsewhere before chown -R
            // made it root's.
            rule.written_alone = true;
            entries.push_back(top / "service.log");
            std::ofstream(entries.back()) << "log";
            (void)::link(entries.back().c_str(), (mount / "elsewhere").c_str());
            (void)::chmod(entries.back().c_str(), 0600);
          } else if (r.kind == row::leftCopy) {
            // Copies of the service's own under their temporary names, as
            // many as the inodes left allow but a few, beside the one file
            // still to copy.
            entries.push_back(top / "f");
            std::ofstream(entries.back()) << "x";
            for (std::uint64_t i = 0, n = inodesLeft(); i + 8 < n; ++i) {
              std::ofstream(top / (".f" + std::to_string(i) + ".taken-back")) << "x";
            }
          } else {
            entries.push_back(top);
            (void)::chown(top.c_str(), 0, 0);
          }
          for (const auto& e : entries) {
            if (r.kind != row::handedDown && r.kind != row::linkedFile) (void)::chown(e.c_str(), kOther, kOther);
          }
          const bool written = r.kind == row::writtenFile || r.kind == row::ownWrittenFile;
          if (written) (void)::chown(top.c_str(), kOther, kOther);
          if (r.kind == row::heldFiles || written) {
            held = holdOpen(r.kind == row::ownWrittenFile ? 0 : kOther, entries, written);
            if (held.pid < 0) {
              fail(r.what, "the files could not be held open");
              continue;
            }
          }
          if (written) {
            // What chown -R 0:0 leaves: the file is root's, the descriptor lives.
            (void)::chown(top.c_str(), 0, 0);
            (void)::chown(entries.back().c_str(), 0, 0);
            (void)::chmod(entries.back().c_str(), 0600);
          }
          if (r.kind == row::handedDown) {
            auto [set, why] = test::RunCommand("setfacl -m d:u:" + std::to_string(kOther) + ":rx '" + top.string() +
                                               "' 2>&1");
            if (set != 0) fail(r.what, "setfacl: " + why);
          }
          std::vector<struct stat> before(entries.size());
          for (std::size_t i = 0; i < entries.size(); ++i) (void)::stat(entries[i].c_str(), &before[i]);

          auto dir = fs::Dir::Open(top.string());
          Result<std::vector<TakenBack>> taken = Fail(Error::New("not run"));
          if (dir) taken = TakeBack(*dir, true, rule);
          std::size_t unchanged = 0;
          for (std::size_t i = 0; i < entries.size(); ++i) {
            struct stat now {};
            (void)::stat(entries[i].c_str(), &now);
            if (now.st_ino == before[i].st_ino && now.st_uid == before[i].st_uid) ++unchanged;
          }
          std::size_t left = 0;
          for (const auto& e : std::filesystem::directory_iterator(top)) {
            left += e.path().filename().string().starts_with(".");
          }
          if (left != 0) fail(r.what, std::to_string(left) + " copies were left under their temporary names");
          const pid_t holderPid = held.pid;
          held.release();
          if (r.refused) {
            if (taken) {
              fail(r.what, "taken back");
              continue;
            }
            const std::string message = taken.error().Message();
            if (!Is(taken.error(), ErrNotTakenBack) || Is(taken.error(), ErrTakeBackStopped)) {
              fail(r.what, "not refused before its first change: " + message);
            }
            for (const std::string& part : r.says) {
              if (message.find(part) == std::string::npos) {
                fail(r.what, "the refusal does not say \"" + part + "\": " + message);
              }
            }
            if (r.kind == row::writtenFile && message.find(std::to_string(holderPid)) == std::string::npos) {
              fail(r.what, "the holder's pid is not named: " + message);
            }
            if (unchanged != entries.size()) fail(r.what, "something was changed before the refusal");
            continue;
          }
          if (!taken) {
            fail(r.what, "refused: " + taken.error().Message());
            continue;
          }
          if (r.kind == row::ownWrittenFile) {
            if (unchanged != entries.size()) fail(r.what, "the service's own file was copied");
            continue;
          }
          if (r.kind == row::handedDown) {
            if (::getxattr(top.c_str(), "system.posix_acl_default", nullptr, 0) >= 0) {
              fail(r.what, "the default entry is left");
            }
            continue;
          }
          if (unchanged != 0) fail(r.what, std::to_string(unchanged) + " files were not taken back");
          if (r.kind == row::leftCopy) continue;
          if (taken->size() != 1 || (*taken)[0].entries != entries.size() ||
              (*taken)[0].named.size() != kTakenBackNamed) {
            fail(r.what, "not one record of the folder with its count and first names");
          }
        }
        return failures;
      },
      "-q -F -N 2048");
  if (report.starts_with("skip: ")) GTEST_SKIP() << report.substr(6);
  EXPECT_EQ(report, "");
}

// What a take-back does with the folders it meets: a folder left to a
// rule of its own is not entered; a folder the service never makes in a
// closed folder is refused when another account owns it, and left when it
// is the service's; a workspace holding anything of another account (the
// tool's files, its links) is emptied and made the service's own.
TEST(ProtectedFolder, ATakeBackJudgesTheFoldersItMeetsAsItsRuleSays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give entries away";
  constexpr uid_t kOther = 60006;
  test::TempDir dir;
  const auto top = dir.path() / "gamehost";
  auto make = [&](const std::filesystem::path& p, uid_t owner) {
    std::filesystem::create_directories(p);
    ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  };
  auto file = [&](const std::filesystem::path& p, uid_t owner) {
    std::ofstream(p) << "bytes";
    ASSERT_EQ(::chown(p.c_str(), owner, owner), 0);
  };
  auto ownerOf = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_uid;
  };
  std::filesystem::create_directories(top);
  auto held = [&](const std::filesystem::path& p) { return *fs::Dir::Open(p.string()); };

  // elsewhere: the recursive walk leaves the folder to its own rule.
  make(top / "tools" / "workspace" / "STEAMCMD", kOther);
  file(top / "tools" / "payload.bin", kOther);
  auto tools = TakeBack(held(top / "tools"), true, {.names = {"*"}, .max_bytes = 1 << 20, .elsewhere = {"workspace"}});
  ASSERT_TRUE(tools) << tools.error().Message();
  EXPECT_EQ(ownerOf(top / "tools" / "payload.bin"), 0u);
  EXPECT_EQ(ownerOf(top / "tools" / "workspace" / "STEAMCMD"), kOther) << "left to the workspace's own rule";

  // emptied: the tool's files and links go, the folder becomes the service's.
  const auto workspace = top / "tools" / "workspace";
  const auto steam = workspace / "STEAMCMD";
  make(steam / "linux32", kOther);
  file(steam / "steamcmd.sh", kOther);
  std::filesystem::create_symlink("/etc/passwd", steam / "linux32" / "link");
  ASSERT_EQ(::lchown((steam / "linux32" / "link").c_str(), kOther, kOther), 0);
  make(workspace / "OWN", 0);
  ASSERT_EQ(::chmod((workspace / "OWN").c_str(), 0700), 0);
  file(workspace / "OWN" / "kept", 0);
  ASSERT_EQ(::chmod((workspace / "OWN" / "kept").c_str(), 0600), 0);
  auto emptied = TakeBack(held(workspace), false, {.emptied = true});
  ASSERT_TRUE(emptied) << emptied.error().Message();
  ASSERT_EQ(emptied->size(), 1u);
  EXPECT_EQ((*emptied)[0].named, (std::vector<std::string>{steam.string()}));
  EXPECT_TRUE(std::filesystem::is_empty(steam));
  EXPECT_EQ(ownerOf(steam), 0u);
  EXPECT_EQ(modeOf(steam), 0700u);
  EXPECT_TRUE(std::filesystem::exists(workspace / "OWN" / "kept")) << "a workspace wholly the service's is kept";
  EXPECT_TRUE(std::filesystem::exists("/etc/passwd"));

  // A chain of folders of another account deeper than any the service
  // keeps (a walk that followed it ran out of stack in the start) is
  // refused at the first folder past the bound, nothing below it entered.
  const auto chain = top / "retained";
  make(chain, kOther);
  // Made by descriptor: the chain's paths grow past the longest a path
  // call takes.
  int at = ::open(chain.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < 3000 && at >= 0; ++i) {
    const int below = ::mkdirat(at, "d", 0755) == 0 ? ::openat(at, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(at);
    at = below;
  }
  ASSERT_GE(at, 0) << std::strerror(errno);
  const int save = ::openat(at, "world.sav", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(save, 0);
  ASSERT_EQ(::fchown(save, kOther, kOther), 0);
  ::close(save);
  auto deep = TakeBack(held(chain), true, {.names = {"*"}, .max_bytes = 1 << 20});
  ASSERT_FALSE(deep);
  EXPECT_TRUE(Is(deep.error(), ErrNotTakenBack)) << deep.error().Message();
  std::filesystem::path refused = chain;
  for (int i = 0; i <= kTakeBackDepth; ++i) refused /= "d";
  EXPECT_NE(deep.error().Message().find(refused.string() + " belongs to uid 0 (root) and lies more than 256 folders below " +
                                        chain.string()),
            std::string::npos)
      << "the message's end: " << deep.error().Message().substr(deep.error().Message().size() - 400);
  EXPECT_NE(deep.error().Message().find("rm -r -- '" + refused.string() + "'"), std::string::npos);
  struct stat saved {};
  ASSERT_EQ(::fstatat(at, "world.sav", &saved, AT_SYMLINK_NOFOLLOW), 0);
  ::close(at);
  EXPECT_EQ(saved.st_uid, kOther) << "nothing below the bound is entered";
  std::filesystem::remove_all(chain);

  // closed: a folder the service never makes there.
  struct row {
    const char* what;
    const char* name;
    uid_t owner;
    bool refused;
  };
  const row rows[] = {
      {"a folder of the service's layout of another account, left to its own rule", "state", kOther, false},
      {"an unknown folder of the service's own", "mine", 0, false},
      {"an unknown folder of another account", "theirs", kOther, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const auto folder = top / "closed" / r.name;
    std::filesystem::remove_all(top / "closed");
    make(top / "closed", 0);
    ASSERT_EQ(::chmod((top / "closed").c_str(), 0700), 0);
    make(folder, r.owner);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    file(folder / "inside", r.owner);
    auto taken = TakeBack(held(top / "closed"), false, {.closed = true, .folders = {"state"}});
    EXPECT_EQ(ownerOf(folder), r.owner) << "never entered nor changed";
    EXPECT_EQ(ownerOf(folder / "inside"), r.owner);
    if (!r.refused) {
      EXPECT_TRUE(taken) << taken.error().Message();
      continue;
    }
    ASSERT_FALSE(taken);
    EXPECT_TRUE(Is(taken.error(), ErrNotTakenBack)) << taken.error().Message();
    EXPECT_NE(taken.error().Message().find(folder.string() + " belongs to uid 60006 and is no folder the service keeps "
                                           "there"),
              std::string::npos)
        << taken.error().Message();
    EXPECT_NE(taken.error().Message().find("rm -r -- '" + folder.string() + "'"), std::string::npos)
        << taken.error().Message();
  }
}

// What root pastes: the command of a refusal, from its opening parenthesis
// to the one that closes it outside the shell's quotes ("" when the
// message gives none).
std::string printedCommand(const std::string& message) {
  std::size_t start = std::string::npos;
  for (const char* opening : {"(rm ", "(copy=", "(chown ", "(chmod "}) start = std::min(start, message.find(opening));
  if (start == std::string::npos) return "";
  int depth = 0;
  bool single = false, dquote = false;
  for (std::size_t i = start + 1; i < message.size(); ++i) {
    const char c = message[i];
    if (single) {
      single = c != '\'';
    } else if (c == '\\') {
      ++i;
    } else if (c == '\'' && !dquote) {
      single = true;
    } else if (c == '"') {
      dquote = !dquote;
    } else if (c == '(' && !dquote) {
      ++depth;
    } else if (c == ')' && !dquote && depth-- == 0) {
      return message.substr(start + 1, i - start - 1);
    }
  }
  return "";
}

// Every entry below root, without following a link: its identity, kind,
// owner and mode.
std::map<std::string, std::string> treeOf(const std::filesystem::path& root) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    tree[it->path().string()] = std::to_string(st.st_ino) + " " + std::to_string(st.st_mode) + " " +
                                std::to_string(st.st_uid);
  }
  EXPECT_FALSE(ec) << ec.message();
  return tree;
}

// Names another account gives what it leaves in the service's folders, or
// an operator the folders it configures, each refused under every kind of
// refusal with the command that removes or closes that entry: run as
// printed (bash, as root, in a working folder of its own, with a home of
// its own) the command changes exactly that entry, runs nothing of the
// name and takes nothing else; a name holding a line feed is shown
// escaped and gets no command.
TEST(ProtectedFolder, EachRefusalsCommandChangesExactlyTheEntryItNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give entries away and to run what root is told";
  ASSERT_EQ(test::EnterNewMountNamespace(), "") << "the small file system of the room row is mounted there";
  constexpr uid_t kOther = 60011;
  const std::vector<std::string> names = {"x'$(touch INJECTED)'", "$(touch INJECTED)", "`touch INJECTED`", "x' ~ '",
                                          "line\nfeed"};
  auto own = [](const std::filesystem::path& p, uid_t owner, mode_t mode) {
    ASSERT_EQ(::lchown(p.c_str(), owner, owner), 0) << p;
    if (!std::filesystem::is_symlink(p)) ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  };
  auto write = [](const std::filesystem::path& p, std::size_t size) {
    std::ofstream(p) << std::string(size, 'b');
  };
  // What the refusal names, and what it refused.
  struct refused {
    Error err;
    std::filesystem::path entry;
  };
  struct kind {
    const char* what;
    // Sets the entry up below top (a folder of the service's own) and asks
    // the service; scratch holds what lies outside the service's folders.
    std::function<refused(const std::filesystem::path& top, const std::filesystem::path& scratch,
                          const std::string& name)>
        refuse;
    // The entry after its command ran, when the command does not remove it.
    std::function<void(const std::filesystem::path& entry, const std::filesystem::path& scratch)> closed;
  };
  const std::vector<kind> kinds = {
      {"a folder the service never makes there",
       [&](const auto& top, const auto&, const std::string& name) {
         std::filesystem::create_directory(top / name);
         write(top / name / "inside", 1);
         own(top / name / "inside", kOther, 0644);
         own(top / name, kOther, 0755);
         return refused{TakeBack(*fs::Dir::Open(top.string()), false, {.closed = true, .folders = {"state"}}).error(),
                        top / name};
       }},
      {"a FIFO",
       [&](const auto& top, const auto&, const std::string& name) {
         EXPECT_EQ(::mkfifo((top / name).c_str(), 0644), 0);
         own(top / name, kOther, 0644);
         return refused{TakeBack(*fs::Dir::Open(top.string()), false, kAnyFile).error(), top / name};
       }},
      {"a file with a second name",
       [&](const auto& top, const auto& scratch, const std::string& name) {
         write(scratch / "theirs", 6);
         own(scratch / "theirs", kOther, 0644);
         EXPECT_EQ(::link((scratch / "theirs").c_str(), (top / name).c_str()), 0);
         return refused{TakeBack(*fs::Dir::Open(top.string()), false, kAnyFile).error(), top / name};
       },
       [](const auto& entry, const auto& scratch) {
         struct stat st {}, theirs {};
         ASSERT_EQ(::lstat(entry.c_str(), &st), 0);
         ASSERT_EQ(::lstat((scratch / "theirs").c_str(), &theirs), 0);
         EXPECT_EQ(st.st_nlink, 1u) << "a name of its own";
         EXPECT_NE(st.st_ino, theirs.st_ino);
         EXPECT_EQ(theirs.st_nlink, 1u) << "the other name keeps the file";
         std::ostringstream bytes;
         bytes << std::ifstream(entry).rdbuf();
         EXPECT_EQ(bytes.str(), "bbbbbb");
       }},
      {"a file larger than any the service keeps there",
       [&](const auto& top, const auto&, const std::string& name) {
         write(top / name, 64);
         own(top / name, kOther, 0644);
         return refused{TakeBack(*fs::Dir::Open(top.string()), false, {.names = {"*"}, .max_bytes = 16}).error(),
                        top / name};
       }},
      {"files whose copies do not fit in the room left",
       [&](const auto& top, const auto&, const std::string& name) {
         EXPECT_EQ(test::RunCommand("mount -t tmpfs -o size=8m qb-room " + *strings::ShellWord(top.string())).first, 0);
         own(top, 0, 0700);
         write(top / name, 6 << 20);
         own(top / name, kOther, 0644);
         return refused{TakeBack(*fs::Dir::Open(top.string()), false, {.names = {"*"}, .max_bytes = 64 << 20}).error(),
                        top / name};
       }},
      {"a folder deeper than any the service keeps",
       [&](const auto& top, const auto&, const std::string& name) {
         std::filesystem::create_directory(top / name);
         own(top / name, kOther, 0755);
         std::filesystem::path deep = top / name;
         for (int i = 0; i < kTakeBackDepth; ++i) deep /= "d";
         std::filesystem::create_directories(deep);
         write(deep / "world.sav", 1);
         return refused{TakeBack(*fs::Dir::Open(top.string()), true, kAnyFile).error(), deep};
       }},
      {"a folder of the service's own that others may write",
       [&](const auto& top, const auto&, const std::string& name) {
         std::filesystem::create_directory(top / name);
         own(top / name, kOther, 0777);
         auto held = fs::Dir::Open((top / name).string());
         return refused{CheckOwnFolderAt(held->fd(), "folder", (top / name).string()), top / name};
       },
       [](const auto& entry, const auto&) {
         struct stat st {};
         ASSERT_EQ(::lstat(entry.c_str(), &st), 0);
         EXPECT_EQ(st.st_uid, 0u);
         EXPECT_EQ(st.st_mode & 022, 0u);
         auto held = fs::Dir::Open(entry.string());
         EXPECT_FALSE(CheckOwnFolderAt(held->fd(), "folder", entry.string()));
       }},
      {"a folder above one the service configures",
       [&](const auto& top, const auto&, const std::string& name) {
         std::filesystem::create_directory(top / name);
         own(top / name, kOther, 0755);
         return refused{MakeTrustedFolders((top / name / "QuillBrook").string(), 0700, "data root"), top / name};
       },
       [](const auto& entry, const auto&) {
         EXPECT_FALSE(MakeTrustedFolders((entry / "QuillBrook").string(), 0700, "data root"));
         std::filesystem::remove(entry / "QuillBrook");
       }},
  };
  for (const kind& k : kinds) {
    for (const std::string& name : names) {
      SCOPED_TRACE(std::string(k.what) + ": " + strings::EscapedName(name));
      test::TempDir dir;
      ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
      const auto scratch = dir.path() / "scratch";
      const auto top = scratch / "gamehost";
      for (const auto& p : {scratch, top, scratch / "work", scratch / "home"}) std::filesystem::create_directory(p);
      own(top, 0, 0700);
      const refused r = k.refuse(top, scratch, name);
      ASSERT_TRUE(r.err) << "not refused";
      const std::string message = r.err.Message();
      EXPECT_EQ(message.find('\n'), std::string::npos) << "a line of its own: " << message;
      const std::string command = printedCommand(message);
      const auto before = treeOf(scratch);
      if (name.find('\n') != std::string::npos) {
        EXPECT_EQ(command, "") << message;
        EXPECT_NE(message.find(strings::EscapedName(r.entry.string())), std::string::npos) << message;
        EXPECT_NE(message.find("no command is given"), std::string::npos) << message;
      } else {
        ASSERT_NE(command, "") << message;
        auto [status, out] = test::RunCommand("cd " + *strings::ShellWord((scratch / "work").string()) + " && HOME=" +
                                              *strings::ShellWord((scratch / "home").string()) + " bash -c " +
                                              *strings::ShellWord(command));
        EXPECT_EQ(status, 0) << command << "\n" << out;
      }
      auto after = treeOf(scratch);
      std::map<std::string, std::string> want = before;
      if (name.find('\n') == std::string::npos && !k.closed) {
        std::erase_if(want, [&](const auto& e) {
          return e.first == r.entry.string() || e.first.starts_with(r.entry.string() + "/");
        });
      } else if (name.find('\n') == std::string::npos) {
        k.closed(r.entry, scratch);
        after = treeOf(scratch);
        want[r.entry.string()] = after[r.entry.string()];
      }
      EXPECT_EQ(after, want) << "the command changed exactly " << strings::EscapedName(r.entry.string()) << ": "
                             << command;
      EXPECT_FALSE(std::filesystem::exists(scratch / "work" / "INJECTED")) << command;
      (void)::umount2(top.c_str(), MNT_DETACH);
    }
  }
}

TEST(ProtectedFolder, RemovesExtendedAclEntries) {
  test::TempDir dir;
  auto file = dir.Write("granted", "x");
  auto acl = aclGranting(12345);
  if (::setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "file system without POSIX ACLs (errno " << errno << ")";
  }
  auto before = InspectProtection(file.string());
  ASSERT_TRUE(before);
  ASSERT_TRUE(before->has_extended_acl);

  ASSERT_FALSE(ProtectPath(file.string()));
  auto after = InspectProtection(file.string());
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_extended_acl);
  EXPECT_EQ(after->mode, 0600u);
}

TEST(ProtectedFolder, RefusesLinksWithoutTouchingTheirTarget) {
  test::TempDir dir;
  auto target = dir.Write("target", "x");
  ::chmod(target.c_str(), 0644);
  auto link = dir.path() / "link";
  std::filesystem::create_symlink(target, link);
  Error err = ProtectPath(link.string());
  EXPECT_TRUE(Is(err, ErrNotProtectable)) << err.Message();
  EXPECT_EQ(modeOf(target), 0644u);
  EXPECT_TRUE(ProtectPath((dir.path() / "missing").string()));
}

TEST(MachineDataProtection, SealsOnlyForTheSameKeyAndEntropy) {
  test::TempDir dir;
  auto folder = (dir.path() / "protection").string();
  auto dp = MachineDataProtection::Open(folder);
  ASSERT_TRUE(dp) << dp.error().Message();
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(folder + "/machine.key"), 0600u);
  EXPECT_EQ(std::filesystem::file_size(folder + "/machine.key"), 32u);

  auto entropy = encoding::AsBytes("QuillBrook:device-auth-ed25519");
  auto blob = (*dp)->Protect(encoding::AsBytes("secret key bytes"), entropy);
  ASSERT_TRUE(blob);
  ASSERT_EQ(blob->size(), 1u + 12 + 16 + 16);
  EXPECT_EQ((*blob)[0], 1);

  // A second open reads the same key back.
  auto again = MachineDataProtection::Open(folder);
  ASSERT_TRUE(again);
  auto plain = (*again)->Unprotect(*blob, entropy);
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->text(), "secret key bytes");

  auto wrong = (*again)->Unprotect(*blob, encoding::AsBytes("QuillBrook:tunnel-x25519"));
  EXPECT_TRUE(!wrong && Is(wrong.error(), ErrUnprotectFailed));

  // Every single-byte change is refused; a changed version byte is a format
  // error, any other change fails authentication.
  for (std::size_t i = 0; i < blob->size(); ++i) {
    auto tampered = *blob;
    tampered[i] ^= 0x01;
    auto r = (*again)->Unprotect(tampered, entropy);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_TRUE(Is(r.error(), i == 0 ? ErrProtectedDataFormat : ErrUnprotectFailed)) << i;
  }
  auto truncated = encoding::Bytes(blob->begin(), blob->begin() + 20);
  EXPECT_TRUE(Is((*again)->Unprotect(truncated, entropy).error(), ErrProtectedDataFormat));

  // Another machine's key does not open it.
  test::TempDir other;
  auto foreign = MachineDataProtection::Open((other.path() / "protection").string());
  ASSERT_TRUE(foreign);
  EXPECT_TRUE(Is((*foreign)->Unprotect(*blob, entropy).error(), ErrUnprotectFailed));
}

TEST(MachineDataProtection, ConcurrentFirstStartsAgreeOnOneKey) {
  test::TempDir dir;
  const std::string folder = (dir.path() / "protection").string();
  constexpr int kStarts = 8;
  std::vector<std::shared_ptr<const MachineDataProtection>> opened(kStarts);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kStarts; ++i) {
      threads.emplace_back([&, i] {
        auto dp = MachineDataProtection::Open(folder);
        if (dp) opened[i] = *dp;
      });
    }
  }
  auto entropy = encoding::AsBytes("e");
  ASSERT_TRUE(opened[0]);
  auto blob = opened[0]->Protect(encoding::AsBytes("x"), entropy);
  ASSERT_TRUE(blob);
  for (int i = 0; i < kStarts; ++i) {
    ASSERT_TRUE(opened[i]) << i;
    EXPECT_TRUE(opened[i]->Unprotect(*blob, entropy)) << i;
  }
  // Only the key is left: no staging file of a losing start.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"machine.key"});
}

TEST(MachineDataProtection, RemovesWhatAKilledStartLeftBehind) {
  test::TempDir dir;
  // A start killed before its key was published, and one killed after.
  dir.Write("protection/.qb-tmp-0123456789abcdef", "partial");
  auto first = MachineDataProtection::Open((dir.path() / "protection").string());
  ASSERT_TRUE(first) << first.error().Message();
  dir.Write("protection/.qb-tmp-fedcba9876543210", "partial");
  auto again = MachineDataProtection::Open((dir.path() / "protection").string());
  ASSERT_TRUE(again) << again.error().Message();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "protection")) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"machine.key"});
}

TEST(MachineDataProtection, RefusesADamagedKeyFile) {
  test::TempDir dir;
  dir.Write("protection/machine.key", "short");
  auto dp = MachineDataProtection::Open((dir.path() / "protection").string());
  ASSERT_FALSE(dp);
  EXPECT_TRUE(Is(dp.error(), ErrMachineKeyInvalid)) << dp.error().Message();
}

}  // namespace
}  // namespace qb::platform
