// The groups' layout on the unified hierarchy, against a folder tree that
// keeps the kernel's rules: a cgroup that holds a process hands no
// controllers to children, a cgroup that hands controllers down takes no
// process (the root is exempt from both), a controller's files exist only
// where the parent hands it down, and a cgroup with processes or children is
// not removed.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync/mutex.h"
#include "platform/resource_group.h"
#include "platform/sys_error.h"
#include "support/temp_dir.h"
#include "support/run_mark.h"

namespace qb::platform {
namespace {

namespace stdfs = std::filesystem;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::trunc) << text; }

std::vector<std::string> words(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool blank(const stdfs::path& p) { return words(slurp(p)).empty(); }

class KernelRulesCgroup final : public CgroupFiles {
 public:
  explicit KernelRulesCgroup(std::string root) : root_(std::move(root)) {}

  // A cgroup of the tree with its files, as the kernel shows a new one.
  void Make(const stdfs::path& dir, const std::string& procs = "") {
    stdfs::create_directories(dir);
    const std::string parent = dir == stdfs::path(root_) ? std::string("cpu memory pids io")
                                                      : slurp(dir.parent_path() / "cgroup.subtree_control");
    put(dir / "cgroup.controllers", parent);
    if (!stdfs::exists(dir / "cgroup.subtree_control")) put(dir / "cgroup.subtree_control", "");
    put(dir / "cgroup.procs", procs);
  }

  Error Write(const std::string& path, const std::string& value) override {
    {
      sync::MutexLock lock(writesMu_);
      writes_.push_back(path + "=" + value);
    }
    writesChanged_.NotifyAll();
    const stdfs::path file(path);
    const stdfs::path dir = file.parent_path();
    const std::string name = file.filename();
    const bool root = dir == stdfs::path(root_);
    if (!stdfs::is_directory(dir)) return SysError("open " + path, ENOENT);
    if (name == "cgroup.subtree_control") {
      if (!root && !blank(dir / "cgroup.procs")) return SysError("write " + path, EBUSY);
      std::vector<std::string> enabled = words(slurp(file));
      const std::vector<std::string> offered = words(slurp(dir / "cgroup.controllers"));
      for (const std::string& w : words(value)) {
        const std::string c = w.substr(1);
        if (std::find(offered.begin(), offered.end(), c) == offered.end()) return SysError("write " + path, ENOENT);
        if (w[0] == '+' && std::find(enabled.begin(), enabled.end(), c) == enabled.end()) enabled.push_back(c);
        if (w[0] == '-') std::erase(enabled, c);
      }
      std::string joined;
      for (const auto& c : enabled) joined += (joined.empty() ? "" : " ") + c;
      put(file, joined);
      for (const auto& child : stdfs::directory_iterator(dir)) {
        if (child.is_directory()) put(child.path() / "cgroup.controllers", joined);
      }
      return {};
    }
    if (name == "cgroup.procs") {
      if (!root && !blank(dir / "cgroup.subtree_control")) return SysError("write " + path, EBUSY);
      for (const auto& e : stdfs::recursive_directory_iterator(root_)) {
        if (e.path().filename() != "cgroup.procs") continue;
        std::vector<std::string> pids = words(slurp(e.path()));
        std::erase(pids, value);
        std::string joined;
        for (const auto& p : pids) joined += p + "\n";
        put(e.path(), joined);
      }
      std::ofstream(file, std::ios::app) << value << "\n";
      return {};
    }
    // A controller's interface file is there only where the controller is.
    const std::string controller = name.substr(0, name.find('.'));
    const std::vector<std::string> mine = words(slurp(dir / "cgroup.controllers"));
    if (controller != "cgroup" && std::find(mine.begin(), mine.end(), controller) == mine.end()) {
      return SysError("open " + path, ENOENT);
    }
    put(file, value);
    return {};
  }

  Error MakeDir(const std::string& path) override {
    if (stdfs::is_directory(path)) return {};
    if (!stdfs::is_directory(stdfs::path(path).parent_path())) return SysError("create resource group " + path, ENOENT);
    Make(path);
    return {};
  }

  Error RemoveDir(const std::string& path) override {
    if (!stdfs::is_directory(path)) return {};
    for (const auto& e : stdfs::directory_iterator(path)) {
      if (e.is_directory()) return Errorf("remove resource group %s: %w", path, ErrResourceGroupBusy);
    }
    if (!blank(stdfs::path(path) / "cgroup.procs")) return Errorf("remove resource group %s: %w", path, ErrResourceGroupBusy);
    stdfs::remove_all(path);
    return {};
  }

  // Waits until the write of that "path=value" was made (by another
  // thread), up to a minute; whether it was.
  bool WaitForWrite(const std::string& entry) {
    sync::UniqueLock lock(writesMu_);
    return writesChanged_.WaitFor(lock, std::chrono::minutes(1), [&]() REQUIRES(writesMu_) {
      return std::find(writes_.begin(), writes_.end(), entry) != writes_.end();
    });
  }

  // Every "path=value" written, in order.
  std::vector<std::string> Writes() {
    sync::MutexLock lock(writesMu_);
    return writes_;
  }

 private:
  std::string root_;
  std::vector<std::string> writes_ GUARDED_BY(writesMu_);
  sync::Mutex writesMu_;
  sync::CondVar writesChanged_;
};

class UnifiedLayout : public ::testing::Test {
 protected:
  UnifiedLayout() : root(dir.File("cgroup")), tree(root) {
    tree.Make(root, "1\n");
    put(stdfs::path(root) / "cgroup.subtree_control", "cpu memory pids io");
    tree.Make(stdfs::path(root) / "system.slice");
    put(stdfs::path(root) / "system.slice" / "cgroup.subtree_control", "cpu memory pids");
  }
  CgroupPlace place(const std::string& path, pid_t self) {
    CgroupPlace p;
    p.UnifiedMount = root;
    p.UnifiedPath = path;
    p.Self = self;
    return p;
  }
  std::string unit() const { return root + "/system.slice/quillbrook.service"; }

  test::TempDir dir;
  std::string root;
  KernelRulesCgroup tree;
};

TEST_F(UnifiedLayout, TheFakeKeepsTheKernelsRules) {
  tree.Make(unit(), "4242\n");
  EXPECT_TRUE(tree.Write(unit() + "/cgroup.subtree_control", "+memory"));  // holds a process
  tree.Make(unit() + "/leaf");
  EXPECT_FALSE(tree.Write(unit() + "/leaf/cgroup.procs", "4242"));
  EXPECT_FALSE(tree.Write(unit() + "/cgroup.subtree_control", "+memory"));
  EXPECT_TRUE(tree.Write(unit() + "/cgroup.procs", "4242"));  // hands a controller down
  EXPECT_TRUE(Is(tree.RemoveDir(unit() + "/leaf"), ErrResourceGroupBusy));
}

// Under its unit the service sits alone in a delegated cgroup: it moves into
// its leaf, hands memory and cpu to the unit's children, and each group is a
// sibling leaf with its limits and members.
TEST_F(UnifiedLayout, UnderItsUnitTheServiceMovesIntoItsLeafAndGroupsAreSiblings) {
  tree.Make(unit(), "4242\n");
  ResourceGroups groups(tree, place("/system.slice/quillbrook.service", 4242));
  auto hierarchy = groups.Hierarchy();
  ASSERT_TRUE(hierarchy) << hierarchy.error().Message();
  EXPECT_EQ(*hierarchy, "cgroup2");
  EXPECT_EQ(groups.ServiceLeaf(), unit() + "/service");
  EXPECT_EQ(words(slurp(unit() + "/service/cgroup.procs")), std::vector<std::string>{"4242"});
  EXPECT_TRUE(blank(unit() + "/cgroup.procs"));
  EXPECT_EQ(words(slurp(unit() + "/cgroup.subtree_control")), (std::vector<std::string>{"memory", "cpu"}));

  auto group = groups.Open("quillbrook-game-a", true);
  ASSERT_TRUE(group) << group.error().Message();
  EXPECT_EQ(group->Paths(), std::vector<std::string>{unit() + "/quillbrook-game-a"});
  ASSERT_FALSE(group->SetLimits({.MemoryBytes = 134217728, .CPUWeight = 50, .CPUCapMilli = 1500}));
  EXPECT_EQ(slurp(unit() + "/quillbrook-game-a/memory.max"), "134217728");
  EXPECT_EQ(slurp(unit() + "/quillbrook-game-a/cpu.max"), "150000 100000");
  ASSERT_FALSE(group->AddProcess(4343));
  EXPECT_EQ(*group->Processes(), std::vector<pid_t>{4343});
  ASSERT_TRUE(groups.Open("tool-1", true));
  EXPECT_EQ(*groups.List("quillbrook-game-"), std::vector<std::string>{"quillbrook-game-a"});
  EXPECT_EQ(*groups.List(""), (std::vector<std::string>{"quillbrook-game-a", "tool-1"}));
  EXPECT_FALSE(groups.Open("service", true)) << "the service's leaf is no group";
  EXPECT_TRUE(Is(group->Remove(), ErrResourceGroupBusy));

  // No write ever reached the subtree_control of a cgroup with processes:
  // the fake would have refused it, and every write above succeeded.
  for (const std::string& w : tree.Writes()) EXPECT_EQ(w.find("/service/cgroup.subtree_control"), std::string::npos) << w;
}

// A run started again inside the leaf (its predecessor died there) finds the
// groups the last run left, its own among others it must leave alone.
TEST_F(UnifiedLayout, ARestartedServiceFindsItsLeafAndGroupsAgain) {
  tree.Make(unit());
  put(unit() + "/cgroup.subtree_control", "memory cpu");
  tree.Make(unit() + "/service", "5151\n");
  tree.Make(unit() + "/quillbrook-game-a", "4343\n");
  tree.Make(unit() + "/tool-7");
  ResourceGroups groups(tree, place("/system.slice/quillbrook.service/service", 5151));
  ASSERT_TRUE(groups.Hierarchy()) << groups.Hierarchy().error().Message();
  EXPECT_EQ(groups.ServiceLeaf(), unit() + "/service");
  auto game = groups.Open("quillbrook-game-a", false);
  ASSERT_TRUE(game);
  EXPECT_TRUE(game->Exists());
  EXPECT_EQ(*game->Processes(), std::vector<pid_t>{4343});
  EXPECT_EQ(*groups.List("tool-"), std::vector<std::string>{"tool-7"});
  ASSERT_FALSE(groups.Open("tool-7", false)->Remove());
  EXPECT_TRUE(stdfs::exists(unit() + "/quillbrook-game-a"));
  EXPECT_TRUE(stdfs::exists(unit() + "/service"));
}

// A cgroup shared with other processes (a console host in a login session)
// is not rearranged: the groups are unavailable, with the reason, and
// nothing was written.
TEST_F(UnifiedLayout, ASharedCgroupIsLeftAsItIsAndSaysWhy) {
  tree.Make(root + "/user.slice/session-3.scope", "777\n4242\n");
  put(root + "/user.slice/cgroup.controllers", "cpu memory pids");
  put(root + "/user.slice/cgroup.subtree_control", "cpu memory pids");
  put(root + "/user.slice/session-3.scope/cgroup.controllers", "cpu memory pids");
  ResourceGroups groups(tree, place("/user.slice/session-3.scope", 4242));
  auto hierarchy = groups.Hierarchy();
  ASSERT_FALSE(hierarchy);
  EXPECT_TRUE(Is(hierarchy.error(), ErrResourceControllerUnavailable));
  EXPECT_NE(hierarchy.error().Message().find("holds processes other than the service's"), std::string::npos)
      << hierarchy.error().Message();
  EXPECT_TRUE(tree.Writes().empty());
  EXPECT_FALSE(groups.Open("quillbrook-game-a", true));
}

// In the root cgroup (exempt from the rule) the groups get a folder of their
// own, and without the controllers on either hierarchy there are none.
TEST_F(UnifiedLayout, TheRootCgroupAndMissingControllers) {
  {
    ResourceGroups groups(tree, place("/", 1));
    ASSERT_TRUE(groups.Hierarchy()) << groups.Hierarchy().error().Message();
    auto group = groups.Open("quillbrook-game-b", true);
    ASSERT_TRUE(group);
    EXPECT_EQ(group->Paths(), std::vector<std::string>{root + "/quillbrook/quillbrook-game-b"});
    EXPECT_FALSE(group->SetLimits({.MemoryBytes = 1 << 20}));
  }
  tree.Make(root + "/bare", "9\n");
  put(root + "/bare/cgroup.controllers", "pids");
  ResourceGroups bare(tree, place("/bare", 9));
  auto hierarchy = bare.Hierarchy();
  ASSERT_FALSE(hierarchy);
  EXPECT_TRUE(Is(hierarchy.error(), ErrResourceControllerUnavailable));
}

// On a host whose unified hierarchy delegates memory and cpu to this process
// the same layout runs for real.
// The tree of a kernel without cgroup.kill whose member list of one group
// names a real process: while it lives (its PID stays its own), or only on
// the first read (the member ended and its PID went to another process).
class ListedProcess final : public CgroupFiles {
 public:
  ListedProcess(CgroupFiles& tree, std::string group, pid_t pid, bool member)
      : tree_(tree), procs_(std::move(group) + "/cgroup.procs"), pid_(pid), member_(member) {}
  Result<std::string> Read(const std::string& path) const override {
    if (path != procs_) return tree_.Read(path);
    const bool first = reads_++ == 0;
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(stat, line);
    const bool running = !line.empty() && line[line.rfind(')') + 2] != 'Z';
    return (member_ ? running : first) ? std::to_string(pid_) + "\n" : std::string();
  }
  Error Write(const std::string& path, const std::string& value) override {
    if (path.ends_with("/cgroup.kill")) return SysError("open " + path, ENOENT);
    return tree_.Write(path, value);
  }
  Error MakeDir(const std::string& path) override { return tree_.MakeDir(path); }
  Error RemoveDir(const std::string& path) override { return tree_.RemoveDir(path); }

 private:
  CgroupFiles& tree_;
  std::string procs_;
  pid_t pid_;
  bool member_;
  mutable int reads_ = 0;
};

// Killing a group signals the processes that are its members when signalled,
// never the one a PID read from an earlier list now names.
TEST_F(UnifiedLayout, KillingAGroupSignalsOnlyItsMembers) {
  struct Case {
    std::string_view name;
    bool member;
  };
  for (const Case& c : {Case{"a member", true}, Case{"a reused PID", false}}) {
    SCOPED_TRACE(std::string(c.name));
    tree.Make(unit(), "4242\n");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::pause();
      ::_exit(0);
    }
    ListedProcess files(tree, unit() + "/quillbrook-game-a", child, c.member);
    ResourceGroups groups(files, place("/system.slice/quillbrook.service", 4242));
    auto group = groups.Open("quillbrook-game-a", true);
    ASSERT_TRUE(group) << group.error().Message();
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
    EXPECT_FALSE(group->Kill(ctx));
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), c.member ? child : 0);
    if (c.member) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    } else {
      ::kill(child, SIGKILL);  // not yet reaped: still this test's child
      ::waitpid(child, &status, 0);
    }
    stdfs::remove_all(unit());
  }
}

