// Programs run from the held descriptor they were proven by: a script and a
// binary both start from it, a file swapped in at the name after the open
// does not change what runs, and a file that is not the one recorded is
// never held.
#include "platform/held_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "support/temp_dir.h"

namespace qb::platform {
namespace {

namespace stdfs = std::filesystem;

struct Ran {
  int status = -1;
  std::string out;
};

// Forks, marks every descriptor close-on-exec as a service child does before
// its exec, and runs the held program with args; returns its exit status and
// what it wrote.
Ran run(const HeldProgram& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(out[1], 1) < 0) ::_exit(120);
#ifdef SYS_close_range
    (void)::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
    int err = program.Exec(argv.data(), envp);
    ::_exit(100 + (err & 0x1f));
  }
  ::close(out[1]);
  Ran ran;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) ran.out.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

fs::FileID idOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

void place(const test::TempDir& dir, const std::string& name, const std::string& content, mode_t mode) {
  dir.Write(name, content);
  ASSERT_EQ(::chmod(dir.File(name).c_str(), mode), 0);
}

std::string slurp(const std::string& path) {
  std::string s;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

TEST(HeldProgram, RunsTheHeldFileWhateverIsSwappedInAfterTheOpen) {
  const std::string echo_elf = slurp("/bin/echo");
  ASSERT_FALSE(echo_elf.empty());
  const std::string true_elf = slurp("/bin/true");
  struct Case {
    const char* what;
    std::string placed;
    std::string swapped_in;
    std::string expected;  // after the swap; "" for a refusal
    bool script;
  };
  const Case cases[] = {
      {"script", "#!/bin/sh\necho \"placed $1\"\n", "#!/bin/sh\necho swapped\n", "placed run\n", true},
      {"binary", echo_elf, true_elf, "run\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    place(dir, "prog", c.placed, 0755);
    place(dir, "other", c.swapped_in, 0755);
    auto root = fs::Dir::Open(dir.path().string());
    ASSERT_TRUE(root) << root.error().Message();
    auto program = HeldProgram::Open(Background(), *root, fs::RelPath::MustParse("prog"),
                                     {.identity = idOf(dir.File("prog"))});
    ASSERT_TRUE(program) << program.error().Message();
    EXPECT_EQ(program->script(), c.script);
    EXPECT_GE(program->fd(), 10);
    EXPECT_EQ(::fcntl(program->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // The name now leads to another program: what runs is still the one held.
    ASSERT_EQ(::rename(dir.File("other").c_str(), dir.File("prog").c_str()), 0);
    Ran ran = run(*program, {"prog", "run"});
    EXPECT_EQ(ran.status == 0, !c.expected.empty()) << ran.status;
    EXPECT_EQ(ran.out, c.expected);
  }
}

// A launcher finds its own folder by $0: a script held with its folder is
// handed a path through that folder, which leads there whatever its name is
// now, and is refused once its name there holds another file.
TEST(HeldProgram, AScriptFindsItsOwnFolder) {
  test::TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("game").c_str(), 0755), 0);
  place(dir, "game/launch", "#!/bin/sh\ncd \"$(dirname \"$0\")\" && pwd -P && cat data\n", 0755);
  dir.Write("game/data", "beside the launcher\n");
  auto root = fs::Dir::Open(dir.path().string());
  ASSERT_TRUE(root);
  auto program = HeldProgram::Open(Background(), *root, fs::RelPath::MustParse("game/launch"),
                                   {.identity = idOf(dir.File("game/launch"))}, ScriptPath::HeldFolder);
  ASSERT_TRUE(program) << program.error().Message();
  ASSERT_GE(program->folderFd(), 10);
  // The folder moved away from its name: the launcher still finds it.
  ASSERT_EQ(::rename(dir.File("game").c_str(), dir.File("moved").c_str()), 0);
  Ran ran = run(*program, {"launch"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, std::filesystem::canonical(dir.File("moved")).string() + "\nbeside the launcher\n");
  // Another file at the launcher's name: refused, nothing of it runs.
  place(dir, "moved/other", "#!/bin/sh\necho swapped\n", 0755);
  ASSERT_EQ(::rename(dir.File("moved/other").c_str(), dir.File("moved/launch").c_str()), 0);
  Ran swapped = run(*program, {"launch"});
  EXPECT_NE(swapped.status, 0);
  EXPECT_EQ(swapped.out, "");
}

TEST(HeldProgram, ProvenByDigestFromTheHeldDescriptor) {
  test::TempDir dir;
  const std::string script = "#!/bin/sh\necho digest\n";
  place(dir, "prog", script, 0755);
  int dirfd = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  auto program = HeldProgram::Open(Background(), dirfd, "instance", fs::RelPath::MustParse("prog"),
                                   {.sha256 = crypto::Sha256Sum(script), .size = script.size()});
  ::close(dirfd);
  ASSERT_TRUE(program) << program.error().Message();
  EXPECT_EQ(program->name(), "instance/prog");
  Ran ran = run(*program, {"prog"});
  EXPECT_EQ(ran.status, 0);
  EXPECT_EQ(ran.out, "digest\n");
}

TEST(HeldProgram, AdoptsAProgramHandedDown) {
  test::TempDir dir;
  place(dir, "prog", "#!/bin/sh\necho adopted\n", 0755);
  int fd = ::open(dir.File("prog").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto program = HeldProgram::Adopt(fd, -1, "game");
  ASSERT_TRUE(program) << program.error().Message();
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // taken over, not copied
  EXPECT_EQ(run(*program, {"game"}).out, "adopted\n");
  int dirfd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto refused = HeldProgram::Adopt(dirfd, -1, "folder");
  EXPECT_TRUE(!refused && Is(refused.error(), fs::ErrNotRegular));
  ::close(dirfd);
}

TEST(HeldProgram, RefusesWhatIsNotTheFilePlaced) {
  test::TempDir dir;
  const std::string script = "#!/bin/sh\necho placed\n";
  place(dir, "prog", script, 0755);
  place(dir, "loose", script, 0775);
  place(dir, "other", "#!/bin/sh\necho other\n", 0755);
  ASSERT_EQ(::symlink("prog", dir.File("link").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(dir.File("prog").c_str(), dir.File("sub/abs").c_str()), 0);
  auto root = fs::Dir::Open(dir.path().string());
  ASSERT_TRUE(root);
  const fs::FileID prog = idOf(dir.File("prog"));
  const crypto::Sha256Digest digest = crypto::Sha256Sum(script);
  struct Case {
    const char* what;
    const char* name;
    ProgramProof proof;
    Error want;
  };
  const Case cases[] = {
      {"nothing recorded", "prog", {}, ErrProgramUnproven},
      {"another file's identity", "other", {.identity = prog}, ErrProgramNotPlaced},
      {"another content", "other", {.sha256 = digest}, ErrProgramNotPlaced},
      {"content of another size", "prog", {.sha256 = digest, .size = script.size() - 1}, ErrProgramNotPlaced},
      {"identity matches, content does not", "prog", {.identity = prog, .sha256 = crypto::Sha256Sum("x")},
       ErrProgramNotPlaced},
      {"group-writable where only the service may write", "loose",
       {.identity = idOf(dir.File("loose")), .writable_only_by_service = true}, ErrProgramWritable},
      {"a link to the file", "link", {.identity = prog}, fs::ErrIsLink},
      {"a link below a folder", "sub/abs", {.identity = prog}, fs::ErrIsLink},
      {"a folder", "sub", {.identity = idOf(dir.File("sub"))}, fs::ErrIsDir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto program = HeldProgram::Open(Background(), *root, fs::RelPath::MustParse(c.name), c.proof);
    ASSERT_FALSE(program);
    EXPECT_TRUE(Is(program.error(), c.want)) << program.error().Message();
  }
  if (::geteuid() == 0) {
    // Owned by another account, even with no write bit for others: that
    // account can rewrite it.
    ASSERT_EQ(::chown(dir.File("prog").c_str(), 60001, 60001), 0);
    auto program = HeldProgram::Open(Background(), *root, fs::RelPath::MustParse("prog"),
                                     {.identity = prog, .writable_only_by_service = true});
    ASSERT_FALSE(program);
    EXPECT_TRUE(Is(program.error(), ErrProgramWritable)) << program.error().Message();
  }
}

}  // namespace
}  // namespace qb::platform
