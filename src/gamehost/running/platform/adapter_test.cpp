// The adapter against real child processes, accounts, cgroups and nftables
// tables: /bin/sh scripts in a temporary folder, run as instance accounts the
// tests make. Every test uses instance IDs of its own; every game a test
// starts is ended when the fixture's adapter is destroyed, and the accounts
// and groups are removed, also after a failed assertion.
#include "gamehost/running/platform/adapter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/capability.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "gamehost/nodestate/node/local_directory_platform.h"
#include "gamehost/running/platform/adapter_internal.h"
#include "gamehost/nodestate/runtime/failure.h"
#include "gamehost/running/playercount/console.h"
#include "gamehost/running/runtime/unknown_exit.h"
#include "modmanager/domain/errors.h"
#include "modmanager/domain/values.h"
#include "platform/protected_folder.h"
#include "platform/resource_group.h"
#include "platform/sid.h"
#include "platform/system_account.h"
#include "platform/tree_access.h"
#include "support/run_command.h"
#include "support/gamehost/fake_game/fake_game.h"
#include "support/link_race.h"
#include "support/temp_dir.h"

namespace qb::gamehost::hostplatform {
namespace {

using namespace std::chrono_literals;
using runtime::ProcessHandle;

// A version 4 form unique to this test process and call.
std::string freshInstanceID() {
  static std::atomic<unsigned> counter{0};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-8%03x-%012x", static_cast<unsigned>(::getpid()),
                counter++ & 0xffff, static_cast<unsigned>(::time(nullptr)) & 0xfff, 0x1a2u, 0x5eedu);
  return buf;
}

// The same in the UUIDv7 form the console store takes.
std::string freshConsoleInstanceID() {
  std::string id = freshInstanceID();
  id[14] = '7';
  return id;
}

// Removes what the adapter made for an instance, whatever state a failed
// test left it in.
void removeInstanceLeftovers(const std::string& instance) {
  if (auto group = qb::platform::ResourceGroup::Open(instanceGroupName(instance), false)) {
    (void)group->Kill(Background());
    (void)group->Remove();
  }
  (void)qb::platform::RemoveSystemAccount(Background(), instanceAccountName(instance),
                                          ::qb::platform::NoRecordedFolders);
}

std::string codeOf(const Error& err) {
  const auto* f = As<runtime::Failure>(err);
  return f ? f->Code : "";
}
std::string operationOf(const Error& err) {
  const auto* f = As<runtime::Failure>(err);
  return f ? f->Operation : "";
}

runtime::ResourcePolicy validPolicy() {
  runtime::ResourcePolicy p;
  p.PolicyRevision = 1;
  p.EstimateRevision = 1;
  p.MemoryBytes = 64ULL << 20;
  p.CPUWeight = 50;
  p.DiskReservePercent = 5;
  return p;
}

// Polls until pred holds or 60 s pass: for states only the child decides
// when to reach.
template <typename Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The game may run as "nobody": it must reach the folder and write in
    // its work folder.
    ::chmod(dir_.path().c_str(), 0755);
    work_ = dir_.File("work");
    ::mkdir(work_.c_str(), 0777);
    ::chmod(work_.c_str(), 0777);
    // The instances' folders are anchored on the test's folder, as the game
    // host's layout anchors them on its storage root.
    ASSERT_FALSE(anchor_->Bind([root = dir_.path().string()](const Context&, std::string_view) {
      return fs::Dir::Open(root);
    }));
    adapter_ = CurrentForLocalDesktop(
        {.HelperExecutable = "/usr/bin/quillbrook-service", .StorageRoot = anchor_, .Clock = &SystemClockInstance()});
  }

  void TearDown() override {
    adapter_.reset();
    removeInstanceLeftovers(kInstance);
    removeInstanceLeftovers(kOtherInstance);
    removeInstanceLeftovers(kConsoleInstance);
  }

  // A script in the folder, executable by everyone.
  std::string script(const std::string& name, const std::string& body, mode_t mode = 0755) {
    std::string path = dir_.Write(name, "#!/bin/sh\n" + body).string();
    ::chmod(path.c_str(), mode);
    return path;
  }

  runtime::InstanceIdentity prepare() { return prepare(kInstance); }
  runtime::InstanceIdentity prepare(std::string_view instance) {
    auto identity = adapter_->PrepareIdentity(ctx_, instance);
    EXPECT_TRUE(identity) << identity.error().Message();
    return identity.value_or(runtime::InstanceIdentity{});
  }

  runtime::ResourceHandle group(const runtime::InstanceIdentity& identity) {
    auto handle = adapter_->CreateResourceGroup(ctx_, identity, validPolicy());
    EXPECT_TRUE(handle) << handle.error().Message();
    return handle.value_or(runtime::ResourceHandle{});
  }

  runtime::ProcessSpec spec(const std::string& executable) {
    runtime::ProcessSpec s;
    s.Executable = executable;
    s.WorkingDirectory = work_;
    s.GracefulStopTimeout = 30s;
    return s;
  }

  // Prepares the instance and starts the script; fails the test when the
  // start fails.
  ProcessHandle start(const runtime::ProcessSpec& s) { return startAs(kInstance, s); }
  ProcessHandle startAs(std::string_view instance, const runtime::ProcessSpec& s) {
    auto identity = prepare(instance);
    auto resources = group(identity);
    auto handle = adapter_->StartProcess(ctx_, identity, resources, s);
    EXPECT_TRUE(handle) << handle.error().Message();
    return handle.value_or(ProcessHandle{});
  }

  // Waits for the script's "touch ready", written once its traps are set.
  bool ready() {
    return eventually([&] { return ::access((work_ + "/ready").c_str(), F_OK) == 0; });
  }

  Result<runtime::ExitStatus> wait(const ProcessHandle& handle) {
    auto [ctx, cancel] = WithTimeout(ctx_, 60s);
    auto status = adapter_->WaitProcess(ctx, handle);
    cancel();
    return status;
  }

  template <typename T>
  T* as() {
    return dynamic_cast<T*>(adapter_.get());
  }

  const std::string kInstance = freshInstanceID();
  const std::string kOtherInstance = freshInstanceID();
  const std::string kConsoleInstance = freshConsoleInstanceID();
  test::TempDir dir_;
  std::string work_;
  Context ctx_;
  std::shared_ptr<StorageRootAnchor> anchor_ = std::make_shared<StorageRootAnchor>();
  std::unique_ptr<runtime::NativeAdapter> adapter_;
};