// The tree of a kernel with cgroup.kill, counting how often the member list
// of one group is read; that list names a real process while it runs. The
// kernel's kill is the test's own to give (the fake kills nothing).
class CountedMembers final : public CgroupFiles {
 public:
  CountedMembers(CgroupFiles& tree, std::string group, pid_t pid)
      : tree_(tree), procs_(std::move(group) + "/cgroup.procs"), pid_(pid) {}
  Result<std::string> Read(const std::string& path) const override {
    if (path != procs_) return tree_.Read(path);
    ++reads;
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string line;
    std::getline(stat, line);
    const bool running = !line.empty() && line[line.rfind(')') + 2] != 'Z';
    return running ? std::to_string(pid_) + "\n" : std::string();
  }
  Error Write(const std::string& path, const std::string& value) override { return tree_.Write(path, value); }
  Error MakeDir(const std::string& path) override { return tree_.MakeDir(path); }
  Error RemoveDir(const std::string& path) override { return tree_.RemoveDir(path); }
  mutable std::atomic<int> reads{0};

 private:
  CgroupFiles& tree_;
  std::string procs_;
  pid_t pid_;
};

pid_t pausedChild() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  return child;
}

// Kill waits for the kernel to say the group is empty: on the unified
// hierarchy its cgroup.events turns to "populated 0" (here the test writes
// it, as the kernel would once the last member is gone), and the members are
// not listed again and again meanwhile.
TEST_F(UnifiedLayout, KillWaitsForTheGroupsEventsToSayItIsEmpty) {
  tree.Make(unit(), "4242\n");
  const pid_t child = pausedChild();
  ASSERT_GT(child, 0);
  CountedMembers files(tree, unit() + "/quillbrook-game-b", child);
  ResourceGroups groups(files, place("/system.slice/quillbrook.service", 4242));
  auto group = groups.Open("quillbrook-game-b", true);
  ASSERT_TRUE(group) << group.error().Message();
  const stdfs::path events = stdfs::path(unit()) / "quillbrook-game-b" / "cgroup.events";
  put(events, "populated 1\nfrozen 0\n");

  std::atomic<bool> done{false};
  Error killed;
  std::thread kill([&] {
    auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
    killed = group->Kill(ctx);
    done = true;
  });
  // Once the kernel's kill was asked for, Kill is given a while to return
  // too early.
  EXPECT_TRUE(tree.WaitForWrite(unit() + "/quillbrook-game-b/cgroup.kill=1")) << "the kernel's kill was never asked for";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(done) << "Kill returned while the group was still populated";
  EXPECT_LE(files.reads.load(), 3) << "the member list was polled while the kernel had not said the group is empty";
  // The kernel ends the member and says so.
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  put(events, "populated 0\nfrozen 0\n");
  kill.join();
  EXPECT_FALSE(killed) << killed.Message();
  stdfs::remove_all(unit());
}

