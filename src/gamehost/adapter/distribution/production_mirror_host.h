// The host of the product's production download mirror
// (QB_PRODUCTION_DOWNLOAD_MIRROR_HOST of this folder's CMakeLists.txt); a
// testing mirror root must not use it. Its own file is the one compiled with
// the setting, alone, so that the source policies are compiled in their
// folder's batches.
#pragma once

#include <string_view>

namespace qb::gamehost::distribution {

extern const std::string_view productionDownloadMirrorHost;

}  // namespace qb::gamehost::distribution
