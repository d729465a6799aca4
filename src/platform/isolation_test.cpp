// Accounts, resource groups and tool runs on the real system: each test makes
// names of its own and removes what it made, also when it fails half way.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/held_program.h"
#include "platform/process_fd.h"
#include "platform/resource_group.h"
#include "platform/system_account.h"
#include "support/run_command.h"
#include "support/run_mark.h"
#include "support/temp_dir.h"

namespace qb::platform {
namespace {

using namespace std::chrono_literals;

std::string uniqueName(std::string_view stem) {
  static std::atomic<int> counter{0};
  return std::string(stem) + test::RunMark() + "-" + std::to_string(counter++);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
}

TEST(SystemAccount, MadeWithoutLoginAndRemoved) {
  std::string name = uniqueName("qbt-acct");
  struct Cleanup {
    std::string name;
    ~Cleanup() { test::RunCommand("userdel " + name + " 2>/dev/null"); }
  } cleanup{name};

  auto made = EnsureSystemAccount(Background(), name, "/nonexistent");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_GT(made->UID, 0u);
  EXPECT_EQ(made->Shell, "/usr/sbin/nologin");
  EXPECT_FALSE(made->Privileged());
  // The system's own database, read by its own tool.
  auto [rc, line] = test::RunCommand("getent passwd " + name);
  ASSERT_EQ(rc, 0);
  EXPECT_NE(line.find(":/nonexistent:/usr/sbin/nologin"), std::string::npos) << line;

  // A second call finds the same account.
  auto again = EnsureSystemAccount(Background(), name, "/nonexistent");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->UID, made->UID);

  // Membership of an administering group makes it privileged.
  test::RunCommand("getent group sudo >/dev/null || groupadd --system sudo");
  ASSERT_EQ(test::RunCommand("usermod -aG sudo " + name).first, 0);
  auto admin = LookupSystemAccount(name);
  ASSERT_TRUE(admin);
  EXPECT_TRUE(admin->Privileged());

  ASSERT_FALSE(RemoveSystemAccount(Background(), name, NoRecordedFolders));
  EXPECT_NE(test::RunCommand("getent passwd " + name).first, 0);
  EXPECT_FALSE(RemoveSystemAccount(Background(), name, NoRecordedFolders));
  EXPECT_TRUE(Is(LookupSystemAccount(name).error(), ErrAccountAbsent));

  EXPECT_FALSE(EnsureSystemAccount(Background(), "Bad;name", "/nonexistent"));
  EXPECT_FALSE(EnsureSystemAccount(Background(), "qbt-x", "relative"));
}

// Processes that ensure one account at the same moment (each service or tool
// process locks only its own callers out) all get it, not "already exists".
TEST(SystemAccount, EnsuredByProcessesAtOnceIsTheSameForAll) {
  const std::string name = uniqueName("qbt-race");
  struct Cleanup {
    std::string name;
    ~Cleanup() { test::RunCommand("userdel " + name + " 2>/dev/null"); }
  } cleanup{name};
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 24; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char byte;
      ::close(go[1]);
      (void)!::read(go[0], &byte, 1);  // all start when the pipe closes
      // Staggered, so that some look the account up before another's
      // useradd has made it and run their own useradd after.
      ::usleep(static_cast<useconds_t>(i) * 2000);
      auto ensured = EnsureSystemAccount(Background(), name, "/nonexistent");
      if (!ensured) std::fprintf(stderr, "%s\n", ensured.error().Message().c_str());
      ::_exit(ensured ? 0 : 1);
    }
    children.push_back(child);
  }
  ::close(go[0]);
  ::close(go[1]);
  int failed = 0;
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(LookupSystemAccount(name));
}

// Kills the members of a test's group and removes it, however the test ends.
struct removedOnExit {
  ResourceGroup& g;
  ~removedOnExit() {
    (void)g.Kill(Background());
    (void)g.Remove();
  }
};