TEST_F(AdapterTest, ReportsEveryCapabilityAsRootAndNoneWithout) {
  auto caps = adapter_->Capabilities(ctx_);
  ASSERT_TRUE(caps) << caps.error().Message();
  EXPECT_FALSE(caps->ValidateForStart());

  // A service that is not root can isolate nothing: every capability is
  // absent and the supervisor refuses to prepare.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    auto unprivileged = CurrentForLocalDesktopWithConsoleHelper("", SystemClockInstance())->Capabilities(Background());
    ::_exit(unprivileged && *unprivileged == runtime::Capabilities{} ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Root without one right the game host uses (a unit bounding it less
  // CAP_KILL): the capabilities fail with that right's name, and only it.
  child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (::syscall(SYS_capget, &header, data) != 0) ::_exit(10);
    data[0].effective &= ~(1u << CAP_KILL);
    if (::syscall(SYS_capset, &header, data) != 0) ::_exit(10);
    auto refused = CurrentForLocalDesktopWithConsoleHelper("", SystemClockInstance())->Capabilities(Background());
    if (refused) ::_exit(11);
    const std::string message = refused.error().Message();
    ::_exit(message.find("lacks CAP_KILL (") != std::string::npos ? 0 : 12);
  }
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(AdapterTest, OffersItsOptionalInterfacesAndDeclaresItsRoles) {
  EXPECT_NE(as<runtime::MainProcessProbe>(), nullptr);
  EXPECT_NE(as<runtime::ProcessExitObserver>(), nullptr);
  EXPECT_NE(as<runtime::ProcessExitReleaser>(), nullptr);
  EXPECT_NE(as<runtime::ProcessMetricsSampler>(), nullptr);
  EXPECT_NE(as<runtime::ImmediateProcessTerminator>(), nullptr);
  EXPECT_NE(as<runtime::ManagedStdinStop>(), nullptr);
  EXPECT_NE(as<runtime::EncodedManagedStdinStop>(), nullptr);
  EXPECT_NE(as<runtime::InstanceProcessGroupObserver>(), nullptr);
  EXPECT_NE(as<runtime::InstanceResourceGroupReleaser>(), nullptr);
  EXPECT_NE(as<InstanceJobInspector>(), nullptr);
  // The roles its callers need are declared, not left to be found.
  EXPECT_NE(adapter_->Roles().Console, nullptr);
  EXPECT_EQ(adapter_->Roles().ConsolePlayers, as<runtime::ConsolePlayerCounter>());
  EXPECT_NE(as<runtime::LayoutAccessControl>(), nullptr);
  EXPECT_EQ(adapter_->LayoutAccess(), as<runtime::LayoutAccessControl>()) << "declared, not only implemented";
  EXPECT_NE(as<runtime::LayoutInstallDirectorySecurer>(), nullptr);
}

TEST_F(AdapterTest, PreparesAnUnprivilegedIdentity) {
  auto identity = prepare();
  EXPECT_TRUE(runtime::IdentityUsable(identity, kInstance));
  EXPECT_EQ(identity.Name, instanceAccountName(kInstance));
  EXPECT_EQ(identity.OpaqueID.rfind("S-1-22-1-", 0), 0U);
  // A system account without a login, as the account database says.
  auto [rc, entry] = test::RunCommand("getent passwd " + identity.Name);
  ASSERT_EQ(rc, 0);
  EXPECT_NE(entry.find(":/nonexistent:/usr/sbin/nologin"), std::string::npos) << entry;
  // Prepared again, it is the same account.
  EXPECT_EQ(prepare().OpaqueID, identity.OpaqueID);

  // An account an administrator made privileged is refused.
  test::RunCommand("getent group sudo >/dev/null || groupadd --system sudo");
  ASSERT_EQ(test::RunCommand("usermod -aG sudo " + identity.Name).first, 0);
  auto privileged = adapter_->PrepareIdentity(ctx_, kInstance);
  ASSERT_FALSE(privileged);
  EXPECT_TRUE(Is(privileged.error(), ErrInstanceIdentityPrivileged));
  auto bad = adapter_->PrepareIdentity(ctx_, "a/b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(operationOf(bad.error()), "validate_instance_id");
}

TEST_F(AdapterTest, RefusesResourceGroupsItCannotMake) {
  auto unprepared = adapter_->CreateResourceGroup(ctx_, runtime::InstanceIdentity{std::string(kInstance), "x", "y"},
                                                  validPolicy());
  ASSERT_FALSE(unprepared);
  EXPECT_TRUE(Is(unprepared.error(), ErrInstanceTokenUnavailable));

  auto identity = prepare();
  std::vector<runtime::ResourcePolicy> invalid(5, validPolicy());
  invalid[0].MemoryBytes += 1;
  invalid[1].CPUWeight = 0;
  invalid[2].CPUWeight = 101;
  invalid[3].CPUCapMilli = 150;
  invalid[4].DiskReservePercent = 4;
  for (const auto& policy : invalid) {
    auto refused = adapter_->CreateResourceGroup(ctx_, identity, policy);
    ASSERT_FALSE(refused);
    EXPECT_EQ(operationOf(refused.error()), "validate_resource_policy");
  }
  runtime::ResourcePolicy too_much = validPolicy();
  too_much.CPUCapMilli = 1'000'000;
  auto capped = adapter_->CreateResourceGroup(ctx_, identity, too_much);
  ASSERT_FALSE(capped);
  EXPECT_TRUE(Is(capped.error(), ErrCPUCapExceedsHost));

  auto handle = group(identity);
  EXPECT_EQ(handle.OpaqueID, resourceGroupKey(kInstance));
  EXPECT_EQ(handle.Policy, validPolicy());
  // The limits stand in the group's own files.
  auto made = qb::platform::ResourceGroup::Open(instanceGroupName(kInstance), false);
  ASSERT_TRUE(made);
  ASSERT_TRUE(made->Exists());
  std::string first = made->Paths().front();
  std::string limit = readText(first + (::access((first + "/memory.max").c_str(), F_OK) == 0 ? "/memory.max"
                                                                                             : "/memory.limit_in_bytes"));
  EXPECT_EQ(limit, std::to_string(64ULL << 20) + "\n");
}

TEST_F(AdapterTest, MeasuresTheVolumeOfAnInstanceNotYetCreated) {
  std::string root = dir_.File("instances/new");
  runtime::InstancePaths paths{root, root + "/install", root + "/config", root + "/save", root + "/log",
                               root + "/tmp"};
  auto m = adapter_->MeasureCapacity(ctx_, paths);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_TRUE(m->Complete);
  EXPECT_GT(m->MemoryTotalBytes, 0U);
  EXPECT_GE(m->DiskTotalBytes, m->DiskFreeBytes);
  paths.Install = "/elsewhere";
  EXPECT_FALSE(adapter_->MeasureCapacity(ctx_, paths));
}

TEST_F(AdapterTest, RunsTheGameInItsFolderWithAnIsolatedEnvironment) {
  ::setenv("QB_SERVICE_ONLY", "secret", 1);
  auto s = spec(script("game.sh",
                       "pwd > env.txt\nenv >> env.txt\necho \"$1|$2\" >> env.txt\necho \"uid=$(id -u)\" >> env.txt\n"
                       "cat /proc/self/cgroup >> env.txt\necho \"home=$(readlink \"$HOME\")\" >> env.txt\nexit 3\n"));
  s.Arguments = {"first arg", "second"};
  s.Environment = {"GAME_MODE=survival", "HOME=/srv/game", "LEVEL=1", "LEVEL=2", "XDG_CONFIG_HOME=/srv/config"};
  s.StartupEnvironment = {"STARTUP_ONLY=yes"};
  ProcessHandle handle = start(s);
  EXPECT_EQ(handle.InstanceID, kInstance);
  EXPECT_GT(handle.PID, 0);
  EXPECT_EQ(handle.OpaqueID, processKey(handle.PID, handle.StartMarker));

  auto status = wait(handle);
  ::unsetenv("QB_SERVICE_ONLY");
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, (runtime::ExitStatus{3, false, false}));

  std::string out = readText(work_ + "/env.txt");
  EXPECT_EQ(out.rfind(work_ + "\n", 0), 0U) << out;
  EXPECT_NE(out.find("GAME_MODE=survival\n"), std::string::npos);
  // The start-up entries are honoured; a later entry of a name wins; the
  // profile variables are the instance's own.
  EXPECT_NE(out.find("STARTUP_ONLY=yes\n"), std::string::npos) << out;
  EXPECT_NE(out.find("LEVEL=2\n"), std::string::npos);
  EXPECT_EQ(out.find("LEVEL=1\n"), std::string::npos);
  EXPECT_EQ(out.find("HOME=/srv/game\n"), std::string::npos);
  // Named by the descriptor of the working directory held, left open.
  EXPECT_NE(out.find("HOME=/proc/self/fd/8\n"), std::string::npos) << out;
  EXPECT_NE(out.find("TMPDIR=/proc/self/fd/9\n"), std::string::npos) << out;
  EXPECT_NE(out.find("XDG_CONFIG_HOME=/proc/self/fd/8/.config\n"), std::string::npos) << out;
  EXPECT_NE(out.find("home=" + work_ + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("/srv/config"), std::string::npos) << out;
  EXPECT_NE(out.find("USER=" + instanceAccountName(kInstance) + "\n"), std::string::npos);
  // As the instance's own account, inside the instance's own group.
  auto account = qb::platform::LookupSystemAccount(instanceAccountName(kInstance));
  ASSERT_TRUE(account);
  EXPECT_NE(out.find("uid=" + std::to_string(account->UID) + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find(instanceGroupName(kInstance)), std::string::npos) << out;
  EXPECT_NE(out.find("PATH=/usr/local/sbin"), std::string::npos);
  EXPECT_NE(out.find("first arg|second"), std::string::npos);
  EXPECT_EQ(out.find("QB_SERVICE_ONLY"), std::string::npos) << out;
}

TEST_F(AdapterTest, ClassifiesStartFailures) {
  auto identity = prepare();
  auto resources = group(identity);
  std::string garbage = dir_.Write("garbage", std::string("\x7f\x01\x02\x03junk", 8)).string();
  ::chmod(garbage.c_str(), 0755);
  struct Case {
    std::string executable;
    std::string_view code;
  } cases[] = {
      {dir_.File("missing"), runtime::kStartExecutableUnavailable},
      {script("plain.sh", "exit 0\n", 0644), runtime::kStartPermissionDenied},
      {garbage, runtime::kStartExecutableInvalid},
  };
  for (const Case& c : cases) {
    auto started = adapter_->StartProcess(ctx_, identity, resources, spec(c.executable));
    ASSERT_FALSE(started) << c.executable;
    EXPECT_EQ(codeOf(started.error()), c.code) << c.executable << ": " << started.error().Message();
    EXPECT_EQ(operationOf(started.error()), "create_game_process");
  }
  // A failed start leaves nothing in the job.
  EXPECT_FALSE(as<runtime::InstanceProcessGroupObserver>()->InstanceProcessGroupAlive(ctx_, kInstance).value());
}

TEST_F(AdapterTest, RefusesStartsWithoutItsIdentityAndGroup) {
  auto identity = prepare();
  auto resources = group(identity);
  auto s = spec(script("game.sh", "exit 0\n"));

  auto other = prepare(kOtherInstance);
  auto foreign = adapter_->StartProcess(ctx_, other, resources, s);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(Is(foreign.error(), ErrIdentityOrJobUnavailable));

  ASSERT_FALSE(adapter_->DestroyResourceGroup(ctx_, resources));
  auto destroyed = adapter_->StartProcess(ctx_, identity, resources, s);
  ASSERT_FALSE(destroyed);
  EXPECT_TRUE(Is(destroyed.error(), ErrIdentityOrJobUnavailable));
  EXPECT_TRUE(Is(adapter_->DestroyResourceGroup(ctx_, resources), ErrJobOwnershipInvalid));
}

TEST_F(AdapterTest, StopsGracefullyAndRecordsTheStopAsExpected) {
  ProcessHandle handle =
      start(spec(script("game.sh", "trap 'exit 0' TERM\ntouch ready\nwhile :; do sleep 1; done\n")));
  ASSERT_TRUE(ready());
  EXPECT_TRUE(adapter_->CheckProcessAlive(ctx_, handle).value());
  EXPECT_TRUE(as<runtime::MainProcessProbe>()->CheckMainProcessAlive(ctx_, handle).value());
  auto sample = as<runtime::ProcessMetricsSampler>()->SampleProcessMetrics(ctx_, handle);
  ASSERT_TRUE(sample) << sample.error().Message();
  EXPECT_GT(sample->MemoryBytes, 0U);

  EXPECT_FALSE(adapter_->StopProcess(ctx_, handle, 60s, false));
  auto status = wait(handle);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (runtime::ExitStatus{0, false, true}));
  EXPECT_FALSE(adapter_->CheckProcessAlive(ctx_, handle).value());
  EXPECT_FALSE(as<runtime::MainProcessProbe>()->CheckMainProcessAlive(ctx_, handle).value());
  auto exited = as<runtime::ProcessMetricsSampler>()->SampleProcessMetrics(ctx_, handle);
  ASSERT_FALSE(exited);
  EXPECT_EQ(operationOf(exited.error()), "sample_process_exited");
  // A second stop finds nothing to do.
  EXPECT_FALSE(adapter_->StopProcess(ctx_, handle, 60s, false));
}

TEST_F(AdapterTest, GracefulTimeoutLeavesTheGameForAForcedStop) {
  ProcessHandle handle = start(spec(script("game.sh", "trap '' TERM\ntouch ready\nwhile :; do sleep 1; done\n")));
  ASSERT_TRUE(ready());
  Error timed_out = adapter_->StopProcess(ctx_, handle, 100ms, false);
  EXPECT_EQ(codeOf(timed_out), runtime::kGracefulStopTimedOut);
  EXPECT_EQ(operationOf(timed_out), "wait_job_exit");
  EXPECT_TRUE(adapter_->CheckProcessAlive(ctx_, handle).value());

  EXPECT_FALSE(as<runtime::ImmediateProcessTerminator>()->ForceStopProcess(ctx_, handle));
  auto status = wait(handle);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (runtime::ExitStatus{128 + SIGKILL, false, true}));
}

TEST_F(AdapterTest, ForcedStopEndsTheTreeAfterItsGrace) {
  ProcessHandle handle =
      start(spec(script("game.sh", "trap '' TERM\nsleep 300 &\ntouch ready\nwhile :; do sleep 1; done\n")));
  ASSERT_TRUE(ready());
  EXPECT_FALSE(adapter_->StopProcess(ctx_, handle, 0s, true));
  // The whole tree is gone, the background child included.
  EXPECT_EQ(as<InstanceJobInspector>()->InstanceJobProcessIDs(ctx_, handle).value().size(), 0U);
  EXPECT_TRUE(wait(handle).value().Expected);
  EXPECT_FALSE(adapter_->CheckProcessAlive(ctx_, handle).value());
}

TEST_F(AdapterTest, TheTreeOutlivesItsMainProcess) {
  auto observer = as<runtime::ProcessExitObserver>();
  ProcessHandle handle = start(spec(script("game.sh", "sleep 300 &\nexit 7\n")));
  ASSERT_TRUE(eventually([&] { return observer->ObserveProcessExit(ctx_, handle).Exited; }));
  auto seen = observer->ObserveProcessExit(ctx_, handle);
  EXPECT_EQ(seen.Status.ExitCode, 7);
  EXPECT_FALSE(seen.WaitError);

  EXPECT_TRUE(adapter_->CheckProcessAlive(ctx_, handle).value());
  EXPECT_FALSE(as<runtime::MainProcessProbe>()->CheckMainProcessAlive(ctx_, handle).value());
  auto pids = as<InstanceJobInspector>()->InstanceJobProcessIDs(ctx_, handle);
  ASSERT_TRUE(pids);
  EXPECT_EQ(pids->size(), 1U);
  Error running = as<InstanceJobInspector>()->ConfirmInstanceStopped(ctx_, kInstance);
  EXPECT_EQ(operationOf(running), "unbound_instance_job_running");
  EXPECT_TRUE(Is(as<runtime::InstanceResourceGroupReleaser>()->ReleaseInstanceResourceGroup(ctx_, kInstance),
                 ErrJobStillRunning));
  // One game per job: the next start waits for the tree to end.
  auto again = adapter_->StartProcess(ctx_, prepare(), runtime::ResourceHandle{std::string(kInstance),
                                                                               resourceGroupKey(kInstance), {}},
                                      spec(script("next.sh", "exit 0\n")));
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrJobStillRunning));

  // The main process is gone, so no stop request is sent; the job is ended.
  EXPECT_FALSE(adapter_->StopProcess(ctx_, handle, 100ms, true));
  auto status = wait(handle);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->ExitCode, 7);
  EXPECT_FALSE(as<InstanceJobInspector>()->ConfirmInstanceStopped(ctx_, kInstance));
  EXPECT_FALSE(as<runtime::InstanceResourceGroupReleaser>()->ReleaseInstanceResourceGroup(ctx_, kInstance));
}

