// How many times maximumComponentHashBytes this build hashes of a component
// (QB_COMPONENT_HASH_LIMIT_FACTOR of this folder's CMakeLists.txt; 1 unless
// set). Its own file is the one compiled with the setting, alone, so that
// the health report is compiled in its folder's batches.
#pragma once

#include <cstdint>

namespace qb::desktop::service {

std::uint64_t buildComponentHashLimitFactor();

}  // namespace qb::desktop::service