TEST(ResourceGroup, LimitsMembersKillAndRemoval) {
  auto hierarchy = ResourceGroup::Hierarchy();
  ASSERT_TRUE(hierarchy) << hierarchy.error().Message();
  std::string name = uniqueName("qbtest-group-");
  auto group = ResourceGroup::Open(name, true);
  ASSERT_TRUE(group) << group.error().Message();
  const removedOnExit cleanup{*group};
  ASSERT_TRUE(group->Exists());

  ASSERT_FALSE(group->SetLimits({.MemoryBytes = 64ULL << 20, .CPUWeight = 50, .CPUCapMilli = 500}));
  const std::string& first = group->Paths().front();
  if (*hierarchy == "cgroup1") {
    EXPECT_EQ(readFile(first + "/memory.limit_in_bytes"), std::to_string(64ULL << 20));
    bool cpu_seen = false;
    for (const std::string& p : group->Paths()) {
      std::ifstream quota(p + "/cpu.cfs_quota_us");
      if (!quota) continue;
      cpu_seen = true;
      EXPECT_EQ(readFile(p + "/cpu.cfs_quota_us"), "50000");
      EXPECT_EQ(readFile(p + "/cpu.shares"), "512");
    }
    EXPECT_TRUE(cpu_seen);
  } else {
    EXPECT_EQ(readFile(first + "/memory.max"), std::to_string(64ULL << 20));
    EXPECT_EQ(readFile(first + "/cpu.max"), "50000 100000");
  }

  // A child and the grandchild it starts are both members and both end.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::raise(SIGSTOP);  // held until it is in the group
    ::execl("/bin/sh", "sh", "-c", "sleep 30 & exec sleep 30", nullptr);
    ::_exit(127);
  }
  int stopped = 0;
  ASSERT_EQ(::waitpid(child, &stopped, WUNTRACED), child);
  ASSERT_FALSE(group->AddProcess(child));
  ::kill(child, SIGCONT);
  std::vector<pid_t> members;
  for (int i = 0; i < 6000 && members.size() != 2; ++i) {
    members = *group->Processes();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(members.size(), 2u);
  EXPECT_NE(std::find(members.begin(), members.end(), child), members.end());
  // /proc agrees with the group's own list.
  std::string own = test::RunCommand("cat /proc/" + std::to_string(child) + "/cgroup").second;
  EXPECT_NE(own.find(name), std::string::npos) << own;

  EXPECT_TRUE(Is(group->Remove(), ErrResourceGroupBusy));
  auto [bounded, cancel] = WithTimeout(Background(), 10s);
  ASSERT_FALSE(group->Kill(bounded));
  cancel();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_TRUE(group->Processes()->empty());

  auto listed = ResourceGroup::List("qbtest-group-");
  ASSERT_TRUE(listed);
  EXPECT_NE(std::find(listed->begin(), listed->end(), name), listed->end());
  ASSERT_FALSE(group->Remove());
  EXPECT_FALSE(group->Exists());
  EXPECT_FALSE(group->Remove());

  EXPECT_FALSE(ResourceGroup::Open("../escape", true));
}

TEST(ResourceGroup, MemoryCeilingEndsTheGroup) {
  std::string name = uniqueName("qbtest-oom-");
  auto group = ResourceGroup::Open(name, true);
  ASSERT_TRUE(group) << group.error().Message();
  const removedOnExit cleanup{*group};
  ASSERT_FALSE(group->SetLimits({.MemoryBytes = 64ULL << 20, .CPUWeight = 100}));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Held until it is in the group, then asks for far more than the ceiling.
    ::raise(SIGSTOP);
    ::execl("/usr/bin/python3", "python3", "-c", "b = bytearray(256 * 1024 * 1024)\nfor i in range(0, len(b), 4096): b[i] = 1",
            nullptr);
    ::_exit(127);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_FALSE(group->AddProcess(child));
  ::kill(child, SIGCONT);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  auto usage = group->Usage();
  ASSERT_TRUE(usage);
  EXPECT_GE(usage->OOMKills, 1u);
}