TEST_F(AdapterTest, WritesStopLinesToManagedStdin) {
  auto stdin_stop = as<runtime::EncodedManagedStdinStop>();
  auto s = spec(script("game.sh", "read line\necho \"$line\" > got.txt\nexit 0\n"));
  s.ManagedStdin = true;
  ProcessHandle handle = start(s);
  EXPECT_EQ(operationOf(stdin_stop->WriteEncodedStopLine(ctx_, handle, "", "UTF8")), "managed_stdin_request");
  EXPECT_EQ(operationOf(stdin_stop->WriteEncodedStopLine(ctx_, handle, std::string(129, 'a'), "UTF8")),
            "managed_stdin_request");
  EXPECT_EQ(operationOf(stdin_stop->WriteEncodedStopLine(ctx_, handle, "stop", "utf8")), "validate_stop_encoding");
  EXPECT_FALSE(as<runtime::ManagedStdinStop>()->WriteStopLine(ctx_, handle, "stop"));
  ASSERT_TRUE(wait(handle));
  EXPECT_EQ(readText(work_ + "/got.txt"), "stop\n");
  EXPECT_EQ(operationOf(stdin_stop->WriteEncodedStopLine(ctx_, handle, "stop", "UTF8")),
            "managed_stdin_process_exited");
}

TEST_F(AdapterTest, RefusesStopLinesWithoutManagedStdin) {
  ProcessHandle handle = start(spec(script("game.sh", "while :; do sleep 1; done\n")));
  auto stdin_stop = as<runtime::ManagedStdinStop>();
  EXPECT_EQ(operationOf(stdin_stop->WriteStopLine(ctx_, handle, "stop")), "managed_stdin_not_provisioned");
  ProcessHandle unknown = handle;
  unknown.OpaqueID = processKey(handle.PID + 1, handle.StartMarker);
  unknown.PID += 1;
  EXPECT_EQ(operationOf(stdin_stop->WriteStopLine(ctx_, unknown, "stop")), "managed_stdin_unavailable");
}

// The console lines of the instance's latest run as "SOURCE text".
std::vector<std::string> consoleLines(console::Store& store, const std::string& instance) {
  std::vector<std::string> out;
  auto page = store.Read(Background(), instance, "", console::MaxPageBytes);
  if (page) {
    for (const console::Entry& e : page->Entries) out.push_back(e.Source + " " + e.Text);
  }
  return out;
}

