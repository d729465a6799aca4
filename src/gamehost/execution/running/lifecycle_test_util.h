// Real game processes under the real supervisor for the lifecycle tests: the
// execution assembly's fixture, the fake game server copied into an
// instance's install folder, the direct process adapter that starts it, and a
// supervisor over both on the system clock (the processes are real, so are
// their waits), which the assembly's environment hands out.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/time/clock.h"
#include "gamehost/nodestate/config/active_config.h"
#include "gamehost/running/runtime/journal_store.h"
#include "gamehost/running/runtime/native_adapter_test_util.h"
#include "gamehost/running/runtime/supervisor.h"
#include "gamehost/execution/process/start_inputs.h"
#include "support/gamehost/fake_game/direct_adapter.h"
#include "support/gamehost/fake_game/fake_game.h"
#include "gamehost/execution/execution_test_util.h"
#include "support/gamehost/journal_fixture.h"
#include "support/unused_port.h"

namespace qb::gamehost::execution::testutil {

using namespace ::qb::gamehost::fixtures;

// Start inputs of inst-1 running the fake game from its install folder on
// the port bundle at port, with no checks after the start and no
// installation profile.
inline StartInputs fakeGameStartInputs(int port) {
  StartInputs in;
  in.instance.InstanceID = "inst-1";
  in.instance.ResourcePolicy = {.PolicyRevision = 1, .MemoryLimitBytes = 1ULL << 30, .CPUWeight = 50,
                                .DiskReservePercent = 5, .EstimateRevision = 1};
  in.base = static_cast<std::uint16_t>(port);
  in.requirements = {{"GAME", "TCP", 0}};
  in.process.ID = "run";
  in.process.Operation = "START";
  in.process.ExecutableRelativePath = "install/fake_game";
  in.process.WorkingDirectoryRelativePath = "install";
  in.process.GracefulStopTimeoutSeconds = 30;
  return in;
}

class LiveProcessFixture : public AssemblyFixture {
 protected:
  void SetUp() override {
    AssemblyFixture::SetUp();
    root_ = (dir_.path() / "instances" / "inst-1").string();
    for (const char* sub : {"install", "config", "save", "log", "tmp"}) {
      std::filesystem::create_directories(root_ + "/" + sub);
    }
    std::filesystem::copy_file(test::FakeGameExecutable(), root_ + "/install/fake_game");
    std::filesystem::permissions(root_ + "/install/fake_game", std::filesystem::perms::owner_all);
    adapter_ = std::make_shared<test::DirectProcessAdapter>();
    adapter_->SetConsoleFile(root_ + "/log/console.txt");
    auto made = runtime::NewProcessSupervisor(adapter_, std::make_shared<runtime::JournalStateStore>(journal()),
                                              &SystemClockInstance(), supervisorHooks(),
                                              log::Logger(std::make_shared<log::JSONHandler>(
                                                  std::vector<std::shared_ptr<log::Writer>>{supervisorLogs_})));
    ASSERT_TRUE(made) << made.error().Message();
    supervisor_ = *made;
    env_.native = adapter_;
    env_.supervisor = supervisor_;
  }

  Journal& journal() { return *journal_; }

  runtime::InstancePaths Paths() const {
    return {root_, root_ + "/install", root_ + "/config", root_ + "/save", root_ + "/log", root_ + "/tmp"};
  }

  static runtime::ResourcePolicy Policy() { return runtime::testutil::GiBPolicy(); }

  // Starts the fake game with args as inst-1's recorded process.
  runtime::RunningProcess StartGame(std::vector<std::string> args, bool managed_stdin = false) {
    runtime::PrepareRequest request{"inst-1", Paths(), Policy(), 27015, {{"GAME", "TCP", 0}}, false};
    auto prepared = supervisor_->Prepare(Background(), request);
    EXPECT_TRUE(prepared) << prepared.error().Message();
    if (!prepared) return {};
    runtime::ProcessSpec spec;
    spec.Executable = root_ + "/install/fake_game";
    spec.Arguments = std::move(args);
    spec.WorkingDirectory = root_ + "/install";
    spec.GracefulStopTimeout = std::chrono::seconds(30);
    spec.ManagedStdin = managed_stdin;
    auto running = supervisor_->Start(Background(), runtime::StartRequest{*prepared, spec, true, false});
    EXPECT_TRUE(running) << running.error().Message();
    return running ? *running : runtime::RunningProcess{};
  }

  // Waits until the console file holds text (the game is up, or said so).
  bool ConsoleSays(std::string_view text) {
    for (int i = 0; i < 500; ++i) {
      std::FILE* f = std::fopen((root_ + "/log/console.txt").c_str(), "r");
      if (f != nullptr) {
        std::string all;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) all.append(buf, n);
        std::fclose(f);
        if (all.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::optional<runtime::RunningProcess> Recorded() {
    runtime::JournalStateStore store(journal());
    auto loaded = store.LoadProcess(Background(), "inst-1");
    EXPECT_TRUE(loaded) << loaded.error().Message();
    return loaded ? *loaded : std::nullopt;
  }

  // An active configuration of inst-1 with one sealed secret field; what the
  // tests' openers return for it is up to them.
  void StoreSecretField(const std::string& field) {
    ActiveConfig config;
    config.InstanceID = "inst-1";
    config.ConfigRevision = 1;
    config.AdapterRevision = std::string(64, 'a');
    config.SchemaRevision = "1";
    config.KnownValuesJSON = {'{', '}'};
    config.AdvancedValuesJSON = {'{', '}'};
    config.ContentSHA256 = DigestOf(7);
    config.AppliedAt = T0();
    ActiveSecret secret;
    secret.InstanceID = "inst-1";
    secret.FieldID = field;
    secret.SourceConfigRevision = 1;
    secret.HostKeyVersion = 1;
    secret.Enc = encoding::Bytes(32, 1);
    secret.Ciphertext = encoding::Bytes(40, 2);
    secret.AADHash = encoding::Bytes(32, 3);
    Error err = ApplyActiveConfig(journal(), Background(), config, {secret});
    ASSERT_FALSE(err) << err.Message();
  }

  std::string root_;
  std::shared_ptr<test::DirectProcessAdapter> adapter_;
  // What the supervisor logged, as JSON lines.
  std::shared_ptr<log::BufferWriter> supervisorLogs_ = std::make_shared<log::BufferWriter>();
  std::shared_ptr<runtime::ProcessSupervisor> supervisor_;
};

}  // namespace qb::gamehost::execution::testutil