// Without the events file (the v1 hierarchies, or a kernel that lacks it),
// Kill waits on the descriptors of the processes it killed: a real process
// here, ended by the test a while after the kernel's kill was asked for.
TEST_F(UnifiedLayout, WithoutEventsKillWaitsForTheProcessesItself) {
  tree.Make(unit(), "4242\n");
  const pid_t child = pausedChild();
  ASSERT_GT(child, 0);
  CountedMembers files(tree, unit() + "/quillbrook-game-c", child);
  ResourceGroups groups(files, place("/system.slice/quillbrook.service", 4242));
  auto group = groups.Open("quillbrook-game-c", true);
  ASSERT_TRUE(group) << group.error().Message();
  ASSERT_FALSE(stdfs::exists(stdfs::path(unit()) / "quillbrook-game-c" / "cgroup.events"));

  // Timed from before the ender starts, so its 300 ms lie inside the
  // measured wait however late this thread runs again.
  const auto started = std::chrono::steady_clock::now();
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(child, SIGKILL);
  });
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(30));
  Error killed = group->Kill(ctx);
  const auto took = std::chrono::steady_clock::now() - started;
  ender.join();
  EXPECT_FALSE(killed) << killed.Message();
  EXPECT_GE(took, std::chrono::milliseconds(250));
  EXPECT_LE(files.reads.load(), 3) << "the member list was polled while the process had not exited";
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  stdfs::remove_all(unit());
}

