// The console helper road of the real service executable: the game platform
// adapter starts the fake game through "quillbrook-service
// --internal-game-console-v2" under the instance's own account inside its
// cgroup; the helper runs the game on a pseudo-terminal, the console store
// receives its output without terminal sequences and its log lines, and a
// stop is Ctrl+C typed to the game's terminal.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/executables.h"
#include "gamehost/running/console/store.h"
#include "gamehost/running/platform/adapter.h"
#include "gamehost/running/runtime/native_adapter.h"
#include "platform/resource_group.h"
#include "platform/system_account.h"
#include "support/gamehost/fake_game/fake_game.h"
#include "support/temp_dir.h"

namespace qb::e2e {
namespace {

using namespace std::chrono_literals;

// Reading to the end of the stream, not by file size, suits the /proc files used below, which
// report a size of zero. A file that cannot be opened gives an empty string, so the searches in it
// fail as ordinary expectations.
std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

template <typename Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last try after the deadline: the condition may have come true during the final 20 ms
  // sleep.
  return pred();
}

// Joins source and text with a space, so that "STDOUT READY" checks both at once. A failed read
// gives no lines, which a polling caller takes as "not yet".
std::vector<std::string> consoleLines(gamehost::console::Store& store, const std::string& instance) {
  std::vector<std::string> out;
  if (auto page = store.Read(Background(), instance, "", gamehost::console::MaxPageBytes)) {
    for (const auto& e : page->Entries) out.push_back(e.Source + " " + e.Text);
  }
  return out;
}

bool hasLine(const std::vector<std::string>& lines, std::string_view text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST(PlatformRoad, TheServiceExecutableRunsAConsoleGameOnAPseudoTerminal) {
  char id[40];
  // Shaped as a UUID of version 7, 36 characters and the terminator: process 4660 gives
  // 00001234-e2e0-7xxx-81a2-000000005eed. The mask keeps the time to three digits, since %03x sets
  // only a minimum width.
  std::snprintf(id, sizeof id, "%08x-%04x-7%03x-8%03x-%012x", static_cast<unsigned>(::getpid()), 0xe2e0u,
                static_cast<unsigned>(::time(nullptr)) & 0xfff, 0x1a2u, 0x5eedu);
  const std::string instance = id;
  test::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string work = dir.File("work"), logs = dir.File("work/logs");
  // The umask may cut the mode given to mkdir, so the chmod calls below set it again: the game
  // writes here under the instance's account, not the test's.
  ASSERT_EQ(::mkdir(work.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(logs.c_str(), 0777), 0);
  ::chmod(work.c_str(), 0777);
  ::chmod(logs.c_str(), 0777);

  std::shared_ptr<gamehost::runtime::NativeAdapter> adapter =
      gamehost::hostplatform::CurrentForLocalDesktopWithConsoleHelper(ServiceExecutable(), SystemClockInstance());
  std::shared_ptr<gamehost::console::Store> store =
      gamehost::console::NewStore(dir.File("console"), {.clock = &SystemClockInstance()}).value();
  adapter->Roles().Console->CaptureInto(store);
  Context ctx;
  auto identity = adapter->PrepareIdentity(ctx, instance);
  ASSERT_TRUE(identity) << identity.error().Message();
  // Declared before the resource group is created, so that a failed assertion, which returns from
  // the test early, still releases it.
  struct Cleanup {
    std::shared_ptr<gamehost::runtime::NativeAdapter> adapter;
    std::string instance;
    ~Cleanup() {
      (void)dynamic_cast<gamehost::runtime::InstanceResourceGroupReleaser&>(*adapter).ReleaseInstanceResourceGroup(
          Background(), instance);
    }
  } cleanup{adapter, instance};
  gamehost::runtime::ResourcePolicy policy;
  policy.PolicyRevision = 1;
  policy.EstimateRevision = 1;
  policy.MemoryBytes = 256ULL << 20;
  policy.CPUWeight = 50;
  policy.DiskReservePercent = 5;
  auto resources = adapter->CreateResourceGroup(ctx, *identity, policy);
  ASSERT_TRUE(resources) << resources.error().Message();

  gamehost::runtime::ProcessSpec spec;
  spec.Executable = test::FakeGameExecutable();
  // The log file lies under the folder given as LogRoots, the source of the GAME_FILE lines
  // awaited below.
  spec.Arguments = {"--terminal-colors", "--name", "E2E Title", "--log-file", logs + "/server.log"};
  spec.WorkingDirectory = work;
  spec.GracefulStopTimeout = 30s;
  spec.LogRoots = {logs};
  auto handle = adapter->StartProcess(ctx, *identity, *resources, spec);
  ASSERT_TRUE(handle) << handle.error().Message();

  // The service executable is the main process, as the instance account.
  const std::string proc = "/proc/" + std::to_string(handle->PID);
  EXPECT_NE(readText(proc + "/cmdline").find("--internal-game-console-v2"), std::string::npos);
  auto account = platform::LookupSystemAccount(identity->Name).value();
  struct stat st {};
  ASSERT_EQ(::stat(proc.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, account.UID);
  EXPECT_NE(readText(proc + "/cgroup").find("quillbrook-game-"), std::string::npos);

  // Terminal output and log file lines arrive by separate ways in no fixed order, so both must be
  // present in the same read.
  ASSERT_TRUE(eventually([&] {
    auto lines = consoleLines(*store, instance);
    return hasLine(lines, "STDOUT READY") && hasLine(lines, "GAME_FILE [");
  })) << ::testing::PrintToString(consoleLines(*store, instance));
  for (const std::string& line : consoleLines(*store, instance)) {
    EXPECT_EQ(line.find("E2E Title"), std::string::npos) << line;
    // Searched without the escape byte, so that a colour sequence stripped of that byte alone is
    // still caught.
    EXPECT_EQ(line.find("[32m"), std::string::npos) << line;
  }

  ASSERT_FALSE(adapter->StopProcess(ctx, *handle, 30s, false));
  // Twice the 30 s given to the stop, so that the wait outlasts the whole grace period.
  auto [bounded, cancel] = WithTimeout(ctx, 60s);
  auto status = adapter->WaitProcess(bounded, *handle);
  cancel();
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(status->ExitCode, 0);
  EXPECT_TRUE(status->Expected);
  dynamic_cast<gamehost::runtime::ProcessExitReleaser&>(*adapter).ReleaseProcessExit(*handle);
  // Read once without polling: the game's last line must be in the store by the time WaitProcess
  // has returned.
  EXPECT_TRUE(hasLine(consoleLines(*store, instance), "stop requested (signal SIGINT)"));
}

}  // namespace
}  // namespace qb::e2e