bool hasLine(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST_F(AdapterTest, CapturesStandardOutputAndErrorLines) {
  // Without a helper the game starts directly.
  adapter_ = CurrentForLocalDesktopWithConsoleHelper("", SystemClockInstance());
  std::shared_ptr<console::Store> store =
      console::NewStore(dir_.File("console"), {.clock = &SystemClockInstance()}).value();
  adapter_->Roles().Console->CaptureInto(store);
  ProcessHandle handle =
      startAs(kConsoleInstance, spec(script("game.sh", "echo hello\necho oops >&2\nprintf 'no newline'\n")));
  ASSERT_TRUE(wait(handle));
  as<runtime::ProcessExitReleaser>()->ReleaseProcessExit(handle);
  auto lines = consoleLines(*store, kConsoleInstance);
  EXPECT_TRUE(hasLine(lines, "STDOUT hello")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(hasLine(lines, "STDERR oops"));
  EXPECT_TRUE(hasLine(lines, "STDOUT no newline"));
}

// The fake game behind the console helper: it runs on a pseudo-terminal
// under the instance account, its coloured output and its log reach the
// console store as plain lines, and a stop is Ctrl+C typed to it.
TEST_F(AdapterTest, RunsAConsoleGameUnderTheHelperAndStopsItWithCtrlC) {
  adapter_ = CurrentForLocalDesktopWithConsoleHelper(QB_CONSOLE_HELPER_FIXTURE, SystemClockInstance());
  std::shared_ptr<console::Store> store =
      console::NewStore(dir_.File("console"), {.clock = &SystemClockInstance()}).value();
  adapter_->Roles().Console->CaptureInto(store);
  std::string logs = work_ + "/logs";
  ASSERT_EQ(::mkdir(logs.c_str(), 0777), 0);
  ::chmod(logs.c_str(), 0777);
  runtime::ProcessSpec s = spec(test::FakeGameExecutable());
  s.Arguments = {"--terminal-colors", "--name", "Helper Test", "--log-file", logs + "/server.log"};
  s.LogRoots = {logs};
  ProcessHandle handle = startAs(kConsoleInstance, s);
  ASSERT_GT(handle.PID, 0);
  // The main process is the helper; the game is another process of the group.
  EXPECT_NE(readText("/proc/" + std::to_string(handle.PID) + "/cmdline").find("--internal-game-console-v2"),
            std::string::npos);
  auto inspector = as<InstanceJobInspector>();
  ASSERT_TRUE(eventually([&] {
    auto pids = inspector->InstanceJobProcessIDs(ctx_, handle);
    return pids && pids->size() >= 2;
  }));
  ASSERT_TRUE(eventually([&] {
    auto lines = consoleLines(*store, kConsoleInstance);
    return hasLine(lines, "STDOUT READY") && hasLine(lines, "GAME_FILE [");
  })) << ::testing::PrintToString(consoleLines(*store, kConsoleInstance));
  for (const std::string& line : consoleLines(*store, kConsoleInstance)) {
    EXPECT_EQ(line.find("Helper Test"), std::string::npos) << line;  // the window title
    EXPECT_EQ(line.find("[32m"), std::string::npos) << line;
  }

  ASSERT_FALSE(adapter_->StopProcess(ctx_, handle, 30s, false));
  auto status = wait(handle);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->ExitCode, 0);
  EXPECT_TRUE(status->Expected);
  as<runtime::ProcessExitReleaser>()->ReleaseProcessExit(handle);
  EXPECT_TRUE(hasLine(consoleLines(*store, kConsoleInstance), "stop requested (signal SIGINT)"));
}

TEST_F(AdapterTest, AsksAServerForItsPlayerCountOnItsConsole) {
  adapter_ = CurrentForLocalDesktopWithConsoleHelper("", SystemClockInstance());
  // The stand-in game answers as the dedicated Terraria server does; the
  // count is Terraria's row's.
  const playercount::ConsoleCount& terraria = ::qb::gamehost::adapter::kTerrariaConsoleCount;
  auto counter = adapter_->Roles().ConsolePlayers;
  ASSERT_NE(counter, nullptr);
  runtime::ProcessSpec s = spec(test::FakeGameExecutable());
  s.Arguments = {"--players", "3"};
  s.ManagedStdin = true;
  ProcessHandle handle = start(s);
  ASSERT_GT(handle.PID, 0);
  auto [bounded, cancel] = WithTimeout(ctx_, 30s);
  Result<int> count = Fail(Error::New("not asked"));
  // The server answers once it reads its input; before READY the query may
  // find output in progress and say so.
  ASSERT_TRUE(eventually([&] {
    count = counter->QueryConsolePlayerCount(bounded, handle, runtime::kStdinEncodingUTF8, terraria);
    return count.has_value();
  })) << count.error().Message();
  cancel();
  EXPECT_EQ(*count, 3);
  // A stop line closes the count for good; the exit makes it unavailable.
  ASSERT_FALSE(as<runtime::ManagedStdinStop>()->WriteStopLine(ctx_, handle, "stop"));
  auto after = counter->QueryConsolePlayerCount(ctx_, handle, runtime::kStdinEncodingUTF8, terraria);
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), playercount::ErrUnavailable));
  ASSERT_TRUE(wait(handle));
  ProcessHandle stranger = handle;
  stranger.StartMarker = "1";
  EXPECT_TRUE(Is(counter->QueryConsolePlayerCount(ctx_, stranger, "UTF8", terraria).error(), playercount::ErrUnavailable));
}

TEST_F(AdapterTest, ReleasesAnExitOnlyOnceRecorded) {
  auto observer = as<runtime::ProcessExitObserver>();
  auto releaser = as<runtime::ProcessExitReleaser>();
  ProcessHandle handle = start(spec(script("game.sh", "sleep 300\n")));
  EXPECT_FALSE(observer->ObserveProcessExit(ctx_, handle).Exited);
  releaser->ReleaseProcessExit(handle);  // still running: kept
  EXPECT_TRUE(as<runtime::ProcessMetricsSampler>()->SampleProcessMetrics(ctx_, handle));
  EXPECT_FALSE(as<runtime::ImmediateProcessTerminator>()->ForceStopProcess(ctx_, handle));
  ASSERT_TRUE(wait(handle));
  EXPECT_TRUE(observer->ObserveProcessExit(ctx_, handle).Exited);
  releaser->ReleaseProcessExit(handle);
  releaser->ReleaseProcessExit(handle);
  // Forgotten: now answered from the named job, which is empty, as an exit
  // nobody saw: not a clean stop that was asked for.
  EXPECT_FALSE(observer->ObserveProcessExit(ctx_, handle).Exited);
  EXPECT_EQ(wait(handle).value(), runtime::UnknownExit());
}

TEST_F(AdapterTest, AnswersForHandlesOfAnotherServiceRun) {
  // A PID that is this test process, with a start marker that is not its own.
  ProcessHandle stranger{std::string(kInstance), ::getpid(), "1", processKey(::getpid(), "1")};
  EXPECT_FALSE(as<runtime::MainProcessProbe>()->CheckMainProcessAlive(ctx_, stranger).value());
  ProcessHandle self = stranger;
  self.StartMarker = startMarkerFor(::getpid()).value();
  self.OpaqueID = processKey(self.PID, self.StartMarker);
  EXPECT_TRUE(as<runtime::MainProcessProbe>()->CheckMainProcessAlive(ctx_, self).value());
  ProcessHandle gone{std::string(kInstance), 0x3FFFFFF0, "1", processKey(0x3FFFFFF0, "1")};
  EXPECT_FALSE(as<runtime::MainProcessProbe>()->CheckMainProcessAlive(ctx_, gone).value());

  EXPECT_FALSE(adapter_->CheckProcessAlive(ctx_, stranger).value());
  EXPECT_EQ(wait(stranger).value(), runtime::UnknownExit());
  EXPECT_FALSE(adapter_->StopProcess(ctx_, stranger, 1s, true));
  ProcessHandle malformed = stranger;
  malformed.OpaqueID = "linux-process:1:1";
  auto refused = adapter_->CheckProcessAlive(ctx_, malformed);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrProcessOwnership));
}

TEST_F(AdapterTest, ChecksInstanceIDFormsBeforeTouchingJobs) {
  auto inspector = as<InstanceJobInspector>();
  for (std::string_view id : {std::string_view("6f1c3a52-8d4e-4b7a-9c2d-1e5f7a9b3c4"),
                              std::string_view("6f1c3a52-8d4e-4b7a-9c2d-1e5f7a9b3c4dd"),
                              std::string_view("6f1c3a52:8d4e-4b7a-9c2d-1e5f7a9b3c4d")}) {
    EXPECT_EQ(operationOf(inspector->ConfirmInstanceStopped(ctx_, id)), "probe_instance_job") << id;
    auto identity = inspector->ReadInstanceIdentity(ctx_, id);
    ASSERT_FALSE(identity);
    EXPECT_EQ(operationOf(identity.error()), "read_instance_identity");
  }
  EXPECT_FALSE(inspector->ConfirmInstanceStopped(ctx_, kInstance));
  // The tool workspace's account is made by the tool runs, never here.
  auto tool = inspector->ReadInstanceIdentity(ctx_, "qb-tool-steamcmd");
  if (qb::platform::LookupSystemAccount(instanceAccountName("qb-tool-steamcmd"))) {
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->InstanceID, "qb-tool-steamcmd");
  } else {
    EXPECT_FALSE(tool);
  }
  EXPECT_FALSE(as<runtime::InstanceProcessGroupObserver>()->InstanceProcessGroupAlive(ctx_, kOtherInstance).value());
  EXPECT_FALSE(as<runtime::InstanceResourceGroupReleaser>()->ReleaseInstanceResourceGroup(ctx_, kOtherInstance));
}

TEST_F(AdapterTest, DestroyingAGroupEndsWhatRunsInIt) {
  auto identity = prepare();
  auto resources = group(identity);
  auto handle = adapter_->StartProcess(ctx_, identity, resources, spec(script("game.sh", "sleep 300\n")));
  ASSERT_TRUE(handle);
  EXPECT_FALSE(adapter_->DestroyResourceGroup(ctx_, resources));
  auto status = wait(*handle);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->ExitCode, 128 + SIGKILL);
  EXPECT_FALSE(adapter_->CheckProcessAlive(ctx_, *handle).value());
}

TEST_F(AdapterTest, ClosingTheAdapterEndsAndReapsItsGames) {
  ProcessHandle handle = start(spec(script("game.sh", "trap '' TERM\nsleep 300\n")));
  pid_t pid = static_cast<pid_t>(handle.PID);
  adapter_.reset();
  // Reaped by the adapter's exit waiter: the PID no longer names our child.
  EXPECT_FALSE(readProcStat(pid).has_value() && startMarkerFor(pid).value_or("") == handle.StartMarker);
}

// After a restart of the service (here: a second adapter beside the first)
// a game still running in its group is found again from its handle, stopped
// by its profile, and its exit recorded as the stop that was asked for.
TEST_F(AdapterTest, FindsAGameOfAnEarlierRunAgain) {
  ProcessHandle handle = start(spec(script("game.sh", "trap 'exit 0' TERM\ntouch ready\nwhile :; do sleep 1; done\n")));
  ASSERT_TRUE(ready());
  auto later = CurrentForLocalDesktopWithConsoleHelper("", SystemClockInstance());
  EXPECT_TRUE(later->CheckProcessAlive(ctx_, handle).value());
  EXPECT_TRUE(dynamic_cast<runtime::MainProcessProbe*>(later.get())->CheckMainProcessAlive(ctx_, handle).value());
  ASSERT_FALSE(later->StopProcess(ctx_, handle, 30s, false));
  auto [bounded, cancel] = WithTimeout(ctx_, 60s);
  auto status = later->WaitProcess(bounded, handle);
  cancel();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(status->Expected);
  EXPECT_FALSE(runtime::ExitUnknown(*status));
  EXPECT_FALSE(later->CheckProcessAlive(ctx_, handle).value());

  // A game of an earlier run that ends by itself: seen, but its code is not.
  ProcessHandle second = start(spec(script("crash.sh", "touch ready2\nsleep 1\nexit 9\n")));
  auto again = CurrentForLocalDesktopWithConsoleHelper("", SystemClockInstance());
  auto [bound, cancel_bound] = WithTimeout(ctx_, 60s);
  auto crashed = again->WaitProcess(bound, second);
  cancel_bound();
  ASSERT_TRUE(crashed) << crashed.error().Message();
  EXPECT_TRUE(runtime::ExitUnknown(*crashed));
}

