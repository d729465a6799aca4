/*
 * Builds the driver only once its three inputs are present, so a missing one fails at creation.
 */
#include "cmd/service/network_driver.h"

namespace qb::cmd::service {

Result<std::shared_ptr<unavailableNetworkDriver>> NewWindowsNetworkDriver(
    std::string installDirectory, std::string expectedSHA256,
    std::shared_ptr<desktop::service::DeviceIdentityManager> identities) {
  // Only presence is tested: the folder is not opened, nor the digest compared with a file.
  if (installDirectory.empty() || expectedSHA256.empty() || !identities) {
    return Fail(Error::New("wintun install directory, release SHA-256, and device identities are required"));
  }
  return std::make_shared<unavailableNetworkDriver>(std::move(installDirectory), std::move(expectedSHA256),
                                                    std::move(identities));
}

}  // namespace qb::cmd::service
