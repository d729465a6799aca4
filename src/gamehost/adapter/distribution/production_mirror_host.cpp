/*
 * Stops the build when the setting is absent and otherwise stores its text as a constant for
 * linking.
 */
#include "gamehost/adapter/distribution/production_mirror_host.h"

#ifndef QB_PRODUCTION_DOWNLOAD_MIRROR_HOST
#error "QB_PRODUCTION_DOWNLOAD_MIRROR_HOST is set by this folder's CMakeLists.txt"
#endif

namespace qb::gamehost::distribution {

const std::string_view productionDownloadMirrorHost = QB_PRODUCTION_DOWNLOAD_MIRROR_HOST;

}  // namespace qb::gamehost::distribution
