#include "cmd/service/bootstrap.h"

#include <unistd.h>

#include "cmd/service/build_settings.h"

namespace qb::cmd::service {
namespace {

namespace lifecycle = desktop::service;

// Stands in for the state actor, the network role of the lifecycle, until
// that component is built: it starts, follows the foreground user and drains
// without doing anything, and keeps the components the state actor will own
// alive for the run.
class placeholderStateActor final : public lifecycle::NetworkState {
 public:
  explicit placeholderStateActor(std::shared_ptr<desktop::service::SecretStore> secrets)
      : secrets_(std::move(secrets)) {}
  Error Drain(const Context&) override { return {}; }
  Error SetForegroundSID(const Context&, const std::string&) override { return {}; }
  Error Start(const Context&) override { return {}; }

 private:
  std::shared_ptr<desktop::service::SecretStore> secrets_;
};

// The undo chain: each registration puts its close in front of what was
// there, and a failure of one close does not keep the others from running.
class undoChain {
 public:
  void Register(std::function<Error()> close) {
    auto previous = std::move(chain_);
    chain_ = [close = std::move(close), previous = std::move(previous)]() -> Error {
      Error first = close();
      Error rest = previous ? previous() : Error();
      return Join(first, rest);
    };
  }
  bool empty() const { return !chain_; }
  // Hands the chain over; it is empty afterwards.
  std::function<Error()> Take() { return std::exchange(chain_, nullptr); }

 private:
  std::function<Error()> chain_;
};

}  // namespace

std::pair<BootstrapResult, Error> buildServiceLifecycleWith(const bootstrapDeps& deps) {
  const Clock& clock = deps.clock != nullptr ? *deps.clock : SystemClockInstance();
  const std::string_view apiBaseURL =
      deps.apiBaseURL.empty() ? serviceAPIBaseURL : deps.apiBaseURL;

  // Before the log exists a failure can only be returned.
  Result<std::string> databasePath = deps.DefaultServicePath();
  if (!databasePath) return {BootstrapResult{}, databasePath.error()};
  const std::string programRoot = desktop::storage::DataRootOf(*databasePath);

  Result<ServiceLog> serviceLog = deps.newServiceLogger(programRoot);
  if (!serviceLog) return {BootstrapResult{}, serviceLog.error()};
  const log::Logger logger = serviceLog->logger;
  logger.Info("QuillBrook service bootstrap started", {{"pid", static_cast<int64_t>(::getpid())}});

  undoChain undo;
  auto fail = [&](std::string_view phase, Error err) -> std::pair<BootstrapResult, Error> {
    logger.Error("QuillBrook service bootstrap failed", {{"phase", phase}, {"error", err}});
    if (!undo.empty()) err = Join(err, undo.Take()());
    return {BootstrapResult{nullptr, nullptr, logger}, err};
  };

  if (Error err = deps.BindAPIOrigin(programRoot, apiBaseURL)) return fail("bind_environment", err);

  auto opened = deps.OpenService(Background(), *databasePath);
  if (!opened) return fail("open_service_database", opened.error());
  std::shared_ptr<desktop::storage::Store> store = std::move(*opened);
  undo.Register([store] { return store->Close(); });

  // The transport plan and the state actor come here, with the issues that
  // build the network side.

  auto secrets = deps.NewWindowsSecretStore(programRoot + "/secrets");
  if (!secrets) return fail("open_secret_store", secrets.error());

  // Then, in this order, as their components arrive: the local game host
  // (only with a trust configuration in the build), the device API client,
  // the device identity manager and the snapshot fetcher, the snapshot root
  // key, the executable's path, the network driver and its event log, the
  // snapshot network actor, local mod management, the control client and its
  // supervisor, the room switch manager, the diagnostics manager.

  // The IPC handler (its "create_ipc_handler" step refuses a missing state
  // actor once there is one) answers what no component serves yet.
  std::shared_ptr<desktop::service::IPCHandler> handler = desktop::service::NewIPCHandler();
  handler->SetLogger(logger);

  auto endpoint = deps.NewWindowsIPC(handler, logger, clock);
  if (!endpoint) return fail("create_ipc_endpoint", endpoint.error());
  // The endpoint becomes the room event publisher of the components that
  // report progress, as they arrive.

  auto network = std::make_shared<placeholderStateActor>(std::move(*secrets));
  std::shared_ptr<lifecycle::Lifecycle> life = lifecycle::NewLifecycleWithIPCAndRuntime(
      deps.foregroundIdentity(), std::move(network), std::move(*endpoint), nullptr,
      lifecycle::ForegroundRefreshDelay, lifecycle::IdentityRetryDelay, clock);
  life->SetLogger(logger);

  logger.Info("QuillBrook service bootstrap completed");
  return {BootstrapResult{std::move(life), undo.Take(), logger}, Error()};
}

std::pair<BootstrapResult, Error> buildServiceLifecycle() {
  return buildServiceLifecycleWith(bootstrapDeps{});
}

}  // namespace qb::cmd::service
