#include "modmanager/integration/integration.h"
#include "modmanager/integration/server_pin.h"

namespace qb::modmanager::integration {

std::string_view PalworldServerSHA256() { return QB_PALWORLD_SERVER_SHA256; }

// A build without tests holds native deployments to its own setting only.
Error PinTestPalworldServerSHA256(std::string_view) {
  return Errorf("%w: a build without tests takes no test server digest", ErrInvalidTestServerPin);
}

}  // namespace qb::modmanager::integration