TEST_F(AdapterTest, SecuresTheInstanceDirectoriesForItsAccount) {
  ::chmod(dir_.path().c_str(), 0755);
  std::string root = dir_.File("instances/one");
  runtime::InstancePaths paths{root, root + "/install", root + "/config", root + "/save", root + "/log",
                               root + "/tmp"};
  auto identity = prepare();
  ASSERT_FALSE(adapter_->SecureDirectories(ctx_, identity, paths));
  auto account = qb::platform::LookupSystemAccount(identity.Name).value();
  std::string uid = std::to_string(account.UID);
  auto facl = [](const std::string& p) {
    return test::RunCommand("getfacl --omit-header --numeric --absolute-names " + p).second;
  };
  EXPECT_NE(facl(paths.Install).find("user:" + uid + ":r-x"), std::string::npos) << facl(paths.Install);
  EXPECT_NE(facl(paths.Save).find("user:" + uid + ":rwx"), std::string::npos) << facl(paths.Save);
  EXPECT_NE(facl(paths.Temporary).find("user:" + uid + ":rwx"), std::string::npos);
  EXPECT_EQ(facl(paths.Temporary).find("group:100:"), std::string::npos) << "no local users in the temporary folder";

  // The game may write its saves but not its install.
  std::string game = paths.Install + "/game.sh";
  {
    std::ofstream out(game);
    out << "#!/bin/sh\ntouch " << paths.Save << "/saved\ntouch " << paths.Install << "/changed\n"
        << "touch \"$HOME/in-profile\"\necho \"$HOME $(readlink \"$HOME\")\" > " << paths.Save << "/home\nexit 0\n";
  }
  ::chmod(game.c_str(), 0755);
  ASSERT_FALSE(adapter_->SecureDirectories(ctx_, identity, paths));
  auto resources = group(identity);
  runtime::ProcessSpec s;
  s.Executable = game;
  s.WorkingDirectory = paths.Save;
  s.GracefulStopTimeout = 30s;
  auto handle = adapter_->StartProcess(ctx_, identity, resources, s);
  ASSERT_TRUE(handle) << handle.error().Message();
  ASSERT_TRUE(wait(*handle));
  EXPECT_EQ(::access((paths.Save + "/saved").c_str(), F_OK), 0);
  EXPECT_NE(::access((paths.Install + "/changed").c_str(), F_OK), 0);
  // The game's HOME is a profile folder of the account's own.
  EXPECT_EQ(readText(paths.Save + "/home"), "/proc/self/fd/8 " + paths.Temporary + "/profile\n");
  struct stat profile {};
  ASSERT_EQ(::lstat((paths.Temporary + "/profile").c_str(), &profile), 0);
  EXPECT_EQ(profile.st_uid, account.UID);
  EXPECT_EQ(profile.st_mode & 07777, 0700u);
  EXPECT_EQ(::access((paths.Temporary + "/profile/in-profile").c_str(), F_OK), 0);
  // A profile folder that is a link is refused, not followed.
  ASSERT_EQ(::rename((paths.Temporary + "/profile").c_str(), (paths.Temporary + "/moved").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", (paths.Temporary + "/profile").c_str()), 0);
  EXPECT_FALSE(adapter_->StartProcess(ctx_, identity, resources, s));
  ASSERT_EQ(::unlink((paths.Temporary + "/profile").c_str()), 0);
  // An identity naming another account starts nothing.
  runtime::InstanceIdentity other = identity;
  other.OpaqueID = qb::platform::SIDForUID(account.UID + 1);
  auto refused = adapter_->StartProcess(ctx_, other, resources, s);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrProfileIdentityUnsafe)) << refused.error().Message();

  // Another account's identity, or one whose SID is not the account's, gets
  // no access list.
  runtime::InstanceIdentity forged = identity;
  forged.OpaqueID = qb::platform::SIDForUID(0);
  EXPECT_TRUE(Is(adapter_->SecureDirectories(ctx_, forged, paths), ErrACLIdentityUnavailable));
}

// The game's account writes its temporary folder, where the service keeps
// folders of its own: it cannot move one of them, and a folder at the
// profile's name that is not the account's own is refused and left as it
// is, never given to the account.
TEST_F(AdapterTest, GivesTheAccountOnlyAProfileItMadeOrTheAccountOwns) {
  std::string root = dir_.File("instances/two");
  runtime::InstancePaths paths{root, root + "/install", root + "/config", root + "/save", root + "/log",
                               root + "/tmp"};
  auto identity = prepare();
  ASSERT_FALSE(adapter_->SecureDirectories(ctx_, identity, paths));
  auto account = qb::platform::LookupSystemAccount(identity.Name).value();
  struct stat tmp {};
  ASSERT_EQ(::stat(paths.Temporary.c_str(), &tmp), 0);
  EXPECT_EQ(tmp.st_mode & S_ISVTX, S_ISVTX);
  EXPECT_EQ(tmp.st_uid, 0u);
  // The service's download folder, and the account's try to take its name.
  const std::string service_folder = paths.Temporary + "/distribution";
  ASSERT_EQ(::mkdir(service_folder.c_str(), 0700), 0);
  const std::string as_game = "setpriv --reuid=" + std::to_string(account.UID) + " --regid=" +
                              std::to_string(account.GID) + " --clear-groups ";
  EXPECT_NE(test::RunCommand(as_game + "mv " + service_folder + " " + paths.Temporary + "/profile 2>&1").first, 0);
  ASSERT_EQ(::access((paths.Temporary + "/profile").c_str(), F_OK), -1);

  std::string game = paths.Install + "/game.sh";
  {
    std::ofstream out(game);
    out << "#!/bin/sh\necho \"$HOME $(readlink \"$HOME\")\" > " << paths.Save << "/home\n";
  }
  ::chmod(game.c_str(), 0755);
  auto resources = group(identity);
  runtime::ProcessSpec s;
  s.Executable = game;
  s.WorkingDirectory = paths.Save;
  s.GracefulStopTimeout = 30s;
  // What stands at the profile's name, put there by root as a rename the
  // sticky bit forbids the account would have put it, or by another account.
  struct Case {
    const char* what;
    uid_t owner;
  } cases[] = {{"a folder of the service", 0}, {"another account's folder", 60001}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string planted = paths.Temporary + "/profile";
    ASSERT_EQ(::mkdir(planted.c_str(), 0750), 0);
    ASSERT_EQ(::chown(planted.c_str(), c.owner, c.owner), 0);
    auto refused = adapter_->StartProcess(ctx_, identity, resources, s);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrProfileIdentityUnsafe)) << refused.error().Message();
    EXPECT_NE(refused.error().Message().find(planted), std::string::npos) << refused.error().Message();
    struct stat st {};
    ASSERT_EQ(::lstat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(::access((paths.Save + "/home").c_str(), F_OK), -1) << "nothing ran";
    ASSERT_EQ(::rmdir(planted.c_str()), 0);
  }
  // Made by the service, then the account's own: started, and started
  // again under the same HOME, which leads to the profile.
  for (int run = 0; run < 2; ++run) {
    auto handle = adapter_->StartProcess(ctx_, identity, resources, s);
    ASSERT_TRUE(handle) << handle.error().Message();
    ASSERT_TRUE(wait(*handle));
    EXPECT_EQ(readText(paths.Save + "/home"), "/proc/self/fd/8 " + paths.Temporary + "/profile\n");
  }
  struct stat service {};
  ASSERT_EQ(::lstat(service_folder.c_str(), &service), 0);
  EXPECT_EQ(service.st_uid, 0u);
  EXPECT_EQ(service.st_mode & 07777, 0700u);
}