TEST(SystemTool, RunsBoundedAndReportsFailure) {
  auto ok = RunSystemTool(Background(), "/usr/bin/dash", {"-c", "echo out; echo err >&2; exit 3"}, 5s);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Exit.Code, 3);
  EXPECT_EQ(ok->Output, "out\nerr\n");
  Error failed =
      RunSystemToolChecked(Background(), "/usr/bin/dash", {"-c", "echo first; echo the reason; exit 1"}, 5s);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed.Message().find("the reason"), std::string::npos) << failed.Message();
  auto hung = RunSystemTool(Background(), "/usr/bin/sleep", {"30"}, 200ms);
  ASSERT_FALSE(hung);
  EXPECT_TRUE(Is(hung.error(), ErrDeadlineExceeded)) << hung.error().Message();
}

// Root runs only what no other account could have put or changed at the
// name: a link anywhere on the way, a program or a folder above it that
// another account owns or may write, are refused before anything runs.
TEST(SystemTool, RefusesProgramsAnotherAccountCouldChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "the programs are given to another uid (root)";
  test::TempDir dir;
  const std::string marker = dir.File("ran");
  auto plant = [&](const std::string& path, mode_t mode, uid_t owner) {
    std::ofstream(path) << "#!/usr/bin/dash\necho ran > " << marker << "\n";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  };
  const std::string safe = dir.File("safe");
  ASSERT_EQ(::mkdir(safe.c_str(), 0755), 0);
  plant(safe + "/theirs", 0755, 60001);
  plant(safe + "/group-writable", 0775, 0);
  const std::string open_folder = dir.File("open");
  ASSERT_EQ(::mkdir(open_folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
  plant(open_folder + "/tool", 0755, 0);
  ASSERT_EQ(::symlink("/usr/bin/dash", (safe + "/linked").c_str()), 0);
  for (const std::string& path : {safe + "/theirs", safe + "/group-writable", open_folder + "/tool",
                                  safe + "/linked", std::string("/bin/dash"), std::string("relative/tool")}) {
    auto refused = RunSystemTool(Background(), path, {}, 5s);
    EXPECT_FALSE(refused) << path;
    EXPECT_FALSE(std::filesystem::exists(marker)) << path;
  }
  // Directly in a folder every account may write, sticky or not: refused.
  const std::string sticky = dir.File("sticky");
  ASSERT_EQ(::mkdir(sticky.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  plant(sticky + "/tool", 0755, 0);
  auto in_sticky = RunSystemTool(Background(), sticky + "/tool", {}, 5s);
  ASSERT_FALSE(in_sticky);
  EXPECT_TRUE(Is(in_sticky.error(), ErrProgramWritable)) << in_sticky.error().Message();
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Root's program in root's folder below a sticky folder of root's (the
  // shared temporary folder, or this one): no other account can rename or
  // replace anything on the way, so it runs.
  ASSERT_EQ(::mkdir((sticky + "/safe").c_str(), 0755), 0);
  plant(sticky + "/safe/mine", 0755, 0);
  auto below = RunSystemTool(Background(), sticky + "/safe/mine", {}, 5s);
  ASSERT_TRUE(below) << below.error().Message();
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(ProcessFD, SignalsAndReapsItsOwnProcessOnly) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto fd = ProcessFD::Open(child);
  ASSERT_TRUE(fd);
  EXPECT_FALSE(fd->Exited());
  ASSERT_FALSE(fd->Signal(SIGTERM));
  auto exit = fd->Reap();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->Signaled);
  EXPECT_EQ(exit->Code, 128 + SIGTERM);
  // Reaped: the descriptor still names that process, which is gone, and no
  // later process that may get the same number.
  EXPECT_TRUE(Is(fd->Signal(SIGTERM), ErrProcessGone));
}

}  // namespace
}  // namespace qb::platform
