// A local game host runtime for tests: a real journal, secret store and the
// Linux adapter in a temporary game host root, on a manual clock, with a
// public trust configuration made from a test CA.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/encoding/base64.h"
#include "base/json/json.h"
#include "desktop/service/gamehost/gamehost_runtime.h"
#include "gamehost/platform/adapter.h"
#include "gamehost/trust/state.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace qb::desktop::service {

inline std::string trustConfig(const test::TestCA& ca) {
  gamehost::trust::PublicConfig c;
  c.Version = 1;
  c.Revision = 1;
  c.ManifestRoots = {{"root-a", encoding::StdEncoding.Encode(encoding::Bytes(32, 7))}};
  c.HostCARoots = {{"ca-a", encoding::StdEncoding.Encode(encoding::ToBytes(ca.cert_der()))}};
  c.ControlEndpoint = {"wss://control.example.com", "/game-host-control/v1/connect"};
  c.TransferEndpoint = {"wss://transfer.example.com:8443", "/game-host-transfer/v1"};
  return *json::Marshal(c);
}

// A runtime over a real journal, secret store and the Linux adapter, in a
// temporary game host root, on a manual clock.
struct runtimeFixture {
  test::TempDir dir;
  ManualClock clock;
  std::string root = (dir.path() / "gamehost").string();
  std::shared_ptr<FileSecretStore> secrets = *NewWindowsSecretStore((dir.path() / "secrets").string());

  Result<OpenedLocalGameHost> open(std::vector<std::string> configs = {}) {
    std::shared_ptr<gamehost::runtime::NativeAdapter> native =
        gamehost::platform::CurrentForLocalDesktopWithConsoleHelper("");
    return OpenLocalGameHostCore(Background(), root, secrets, native,
                                 {.TrustedPublicConfig = std::move(configs), .clock = &clock});
  }
};

}  // namespace qb::desktop::service