// What a start names to its game leads through descriptors the service
// held, not through the folders' paths: the library path and a loader's
// preload in the install, an argument naming the log folder, argv[0], HOME
// and TMPDIR are each "/proc/self/fd/N/..." of the folder held for its role,
// the same numbers on every start, open in the game and nothing else of the
// service's below 10. A folder named that the service does not hold refuses
// the start, naming the variable.
TEST_F(AdapterTest, NamesTheGamesFoldersByTheDescriptorsItHeld) {
  ::chmod(dir_.path().c_str(), 0755);
  std::string root = dir_.File("instances/named");
  runtime::InstancePaths paths{root, root + "/install", root + "/config", root + "/save", root + "/log",
                               root + "/tmp"};
  auto identity = prepare();
  ASSERT_FALSE(adapter_->SecureDirectories(ctx_, identity, paths));
  ASSERT_EQ(::mkdir((paths.Install + "/lib").c_str(), 0755), 0);
  std::string game = paths.Install + "/game.sh";
  {
    std::ofstream out(game);
    out << "#!/bin/sh\nout=" << paths.Save << "/named\nenv | sort > $out\n"
        << "printf 'arg=%s\\n' \"$@\" >> $out\n"
        << "for n in 3 4 5 6 7 8 9; do [ -e /proc/self/fd/$n ] && echo \"open $n $(readlink /proc/self/fd/$n)\" >> $out; done\n"
        << "ls \"$LD_LIBRARY_PATH\" >> $out\nexit 0\n";
  }
  ::chmod(game.c_str(), 0755);
  { std::ofstream(paths.Install + "/lib/marker") << "x"; }
  auto resources = group(identity);
  runtime::ProcessSpec s;
  s.Executable = game;
  s.WorkingDirectory = paths.Save;
  s.GracefulStopTimeout = 30s;
  s.Arguments = {"-logFile=" + paths.Log + "/game.log", "--name", "plain"};
  s.Environment = {"LD_LIBRARY_PATH=" + paths.Install + "/lib"};
  s.StartupEnvironment = {"LD_PRELOAD=" + paths.Install + "/lib/marker", "DOORSTOP_ENABLED=1"};
  std::string first;
  for (int run = 0; run < 2; ++run) {
    auto handle = adapter_->StartProcess(ctx_, identity, resources, s);
    ASSERT_TRUE(handle) << handle.error().Message();
    ASSERT_TRUE(wait(*handle));
    const std::string out = readText(paths.Save + "/named");
    const std::vector<std::string> lines = {
        "HOME=/proc/self/fd/8", "TMPDIR=/proc/self/fd/9", "XDG_DATA_HOME=/proc/self/fd/8/.local/share",
        "LD_LIBRARY_PATH=/proc/self/fd/7/lib", "LD_PRELOAD=/proc/self/fd/7/lib/marker", "DOORSTOP_ENABLED=1",
        "arg=-logFile=/proc/self/fd/6/log/game.log", "arg=--name", "arg=plain", "marker",
        // Only the folders a name leads to; the root for the log folder.
        "open 6 " + root, "open 7 " + paths.Install, "open 8 " + paths.Temporary + "/profile",
        "open 9 " + paths.Temporary};
    for (const std::string& line : lines) {
      EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << " in\n" << out;
    }
    // The shell's own PWD aside (from getcwd), nothing names a path
    // through the root.
    std::istringstream named(out);
    for (std::string line; std::getline(named, line);) {
      if (!line.starts_with("PWD=") && !line.starts_with("open ")) EXPECT_EQ(line.find(root), std::string::npos) << line;
    }
    for (const char* closed : {"open 3", "open 4", "open 5"}) EXPECT_EQ(out.find(closed), std::string::npos) << out;
    if (run == 0) first = out;
    EXPECT_EQ(out, first) << "the names differ from one start to the next";
  }

  struct Refused {
    const char* what;
    std::vector<std::string> environment;
  } refused[] = {
      {"a library folder outside the instance", {"LD_LIBRARY_PATH=" + dir_.File("elsewhere")}},
      {"a preload outside the instance", {"LD_PRELOAD=/tmp/x.so"}},
      {"an XDG folder of its own", {"XDG_RUNTIME_DIR=/run/user/0"}},
      {"a loader's assembly outside", {"DOORSTOP_TARGET_ASSEMBLY=/srv/other/x.dll"}},
      // An argument whose path is glued to the text before it: not renamed,
      // and so not handed on.
      {"a path in the install glued to an option", {}},
  };
  ASSERT_EQ(::unlink((paths.Save + "/named").c_str()), 0);
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    runtime::ProcessSpec t = s;
    t.Environment.clear();
    t.StartupEnvironment = r.environment;
    if (r.environment.empty()) t.Arguments = {"-L" + paths.Install + "/lib"};
    auto handle = adapter_->StartProcess(ctx_, identity, resources, t);
    ASSERT_FALSE(handle);
    const runtime::Failure* failure = As<runtime::Failure>(handle.error());
    ASSERT_NE(failure, nullptr) << handle.error().Message();
    EXPECT_EQ(failure->Code, runtime::kUnsafeManagedPath);
    EXPECT_EQ(failure->Operation, "hand_folder_name");
    EXPECT_TRUE(Is(handle.error(), ErrFolderNotHanded)) << handle.error().Message();
    EXPECT_EQ(::access((paths.Save + "/named").c_str(), F_OK), -1) << "nothing ran";
  }
}

TEST(HandedNames, PathsInTheHeldFoldersAreNamedByTheirDescriptors) {
  const std::vector<handedFolder> folders = {{"/srv/r", kHandedRootFd, -1},
                                             {"/srv/r/install", kHandedInstallFd, -1},
                                             {"/srv/r/tmp/profile", kHandedHomeFd, -1},
                                             {"", kHandedTemporaryFd, -1}};
  struct Case {
    std::string text, want;
    unsigned used;
  } cases[] = {
      {"/srv/r/install/game/server", "/proc/self/fd/7/game/server", 1U << 1},
      {"/srv/r/install", "/proc/self/fd/7", 1U << 1},
      {"LD_LIBRARY_PATH=/srv/r/install/a:/srv/r/install/b", "LD_LIBRARY_PATH=/proc/self/fd/7/a:/proc/self/fd/7/b",
       1U << 1},
      {"-log=\"/srv/r/log/x.log\"", "-log=\"/proc/self/fd/6/log/x.log\"", 1U << 0},
      {"/srv/r/tmp/profile/.config", "/proc/self/fd/8/.config", 1U << 2},
      {"/srv/r/tmp/other", "/proc/self/fd/6/tmp/other", 1U << 0},
      // Another folder that begins with the same letters, a path that only
      // ends with the root's, plain words: left as they are.
      {"/srv/r/installer/x", "/proc/self/fd/6/installer/x", 1U << 0},
      {"/srv/rest/x", "/srv/rest/x", 0},
      {"/mnt/srv/r/install", "/mnt/srv/r/install", 0},
      {"--name", "--name", 0},
      {"", "", 0},
  };
  for (const Case& c : cases) {
    unsigned used = 0;
    EXPECT_EQ(handOnFolders(c.text, folders, used), c.want) << c.text;
    EXPECT_EQ(used, c.used) << c.text;
  }
  EXPECT_FALSE(checkHandedEnvironment({"HOME=/proc/self/fd/8", "TMPDIR=/proc/self/fd/9",
                                       "LD_LIBRARY_PATH=/proc/self/fd/7/a:/proc/self/fd/7/b:relative",
                                       "PATH=/usr/bin:/bin", "GAME=/srv/r", "DOORSTOP_ENABLE=TRUE"}));
  for (const char* entry : {"HOME=/srv/r/tmp/profile", "LD_LIBRARY_PATH=/proc/self/fd/7/a:/srv/r/install/b",
                            "LD_PRELOAD=/proc/self/fd/7/a.so /lib/b.so", "XDG_CONFIG_HOME=/home/user/.config",
                            "TMP=/tmp", "HOME=/proc/self/fd/3", "HOME=/proc/self/fd/10/x",
                            "DOORSTOP_INVOKE_DLL_PATH=/srv/r/install/x.dll"}) {
    Error err = checkHandedEnvironment({entry});
    EXPECT_TRUE(Is(err, ErrFolderNotHanded)) << entry;
  }
  EXPECT_FALSE(checkNothingThrough({"-logFile=/proc/self/fd/6/log", "/srv/rest"}, "/srv/r"));
  EXPECT_FALSE(checkNothingThrough({"/srv/r/x"}, ""));
  EXPECT_TRUE(Is(checkNothingThrough({"--name", "-L/srv/r/install/lib"}, "/srv/r"), ErrFolderNotHanded));
}

// A custom root lies in a folder its user owns, who can rename the root away
// and put a real folder of their own at its name before the adapter first
// opens it: the adapter makes and grants the instance's folders only beneath
// the storage root its anchor proves to be the one recorded, and refuses
// without an anchor.
TEST_F(AdapterTest, MakesInstanceFoldersOnlyBeneathTheRecordedStorageRoot) {
  constexpr uid_t kUser = 60001;
  const std::string home = dir_.File("home");
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);
  const std::string custom = home + "/custom";
  ASSERT_EQ(::mkdir(custom.c_str(), 0755), 0);
  const std::string recorded = DirectoryIdentityOf(OpenPlainDirectory(custom).value()).value();
  const auto opener = [custom, recorded](const Context&, std::string_view) {
    return OpenRecordedDirectory(custom, recorded);
  };
  EXPECT_TRUE(anchor_->Bind(opener)) << "a second layout is refused while one is bound";
  anchor_->Unbind();
  ASSERT_FALSE(anchor_->Bind(opener));
  const std::string root = custom + "/instance";
  const runtime::InstancePaths paths{root, root + "/install", root + "/config", root + "/save", root + "/log",
                                     root + "/tmp"};
  auto identity = prepare();

  // Without an anchor nothing is made or granted; without a clock there is
  // no adapter at all.
  EXPECT_DEATH((void)CurrentForLocalDesktop({.StorageRoot = anchor_}), "game host platform adapter clock is required");
  auto unanchored = CurrentForLocalDesktopWithConsoleHelper("", SystemClockInstance());
  ASSERT_TRUE(unanchored->PrepareIdentity(ctx_, kInstance));
  Error refused = unanchored->SecureDirectories(ctx_, identity, paths);
  EXPECT_TRUE(Is(refused, ErrRootIdentityUnsafe)) << refused.Message();
  EXPECT_NE(::access(root.c_str(), F_OK), 0);

  // The user moves the root away and makes a folder of their own at its
  // name, as that user.
  auto [rc, out] = test::RunCommand("setpriv --reuid=" + std::to_string(kUser) + " --regid=" + std::to_string(kUser) +
                                    " --clear-groups sh -c 'mv " + custom + " " + home + "/moved && mkdir " + custom +
                                    "' 2>&1");
  ASSERT_EQ(rc, 0) << out;
  const test::TreeState before = test::SnapshotTree(custom);
  Error secured = adapter_->SecureDirectories(ctx_, identity, paths);
  EXPECT_TRUE(Is(secured, ErrRootIdentityUnsafe)) << secured.Message();
  EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(custom)), "") << "the user's folder was changed";
  EXPECT_NE(::access(root.c_str(), F_OK), 0) << "the instance's folders were made in the user's folder";

  // The recorded root back at its name takes them.
  ASSERT_EQ(::rmdir(custom.c_str()), 0);
  ASSERT_EQ(::rename((home + "/moved").c_str(), custom.c_str()), 0);
  ASSERT_FALSE(adapter_->SecureDirectories(ctx_, identity, paths));
  struct stat made {};
  ASSERT_EQ(::lstat(paths.Save.c_str(), &made), 0);
  EXPECT_TRUE(S_ISDIR(made.st_mode));
}

