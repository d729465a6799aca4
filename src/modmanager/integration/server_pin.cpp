/*
 * Returns the build's digest setting as it stands, with no pin.
 */
#include "modmanager/integration/integration.h"

namespace qb::modmanager::integration {

std::string_view PalworldServerSHA256() { return QB_PALWORLD_SERVER_SHA256; }

}  // namespace qb::modmanager::integration
