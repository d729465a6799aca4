// A local game host runtime for tests: a real journal, secret store and the
// Linux adapter in a temporary game host root, on a manual clock, with a
// public trust configuration made from a test CA.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <chrono>
#include <stdexcept>

#include "base/crypto/sha256.h"
#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "base/json/json.h"
#include "desktop/service/gamehost/gamehost_node_keys.h"
#include "desktop/service/gamehost/gamehost_control_parts.h"
#include "desktop/service/gamehost/gamehost_runtime.h"
#include "gamehost/protocol/control/desired_snapshot.h"
#include "gamehost/running/platform/adapter.h"
#include "gamehost/running/runtime/supervisor_hooks.h"
#include "gamehost/nodestate/trust/state.h"
#include "platform/tree_access.h"
#include "support/gamehost/host_credentials.h"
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

// A runtime without an execution over it declares its supervisor's late
// exit hook as a node without mod management does (the bridge declines it on
// behalf of the host it builds), on behalf of owner, so that it may start.
inline Error declineLateHooks(LocalGameHostRuntime& runtime, const void* owner) {
  return runtime.SupervisorLateHooks()->DeclineAfterExit(owner);
}

// A runtime over a real journal, secret store and the Linux adapter, in a
// temporary game host root, on a manual clock.
struct runtimeFixture {
  test::TempDir dir;
  // The test's folder stands for the data root, which the service holds as
  // its own from its start.
  const bool adopted = [this] {
    const fs::Dir held = fs::Dir::Open(dir.path().string()).value();
    platform::AdoptServiceFolder(held.fd());
    return true;
  }();
  ManualClock clock;
  std::string root = (dir.path() / "gamehost").string();
  std::shared_ptr<FileSecretStore> secrets = *NewMachineSealedSecretStore((dir.path() / "secrets").string());

  Result<OpenedLocalGameHost> open(std::vector<std::string> configs = {}, log::Logger logger = {}) {
    std::shared_ptr<gamehost::runtime::NativeAdapter> native =
        gamehost::hostplatform::CurrentForLocalDesktopWithConsoleHelper("", SystemClockInstance());
    return OpenLocalGameHostCore(Background(), root, secrets, native,
                                 {.TrustedPublicConfig = std::move(configs),
                                  .clock = &clock,
                                  .Logger = std::move(logger)});
  }
};

inline constexpr std::string_view kAccount = "0190f5a2-4c1d-7b3e-8a9f-0123456789ab";
inline constexpr std::string_view kProfile = "0190f5a2-4c1d-7b3e-8a9f-00000000beef";
inline constexpr std::string_view kHost = "0190f5a2-4c1d-7b3e-8a9f-fedcba987654";

// A node opened over a host CA, with the bundle that CA issues for it.
struct bindingFixture : runtimeFixture {
  test::TestCA ca{"Host CA"};
  OpenedLocalGameHost opened;
  gameHostPublicMaterials materials;

  bindingFixture() {
    // The CA was made on the wall clock; the node's clock starts there.
    clock.Set(std::chrono::time_point_cast<std::chrono::seconds>(SystemClockInstance().Now()));
    auto o = open({trustConfig(ca)});
    if (!o) throw std::runtime_error(o.error().Message());
    opened = std::move(*o);
    materials = *localGameHostPublicMaterials(Background(), runtime().Identity(), *secrets);
  }
  ~bindingFixture() {
    opened.runtime.reset();
    (void)opened.close();
  }
  LocalGameHostRuntime& runtime() { return *opened.runtime; }

  std::string bundle(std::string installation_digest = "", std::int64_t epoch = 1) {
    if (installation_digest.empty()) {
      installation_digest =
          encoding::HexEncode(crypto::Sha256Sum(encoding::AsBytes(runtime().Identity().InstallationID)));
    }
    test::HostCredentialRequest r;
    r.OwnerAccountID = std::string(kAccount);
    r.HostID = std::string(kHost);
    r.InstallationIdentityDigest = installation_digest;
    std::copy(materials.NodeEd25519PublicKey.begin(), materials.NodeEd25519PublicKey.end(), r.NodePublicKey.begin());
    r.CredentialEpoch = epoch;
    r.ControlEndpoint = "wss://control.example.com/game-host-control/v1/connect";
    r.TransferEndpoint = "wss://transfer.example.com:8443/game-host-transfer/v1";
    r.NotBefore = clock.Now() - std::chrono::hours(1);
    r.NotAfter = clock.Now() + std::chrono::hours(240);
    return test::IssueHostCredentialBundle(ca, r);
  }
  std::string fingerprint(const crypto::Ed25519PublicKey& key) const {
    auto digest = crypto::Sha256Sum(key);
    return std::string(digest.begin(), digest.end());
  }
  Result<gamehost::NodeIdentity> bind(const std::string& wire, std::uint64_t revision = 1) {
    return runtime().BindLocalHost(Background(), kAccount, kProfile, kHost, wire,
                                   fingerprint(materials.HostEd25519PublicKey), revision);
  }
};

// A network side that accepts every game host attachment, for a runtime
// configured with an execution where the network is not what is tested.
class attachedNetwork final : public GameHostAttachmentValidator {
 public:
  Error ValidateGameHostAttachment(const Context&, std::string_view, const gamehost::DesiredNetworkAttachment&) override {
    return {};
  }
};

}  // namespace qb::desktop::service