TEST(ResourceGroupUnified, RunsOnADelegatedUnifiedHierarchy) {
  CgroupPlace place = CgroupPlace::OfThisProcess();
  if (place.UnifiedMount.empty() || place.UnifiedPath.empty() || !place.V1.empty()) {
    GTEST_SKIP() << "this host has no unified cgroup hierarchy with this process in it (cgroup v1 is mounted): the "
                    "v2 layout is checked against the fake tree only";
  }
  CgroupFiles kernel;
  ResourceGroups groups(kernel, place);
  auto hierarchy = groups.Hierarchy();
  if (!hierarchy) GTEST_SKIP() << "the unified hierarchy is not delegated to this process: " << hierarchy.error().Message();
  auto group = groups.Open("qbtest-unified-" + test::RunMark(), true);
  ASSERT_TRUE(group) << group.error().Message();
  EXPECT_FALSE(group->SetLimits({.MemoryBytes = 64 << 20}));
  EXPECT_FALSE(group->Remove());
}

// The layout of UnderItsUnitTheServiceMovesIntoItsLeafAndGroupsAreSiblings
// on the kernel's own hierarchy, read back from its files: run as the
// service's unit runs it (Delegate=cpu memory, alone in the unit's cgroup;
// the field roads start it so in a Debian machine under systemd), the process
// moves into its leaf, the unit's cgroup hands memory and cpu down, and a
// game's group is a sibling leaf with its ceiling, weight and cap, holding
// its member until the group is killed.
TEST(ResourceGroupUnified, UnderADelegatingUnitAGameGroupIsASiblingLeafWithItsLimitsAndMembers) {
  CgroupPlace place = CgroupPlace::OfThisProcess();
  if (place.UnifiedMount.empty() || place.UnifiedPath.empty() || !place.V1.empty()) {
    GTEST_SKIP() << "this host has no unified cgroup hierarchy with this process in it (cgroup v1 is mounted): the "
                    "v2 layout is checked against the fake tree only";
  }
  // A test before this one may have moved the process into its leaf already,
  // as a restarted service finds itself there.
  std::string unitPath = place.UnifiedPath;
  if (unitPath.ends_with("/service")) unitPath.resize(unitPath.size() - std::string_view("/service").size());
  const std::string unit = place.UnifiedMount + unitPath;
  const std::string alone = place.UnifiedPath == unitPath ? unit : unit + "/service";
  if (words(slurp(alone + "/cgroup.procs")) != std::vector<std::string>{std::to_string(::getpid())} ||
      ::access((unit + "/cgroup.subtree_control").c_str(), W_OK) != 0) {
    GTEST_SKIP() << "this process is not alone in a cgroup delegated to it (" << place.UnifiedPath
                 << "), as the service is under its unit";
  }
  CgroupFiles kernel;
  ResourceGroups groups(kernel, place);
  auto hierarchy = groups.Hierarchy();
  ASSERT_TRUE(hierarchy) << hierarchy.error().Message();
  EXPECT_EQ(*hierarchy, "cgroup2");
  EXPECT_EQ(groups.ServiceLeaf(), unit + "/service");
  EXPECT_EQ(slurp("/proc/self/cgroup"), "0::" + unitPath + "/service\n");
  std::vector<std::string> handed = words(slurp(unit + "/cgroup.subtree_control"));
  std::sort(handed.begin(), handed.end());
  EXPECT_EQ(handed, (std::vector<std::string>{"cpu", "memory"}));
  EXPECT_TRUE(blank(unit + "/service/cgroup.subtree_control"));

  const std::string name = "qbtest-game-" + test::RunMark();
  auto group = groups.Open(name, true);
  ASSERT_TRUE(group) << group.error().Message();
  const std::string folder = unit + "/" + name;
  EXPECT_EQ(group->Paths(), std::vector<std::string>{folder});
  ASSERT_FALSE(group->SetLimits({.MemoryBytes = 64 << 20, .CPUWeight = 50, .CPUCapMilli = 1500}));
  EXPECT_EQ(slurp(folder + "/memory.max"), "67108864\n");
  EXPECT_EQ(slurp(folder + "/memory.swap.max"), "0\n");
  EXPECT_EQ(slurp(folder + "/cpu.weight"), "50\n");
  EXPECT_EQ(slurp(folder + "/cpu.max"), "150000 100000\n");

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (;;) ::pause();
  }
  ASSERT_FALSE(group->AddProcess(child));
  EXPECT_EQ(slurp("/proc/" + std::to_string(child) + "/cgroup"), "0::" + unitPath + "/" + name + "\n");
  EXPECT_EQ(*group->Processes(), std::vector<pid_t>{child});
  EXPECT_TRUE(Is(group->Remove(), ErrResourceGroupBusy));
  ASSERT_FALSE(group->Kill(Context()));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_TRUE(blank(folder + "/cgroup.procs"));
  EXPECT_FALSE(group->Remove());
  EXPECT_FALSE(stdfs::exists(folder));
}

}  // namespace
}  // namespace qb::platform
