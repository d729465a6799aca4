/*
 * Turns macros given at build time into the service's typed constants, so a changed value takes
 * effect only after a rebuild.
 */
#include "cmd/service/build_settings.h"

namespace qb::cmd::service {

const std::string_view serviceAPIBaseURL = QB_SERVICE_API_BASE_URL;
const std::string_view serviceSnapshotRootPublicKey = QB_SERVICE_SNAPSHOT_ROOT_PUBLIC_KEY;
const std::string_view serviceGameHostTrustPublicConfig = QB_SERVICE_GAME_HOST_TRUST_PUBLIC_CONFIG;
const bool serviceTestOverrides = QB_SERVICE_TEST_OVERRIDES;

}  // namespace qb::cmd::service
