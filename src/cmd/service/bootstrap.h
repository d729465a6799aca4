// The service bootstrap: builds every component in one fixed order, wires
// them together and returns the lifecycle loop ready to run, with one
// clean-up function that closes what the steps opened (in reverse order).
// The order is a table of steps (bootstrap.cpp), each with its snake_case
// phase name, which the failure record of the service log carries as
// `phase`, and its undo.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "cmd/service/control_handler.h"
#include "cmd/service/service_log.h"
#include "desktop/service/ipcendpoint/local_socket_ipc.h"
#include "desktop/service/ipchandler/ipc_handler.h"
#include "desktop/service/lifecycle/lifecycle.h"
#include "desktop/service/secrets/secret_store.h"
#include "desktop/storage/data_root.h"
#include "desktop/storage/store.h"
#include "platform/settings.h"

namespace qb::cmd::service {

// The device API the service talks to: the built-in origin, or in a build
// made for tests the one the test names (platform/settings.h).
struct ServiceAPI {
  std::string origin;
  std::string rootCAPem;   // empty: the system's roots
  std::string controlURL;  // empty: derived from the origin
  // The test's root file could not be read; the device API client is then
  // not created (fails "create_device_api_client").
  Error rootCAError;
};
ServiceAPI buildServiceAPI();

// The local game host's trust configuration (padded standard base64): the
// build setting, or in a build with test overrides the one a test sets.
// Empty: this service runs no local game host.
std::string buildGameHostTrustConfig();

// The network snapshot's root public key (unpadded URL-safe base64): the
// build setting, or in a build with test overrides the one a test sets.
std::string buildSnapshotRootKey();

// Pins the Palworld server digest a test names (platform/settings.h) for
// native deployments, when testOverrides says this build honours test
// settings (the bootstrap passes serviceTestOverrides); otherwise the
// setting is not read and the build's digest stands. Errors:
// modmanager::integration::ErrInvalidTestServerPin.
Error pinTestPalworldServer(bool testOverrides);

// What the bootstrap calls to build the components; the defaults are the
// service's own. Tests replace single steps.
struct bootstrapDeps {
  std::function<Result<std::string>()> DefaultServicePath = desktop::storage::DefaultServicePath;
  // The platform settings beyond the data root, refused when bad.
  std::function<Error()> CheckSettings = platform::CheckServiceSettings;
  std::function<Result<ServiceLog>(const std::string& programRoot)> newServiceLogger =
      [](const std::string& programRoot) { return service::newServiceLogger(programRoot); };
  std::function<Error(const std::string& root, std::string_view origin)> BindAPIOrigin =
      desktop::storage::BindAPIOrigin;
  std::function<Result<std::unique_ptr<desktop::storage::Store>>(const Context&, const std::string& path,
                                                                 const Clock& clock)>
      OpenService = desktop::storage::OpenService;
  std::function<Result<std::shared_ptr<desktop::service::FileSecretStore>>(
      const std::string& folder)>
      NewMachineSealedSecretStore = desktop::service::NewMachineSealedSecretStore;
  std::function<Result<std::shared_ptr<desktop::service::LocalSocketIPC>>(std::shared_ptr<desktop::ipc::Handler>,
                                                                          log::Logger, const Clock&)>
      NewLocalSocketIPC = [](std::shared_ptr<desktop::ipc::Handler> handler, log::Logger logger,
                             const Clock& clock) -> Result<std::shared_ptr<desktop::service::LocalSocketIPC>> {
    return desktop::service::NewLocalSocketIPC(std::move(handler), std::move(logger), {.clock = &clock});
  };
  std::function<std::shared_ptr<desktop::service::ForegroundIdentity>()> foregroundIdentity = [] {
    return std::make_shared<desktop::service::ConsoleForegroundIdentity>();
  };
  std::function<ServiceAPI()> serviceAPI = buildServiceAPI;
  std::function<std::string()> gameHostTrustConfig = buildGameHostTrustConfig;
  std::function<std::string()> snapshotRootKey = buildSnapshotRootKey;
  std::string_view apiBaseURL;  // the service API's origin when empty
  const Clock* clock = nullptr;  // required: the service's entry hands it the system clock
  // Told each phase as the start enters it; none when null.
  BootstrapProgress* progress = nullptr;
};

std::pair<BootstrapResult, Error> buildServiceLifecycleWith(const bootstrapDeps& deps);

// The ServiceBootstrap of the service; every component runs on clock.
std::pair<BootstrapResult, Error> buildServiceLifecycle(BootstrapProgress& progress, const Clock& clock);

}  // namespace qb::cmd::service
