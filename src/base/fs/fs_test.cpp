#include "base/fs/fs.h"

#include <algorithm>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/internal.h"
#include "support/temp_dir.h"

namespace qb::fs {
namespace {

namespace stdfs = std::filesystem;

RelPath P(std::string_view s) { return RelPath::MustParse(s); }

// The error of a result, empty when it succeeded (so a wrong success fails the
// expectation instead of reading an absent error).
template <typename T>
Error errOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

mode_t currentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every test runs twice: through openat2 and through the walk that kernels
// without it take; the root and every directory opened from it use the
// resolution of the run.
class FsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    stdfs::create_directory(tmp_.path() / "root");
    stdfs::create_directory(tmp_.path() / "outside");
    tmp_.Write("outside/secret", "outside secret");
    auto r = Dir::Open((tmp_.path() / "root").string(), resolution());
    ASSERT_TRUE(r) << r.error().Message();
    root_ = std::move(*r);
  }

  Resolution resolution() const { return GetParam() ? Resolution::Walk : Resolution::Kernel; }

  stdfs::path at(std::string_view rel) const { return tmp_.path() / "root" / rel; }
  void link(std::string_view target, std::string_view rel) const {
    ASSERT_EQ(::symlink(std::string(target).c_str(), at(rel).c_str()), 0) << std::strerror(errno);
  }
  std::string outsideDir() const { return (tmp_.path() / "outside").string(); }

  test::TempDir tmp_;
  Dir root_;
};

