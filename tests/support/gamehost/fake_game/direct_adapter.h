// A native adapter for tests of the layers above the platform: it starts the
// process its ProcessSpec names directly, as the test's own user, with no
// account, resource group or firewall of its own (those are the platform's
// concern and its own tests'), and waits for and signals it through a pidfd.
// It reports every capability present so that the supervisor's real start,
// stop and exit recording run over it; it is never part of the service.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/sync/mutex.h"
#include "gamehost/running/runtime/native_adapter.h"

namespace qb::test {

class DirectProcessAdapter final : public gamehost::runtime::NativeAdapter,
                                   public gamehost::runtime::ManagedStdinStop,
                                   public gamehost::runtime::EncodedManagedStdinStop,
                                   public gamehost::runtime::GameListenerOwners,
                                   public gamehost::runtime::ImmediateProcessTerminator,
                                   public gamehost::runtime::MainProcessProbe,
                                   public gamehost::runtime::ProcessExitObserver,
                                   public gamehost::runtime::ProcessConsoleReader,
                                   public gamehost::runtime::ProcessMetricsSampler {
 public:
  DirectProcessAdapter() = default;
  ~DirectProcessAdapter() override;  // kills and reaps what still runs

  gamehost::runtime::NativeAdapterRoles Roles() override {
    return {.EncodedStdinStop = this,
            .ListenerOwners = this,
            .Terminator = this,
            .MainProcess = this,
            .StdinStop = this,
            .ExitObserver = this,
            .ProcessConsole = consoleFile_.empty() ? nullptr : this,
            .MetricsSampler = this};
  }

  using Handle = gamehost::runtime::ProcessHandle;

  Result<gamehost::runtime::FirewallOwnership> ApplyFirewall(
      const Context& ctx, const gamehost::runtime::PortBundle& bundle,
      const gamehost::runtime::FirewallOwnership& ownership) override;
  Error AtomicPublish(const Context& ctx, const gamehost::runtime::PublishRequest& request) override;
  Result<gamehost::runtime::Capabilities> Capabilities(const Context& ctx) override;
  Result<bool> CheckProcessAlive(const Context& ctx, const Handle& handle) override;
  Result<gamehost::runtime::ResourceHandle> CreateResourceGroup(const Context& ctx,
                                                               const gamehost::runtime::InstanceIdentity& identity,
                                                               const gamehost::runtime::ResourcePolicy& policy) override;
  Error DestroyResourceGroup(const Context& ctx, const gamehost::runtime::ResourceHandle& handle) override;
  Result<gamehost::runtime::CapacityMeasurement> MeasureCapacity(const Context& ctx,
                                                                 const gamehost::runtime::InstancePaths& paths) override;
  Result<gamehost::runtime::InstanceIdentity> PrepareIdentity(const Context& ctx, std::string_view instance_id) override;
  Result<std::unique_ptr<gamehost::runtime::PortGuard>> ProbePortBundle(
      const Context& ctx, const gamehost::runtime::PortBundle& bundle) override;
  Error RemoveFirewall(const Context& ctx, const gamehost::runtime::FirewallOwnership& ownership) override;
  Error SecureDirectories(const Context& ctx, const gamehost::runtime::InstanceIdentity& identity,
                          const gamehost::runtime::InstancePaths& paths) override;
  Result<Handle> StartProcess(const Context& ctx, const gamehost::runtime::InstanceIdentity& identity,
                              const gamehost::runtime::ResourceHandle& resources,
                              const gamehost::runtime::ProcessSpec& spec) override;
  Error StopProcess(const Context& ctx, const Handle& handle, Duration timeout, bool force) override;
  Result<gamehost::runtime::ExitStatus> WaitProcess(const Context& ctx, const Handle& handle) override;

  // The test's own account, and the processes this adapter started for the
  // instance that still run: the listener a test's game opens is proven
  // against those.
  Result<platform::LoopbackOwner> GameListenerOwner(const Context& ctx, std::string_view instance_id) override;

  Error WriteStopLine(const Context& ctx, const Handle& handle, std::string_view line) override;
  Error WriteEncodedStopLine(const Context& ctx, const Handle& handle, std::string_view line,
                             std::string_view encoding) override;
  Error ForceStopProcess(const Context& ctx, const Handle& handle) override;
  Result<bool> CheckMainProcessAlive(const Context& ctx, const Handle& handle) override;
  gamehost::runtime::ProcessExitObservation ObserveProcessExit(const Context& ctx, const Handle& handle) override;
  // What the process wrote to the console file since its start, every line
  // as STDOUT, under a run ID of its own start; offered only with a console
  // file.
  Result<gamehost::console::Page> ReadProcessConsole(const Context& ctx, const Handle& handle) override;
  // From /proc, unless a test scripted the samples.
  Result<gamehost::runtime::ProcessMetricsSample> SampleProcessMetrics(const Context& ctx,
                                                                      const Handle& handle) override;
  using MetricsScript = std::function<Result<gamehost::runtime::ProcessMetricsSample>(const Handle&)>;
  void ScriptMetrics(MetricsScript script) {
    sync::MutexLock lock(mu_);
    metrics_ = std::move(script);
  }

  // Where the console lines of started processes go (appended), when set
  // before the adapter is handed to a supervisor.
  void SetConsoleFile(std::string path) { consoleFile_ = std::move(path); }
  // Kills a process behind the supervisor's back, as a crash would.
  void Kill(const Handle& handle, int sig);
  // Observes a child ended by SIGKILL as the memory limit's kill, as the
  // platform reports one from its group's memory events.
  void ReportKillsAsOutOfMemory(bool on) {
    sync::MutexLock lock(mu_);
    killsAreOOM_ = on;
  }
  // Forgets every process without ending it, as a restarted service would.
  void ForgetAll();

 private:
  struct child {
    std::string instance;
    pid_t pid = -1;
    int pidfd = -1;
    int stdinFd = -1;
    bool exited = false;
    int status = 0;
    int run = 0;                    // the start's number
    std::uintmax_t consoleFrom = 0;  // the console file's size at the start
  };
  // Reaps the child when it has exited; true once it has.
  bool reap(child& c, bool block) REQUIRES(mu_);
  child* find(const Handle& handle) REQUIRES(mu_);

  sync::Mutex mu_;
  bool killsAreOOM_ GUARDED_BY(mu_) = false;
  std::map<std::string, child> children_ GUARDED_BY(mu_);  // by start marker
  // Set before the adapter is handed to a supervisor, then only read.
  std::string consoleFile_;
  MetricsScript metrics_ GUARDED_BY(mu_);
  int next_ GUARDED_BY(mu_) = 0;
};

}  // namespace qb::test