// Every start secures its instance's folders: a tree another account may
// change (the folder of instances, the root, a folder handed to the game)
// is refused as a path another account may change before anything in it
// is made, moved or granted, and the service's own grants of a start
// before are no reason to refuse the next.
TEST_F(AdapterTest, GrantsNothingOnAnInstanceTreeAnotherAccountMayChange) {
  constexpr uid_t kOther = 60007;
  const std::string other = std::to_string(kOther);
  const std::string root = dir_.File("instances/judged");
  const runtime::InstancePaths paths{root, root + "/install", root + "/config", root + "/save", root + "/log",
                                     root + "/tmp"};
  auto identity = prepare();
  struct row {
    const char* what;
    std::string folder;
    std::string change;  // shell command on {f}
  } rows[] = {
      {"a named write entry on the folder of instances", dir_.File("instances"), "setfacl -m u:" + other + ":rwx {f}"},
      {"the state a chown alone leaves of a put-back root", root,
       "chgrp " + other + " {f} && chmod 0770 {f} && setfacl -m u:" + other + ":rwx {f}"},
      {"a save folder of another account", paths.Save, "chown " + other + " {f}"},
      {"write handed down to another account in the log folder", paths.Log, "setfacl -m d:u:" + other + ":rwx {f}"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_FALSE(adapter_->SecureDirectories(ctx_, identity, paths)) << "the service's own grants pass";
    std::string change = r.change;
    for (std::size_t at; (at = change.find("{f}")) != std::string::npos;) change.replace(at, 3, "'" + r.folder + "'");
    ASSERT_EQ(test::RunCommand(change).first, 0) << change;
    const test::TreeState before = test::SnapshotTree(dir_.File("instances"));
    Error refused = adapter_->SecureDirectories(ctx_, identity, paths);
    EXPECT_TRUE(Is(refused, qb::platform::ErrNotOwnFolder)) << refused.Message();
    EXPECT_NE(refused.Message().find(r.folder), std::string::npos) << refused.Message();
    EXPECT_EQ(test::DiffTrees(before, test::SnapshotTree(dir_.File("instances"))), "") << "the refused tree changed";
    std::filesystem::remove_all(dir_.File("instances"));
  }
}

TEST_F(AdapterTest, AppliesLayoutPermissionsWithWritableMutableRoots) {
  std::string root = dir_.File("instances/layout");
  runtime::InstancePaths paths{root, root + "/install", root + "/config", root + "/save", root + "/log",
                               root + "/tmp"};
  auto identity = prepare();
  ASSERT_FALSE(as<runtime::LayoutInstallDirectorySecurer>()->SecureDirectoriesExceptInstall(ctx_, identity, paths));
  ASSERT_EQ(::mkdir((paths.Install + "/game").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((paths.Install + "/game/Saved").c_str(), 0700), 0);
  std::string game = paths.Install + "/game/run.sh";
  {
    std::ofstream out(game);
    out << "#!/bin/sh\ntouch " << paths.Install << "/game/Saved/world\ntouch " << paths.Install
        << "/game/changed\nexit 0\n";
  }
  ::chmod(game.c_str(), 0700);
  runtime::LayoutAccessControl* access = adapter_->LayoutAccess();
  ASSERT_NE(access, nullptr);
  ASSERT_FALSE(access->ApplyLayoutPermissions(ctx_, identity, {paths.Install, {"game/Saved"}}));

  auto account = qb::platform::LookupSystemAccount(identity.Name).value();
  std::string uid = std::to_string(account.UID);
  auto facl = [](const std::string& p) {
    return test::RunCommand("getfacl --omit-header --numeric --absolute-names " + p).second;
  };
  EXPECT_NE(facl(game).find("user:" + uid + ":r-x"), std::string::npos) << facl(game);
  EXPECT_NE(facl(paths.Install + "/game/Saved").find("default:user:" + uid + ":rwx"), std::string::npos)
      << "what the game creates in a mutable root inherits its grant";

  // The game runs from its install tree and writes only its mutable root.
  auto resources = group(identity);
  runtime::ProcessSpec s;
  s.Executable = game;
  s.WorkingDirectory = paths.Install + "/game";
  s.GracefulStopTimeout = 30s;
  auto handle = adapter_->StartProcess(ctx_, identity, resources, s);
  ASSERT_TRUE(handle) << handle.error().Message();
  ASSERT_TRUE(wait(*handle));
  EXPECT_EQ(::access((paths.Install + "/game/Saved/world").c_str(), F_OK), 0);
  EXPECT_NE(::access((paths.Install + "/game/changed").c_str(), F_OK), 0);

  // Mutable roots that leave the tree, pass a link or are no directory, and
  // inputs that are not clean, are refused before any grant.
  ASSERT_EQ(::symlink("/etc", (paths.Install + "/linked").c_str()), 0);
  dir_.Write("instances/layout/install/plain", "x");
  struct Case {
    runtime::LayoutPermissions permissions;
    std::string message;
  } cases[] = {
      {{paths.Install, {"game/../../config"}}, "mutable root path escapes the install tree"},
      {{paths.Install, {"./game"}}, "mutable root path escapes the install tree"},
      {{paths.Install, {"/etc"}}, "mutable root path is invalid"},
      {{paths.Install, {"C:/game"}}, "mutable root path is invalid"},
      {{paths.Install, {""}}, "mutable root path is invalid"},
      {{paths.Install, {"plain"}}, "mutable root is not a real directory"},
      {{paths.Install + "/../install", {}}, "layout permissions input is invalid"},
      {{paths.Install + "/absent", {}}, "install directory is unavailable or unsafe"},
      {{paths.Install + "/linked", {}}, "install directory is unavailable or unsafe"},
  };
  for (const Case& c : cases) {
    Error err = access->ApplyLayoutPermissions(ctx_, identity, c.permissions);
    ASSERT_TRUE(err) << c.message;
    EXPECT_NE(err.Message().find(c.message), std::string::npos) << err.Message();
  }
  EXPECT_TRUE(access->ApplyLayoutPermissions(ctx_, identity, {paths.Install, {"linked/sub"}}));
  runtime::InstanceIdentity forged = identity;
  forged.OpaqueID = qb::platform::SIDForUID(0);
  EXPECT_TRUE(Is(access->ApplyLayoutPermissions(ctx_, forged, {paths.Install, {}}), ErrACLIdentityUnavailable));

  // A projected file is shared through the handle it was written with: the
  // grant lands on that file even once its name carries a link, and a file
  // with a second name, or a forged identity, gets none.
  std::string projected = paths.Install + "/game/Saved/Game.ini";
  dir_.Write("instances/layout/install/game/Saved/Game.ini", "[S]\n");
  int fd = ::open(projected.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::rename(projected.c_str(), (paths.Install + "/game/Saved/moved.ini").c_str()), 0);
  std::string secret = dir_.Write("service-only.txt", "s").string();
  ASSERT_EQ(::symlink(secret.c_str(), projected.c_str()), 0);
  ASSERT_FALSE(access->ShareManagedFile(ctx_, identity, fd, projected));
  EXPECT_NE(facl(paths.Install + "/game/Saved/moved.ini").find("user:" + uid + ":r-x"), std::string::npos)
      << facl(paths.Install + "/game/Saved/moved.ini");
  EXPECT_EQ(facl(secret).find("user:" + uid + ":"), std::string::npos) << facl(secret);
  EXPECT_TRUE(Is(access->ShareManagedFile(ctx_, forged, fd, projected), ErrACLIdentityUnavailable));
  ASSERT_EQ(::link((paths.Install + "/game/Saved/moved.ini").c_str(), (paths.Install + "/second").c_str()), 0);
  EXPECT_TRUE(Is(access->ShareManagedFile(ctx_, identity, fd, projected), qb::platform::ErrAccessObjectUnsupported));
  ::close(fd);
}

// An instance whose install roots the mod manager has taken over keeps the
// taken-over list on its install and configuration trees: they are checked,
// never granted on again, while its saves, logs and mutable roots still get
// their grants; a tree that lost the list, or a takeover still pending,
// stops the preparation.
TEST_F(AdapterTest, LeavesTakenOverInstallRootsToTheModManager) {
  auto state = std::make_shared<std::atomic<int>>(0);  // 0 none, 1 taken over, 2 pending
  adapter_ = CurrentForLocalDesktop({.HelperExecutable = "/usr/bin/quillbrook-service",
                                     .LocalModProtection = [state](const Context&, std::string_view) {
                                       switch (state->load()) {
                                         case 1: return LocalModProtection{.Protected = true};
                                         case 2:
                                           return LocalModProtection{.Protected = true,
                                                                     .Err = modmanager::domain::CodeRecoveryRequired.AsError()};
                                         default: return LocalModProtection{};
                                       }
                                     },
                                     .StorageRoot = anchor_,
                                     .Clock = &SystemClockInstance()});
  std::string root = dir_.File("instances/takeover");
  runtime::InstancePaths paths{root, root + "/install", root + "/config", root + "/save", root + "/log",
                               root + "/tmp"};
  auto identity = prepare();
  ASSERT_FALSE(adapter_->SecureDirectories(ctx_, identity, paths));
  ASSERT_EQ(::mkdir((paths.Install + "/Saved").c_str(), 0700), 0);
  const std::string uid = std::to_string(qb::platform::LookupSystemAccount(identity.Name).value().UID);
  auto facl = [](const std::string& p) {
    return test::RunCommand("getfacl --omit-header --numeric --absolute-names " + p).second;
  };
  auto setfacl = [](const std::string& args) {
    auto [rc, out] = test::RunCommand("setfacl " + args + " 2>&1");
    ASSERT_EQ(rc, 0) << out;
  };
  runtime::LayoutAccessControl* access = adapter_->LayoutAccess();
  ASSERT_NE(access, nullptr);
  // Not taken over: the local users may change the install (the default
  // policy).
  ASSERT_FALSE(access->ApplyLayoutPermissions(ctx_, identity, {paths.Install, {"Saved"}}));
  EXPECT_NE(facl(paths.Install).find("group:100:rwx"), std::string::npos) << facl(paths.Install);

  // The takeover's list: the service owns, the game and the local users
  // read, nothing is inherited.
  const std::string takenOver = "u::rwx,u:" + uid + ":r-x,g::---,g:100:r-x,m::r-x,o::---";
  for (const std::string* dir : {&paths.Install, &paths.Config}) {
    setfacl("-b -k " + *dir);
    setfacl("--set " + takenOver + " " + *dir);
  }
  const std::string installBefore = facl(paths.Install);
  const std::string configBefore = facl(paths.Config);
  state->store(1);
  ASSERT_FALSE(adapter_->SecureDirectories(ctx_, identity, paths));
  ASSERT_FALSE(access->ApplyLayoutPermissions(ctx_, identity, {paths.Install, {"Saved"}}));
  EXPECT_EQ(facl(paths.Install), installBefore) << "a taken-over install is granted on again";
  EXPECT_EQ(facl(paths.Config), configBefore) << "a taken-over configuration is granted on again";
  EXPECT_NE(facl(paths.Save).find("user:" + uid + ":rwx"), std::string::npos) << facl(paths.Save);
  EXPECT_NE(facl(paths.Install + "/Saved").find("user:" + uid + ":rwx"), std::string::npos)
      << "the mutable root is still the game's to write";

  // A taken-over tree that was opened to the local users again is refused
  // and left as found, by both.
  setfacl("-m g:100:rwx,m::rwx " + paths.Config);
  const std::string opened = facl(paths.Config);
  Error secured = adapter_->SecureDirectories(ctx_, identity, paths);
  EXPECT_TRUE(modmanager::domain::HasCode(secured, modmanager::domain::CodeFileConflict)) << secured.Message();
  EXPECT_EQ(facl(paths.Config), opened);
  setfacl("-m g:100:rwx,m::rwx " + paths.Install);
  const std::string openedInstall = facl(paths.Install);
  Error applied = access->ApplyLayoutPermissions(ctx_, identity, {paths.Install, {"Saved"}});
  EXPECT_TRUE(modmanager::domain::HasCode(applied, modmanager::domain::CodeFileConflict)) << applied.Message();
  EXPECT_EQ(facl(paths.Install), openedInstall);

  // A takeover still under way gives its error and grants nothing.
  state->store(2);
  for (Error err : {adapter_->SecureDirectories(ctx_, identity, paths),
                    access->ApplyLayoutPermissions(ctx_, identity, {paths.Install, {"Saved"}})}) {
    EXPECT_TRUE(modmanager::domain::HasCode(err, modmanager::domain::CodeRecoveryRequired)) << err.Message();
  }
  EXPECT_EQ(facl(paths.Install), openedInstall);
}

TEST_F(AdapterTest, TheMemoryCeilingEndsTheGame) {
  auto identity = prepare();
  auto resources = group(identity);  // 64 MiB
  auto handle = adapter_->StartProcess(
      ctx_, identity, resources,
      spec(script("hog.sh", "exec /usr/bin/python3 -c 'b = bytearray(512 * 1024 * 1024)\nfor i in range(0, len(b), 4096): b[i] = 1'\n")));
  ASSERT_TRUE(handle) << handle.error().Message();
  auto status = wait(*handle);
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_TRUE(status->OOMKilled);
  EXPECT_EQ(status->ExitCode, 128 + SIGKILL);
  EXPECT_FALSE(status->Expected);
}

// The group and the account go, and the account's passage on the storage
// root goes before them: no record names it here, and the root's owner
// closed the root after the grant (chmod 0700, a mask of nothing), which
// stays closed.
TEST_F(AdapterTest, ReleasingADeletedInstanceLeavesNothing) {
  const std::string root = dir_.path().string();
  for (const char* close : {"chmod 0700", "setfacl -m m::---"}) {
    SCOPED_TRACE(close);
    auto identity = prepare();
    auto resources = group(identity);
    const std::string uid = std::to_string(qb::platform::LookupSystemAccount(identity.Name).value().UID);
    auto [rc, out] = test::RunCommand("chmod 0750 '" + root + "' && setfacl -m u:" + uid + ":--x '" + root + "' && " +
                                      close + " '" + root + "' 2>&1");
    ASSERT_EQ(rc, 0) << out;
    auto groups = qb::platform::ResourceGroup::Open(instanceGroupName(kInstance), false).value();
    ASSERT_TRUE(groups.Exists());
    ASSERT_FALSE(as<runtime::InstanceResourceGroupReleaser>()->ReleaseInstanceResourceGroup(ctx_, kInstance));
    EXPECT_FALSE(groups.Exists());
    EXPECT_NE(test::RunCommand("getent passwd " + identity.Name).first, 0);
    EXPECT_EQ(test::RunCommand("getfacl -pcn '" + root + "'").second, "user::rwx\ngroup::---\nother::---\n\n");
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  }
}

// What the game left in the folders every account writes (a shared memory
// object and a folder of its own in /dev/shm, a lock file in /run/lock) and
// its SysV IPC objects go with its account: the next account given its uid
// would own them.
TEST_F(AdapterTest, ReleasingADeletedInstanceRemovesWhatItsGameLeftInSharedFolders) {
  const std::string shm = "/dev/shm/qb-adapter-test-" + kInstance, lock = "/run/lock/qb-adapter-test-" + kInstance;
  ProcessHandle handle = start(spec(script("game.sh", "echo shm >'" + shm + "' && mkdir '" + shm + ".d' && echo in >'" +
                                                          shm + ".d/object' && echo lock >'" + lock +
                                                          "' && for kind in '-M 4096' -Q '-S 1'; do ipcmk $kind -p "
                                                          "0600; done >ipc.txt\n")));
  auto status = wait(handle);
  ASSERT_TRUE(status) << status.error().Message();
  ASSERT_EQ(status->ExitCode, 0);
  auto identity = prepare();
  for (const std::string& left : {shm, shm + ".d/object", lock}) {
    struct stat st {};
    ASSERT_EQ(::lstat(left.c_str(), &st), 0) << left;
    EXPECT_EQ(st.st_uid, qb::platform::LookupSystemAccount(identity.Name).value().UID) << left;
  }
  auto groups = qb::platform::ResourceGroup::Open(instanceGroupName(kInstance), false).value();
  ASSERT_TRUE(groups.Exists());
  ASSERT_FALSE(as<runtime::InstanceResourceGroupReleaser>()->ReleaseInstanceResourceGroup(ctx_, kInstance));
  EXPECT_FALSE(groups.Exists());
  EXPECT_NE(test::RunCommand("getent passwd " + identity.Name).first, 0);
  for (const std::string& left : {shm, shm + ".d", lock}) {
    struct stat st {};
    EXPECT_NE(::lstat(left.c_str(), &st), 0) << left << " outlived its account";
  }
  // "Shared memory id: N", "Message queue id: N", "Semaphore id: N".
  const std::string made = readText(work_ + "/ipc.txt");
  int listed = 0;
  for (const auto& [label, list] : {std::pair{"Shared memory id: ", "shm"}, {"Message queue id: ", "msg"},
                                    {"Semaphore id: ", "sem"}}) {
    const std::size_t at = made.find(label);
    if (at == std::string::npos) continue;
    ++listed;
    const std::string id = made.substr(at + std::strlen(label), made.find('\n', at) - at - std::strlen(label));
    // The id is the second column of the kernel's list.
    EXPECT_NE(test::RunCommand("awk -v id=" + id + " 'NR > 1 && $2 == id { found = 1 } END { exit !found }' " +
                               "/proc/sysvipc/" + list)
                  .first,
              0)
        << label << id << " outlived its account";
  }
  EXPECT_EQ(listed, 3) << made;
}

}  // namespace
}  // namespace qb::gamehost::hostplatform
