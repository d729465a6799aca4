#include "desktop/service/diagnostics/component_hash_factor.h"

// A sanitizer build instruments every function and pads every global, so its
// service executable is several times the size of a release build's and
// outgrows the limit; it hashes up to the same multiple of it, so that the
// diagnostic parts of a test run still cover the executable under test.
#ifndef QB_COMPONENT_HASH_LIMIT_FACTOR
#define QB_COMPONENT_HASH_LIMIT_FACTOR 1
#endif

namespace qb::desktop::service {

std::uint64_t buildComponentHashLimitFactor() { return QB_COMPONENT_HASH_LIMIT_FACTOR; }

}  // namespace qb::desktop::service
