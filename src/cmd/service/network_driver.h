// The network driver the bootstrap creates. This build carries no data plane
// for this platform yet: the driver starts (there is no tunnel library to
// load), owns nothing, and refuses every apply, health check and restore of
// a snapshot, and every peer measurement, with ErrNetworkDataPlaneUnavailable,
// so a room switch fails and rolls back instead of reporting a network that
// does not exist. Removing and closing succeed: it never installed anything.
// It plays none of the optional driver roles.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "desktop/service/device/device_identity_manager.h"
#include "desktop/service/network/network_driver.h"

namespace qb::cmd::service {

inline const Error ErrNetworkDataPlaneUnavailable =
    Error::New("network data plane is not available on this platform yet");

class unavailableNetworkDriver final : public desktop::service::NetworkDriver {
 public:
  unavailableNetworkDriver(std::string installDirectory, std::string expectedSHA256,
                           std::shared_ptr<desktop::service::DeviceIdentityManager> identities)
      : installDirectory_(std::move(installDirectory)),
        expectedSHA256_(std::move(expectedSHA256)),
        identities_(std::move(identities)) {}

  Error Start(const Context&) override { return {}; }
  Result<std::vector<desktop::service::OwnedRoute>> Apply(const Context&, std::string_view,
                                                          const desktop::service::SignedNetworkSnapshot&,
                                                          const std::vector<desktop::service::OwnedRoute>&) override {
    return Fail(ErrNetworkDataPlaneUnavailable);
  }
  Error HealthCheck(const Context&, const desktop::service::SignedNetworkSnapshot&,
                    const std::vector<desktop::service::OwnedRoute>&) override {
    return ErrNetworkDataPlaneUnavailable;
  }
  // Without a previous snapshot nothing is to be restored, and nothing of
  // this driver's is installed.
  Result<std::vector<desktop::service::OwnedRoute>> Restore(
      const Context&, std::string_view, const desktop::service::SignedNetworkSnapshot* previous,
      const std::vector<desktop::service::OwnedRoute>&, const std::vector<desktop::service::OwnedRoute>&) override {
    if (previous != nullptr) return Fail(ErrNetworkDataPlaneUnavailable);
    return std::vector<desktop::service::OwnedRoute>{};
  }
  Error Remove(const Context&, const std::vector<desktop::service::OwnedRoute>&) override { return {}; }
  Error Close() override { return {}; }
  Result<std::vector<desktop::service::PeerPathMeasurement>> MeasurePeers(
      const Context&, const desktop::service::SignedNetworkSnapshot&,
      const std::vector<desktop::service::OwnedRoute>&) override {
    return Fail(ErrNetworkDataPlaneUnavailable);
  }

  // Automatic port mapping has nothing to map without a data plane.
  void SetPortMappingEnabled(bool enabled) { portMappingEnabled_ = enabled; }

 private:
  const std::string installDirectory_;
  const std::string expectedSHA256_;
  const std::shared_ptr<desktop::service::DeviceIdentityManager> identities_;
  bool portMappingEnabled_ = false;
};

// "wintun install directory, release SHA-256, and device identities are
// required" when one is missing.
Result<std::shared_ptr<unavailableNetworkDriver>> NewWindowsNetworkDriver(
    std::string installDirectory, std::string expectedSHA256,
    std::shared_ptr<desktop::service::DeviceIdentityManager> identities);

}  // namespace qb::cmd::service