INSTANTIATE_TEST_SUITE_P(Resolve, FsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

// The incarnation is read on the file systems the service's folders live on
// here: the inode generation on ext4, the birth time on tmpfs, which has no
// generation call. The same directory gives the same text every time.
TEST(IncarnationTest, GenerationOnExt4AndBirthTimeOnTmpfs) {
  struct Case {
    stdfs::path base;
    char kind;
  };
  // The tests' TMPDIR is usually a tmpfs; /var/tmp stands for a disk.
  std::vector<Case> cases = {{"/var/tmp", 'g'}};
  struct statfs shm {};
  if (::statfs("/dev/shm", &shm) == 0 && shm.f_type == TMPFS_MAGIC) cases.push_back({"/dev/shm", 'b'});
  struct statfs tmp {};
  ASSERT_EQ(::statfs(cases[0].base.c_str(), &tmp), 0);
  if (tmp.f_type != EXT4_SUPER_MAGIC) GTEST_SKIP() << "/var/tmp is not on ext4";
  for (const Case& c : cases) {
    const stdfs::path path = c.base / ("qb-incarnation-" + std::to_string(::getpid()));
    stdfs::remove_all(path);
    ASSERT_TRUE(stdfs::create_directory(path)) << path;
    auto first = Dir::Open(path.string())->Incarnation();
    auto again = Dir::Open(path.string())->Incarnation();
    stdfs::remove_all(path);
    ASSERT_TRUE(first && again) << path;
    EXPECT_EQ(*first, *again) << path;
    ASSERT_FALSE(first->empty()) << path;
    EXPECT_EQ(first->front(), c.kind) << *first;
  }
}

TEST(RelPathTest, AcceptsAndRefuses) {
  for (std::string_view ok : {"a", "a/b/c", ".hidden", "a/..b", "...", "a b/é"}) {
    auto p = RelPath::Parse(ok);
    ASSERT_TRUE(p) << ok;
    EXPECT_EQ(p->str(), ok);
  }
  for (std::string_view bad : {"", "/", "/etc/passwd", "a//b", "a/", "./a", "a/.", "..",
                               "../x", "a/../../x", "a/./b"}) {
    auto p = RelPath::Parse(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_TRUE(Is(p.error(), ErrUnsafePath)) << bad;
  }
  EXPECT_FALSE(RelPath::Parse(std::string_view("a\0b", 3)));
}

TEST(RelPathTest, Parts) {
  RelPath p = P("a/b/c");
  EXPECT_EQ(p.Base(), "c");
  ASSERT_TRUE(p.Parent());
  EXPECT_EQ(p.Parent()->str(), "a/b");
  EXPECT_FALSE(P("a").Parent());
  EXPECT_EQ(p.Segments(), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_EQ(P("a").Join(P("b/c")), p);
  EXPECT_TRUE(Is(errOf(P("a").Child("..")), ErrUnsafePath));
  EXPECT_TRUE(Is(errOf(P("a").Child("x/y")), ErrUnsafePath));
}

TEST_P(FsTest, CreateReadWriteAndErrors) {
  {
    auto f = root_.CreateFile(P("new.txt"), 0640);
    ASSERT_TRUE(f) << f.error().Message();
    ASSERT_FALSE(f->Write("hello"));
    ASSERT_FALSE(f->Close());
  }
  EXPECT_EQ(stdfs::status(at("new.txt")).permissions(),
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
  EXPECT_TRUE(Is(errOf(root_.CreateFile(P("new.txt"))), ErrExists));

  auto data = root_.ReadFile(P("new.txt"), 100);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "hello");

  auto missing = root_.ReadFile(P("nope/x"), 100);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  const PathError* pe = As<PathError>(missing.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->code, ENOENT);
  EXPECT_EQ(pe->op, "open");
  EXPECT_EQ(pe->path, at("nope/x").string());
  EXPECT_EQ(missing.error().Message(), "open " + at("nope/x").string() + ": no such file or directory");

  stdfs::create_directory(at("d"));
  EXPECT_TRUE(Is(errOf(root_.OpenFile(P("d"))), ErrIsDir));
  EXPECT_TRUE(Is(errOf(root_.OpenFile(P("new.txt/x"))), ErrNotDir));
  EXPECT_TRUE(Is(errOf(root_.OpenDir(P("new.txt"))), ErrNotDir));
}

TEST_P(FsTest, FifoIsRefusedWithoutBlocking) {
  ASSERT_EQ(mkfifo(at("pipe").c_str(), 0600), 0);
  EXPECT_TRUE(Is(errOf(root_.OpenFile(P("pipe"))), ErrNotRegular));
  EXPECT_FALSE(root_.OpenFile(P("pipe"), Access::Write));  // no reader: refused at once
  EXPECT_TRUE(Is(errOf(root_.ReadFile(P("pipe"), 10)), ErrNotRegular));
}

TEST_P(FsTest, SizeCap) {
  tmp_.Write("root/ten", "0123456789");
  struct Case {
    uint64_t cap;
    bool ok;
  };
  for (Case c : {Case{10, true}, Case{11, true}, Case{9, false}, Case{0, false}}) {
    auto r = root_.ReadFile(P("ten"), c.cap);
    EXPECT_EQ(r.has_value(), c.ok) << c.cap;
    if (!r) {
      EXPECT_TRUE(Is(r.error(), ErrTooLarge)) << c.cap;
      EXPECT_FALSE(Is(r.error(), ErrNotFound));
    }
  }
  tmp_.Write("root/empty", "");
  EXPECT_EQ(root_.ReadFile(P("empty"), 0).value(), "");

}

TEST_P(FsTest, LinkInPathIsRefused) {
  link(outsideDir(), "a");           // a directory link in the middle
  link(outsideDir() + "/secret", "s");  // a file link at the end
  link("..", "up");                  // a relative link climbing out

  for (std::string_view p : {"a/secret", "s", "up/outside/secret"}) {
    auto r = root_.ReadFile(P(p), 100);
    ASSERT_FALSE(r) << p << " read " << *r;
    EXPECT_TRUE(Is(r.error(), ErrIsLink)) << p << ": " << r.error().Message();
  }
  EXPECT_TRUE(Is(errOf(root_.OpenDir(P("a"))), ErrIsLink));
  EXPECT_TRUE(Is(errOf(root_.OpenDir(P("up/outside"))), ErrIsLink));
  EXPECT_TRUE(Is(errOf(root_.Lstat(P("a/secret"))), ErrIsLink));
  EXPECT_TRUE(Is(root_.WriteFile(P("a/planted"), "x"), ErrIsLink));
  EXPECT_TRUE(Is(errOf(root_.CreateFile(P("a/planted"))), ErrIsLink));
  EXPECT_TRUE(Is(errOf(root_.MkdirAll(P("a/deeper"))), ErrIsLink));
  EXPECT_TRUE(Is(root_.Mkdir(P("a/deeper")), ErrIsLink));
  EXPECT_TRUE(Is(root_.Remove(P("a/secret")), ErrIsLink));
  EXPECT_TRUE(Is(root_.RemoveAll(P("a/secret")), ErrIsLink));
  EXPECT_TRUE(Is(root_.Rename(P("a/secret"), P("stolen")), ErrIsLink));
  tmp_.Write("root/mine", "mine");
  EXPECT_TRUE(Is(root_.Rename(P("mine"), P("a/mine")), ErrIsLink));
  // A new file created over a dangling or live link is refused, not followed.
  EXPECT_TRUE(Is(errOf(root_.CreateFile(P("s"))), ErrExists));

  EXPECT_EQ(slurp(tmp_.path() / "outside/secret"), "outside secret");
  EXPECT_FALSE(stdfs::exists(tmp_.path() / "outside/planted"));
  EXPECT_FALSE(stdfs::exists(tmp_.path() / "outside/deeper"));
  EXPECT_FALSE(stdfs::exists(tmp_.path() / "outside/mine"));

  // The link itself can be looked at and removed; its target stays.
  auto info = root_.Lstat(P("s"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, FileType::Symlink);
  EXPECT_EQ(root_.ReadLink(P("s")).value(), outsideDir() + "/secret");
  ASSERT_FALSE(root_.Remove(P("s")));
  ASSERT_FALSE(root_.RemoveAll(P("a")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(at("a"))));
  EXPECT_EQ(slurp(tmp_.path() / "outside/secret"), "outside secret");
}

TEST_P(FsTest, AtomicReplaceOverLinkReplacesTheLink) {
  link(outsideDir() + "/secret", "conf");
  ASSERT_FALSE(root_.WriteFile(P("conf"), "new"));
  EXPECT_EQ(slurp(tmp_.path() / "outside/secret"), "outside secret");
  EXPECT_EQ(root_.Lstat(P("conf"))->type, FileType::Regular);
  EXPECT_EQ(root_.ReadFile(P("conf"), 10).value(), "new");
}

// Asked to, either lookup refuses to cross onto another mounted file
// system, and within one file system the rule changes nothing.
TEST_P(FsTest, BeneathStaysOnOneFileSystemWhenAsked) {
  stdfs::create_directories(at("a/b"));
  const BeneathOptions plain{.resolution = resolution()};
  const BeneathOptions same{.resolution = resolution(), .same_file_system = true};
  const int here = OpenBeneath(root_.fd(), P("a/b"), O_RDONLY | O_DIRECTORY, 0, same);
  EXPECT_GE(here, 0) << std::strerror(-here);
  if (here >= 0) ::close(here);

  const int top = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(top, 0) << std::strerror(errno);
  // /proc is always a mount of its own.
  const int proc = OpenBeneath(top, P("proc"), O_RDONLY | O_DIRECTORY, 0, plain);
  EXPECT_GE(proc, 0) << std::strerror(-proc);
  if (proc >= 0) ::close(proc);
  EXPECT_EQ(OpenBeneath(top, P("proc"), O_RDONLY | O_DIRECTORY, 0, same), -EXDEV);
  EXPECT_EQ(OpenBeneath(top, P("proc/self"), O_RDONLY | O_DIRECTORY, 0, same), -EXDEV);
  ::close(top);
}

TEST_P(FsTest, OpenRootRefusesLinkAtEnd) {
  ASSERT_EQ(::symlink(outsideDir().c_str(), (tmp_.path() / "rootlink").c_str()), 0);
  auto r = Dir::Open((tmp_.path() / "rootlink").string());
  ASSERT_FALSE(r) << r->name();
  EXPECT_TRUE(Is(r.error(), ErrIsLink));
  EXPECT_TRUE(Is(errOf(Dir::Open((tmp_.path() / "missing").string())), ErrNotFound));
}

// A directory checked, then swapped for a link before it is used: the
// handle-based use refuses the link, and a handle opened before the swap keeps
// working on the directory it opened.
TEST_P(FsTest, SwapBetweenCheckAndUse) {
  stdfs::create_directories(at("inst/config"));
  tmp_.Write("root/inst/config/server.ini", "ours");
  auto checked = root_.Lstat(P("inst/config"));
  ASSERT_TRUE(checked);
  ASSERT_EQ(checked->type, FileType::Directory);
  auto held = root_.OpenDir(P("inst/config"));
  ASSERT_TRUE(held);

  stdfs::rename(at("inst/config"), at("inst/config.old"));
  link(outsideDir(), "inst/config");

  EXPECT_TRUE(Is(errOf(root_.ReadFile(P("inst/config/secret"), 100)), ErrIsLink));
  EXPECT_TRUE(Is(root_.WriteFile(P("inst/config/server.ini"), "leak"), ErrIsLink));

  ASSERT_FALSE(held->WriteFile(P("server.ini"), "rewritten"));
  auto id = held->Info();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->id, checked->id);
  EXPECT_EQ(slurp(at("inst/config.old/server.ini")), "rewritten");
  EXPECT_FALSE(stdfs::exists(tmp_.path() / "outside/server.ini"));
  EXPECT_EQ(slurp(tmp_.path() / "outside/secret"), "outside secret");
}

// A second thread keeps flipping a directory and a link to outside; no read
// through the root ever returns the outside content.
TEST_P(FsTest, ConcurrentSwapNeverEscapes) {
  stdfs::create_directory(at("real"));
  tmp_.Write("root/real/secret", "inside");
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    std::string real = at("real").string(), parked = at("parked").string();
    std::string tmp_link = at("tmplink").string();
    while (!stop.load()) {
      ::rename(real.c_str(), parked.c_str());
      ::symlink(outsideDir().c_str(), tmp_link.c_str());
      ::rename(tmp_link.c_str(), real.c_str());
      ::unlink(real.c_str());
      ::rename(parked.c_str(), real.c_str());
    }
  });
  for (int i = 0; i < 2000; ++i) {
    auto r = root_.ReadFile(P("real/secret"), 100);
    if (r) {
      ASSERT_EQ(*r, "inside");
    } else {
      ASSERT_TRUE(Is(r.error(), ErrIsLink) || Is(r.error(), ErrNotFound) ||
                  Is(r.error(), ErrNotDir))
          << r.error().Message();
    }
  }
  stop = true;
  flipper.join();
  EXPECT_EQ(slurp(tmp_.path() / "outside/secret"), "outside secret");
}

TEST_P(FsTest, AtomicWriteReplacesAndRefuses) {
  ASSERT_FALSE(root_.WriteFile(P("state.json"), "v1", {.mode = 0640}));
  EXPECT_EQ(stdfs::status(at("state.json")).permissions(),
            stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
  ASSERT_FALSE(root_.WriteFile(P("state.json"), "v2"));
  EXPECT_EQ(slurp(at("state.json")), "v2");

  Error err = root_.WriteFile(P("state.json"), "v3", {.no_replace = true});
  EXPECT_TRUE(Is(err, ErrExists)) << err.Message();
  EXPECT_EQ(slurp(at("state.json")), "v2");
  ASSERT_FALSE(root_.WriteFile(P("fresh.json"), "f", {.no_replace = true}));
  EXPECT_EQ(slurp(at("fresh.json")), "f");

  // In a subdirectory, and the parent must exist.
  EXPECT_TRUE(Is(root_.WriteFile(P("no/such/dir"), "x"), ErrNotFound));
  stdfs::create_directory(at("sub"));
  ASSERT_FALSE(root_.WriteFile(P("sub/a"), "in sub"));
  EXPECT_EQ(slurp(at("sub/a")), "in sub");

  // Nothing but the targets is left: no staging file survives any of this.
  std::vector<std::string> names;
  for (auto& e : stdfs::recursive_directory_iterator(at(""))) {
    names.push_back(stdfs::relative(e.path(), at("")).string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fresh.json", "state.json", "sub", "sub/a"}));
}

TEST_P(FsTest, AtomicFileCleansUpWithoutCommit) {
  tmp_.Write("root/t", "old");
  {
    auto af = root_.CreateAtomic(P("t"));
    ASSERT_TRUE(af);
    ASSERT_FALSE(af->Write("partial"));
    EXPECT_EQ(root_.ReadDir()->size(), 2u);  // t and the staging file
    bool staged = false;
    auto entries = root_.ReadDir();
    ASSERT_TRUE(entries);
    for (auto& e : *entries) staged |= e.name.starts_with(kTempPrefix);
    EXPECT_TRUE(staged);
  }
  EXPECT_EQ(root_.ReadDir()->size(), 1u);
  EXPECT_EQ(slurp(at("t")), "old");

  auto af = root_.CreateAtomic(P("t"));
  ASSERT_TRUE(af);
  ASSERT_FALSE(af->Write("new"));
  ASSERT_FALSE(af->Commit());
  EXPECT_TRUE(af->Commit());  // once only
  EXPECT_EQ(slurp(at("t")), "new");
  EXPECT_EQ(root_.ReadDir()->size(), 1u);
}

// A writer killed at arbitrary points of an atomic replace leaves the target
// with one complete version, never a mix or a truncation.
TEST_P(FsTest, KilledWriterLeavesOldOrNew) {
  constexpr size_t kSize = 1 << 20;
  auto version = [&](int v) { return std::string(kSize, static_cast<char>('a' + v % 26)); };
  ASSERT_FALSE(root_.WriteFile(P("big"), version(0)));
  for (int round = 0; round < 5; ++round) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      for (int v = 1;; ++v) {
        (void)!write(ready[1], "x", 1);
        if (root_.WriteFile(P("big"), version(v))) _exit(2);
      }
    }
    close(ready[1]);
    // Let the child get through a different number of writes each round,
    // then kill it wherever it happens to be.
    char c;
    for (int i = 0; i <= round; ++i) ASSERT_EQ(read(ready[0], &c, 1), 1);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(ready[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on its own";

    std::string got = slurp(at("big"));
    ASSERT_EQ(got.size(), kSize) << "round " << round;
    ASSERT_EQ(got.find_first_not_of(got[0]), std::string::npos) << "mixed content, round " << round;
    // What a crash may leave is a staging file, recognisable by its prefix.
    auto entries = root_.ReadDir();
    ASSERT_TRUE(entries);
    for (auto& e : *entries) {
      if (e.name != "big") {
        EXPECT_TRUE(e.name.starts_with(kTempPrefix)) << e.name;
        ASSERT_FALSE(root_.Remove(P(e.name)));
      }
    }
  }
}

TEST_P(FsTest, RenameModes) {
  tmp_.Write("root/a", "A");
  tmp_.Write("root/b", "B");
  Error err = root_.Rename(P("a"), P("b"), RenameMode::NoReplace);
  EXPECT_TRUE(Is(err, ErrExists)) << err.Message();
  EXPECT_EQ(slurp(at("a")), "A");
  EXPECT_EQ(slurp(at("b")), "B");

  ASSERT_FALSE(root_.Rename(P("a"), P("b")));
  EXPECT_EQ(slurp(at("b")), "A");
  EXPECT_FALSE(stdfs::exists(at("a")));

  stdfs::create_directory(at("d"));
  auto d = root_.OpenDir(P("d"));
  ASSERT_TRUE(d);
  ASSERT_FALSE(root_.Rename(P("b"), *d, P("moved"), RenameMode::NoReplace));
  EXPECT_EQ(slurp(at("d/moved")), "A");
  EXPECT_TRUE(Is(root_.Rename(P("gone"), P("x")), ErrNotFound));
}

TEST_P(FsTest, MkdirAndRemove) {
  auto d = root_.MkdirAll(P("x/y/z"), 0750);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(stdfs::status(at("x/y")).permissions(), stdfs::perms::owner_all |
                                                       stdfs::perms::group_read |
                                                       stdfs::perms::group_exec);
  ASSERT_FALSE(d->WriteFile(P("f"), "deep"));
  EXPECT_EQ(slurp(at("x/y/z/f")), "deep");
  EXPECT_TRUE(root_.MkdirAll(P("x/y/z")));  // existing is fine
  EXPECT_TRUE(Is(root_.Mkdir(P("x")), ErrExists));
  tmp_.Write("root/file", "f");
  EXPECT_TRUE(Is(errOf(root_.MkdirAll(P("file/sub"))), ErrNotDir));

  EXPECT_TRUE(Is(root_.Remove(P("x/y")), ErrNotEmpty));
  ASSERT_FALSE(root_.Remove(P("x/y/z/f")));
  ASSERT_FALSE(root_.Remove(P("x/y/z")));
  EXPECT_TRUE(Is(root_.Remove(P("x/y/z")), ErrNotFound));

  // A tree holding a link to a directory outside: the link goes, the outside stays.
  stdfs::create_directories(at("tree/a/b"));
  tmp_.Write("root/tree/a/b/f", "f");
  link(outsideDir(), "tree/a/out");
  ASSERT_FALSE(root_.RemoveAll(P("tree")));
  EXPECT_FALSE(stdfs::exists(at("tree")));
  EXPECT_EQ(slurp(tmp_.path() / "outside/secret"), "outside secret");
  EXPECT_FALSE(root_.RemoveAll(P("tree")));  // missing is no error
  EXPECT_FALSE(root_.RemoveAll(P("nothing/below")));

  // A chain of folders as deep as the account that wrote it liked (a tool's
  // or a game's): a walk enters no more than kMaxWalkDepth of them and
  // ends with ErrTooDeep at the next, naming it; the removal, on a thread
  // of a small stack, holds the folders it empties in a list, never one
  // call deeper per folder.
  int held = ::open(at("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; i < 600 && held >= 0; ++i) {
    const int below = ::mkdirat(held, i == 0 ? "chain" : "d", 0755) == 0
                          ? ::openat(held, i == 0 ? "chain" : "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                          : -1;
    ::close(held);
    held = below;
  }
  ASSERT_GE(held, 0) << std::strerror(errno);
  ::close(held);
  std::string tooDeep = at("chain").string();
  for (int i = 0; i < detail::kMaxWalkDepth; ++i) tooDeep += "/d";
  for (const bool info : {false, true}) {
    SCOPED_TRACE(info ? "WalkWithInfo" : "Walk");
    std::size_t deepest = 0;
    auto seen = [&](const WalkEntry& e) {
      deepest = std::max(deepest, e.path.Segments().size());
      return Error{};
    };
    const Error walked = info ? root_.WalkWithInfo([&](const WalkEntry& e, const FileInfo&) { return seen(e); })
                              : root_.Walk(seen);
    EXPECT_TRUE(Is(walked, detail::ErrTooDeep)) << walked.Message().substr(0, 200);
    EXPECT_EQ(walked.Message(), "walk " + tooDeep + ": directory nested too deep");
    EXPECT_EQ(deepest, static_cast<std::size_t>(detail::kMaxWalkDepth) + 1)
        << "the folder past the bound is reported, not entered";
  }
  pthread_attr_t small;
  ASSERT_EQ(::pthread_attr_init(&small), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&small, 64 << 10), 0);
  struct removal {
    const Dir* root;
    Error err;
  } chain{&root_, {}};
  pthread_t remover;
  ASSERT_EQ(::pthread_create(
                &remover, &small,
                [](void* arg) -> void* {
                  auto* r = static_cast<removal*>(arg);
                  r->err = r->root->RemoveAll(RelPath::MustParse("chain"));
                  return nullptr;
                },
                &chain),
            0);
  ASSERT_EQ(::pthread_join(remover, nullptr), 0);
  ::pthread_attr_destroy(&small);
  EXPECT_FALSE(chain.err) << chain.err.Message();
  EXPECT_FALSE(stdfs::exists(at("chain")));
}

// A walk with status reads the next subdirectories ahead of the walk on
// helper threads: with more subdirectories than it reads ahead, nested ones,
// some skipped and one turned into a link after it was listed, it must see
// what the plain walk sees, in the same order, each status Lstat's, and
// stop where the callback stops it.
TEST_P(FsTest, WalkWithInfoReadingAheadSeesWhatWalkSees) {
  for (int d = 0; d < 30; ++d) {
    const std::string dir = "d" + std::to_string(d / 10) + std::to_string(d % 10);
    stdfs::create_directories(at(dir + "/inner"));
    for (int f = 0; f < d % 4; ++f) tmp_.Write("root/" + dir + "/f" + std::to_string(f), std::string(d + f, 'x'));
    tmp_.Write("root/" + dir + "/inner/deep", dir);
  }
  auto skipped = [](const std::string& p) { return p == "d03" || p == "d17/inner"; };
  std::vector<std::pair<std::string, FileType>> plain;
  ASSERT_FALSE(root_.Walk([&](const WalkEntry& e) -> Error {
    plain.emplace_back(e.path.str(), e.type);
    return skipped(e.path.str()) ? ErrSkipDir : Error();
  }));
  std::vector<std::pair<std::string, FileType>> ahead;
  Error err = root_.WalkWithInfo([&](const WalkEntry& e, const FileInfo& info) -> Error {
    ahead.emplace_back(e.path.str(), e.type);
    auto lstat = root_.Lstat(e.path);
    EXPECT_TRUE(lstat && SameFile(info, *lstat) && info.size == lstat->size) << e.path.str();
    return skipped(e.path.str()) ? ErrSkipDir : Error();
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ahead, plain);
  EXPECT_EQ(plain.size(), 127u);  // 30 folders, 43 files and 30 inner folders with a file each, less the skipped

  Error stop = Error::New("stop");
  std::vector<std::string> before_stop;
  EXPECT_TRUE(Is(root_.WalkWithInfo([&](const WalkEntry& e, const FileInfo&) -> Error {
                   before_stop.push_back(e.path.str());
                   return e.path.str() == "d14/f1" ? stop : Error();
                 }),
                 stop));
  EXPECT_EQ(before_stop.back(), "d14/f1");

  // A folder swapped for a link after it was listed is never followed
  // (whether the walk had read it ahead or meets the link).
  std::vector<std::string> seen;
  (void)root_.WalkWithInfo([&](const WalkEntry& e, const FileInfo&) -> Error {
    seen.push_back(e.path.str());
    if (e.path.str() == "d20") {
      stdfs::remove_all(at("d21"));
      link(outsideDir(), "d21");
    }
    return {};
  });
  EXPECT_TRUE(std::find(seen.begin(), seen.end(), "d21/secret") == seen.end());
}

TEST_P(FsTest, WalkNeverFollowsLinks) {
  stdfs::create_directories(at("b/c"));
  tmp_.Write("root/a.txt", "1");
  tmp_.Write("root/b/c/d.txt", "2");
  tmp_.Write("root/skip/hidden", "3");
  link(outsideDir(), "b/out");
  link("missing-target", "dangling");

  std::vector<std::pair<std::string, FileType>> seen;
  Error err = root_.Walk([&](const WalkEntry& e) -> Error {
    seen.emplace_back(e.path.str(), e.type);
    if (e.path.str() == "skip") return ErrSkipDir;
    return {};
  });
  ASSERT_FALSE(err) << err.Message();
  using T = FileType;
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, FileType>>{
                      {"a.txt", T::Regular},
                      {"b", T::Directory},
                      {"b/c", T::Directory},
                      {"b/c/d.txt", T::Regular},
                      {"b/out", T::Symlink},
                      {"dangling", T::Symlink},
                      {"skip", T::Directory},
                  }));

  // With the status of each entry: what Lstat gives, the link's own.
  std::vector<std::string> withInfo;
  err = root_.WalkWithInfo([&](const WalkEntry& e, const FileInfo& info) -> Error {
    auto lstat = root_.Lstat(e.path);
    EXPECT_TRUE(lstat) << e.path.str();
    if (lstat) {
      EXPECT_TRUE(SameFile(info, *lstat)) << e.path.str();
      EXPECT_EQ(info.size, lstat->size) << e.path.str();
    }
    EXPECT_EQ(info.type, e.type) << e.path.str();
    withInfo.push_back(e.path.str());
    return e.path.str() == "skip" ? ErrSkipDir : Error();
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(withInfo.size(), seen.size());

  Error stop = Error::New("stop");
  int calls = 0;
  EXPECT_TRUE(Is(root_.Walk([&](const WalkEntry&) -> Error { return ++calls == 2 ? stop : Error(); }),
                 stop));
  EXPECT_EQ(calls, 2);

  auto entries = root_.ReadDir();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 4u);
  EXPECT_EQ((*entries)[0].name, "a.txt");
  EXPECT_EQ((*entries)[2].type, FileType::Symlink);
}

TEST_P(FsTest, IdentityLinksAndSpace) {
  tmp_.Write("root/f", "x");
  tmp_.Write("root/g", "x");
  ASSERT_EQ(::link(at("f").c_str(), at("hard").c_str()), 0);
  auto f = root_.Lstat(P("f")), hard = root_.Lstat(P("hard")), g = root_.Lstat(P("g"));
  ASSERT_TRUE(f && hard && g);
  EXPECT_TRUE(SameFile(*f, *hard));
  EXPECT_FALSE(SameFile(*f, *g));
  EXPECT_EQ(f->links, 2u);
  EXPECT_EQ(g->links, 1u);
  EXPECT_EQ(f->size, 1u);
  auto opened = root_.OpenFile(P("hard"));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->Info()->id, f->id);
  auto clone = root_.Clone();
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->Info()->id, root_.Info()->id);

  auto space = root_.Space();
  ASSERT_TRUE(space);
  EXPECT_GT(space->total, 0u);
  EXPECT_LE(space->available, space->free);
  EXPECT_LE(space->free, space->total);
  EXPECT_TRUE(Space(at("").string()));
  ASSERT_FALSE(root_.Sync());
}

TEST_P(FsTest, TimesBeyondWhatTimeHolds) {
  tmp_.Write("root/late", "x");
  tmp_.Write("root/early", "x");
  // Seconds as far as the file system keeps them (it may clamp them to its
  // own range, still beyond 2262 on ext4 and tmpfs).
  const struct timespec late[2] = {{10'000'000'000'000, 0}, {10'000'000'000'000, 0}};
  const struct timespec early[2] = {{-10'000'000'000'000, 0}, {-10'000'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("late").c_str(), late, 0), 0) << std::strerror(errno);
  ASSERT_EQ(::utimensat(AT_FDCWD, at("early").c_str(), early, 0), 0) << std::strerror(errno);
  auto l = root_.Lstat(P("late")), e = root_.Lstat(P("early"));
  ASSERT_TRUE(l && e);
  EXPECT_EQ(l->mtime, Time::max());
  // ext4 keeps no time before 1901: whatever it kept lies before 1970.
  EXPECT_LT(e->mtime, Time());
}

TEST_P(FsTest, PathHelpers) {
  std::string path = at("plain.txt").string();
  ASSERT_FALSE(WriteFileAtomic(path, "by path", {.mode = 0600}));
  EXPECT_EQ(ReadFile(path, 100).value(), "by path");
  EXPECT_TRUE(Is(WriteFileAtomic(path, "again", {.no_replace = true}), ErrExists));
  EXPECT_TRUE(Is(errOf(ReadFile(path, 3)), ErrTooLarge));
  EXPECT_TRUE(Is(errOf(ReadFile(at("").string() + "/", 3)), ErrUnsafePath));
  EXPECT_TRUE(Is(errOf(ReadFile(at("missing/x").string(), 3)), ErrNotFound));
  link(outsideDir() + "/secret", "l");
  EXPECT_TRUE(Is(errOf(ReadFile(at("l").string(), 100)), ErrIsLink));

  // mkdir -p: new folders get the mode, existing ones (a link to one
  // included) stay, a file in the way is refused.
  ASSERT_FALSE(MkdirAll(at("a/b//c/").string(), 0750));
  struct stat st {};
  ASSERT_EQ(::stat(at("a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~currentUmask());
  ASSERT_EQ(::chmod(at("a").c_str(), 0700), 0);
  EXPECT_FALSE(MkdirAll(at("a/b/c").string(), 0755));
  ASSERT_EQ(::stat(at("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::symlink(at("a").c_str(), at("toa").c_str()), 0);
  EXPECT_FALSE(MkdirAll(at("toa/b/d").string()));
  EXPECT_TRUE(stdfs::is_directory(at("a/b/d")));
  const Error blocked = MkdirAll(at("plain.txt/x").string());
  EXPECT_TRUE(Is(blocked, ErrNotDir)) << blocked.Message();
  EXPECT_NE(blocked.Message().find("plain.txt"), std::string::npos) << blocked.Message();
}

// The descriptor's name reaches the folder held after it was renamed and
// another put at its old name.
// The end of a file of lines as a power cut leaves it, cut back through the
// descriptor to its last whole line.
TEST(CutTornEnd, CutsHalfALineAndTheNulRunAfterIt) {
  test::TempDir tmp;
  const std::string whole = "{\"a\":1}\n{\"b\":2}\n";
  const std::string far(100 * 1024, 'x');  // no newline within one read
  const struct {
    std::string stored;
    std::string kept;
    int64_t nulBytes;
  } cases[] = {
      {whole, whole, 0},
      {whole + "{\"c\":", whole, 0},
      {whole + std::string(3000, '\0'), whole, 3000},
      {whole + "{\"c\":" + std::string(3000, '\0'), whole, 3000},
      {whole + "{\"c" + std::string(9, '\0') + "3}" + std::string(70 * 1024, '\0'), whole, 70 * 1024},
      {whole + far, whole, 0},
      {"no line at all", "", 0},
      {std::string(200 * 1024, '\0'), "", 200 * 1024},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    const auto path = tmp.Write("log", c.stored);
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto torn = CutTornEnd(fd, "log");
    ASSERT_TRUE(torn) << torn.error().Message();
    EXPECT_EQ(torn->cut, static_cast<int64_t>(c.stored.size() - c.kept.size()));
    EXPECT_EQ(torn->nulBytes, c.nulBytes);
    ASSERT_EQ(::write(fd, "{}\n", 3), 3);  // the next line starts a line of its own
    ::close(fd);
    std::ifstream in(path, std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), c.kept + "{}\n");
  }

  // A descriptor the file cannot be cut through: the error names the file.
  const auto path = tmp.Write("log", whole + "{\"c\":");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto refused = CutTornEnd(fd, "logs/service.log");
  ::close(fd);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("truncate logs/service.log"), std::string::npos) << refused.error().Message();
}

TEST(DescriptorPath, NamesTheHeldObjectNotItsFormerName) {
  test::TempDir dir;
  stdfs::create_directory(dir.path() / "held");
  std::ofstream(dir.path() / "held/inside") << "held";
  auto held = Dir::Open((dir.path() / "held").string());
  ASSERT_TRUE(held) << held.error().Message();
  stdfs::rename(dir.path() / "held", dir.path() / "moved");
  stdfs::create_directory(dir.path() / "held");
  std::ofstream(dir.path() / "held/inside") << "other";
  EXPECT_EQ(DescriptorPath(held->fd()), "/proc/self/fd/" + std::to_string(held->fd()));
  EXPECT_EQ(slurp(DescriptorPath(held->fd()) + "/inside"), "held");
}

}  // namespace
}  // namespace qb::fs
